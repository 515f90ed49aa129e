#include "ipc_server/unix.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ambrix_core/text.hpp"

namespace ambrix_agent::ipc_server {

namespace asio = boost::asio;
using stream = asio::local::stream_protocol;
using ambrix_ipc::transport::IoErrorKind;

namespace {

// Fixed on purpose: an entry that does not fit is treated as absent.
constexpr std::size_t kLookupBuffer = 4096;
constexpr int kBacklog = 128;

IoError io_error(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return IoError::from_os(ec.value());
    return IoError(IoErrorKind::Other, ec.message());
}

void throw_if_aborted(const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// One accepted connection as a byte stream.
class ServerChannel final : public ambrix_ipc::transport::Channel {
  public:
    explicit ServerChannel(stream::socket socket) : socket_(std::move(socket)) {}

    asio::awaitable<IoResult<std::size_t>> read_some(std::span<char> buffer) override {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) co_return std::size_t{0};
        throw_if_aborted(ec);
        if (ec) co_return std::unexpected(io_error(ec));
        co_return n;
    }

    asio::awaitable<IoResult<std::size_t>> write_some(std::span<const char> data) override {
        auto [ec, n] = co_await socket_.async_write_some(asio::buffer(data.data(), data.size()),
                                                         asio::as_tuple(asio::use_awaitable));
        throw_if_aborted(ec);
        if (ec) co_return std::unexpected(io_error(ec));
        co_return n;
    }

    // Writes go straight to the socket.
    asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }

    asio::awaitable<IoResult<void>> shutdown_write() override {
        boost::system::error_code ec;
        socket_.shutdown(stream::socket::shutdown_send, ec);
        if (ec) co_return std::unexpected(io_error(ec));
        co_return IoResult<void>{};
    }

  private:
    stream::socket socket_;
};

// Sets the mode of the socket file we just bound without following a link:
// in a directory others can write, the name may have been swapped for a
// link (or another file) since the bind.
IoResult<void> chmod_socket(const std::filesystem::path& path, mode_t mode) {
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::from_os(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(IoError::from_os(err));
    }
    if (!S_ISSOCK(st.st_mode)) {
        ::close(fd);
        return std::unexpected(
            IoError(IoErrorKind::Other, "the socket path no longer names the bound socket"));
    }
    // The file the descriptor holds, whatever the name now points to.
    const std::string self = fmt::format("/proc/self/fd/{}", fd);
    const int rc = ::chmod(self.c_str(), mode);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(IoError::from_os(err));
    return {};
}

}  // namespace

// ---------------------------------------------------------------- peers

std::optional<GroupEntry> lookup_group(const std::string& name) {
    std::vector<char> buffer(kLookupBuffer, 0);
    group entry{};
    group* found = nullptr;
    if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        return std::nullopt;
    }
    GroupEntry out;
    out.gid = static_cast<std::uint32_t>(found->gr_gid);
    for (char** m = found->gr_mem; m && *m; ++m) {
        std::string_view member(*m);
        if (ambrix_core::text::is_valid_utf8(member)) out.members.emplace_back(member);
    }
    return out;
}

std::optional<std::string> lookup_user_name(std::uint32_t uid) {
    std::vector<char> buffer(kLookupBuffer, 0);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        !found || !found->pw_name) {
        return std::nullopt;
    }
    std::string_view name(found->pw_name);
    if (!ambrix_core::text::is_valid_utf8(name)) return std::nullopt;
    return std::string(name);
}

bool privileged_by_group(std::uint32_t gid, const std::optional<GroupEntry>& group,
                         const std::optional<std::string>& user_name) {
    if (!group) return false;
    if (gid == group->gid) return true;
    if (!user_name) return false;
    for (const auto& member : group->members) {
        if (member == *user_name) return true;
    }
    return false;
}

namespace {

bool privileged_peer(std::uint32_t uid, std::uint32_t gid, const std::string& group_name) {
    if (uid == 0) return true;
    auto group = lookup_group(group_name);
    return group && privileged_by_group(gid, group, lookup_user_name(uid));
}

}  // namespace

PeerIdentity identify_peer(std::uint32_t uid, std::uint32_t gid, std::int32_t pid,
                           const std::string& group_name) {
    PeerIdentity peer;
    peer.who = fmt::format("uid={} gid={}", uid, gid);
    peer.uid = uid;
    if (pid > 0) peer.subject = polkit::subject_of(pid, uid);
    peer.privileged = privileged_peer(uid, gid, group_name);
    return peer;
}

// ---------------------------------------------------------------- listener

struct UnixIpcListener::Impl {
    stream::acceptor acceptor;
    std::string group_name;
    AdmissionPrecheck refused{};
};

UnixIpcListener::UnixIpcListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UnixIpcListener::~UnixIpcListener() = default;

IoResult<std::unique_ptr<UnixIpcListener>> UnixIpcListener::bind(asio::any_io_executor executor,
                                                                 const std::filesystem::path& path,
                                                                 std::string group_name) {
    // Only a socket left by an earlier run is cleared away; a mistaken path
    // must never delete the file that happens to be there.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return std::unexpected(IoError::from_os(errno));
        }
    }

    stream::endpoint endpoint;
    try {
        endpoint = stream::endpoint(path.native());
    } catch (const boost::system::system_error& e) {
        return std::unexpected(io_error(e.code()));
    }

    auto impl = std::make_unique<Impl>(Impl{stream::acceptor(executor), std::move(group_name)});
    boost::system::error_code ec;
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(kBacklog, ec);
    if (ec) return std::unexpected(io_error(ec));

    if (auto mode = chmod_socket(path, 0666); !mode) {
        impl->acceptor.close(ec);
        return std::unexpected(std::move(mode.error()));
    }
    return std::unique_ptr<UnixIpcListener>(new UnixIpcListener(std::move(impl)));
}

asio::awaitable<IoResult<Accepted>> UnixIpcListener::accept() {
    auto [ec, socket] = co_await impl_->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    throw_if_aborted(ec);
    if (ec) co_return std::unexpected(io_error(ec));
    co_return identify(std::move(socket));
}

std::optional<IoResult<Accepted>> UnixIpcListener::try_accept() {
    boost::system::error_code ec;
    impl_->acceptor.non_blocking(true, ec);
    if (ec) return std::nullopt;
    stream::socket socket(impl_->acceptor.get_executor());
    impl_->acceptor.accept(socket, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
    if (ec) return IoResult<Accepted>(std::unexpect, io_error(ec));
    return identify(std::move(socket));
}

void UnixIpcListener::skip_identifying(AdmissionPrecheck refused) {
    impl_->refused = std::move(refused);
}

IoResult<Accepted> UnixIpcListener::identify(stream::socket socket) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return std::unexpected(IoError::from_os(errno));  // the socket closes here
    }
    const auto uid = static_cast<std::uint32_t>(cred.uid);
    const auto gid = static_cast<std::uint32_t>(cred.gid);
    const AdmissionPrecheck& check = impl_->refused;
    const auto unprivileged_refused = [&] {
        return check.unprivileged_refused && check.unprivileged_refused(uid);
    };
    Accepted out;
    out.peer.who = fmt::format("uid={} gid={}", uid, gid);
    out.peer.uid = uid;
    // Only what refuses every peer is decided before the peer is known: privilege belongs to
    // the connection (its process's group), not to the user.
    if (check.full && check.full()) {
        out.refused = true;  // no stream: the socket closes here
        return out;
    }
    // A peer that has already hung up without a word needs no answer and no look-ups: a
    // connect-and-hang-up loop would otherwise keep the backlog full in front of everyone else.
    // Beyond its user's share such a loop is still a crowd, and is refused as one.
    char first = 0;
    if (::recv(socket.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
        (unprivileged_refused() ? out.refused : out.gone) = true;  // no stream either way
        return out;
    }
    out.peer.privileged = privileged_peer(uid, gid, impl_->group_name);
    if (!out.peer.privileged && unprivileged_refused()) {
        out.refused = true;  // refused without its polkit subject
        return out;
    }
    if (cred.pid > 0)
        out.peer.subject = polkit::subject_of(static_cast<std::int32_t>(cred.pid), uid);
    out.stream = std::make_unique<ServerChannel>(std::move(socket));
    return out;
}

}  // namespace ambrix_agent::ipc_server
