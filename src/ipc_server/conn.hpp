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
#include "ambrix_ipc/message.hpp"
#include "ambrix_ipc/transport.hpp"
#include "ipc_server/ipc_backend.hpp"
#include "ipc_server/unix.hpp"

namespace boost::asio {
class thread_pool;
}

namespace ambrix_agent::ipc_server::conn {

using ambrix_ipc::transport::Channel;
using PushSender = ambrix_core::runtime::BroadcastSender<ambrix_ipc::payload::Push>;

// No line may be longer than this before its "\n".
inline constexpr std::size_t kMaxLineLength = 65536;
inline constexpr std::size_t kReadBufferSize = 8192;
inline constexpr std::string_view kOverlongText = "ipc: line exceeds maximum length";

struct Timings {
    // From the accept until the first line has arrived.
    std::chrono::milliseconds handshake{10'000};
};

// Who may have a request carried out: everybody (open), or a privileged or
// polkit-authorised peer (configure, command).
enum class RequestClass : std::uint8_t { Open, Configure, Command };
RequestClass class_of(const ambrix_ipc::message::Request& request);

// Whether `peer` may have a configure- or command-class request carried out:
// privileged peers always, others when polkit says so (asked every time).
boost::asio::awaitable<bool> allowed(const PeerIdentity& peer,
                                     const ambrix_ipc::message::Request& request,
                                     boost::asio::thread_pool& blocking_pool);

// A byte reader that fails, with kind invalid data and kOverlongText, as soon
// as more than kMaxLineLength bytes have been read since the last "\n".
class LineCapped final : public Channel {
  public:
    explicit LineCapped(Channel& inner) : inner_(inner) {}

    boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<char> buffer) override;
    boost::asio::awaitable<IoResult<std::size_t>> write_some(std::span<const char> data) override;
    boost::asio::awaitable<IoResult<void>> flush() override;
    boost::asio::awaitable<IoResult<void>> shutdown_write() override;

  private:
    Channel& inner_;
    std::size_t since_line_feed_ = 0;
};

// Lines without their "\n" (and one "\r" before it). The partial line is
// kept here, not in the read in progress, so a read abandoned in a race
// loses nothing.
class LineReader {
  public:
    explicit LineReader(Channel& channel) : channel_(channel) {}

    // A whole buffered line, if there is one (after end of input, the rest).
    // A line that is not valid UTF-8 is an invalid-data error.
    std::optional<IoResult<std::string>> take_line();
    // The next line; none at end of input.
    boost::asio::awaitable<IoResult<std::optional<std::string>>> read_line();

  private:
    boost::asio::awaitable<IoResult<std::size_t>> fill();

    Channel& channel_;
    std::string pending_;
    std::size_t scanned_ = 0;  // bytes of pending_ known to hold no "\n"
    bool eof_ = false;
    std::unique_ptr<char[]> chunk_ = std::make_unique<char[]>(kReadBufferSize);
};

// Encodes `message`, writes it with its "\n" and flushes.
boost::asio::awaitable<IoResult<void>> write_msg(Channel& channel,
                                                 const ambrix_ipc::message::ServerMessage& message);

// Serves one connection until either side ends it. An I/O error is returned
// for the caller to log; refusals and malformed lines are answered, not
// returned.
boost::asio::awaitable<IoResult<void>> handle_connection_with_timeout(
    ChannelPtr stream, PeerIdentity peer, std::shared_ptr<IpcBackend> backend, PushSender push,
    std::string agent_version, boost::asio::thread_pool& blocking_pool, Timings timings);

// The same with the standard handshake deadline.
boost::asio::awaitable<IoResult<void>> handle_connection(ChannelPtr stream, PeerIdentity peer,
                                                         std::shared_ptr<IpcBackend> backend,
                                                         PushSender push, std::string agent_version,
                                                         boost::asio::thread_pool& blocking_pool);

}  // namespace ambrix_agent::ipc_server::conn
