/*
 * Checks the newline-delimited JSON messages exchanged between client and agent, in both
 * directions. For each message kind, the codec must write one exact line with the "t" tag first
 * and null for absent options, and decoding that line must give back an equal value. The reader
 * accepts members in any order, unknown keys and trailing line ends. It refuses bad input with
 * fixed texts for missing, duplicate and unknown fields, and with the JSON reader's own non-empty
 * wording for type and range faults. The debug texts of requests and responses are checked as
 * well, so that blobs, communities and raw config never show.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ambrix_core/json/json.hpp"
#include "ambrix_ipc/codec.hpp"
#include "ambrix_ipc/message.hpp"

namespace ambrix_ipc {
namespace {

using namespace message;
namespace json = ambrix_core::json;

// Builds a SetConfig patch whose SNMP target carries a community secret. Only from, host, port and
// the community are set, so the encoded and debug forms also show each default: version V2c
// (written as 1), null name, null v3 and a null shutdown section.
config::ConfigPatch patch_with_secrets() {
    config::ConfigPatch p;
    p.based_on = "0123456789abcdef";
    p.source = config::SourceChoice::Snmp;
    config::SnmpTargetPatch t;
    t.from = 0;
    t.host = "ups.lan";
    t.port = 161;
    t.community = config::Set{"public-secret"};
    p.snmp_targets = std::vector{t};
    return p;
}

ClientMessage request(std::uint64_t id, Request req) {
    // Every request travels in this envelope, which pairs the id with the request body.
    return RequestMessage{id, std::move(req)};
}

TEST(WireClientMessage, HelloIsTheFixed34ByteLine) {
    // encode_line adds no line end; the decoder accepts one, as later tests show.
    auto line = codec::encode_line(ClientMessage{Hello{PROTOCOL_VERSION}});
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, R"({"t":"hello","protocol_version":1})");
    EXPECT_EQ(line->size(), 34u);
}

// The expected JSON shows the wire rules: non-ASCII is written as raw bytes, only quotes,
// backslashes and control characters are escaped, enums are numbers, and the largest uint64 is
// written as a plain integer. A target's community left untouched is written as {"t":"keep"}, and
// a set one as {"t":"set","value":…}.
TEST(WireClientMessage, EveryRequestIsWrittenExactlyAndReadsBack) {
    struct Case {
        Request req;
        std::string json;
    };
    config::SnmpTargetPatch target;
    target.host = "10.0.0.9";
    target.port = 1161;
    target.version = config::SnmpVersionChoice::V2c;
    const std::vector<Case> cases = {
        {Subscribe{}, R"({"t":"subscribe"})"},
        {GetSnapshot{}, R"({"t":"get_snapshot"})"},
        {GetServiceStatus{}, R"({"t":"get_service_status"})"},
        {GetConfigRaw{}, R"({"t":"get_config_raw"})"},
        {SendCommand{"ups-\"1\"-é", 255},
         R"({"t":"send_command","device_uid":"ups-\"1\"-é","kind":255})"},
        {Enroll{"UPS1ABC\n"}, R"({"t":"enroll","blob":"UPS1ABC\n"})"},
        {GetConfigView{}, R"({"t":"get_config_view"})"},
        {SetConfig{patch_with_secrets()},
         R"({"t":"set_config","patch":{"based_on":"0123456789abcdef","source":3,"snmp_targets":[)"
         R"({"from":0,"host":"ups.lan","port":161,"version":1,"name":null,)"
         R"("community":{"t":"set","value":"public-secret"},"v3":null}],"shutdown":null}})"},
        {TestSnmpTarget{target, "fedcba9876543210"},
         R"({"t":"test_snmp_target","target":{"from":null,"host":"10.0.0.9","port":1161,)"
         R"("version":1,"name":null,"community":{"t":"keep"},"v3":null},)"
         R"("based_on":"fedcba9876543210"})"},
        {ShutdownDefer{7}, R"({"t":"shutdown_defer","episode":7})"},
        {ShutdownIgnore{std::numeric_limits<std::uint64_t>::max()},
         R"({"t":"shutdown_ignore","episode":18446744073709551615})"},
        {GetShutdownNotice{}, R"({"t":"get_shutdown_notice"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // The envelope is built by hand with id 3 around each request body, so both the envelope
        // and the body are pinned exactly.
        const std::string line = R"({"t":"request","id":3,"req":)" + c.json + "}";
        auto written = codec::encode_line(request(3, c.req));
        ASSERT_TRUE(written.has_value());
        EXPECT_EQ(*written, line);
        // The "\n" is added so that a line end is known not to break decoding of exactly what was
        // written.
        auto read = codec::decode_client_line(line + "\n");
        ASSERT_TRUE(read.has_value()) << read.error().message;
        EXPECT_EQ(*read, request(3, c.req));
    }
}

// Unknown keys are ignored even when they hold nested objects or look like real fields of another
// request, such as a string "episode" on subscribe. The tag may come last, and the protocol
// version reaches uint32 max and the id reaches uint64 max.
TEST(WireClientMessage, ReaderAcceptsTagAnywhereUnknownKeysAndLineEnds) {
    struct Case {
        std::string line;
        ClientMessage expected;
    };
    const std::vector<Case> cases = {
        {R"({"t":"request","id":1,"req":{"t":"get_snapshot","x":[1,{"y":null}]}})",
         request(1, GetSnapshot{})},
        {R"({"id":5,"req":{"kind":2,"device_uid":"u1","t":"send_command"},"t":"request"})",
         request(5, SendCommand{"u1", 2})},
        {R"({"t":"hello","protocol_version":1})"
         "\r\n",
         Hello{1}},
        {R"(  {"extra":{"t":"x"},"protocol_version":4294967295,"t":"hello"} )"
         "\n",
         Hello{4294967295u}},
        {R"({"t":"request","id":18446744073709551615,"req":{"t":"subscribe","episode":"x"}})",
         request(std::numeric_limits<std::uint64_t>::max(), Subscribe{})},
        {R"({"t":"request","id":0,"req":{"t":"send_command","device_uid":"","kind":0}})",
         request(0, SendCommand{"", 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto read = codec::decode_client_line(c.line);
        ASSERT_TRUE(read.has_value()) << read.error().message;
        EXPECT_EQ(*read, c.expected);
    }
}

// The twelve request tags, in the order the unknown-variant error lists them. This is the same set
// and order as the round-trip table above.
constexpr const char* kRequestNames =
    "one of `subscribe`, `get_snapshot`, `get_service_status`, `get_config_raw`, "
    "`send_command`, `enroll`, `get_config_view`, `set_config`, `test_snmp_target`, "
    "`shutdown_defer`, `shutdown_ignore`, `get_shutdown_notice`";

// Fixed texts cover structure faults: unknown tags, which are matched case-sensitively, plus
// missing and duplicate fields. Faults in value type or range keep the JSON reader's wording, so
// those cases only require a non-empty message.
TEST(WireClientMessage, ReaderRefusesWithTheFixedTexts) {
    struct Case {
        std::string line;
        std::optional<std::string> message;  // none: the JSON reader's own wording
    };
    const std::vector<Case> cases = {
        {R"({"t":"Hello","protocol_version":1})",
         "unknown variant `Hello`, expected `hello` or `request`"},
        {R"({"t":"request","id":1,"req":{"t":"reboot"}})",
         std::string("unknown variant `reboot`, expected ") + kRequestNames},
        {R"({"protocol_version":1})", "missing field `t`"},
        {R"({"t":"hello","t":"hello","protocol_version":1})", "duplicate field `t`"},
        {R"({"t":"hello"})", "missing field `protocol_version`"},
        {R"({"t":"request","req":{"t":"subscribe"}})", "missing field `id`"},
        {R"({"t":"request","id":1})", "missing field `req`"},
        {R"({"t":"request","id":1,"req":{"episode":1}})", "missing field `t`"},
        {R"({"t":"request","id":1,"req":{"t":"send_command"}})", "missing field `device_uid`"},
        {R"({"t":"request","id":1,"req":{"t":"send_command","device_uid":"u"}})",
         "missing field `kind`"},
        {R"({"t":"request","id":1,"req":{"t":"enroll"}})", "missing field `blob`"},
        {R"({"t":"request","id":1,"req":{"t":"set_config"}})", "missing field `patch`"},
        {R"({"t":"request","id":1,"req":{"t":"test_snmp_target","based_on":"x"}})",
         "missing field `target`"},
        {R"({"t":"request","id":1,"req":{"t":"shutdown_defer","episode":1,"episode":1}})",
         "duplicate field `episode`"},
        {R"({"t":"request","id":1,"req":{"t":"shutdown_ignore"}})", "missing field `episode`"},
        // Errors inside a patch pass through unchanged.
        {R"({"t":"request","id":1,"req":{"t":"set_config","patch":{}}})",
         "missing field `based_on`"},
        {R"({"t":1})", std::nullopt},
        {R"({"t":null,"protocol_version":1})", std::nullopt},
        {R"({"t":"request","id":null,"req":{"t":"subscribe"}})", std::nullopt},
        {R"({"t":"request","id":-1,"req":{"t":"subscribe"}})", std::nullopt},
        {R"({"t":"request","id":18446744073709551616,"req":{"t":"subscribe"}})", std::nullopt},
        {R"({"t":"request","id":1.0,"req":{"t":"subscribe"}})", std::nullopt},
        {R"({"t":"request","id":1,"req":"subscribe"})", std::nullopt},
        {R"({"t":"request","id":1,"req":{"t":"send_command","device_uid":"u","kind":256}})",
         std::nullopt},
        {R"({"t":"request","id":1,"req":{"t":"send_command","device_uid":"u","kind":-1}})",
         std::nullopt},
        {R"({"t":"request","id":1,"req":{"t":"send_command","device_uid":"u","kind":2.0}})",
         std::nullopt},
        {R"({"t":"request","id":1,"req":{"t":"send_command","device_uid":"u","kind":2e0}})",
         std::nullopt},
        {R"({"t":"request","id":1,"req":{"t":"send_command","device_uid":7,"kind":2}})",
         std::nullopt},
        {R"({"t":"request","id":1,"req":{"t":"set_config","patch":null}})", std::nullopt},
        {R"({"t":"hello","protocol_version":4294967296})", std::nullopt},
        {R"(["hello",1])"
         "x",
         std::nullopt},
        {"", std::nullopt},
        {"   \r\n", std::nullopt},
        {"null", std::nullopt},
    };
    // A refusal with no fixed text must still carry some message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto read = codec::decode_client_line(c.line);
        ASSERT_FALSE(read.has_value());
        if (c.message)
            EXPECT_EQ(read.error().message, *c.message);
        else
            EXPECT_FALSE(read.error().message.empty());
    }
}

TEST(WireClientMessage, TwoObjectsOnOneLineAreTrailingCharacters) {
    // After one complete object, anything but white space is refused, even a second valid message.
    auto read = codec::decode_client_line(
        R"({"t":"hello","protocol_version":1}{"t":"hello","protocol_version":1})");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, "trailing characters");
}

// Debug texts follow a Name { field: value } layout with None for absent options. Secret fields
// read <redacted> whatever they hold, even when empty, and a set community reads Set(<redacted>).
TEST(WireClientMessage, RequestDebugTextsNeverShowSecrets) {
    config::SnmpTargetPatch target;
    target.host = "ups.lan";
    target.port = 161;
    target.community = config::Set{"c0mmunity"};
    struct Case {
        Request req;
        std::string text;
    };
    const std::vector<Case> cases = {
        {Subscribe{}, "Subscribe"},
        {GetShutdownNotice{}, "GetShutdownNotice"},
        {ShutdownDefer{7}, "ShutdownDefer { episode: 7 }"},
        {ShutdownIgnore{0}, "ShutdownIgnore { episode: 0 }"},
        {SendCommand{"u\"1", 4}, R"(SendCommand { device_uid: "u\"1", kind: 4 })"},
        {Enroll{"UPS1TOPSECRETCODE"}, "Enroll { blob: <redacted> }"},
        {Enroll{""}, "Enroll { blob: <redacted> }"},
        {TestSnmpTarget{target, "ab"},
         R"(TestSnmpTarget { target: SnmpTargetPatch { from: None, host: "ups.lan", port: 161, )"
         R"(version: V2c, name: None, community: Set(<redacted>), v3: None }, based_on: "ab" })"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::debug(c.req), c.text);

    // The patch's full debug text is not pinned; the test requires only its opening and that the
    // community value appears nowhere in it.
    const std::string set_config = json::debug(Request{SetConfig{patch_with_secrets()}});
    EXPECT_TRUE(set_config.starts_with("SetConfig { patch: ConfigPatch { ")) << set_config;
    EXPECT_EQ(set_config.find("public-secret"), std::string::npos) << set_config;
}

// ---------------------------------------------------------------- server side

ServerMessage response(std::uint64_t id, Response res) {
    // Server responses take the same id envelope as requests, under the "res" key.
    return ResponseMessage{id, std::move(res)};
}

// Fills a status with edge values: a negative timestamp and the largest uint64 buffer depth. It
// leaves source_unavailable and the branding accent colour unset, so they are written as null.
payload::ServiceStatus sample_status() {
    payload::ServiceStatus s;
    s.agent_version = "0.4.3";
    s.agent_id = "agt_1";
    s.enrolled = true;
    s.cloud_url = "https://cloud.example";
    s.cloud_reachable = true;
    s.last_ship_ts = -5;
    s.buffer_depth = 18446744073709551615u;
    s.source = "usb";
    s.tick_interval_s = 30;
    s.branding.product_name = "Acme";
    s.shutdown = shutdown::ShutdownStatus{true, "ups-1"};
    return s;
}

// Pins the enum numbers on the wire: NotPrivileged 1, ProtocolMismatch 2, Malformed 3; Usb source
// 2; Reachable 1; Deferred and TimeCap 2. A default ConfigView still writes a full shutdown
// section of false, null and zeros.
TEST(WireServerMessage, EveryMessageIsWrittenExactlyAndReadsBack) {
    config::ConfigView view;
    view.based_on = "0011223344556677";
    view.source = config::SourceChoice::Usb;
    shutdown::ShutdownNotice notice{9,
                                    shutdown::ShutdownPhase::Deferred,
                                    shutdown::ShutdownCause::TimeCap,
                                    "ups-1",
                                    1700000000,
                                    false};
    struct Case {
        ServerMessage message;
        std::string json;
    };
    const std::vector<Case> cases = {
        {Welcome{1, "0.4.3", false},
         R"({"t":"welcome","protocol_version":1,"agent_version":"0.4.3","privileged":false})"},
        {response(4, Denied{DenyReason::NotPrivileged}),
         R"({"t":"response","id":4,"res":{"t":"denied","reason":1}})"},
        {response(2, payload::SnapshotPayload{}),
         R"({"t":"response","id":2,"res":{"t":"snapshot","devices":[]}})"},
        {response(1, Ok{}), R"({"t":"response","id":1,"res":{"t":"ok"}})"},
        {response(1, OkWithWarning{"saved; restart needed"}),
         R"({"t":"response","id":1,"res":{"t":"ok_with_warning","message":"saved; restart needed"}})"},
        {response(1, sample_status()),
         R"({"t":"response","id":1,"res":{"t":"service_status","agent_version":"0.4.3",)"
         R"("agent_id":"agt_1","enrolled":true,"cloud_url":"https://cloud.example",)"
         R"("cloud_reachable":true,"last_ship_ts":-5,"buffer_depth":18446744073709551615,)"
         R"("source":"usb","source_unavailable":null,"tick_interval_s":30,)"
         R"("branding":{"product_name":"Acme","accent_color":null},)"
         R"("shutdown":{"enabled":true,"mains_device_id":"ups-1"}}})"},
        {response(1, ConfigRaw{"{\"a\":1}\n"}),
         R"({"t":"response","id":1,"res":{"t":"config_raw","json":"{\"a\":1}\n"}})"},
        {response(1, view),
         R"({"t":"response","id":1,"res":{"t":"config_view","based_on":"0011223344556677",)"
         R"("source":2,"snmp_targets":[],"shutdown":{"enabled":false,"mains_device_id":null,)"
         R"("max_on_battery_min":0,"countdown_s":0}}})"},
        {response(1, config::SnmpProbeResult{config::ProbeOutcome::Reachable, "APC", std::nullopt,
                                             "rack-ups"}),
         R"({"t":"response","id":1,"res":{"t":"snmp_probe","outcome":1,"vendor":"APC",)"
         R"("model":null,"sysname":"rack-ups"}})"},
        {response(1, ShutdownNoticeAnswer{}),
         R"({"t":"response","id":1,"res":{"t":"shutdown_notice","notice":null}})"},
        {response(1, ShutdownNoticeAnswer{notice}),
         R"({"t":"response","id":1,"res":{"t":"shutdown_notice","notice":{"episode":9,"phase":2,)"
         R"("cause":2,"device_uid":"ups-1","deadline_ts":1700000000,"can_defer":false}}})"},
        {response(0, Denied{DenyReason::Malformed}),
         R"({"t":"response","id":0,"res":{"t":"denied","reason":3}})"},
        {response(1, Error{"no such device"}),
         R"({"t":"response","id":1,"res":{"t":"error","message":"no such device"}})"},
        {PushMessage{payload::Event{"ups-1", 1, 2, 1700000000}},
         R"({"t":"push","push":{"t":"event","device_uid":"ups-1","event_type":1,"severity":2,)"
         R"("ts":1700000000}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto written = codec::encode_line(c.message);
        ASSERT_TRUE(written.has_value());
        EXPECT_EQ(*written, c.json);
        // Each expected line is decoded as given, without a line end, so the reader needs none.
        auto read = codec::decode_server_line(c.json);
        ASSERT_TRUE(read.has_value()) << read.error().message;
        EXPECT_EQ(*read, c.message);
    }
}

// The reader ignores unknown keys, even a "message" on ok. It treats a missing shutdown notice as
// none and accepts a lone "\r" or mixed trailing white space.
TEST(WireServerMessage, ReaderAcceptsExtraKeysTagLastAndTrailingWhitespace) {
    struct Case {
        std::string line;
        ServerMessage expected;
    };
    const std::vector<Case> cases = {
        {R"({"t":"response","id":7,"res":{"t":"ok"}})", response(7, Ok{})},
        {R"({"x":1,"res":{"message":"m","t":"ok","y":[]},"id":7,"t":"response"})",
         response(7, Ok{})},
        {R"({"t":"response","id":7,"res":{"t":"ok"}})"
         "\r",
         response(7, Ok{})},
        {R"({"t":"response","id":7,"res":{"t":"ok"}})"
         "  \t\r\n",
         response(7, Ok{})},
        {R"({"t":"response","id":1,"res":{"t":"shutdown_notice"}})",
         response(1, ShutdownNoticeAnswer{})},
        {R"({"t":"response","id":1,"res":{"t":"denied","reason":2}})",
         response(1, Denied{DenyReason::ProtocolMismatch})},
        {R"({"t":"response","id":1,"res":{"devices":[],"t":"snapshot","extra":true}})",
         response(1, payload::SnapshotPayload{})},
        {R"({"privileged":true,"agent_version":"9","protocol_version":2,"t":"welcome"})",
         Welcome{2, "9", true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto read = codec::decode_server_line(c.line);
        ASSERT_TRUE(read.has_value()) << read.error().message;
        EXPECT_EQ(*read, c.expected);
    }
}

// DenyReason values outside 1–3 that fit a byte get a fixed "unknown DenyReason: n" text, while
// 256 fails as a byte overflow in the JSON reader. Strings, nulls and numbers are not coerced to
// the expected type.
TEST(WireServerMessage, ReaderRefusesWithTheFixedTexts) {
    struct Case {
        std::string line;
        std::optional<std::string> message;  // none: the JSON reader's own wording
    };
    const std::vector<Case> cases = {
        {R"({"t":"response","id":1,"res":{"t":"denied","reason":4}})", "unknown DenyReason: 4"},
        {R"({"t":"response","id":1,"res":{"t":"denied","reason":0}})", "unknown DenyReason: 0"},
        {R"({"t":"response","id":1,"res":{"t":"denied","reason":255}})", "unknown DenyReason: 255"},
        {R"({"t":"response","id":1})", "missing field `res`"},
        {R"({"t":"response"})", "missing field `id`"},
        {R"({"t":"response","t":"response","id":1,"res":{"t":"ok"}})", "duplicate field `t`"},
        {R"({"id":1,"res":{"t":"ok"}})", "missing field `t`"},
        {R"({"t":"response","id":1,"res":{"t":"ok","t":"ok"}})", "duplicate field `t`"},
        {R"({"t":"hi"})", "unknown variant `hi`, expected one of `welcome`, `response`, `push`"},
        {R"({"t":"response","id":1,"res":{"t":"OK"}})",
         "unknown variant `OK`, expected one of `ok`, `ok_with_warning`, `snapshot`, "
         "`service_status`, `config_raw`, `config_view`, `snmp_probe`, `shutdown_notice`, "
         "`denied`, `error`"},
        {R"({"t":"response","id":1,"res":{"t":"snapshot"}})", "missing field `devices`"},
        {R"({"t":"response","id":1,"res":{"t":"error"}})", "missing field `message`"},
        {R"({"t":"response","id":1,"res":{"t":"config_raw"}})", "missing field `json`"},
        {R"({"t":"response","id":1,"res":{"t":"denied"}})", "missing field `reason`"},
        {R"({"t":"response","id":1,"res":{"t":"service_status","agent_version":"1"}})",
         "missing field `enrolled`"},
        {R"({"t":"response","id":1,"res":{"t":"config_view","source":1,"snmp_targets":[]}})",
         "missing field `based_on`"},
        {R"({"t":"response","id":1,"res":{"t":"snmp_probe","outcome":7}})",
         "unknown ProbeOutcome: 7"},
        {R"({"t":"response","id":1,"res":{"t":"shutdown_notice","notice":{"episode":1}}})",
         "missing field `phase`"},
        {R"({"t":"welcome","protocol_version":1,"agent_version":"0.4.3"})",
         "missing field `privileged`"},
        {R"({"t":"push"})", "missing field `push`"},
        {R"({"t":"push","push":{"t":"sample","device_uid":"u"}})", "missing field `state`"},
        {R"({"t":"response","id":1,"res":{"t":"denied","reason":256}})", std::nullopt},
        {R"({"t":"response","id":1,"res":{"t":"denied","reason":"1"}})", std::nullopt},
        {R"({"t":"response","id":1,"res":null})", std::nullopt},
        {R"({"t":"welcome","protocol_version":1,"agent_version":"0.4.3","privileged":null})",
         std::nullopt},
        {R"({"t":"welcome","protocol_version":1,"agent_version":"0.4.3","privileged":0})",
         std::nullopt},
        {R"({"t":{"t":"ok"}})", std::nullopt},
        {"[]", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto read = codec::decode_server_line(c.line);
        ASSERT_FALSE(read.has_value());
        if (c.message)
            EXPECT_EQ(read.error().message, *c.message);
        else
            EXPECT_FALSE(read.error().message.empty());
    }
    // After the response object, a stray letter, a comma or a second object are all refused with
    // the same trailing-characters text.
    for (const char* text : {"x", ",", "{}"}) {
        auto read = codec::decode_server_line(
            std::string(R"({"t":"response","id":7,"res":{"t":"ok"}})") + text);
        ASSERT_FALSE(read.has_value()) << text;
        EXPECT_EQ(read.error().message, "trailing characters");
    }
}

// Variants that wrap a payload type debug as Variant(Type { … }). ShutdownNoticeAnswer shows as
// ShutdownNotice, and ConfigRaw hides its whole JSON text because it may hold secrets such as
// communities.
TEST(WireServerMessage, ResponseDebugTexts) {
    struct Case {
        Response res;
        std::string text;
    };
    const std::vector<Case> cases = {
        {Ok{}, "Ok"},
        {OkWithWarning{"careful"}, R"(OkWithWarning { message: "careful" })"},
        {Error{"bad \"x\""}, R"(Error { message: "bad \"x\"" })"},
        {Denied{DenyReason::Malformed}, "Denied { reason: Malformed }"},
        {Denied{DenyReason::NotPrivileged}, "Denied { reason: NotPrivileged }"},
        {ConfigRaw{R"({"snmp":{"targets":[{"community":"s3cret"}]}})"},
         "ConfigRaw { json: <redacted> }"},
        {ShutdownNoticeAnswer{}, "ShutdownNotice { notice: None }"},
        {ShutdownNoticeAnswer{shutdown::ShutdownNotice{3, shutdown::ShutdownPhase::Counting,
                                                       shutdown::ShutdownCause::LowBattery, "u",
                                                       100, true}},
         R"(ShutdownNotice { notice: Some(ShutdownNotice { episode: 3, phase: Counting, )"
         R"(cause: LowBattery, device_uid: "u", deadline_ts: 100, can_defer: true }) })"},
        {payload::SnapshotPayload{}, "Snapshot(SnapshotPayload { devices: [] })"},
        {config::SnmpProbeResult{config::ProbeOutcome::NotAUps, std::nullopt, std::nullopt,
                                 std::nullopt},
         "SnmpProbe(SnmpProbeResult { outcome: NotAUps, vendor: None, model: None, sysname: None "
         "})"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::debug(c.res), c.text);
    // Only the opening is pinned for the full status, whose debug text is long.
    EXPECT_TRUE(
        json::debug(Response{sample_status()}).starts_with("ServiceStatus(ServiceStatus { "));
}

// deny_reason_from_number and to_number are inverses over 1–3. Any other byte gives the same fixed
// text that the reader reports for an unknown reason.
TEST(WireServerMessage, DenyReasonNumbers) {
    for (std::uint8_t n : {1, 2, 3}) {
        auto r = deny_reason_from_number(n);
        ASSERT_TRUE(r.has_value()) << int(n);
        EXPECT_EQ(to_number(*r), n);
    }
    for (std::uint8_t n : {0, 4, 255}) {
        auto r = deny_reason_from_number(n);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "unknown DenyReason: " + std::to_string(n));
    }
}

}  // namespace
}  // namespace ambrix_ipc
