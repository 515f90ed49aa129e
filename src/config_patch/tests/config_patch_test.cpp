/*
 * Tests for the configuration editing flow. read_stored loads the file and fingerprints its parsed
 * values, and view_of shows it with secrets reduced to flags. apply_patch checks a patch against
 * that fingerprint and the rules, then returns the new configuration with an update object, which
 * persist_merge writes into the file. The expected order is: read, build a patch carrying the
 * stored fingerprint, apply, then merge; after a merge the old fingerprint no longer matches. The
 * fixture writes each case to config.json in a fresh temporary directory and reads it back, and
 * most tests compare exact user-facing texts.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/persist.hpp"
#include "config/tests/test_support.hpp"
#include "config_patch/config_patch.hpp"

namespace ambrix_agent::config_patch {
namespace {

namespace fs = std::filesystem;
using config::SnmpVersion;
using config::SourceKind;
using testing::env_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// An environment lookup with no variables, so no precedence warning is added; the last
// ModeAndWarnings case uses a populated lookup to get them.
const EnvLookup kNoEnv = env_of({});

// Exact warning texts from apply_patch; ModeAndWarnings compares whole warning vectors, so both
// wording and order are checked.
constexpr std::string_view kRestart = "Saved. It will take effect when the service is restarted.";
constexpr std::string_view kShutdownOff =
    "Saved. The automatic shutdown is off: when mains power fails this computer will not be shut "
    "down.";
constexpr std::string_view kV3Only =
    "Saved. This agent cannot query SNMPv3 targets yet: no UPS will be read.";
// Warning naming an environment variable that overrides the saved file, e.g.
// precedence("UPS_SOURCE").
std::string precedence(std::string_view var) {
    return fmt::format(
        "Saved, but the environment variable {} takes precedence over this file: at the next "
        "start that one wins.",
        var);
}

// A stored configuration with two SNMP targets carrying secrets.
constexpr std::string_view kSnmpFile = R"({
  "source": "snmp",
  "operator_note": "rack 4",
  "snmp": {"targets": [
    {"host": "10.0.0.1", "community": "first-secret"},
    {"host": "10.0.0.2", "community": "second-secret", "name": "b",
     "v3": {"user": "u", "security_level": "authpriv", "auth_proto": "sha", "auth_key": "ak-secret",
            "priv_proto": "aes", "priv_key": "pk-secret"}}
  ]},
  "shutdown": {"enabled": true, "mains_device_id": "ups-1", "max_on_battery_min": 5, "countdown_s": 30}
})";

class ConfigPatchTest : public ::testing::Test {
  protected:
    // Writes content to path_ and reads it back. A read failure is recorded as a nonfatal failure
    // with its message, and a default Stored is returned so the calling test keeps running.
    Stored stored_from(std::string_view content) {
        write_file(path_, content);
        auto s = read_stored(path_);
        EXPECT_TRUE(s) << (s ? "" : s.error().user_message());
        return s ? std::move(*s) : Stored{};
    }
    // A patch from its JSON form without based_on, based on `stored`.
    static wire::ConfigPatch patch_of(const Stored& stored, std::string_view body) {
        auto v = json::parse(body);
        EXPECT_TRUE(v) << body;
        // Stamped with the given stored fingerprint; tests that need a stale one either overwrite
        // based_on afterwards or pass an older Stored.
        v->set("based_on", json::Value(stored.fingerprint));
        auto p = json::from_value<wire::ConfigPatch>(*v);
        EXPECT_TRUE(p) << body << ": " << (p ? "" : p.error().to_string());
        return p ? std::move(*p) : wire::ConfigPatch{};
    }
    // Folds success into the text "(saved)" so case tables can hold accepted and refused patches
    // in one string column.
    static std::string refusal(const PatchResult<Applied>& r) {
        return r ? std::string("(saved)") : r.error().user_message();
    }

    TempDir dir_;
    // Initialised after dir_ because members are initialised in declaration order and this one
    // uses dir_; the file does not exist until a test writes it.
    fs::path path_ = dir_ / "config.json";
};

// A missing file reads as success with empty raw text and default values; its fingerprint is that
// of the defaults written with sorted keys and no whitespace.
TEST_F(ConfigPatchTest, NoFileShowsDefaultsAndSavesOnlyTheEditableKeys) {
    auto stored = read_stored(path_);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->raw.empty());
    EXPECT_EQ(stored->fingerprint,
              wire::fingerprint(R"({"shutdown":{"countdown_s":60,"enabled":false,)"
                                R"("mains_device_id":null,"max_on_battery_min":10},)"
                                R"("snmp":{"targets":[]},"source":"unset"})"));

    const auto view = view_of(*stored);
    // The view encodes the source as a number, 4 for unset here, and carries the fingerprint as
    // based_on.
    EXPECT_EQ(json::encode(view).value(),
              R"({"based_on":")" + stored->fingerprint +
                  R"(","source":4,"snmp_targets":[],"shutdown":{"enabled":false,)"
                  R"("mains_device_id":null,"max_on_battery_min":10,"countdown_s":60}})");

    // Source 2 is saved as "usb"; the merge writes only the editable sections, pretty-printed with
    // sorted keys, including shutdown defaults that were never stored.
    auto applied = apply_patch(*stored, patch_of(*stored, R"({"source":2})"), kNoEnv);
    ASSERT_TRUE(applied) << refusal(applied);
    ASSERT_TRUE(config::persist_merge(path_, applied->update));
    EXPECT_EQ(read_file(path_),
              "{\n  \"shutdown\": {\n    \"countdown_s\": 60,\n    \"enabled\": false,\n"
              "    \"mains_device_id\": null,\n    \"max_on_battery_min\": 10\n  },\n"
              "  \"snmp\": {\n    \"targets\": []\n  },\n  \"source\": \"usb\"\n}");

    // Saving twice from the same view is refused the second time.
    auto again = read_stored(path_);
    ASSERT_TRUE(again);
    // After the merge, the file's fingerprint differs from the one the view was built from.
    EXPECT_NE(again->fingerprint, stored->fingerprint);
    // The patch is stamped with the fingerprint of the file before the merge, which no longer
    // matches.
    auto second = apply_patch(*again, patch_of(*stored, R"({"source":2})"), kNoEnv);
    EXPECT_TRUE(std::holds_alternative<StaleFingerprint>(second.error()));
}

TEST_F(ConfigPatchTest, UnreadableFilesAreRefusedWithPathAndReason) {
    struct Case {
        std::string content;
        std::string reason_prefix;
    };
    const Case cases[] = {
        {"[1]", "the file is not a JSON object)."},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // the service loads this one
        {"{\"source\": 7}", "expected value at line 1 column "},
        {"{\"x\":\"\xFF\"}", "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        write_file(path_, c.content);
        auto s = read_stored(path_);
        ASSERT_FALSE(s) << c.content;
        const auto text = s.error().user_message();
        const auto head = "Configuration cannot be read: " + path_.string() + " (";
        EXPECT_TRUE(text.starts_with(head + c.reason_prefix)) << text;
        EXPECT_TRUE(text.ends_with(").")) << text;
    }
    // The byte-order-marked file refused above still loads in the service, so read_stored is
    // stricter than AgentConfig::load_with_env here.
    write_file(path_, "\xEF\xBB\xBF{}");
    EXPECT_TRUE(AgentConfig::load_with_env(path_, kNoEnv));
}

// The fingerprint ignores layout, key order, unknown keys such as operator_note, and values
// written out equal to their defaults (port 161, version v2c, countdown 60). Any changed value,
// even a countdown going from 60 to 61, changes it.
TEST_F(ConfigPatchTest, FingerprintFollowsParsedValuesOnly) {
    const auto base =
        stored_from(R"({"source":"usb","snmp":{"targets":[{"host":"h","community":"c"}]}})");
    const std::string same_values[] = {
        "{\n  \"snmp\" : { \"targets\" : [ {\"community\":\"c\", \"host\":\"h\"} ] },\n"
        "  \"source\" : \"usb\", \"operator_note\": 1, \"max_events\": 3\n}",
        R"({"source":"usb","snmp":{"targets":[{"host":"h","port":161,"version":"v2c","community":"c"}]},)"
        R"("shutdown":{"enabled":false,"countdown_s":60}})",
    };
    for (const auto& text : same_values)
        EXPECT_EQ(stored_from(text).fingerprint, base.fingerprint) << text;

    const std::string other_values[] = {
        R"({"source":"usb","snmp":{"targets":[{"host":"h","community":"d"}]}})",
        R"({"source":"mock","snmp":{"targets":[{"host":"h","community":"c"}]}})",
        R"({"source":"usb","snmp":{"targets":[{"host":"h","community":"c"}]},"shutdown":{"countdown_s":61}})",
    };
    for (const auto& text : other_values)
        EXPECT_NE(stored_from(text).fingerprint, base.fingerprint) << text;
}

// Every secret in kSnmpFile contains the word "secret", so its absence from the encoded view shows
// that none appears; the view keeps only whether each one is set.
TEST_F(ConfigPatchTest, ViewShowsSecretsOnlyAsFlags) {
    const auto stored = stored_from(kSnmpFile);
    const auto view = view_of(stored);
    ASSERT_EQ(view.snmp_targets.size(), 2u);
    EXPECT_EQ(view.source, wire::SourceChoice::Snmp);
    EXPECT_TRUE(view.snmp_targets[0].community_set);
    EXPECT_FALSE(view.snmp_targets[0].v3.has_value());
    const auto& v3 = view.snmp_targets[1].v3;
    ASSERT_TRUE(v3);
    // The two true fields report that the stored auth key and priv key are set, without their
    // values.
    EXPECT_EQ(*v3, (wire::SnmpV3View{"u", wire::SecurityLevel::AuthPriv, wire::AuthProto::Sha, true,
                                     wire::PrivProto::Aes, true}));
    EXPECT_EQ(view.shutdown, (wire::ShutdownView{true, "ups-1", 5, 30}));
    const auto text = json::encode(view).value();
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

// default_community changes the fingerprint but is not in the view, and a patch rewriting the
// targets leaves it in the file.
TEST_F(ConfigPatchTest, DefaultCommunityIsKeptBySavesAndNeverShown) {
    const auto stored = stored_from(
        R"({"source":"snmp","snmp":{"default_community":"site-secret","targets":[{"host":"h"}]}})");
    EXPECT_NE(stored.fingerprint,
              stored_from(R"({"source":"snmp","snmp":{"targets":[{"host":"h"}]}})").fingerprint);
    const auto view_text = json::encode(view_of(stored)).value();
    EXPECT_EQ(view_text.find("secret"), std::string::npos) << view_text;

    auto applied = apply_patch(
        stored, patch_of(stored, R"({"snmp_targets":[{"host":"x","port":161,"version":1}]})"),
        kNoEnv);
    ASSERT_TRUE(applied) << refusal(applied);
    ASSERT_TRUE(config::persist_merge(path_, applied->update));
    auto reread = read_stored(path_);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->config.snmp.default_community, "site-secret");
    EXPECT_EQ(reread->config.snmp.targets.at(0).host, "x");
}

// The patch also has an unknown from index, an empty host and source 4, each of which is refused
// elsewhere, yet only the stale fingerprint is reported, so that check runs first.
TEST_F(ConfigPatchTest, StaleFingerprintIsCheckedBeforeAnythingElse) {
    const auto stored = stored_from(kSnmpFile);
    auto patch = patch_of(
        stored, R"({"source":4,"snmp_targets":[{"from":9,"host":"","port":1,"version":1}]})");
    patch.based_on = "0000000000000000";
    auto r = apply_patch(stored, patch, kNoEnv);
    ASSERT_FALSE(r);
    // The error holds the stored fingerprint first, then the one the patch was based on.
    EXPECT_EQ(r.error(), PatchError(StaleFingerprint{stored.fingerprint, "0000000000000000"}));
    EXPECT_EQ(refusal(r),
              "The configuration has changed since you opened it. Reload it and try again.");
}

// An entry with from starts from that stored target's secrets: an omitted secret is kept, clear
// removes it, and set replaces it verbatim, spaces included. Wire version 2 becomes SNMPv3,
// auth_proto 3 becomes Sha256 and priv_proto 1 becomes Des.
TEST_F(ConfigPatchTest, TargetsKeepClearAndSetTheirSecrets) {
    const auto stored = stored_from(kSnmpFile);
    // Stored target 1 moves to the front keeping its community and keys; target 0
    // follows with its community cleared; a new one has nothing to keep.
    auto applied = apply_patch(stored, patch_of(stored, R"({"snmp_targets":[
        {"from":1,"host":"10.0.0.2","port":1161,"version":2,"name":"moved",
         "v3":{"user":"u2","security_level":3,"auth_proto":3,"priv_proto":1,
               "priv_key":{"t":"set","value":" new pk "}}},
        {"from":0,"host":"10.0.0.1","port":161,"version":1,"community":{"t":"clear"}},
        {"from":1,"host":"copy","port":161,"version":1},
        {"host":"fresh","port":161,"version":2,"community":{"t":"set","value":"c"},
         "v3":{"user":"n","security_level":1}}]})"),
                               kNoEnv);
    ASSERT_TRUE(applied) << refusal(applied);
    const auto& t = applied->config.snmp.targets;
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0].community, "second-secret");
    EXPECT_EQ(t[0].port, 1161);
    EXPECT_EQ(t[0].name, "moved");
    ASSERT_TRUE(t[0].v3);
    EXPECT_EQ(t[0].v3->user, "u2");
    EXPECT_EQ(t[0].v3->auth_proto, config::SnmpAuthProto::Sha256);
    EXPECT_EQ(t[0].v3->auth_key, "ak-secret");
    EXPECT_EQ(t[0].v3->priv_proto, config::SnmpPrivProto::Des);
    EXPECT_EQ(t[0].v3->priv_key, " new pk ");
    EXPECT_EQ(t[1].community, std::nullopt);
    EXPECT_EQ(t[2].community, "second-secret");
    EXPECT_FALSE(t[2].v3);  // an entry without a v3 block has none
    EXPECT_EQ(t[3].community, "c");
    ASSERT_TRUE(t[3].v3);
    EXPECT_EQ(t[3].v3->auth_key, std::nullopt);
    EXPECT_EQ(t[3].version, SnmpVersion::V3);

    // The update set keeps the other keys and carries the new section as saved.
    ASSERT_TRUE(config::persist_merge(path_, applied->update));
    auto saved = read_stored(path_);
    ASSERT_TRUE(saved);
    // The re-read configuration equals the applied one, and its fingerprint equals fingerprint_of
    // of the applied configuration; the unknown key operator_note survives the merge.
    EXPECT_EQ(saved->config, applied->config);
    EXPECT_EQ(saved->fingerprint, fingerprint_of(applied->config));
    EXPECT_NE(read_file(path_).find("\"operator_note\": \"rack 4\""), std::string::npos);
}

// Each refusal text names the dotted path of the field at fault, with the index of the target
// within the patch.
TEST_F(ConfigPatchTest, RefusalsNameTheFieldAndLeaveNothingApplied) {
    const auto snmp = stored_from(kSnmpFile);
    struct Case {
        std::string_view body;
        std::string text;
    };
    // A from of 2 points past the two stored targets and is shown with the stale-configuration
    // text. A whitespace-only host counts as empty, and version 2 without a v3 block is refused. A
    // whitespace-only mains_device_id is refused only when shutdown is enabled; tab and non-ASCII
    // characters pass, NUL and line breaks do not. Ranges are inclusive: port 1 to 65535,
    // countdown 10 to 300, battery cap 1 to 120.
    const Case cases[] = {
        {R"({"snmp_targets":[{"from":2,"host":"h","port":161,"version":1}]})",
         "The configuration has changed since you opened it. Reload it and try again."},
        {R"({"snmp_targets":[{"from":0,"host":"h","port":161,"version":1,"community":{"t":"set","value":""}}]})",
         "Configuration not saved: snmp.targets[0].community: an empty value does not delete a "
         "secret: remove it explicitly."},
        {R"({"snmp_targets":[{"host":"h","port":161,"version":2,"v3":{"user":"u","security_level":1,"auth_key":{"t":"set","value":""}}}]})",
         "Configuration not saved: snmp.targets[0].v3.auth_key: an empty value does not delete a "
         "secret: remove it explicitly."},
        {R"({"snmp_targets":[{"host":"h","port":161,"version":1},{"host":" ","port":161,"version":1}]})",
         "Configuration not saved: snmp.targets[1]: host is empty."},
        {R"({"snmp_targets":[{"host":"","port":161,"version":1}]})",
         "Configuration not saved: snmp.targets[0]: host is empty."},
        {R"({"snmp_targets":[{"host":"h","port":161,"version":2,"v3":{"user":"","security_level":1}}]})",
         "Configuration not saved: snmp.targets[0].v3: user is empty."},
        {R"({"snmp_targets":[{"host":"h","port":161,"version":2}]})",
         "Configuration not saved: snmp.targets[0]: version 3 requires a `v3` block."},
        {R"({"snmp_targets":[]})",
         "Configuration not saved: snmp.targets: with the snmp source at least one target is "
         "needed."},
        {R"({"source":4})", "Configuration not saved: source: choose a source: USB or SNMP."},
        {R"({"shutdown":{"enabled":true,"mains_device_id":" \t","max_on_battery_min":5,"countdown_s":30}})",
         "Configuration not saved: shutdown.mains_device_id: to turn the automatic shutdown on you "
         "must say which UPS powers this computer."},
        {R"({"shutdown":{"enabled":true,"max_on_battery_min":5,"countdown_s":30}})",
         "Configuration not saved: shutdown.mains_device_id: to turn the automatic shutdown on you "
         "must say which UPS powers this computer."},
        {R"({"shutdown":{"enabled":false,"max_on_battery_min":5,"countdown_s":9}})",
         "Configuration not saved: shutdown.countdown_s: the countdown must be between 10 and 300 "
         "seconds."},
        {R"({"shutdown":{"enabled":false,"max_on_battery_min":5,"countdown_s":301}})",
         "Configuration not saved: shutdown.countdown_s: the countdown must be between 10 and 300 "
         "seconds."},
        {R"({"shutdown":{"enabled":false,"max_on_battery_min":0,"countdown_s":10}})",
         "Configuration not saved: shutdown.max_on_battery_min: the cap on minutes spent on "
         "battery "
         "must be between 1 and 120."},
        {R"({"shutdown":{"enabled":false,"max_on_battery_min":121,"countdown_s":300}})",
         "Configuration not saved: shutdown.max_on_battery_min: the cap on minutes spent on "
         "battery "
         "must be between 1 and 120."},
        // Bytes that would end up in the file, the logs and the status.
        {R"({"snmp_targets":[{"host":"10.0.0.1\u0000evil","port":161,"version":1}]})",
         "Configuration not saved: snmp.targets[0]: host must not contain a NUL character."},
        {R"({"snmp_targets":[{"host":"h","port":161,"version":1},{"host":"h","port":0,"version":1}]})",
         "Configuration not saved: snmp.targets[1]: port must be between 1 and 65535."},
        {R"({"shutdown":{"enabled":true,"mains_device_id":"ups-1\nWARN forged","max_on_battery_min":5,"countdown_s":30}})",
         "Configuration not saved: shutdown.mains_device_id: must not contain a NUL character or a "
         "line break."},
        {R"({"shutdown":{"enabled":false,"mains_device_id":"ups\r","max_on_battery_min":5,"countdown_s":30}})",
         "Configuration not saved: shutdown.mains_device_id: must not contain a NUL character or a "
         "line break."},
        {R"({"shutdown":{"enabled":true,"mains_device_id":"ups\u0000","max_on_battery_min":5,"countdown_s":30}})",
         "Configuration not saved: shutdown.mains_device_id: must not contain a NUL character or a "
         "line break."},
        // Accepted boundaries.
        {R"({"snmp_targets":[{"host":"h","port":1,"version":1},{"host":"h","port":65535,"version":1}]})",
         "(saved)"},
        {R"({"shutdown":{"enabled":true,"mains_device_id":"ups\t1 \u00e9","max_on_battery_min":5,"countdown_s":30}})",
         "(saved)"},
        {R"({"shutdown":{"enabled":false,"mains_device_id":" ","max_on_battery_min":1,"countdown_s":10}})",
         "(saved)"},
        {R"({"shutdown":{"enabled":true,"mains_device_id":"ups-2","max_on_battery_min":120,"countdown_s":300}})",
         "(saved)"},
    };
    // Every case starts from the same const snmp value, so a refused case cannot alter the next
    // one.
    for (const auto& c : cases)
        EXPECT_EQ(refusal(apply_patch(snmp, patch_of(snmp, c.body), kNoEnv)), c.text) << c.body;

    // A stored configuration that fails the checks refuses every patch until it is mended.
    const auto fresh = stored_from(R"({"shutdown":{"countdown_s":5}})");
    EXPECT_EQ(refusal(apply_patch(fresh, patch_of(fresh, R"({"source":3})"), kNoEnv)),
              "Configuration not saved: snmp.targets: with the snmp source at least one target is "
              "needed.");
    EXPECT_EQ(refusal(apply_patch(fresh, patch_of(fresh, R"({"source":2})"), kNoEnv)),
              "Configuration not saved: shutdown.countdown_s: the countdown must be between 10 and "
              "300 seconds.");
}

// Naming a source, even the current one, touches sources and defers to restart. Shutdown and
// target edits apply live, and resubmitting identical shutdown settings reports no change.
// Warnings come in a fixed order: restart, shutdown off, one precedence note per overriding
// environment variable, then the v3-only note.
TEST_F(ConfigPatchTest, ModeAndWarnings) {
    const auto usb = stored_from(
        R"({"source":"usb","shutdown":{"enabled":true,"mains_device_id":"u","max_on_battery_min":10,"countdown_s":60}})");
    const auto snmp = stored_from(kSnmpFile);
    const std::string to_snmp =
        R"({"source":3,"snmp_targets":[{"host":"h","port":161,"version":1}]})";
    const std::string v3_target =
        R"({"host":"h3","port":161,"version":2,"v3":{"user":"u","security_level":1}})";
    struct Case {
        std::string_view name;
        const Stored* stored;
        std::string body;
        EnvLookup env;
        ApplyMode mode;
        bool sources_touched, shutdown_changed;
        std::vector<std::string> warnings;
    };
    // One version 1 target among v3 ones is enough to drop the v3-only warning, and UPS_SOURCE set
    // to an empty string still counts as overriding.
    const Case cases[] = {
        {"usb to snmp",
         &usb,
         to_snmp,
         kNoEnv,
         ApplyMode::AtRestart,
         true,
         false,
         {std::string(kRestart)}},
        {"usb repeated",
         &usb,
         R"({"source":2})",
         kNoEnv,
         ApplyMode::AtRestart,
         true,
         false,
         {std::string(kRestart)}},
        {"shutdown only",
         &usb,
         R"({"shutdown":{"enabled":true,"mains_device_id":"u","max_on_battery_min":10,"countdown_s":90}})",
         kNoEnv,
         ApplyMode::Live,
         false,
         true,
         {}},
        {"shutdown off",
         &usb,
         R"({"shutdown":{"enabled":false,"max_on_battery_min":10,"countdown_s":60}})",
         kNoEnv,
         ApplyMode::Live,
         false,
         true,
         {std::string(kShutdownOff)}},
        {"same settings again",
         &usb,
         R"({"shutdown":{"enabled":true,"mains_device_id":"u","max_on_battery_min":10,"countdown_s":60}})",
         kNoEnv,
         ApplyMode::Live,
         false,
         false,
         {}},
        {"snmp targets edited",
         &snmp,
         R"({"snmp_targets":[{"from":0,"host":"x","port":161,"version":1}]})",
         kNoEnv,
         ApplyMode::Live,
         true,
         false,
         {}},
        {"only v3 targets",
         &snmp,
         R"({"snmp_targets":[)" + v3_target + "]}",
         kNoEnv,
         ApplyMode::Live,
         true,
         false,
         {std::string(kV3Only)}},
        {"a 2c target among v3",
         &snmp,
         R"({"snmp_targets":[)" + v3_target + R"(,{"host":"h","port":161,"version":1}]})",
         kNoEnv,
         ApplyMode::Live,
         true,
         false,
         {}},
        {"environment wins, all warnings in order",
         &usb,
         R"({"source":3,"snmp_targets":[)" + v3_target +
             R"(],"shutdown":{"enabled":false,"max_on_battery_min":10,"countdown_s":60}})",
         env_of({{"UPS_SOURCE", ""}, {"UPS_SNMP_TARGETS", "[]"}}),
         ApplyMode::AtRestart,
         true,
         true,
         {std::string(kRestart), std::string(kShutdownOff), precedence("UPS_SOURCE"),
          precedence("UPS_SNMP_TARGETS"), std::string(kV3Only)}},
    };
    for (const auto& c : cases) {
        // Each case builds its patch from its own Stored, so based_on matches and no case is
        // refused as stale.
        auto r = apply_patch(*c.stored, patch_of(*c.stored, c.body), c.env);
        ASSERT_TRUE(r) << c.name << ": " << refusal(r);
        EXPECT_EQ(r->mode, c.mode) << c.name;
        EXPECT_EQ(r->sources_touched, c.sources_touched) << c.name;
        EXPECT_EQ(r->shutdown_changed, c.shutdown_changed) << c.name;
        EXPECT_EQ(r->warnings, c.warnings) << c.name;
    }
}

// resolve_probe_target runs the fingerprint, index and field checks on one entry and, with from
// set, takes the stored target's community; its errors use the path snmp.targets[0].
TEST_F(ConfigPatchTest, ProbeTargetUsesKeptSecretsAndTheStoredFingerprint) {
    const auto stored = stored_from(kSnmpFile);
    auto entry = json::decode<wire::SnmpTargetPatch>(
        R"({"from":1,"host":"10.0.0.9","port":162,"version":1})");
    ASSERT_TRUE(entry);
    auto target = resolve_probe_target(stored, *entry, stored.fingerprint);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->host, "10.0.0.9");
    EXPECT_EQ(target->port, 162);
    EXPECT_EQ(target->community, "second-secret");

    auto stale = resolve_probe_target(stored, *entry, "ffffffffffffffff");
    ASSERT_FALSE(stale);
    EXPECT_TRUE(std::holds_alternative<StaleFingerprint>(stale.error()));

    entry->from = 5;
    auto unknown = resolve_probe_target(stored, *entry, stored.fingerprint);
    ASSERT_FALSE(unknown);
    // An index past the stored targets is reported as UnknownTarget with that index.
    EXPECT_EQ(unknown.error(), PatchError(UnknownTarget{5}));

    // A target that could never be saved is not probed either.
    entry->from = std::nullopt;
    // The host is built with length 9 so its trailing NUL is kept; a literal converted without a
    // length would stop before it.
    for (const auto& [host, port, message] :
         {std::tuple<std::string, std::uint16_t, std::string>{
              std::string("10.0.0.9\0", 9), 161, "host must not contain a NUL character"},
          {"10.0.0.9", 0, "port must be between 1 and 65535"}}) {
        entry->host = host;
        entry->port = port;
        auto refused = resolve_probe_target(stored, *entry, stored.fingerprint);
        ASSERT_FALSE(refused) << message;
        EXPECT_EQ(refused.error(), PatchError(InvalidField{"snmp.targets[0]", message}));
    }
    entry->host = "10.0.0.9";
    entry->port = 161;

    // An empty set value is refused here too, rather than being taken as no community.
    entry->community = wire::Set{""};
    auto empty = resolve_probe_target(stored, *entry, stored.fingerprint);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), PatchError(InvalidField{"snmp.targets[0].community",
                                                     "an empty value does not delete a secret: "
                                                     "remove it explicitly"}));
}

// Edits that would leave a file the loader refuses are refused, and copying a large secret into
// many entries stops once the targets alone pass the loader's cap.
TEST_F(ConfigPatchTest, ResultsTheNextStartWouldRefuseAreNotBuilt) {
    // Each copy of target 0 carries this 60000-byte community. Seventeen copies hold 1020000
    // bytes, under the 1048576-byte cap, while eighteen would already hold 1080000, so 1281 copies
    // are refused.
    const std::string community(60000, 'c');
    auto stored = stored_from(R"({"source":"snmp","snmp":{"targets":[{"host":"h","community":")" +
                              community + R"("}]}})");
    const std::string too_large =
        "Configuration not saved: " + path_.string() +
        ": the new file would be larger than 1048576 bytes, the most the agent loads. Nothing "
        "has changed.";

    std::string copies = R"({"snmp_targets":[)";
    for (int i = 0; i < 1281; ++i)
        copies += std::string(i ? "," : "") + R"({"from":0,"host":"h","port":161,"version":1})";
    copies += "]}";
    EXPECT_EQ(refusal(apply_patch(stored, patch_of(stored, copies), kNoEnv)), too_large);

    // Seventeen copies fit under the cap and are saved.
    std::string fitting = R"({"snmp_targets":[)";
    for (int i = 0; i < 17; ++i)
        fitting += std::string(i ? "," : "") + R"({"from":0,"host":"h","port":161,"version":1})";
    fitting += "]}";
    auto saved = apply_patch(stored, patch_of(stored, fitting), kNoEnv);
    ASSERT_TRUE(saved) << saved.error().user_message();
    // The pretty-printed update on its own stays within kMaxConfigFileSize.
    EXPECT_LE(json::write_pretty(json::Value(saved->update)).size(), config::kMaxConfigFileSize);

    // A file near the cap, made larger by a key no record knows, refuses an edit that would
    // push it over, however small.
    const std::string note(config::kMaxConfigFileSize - 600, 'n');
    auto near = stored_from(R"({"source":"usb","note":")" + note + R"("})");
    EXPECT_EQ(
        refusal(apply_patch(near,
                            patch_of(near, R"({"snmp_targets":[{"host":")" + std::string(600, 'h') +
                                               R"(","port":161,"version":1}]})"),
                            kNoEnv)),
        too_large);
    EXPECT_EQ(
        refusal(apply_patch(
            near,
            patch_of(near,
                     R"({"shutdown":{"enabled":false,"max_on_battery_min":5,"countdown_s":30}})"),
            kNoEnv)),
        "(saved)");
}

// The update's single string is already kMaxConfigFileSize bytes, so with its quotes and key the
// merged file must exceed the cap. The original file stays byte for byte and no temporary file is
// left.
TEST(ConfigPersist, AMergeBeyondTheLoadersCapIsRefusedAndWritesNothing) {
    testing::TempDir dir;
    const auto path = dir / "config.json";
    write_file(path, R"({"source":"mock"})");
    json::Object update;
    update.push_back({"note", json::Value(std::string(config::kMaxConfigFileSize, 'n'))});
    auto merged = config::persist_merge(path, update);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().to_string(),
              "the new file would be larger than 1048576 bytes, the most the agent loads");
    EXPECT_EQ(read_file(path), R"({"source":"mock"})");
    EXPECT_FALSE(fs::exists(config::temp_path_for(path)));
}

// A write failure names the config path, then the failing step, and ends by saying nothing has
// changed.
TEST(ConfigPatchError, WriteFailureText) {
    EXPECT_EQ(
        PatchError(WriteFailed{"/etc/ambrix/config.json", "creating /etc/ambrix/config.json.tmp"})
            .user_message(),
        "Configuration not saved: /etc/ambrix/config.json: creating "
        "/etc/ambrix/config.json.tmp. Nothing has changed.");
}

}  // namespace
}  // namespace ambrix_agent::config_patch
