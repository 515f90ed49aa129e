#pragma once

// The messages of the local endpoint: ClientMessage lines from a client to
// the agent, ServerMessage lines from the agent to a client, and the request
// and answer bodies they carry. Every union is tagged by "t"; a variant with
// members is a record of the same name, and an answer that carries a whole
// record (snapshot, service status, configuration view, probe result) puts
// that record's keys right after "t".
//
// Lines are written by codec::encode_line and read by
// codec::decode_client_line / codec::decode_server_line.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "ambrix_core/json/json.hpp"
#include "ambrix_ipc/config.hpp"
#include "ambrix_ipc/payload.hpp"
#include "ambrix_ipc/shutdown.hpp"
#include "ambrix_ipc/version.hpp"

namespace ambrix_ipc::message {

inline constexpr std::uint32_t PROTOCOL_VERSION = kProtocolVersion;

// ---------------------------------------------------------------- requests

struct Subscribe {
    friend bool operator==(Subscribe, Subscribe) = default;
};
struct GetSnapshot {
    friend bool operator==(GetSnapshot, GetSnapshot) = default;
};
struct GetServiceStatus {
    friend bool operator==(GetServiceStatus, GetServiceStatus) = default;
};
struct GetConfigRaw {
    friend bool operator==(GetConfigRaw, GetConfigRaw) = default;
};
struct GetConfigView {
    friend bool operator==(GetConfigView, GetConfigView) = default;
};
struct GetShutdownNotice {
    friend bool operator==(GetShutdownNotice, GetShutdownNotice) = default;
};

struct SendCommand {
    std::string device_uid;
    // The command map's code; carried unchecked.
    std::uint8_t kind = 0;

    friend bool operator==(const SendCommand&, const SendCommand&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<SendCommand>(
            "SendCommand", ambrix_core::json::field("device_uid", &SendCommand::device_uid),
            ambrix_core::json::field("kind", &SendCommand::kind));
    }
};

// The blob is a connection string carrying an enrollment code: never shown.
struct Enroll {
    std::string blob;

    friend bool operator==(const Enroll&, const Enroll&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<Enroll>(
            "Enroll", ambrix_core::json::field("blob", &Enroll::blob).redacted());
    }
};

struct SetConfig {
    config::ConfigPatch patch;

    friend bool operator==(const SetConfig&, const SetConfig&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<SetConfig>(
            "SetConfig", ambrix_core::json::field("patch", &SetConfig::patch));
    }
};

struct TestSnmpTarget {
    config::SnmpTargetPatch target;
    // Fingerprint of the view the target was edited from.
    std::string based_on;

    friend bool operator==(const TestSnmpTarget&, const TestSnmpTarget&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<TestSnmpTarget>(
            "TestSnmpTarget", ambrix_core::json::field("target", &TestSnmpTarget::target),
            ambrix_core::json::field("based_on", &TestSnmpTarget::based_on));
    }
};

struct ShutdownDefer {
    std::uint64_t episode = 0;

    friend bool operator==(const ShutdownDefer&, const ShutdownDefer&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<ShutdownDefer>(
            "ShutdownDefer", ambrix_core::json::field("episode", &ShutdownDefer::episode));
    }
};

struct ShutdownIgnore {
    std::uint64_t episode = 0;

    friend bool operator==(const ShutdownIgnore&, const ShutdownIgnore&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<ShutdownIgnore>(
            "ShutdownIgnore", ambrix_core::json::field("episode", &ShutdownIgnore::episode));
    }
};

// The body of a client request. Its debug text (ambrix_core::json::debug) names the
// variant and its members and never shows a secret.
struct Request : std::variant<Subscribe, GetSnapshot, GetServiceStatus, GetConfigRaw, SendCommand,
                              Enroll, GetConfigView, SetConfig, TestSnmpTarget, ShutdownDefer,
                              ShutdownIgnore, GetShutdownNotice> {
    using variant::variant;

    static constexpr auto json_type() {
        return ambrix_core::json::tagged<Request>(
            "Request", ambrix_core::json::unit<Subscribe>("subscribe", "Subscribe"),
            ambrix_core::json::unit<GetSnapshot>("get_snapshot", "GetSnapshot"),
            ambrix_core::json::unit<GetServiceStatus>("get_service_status", "GetServiceStatus"),
            ambrix_core::json::unit<GetConfigRaw>("get_config_raw", "GetConfigRaw"),
            ambrix_core::json::alt<SendCommand>("send_command"),
            ambrix_core::json::alt<Enroll>("enroll"),
            ambrix_core::json::unit<GetConfigView>("get_config_view", "GetConfigView"),
            ambrix_core::json::alt<SetConfig>("set_config"),
            ambrix_core::json::alt<TestSnmpTarget>("test_snmp_target"),
            ambrix_core::json::alt<ShutdownDefer>("shutdown_defer"),
            ambrix_core::json::alt<ShutdownIgnore>("shutdown_ignore"),
            ambrix_core::json::unit<GetShutdownNotice>("get_shutdown_notice", "GetShutdownNotice"));
    }
};

// ---------------------------------------------------------------- client lines

struct Hello {
    std::uint32_t protocol_version = PROTOCOL_VERSION;

    friend bool operator==(const Hello&, const Hello&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<Hello>(
            "Hello", ambrix_core::json::field("protocol_version", &Hello::protocol_version));
    }
};

// The "request" line: the agent answers under the same id.
struct RequestMessage {
    std::uint64_t id = 0;
    Request req;

    friend bool operator==(const RequestMessage&, const RequestMessage&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<RequestMessage>(
            "Request", ambrix_core::json::field("id", &RequestMessage::id),
            ambrix_core::json::field("req", &RequestMessage::req));
    }
};

struct ClientMessage : std::variant<Hello, RequestMessage> {
    using variant::variant;

    static constexpr auto json_type() {
        return ambrix_core::json::tagged<ClientMessage>(
            "ClientMessage", ambrix_core::json::alt<Hello>("hello"),
            ambrix_core::json::alt<RequestMessage>("request"));
    }
};

// ---------------------------------------------------------------- answers

enum class DenyReason : std::uint8_t {
    NotPrivileged = 1,
    ProtocolMismatch = 2,
    Malformed = 3,
};
constexpr auto json_type(ambrix_core::json::of<DenyReason>) {
    return ambrix_core::json::numeric_enum<DenyReason>(
        "DenyReason", {{DenyReason::NotPrivileged, "NotPrivileged"},
                       {DenyReason::ProtocolMismatch, "ProtocolMismatch"},
                       {DenyReason::Malformed, "Malformed"}});
}

// 1, 2 and 3 give the members; any other number fails "unknown DenyReason: {n}".
std::expected<DenyReason, ambrix_core::json::Error> deny_reason_from_number(std::uint8_t number);
constexpr std::uint8_t to_number(DenyReason reason) {
    return static_cast<std::uint8_t>(reason);
}

struct Ok {
    friend bool operator==(Ok, Ok) = default;
};

struct OkWithWarning {
    std::string message;

    friend bool operator==(const OkWithWarning&, const OkWithWarning&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<OkWithWarning>(
            "OkWithWarning", ambrix_core::json::field("message", &OkWithWarning::message));
    }
};

// The stored configuration text may hold SNMP communities and keys: its
// debug text masks it.
struct ConfigRaw {
    std::string json;

    friend bool operator==(const ConfigRaw&, const ConfigRaw&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<ConfigRaw>(
            "ConfigRaw", ambrix_core::json::field("json", &ConfigRaw::json).redacted());
    }
};

// The answer to a shutdown notice request: the current episode, if any.
struct ShutdownNoticeAnswer {
    std::optional<shutdown::ShutdownNotice> notice;

    friend bool operator==(const ShutdownNoticeAnswer&, const ShutdownNoticeAnswer&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<ShutdownNoticeAnswer>(
            "ShutdownNotice", ambrix_core::json::field("notice", &ShutdownNoticeAnswer::notice));
    }
};

struct Denied {
    DenyReason reason = DenyReason::Malformed;

    friend bool operator==(const Denied&, const Denied&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<Denied>(
            "Denied", ambrix_core::json::field("reason", &Denied::reason));
    }
};

struct Error {
    std::string message;

    friend bool operator==(const Error&, const Error&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<Error>(
            "Error", ambrix_core::json::field("message", &Error::message));
    }
};

// The body of the agent's answer. The record-carrying variants are the
// payload and configuration records themselves.
struct Response : std::variant<Ok, OkWithWarning, payload::SnapshotPayload, payload::ServiceStatus,
                               ConfigRaw, config::ConfigView, config::SnmpProbeResult,
                               ShutdownNoticeAnswer, Denied, Error> {
    using variant::variant;

    static constexpr auto json_type() {
        return ambrix_core::json::tagged<Response>(
            "Response", ambrix_core::json::unit<Ok>("ok", "Ok"),
            ambrix_core::json::alt<OkWithWarning>("ok_with_warning"),
            ambrix_core::json::alt<payload::SnapshotPayload>("snapshot").wrap("Snapshot"),
            ambrix_core::json::alt<payload::ServiceStatus>("service_status").wrap("ServiceStatus"),
            ambrix_core::json::alt<ConfigRaw>("config_raw"),
            ambrix_core::json::alt<config::ConfigView>("config_view").wrap("ConfigView"),
            ambrix_core::json::alt<config::SnmpProbeResult>("snmp_probe").wrap("SnmpProbe"),
            ambrix_core::json::alt<ShutdownNoticeAnswer>("shutdown_notice"),
            ambrix_core::json::alt<Denied>("denied"), ambrix_core::json::alt<Error>("error"));
    }
};

// ---------------------------------------------------------------- server lines

struct Welcome {
    std::uint32_t protocol_version = PROTOCOL_VERSION;
    std::string agent_version;
    // Whether the server counts the peer as privileged.
    bool privileged = false;

    friend bool operator==(const Welcome&, const Welcome&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<Welcome>(
            "Welcome", ambrix_core::json::field("protocol_version", &Welcome::protocol_version),
            ambrix_core::json::field("agent_version", &Welcome::agent_version),
            ambrix_core::json::field("privileged", &Welcome::privileged));
    }
};

// The "response" line; id 0 answers a line that could not be read.
struct ResponseMessage {
    std::uint64_t id = 0;
    Response res;

    friend bool operator==(const ResponseMessage&, const ResponseMessage&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<ResponseMessage>(
            "Response", ambrix_core::json::field("id", &ResponseMessage::id),
            ambrix_core::json::field("res", &ResponseMessage::res));
    }
};

struct PushMessage {
    payload::Push push;

    friend bool operator==(const PushMessage&, const PushMessage&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<PushMessage>(
            "Push", ambrix_core::json::field("push", &PushMessage::push));
    }
};

struct ServerMessage : std::variant<Welcome, ResponseMessage, PushMessage> {
    using variant::variant;

    static constexpr auto json_type() {
        return ambrix_core::json::tagged<ServerMessage>(
            "ServerMessage", ambrix_core::json::alt<Welcome>("welcome"),
            ambrix_core::json::alt<ResponseMessage>("response"),
            ambrix_core::json::alt<PushMessage>("push"));
    }
};

}  // namespace ambrix_ipc::message
