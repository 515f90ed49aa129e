/*
 * Pins the JSON form of the configuration messages: exact encoder output, decoder defaults and
 * refusals with their error texts, the numbers each enum accepts, the fingerprint format, the
 * probe result's user messages, redaction in debug text, and how the form fills shutdown defaults.
 * Two helpers wrap json::decode: read_ok expects success and expect_refused expects failure,
 * optionally with an exact message. full_view and kFullView hold one view and its exact encoding,
 * so both directions are checked against the same pair.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ambrix_core/json/json.hpp"
#include "ambrix_ipc/config.hpp"
#include "ambrix_ipc/form.hpp"

namespace ambrix_ipc {
namespace {

using namespace config;
namespace json = ambrix_core::json;

// Returns the decoded value, or a default T after recording a failure so the calling test can keep
// comparing; the streamed read.error() is evaluated only when the expectation fails, so it is
// never reached on a successful read.
template <class T>
T read_ok(const std::string& text) {
    auto read = json::decode<T>(text);
    EXPECT_TRUE(read.has_value()) << text << ": " << read.error().message;
    return read.value_or(T{});
}

// Reads `text` as T and expects the exact error text (or any error when none).
template <class T>
void expect_refused(const std::string& text, const std::optional<std::string>& message) {
    // Tags every failure below with the input, since callers check many inputs in a row.
    SCOPED_TRACE(text);
    auto read = json::decode<T>(text);
    // ASSERT_FALSE returns from this helper on an unexpected success, so the message is never
    // compared on a result that holds no error.
    ASSERT_FALSE(read.has_value());
    if (message) {
        EXPECT_EQ(read.error().message, *message);
    }
}

// One view covering each field shape: a v2c target with no name and no v3 block, and a v3 target
// at port 65535 with a name, v3 settings and the two key flags set differently.
ConfigView full_view() {
    ConfigView v;
    v.based_on = "ba7816bf8f01cfea";
    v.source = SourceChoice::Snmp;
    v.snmp_targets.push_back(
        SnmpTargetView{"ups.lan", 161, SnmpVersionChoice::V2c, std::nullopt, true, std::nullopt});
    v.snmp_targets.push_back(
        SnmpTargetView{"2001:db8::1", 65535, SnmpVersionChoice::V3, "rack", false,
                       SnmpV3View{"ops", SecurityLevel::AuthPriv, AuthProto::Sha256, true,
                                  PrivProto::Aes, false}});
    v.shutdown = ShutdownView{true, "ups-1", 5, 120};
    return v;
}

// The exact encoding of full_view(): keys in declaration order, enums as numbers (Snmp 3, V2c 1,
// V3 2, AuthPriv 3, Sha256 3, Aes 2) and absent optionals as null.
constexpr const char* kFullView =
    R"({"based_on":"ba7816bf8f01cfea","source":3,"snmp_targets":[)"
    R"({"host":"ups.lan","port":161,"version":1,"name":null,"community_set":true,"v3":null},)"
    R"({"host":"2001:db8::1","port":65535,"version":2,"name":"rack","community_set":false,)"
    R"("v3":{"user":"ops","security_level":3,"auth_proto":3,"auth_key_set":true,"priv_proto":2,)"
    R"("priv_key_set":false}}],)"
    R"("shutdown":{"enabled":true,"mains_device_id":"ups-1","max_on_battery_min":5,"countdown_s":120}})";

// The encoder must match byte for byte, key order included, and decoding that same text must
// rebuild an equal view.
TEST(WireConfigView, WrittenExactlyAndReadsBack) {
    EXPECT_EQ(json::encode(full_view()).value(), kFullView);
    EXPECT_EQ(read_ok<ConfigView>(kFullView), full_view());

    // A default view still writes every section: source 4, an empty target list and a shutdown
    // block of false, null and zeros.
    ConfigView empty;
    empty.based_on = "x";
    EXPECT_EQ(json::encode(empty).value(),
              R"({"based_on":"x","source":4,"snmp_targets":[],"shutdown":{"enabled":false,)"
              R"("mains_device_id":null,"max_on_battery_min":0,"countdown_s":0}})");
}

TEST(WireConfigView, ReaderDefaultsAndRefusals) {
    // head carries every required key except shutdown, so each line below varies a single section.
    const std::string head = R"({"based_on":"x","source":1,"snmp_targets":[])";
    EXPECT_EQ(read_ok<ConfigView>(head + "}").shutdown, ShutdownView{});
    EXPECT_EQ(read_ok<ConfigView>(head + R"(,"shutdown":{}})").shutdown, ShutdownView{});
    // A partial shutdown object keeps the keys it has and takes false, absent and 0 for the rest.
    EXPECT_EQ(read_ok<ConfigView>(head + R"(,"shutdown":{"countdown_s":30}})").shutdown,
              (ShutdownView{false, std::nullopt, 0, 30}));
    // Unlike a missing key, an explicit null for shutdown or snmp_targets is refused.
    expect_refused<ConfigView>(head + R"(,"shutdown":null})", std::nullopt);
    expect_refused<ConfigView>(R"({"based_on":"x","source":1,"snmp_targets":null})", std::nullopt);
    // A missing required key gives its name in backticks as the exact message.
    expect_refused<ConfigView>(R"({"based_on":"x","source":1})", "missing field `snmp_targets`");
    expect_refused<ConfigView>(R"({"snmp_targets":[],"source":1})", "missing field `based_on`");

    // A target: null and a missing key both give absent for the optionals.
    const SnmpTargetView t = read_ok<SnmpTargetView>(
        R"({"host":"h","port":0,"version":1,"community_set":false,"name":null})");
    EXPECT_FALSE(t.name.has_value());
    EXPECT_FALSE(t.v3.has_value());
    expect_refused<SnmpTargetView>(R"({"host":"h","port":1,"version":1})",
                                   "missing field `community_set`");
    // A repeated key is refused even when both values agree.
    expect_refused<SnmpTargetView>(
        R"({"host":"h","host":"h","port":1,"version":1,"community_set":true})",
        "duplicate field `host`");
    // 65536 is one past the 16-bit port range; 65535 passes in full_view.
    expect_refused<SnmpTargetView>(R"({"host":"h","port":65536,"version":1,"community_set":true})",
                                   std::nullopt);
    expect_refused<SnmpV3View>(R"({"security_level":1,"auth_key_set":false,"priv_key_set":false})",
                               "missing field `user`");
}

// Each enum reads a fixed set of numbers and refuses the rest with its own type name:
// SecurityLevel and AuthProto take 1 to 3, PrivProto refuses 3, SnmpVersionChoice refuses 3, and
// the optional protocols also take null.
TEST(WireConfigEnums, UnknownNumbersUseTheTypesOwnText) {
    // Splices the three enum fields in as raw JSON, so "null" exercises the optional protocols.
    auto target_v3 = [](const std::string& level, const std::string& auth,
                        const std::string& priv) {
        return R"({"host":"h","port":1,"version":2,"community_set":false,"v3":{"user":"u",)"
               R"("security_level":)" +
               level + R"(,"auth_proto":)" + auth + R"(,"auth_key_set":false,"priv_proto":)" +
               priv + R"(,"priv_key_set":false}})";
    };
    struct Case {
        std::string text;
        std::optional<std::string> message;  // none: accepted
    };
    const std::vector<Case> cases = {
        {target_v3("1", "null", "null"), std::nullopt},
        {target_v3("3", "1", "1"), std::nullopt},
        {target_v3("1", "0", "null"), "unknown AuthProto: 0"},
        {target_v3("1", "4", "null"), "unknown AuthProto: 4"},
        {target_v3("1", "null", "3"), "unknown PrivProto: 3"},
        {target_v3("0", "null", "null"), "unknown SecurityLevel: 0"},
        {target_v3("4", "null", "null"), "unknown SecurityLevel: 4"},
        {R"({"host":"h","port":1,"version":3,"community_set":false})",
         "unknown SnmpVersionChoice: 3"},
    };
    // An ASSERT_FALSE inside this loop ends the whole test at the first input that is accepted but
    // should have been refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = json::decode<SnmpTargetView>(c.text);
        if (!c.message) {
            EXPECT_TRUE(read.has_value()) << read.error().message;
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().message, *c.message);
        }
    }
    // SourceChoice refuses 0 and 5; 1, 3 and 4 are read or written elsewhere in this file.
    expect_refused<ConfigView>(R"({"based_on":"x","source":5,"snmp_targets":[]})",
                               "unknown SourceChoice: 5");
    expect_refused<ConfigView>(R"({"based_on":"x","source":0,"snmp_targets":[]})",
                               "unknown SourceChoice: 0");
    // Out of the 8-bit range or not an integer: the reader's own type or range error.
    for (const char* bad : {"256", "-1", "\"1\"", "1.0", "true", "null"}) {
        // The exact text comes from the JSON reader, so only the absence of the enum's message is
        // checked: the type or range check must reject these before the enum lookup.
        SCOPED_TRACE(bad);
        auto read = json::decode<ConfigView>(
            std::string(R"({"based_on":"x","snmp_targets":[],"source":)") + bad + "}");
        ASSERT_FALSE(read.has_value());
        EXPECT_FALSE(read.error().message.starts_with("unknown SourceChoice"))
            << read.error().message;
    }
    // Debug text names enum values and wraps present optionals in Some(...).
    EXPECT_EQ(json::debug(full_view().snmp_targets[1].v3.value()),
              "SnmpV3View { user: \"ops\", security_level: AuthPriv, auth_proto: Some(Sha256), "
              "auth_key_set: true, priv_proto: Some(Aes), priv_key_set: false }");
}

// Outcome 2 reads as NoResponse with every optional absent when omitted; the writer writes
// VersionUnsupported as 6 and absent fields as null, and 7 is refused as unknown.
TEST(WireProbeResult, ReaderAndWriter) {
    EXPECT_EQ(
        read_ok<SnmpProbeResult>(R"({"outcome":2})"),
        (SnmpProbeResult{ProbeOutcome::NoResponse, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(json::encode(SnmpProbeResult{ProbeOutcome::VersionUnsupported, std::nullopt, "M",
                                           std::nullopt})
                  .value(),
              R"({"outcome":6,"vendor":null,"model":"M","sysname":null})");
    expect_refused<SnmpProbeResult>(R"({"outcome":7})", "unknown ProbeOutcome: 7");
    expect_refused<SnmpProbeResult>(R"({"vendor":"x"})", "missing field `outcome`");
}

// user_message builds its text from the outcome: Reachable joins vendor and model with a space,
// adds sysname in parentheses and says "a device" when neither has text, an empty vendor counting
// as none. NoResponse joins host and port with a colon and no brackets, so an IPv6 host runs
// straight into its port, and ignores the other fields; the remaining outcomes use fixed text,
// Unresolved adding the host.
TEST(WireProbeResult, UserMessages) {
    using O = ProbeOutcome;
    const std::optional<std::string> none;
    struct Case {
        SnmpProbeResult result;
        std::string host;
        std::uint16_t port;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{O::Reachable, "APC", "Smart-UPS 1500", "rack-ups"},
         "h",
         161,
         "Answers: APC Smart-UPS 1500 (rack-ups)."},
        {{O::Reachable, none, none, none}, "h", 161, "Answers: a device."},
        {{O::Reachable, none, none, "sys"}, "h", 161, "Answers: a device (sys)."},
        {{O::Reachable, "Eaton", none, none}, "h", 161, "Answers: Eaton."},
        {{O::Reachable, none, "5PX", none}, "h", 161, "Answers: 5PX."},
        {{O::Reachable, "", none, none}, "h", 161, "Answers: a device."},
        {{O::NoResponse, "APC", none, "ignored"},
         "192.0.2.7",
         161,
         "192.0.2.7:161 does not answer. Check the address, the port and the firewall; a wrong "
         "community also leaves an SNMPv2c agent silent."},
        {{O::NoResponse, none, none, none},
         "2001:db8::1",
         1161,
         "2001:db8::1:1161 does not answer. Check the address, the port and the firewall; a wrong "
         "community also leaves an SNMPv2c agent silent."},
        {{O::AuthRefused, none, none, none},
         "h",
         1,
         "The device answers but refuses the credentials."},
        {{O::NotAUps, "APC", none, none}, "h", 1, "It answers, but exposes no UPS data."},
        {{O::Unresolved, none, none, none},
         "ups.invalid",
         161,
         "Host name cannot be resolved: ups.invalid."},
        {{O::VersionUnsupported, none, none, none},
         "h",
         1,
         "This agent does not query SNMPv3 yet: the target can be saved, but it will not be read."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result.user_message(c.host, c.port), c.text);
}

// A fingerprint is sixteen lowercase hex digits, the first eight bytes of a digest over the exact
// input bytes.
TEST(WireFingerprint, FirstEightDigestBytesInLowerHex) {
    struct Case {
        std::string input;
        std::string fp;
    };
    // The last case is built with an explicit length of 3 so the embedded NUL is hashed; a plain
    // literal would end the string at it.
    const std::vector<Case> cases = {
        {"abc", "ba7816bf8f01cfea"},
        {"", "e3b0c44298fc1c14"},
        // Spacing is part of what is hashed.
        {"abc ", "5488613c42b0d34d"},
        {std::string("a\0b", 3), "59b271ae1bbcb1d3"},
    };
    for (const auto& c : cases) {
        const std::string fp = fingerprint(c.input);
        EXPECT_EQ(fp, c.fp);
        EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

// ---------------------------------------------------------------- patches

TEST(WireConfigPatch, WriterAlwaysWritesEveryKey) {
    // An empty patch still writes based_on and every section as null, and reading that text back
    // gives an equal patch.
    ConfigPatch empty;
    empty.based_on = "0123456789abcdef";
    const std::string text = json::encode(empty).value();
    EXPECT_EQ(
        text,
        R"({"based_on":"0123456789abcdef","source":null,"snmp_targets":null,"shutdown":null})");
    EXPECT_EQ(read_ok<ConfigPatch>(text), empty);

    // Uses each secret form: Clear writes {"t":"clear"}, Set keeps even an empty value, and Keep
    // writes {"t":"keep"}; the unset from and priv_proto become null.
    ConfigPatch p;
    p.based_on = "f";
    p.source = SourceChoice::Mock;
    SnmpTargetPatch t;
    t.host = "h";
    t.port = 161;
    t.version = SnmpVersionChoice::V3;
    t.community = Clear{};
    t.v3 =
        SnmpV3Patch{"u", SecurityLevel::AuthNoPriv, AuthProto::Md5, Set{""}, std::nullopt, Keep{}};
    p.snmp_targets = std::vector{t};
    // 4294967295 is the largest 32-bit unsigned value, so max_on_battery_min must round-trip it
    // without narrowing.
    p.shutdown = ShutdownPatch{true, std::nullopt, 4294967295u, 0};
    const std::string full = json::encode(p).value();
    EXPECT_EQ(
        full,
        R"({"based_on":"f","source":1,"snmp_targets":[{"from":null,"host":"h","port":161,)"
        R"("version":2,"name":null,"community":{"t":"clear"},"v3":{"user":"u","security_level":2,)"
        R"("auth_proto":1,"auth_key":{"t":"set","value":""},"priv_proto":null,)"
        R"("priv_key":{"t":"keep"}}}],"shutdown":{"enabled":true,"mains_device_id":null,)"
        R"("max_on_battery_min":4294967295,"countdown_s":0}})");
    EXPECT_EQ(read_ok<ConfigPatch>(full), p);
}

TEST(WireConfigPatch, SectionsNoneVersusEmpty) {
    // An empty list stays a present, empty section, while null and a missing key both read as
    // absent; only based_on must appear, and as a string.
    EXPECT_EQ(read_ok<ConfigPatch>(R"({"based_on":"x","snmp_targets":[]})").snmp_targets,
              std::optional<std::vector<SnmpTargetPatch>>(std::vector<SnmpTargetPatch>{}));
    EXPECT_FALSE(
        read_ok<ConfigPatch>(R"({"based_on":"x","snmp_targets":null})").snmp_targets.has_value());
    EXPECT_FALSE(read_ok<ConfigPatch>(R"({"based_on":"x"})").snmp_targets.has_value());
    expect_refused<ConfigPatch>(R"({"source":1})", "missing field `based_on`");
    expect_refused<ConfigPatch>(R"({"based_on":null})", std::nullopt);
    // A section of the wrong JSON type is refused rather than read as absent.
    expect_refused<ConfigPatch>(R"({"based_on":"x","snmp_targets":{}})", std::nullopt);
    expect_refused<ConfigPatch>(R"({"based_on":"x","source":9})", "unknown SourceChoice: 9");
    expect_refused<ConfigPatch>(R"({"based_on":"x","based_on":"x"})", "duplicate field `based_on`");
}

TEST(WireSnmpTargetPatch, ReaderRules) {
    auto target = [](const std::string& extra) {
        return R"({"host":"h","port":161,"version":1)" + extra + "}";
    };
    // With only the three required keys, from is absent and community defaults to Keep.
    const SnmpTargetPatch bare = read_ok<SnmpTargetPatch>(target(""));
    EXPECT_FALSE(bare.from.has_value());
    EXPECT_EQ(bare.community, SecretPatch{Keep{}});
    EXPECT_FALSE(read_ok<SnmpTargetPatch>(target(R"(,"from":null)")).from.has_value());
    // from holds up to 4294967295; one more is refused.
    EXPECT_EQ(read_ok<SnmpTargetPatch>(target(R"(,"from":4294967295)")).from, 4294967295u);
    expect_refused<SnmpTargetPatch>(target(R"(,"from":4294967296)"), std::nullopt);
    // community may be omitted but not null: only the tagged object form is read.
    expect_refused<SnmpTargetPatch>(target(R"(,"community":null)"), std::nullopt);
    expect_refused<SnmpTargetPatch>(R"({"port":161,"version":1})", "missing field `host`");
    expect_refused<SnmpTargetPatch>(R"({"host":"h","version":1})", "missing field `port`");
    expect_refused<SnmpTargetPatch>(R"({"host":"h","port":1})", "missing field `version`");

    // Port bounds: 0 and 65535 are accepted; a value past either end, a fraction or a quoted
    // number is refused.
    for (const char* port : {"0", "65535"}) {
        EXPECT_TRUE(json::decode<SnmpTargetPatch>(
            std::string(R"({"host":"h","version":1,"port":)") + port + "}"))
            << port;
    }
    for (const char* port : {"65536", "-1", "161.5", "\"161\""}) {
        expect_refused<SnmpTargetPatch>(
            std::string(R"({"host":"h","version":1,"port":)") + port + "}", std::nullopt);
    }

    // Both keys default to Keep when omitted, as community does, and null is refused for them too;
    // auth_proto and priv_proto may be left out entirely.
    const SnmpV3Patch v3 = read_ok<SnmpV3Patch>(R"({"user":"u","security_level":1})");
    EXPECT_EQ(v3.auth_key, SecretPatch{Keep{}});
    EXPECT_EQ(v3.priv_key, SecretPatch{Keep{}});
    expect_refused<SnmpV3Patch>(R"({"user":"u","security_level":1,"priv_key":null})", std::nullopt);
    expect_refused<SnmpV3Patch>(R"({"user":"u"})", "missing field `security_level`");
}

// Only mains_device_id may be omitted; each of the three other fields is required and a negative
// number is refused.
TEST(WireShutdownPatch, ReaderRules) {
    EXPECT_EQ(
        read_ok<ShutdownPatch>(R"({"enabled":false,"max_on_battery_min":1,"countdown_s":10})"),
        (ShutdownPatch{false, std::nullopt, 1, 10}));
    expect_refused<ShutdownPatch>(R"({"max_on_battery_min":1,"countdown_s":10})",
                                  "missing field `enabled`");
    expect_refused<ShutdownPatch>(R"({"enabled":true,"countdown_s":10})",
                                  "missing field `max_on_battery_min`");
    expect_refused<ShutdownPatch>(R"({"enabled":true,"max_on_battery_min":1})",
                                  "missing field `countdown_s`");
    expect_refused<ShutdownPatch>(R"({"enabled":true,"max_on_battery_min":-1,"countdown_s":1})",
                                  std::nullopt);
}

// t selects the variant wherever it stands among the keys and is matched case-sensitively; keys
// the variant does not use are ignored, even value on keep and clear, while set needs value as a
// string. null and a bare string are refused.
TEST(WireSecretPatch, TaggedReader) {
    struct Case {
        std::string text;
        std::optional<SecretPatch> value;
        std::optional<std::string> message;  // checked when refused and set
    };
    const std::string names = "expected one of `keep`, `clear`, `set`";
    const std::vector<Case> cases = {
        {R"({"t":"keep"})", Keep{}, {}},
        {R"({"t":"keep","value":"ignored","x":1})", Keep{}, {}},
        {R"({"value":3,"t":"clear"})", Clear{}, {}},
        {R"({"t":"set","value":"s3cret"})", Set{"s3cret"}, {}},
        {R"({"value":"v","t":"set"})", Set{"v"}, {}},
        {R"({"t":"set","value":"","other":null})", Set{""}, {}},
        {R"({"t":"set"})", std::nullopt, "missing field `value`"},
        {R"({"t":"set","value":"a","value":"a"})", std::nullopt, "duplicate field `value`"},
        {R"({"t":"Set","value":"a"})", std::nullopt, "unknown variant `Set`, " + names},
        {R"({"t":"drop"})", std::nullopt, "unknown variant `drop`, " + names},
        {R"({"value":"a"})", std::nullopt, "missing field `t`"},
        {R"({"t":"keep","t":"keep"})", std::nullopt, "duplicate field `t`"},
        {R"({"t":"set","value":null})", std::nullopt, std::nullopt},
        {R"({"t":"set","value":1})", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
        {R"("keep")", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = json::decode<SecretPatch>(c.text);
        if (c.value) {
            ASSERT_TRUE(read.has_value()) << read.error().message;
            EXPECT_EQ(*read, *c.value);
        } else {
            ASSERT_FALSE(read.has_value());
            if (c.message) {
                EXPECT_EQ(read.error().message, *c.message);
            }
        }
    }
}

// Set prints as Set(<redacted>) whatever its value, empty or quoted included, and likewise inside
// a whole patch: community and auth_key are redacted while user, host and device id stay readable.
TEST(WireConfigPatch, DebugTextsNeverShowSecrets) {
    EXPECT_EQ(json::debug(SecretPatch{Keep{}}), "Keep");
    EXPECT_EQ(json::debug(SecretPatch{Clear{}}), "Clear");
    for (const char* value : {"", "s3cret", "with \"quotes\""}) {
        EXPECT_EQ(json::debug(SecretPatch{Set{value}}), "Set(<redacted>)");
    }

    ConfigPatch p;
    p.based_on = "ab";
    SnmpTargetPatch t;
    t.from = 2;
    t.host = "ups.lan";
    t.port = 161;
    t.name = "rack";
    t.community = Set{"comm-secret"};
    t.v3 = SnmpV3Patch{"ops",          SecurityLevel::AuthPriv,
                       AuthProto::Sha, Set{"auth-secret"},
                       PrivProto::Des, Clear{}};
    p.snmp_targets = std::vector{t};
    p.shutdown = ShutdownPatch{true, "ups-1", 10, 60};
    EXPECT_EQ(
        json::debug(p),
        R"(ConfigPatch { based_on: "ab", source: None, snmp_targets: Some([SnmpTargetPatch { )"
        R"(from: Some(2), host: "ups.lan", port: 161, version: V2c, name: Some("rack"), )"
        R"(community: Set(<redacted>), v3: Some(SnmpV3Patch { user: "ops", security_level: AuthPriv, )"
        R"(auth_proto: Some(Sha), auth_key: Set(<redacted>), priv_proto: Some(Des), priv_key: Clear }) }]), )"
        R"(shutdown: Some(ShutdownPatch { enabled: true, mains_device_id: Some("ups-1"), )"
        R"(max_on_battery_min: 10, countdown_s: 60 }) })");
}

// view_shutdown puts in 10 and 60 only when the section is wholly at its defaults: disabled, no
// device id and both numbers zero. One nonzero number, enabled true or even an empty device id
// leaves every field as given, so {false, none, 0, 0} becomes {false, none, 10, 60} while {false,
// none, 5, 0} stays.
TEST(WireForm, ViewShutdownFillsDefaultsOnlyForAnUnsetSection) {
    struct Case {
        ShutdownView in;
        ShutdownView out;
    };
    const std::vector<Case> cases = {
        {{false, std::nullopt, 0, 0}, {false, std::nullopt, 10, 60}},
        {{false, std::nullopt, 5, 0}, {false, std::nullopt, 5, 0}},
        {{false, std::nullopt, 0, 30}, {false, std::nullopt, 0, 30}},
        {{true, std::nullopt, 0, 0}, {true, std::nullopt, 0, 0}},
        {{false, "", 0, 0}, {false, "", 0, 0}},
        {{true, "ups-1", 3, 20}, {true, "ups-1", 3, 20}},
    };
    for (const auto& c : cases) {
        ConfigView v;
        v.shutdown = c.in;
        EXPECT_EQ(form::view_shutdown(v), c.out) << json::debug(c.in);
    }
}

}  // namespace
}  // namespace ambrix_ipc
