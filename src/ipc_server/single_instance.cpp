#include "ipc_server/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "ambrix_core/log.hpp"
#include "ipc_server/mod.hpp"

namespace ambrix_agent::ipc_server {

namespace log = ambrix_core::log;
using ambrix_core::Error;
using ambrix_core::Result;

namespace {

constexpr std::string_view kTarget = "ambrix_agent::ipc_server";
constexpr std::string_view kAlreadyRunning = "another ambrix-agent is already running";

// Whether a process listens on the socket at `path`. A connect that is
// refused (or finds no socket) means a file left behind by an earlier run.
bool something_answers(const std::filesystem::path& path) {
    sockaddr_un addr{};
    if (path.native().size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int err = errno;
    ::close(fd);
    // A full backlog still means a listener.
    return rc == 0 || err == EAGAIN || err == EINPROGRESS;
}

// Takes an exclusive lock on the file at `path`: its descriptor; -1 when another process holds
// it (`busy` set), or with a warning when the file cannot be made or locked.
int take_lock(const std::filesystem::path& path, bool& busy) {
    busy = false;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        const int err = errno;
        log::warn(kTarget, "could not open the instance lock; a second agent would go unnoticed",
                  {{"path", path}, {"error", std::string(std::strerror(err))}});
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
            busy = true;
        } else {
            log::warn(kTarget,
                      "could not take the instance lock; a second agent would go unnoticed",
                      {{"path", path}, {"error", std::string(std::strerror(err))}});
        }
        return -1;
    }
    return fd;
}

}  // namespace

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), socket_fd_(std::exchange(other.socket_fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        if (socket_fd_ >= 0) ::close(socket_fd_);
        fd_ = std::exchange(other.fd_, -1);
        socket_fd_ = std::exchange(other.socket_fd_, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    // The locks go with the descriptors.
    if (fd_ >= 0) ::close(fd_);
    if (socket_fd_ >= 0) ::close(socket_fd_);
}

std::filesystem::path instance_lock_path(const config::AgentConfig& cfg) {
    std::filesystem::path p = cfg.resolved_buffer_path();
    p += ".lock";
    return p;
}

std::filesystem::path socket_lock_path(const config::AgentConfig& cfg) {
    std::filesystem::path p = socket_path(cfg);
    p += ".lock";
    return p;
}

Result<InstanceLock> claim_instance(const config::AgentConfig& cfg) {
    const auto lock_path = instance_lock_path(cfg);
    InstanceLock lock;
    bool busy = false;
    lock.fd_ = take_lock(lock_path, busy);
    if (busy) {
        return std::unexpected(
            Error(std::string(kAlreadyRunning), {fmt::format("it holds {}", lock_path.string())}));
    }

    if (cfg.ipc_enabled) {
        const auto path = socket_path(cfg);
        const auto socket_lock = socket_lock_path(cfg);
        // The same file when the outbox and the socket share a name: already held.
        if (socket_lock != lock_path) {
            lock.socket_fd_ = take_lock(socket_lock, busy);
            if (busy) {
                return std::unexpected(Error(std::string(kAlreadyRunning),
                                             {fmt::format("it holds {}", socket_lock.string())}));
            }
        }
        if (something_answers(path)) {
            return std::unexpected(Error(std::string(kAlreadyRunning),
                                         {fmt::format("a service answers on {}", path.string())}));
        }
    }
    return lock;
}

}  // namespace ambrix_agent::ipc_server
