#include "ambrix_ipc/transport.hpp"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transport_io.hpp"

namespace ambrix_ipc::transport {

namespace asio = boost::asio;
using stream = asio::local::stream_protocol;

namespace {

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

class SocketChannel final : public Channel {
  public:
    explicit SocketChannel(stream::socket socket) : socket_(std::move(socket)) {}

    asio::awaitable<IoResult<std::size_t>> read_some(std::span<char> buffer) override {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) co_return std::size_t{0};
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

    asio::awaitable<IoResult<void>> shutdown_write() override {
        boost::system::error_code ec;
        socket_.shutdown(stream::socket::shutdown_send, ec);
        if (ec) co_return std::unexpected(detail::from_error_code(ec));
        co_return IoResult<void>{};
    }

  private:
    stream::socket socket_;
};

// Connects `socket`. A listener whose backlog is full answers EAGAIN at once: that means busy,
// not absent, and the connect is tried again after a short pause, for up to kBusyLimit. The
// socket is connected only when the kernel says it has a peer.
asio::awaitable<IoResult<void>> connect_unless_busy(stream::socket& socket,
                                                    const stream::endpoint& endpoint) {
    boost::system::error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) co_return std::unexpected(detail::from_error_code(ec));
    const auto give_up = std::chrono::steady_clock::now() + kBusyLimit;
    auto pause = std::chrono::milliseconds(2);
    asio::steady_timer timer(socket.get_executor());
    for (;;) {
        const int rc = ::connect(socket.native_handle(), endpoint.data(),
                                 static_cast<socklen_t>(endpoint.size()));
        const int err = rc == 0 ? 0 : errno;
        if (rc == 0) break;
        if (err == EINTR) continue;
        if (err == EINPROGRESS) {
            auto [wait_ec] = co_await socket.async_wait(stream::socket::wait_write,
                                                        asio::as_tuple(asio::use_awaitable));
            throw_if_aborted(wait_ec);
            if (wait_ec) co_return std::unexpected(detail::from_error_code(wait_ec));
            int so_error = 0;
            socklen_t so_len = sizeof so_error;
            if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0)
                so_error = errno;
            if (so_error != 0) co_return std::unexpected(IoError::from_os(so_error));
            break;
        }
        if (err != EAGAIN || std::chrono::steady_clock::now() >= give_up) {
            co_return std::unexpected(IoError::from_os(err));
        }
        timer.expires_after(pause);
        auto [timer_ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        throw_if_aborted(timer_ec);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    sockaddr_un peer{};
    socklen_t peer_len = sizeof peer;
    if (::getpeername(socket.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
        co_return std::unexpected(IoError::from_os(errno));
    }
    co_return IoResult<void>{};
}

}  // namespace

std::string UntrustedOwner::debug() const {
    return "UntrustedOwner(" + quoted(message_) + ")";
}

IoError IoError::from_os(int error_number) {
    IoError e;
    e.kind_ = kind_of_errno(error_number);
    e.os_error_ = error_number;
    return e;
}

IoError IoError::untrusted_owner() {
    IoError e;
    e.kind_ = IoErrorKind::PermissionDenied;
    e.untrusted_.emplace(std::string(kUntrustedOwnerMessage));
    return e;
}

std::string IoError::to_string() const {
    if (os_error_) {
        return std::system_category().message(*os_error_) + " (os error " +
               std::to_string(*os_error_) + ")";
    }
    if (untrusted_) return untrusted_->to_string();
    return message_;
}

std::optional<std::uint32_t> service_account_uid() {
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
    if (peer_uid == 0 || peer_uid == own_uid) return true;
    if (!service_uid) return false;
    const auto account = service_uid();
    return account && *account == peer_uid;
}

asio::awaitable<IoResult<ChannelPtr>> open_channel() {
    return open_channel_at(std::string(kSocketPath));
}

asio::awaitable<IoResult<ChannelPtr>> open_channel_at(std::string path) {
    return open_channel_at(std::move(path), service_account_uid);
}

asio::awaitable<IoResult<ChannelPtr>> open_channel_at(std::string path,
                                                      ServiceUidLookup service_uid) {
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

    if (!is_trusted_peer(static_cast<std::uint32_t>(cred.uid), static_cast<std::uint32_t>(getuid()),
                         service_uid)) {
        co_return std::unexpected(IoError::untrusted_owner());
    }
    co_return ChannelPtr(std::make_unique<SocketChannel>(std::move(socket)));
}

// ---------------------------------------------------------------- shared I/O

namespace detail {

IoError from_error_code(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return IoError::from_os(ec.value());
    return IoError(IoErrorKind::Other, ec.message());
}

asio::awaitable<IoResult<void>> write_all(Channel& channel, std::string_view data) {
    while (!data.empty()) {
        auto n = co_await channel.write_some(std::span<const char>(data.data(), data.size()));
        if (!n) co_return std::unexpected(std::move(n.error()));
        if (*n == 0) co_return std::unexpected(IoError(IoErrorKind::WriteZero, "write zero"));
        data.remove_prefix(*n);
    }
    co_return IoResult<void>{};
}

}  // namespace detail

}  // namespace ambrix_ipc::transport
