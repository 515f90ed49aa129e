#pragma once

// One connection of the local endpoint, from the handshake to its end:
// `hello` and `welcome`, then requests read one line at a time, checked
// against the peer's rights, carried out through the backend and answered,
// and, once the client has subscribed, the service's pushes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ambrix_core/runtime/broadcast.hpp"
#include "ambrix_ipc/line_reader.hpp"
#include "ambrix_ipc/message.hpp"
#include "ambrix_ipc/transport.hpp"
#include "ipc_server/ipc_backend.hpp"
#include "ipc_server/log_limit.hpp"
#include "ipc_server/unix.hpp"

namespace ambrix_agent::ipc_server::conn {

using ambrix_ipc::transport::Channel;
using PushSender = ambrix_core::runtime::BroadcastSender<ambrix_ipc::payload::Push>;

// No line may be longer than this before its "\n".
inline constexpr std::size_t kMaxLineLength = ambrix_ipc::transport::kMaxLineLength;
inline constexpr std::string_view kOverlongText = ambrix_ipc::transport::kLineTooLong;

struct Timings {
    // From the accept until the first line has arrived.
    std::chrono::milliseconds handshake{10'000};
    // Refusal and overlong-line warnings, limited per user across the
    // connections that share it; none: every one is written.
    std::shared_ptr<PeerLogLimit> refusal_log{};
    // The pace of an unprivileged user's configure and command requests (taken before polkit is
    // asked) across the connections that share it; none: no request waits.
    std::shared_ptr<PeerPace> refusal_pace{};
};

// Who may have a request carried out: everybody (open), or a privileged or
// polkit-authorised peer (configure, command).
enum class RequestClass : std::uint8_t { Open, Configure, Command };
RequestClass class_of(const ambrix_ipc::message::Request& request);

// Whether `peer` may have a configure- or command-class request carried out:
// privileged peers always, others when polkit says so (asked every time).
boost::asio::awaitable<bool> allowed(const PeerIdentity& peer,
                                     const ambrix_ipc::message::Request& request);

// Encodes `message`, writes it with its "\n" and flushes.
boost::asio::awaitable<IoResult<void>> write_msg(Channel& channel,
                                                 const ambrix_ipc::message::ServerMessage& message);

// Serves one connection until either side ends it. An I/O error is returned
// for the caller to log; refusals and malformed lines are answered, not
// returned.
boost::asio::awaitable<IoResult<void>> handle_connection_with_timeout(
    ChannelPtr stream, PeerIdentity peer, std::shared_ptr<IpcBackend> backend, PushSender push,
    std::string agent_version, Timings timings);

// The same with the standard handshake deadline.
boost::asio::awaitable<IoResult<void>> handle_connection(ChannelPtr stream, PeerIdentity peer,
                                                         std::shared_ptr<IpcBackend> backend,
                                                         PushSender push,
                                                         std::string agent_version);

}  // namespace ambrix_agent::ipc_server::conn
