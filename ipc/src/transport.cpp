/*
 * Opens a unix-socket channel to the agent and wraps it as a Channel. open_channel_at connects
 * through connect_unless_busy, which falls back to a blocking connect on a thread of its own when
 * the listener's backlog is full. It then reads the peer's credentials and keeps the connection
 * only for root, the same user or the service account. errno and Asio errors become an IoError
 * with a kind, while cancelled reads, writes and waits throw instead. write_all loops write_some
 * for the shared request code.
 */
#include "ambrix_ipc/transport.hpp"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ambrix_core/runtime/oneshot.hpp"
#include "transport_io.hpp"

namespace ambrix_ipc::transport {

namespace asio = boost::asio;
using stream = asio::local::stream_protocol;

namespace {

// Only the errnos listed get a kind of their own; any other is Other, and from_os still keeps the
// number.
IoErrorKind kind_of_errno(int error_number) {
    switch (error_number) {
        case ENOENT:
            return IoErrorKind::NotFound;
        case EACCES:
        case EPERM:
            return IoErrorKind::PermissionDenied;
        case ECONNREFUSED:
            return IoErrorKind::ConnectionRefused;
        case ECONNRESET:
            return IoErrorKind::ConnectionReset;
        case EPIPE:
            return IoErrorKind::BrokenPipe;
        case ETIMEDOUT:
            return IoErrorKind::TimedOut;
        default:
            return IoErrorKind::Other;
    }
}

// Only quote and backslash are escaped, so a"b becomes "a\"b".
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// A cancelled read or write ends by throwing, as use_awaitable does, so a
// race can tell a lost branch from one that failed.
void throw_if_aborted(const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// Owns the connected socket, which closes when the channel is destroyed.
class SocketChannel final : public Channel {
  public:
    explicit SocketChannel(stream::socket socket) : socket_(std::move(socket)) {}

    asio::awaitable<IoResult<std::size_t>> read_some(std::span<char> buffer) override {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                        asio::as_tuple(asio::use_awaitable));
        // An orderly end of input is reported as zero bytes, which LineReader::fill takes as end
        // of input.
        if (ec == asio::error::eof) co_return std::size_t{0};
        // This check must come before the generic error, or a cancellation would look like an
        // ordinary failure.
        throw_if_aborted(ec);
        if (ec) co_return std::unexpected(detail::from_error_code(ec));
        co_return n;
    }

    asio::awaitable<IoResult<std::size_t>> write_some(std::span<const char> data) override {
        auto [ec, n] = co_await socket_.async_write_some(asio::buffer(data.data(), data.size()),
                                                         asio::as_tuple(asio::use_awaitable));
        throw_if_aborted(ec);
        if (ec) co_return std::unexpected(detail::from_error_code(ec));
        co_return n;
    }

    // Every write reaches the socket at once; there is nothing to flush.
    asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }

    // A half-close: the peer sees end of input while this side can still read answers.
    asio::awaitable<IoResult<void>> shutdown_write() override {
        boost::system::error_code ec;
        socket_.shutdown(stream::socket::shutdown_send, ec);
        if (ec) co_return std::unexpected(detail::from_error_code(ec));
        co_return IoResult<void>{};
    }

  private:
    stream::socket socket_;
};

// A descriptor that is closed unless someone takes it.
class OwnedFd {
  public:
    // -1 means nothing is owned.
    explicit OwnedFd(int fd = -1) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // Swapping hands the descriptor held here to other, which closes it when destroyed.
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~OwnedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    // After this the caller must close the descriptor.
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// The outcome of a connect that waited for room in the backlog.
struct WaitedConnect {
    OwnedFd fd;
    // The errno of the failed socket or connect, or 0 on success; on failure an opened fd closes
    // with the struct.
    int error = 0;
};

// Connects a new socket to `address`, waiting in the kernel's queue of connectors for room in a
// full backlog, for at most `limit`; on a thread of its own, since such a connect blocks.
asio::awaitable<IoResult<OwnedFd>> connect_in_turn(const sockaddr_un& address, socklen_t length,
                                                   std::chrono::milliseconds limit) {
    // The thread sends its outcome through this channel, and the coroutine waits on rx without
    // blocking the executor.
    auto [tx, rx] = ambrix_core::runtime::oneshot<WaitedConnect>();
    // address is captured by value because the detached thread can outlive this coroutine's frame.
    auto wait = [tx = std::move(tx), address, length, limit]() mutable {
        WaitedConnect out;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            out.error = errno;
        } else {
            out.fd = OwnedFd(fd);
            timeval tv{};
            // The send time-out bounds the blocking connect's wait; for example 2500 ms gives
            // tv_sec 2 and tv_usec 500000.
            tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
            tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
            (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
            // EINTR is retried. EISCONN on a retry means the interrupted connect already
            // completed, so it counts as success.
            while (rc != 0 && errno == EINTR) {
                rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
                if (rc != 0 && errno == EISCONN) rc = 0;
            }
            out.error = rc == 0 ? 0 : errno;
        }
        (void)tx.send(std::move(out));  // closed here when nobody waits any more
    };
    try {
        // Detached, so cancelling this coroutine never waits on a blocked connect.
        std::thread(std::move(wait)).detach();
    } catch (const std::system_error& e) {
        co_return std::unexpected(IoError::from_os(e.code().value()));
    }
    auto got = co_await rx.recv();
    // The sender went away without sending, which is reported as EAGAIN, the busy code.
    if (!got) co_return std::unexpected(IoError::from_os(EAGAIN));
    if (got->error != 0) co_return std::unexpected(IoError::from_os(got->error));
    co_return std::move(got->fd);
}

// Connects `socket`. A listener whose backlog is full answers a non-blocking connect with
// EAGAIN: that means busy, not absent, and the connect waits its turn among the connectors for
// up to kBusyLimit. The socket is connected only when the kernel says it has a peer.
asio::awaitable<IoResult<void>> connect_unless_busy(stream::socket& socket,
                                                    const stream::endpoint& endpoint) {
    boost::system::error_code ec;
    // The second call runs only if the open succeeded, since both share ec.
    socket.open(endpoint.protocol(), ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) co_return std::unexpected(detail::from_error_code(ec));
    int rc = 0;
    do {
        rc = ::connect(socket.native_handle(), endpoint.data(),
                       static_cast<socklen_t>(endpoint.size()));
    } while (rc != 0 && errno == EINTR);
    const int err = rc == 0 ? 0 : errno;
    // EAGAIN from this non-blocking connect means the backlog is full.
    if (err == EAGAIN) {
        sockaddr_un address{};
        // The endpoint's bytes are copied, capped at the struct's size; the real length is passed
        // separately.
        std::memcpy(&address, endpoint.data(), std::min(sizeof address, endpoint.size()));
        auto waited =
            co_await connect_in_turn(address, static_cast<socklen_t>(endpoint.size()), kBusyLimit);
        if (!waited) co_return std::unexpected(std::move(waited.error()));
        // The socket that got EAGAIN is closed and replaced by the waited descriptor, made
        // non-blocking again for Asio.
        socket.close(ec);
        socket.assign(endpoint.protocol(), waited->release(), ec);
        if (!ec) socket.non_blocking(true, ec);
        if (ec) co_return std::unexpected(detail::from_error_code(ec));
    } else if (err == EINPROGRESS) {
        auto [wait_ec] = co_await socket.async_wait(stream::socket::wait_write,
                                                    asio::as_tuple(asio::use_awaitable));
        throw_if_aborted(wait_ec);
        if (wait_ec) co_return std::unexpected(detail::from_error_code(wait_ec));
        int so_error = 0;
        socklen_t so_len = sizeof so_error;
        // If getsockopt itself fails, its errno stands for the connect's error.
        if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0)
            so_error = errno;
        if (so_error != 0) co_return std::unexpected(IoError::from_os(so_error));
    } else if (err != 0) {
        co_return std::unexpected(IoError::from_os(err));
    }
    sockaddr_un peer{};
    socklen_t peer_len = sizeof peer;
    // getpeername fails when the socket has no peer, so this confirms the connect really
    // succeeded.
    if (::getpeername(socket.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
        co_return std::unexpected(IoError::from_os(errno));
    }
    co_return IoResult<void>{};
}

}  // namespace

// For example, a message a"b gives UntrustedOwner("a\"b").
std::string UntrustedOwner::debug() const {
    return "UntrustedOwner(" + quoted(message_) + ")";
}

// The raw number is kept so that to_string can print the system's text for it.
IoError IoError::from_os(int error_number) {
    IoError e;
    e.kind_ = kind_of_errno(error_number);
    e.os_error_ = error_number;
    return e;
}

// No os error is set, so to_string falls through to the untrusted message.
IoError IoError::untrusted_owner() {
    IoError e;
    e.kind_ = IoErrorKind::PermissionDenied;
    e.untrusted_.emplace(std::string(kUntrustedOwnerMessage));
    return e;
}

// Precedence is os error, then the untrusted message, then message_. On Linux, ENOENT gives "No
// such file or directory (os error 2)".
std::string IoError::to_string() const {
    if (os_error_) {
        return std::system_category().message(*os_error_) + " (os error " +
               std::to_string(*os_error_) + ")";
    }
    if (untrusted_) return untrusted_->to_string();
    return message_;
}

std::optional<std::uint32_t> service_account_uid() {
    // Scratch space for the strings getpwnam_r fills in.
    std::vector<char> work(4096);
    passwd entry{};
    passwd* found = nullptr;
    const std::string name(kServiceAccount);
    // Not retried with a larger buffer: an entry that does not fit counts as
    // no account.
    if (getpwnam_r(name.c_str(), &entry, work.data(), work.size(), &found) != 0 || !found) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(found->pw_uid);
}

bool is_trusted_peer(std::uint32_t peer_uid, std::uint32_t own_uid,
                     const ServiceUidLookup& service_uid) {
    // Root and the caller's own uid are accepted without looking up the service account.
    if (peer_uid == 0 || peer_uid == own_uid) return true;
    // An empty lookup makes only those two uids trusted; otherwise the lookup runs only when
    // needed.
    if (!service_uid) return false;
    const auto account = service_uid();
    return account && *account == peer_uid;
}

asio::awaitable<IoResult<ChannelPtr>> open_channel() {
    return open_channel_at(std::string(kSocketPath));
}

asio::awaitable<IoResult<ChannelPtr>> open_channel_at(std::string path) {
    // The default lookup finds the service account by name in the password database.
    return open_channel_at(std::move(path), service_account_uid);
}

asio::awaitable<IoResult<ChannelPtr>> open_channel_at(std::string path,
                                                      ServiceUidLookup service_uid) {
    // The socket uses the executor this coroutine runs on.
    auto executor = co_await asio::this_coro::executor;
    stream::socket socket(executor);

    stream::endpoint endpoint;
    try {
        endpoint = stream::endpoint(path);
    } catch (const boost::system::system_error& e) {
        // A path too long for a socket address.
        co_return std::unexpected(detail::from_error_code(e.code()));
    }

    auto connected = co_await connect_unless_busy(socket, endpoint);
    if (!connected) co_return std::unexpected(std::move(connected.error()));

    // SO_PEERCRED gives the credentials the listening process had when it called listen.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        const int err = errno;
        co_return std::unexpected(IoError::from_os(err));  // the socket closes on return
    }
    // Credentials of nobody: the socket is not connected after all, whatever connect said.
    if (cred.pid == 0 && cred.uid == static_cast<uid_t>(-1)) {
        co_return std::unexpected(IoError::from_os(ENOTCONN));
    }

    // Nothing has been written yet, so an untrusted listener sees the client close without sending
    // a byte.
    if (!is_trusted_peer(static_cast<std::uint32_t>(cred.uid), static_cast<std::uint32_t>(getuid()),
                         service_uid)) {
        co_return std::unexpected(IoError::untrusted_owner());
    }
    // On every earlier return the local socket closes the connection; here it moves into the
    // channel.
    co_return ChannelPtr(std::make_unique<SocketChannel>(std::move(socket)));
}

// ---------------------------------------------------------------- shared I/O

namespace detail {

// Only system-category codes carry an errno; any other keeps Asio's message under Other.
IoError from_error_code(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return IoError::from_os(ec.value());
    return IoError(IoErrorKind::Other, ec.message());
}

// data shrinks by each accepted count: 10 bytes taken as 6 and then 4 end the loop.
asio::awaitable<IoResult<void>> write_all(Channel& channel, std::string_view data) {
    while (!data.empty()) {
        auto n = co_await channel.write_some(std::span<const char>(data.data(), data.size()));
        if (!n) co_return std::unexpected(std::move(n.error()));
        // A write that accepts nothing would loop forever, so it fails as WriteZero.
        if (*n == 0) co_return std::unexpected(IoError(IoErrorKind::WriteZero, "write zero"));
        data.remove_prefix(*n);
    }
    co_return IoResult<void>{};
}

}  // namespace detail

}  // namespace ambrix_ipc::transport
