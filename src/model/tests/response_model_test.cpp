/*
 * Decodes the cloud's response bodies with json::decode and checks, case by case, either that a
 * body reads or the exact error text with its line and column. The table covers the reader's
 * rules: unknown keys are ignored, while duplicate keys, out-of-range or wrongly typed numbers and
 * trailing values are rejected. Separate tests check what optional and defaulted keys read as when
 * they are absent or null. Another checks that the debug texts of token and enrollment responses
 * leave out their secrets.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "model/model.hpp"

namespace ambrix_agent::model {
namespace {

// "" when the body reads, else the error text with its position.
template <class T>
std::string decode_error(std::string_view body) {
    // Collapses success to an empty string, so one equality check in the table covers both
    // outcomes.
    auto r = json::decode<T>(body);
    return r ? std::string() : r.error().to_string();
}

// Has three %s slots: the heartbeat interval, the sampling value, and extra keys placed before the
// closing brace. The expected columns in the config cases depend on this exact layout.
constexpr const char* kConfig =
    R"({"config_version":3,"heartbeat_interval_s":%s,"grace_s":90,"sampling":%s,)"
    R"("devices":[{"device_uid":"u1","enabled":false}]%s})";

// The 512-byte buffer bounds the result; snprintf would silently truncate anything longer.
std::string config_body(const char* interval, const char* sampling, const char* tail = "") {
    char buf[512];
    std::snprintf(buf, sizeof buf, kConfig, interval, sampling, tail);
    return buf;
}

TEST(ResponseModel, DecodingTable) {
    struct Case {
        std::string name;
        std::function<std::string(std::string_view)> decode;
        std::string body;
        std::string error;  // "" when the body must read
    };
    const auto token = decode_error<TokenResponse>;
    const auto enroll = decode_error<EnrollResponse>;
    const auto heartbeat = decode_error<HeartbeatResponse>;
    const auto config = decode_error<ConfigResponse>;
    const auto commands = decode_error<CommandsResponse>;
    const auto ingest = decode_error<IngestResponse>;
    const auto devices = decode_error<DevicesSyncResponse>;
    // Has no issued_at and no closing brackets, so each case appends its own ending.
    const std::string cmd_head = R"({"commands":[{"command_id":"c1","device_uid":"d1","type":4,)"
                                 R"("not_after":"2030-01-01T00:00:00Z","signature":"c2ln")";

    // Examples from the table: 4294967296 is 2^32, one past the u32 maximum. A missing "commands"
    // key reads as an empty list, but null is rejected. config_version accepts -4, while
    // expires_in rejects -1. An empty body fails at column 0.
    const Case cases[] = {
        {"token extra key", token,
         R"({"access_token":"t","token_type":"Bearer","expires_in":3600,"scope":["x"]})", ""},
        {"token duplicate", token,
         R"({"access_token":"t","access_token":"u","token_type":"Bearer","expires_in":1})",
         "duplicate field `access_token` at line 1 column 34"},
        {"token negative lifetime", token,
         R"({"access_token":"t","token_type":"Bearer","expires_in":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 57"},
        {"enroll first missing named", enroll,
         R"({"client_secret":"s","token_url":"u","config_version":1})",
         "missing field `agent_id` at line 1 column 56"},
        {"enroll ok", enroll,
         R"({"agent_id":"a","client_id":"c","client_secret":"s","token_url":"u",)"
         R"("config_version":-4})",
         ""},
        {"heartbeat trailing white space", heartbeat,
         "{\"server_time\":\"x\",\"commands_pending\":true,\"config_version\":2}  \r\n\t", ""},
        {"heartbeat two values", heartbeat,
         R"({"server_time":"x","commands_pending":true,"config_version":2} {})",
         "trailing characters at line 1 column 64"},
        {"heartbeat boolean as number", heartbeat,
         R"({"server_time":"x","commands_pending":1,"config_version":2})",
         "invalid type: integer `1`, expected a boolean at line 1 column 39"},
        {"heartbeat empty body", heartbeat, "", "EOF while parsing a value at line 1 column 0"},
        {"config wrong kind", config, "[]",
         "invalid type: sequence, expected struct ConfigResponse at line 1 column 2"},
        {"config sampling null", config, config_body("30", "null"), ""},
        {"config branding null", config, config_body("30", "{}", R"(,"branding":null)"), ""},
        {"config branding duplicate key", config,
         config_body("30", "{}", R"(,"branding":{"product_name":"a","product_name":"b"})"),
         "duplicate field `product_name` at line 1 column 166"},
        {"config interval 2^32", config, config_body("4294967296", "{}"),
         "invalid value: integer `4294967296`, expected u32 at line 1 column 53"},
        {"config interval -1", config, config_body("-1", "{}"),
         "invalid value: integer `-1`, expected u32 at line 1 column 45"},
        {"config interval fraction", config, config_body("30.5", "{}"),
         "invalid type: floating point `30.5`, expected u32 at line 1 column 47"},
        {"config without sampling", config,
         R"({"config_version":3,"heartbeat_interval_s":30,"grace_s":90,"devices":[]})",
         "missing field `sampling` at line 1 column 72"},
        {"commands empty list", commands, R"({"commands":[]})", ""},
        {"commands key missing", commands, "{}", ""},
        {"commands null", commands, R"({"commands":null})",
         "invalid type: null, expected a sequence at line 1 column 16"},
        {"command without params", commands, cmd_head + R"(,"issued_at":"x"}]})", ""},
        {"command without issued_at", commands, cmd_head + "}]}",
         "missing field `issued_at` at line 1 column 113"},
        {"command type out of range", commands,
         R"({"commands":[{"command_id":"c","device_uid":"d","type":300}]})",
         "invalid value: integer `300`, expected u8 at line 1 column 58"},
        {"ingest reason null", ingest,
         R"({"server_time":"x","results":[{"idempotency_key":"k","status":3,"reason":null}],)"
         R"("commands_pending":false,"config_version":1})",
         ""},
        {"ingest results missing", ingest,
         R"({"server_time":"x","commands_pending":false,"config_version":1})",
         "missing field `results` at line 1 column 63"},
        {"devices mapping of texts", devices, R"({"mapping":{"u1":"dev_1","u2":"dev_2"}})", ""},
        {"devices mapping value not text", devices, R"({"mapping":{"u1":7}})",
         "invalid type: integer `7`, expected a string at line 1 column 18"},
    };
    // Prints the case name and body on a mismatch, since the table runs in a single test.
    for (const Case& c : cases) {
        EXPECT_EQ(c.decode(c.body), c.error) << c.name << ": " << c.body;
    }
}

// An absent branding or signing key reads as nullopt. A null sampling value is kept as a JSON null
// rather than rejected.
TEST(ResponseModel, OptionalAndDefaultedKeysReadAsTheirDefaults) {
    auto cfg = json::decode<ConfigResponse>(config_body("30", "null"));
    ASSERT_TRUE(cfg);
    EXPECT_FALSE(cfg->branding);
    EXPECT_FALSE(cfg->command_signing_public_key);
    EXPECT_TRUE(cfg->sampling.is_null());
    EXPECT_EQ(cfg->devices, (std::vector<ConfigDevice>{{"u1", false}}));

    // Within branding, only product_name is given, so accent_color reads as absent.
    auto branded = json::decode<ConfigResponse>(
        config_body("30", "{\"every_s\":5}",
                    R"(,"branding":{"product_name":"Volta"},"command_signing_public_key":"k=")"));
    ASSERT_TRUE(branded);
    ASSERT_TRUE(branded->branding);
    EXPECT_EQ(branded->branding->product_name, "Volta");
    EXPECT_FALSE(branded->branding->accent_color);
    EXPECT_EQ(branded->command_signing_public_key, "k=");

    auto cmds = json::decode<CommandsResponse>(
        R"({"commands":[{"command_id":"c1","device_uid":"d1","type":7,"not_after":"n",)"
        R"("signature":"s","issued_at":"i"}]})");
    ASSERT_TRUE(cmds);
    ASSERT_EQ(cmds->commands.size(), 1u);
    // A command without params reads params as a JSON null.
    EXPECT_TRUE(cmds->commands[0].params.is_null());

    auto ingest = json::decode<IngestResponse>(
        R"({"server_time":"x","results":[{"idempotency_key":"k","status":3,"reason":null}],)"
        R"("commands_pending":true,"config_version":1})");
    ASSERT_TRUE(ingest);
    // A null reason reads as nullopt in the decoded result.
    EXPECT_EQ(ingest->results, (std::vector<IngestResultItem>{{"k", 3, std::nullopt}}));
}

// Neither access_token nor client_secret may appear in the debug text. type_name yields the bare
// struct name that the wrong-kind error also shows.
TEST(ResponseModel, SecretsStayOutOfDebugTexts) {
    TokenResponse t{"tok-secret", "Bearer", 60};
    EnrollResponse e{"a", "c", "shh-secret", "u", 1};
    EXPECT_EQ(json::debug(t).find("tok-secret"), std::string::npos);
    EXPECT_EQ(json::debug(e).find("shh-secret"), std::string::npos);
    EXPECT_EQ(type_name<ConfigResponse>(), "ConfigResponse");
}

}  // namespace
}  // namespace ambrix_agent::model
