/*
 * Declares the request and answer records of the cloud API and the field descriptors the shared
 * JSON codec works from. Each struct's static json_type() hands json::record a type name and one
 * json::field per member, plus per-field options. encode_body and json::decode read that
 * descriptor, so a struct and its descriptor must change together. Requests go out through the
 * encode_body overloads and answers come back through json::decode<T>. IngestItem also travels
 * through the outbox via to_stored and from_stored. The small constant namespaces give the integer
 * codes that several uint8 fields carry.
 */
#pragma once

// The JSON bodies exchanged with the cloud HTTP API.
//
// Bodies the agent sends are compact, keys in field order, absent optionals
// left out (except `last_error` of the heartbeat, written as null), maps and
// generic objects in ascending byte order of their keys. Answers are read
// strictly: unknown keys skipped, declared keys at most once, integers inside
// their width; errors carry the reader's text and position
// (json::Error::to_string()).
//
//   std::string body = model::encode_body(heartbeat_request);
//   auto answer = json::decode<model::HeartbeatResponse>(response_body);

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrix_core/json/json.hpp"
#include "ambrix_ipc/brand.hpp"

namespace ambrix_agent::model {

namespace json = ambrix_core::json;

// Codes this Linux x86-64 build reports for its host.
inline constexpr std::uint8_t kPlatformLinux = 2;
// These two are the defaults of AgentInfo::platform and AgentInfo::arch, so a default-built
// AgentInfo already names this build's host.
inline constexpr std::uint8_t kArchX86_64 = 1;

// `IngestItem::kind`.
namespace item_kind {
// Only the kind of an item is fixed here; which of IngestItem's optional members a given kind
// fills is left to the code that builds items.
inline constexpr std::uint8_t snapshot = 1;
inline constexpr std::uint8_t event = 2;
inline constexpr std::uint8_t sample = 3;
}  // namespace item_kind

// `DeviceDecl::source`.
namespace device_source {
// Default of DeviceDecl::source, so a declaration that never sets it is sent as a USB device.
inline constexpr std::uint8_t usb = 1;
inline constexpr std::uint8_t snmp = 2;
}  // namespace device_source

// `AckRequest::status`.
namespace ack_status {
// AckRequest::status starts at done, so an acknowledgement that never sets it reports done.
inline constexpr std::uint8_t done = 3;
inline constexpr std::uint8_t refused = 4;
}  // namespace ack_status

// ================================================================ requests

struct AgentInfo {
    // Only hostname and version need filling; platform and arch default to this build's codes.
    std::string hostname{};
    std::uint8_t platform = kPlatformLinux;
    std::uint8_t arch = kArchX86_64;
    std::string version{};

    // The defaulted comparison checks every member in declaration order, and the types below do
    // the same, secret members included.
    friend bool operator==(const AgentInfo&, const AgentInfo&) = default;

    static constexpr auto json_type() {
        // Each json::field call lists members in the same order as their declaration. Keep the two
        // in step, because the sent body writes its keys in field order.
        return json::record<AgentInfo>("AgentInfo", json::field("hostname", &AgentInfo::hostname),
                                       json::field("platform", &AgentInfo::platform),
                                       json::field("arch", &AgentInfo::arch),
                                       json::field("version", &AgentInfo::version));
    }
};

// The enrollment_code field is marked redacted in the descriptor, unlike agent; keep that mark if
// the field is renamed or moved.
struct EnrollRequest {
    std::string enrollment_code{};  // one-time secret
    AgentInfo agent{};

    friend bool operator==(const EnrollRequest&, const EnrollRequest&) = default;

    static constexpr auto json_type() {
        return json::record<EnrollRequest>(
            "EnrollRequest",
            json::field("enrollment_code", &EnrollRequest::enrollment_code).redacted(),
            json::field("agent", &EnrollRequest::agent));
    }
};

// Used as the value type of DeviceDecl::metric_caps, keyed by metric name.
struct MetricCap {
    bool rw = false;
    std::string type{};  // "number" or "string"

    friend bool operator==(const MetricCap&, const MetricCap&) = default;

    static constexpr auto json_type() {
        return json::record<MetricCap>("MetricCap", json::field("rw", &MetricCap::rw),
                                       json::field("type", &MetricCap::type));
    }
};

// Every optional member here drops out when absent. A declaration with only device_uid, source and
// identity_method set encodes to exactly those three keys.
struct DeviceDecl {
    std::string device_uid{};
    std::uint8_t source = device_source::usb;
    std::uint8_t identity_method = 1;
    std::optional<std::string> vendor{};
    std::optional<std::string> model{};
    std::optional<std::string> serial_raw{};
    std::optional<std::string> vid_pid{};
    std::optional<std::string> port_path{};
    std::optional<std::string> ip{};
    std::optional<std::string> sysname{};
    std::optional<std::vector<std::string>> capabilities{};
    // A std::map orders its keys by byte value, which gives the body's ascending order. For
    // example, "Power" is written before "temp", since 'P' (0x50) sorts below 't' (0x74).
    std::optional<std::map<std::string, MetricCap>> metric_caps{};

    friend bool operator==(const DeviceDecl&, const DeviceDecl&) = default;

    static constexpr auto json_type() {
        return json::record<DeviceDecl>(
                   "DeviceDecl", json::field("device_uid", &DeviceDecl::device_uid),
                   json::field("source", &DeviceDecl::source),
                   json::field("identity_method", &DeviceDecl::identity_method),
                   json::field("vendor", &DeviceDecl::vendor),
                   json::field("model", &DeviceDecl::model),
                   json::field("serial_raw", &DeviceDecl::serial_raw),
                   json::field("vid_pid", &DeviceDecl::vid_pid),
                   json::field("port_path", &DeviceDecl::port_path),
                   json::field("ip", &DeviceDecl::ip), json::field("sysname", &DeviceDecl::sysname),
                   json::field("capabilities", &DeviceDecl::capabilities),
                   json::field("metric_caps", &DeviceDecl::metric_caps))
            .omit_none_fields();
    }
};

// An empty devices vector still encodes the key, with an empty array.
struct DevicesSyncRequest {
    std::vector<DeviceDecl> devices{};

    friend bool operator==(const DevicesSyncRequest&, const DevicesSyncRequest&) = default;

    static constexpr auto json_type() {
        return json::record<DevicesSyncRequest>(
            "DevicesSyncRequest", json::field("devices", &DevicesSyncRequest::devices));
    }
};

// This record has no omit_none_fields. The null_if_none option is what keeps the last_error key
// present when it holds no value.
struct HeartbeatAgent {
    std::string hostname{};
    std::string version{};
    // Unsigned 32-bit, so a depth above 4294967295 does not fit; callers must clamp before filling
    // it.
    std::uint32_t buffer_depth = 0;
    std::optional<std::string> last_error{};  // written as null when absent

    friend bool operator==(const HeartbeatAgent&, const HeartbeatAgent&) = default;

    static constexpr auto json_type() {
        return json::record<HeartbeatAgent>(
            "HeartbeatAgent", json::field("hostname", &HeartbeatAgent::hostname),
            json::field("version", &HeartbeatAgent::version),
            json::field("buffer_depth", &HeartbeatAgent::buffer_depth),
            json::field("last_error", &HeartbeatAgent::last_error).null_if_none());
    }
};

struct HeartbeatRequest {
    // Unsigned 64-bit on the wire, like IngestBatch::seq.
    std::uint64_t seq = 0;
    std::string ts_device{};
    HeartbeatAgent agent{};

    friend bool operator==(const HeartbeatRequest&, const HeartbeatRequest&) = default;

    static constexpr auto json_type() {
        return json::record<HeartbeatRequest>(
            "HeartbeatRequest", json::field("seq", &HeartbeatRequest::seq),
            json::field("ts_device", &HeartbeatRequest::ts_device),
            json::field("agent", &HeartbeatRequest::agent));
    }
};

// A snapshot's metrics: text keys, written in ascending byte order.
using Metrics = std::map<std::string, json::Value>;

// One telemetry or event item; also the outbox's stored form (to_stored).
struct IngestItem {
    // All members from type onward are optional and omitted when absent. The four members before
    // them are the ones from_stored insists on.
    std::uint8_t kind = item_kind::snapshot;
    std::string idempotency_key{};
    std::string device_uid{};
    std::string ts_device{};
    std::optional<std::uint8_t> type{};
    std::optional<std::uint8_t> severity{};
    std::optional<json::Value> payload{};
    std::optional<Metrics> metrics{};
    std::optional<std::string> metric{};
    // An absent value drops the key, but a present NaN keeps it and writes null. So std::nullopt
    // and NaN give different bodies.
    std::optional<double> value{};  // a non-finite value is written as null

    friend bool operator==(const IngestItem&, const IngestItem&) = default;

    // Besides building bodies, this descriptor drives to_stored and from_stored, so changing a
    // field name also changes how items already stored in the outbox are read back.
    static constexpr auto json_type() {
        return json::record<IngestItem>(
                   "IngestItem", json::field("kind", &IngestItem::kind),
                   json::field("idempotency_key", &IngestItem::idempotency_key),
                   json::field("device_uid", &IngestItem::device_uid),
                   json::field("ts_device", &IngestItem::ts_device),
                   json::field("type", &IngestItem::type),
                   json::field("severity", &IngestItem::severity),
                   json::field("payload", &IngestItem::payload),
                   json::field("metrics", &IngestItem::metrics),
                   json::field("metric", &IngestItem::metric),
                   json::field("value", &IngestItem::value))
            .omit_none_fields();
    }
};

// Each item in items is encoded with IngestItem's own descriptor, so absent item fields are left
// out inside the batch as well.
struct IngestBatch {
    std::string batch_id{};
    std::string ts_device{};
    std::uint64_t seq = 0;
    std::vector<IngestItem> items{};

    friend bool operator==(const IngestBatch&, const IngestBatch&) = default;

    static constexpr auto json_type() {
        return json::record<IngestBatch>(
            "IngestBatch", json::field("batch_id", &IngestBatch::batch_id),
            json::field("ts_device", &IngestBatch::ts_device),
            json::field("seq", &IngestBatch::seq), json::field("items", &IngestBatch::items));
    }
};

// With omit_none_fields, an acknowledgement without a result sends only status and ts_device.
struct AckRequest {
    std::uint8_t status = ack_status::done;
    std::optional<json::Value> result{};
    std::string ts_device{};

    friend bool operator==(const AckRequest&, const AckRequest&) = default;

    static constexpr auto json_type() {
        return json::record<AckRequest>("AckRequest", json::field("status", &AckRequest::status),
                                        json::field("result", &AckRequest::result),
                                        json::field("ts_device", &AckRequest::ts_device))
            .omit_none_fields();
    }
};

// The compact bytes of a request body. These types hold nothing the writer
// can refuse, so encoding cannot fail.
std::string encode_body(const EnrollRequest& request);
// There are overloads rather than a template, so only these five request types can be turned into
// bodies; a new request type needs its own overload here and in model.cpp.
std::string encode_body(const DevicesSyncRequest& request);
std::string encode_body(const HeartbeatRequest& request);
std::string encode_body(const IngestBatch& batch);
std::string encode_body(const AckRequest& request);

// The outbox's stored form of an item: a generic object with the body's keys
// (written as text, in ascending byte order). Never fails.
json::Value to_stored(const IngestItem& item);
// Reads an item back from its stored form: unknown keys skipped, null
// optionals absent, "missing field `{}`" for the first of kind,
// idempotency_key, device_uid, ts_device that is missing.
std::expected<IngestItem, json::Error> from_stored(const json::Value& stored);

// ================================================================ answers

struct TokenResponse {
    // Unsigned, so a negative expires_in in the answer is refused when it is read.
    std::string access_token{};  // secret
    std::string token_type{};
    std::uint64_t expires_in = 0;

    friend bool operator==(const TokenResponse&, const TokenResponse&) = default;

    static constexpr auto json_type() {
        return json::record<TokenResponse>(
            "TokenResponse", json::field("access_token", &TokenResponse::access_token).redacted(),
            json::field("token_type", &TokenResponse::token_type),
            json::field("expires_in", &TokenResponse::expires_in));
    }
};

// All five keys are declared without or_default, the same as in the other answer records that lack
// it.
struct EnrollResponse {
    std::string agent_id{};
    std::string client_id{};
    std::string client_secret{};  // secret
    std::string token_url{};
    // Signed 64-bit, like the config_version of the other answers, so values from different
    // answers compare without conversion.
    std::int64_t config_version = 0;

    friend bool operator==(const EnrollResponse&, const EnrollResponse&) = default;

    static constexpr auto json_type() {
        return json::record<EnrollResponse>(
            "EnrollResponse", json::field("agent_id", &EnrollResponse::agent_id),
            json::field("client_id", &EnrollResponse::client_id),
            json::field("client_secret", &EnrollResponse::client_secret).redacted(),
            json::field("token_url", &EnrollResponse::token_url),
            json::field("config_version", &EnrollResponse::config_version));
    }
};

// The commands_pending and config_version members recur in IngestResponse with the same types and
// names.
struct HeartbeatResponse {
    std::string server_time{};
    bool commands_pending = false;
    std::int64_t config_version = 0;

    friend bool operator==(const HeartbeatResponse&, const HeartbeatResponse&) = default;

    static constexpr auto json_type() {
        return json::record<HeartbeatResponse>(
            "HeartbeatResponse", json::field("server_time", &HeartbeatResponse::server_time),
            json::field("commands_pending", &HeartbeatResponse::commands_pending),
            json::field("config_version", &HeartbeatResponse::config_version));
    }
};

// The enabled member defaults to true in C++; the descriptor adds no or_default for it.
struct ConfigDevice {
    std::string device_uid{};
    bool enabled = true;

    friend bool operator==(const ConfigDevice&, const ConfigDevice&) = default;

    static constexpr auto json_type() {
        return json::record<ConfigDevice>("ConfigDevice",
                                          json::field("device_uid", &ConfigDevice::device_uid),
                                          json::field("enabled", &ConfigDevice::enabled));
    }
};

struct ConfigResponse {
    std::int64_t config_version = 0;
    // Unsigned 32-bit: -1 or 4294967296 is refused here, while config_version accepts -1.
    std::uint32_t heartbeat_interval_s = 0;
    std::uint32_t grace_s = 0;
    json::Value sampling{};  // required, null allowed
    std::vector<ConfigDevice> devices{};
    // This is the only member whose type comes from ambrix_ipc; its reading rules are that type's
    // own descriptor.
    std::optional<ambrix_ipc::branding::Brand> branding{};
    std::optional<std::string> command_signing_public_key{};

    friend bool operator==(const ConfigResponse&, const ConfigResponse&) = default;

    static constexpr auto json_type() {
        return json::record<ConfigResponse>(
            "ConfigResponse", json::field("config_version", &ConfigResponse::config_version),
            json::field("heartbeat_interval_s", &ConfigResponse::heartbeat_interval_s),
            json::field("grace_s", &ConfigResponse::grace_s),
            json::field("sampling", &ConfigResponse::sampling),
            json::field("devices", &ConfigResponse::devices),
            json::field("branding", &ConfigResponse::branding),
            json::field("command_signing_public_key", &ConfigResponse::command_signing_public_key));
    }
};

// A signed downlink command. Types 1 to 6 are instant commands, 7 a variable
// write with params {"var": text, "value": text}.
struct Command {
    std::string command_id{};
    std::string device_uid{};
    std::uint8_t type = 0;
    // Because of or_default, a command without params decodes with a null params value rather than
    // failing the whole CommandsResponse.
    json::Value params{};  // missing reads as null
    std::string not_after{};
    std::string signature{};
    std::string issued_at{};

    friend bool operator==(const Command&, const Command&) = default;

    static constexpr auto json_type() {
        return json::record<Command>("Command", json::field("command_id", &Command::command_id),
                                     json::field("device_uid", &Command::device_uid),
                                     json::field("type", &Command::type),
                                     json::field("params", &Command::params).or_default(),
                                     json::field("not_after", &Command::not_after),
                                     json::field("signature", &Command::signature),
                                     json::field("issued_at", &Command::issued_at));
    }
};

struct CommandsResponse {
    // With or_default, an empty object {} decodes to a response with no commands.
    std::vector<Command> commands{};  // missing reads as empty; null is refused

    friend bool operator==(const CommandsResponse&, const CommandsResponse&) = default;

    static constexpr auto json_type() {
        return json::record<CommandsResponse>(
            "CommandsResponse", json::field("commands", &CommandsResponse::commands).or_default());
    }
};

struct IngestResultItem {
    std::string idempotency_key{};
    // Typed uint8, so any status outside 0 to 255 fails decoding of the whole IngestResponse.
    std::uint8_t status = 0;  // 1, 2 held; 3 refused ("unknown_device" retried)
    std::optional<std::string> reason{};

    friend bool operator==(const IngestResultItem&, const IngestResultItem&) = default;

    static constexpr auto json_type() {
        return json::record<IngestResultItem>(
            "IngestResultItem", json::field("idempotency_key", &IngestResultItem::idempotency_key),
            json::field("status", &IngestResultItem::status),
            json::field("reason", &IngestResultItem::reason));
    }
};

// Its results are matched to sent items through idempotency_key, the same key IngestItem carries.
struct IngestResponse {
    std::string server_time{};
    std::vector<IngestResultItem> results{};
    bool commands_pending = false;
    std::int64_t config_version = 0;

    friend bool operator==(const IngestResponse&, const IngestResponse&) = default;

    static constexpr auto json_type() {
        return json::record<IngestResponse>(
            "IngestResponse", json::field("server_time", &IngestResponse::server_time),
            json::field("results", &IngestResponse::results),
            json::field("commands_pending", &IngestResponse::commands_pending),
            json::field("config_version", &IngestResponse::config_version));
    }
};

struct DevicesSyncResponse {
    // Both keys and values are text; any other JSON type inside mapping fails the decode.
    std::map<std::string, std::string> mapping{};

    friend bool operator==(const DevicesSyncResponse&, const DevicesSyncResponse&) = default;

    static constexpr auto json_type() {
        return json::record<DevicesSyncResponse>(
            "DevicesSyncResponse", json::field("mapping", &DevicesSyncResponse::mapping));
    }
};

// The name an answer type is known by in error contexts ("decode {}").
template <class T>
constexpr std::string_view type_name() {
    // This is the name passed to json::record in the type's json_type(), for example
    // "HeartbeatResponse" for HeartbeatResponse.
    return json::descriptor<T>.name;
}

}  // namespace ambrix_agent::model
