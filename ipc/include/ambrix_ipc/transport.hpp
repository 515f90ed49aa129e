#pragma once

// The trusted socket transport: how a local client reaches the agent. The
// connection is refused, before a byte is exchanged, when the process at the
// other end of the socket runs under an account that may not be trusted, so
// a program that merely created a socket at the agent's path is never
// talked to.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace ambrix_ipc::transport {

// How long a connect waits its turn while the agent's backlog is full (EAGAIN).
inline constexpr std::chrono::milliseconds kBusyLimit{5000};

// The endpoint reads no line longer than this before its "\n".
inline constexpr std::size_t kMaxLineLength = 65536;

// The clients always use this path; the server's configured path is not read.
inline constexpr std::string_view kSocketPath = "/run/ambrix/agent.sock";
// The system account the agent service runs under.
inline constexpr std::string_view kServiceAccount = "ambrix";
inline constexpr std::string_view kUntrustedOwnerMessage =
    "the socket is not owned by the agent service account; refusing to talk to it";

// The refusal attached to the error of an untrusted peer.
class UntrustedOwner {
  public:
    explicit UntrustedOwner(std::string message) : message_(std::move(message)) {}

    // The message, unchanged.
    const std::string& to_string() const noexcept { return message_; }
    // UntrustedOwner("...").
    std::string debug() const;

    friend bool operator==(const UntrustedOwner&, const UntrustedOwner&) = default;

  private:
    std::string message_;
};

enum class IoErrorKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    BrokenPipe,
    TimedOut,
    InvalidData,
    WriteZero,
    Other,
};

// An input/output failure: a kind, the system's error number when a system
// call failed, and optionally the untrusted-owner refusal.
class IoError {
  public:
    // A failed system call; the kind follows from the number.
    static IoError from_os(int error_number);
    // A failure with its own text and no error number.
    IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    // Permission denied, carrying an UntrustedOwner with the refusal message.
    static IoError untrusted_owner();

    IoErrorKind kind() const noexcept { return kind_; }
    std::optional<int> os_error() const noexcept { return os_error_; }
    // The attached refusal, recognised by its type whatever the kind.
    const UntrustedOwner* untrusted() const noexcept { return untrusted_ ? &*untrusted_ : nullptr; }

    // For a system error: its description, " (os error ", the number, ")".
    // Otherwise the error's own text (the refusal's message for an untrusted
    // peer).
    std::string to_string() const;

    friend bool operator==(const IoError&, const IoError&) = default;

  private:
    IoError() = default;

    IoErrorKind kind_ = IoErrorKind::Other;
    std::optional<int> os_error_;
    std::string message_;
    std::optional<UntrustedOwner> untrusted_;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// One open connection to the agent: an asynchronous byte stream. Destroying
// it closes the connection. Reads and writes may be pending at the same
// time, one of each. A cancelled read or write throws operation_aborted and
// has transferred nothing.
class Channel {
  public:
    virtual ~Channel() = default;

    // Reads at least one byte into `buffer`; 0 means end of input.
    virtual boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<char> buffer) = 0;
    // Writes some of `data`, returning how many bytes were accepted.
    virtual boost::asio::awaitable<IoResult<std::size_t>> write_some(
        std::span<const char> data) = 0;
    virtual boost::asio::awaitable<IoResult<void>> flush() = 0;
    // Shuts the writing direction down; reading goes on.
    virtual boost::asio::awaitable<IoResult<void>> shutdown_write() = 0;
};

using ChannelPtr = std::unique_ptr<Channel>;

// What opens a connection; the streaming client takes one so another stream
// can stand in.
using Opener = std::function<boost::asio::awaitable<IoResult<ChannelPtr>>()>;

// The service account's user id, looked up afresh; nothing when there is no
// such account or the look-up fails.
std::optional<std::uint32_t> service_account_uid();

using ServiceUidLookup = std::function<std::optional<std::uint32_t>()>;

// The trust rule: root, the caller's own real user id, then the service
// account. The account is looked up only when the first two rules fail.
bool is_trusted_peer(std::uint32_t peer_uid, std::uint32_t own_uid,
                     const ServiceUidLookup& service_uid);

// Connects to kSocketPath and checks the peer. No time limit of its own, beyond kBusyLimit
// for an agent whose backlog stays full.
boost::asio::awaitable<IoResult<ChannelPtr>> open_channel();

// The same at another path, with another service-account look-up; the
// product always uses open_channel().
boost::asio::awaitable<IoResult<ChannelPtr>> open_channel_at(std::string path);
boost::asio::awaitable<IoResult<ChannelPtr>> open_channel_at(std::string path,
                                                             ServiceUidLookup service_uid);

}  // namespace ambrix_ipc::transport
