/*
 * Tests for the JSON model of AgentConfig alone, through json::encode and json::decode, with no
 * file or environment involved. The default record is pinned as one exact text. Decoding is shown
 * to ignore unknown keys, default absent ones, and accept alias spellings while writing one
 * canonical form. It also refuses bad input with exact messages. A round trip of a record with
 * every field set shows encode and decode restore it, and a path that is not UTF-8 stops the
 * encoder.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.hpp"

namespace ambrix_agent::config {
namespace {

// Keys appear in declaration order, unset optional fields are written as null, and the shutdown
// section appears with its defaults. Any new field or changed default changes this text and fails
// the test below.
constexpr std::string_view kDefaultText =
    R"({"cloud_url":"","identity_path":"/etc/ambrix/identity.json","source":"unset",)"
    R"("log_level":"info","log_dir":null,"hostname":null,"command_signing_public_key":null,)"
    R"("buffer_path":null,"max_events":10000,"max_samples":5000,"ipc_enabled":true,)"
    R"("ipc_socket_path":null,"snmp":{"targets":[]},"branding":null,)"
    R"("shutdown":{"enabled":false,"mains_device_id":null,"max_on_battery_min":10,"countdown_s":60}})";

TEST(ConfigModel, DefaultRecordIsWrittenOnOneLineInDeclarationOrder) {
    auto text = json::encode(AgentConfig{});
    ASSERT_TRUE(text) << text.error().to_string();
    EXPECT_EQ(*text, kDefaultText);
}

TEST(ConfigModel, EmptyAndForeignObjectsReadAsDefaults) {
    // The second input's "Source" differs from "source" only in case, and it is ignored like the
    // other unknown keys, so key matching is case-sensitive.
    for (const auto* in : {"{}", " {\"note\": [1, {\"x\": null}], \"Source\": \"usb\"} "}) {
        auto cfg = json::decode<AgentConfig>(in);
        ASSERT_TRUE(cfg) << in << ": " << cfg.error().to_string();
        EXPECT_EQ(*cfg, AgentConfig{}) << in;
    }
}

TEST(ConfigModel, PartialObjectsTakeDefaultsForTheRest) {
    // An empty snmp object takes every default, so the result equals a default record with only
    // source changed.
    auto cfg = json::decode<AgentConfig>(R"({"source":"usb","snmp":{}})");
    ASSERT_TRUE(cfg);
    AgentConfig want;
    want.source = SourceKind::Usb;
    EXPECT_EQ(*cfg, want);

    auto target = json::decode<SnmpTarget>(R"({"host":"ups1"})");
    ASSERT_TRUE(target);
    EXPECT_EQ(target->host, "ups1");
    // community, v3 and name all stay empty when absent.
    EXPECT_FALSE(target->community || target->v3 || target->name);
    EXPECT_EQ(target->port, 161);
    EXPECT_EQ(target->version, SnmpVersion::V2c);

    auto v3 = json::decode<SnmpV3>(R"({"user":"u"})");
    ASSERT_TRUE(v3);
    EXPECT_EQ(v3->security_level, SnmpSecurityLevel::NoAuthNoPriv);
}

// Each accepted spelling of a version decodes to the same value and is written back only as "2c"
// or "3"; "auth_priv" likewise comes back as "authpriv".
TEST(ConfigModel, AliasesReadAndAreWrittenByTheirOwnName) {
    struct Case {
        std::string_view version;
        std::string_view written;
    };
    for (const auto& c :
         {Case{"2", "2c"}, Case{"v2c", "2c"}, Case{"2c", "2c"}, Case{"v3", "3"}, Case{"3", "3"}}) {
        auto t =
            json::decode<SnmpTarget>(fmt::format(R"({{"host":"h","version":"{}"}})", c.version));
        ASSERT_TRUE(t) << c.version;
        EXPECT_EQ(json::encode(*t).value(),
                  fmt::format(R"({{"host":"h","port":161,"version":"{}","community":null,)"
                              R"("v3":null,"name":null}})",
                              c.written));
    }
    auto v3 = json::decode<SnmpV3>(R"({"user":"u","security_level":"auth_priv"})");
    ASSERT_TRUE(v3);
    EXPECT_EQ(v3->security_level, SnmpSecurityLevel::AuthPriv);
    EXPECT_EQ(json::encode(*v3).value(),
              R"({"user":"u","security_level":"authpriv","auth_proto":null,"auth_key":null,)"
              R"("priv_proto":null,"priv_key":null})");
}

// Each text must fail with exactly this message. null is refused for whole sections, lists and
// hosts; a repeated key is an error; out-of-range integers name the expected integer type.
TEST(ConfigModel, ReaderRefusalsCarryTheirExactTexts) {
    struct Case {
        std::string_view in;
        std::string_view message;
    };
    const Case cases[] = {
        {R"({"source":"USB"})",
         "unknown variant `USB`, expected one of `unset`, `mock`, `usb`, `snmp`"},
        {R"({"snmp":{"targets":[{"host":"h","version":"V3"}]}})",
         "unknown variant `V3`, expected one of `2`, `2c`, `v2c`, `3`, `v3`"},
        {R"({"snmp":{"targets":[{"host":"h","v3":{"user":"u","security_level":"x"}}]}})",
         "unknown variant `x`, expected one of `no_auth_no_priv`, `noauthnopriv`, "
         "`auth_no_priv`, `authnopriv`, `auth_priv`, `authpriv`"},
        {R"({"snmp":{"targets":[{"host":"h","v3":{"user":"u","auth_proto":"SHA"}}]}})",
         "unknown variant `SHA`, expected one of `md5`, `sha`, `sha256`"},
        {R"({"snmp":{"targets":[{"host":"h","v3":{"user":"u","priv_proto":"3des"}}]}})",
         "unknown variant `3des`, expected `des` or `aes`"},
        {R"({"snmp":{"targets":[{"port":1}]}})", "missing field `host`"},
        {R"({"snmp":{"targets":[{"host":"h","v3":{"security_level":"authpriv"}}]}})",
         "missing field `user`"},
        {R"({"source":"usb","source":"usb"})", "duplicate field `source`"},
        {R"({"snmp":null})", "invalid type: null, expected struct SnmpConfig"},
        {R"({"shutdown":null})", "invalid type: null, expected struct ShutdownSettings"},
        {R"({"snmp":{"targets":null}})", "invalid type: null, expected a sequence"},
        {R"({"snmp":{"targets":[{"host":null}]}})", "invalid type: null, expected a string"},
        {R"({"snmp":{"targets":[{"host":"h","port":65536}]}})",
         "invalid value: integer `65536`, expected u16"},
        {R"({"snmp":{"targets":[{"host":"h","port":-1}]}})",
         "invalid value: integer `-1`, expected u16"},
        {R"({"max_events":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"max_events":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"ipc_enabled":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"("config")", "invalid type: string \"config\", expected struct AgentConfig"},
        {R"({"snmp":{"targets":[1]}})", "invalid type: integer `1`, expected struct SnmpTarget"},
        {R"({"snmp":{"targets":[{"host":"h","v3":1}]}})",
         "invalid type: integer `1`, expected struct SnmpV3"},
        {R"({"source":1})", "expected value"},
        {R"({} {})", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto cfg = json::decode<AgentConfig>(c.in);
        ASSERT_FALSE(cfg) << c.in;
        // message holds the bare reader text; the position is added only by to_string, as the next
        // test checks.
        EXPECT_EQ(cfg.error().message, c.message) << c.in;
    }
}

TEST(ConfigModel, ReaderErrorsNameTheirLineAndColumn) {
    auto cfg = json::decode<AgentConfig>("{\n  \"source\": \"serial\"\n}");
    ASSERT_FALSE(cfg);
    const auto text = cfg.error().to_string();
    EXPECT_TRUE(text.starts_with("unknown variant `serial`")) << text;
    EXPECT_TRUE(text.find(" at line 2 column ") != std::string::npos) << text;
}

// The values sit at the edges of what can be stored. Both the largest u64 and the largest u32
// appear, and ports 0 and 65535, which the model stores though edits refuse port 0. The text
// fields include a control byte and quotes that need escaping, a non-ASCII path, and a hostname
// with a leading blank and a trailing line feed.
TEST(ConfigModel, WritingAndReadingBackGivesAnEqualRecord) {
    AgentConfig cfg;
    cfg.cloud_url = "https://cloud.example/\"x\"\\";
    cfg.source = SourceKind::Snmp;
    cfg.log_dir = "/var/log/\xC3\xA9";
    cfg.hostname = " host\n";
    cfg.command_signing_public_key = "key";
    cfg.buffer_path = "/tmp/b.db";
    cfg.max_events = 18446744073709551615ull;
    cfg.max_samples = 0;
    cfg.ipc_enabled = false;
    cfg.ipc_socket_path = "/run/x.sock";
    SnmpTarget a;
    a.host = "a";
    a.port = 0;
    a.community = "c\x01";
    SnmpTarget b;
    b.host = "b";
    b.port = 65535;
    b.version = SnmpVersion::V3;
    b.v3 = SnmpV3{"u",  SnmpSecurityLevel::AuthPriv, SnmpAuthProto::Sha256,
                  "ak", SnmpPrivProto::Aes,          "pk"};
    b.name = "rack";
    cfg.snmp.targets = {a, b};
    cfg.branding = ambrix_ipc::branding::Brand{"P", std::nullopt};
    cfg.shutdown.enabled = true;
    cfg.shutdown.mains_device_id = "ups-1";
    cfg.shutdown.countdown_s = 4294967295u;

    auto text = json::encode(cfg);
    ASSERT_TRUE(text);
    auto back = json::decode<AgentConfig>(*text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, cfg);
    EXPECT_NE(text->find(R"("community":"c\u0001")"), std::string::npos) << *text;
    EXPECT_NE(text->find(R"("cloud_url":"https://cloud.example/\"x\"\\")"), std::string::npos);

    // Unknown keys are dropped on decode, so encoding a decoded record never writes them back.
    // Keeping them needs a merge into the file's own object, as persist_merge does.
    auto with_foreign = json::decode<AgentConfig>(R"({"operator_note":"keep me","source":"mock"})");
    ASSERT_TRUE(with_foreign);
    EXPECT_EQ(json::encode(*with_foreign).value().find("operator_note"), std::string::npos);
}

// A filesystem path may hold any bytes, but JSON text must be UTF-8, so the encoder fails instead
// of writing such a path.
TEST(ConfigModel, PathThatIsNotUtf8StopsTheWriter) {
    AgentConfig cfg;
    cfg.buffer_path = std::filesystem::path("/tmp/\xFF.db");
    auto text = json::encode(cfg);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace ambrix_agent::config
