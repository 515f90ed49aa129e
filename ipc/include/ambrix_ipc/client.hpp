#pragma once

// The reconnecting streaming client: one long-lived task that keeps a
// connection to the local agent, subscribes to its pushes, polls its state,
// forwards its owner's requests and reports everything as ClientEvent
// values. Failures lead to a growing wait and a new attempt; only the
// cancellation token ends the task.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "ambrix_core/runtime/cancel.hpp"
#include "ambrix_core/runtime/queue.hpp"
#include "ambrix_ipc/config.hpp"
#include "ambrix_ipc/message.hpp"
#include "ambrix_ipc/payload.hpp"
#include "ambrix_ipc/shutdown.hpp"
#include "ambrix_ipc/transport.hpp"

namespace ambrix_ipc::client {

// The kind of a request waiting for an answer.
enum class RequestKind : std::uint8_t {
    Snapshot = 1,
    ServiceStatus = 2,
    Subscribe = 3,
    Command = 4,
    Enroll = 5,
    ConfigView = 6,
    SetConfig = 7,
    TestSnmp = 8,
    ShutdownAnswer = 9,
    ShutdownState = 10,
};

// The user text naming the kind in every failure message.
std::string_view label(RequestKind kind);
// The variant name, as log fields show it.
std::string_view debug_name(RequestKind kind);

// Why a connection attempt failed or a connection ended.
enum class DisconnectClass : std::uint8_t {
    NotRunning = 1,
    PermissionDenied = 2,
    Handshake = 3,
    Closed = 4,
    Other = 5,
};

inline constexpr std::string_view kClosedBeforeWelcome =
    "la connessione si è interrotta prima della risposta di benvenuto";
inline constexpr std::string_view kIncompatibleProtocol = "versione di protocollo non compatibile";
inline constexpr std::string_view kConnectionClosed = "the connection was closed";

// Error number 2 or 111 (or, without a number, the kinds not found and
// connection refused) is NotRunning; 1 or 13 (permission denied, which the
// untrusted-owner refusal has) is PermissionDenied; the rest is Other.
DisconnectClass classify(const transport::IoError& error);

// "{label}: not enough privileges", "{label}: incompatible protocol version"
// or "{label}: invalid request".
std::string deny_text(message::DenyReason reason, RequestKind kind);

// A UPS command's device uid and command code.
using CommandRef = std::pair<std::string, std::uint8_t>;

// ---------------------------------------------------------------- requests

namespace requests {

// A snapshot and the service status.
struct Refresh {
    friend bool operator==(const Refresh&, const Refresh&) = default;
};
struct SendCommand {
    std::string device_uid;
    std::uint8_t kind = 0;
    friend bool operator==(const SendCommand&, const SendCommand&) = default;
};
struct Enroll {
    std::string blob;
    friend bool operator==(const Enroll&, const Enroll&) = default;
};
struct GetConfigView {
    friend bool operator==(const GetConfigView&, const GetConfigView&) = default;
};
struct SetConfig {
    config::ConfigPatch patch;
    friend bool operator==(const SetConfig&, const SetConfig&) = default;
};
struct TestSnmp {
    config::SnmpTargetPatch target;
    std::string based_on;
    friend bool operator==(const TestSnmp&, const TestSnmp&) = default;
};
// Defers the countdown of `episode` when `defer`, otherwise ignores it.
struct ShutdownAnswer {
    std::uint64_t episode = 0;
    bool defer = false;
    friend bool operator==(const ShutdownAnswer&, const ShutdownAnswer&) = default;
};

}  // namespace requests

// What the owner may ask the task to send.
struct ClientRequest : std::variant<requests::Refresh, requests::SendCommand, requests::Enroll,
                                    requests::GetConfigView, requests::SetConfig,
                                    requests::TestSnmp, requests::ShutdownAnswer> {
    using variant::variant;
};

// ---------------------------------------------------------------- events

namespace events {

// The agent welcomed the connection.
struct Connected {
    std::string agent_version;
    bool privileged = false;
    friend bool operator==(const Connected&, const Connected&) = default;
};
struct Snapshot {
    payload::SnapshotPayload payload;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
struct Status {
    payload::ServiceStatus status;
    friend bool operator==(const Status&, const Status&) = default;
};
struct Push {
    payload::Push push;
    friend bool operator==(const Push&, const Push&) = default;
};
struct ShutdownNotice {
    std::optional<shutdown::ShutdownNotice> notice;
    friend bool operator==(const ShutdownNotice&, const ShutdownNotice&) = default;
};
// A request was refused, failed at the agent, went unanswered or was cut
// off; `command` is set for a Command request only.
struct RequestFailed {
    RequestKind kind = RequestKind::Snapshot;
    std::optional<CommandRef> command;
    std::string message;
    friend bool operator==(const RequestFailed&, const RequestFailed&) = default;
};
struct CommandDone {
    std::string device_uid;
    std::uint8_t kind = 0;
    friend bool operator==(const CommandDone&, const CommandDone&) = default;
};
struct Enrolled {
    std::optional<std::string> warning;
    friend bool operator==(const Enrolled&, const Enrolled&) = default;
};
struct ConfigView {
    config::ConfigView view;
    friend bool operator==(const ConfigView&, const ConfigView&) = default;
};
struct ConfigSaved {
    std::optional<std::string> warning;
    friend bool operator==(const ConfigSaved&, const ConfigSaved&) = default;
};
// Host and port name the target that was tested.
struct SnmpProbeDone {
    std::string host;
    std::uint16_t port = 0;
    config::SnmpProbeResult result;
    friend bool operator==(const SnmpProbeDone&, const SnmpProbeDone&) = default;
};
// A connection attempt failed or a connection ended; one per cycle.
struct Disconnected {
    DisconnectClass disconnect_class = DisconnectClass::Other;
    std::string message;
    friend bool operator==(const Disconnected&, const Disconnected&) = default;
};

}  // namespace events

struct ClientEvent
    : std::variant<events::Connected, events::Snapshot, events::Status, events::Push,
                   events::ShutdownNotice, events::RequestFailed, events::CommandDone,
                   events::Enrolled, events::ConfigView, events::ConfigSaved, events::SnmpProbeDone,
                   events::Disconnected> {
    using variant::variant;
};

using EventSender = ambrix_core::runtime::UnboundedSender<ClientEvent>;
using RequestReceiver = ambrix_core::runtime::UnboundedReceiver<ClientRequest>;

// ---------------------------------------------------------------- the task

struct Timings {
    // Period of the state poll.
    std::chrono::steady_clock::duration poll_interval = std::chrono::seconds(30);
    // How long a request may stay unanswered.
    std::chrono::steady_clock::duration request_limit = std::chrono::seconds(20);
    // The wait before reconnecting: base << attempts, capped.
    std::chrono::steady_clock::duration backoff_base = std::chrono::milliseconds(500);
    std::chrono::steady_clock::duration backoff_cap = std::chrono::seconds(15);
    // Waits out a delay before reconnecting; empty means a steady timer.
    // Tests put a recorder here.
    std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> backoff_wait;
};

// The wait before the next attempt after `attempts` consecutive cycles
// without a welcome: base shifted left by min(attempts, 16), capped; by
// default 500 ms, 1 s, 2 s, 4 s, 8 s, then 15 s.
std::chrono::steady_clock::duration backoff_after(std::uint32_t attempts,
                                                  const Timings& timings = {});

// Encodes the message, writes it and a line feed, and flushes. An encoding
// failure is an error of the kind invalid data. Pass a named message: g++ 12
// destroys a temporary of a co_await expression twice.
boost::asio::awaitable<transport::IoResult<void>> send(transport::Channel& writer,
                                                       const message::ClientMessage& message);

// Connects through transport::open_channel with the default timings; ends
// only when `token` is cancelled.
boost::asio::awaitable<void> run_client(EventSender events, RequestReceiver requests,
                                        ambrix_core::runtime::CancelToken token);

// The same loop with another opener and other timings.
boost::asio::awaitable<void> run_client_with(transport::Opener opener, EventSender events,
                                             RequestReceiver requests,
                                             ambrix_core::runtime::CancelToken token,
                                             Timings timings);

}  // namespace ambrix_ipc::client
