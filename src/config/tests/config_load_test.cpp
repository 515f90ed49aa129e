/*
 * Tests for loading the agent configuration. AgentConfig::load_with_env reads a file and then
 * applies overrides from an EnvLookup built by env_of, so each test drives both the file half and
 * the environment half through that one call. The cases cover several things: a missing file gives
 * defaults, and read, UTF-8, JSON and size failures carry a context message with exactly one
 * cause. Environment texts are either taken exactly or dropped, and SNMP target checks stop at the
 * first failing target. A log::Capture collects records while it lives, so tests can assert which
 * loads stay silent and which ones warn.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "ambrix_core/log.hpp"
#include "config/config.hpp"
#include "config/tests/test_support.hpp"

namespace ambrix_agent::config {
namespace {

namespace log = ambrix_core::log;
using testing::env_of;
using testing::TempDir;
using testing::write_file;

// Shared by every test that wants the file's values with no override applied.
const EnvLookup kNoEnv = env_of({});

// A path that does not exist is not an error: the load returns the default record, and environment
// variables alone can still choose a source and supply targets.
TEST(ConfigLoad, MissingFileGivesDefaultsPlusEnvironment) {
    TempDir dir;
    auto cfg = AgentConfig::load_with_env(dir / "absent.json", kNoEnv);
    ASSERT_TRUE(cfg) << cfg.error().to_string();
    EXPECT_EQ(*cfg, AgentConfig{});

    auto snmp = AgentConfig::load_with_env(
        dir / "absent.json",
        env_of({{"UPS_SOURCE", "SNMP"}, {"UPS_SNMP_TARGETS", R"([{"host":"10.0.0.5"}])"}}));
    ASSERT_TRUE(snmp);
    EXPECT_EQ(snmp->source, SourceKind::Snmp);
    // Only the host was given, so the port of 161 and version 2c asserted below are the defaults
    // the reader fills in for a target.
    ASSERT_EQ(snmp->snmp.targets.size(), 1u);
    EXPECT_EQ(snmp->snmp.targets[0].host, "10.0.0.5");
    EXPECT_EQ(snmp->snmp.targets[0].port, 161);
    EXPECT_EQ(snmp->snmp.targets[0].version, SnmpVersion::V2c);

    // A directory on the way that cannot be searched is no error either.
    auto under_file = AgentConfig::load_with_env(dir / "absent.json" / "config.json", kNoEnv);
    EXPECT_TRUE(under_file);
}

// Each case rewrites the same path and loads it. A case with an empty context must load to a Mock
// source; any other case must fail with that context as message and a single cause beginning with
// cause_prefix.
TEST(ConfigLoad, FileContentsAndTheirFailures) {
    TempDir dir;
    const auto path = dir / "config.json";
    // The two contexts separate failures while bytes are taken in (I/O, invalid UTF-8, the size
    // cap) from failures while they are decoded as JSON (syntax, a type that does not fit the
    // model), as the cases below show.
    const auto read_ctx = "reading config file " + path.string();
    const auto parse_ctx = "parsing config file " + path.string() + " as JSON";
    struct Case {
        std::string_view name;
        std::string content;
        std::string context;  // empty: loads
        // Compared with starts_with, so any detail after the prefix, such as a position, is not
        // pinned.
        std::string cause_prefix;
        bool warns = false;  // of the mains device id
    };
    // A single leading BOM is skipped, but a second one reaches the JSON reader and is refused
    // there. The size case pads a 17-byte object with 1048576 blanks, so the file is 1048593
    // bytes, 17 over the cap, and is refused while reading even though it is valid JSON.
    const Case cases[] = {
        {"bom then object", "\xEF\xBB\xBF{\"source\":\"mock\"}", "", ""},
        {"two boms", "\xEF\xBB\xBF\xEF\xBB\xBF{}", parse_ctx, "expected value"},
        {"empty", "", parse_ctx, "EOF while parsing a value"},
        {"not utf-8", "{\"cloud_url\":\"\xFF\"}", read_ctx, "stream did not contain valid UTF-8"},
        {"model mismatch", "{\"max_samples\":true}", parse_ctx, "invalid type: boolean `true`"},
        {"over the size cap", "{\"source\":\"mock\"}" + std::string(1024 * 1024, ' '), read_ctx,
         "larger than 1048576 bytes"},
        // Values that edits refuse still load: a file that started before starts.
        {"NUL in a target host",
         R"({"source":"mock","snmp":{"targets":[{"host":"a"},{"host":"b\u0000c"}]}})", "", ""},
        {"target port 0", R"({"source":"mock","snmp":{"targets":[{"host":"a","port":0}]}})", "",
         ""},
        {"line feed in the mains device",
         R"({"source":"mock","shutdown":{"mains_device_id":"a\nb"}})", "", "", true},
        {"carriage return in the mains device",
         R"({"source":"mock","shutdown":{"enabled":true,"mains_device_id":"ups-1\r"}})", "", "",
         true},
        {"NUL in the mains device",
         R"({"source":"mock","shutdown":{"mains_device_id":"ups\u0000"}})", "", "", true},
        {"tab and blanks in the mains device",
         R"({"source":"mock","shutdown":{"mains_device_id":" ups\t1 "},"snmp":{"targets":[{"host":"h","port":65535}]}})",
         "", ""},
    };
    for (const auto& c : cases) {
        // write_file replaces the content on every pass, so no case sees another case's file.
        write_file(path, c.content);
        // A fresh capture for each case, so records from earlier loads are never counted.
        log::Capture capture;
        auto cfg = AgentConfig::load_with_env(path, kNoEnv);
        // For loading cases, the load itself must log nothing; check_start must then warn exactly
        // once when the mains device id holds a NUL or a line break, while tabs and blanks alone
        // do not warn.
        if (c.context.empty()) {
            ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().to_string();
            EXPECT_EQ(cfg->source, SourceKind::Mock) << c.name;
            // The load is silent (client commands load too); the start warns.
            EXPECT_TRUE(capture.records().empty()) << c.name;
            EXPECT_TRUE(check_start(*cfg, path)) << c.name;
            const auto warned = capture.find(
                "shutdown.mains_device_id holds a NUL character or a line break; every edit of "
                "the configuration through the endpoint is refused until it is replaced");
            ASSERT_EQ(warned.size(), c.warns ? 1u : 0u) << c.name;
            if (c.warns) {
                // check_start receives the path so that the warning can name the file in its path
                // field.
                EXPECT_EQ(warned[0].field("path"), path.string()) << c.name;
            }
            continue;
        }
        ASSERT_FALSE(cfg) << c.name;
        EXPECT_EQ(cfg.error().message(), c.context) << c.name;
        ASSERT_EQ(cfg.error().causes().size(), 1u) << c.name;
        // The message check and the single-cause check together mean that the context and the
        // underlying reader error are kept as separate parts of the error, not joined into one
        // string.
        EXPECT_TRUE(cfg.error().causes()[0].starts_with(c.cause_prefix))
            << c.name << ": " << cfg.error().causes()[0];
        // The same text in memory is refused with the same words.
        if (c.context != read_ctx || c.cause_prefix.starts_with("larger")) {
            // This runs for every JSON failure and for the size cap; the invalid UTF-8 case is the
            // one read failure left out. For example, the 1048593-byte text given directly to
            // decode_config_file must still fail with the reading context.
            auto decoded = decode_config_file(c.content, path);
            ASSERT_FALSE(decoded) << c.name;
            EXPECT_EQ(decoded.error().message(), c.context) << c.name;
        }
    }
}

// When the path is a directory, reading fails, and to_string joins the context and the system's
// error text with a colon.
TEST(ConfigLoad, UnreadablePathFailsWithReadingContext) {
    TempDir dir;
    auto cfg = AgentConfig::load_with_env(dir.path(), kNoEnv);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().to_string(),
              "reading config file " + dir.path().string() + ": Is a directory");

    if (::geteuid() != 0) {  // root reads anything
        const auto path = dir / "locked.json";
        write_file(path, "{}");
        // perms::none clears every permission bit, so opening the file for reading fails for any
        // non-root user.
        std::filesystem::permissions(path, std::filesystem::perms::none);
        auto locked = AgentConfig::load_with_env(path, kNoEnv);
        ASSERT_FALSE(locked);
        EXPECT_EQ(locked.error().to_string(),
                  "reading config file " + path.string() + ": Permission denied");
    }
}

// Each override is taken as follows. UPS_SOURCE is trimmed and case-folded, so " Usb\t" gives Usb.
// The log level and hostname keep their blanks. Empty texts replace the file's values instead of
// being skipped. The two caps accept a leading plus sign and the full u64 range.
TEST(ConfigLoad, EnvironmentOverridesTakeTextsExactly) {
    TempDir dir;
    const auto path = dir / "config.json";
    write_file(path, R"({"cloud_url":"https://file","hostname":"filehost","log_dir":"/file"})");
    auto cfg = AgentConfig::load_with_env(path, env_of({
                                                    {"UPS_CLOUD_URL", ""},
                                                    {"UPS_IDENTITY_PATH", "/id/x.json"},
                                                    {"UPS_SOURCE", " Usb\t"},
                                                    {"UPS_LOG_LEVEL", " debug "},
                                                    {"UPS_LOG_DIR", ""},
                                                    {"UPS_HOSTNAME", " h "},
                                                    {"UPS_COMMAND_PUBKEY", "pk"},
                                                    {"UPS_BUFFER_PATH", "/b.db"},
                                                    {"UPS_MAX_EVENTS", "+250"},
                                                    {"UPS_MAX_SAMPLES", "18446744073709551615"},
                                                }));
    ASSERT_TRUE(cfg);
    // An empty UPS_CLOUD_URL overrides the file's URL rather than counting as unset.
    EXPECT_EQ(cfg->cloud_url, "");
    EXPECT_EQ(cfg->identity_path, "/id/x.json");
    EXPECT_EQ(cfg->source, SourceKind::Usb);
    EXPECT_EQ(cfg->log_level, " debug ");
    // An empty UPS_LOG_DIR is stored as an empty path, and resolved_log_dir returns it as it is
    // instead of falling back to the default directory.
    EXPECT_EQ(cfg->log_dir, std::filesystem::path(""));
    EXPECT_EQ(cfg->resolved_log_dir(), "");
    EXPECT_EQ(cfg->hostname, " h ");
    EXPECT_EQ(cfg->resolved_hostname(), " h ");
    EXPECT_EQ(cfg->command_signing_public_key, "pk");
    EXPECT_EQ(cfg->buffer_path, std::filesystem::path("/b.db"));
    // "+250" is accepted and read as 250.
    EXPECT_EQ(cfg->max_events, 250u);
    // The largest u64 value is accepted; the next value up is refused in the following test.
    EXPECT_EQ(cfg->max_samples, 18446744073709551615ull);
}

// Each text is refused for both caps at once, and the file's 7 and 8 remain. Unlike an unknown
// source, a refused cap leaves no log record at all.
TEST(ConfigLoad, RefusedCapsAreDroppedWithoutALogLine) {
    TempDir dir;
    const auto path = dir / "config.json";
    write_file(path, R"({"max_events":7,"max_samples":8})");
    // Refused forms include: blanks on either side, a sign with no digits, an exponent,
    // hexadecimal, and 18446744073709551616, which is one past the largest u64.
    for (const auto* bad : {"250 ", " 250", "-1", "", "+", "1e3", "0x10", "18446744073709551616",
                            "99999999999999999999"}) {
        log::Capture capture;
        auto cfg = AgentConfig::load_with_env(
            path, env_of({{"UPS_MAX_EVENTS", bad}, {"UPS_MAX_SAMPLES", bad}}));
        ASSERT_TRUE(cfg) << bad;
        EXPECT_EQ(cfg->max_events, 7u) << bad;
        EXPECT_EQ(cfg->max_samples, 8u) << bad;
        EXPECT_TRUE(capture.records().empty()) << bad;
    }
}

// An unknown UPS_SOURCE leaves the file's mock source in place and is logged once at warn level,
// with the raw text as the value field; an empty or all-blank value counts as unknown too. The
// word "unset" is a real variant, so it does apply.
TEST(ConfigLoad, UnknownSourceIsWarnedAndIgnored) {
    TempDir dir;
    const auto path = dir / "config.json";
    write_file(path, R"({"source":"mock"})");
    for (const auto* bad : {"serial", "", "  "}) {
        log::Capture capture;
        auto cfg = AgentConfig::load_with_env(path, env_of({{"UPS_SOURCE", bad}}));
        ASSERT_TRUE(cfg);
        EXPECT_EQ(cfg->source, SourceKind::Mock) << bad;
        const auto warned = capture.find("ignoring unknown UPS_SOURCE");
        ASSERT_EQ(warned.size(), 1u) << bad;
        EXPECT_EQ(warned[0].level, log::Level::warn);
        EXPECT_EQ(warned[0].target, "ambrix_agent::config");
        EXPECT_EQ(warned[0].field("value"), bad);
    }
    auto off = AgentConfig::load_with_env(path, env_of({{"UPS_SOURCE", "unset"}}));
    ASSERT_TRUE(off);
    EXPECT_EQ(off->source, SourceKind::Unset);
}

// UPS_SNMP_TARGETS replaces the file's whole list, even with an empty array surrounded by blanks.
// Any text that is not a well-formed array of acceptable targets is ignored with one warning, and
// the file's two targets are kept.
TEST(ConfigLoad, SnmpTargetsFromEnvironmentReplaceTheListOrAreWarnedAway) {
    TempDir dir;
    const auto path = dir / "config.json";
    write_file(path, R"({"snmp":{"targets":[{"host":"a"},{"host":"b"}]}})");

    auto emptied = AgentConfig::load_with_env(path, env_of({{"UPS_SNMP_TARGETS", " [] \n"}}));
    ASSERT_TRUE(emptied);
    EXPECT_TRUE(emptied->snmp.targets.empty());

    auto replaced =
        AgentConfig::load_with_env(path, env_of({{"UPS_SNMP_TARGETS", R"([{"host":"c"}])"}}));
    ASSERT_TRUE(replaced);
    ASSERT_EQ(replaced->snmp.targets.size(), 1u);
    EXPECT_EQ(replaced->snmp.targets[0].host, "c");

    // The refused texts are: an object instead of an array, a target with no host, trailing text,
    // truncated JSON, port 0, and a NUL in a host. The last two are refused here although the file
    // reader accepts them.
    for (const auto* bad : {R"({"host":"c"})", R"([{"port":1}])", R"([{"host":"c"}] x)", "[",
                            R"([{"host":"c","port":0}])", R"([{"host":"c\u0000"}])"}) {
        log::Capture capture;
        auto cfg = AgentConfig::load_with_env(path, env_of({{"UPS_SNMP_TARGETS", bad}}));
        ASSERT_TRUE(cfg) << bad;
        EXPECT_EQ(cfg->snmp.targets.size(), 2u) << bad;
        const auto warned = capture.find("ignoring malformed UPS_SNMP_TARGETS");
        ASSERT_EQ(warned.size(), 1u) << bad;
        EXPECT_EQ(warned[0].level, log::Level::warn);
        // The warning must carry a non-empty error field, so the operator learns why the value was
        // dropped.
        EXPECT_FALSE(warned[0].field("error").value_or("").empty()) << bad;
    }
}

// parse_source_kind trims both ends (the fourth case shows trimming reaches beyond ASCII blanks)
// and folds ASCII case only. Inner blanks, unknown words and the empty text give nullopt.
TEST(ConfigLoad, SourceKindParse) {
    struct Case {
        std::string_view in;
        std::optional<SourceKind> out;
    };
    const Case cases[] = {
        {"usb", SourceKind::Usb},     {"USB", SourceKind::Usb},
        {" Snmp ", SourceKind::Snmp}, {"\xE3\x80\x80mock\n", SourceKind::Mock},
        {"unset", SourceKind::Unset}, {"", std::nullopt},
        {"u sb", std::nullopt},       {"serial", std::nullopt},
        {"\xC3\x9Csb", std::nullopt},  // only ASCII letters are folded
    };
    for (const auto& c : cases) EXPECT_EQ(parse_source_kind(c.in), c.out) << c.in;
}

// Three validators run over the same target lists. validate and validate_targets must agree on
// every list shown. validate_edited_targets adds checks for values no source can read, such as a
// NUL in a host or port 0, and it still walks targets in order. So a port 0 in the first target is
// reported before a blank host in the second.
TEST(ConfigValidate, FirstFailingTargetDecides) {
    // The comma operator keeps both assignments under each if. auth sets the protocol with an
    // empty key and priv a non-empty key, so "empty auth key counts" shows that an empty key still
    // satisfies the requirement.
    const auto v3 = [](SnmpSecurityLevel level, bool auth, bool priv, std::string user = "u") {
        SnmpV3 b;
        b.user = std::move(user);
        b.security_level = level;
        if (auth) b.auth_proto = SnmpAuthProto::Sha, b.auth_key = "";
        if (priv) b.priv_proto = SnmpPrivProto::Aes, b.priv_key = "k";
        return b;
    };
    const auto target = [](std::string host, SnmpVersion version, std::optional<SnmpV3> b) {
        SnmpTarget t;
        t.host = std::move(host);
        t.version = version;
        t.v3 = std::move(b);
        return t;
    };
    using L = SnmpSecurityLevel;
    using V = SnmpVersion;
    // target() takes no port, so the two port-zero targets are changed after they are built.
    auto port_zero = target("a", V::V2c, {});
    port_zero.port = 0;
    auto blank_port_zero = target(" ", V::V2c, {});
    blank_port_zero.port = 0;
    struct Case {
        std::string_view name;
        std::vector<SnmpTarget> targets;
        std::string error;                        // of the start's checks; empty: passes
        std::optional<std::string> edit_error{};  // of an edit's, when it differs
    };
    const Case cases[] = {
        {"blank host first",
         {target("  ", V::V2c, {}), target("", V::V3, {})},
         "snmp.targets[0]: host is empty"},
        {"v3 without block",
         {target("a", V::V2c, {}), target("b", V::V3, {})},
         "snmp.targets[1]: version 3 requires a `v3` block"},
        {"blank user",
         {target("a", V::V3, v3(L::NoAuthNoPriv, false, false, " "))},
         "snmp.targets[0].v3: user is empty"},
        {"auth missing",
         {target("a", V::V3, v3(L::AuthNoPriv, false, false))},
         "snmp.targets[0].v3: security_level requires auth_proto + auth_key"},
        {"priv missing",
         {target("a", V::V3, v3(L::AuthPriv, true, false))},
         "snmp.targets[0].v3: authpriv requires priv_proto + priv_key"},
        {"empty auth key counts", {target("a", V::V3, v3(L::AuthNoPriv, true, false))}, ""},
        {"complete authpriv", {target("a", V::V3, v3(L::AuthPriv, true, true))}, ""},
        {"2c ignores its v3 block", {target("a", V::V2c, v3(L::AuthPriv, false, false, ""))}, ""},
        // What no source can read is an edit's refusal; the start's checks do not look.
        {"NUL in a host",
         {target("a", V::V2c, {}), target(std::string("b\0", 2), V::V2c, {})},
         "",
         "snmp.targets[1]: host must not contain a NUL character"},
        {"port 0 before a later fault",
         {port_zero, target("", V::V2c, {})},
         "snmp.targets[1]: host is empty",
         "snmp.targets[0]: port must be between 1 and 65535"},
        {"host checked before the port", {blank_port_zero}, "snmp.targets[0]: host is empty"},
    };
    for (const auto& c : cases) {
        SnmpConfig snmp;
        snmp.targets = c.targets;
        auto r = snmp.validate();
        // The two start-time validators give the same verdict on each case here; only the empty
        // list below separates them.
        EXPECT_EQ(snmp.validate_targets().has_value(), r.has_value()) << c.name;
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().to_string(), c.error) << c.name;
        }
        // When a case gives no separate edit text, the edit check must report exactly what the
        // start check reports.
        const std::string& edited = c.edit_error ? *c.edit_error : c.error;
        auto e = snmp.validate_edited_targets();
        if (edited.empty()) {
            EXPECT_TRUE(e) << c.name << ": " << e.error().to_string();
        } else {
            ASSERT_FALSE(e) << c.name;
            EXPECT_EQ(e.error().to_string(), edited) << c.name;
        }
    }
    // An empty list fails validate, which carries the requirement that source=snmp has at least
    // one target. The same empty list passes validate_targets, which only checks the targets that
    // are present.
    auto empty = SnmpConfig{}.validate();
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(),
              "source=snmp but snmp.targets is empty; configure at least one SNMP target");
    EXPECT_TRUE(SnmpConfig{}.validate_targets());
}

// default_community belongs to the snmp section. When it is absent or null it stays nullopt,
// resolves to the built-in text, and is left out of the encoded snmp object.
TEST(ConfigLoad, DefaultCommunityIsASettingOfTheSnmpSection) {
    TempDir dir;
    const auto path = dir / "config.json";
    SnmpTarget without;
    without.host = "a";
    SnmpTarget empty = without;
    empty.community = "";
    SnmpTarget own = without;
    own.community = "own";

    // Absent (or null): the built-in default, and nothing new in the written text.
    for (const std::string content : {"{}", R"({"snmp":{"default_community":null}})"}) {
        write_file(path, content);
        auto cfg = AgentConfig::load_with_env(path, kNoEnv);
        ASSERT_TRUE(cfg) << content << ": " << cfg.error().to_string();
        EXPECT_EQ(cfg->snmp.default_community, std::nullopt) << content;
        EXPECT_EQ(cfg->snmp.resolved_default_community(), "gorvin") << content;
        EXPECT_EQ(cfg->snmp.community_for(without), "gorvin") << content;
        // The encoder omits a nullopt default_community, so loading and writing back adds no key
        // to the section.
        EXPECT_EQ(json::encode(cfg->snmp).value(), R"({"targets":[]})") << content;
    }

    // Present: used for targets without a community; UPS_SNMP_TARGETS replaces
    // only the targets.
    write_file(path, R"({"snmp":{"default_community":"site-secret","targets":[{"host":"x"}]}})");
    // The environment list replaces the file's single target but leaves the file's
    // default_community in place. The second target's empty community stays empty instead of
    // taking the default.
    auto cfg = AgentConfig::load_with_env(
        path, env_of({{"UPS_SNMP_TARGETS", R"([{"host":"a"},{"host":"b","community":""}])"}}));
    ASSERT_TRUE(cfg) << cfg.error().to_string();
    EXPECT_EQ(cfg->snmp.default_community, "site-secret");
    ASSERT_EQ(cfg->snmp.targets.size(), 2u);
    EXPECT_EQ(cfg->snmp.community_for(cfg->snmp.targets[0]), "site-secret");
    EXPECT_EQ(cfg->snmp.community_for(cfg->snmp.targets[1]), "");
    EXPECT_EQ(cfg->snmp.community_for(own), "own");
    EXPECT_EQ(cfg->snmp.community_for(empty), "");

    // Kept through a write and a read; a secret in debug texts, as communities are.
    auto text = json::encode(*cfg);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(R"("default_community":"site-secret")"), std::string::npos) << *text;
    EXPECT_EQ(json::decode<AgentConfig>(*text).value(), *cfg);
    const std::string debug = json::debug(cfg->snmp);
    EXPECT_EQ(debug.find("site-secret"), std::string::npos) << debug;
    EXPECT_NE(debug.find("default_community: Some(<redacted>)"), std::string::npos) << debug;

    // A value that is not text is refused as any malformed key is.
    for (const std::string bad :
         {R"({"snmp":{"default_community":161}})", R"({"snmp":{"default_community":["a"]}})"}) {
        // A number or an array where text belongs is refused as a JSON parse failure whose cause
        // begins with "invalid type: ".
        write_file(path, bad);
        auto refused = AgentConfig::load_with_env(path, kNoEnv);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().message(), "parsing config file " + path.string() + " as JSON");
        ASSERT_EQ(refused.error().causes().size(), 1u);
        EXPECT_TRUE(refused.error().causes()[0].starts_with("invalid type: "))
            << refused.error().causes()[0];
    }
}

// With no values set, the log directory and buffer path resolve to fixed locations.
// hostname_from_node_name turns an empty or all-blank node name into "unknown", trims the blanks,
// and replaces a byte that is not UTF-8 instead of refusing the name.
TEST(ConfigResolve, DefaultsAndHostName) {
    const AgentConfig cfg;
    EXPECT_EQ(cfg.resolved_log_dir(), "/var/log/ambrix");
    EXPECT_EQ(cfg.resolved_buffer_path(), "/etc/ambrix/buffer.db");
    EXPECT_EQ(platform_config_path(), "/etc/ambrix/config.json");
    EXPECT_FALSE(cfg.resolved_hostname().empty());

    EXPECT_EQ(hostname_from_node_name(""), "unknown");
    EXPECT_EQ(hostname_from_node_name(" \t "), "unknown");
    EXPECT_EQ(hostname_from_node_name(" box\xFF "), "box\xEF\xBF\xBD");
}

}  // namespace
}  // namespace ambrix_agent::config
