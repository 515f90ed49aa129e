#pragma once

// One agent per socket and state directory. A second one would bind its own
// socket over the first one's, take every client from it and leave it
// running unreachable (an armed service among them), so the start refuses
// when another agent is found: one that holds the lock beside the outbox or
// the one beside the socket, or one that answers on the socket path. A socket file with nothing
// behind it is left for the bind, which replaces it.

#include <filesystem>

#include "ambrix_core/error.hpp"
#include "config/config.hpp"

namespace ambrix_agent::ipc_server {

// The lock of the state directory, held until it is destroyed.
class InstanceLock {
  public:
    InstanceLock() = default;
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    ~InstanceLock();

    // Whether the outbox's lock is held (none when the lock file could not be made).
    bool held() const { return fd_ >= 0; }
    // Whether the socket's lock is held.
    bool holds_socket() const { return socket_fd_ >= 0; }

  private:
    friend ambrix_core::Result<InstanceLock> claim_instance(const config::AgentConfig& cfg);
    int fd_ = -1;
    int socket_fd_ = -1;
};

// The lock file beside the outbox.
std::filesystem::path instance_lock_path(const config::AgentConfig& cfg);
// The lock file beside the socket: two agents with different outboxes and one socket path
// cannot both pass the probe of the socket before either has bound it.
std::filesystem::path socket_lock_path(const config::AgentConfig& cfg);

// Takes the lock and looks at the socket path; an error when another agent
// is running. A lock file that cannot be made is logged and skipped.
ambrix_core::Result<InstanceLock> claim_instance(const config::AgentConfig& cfg);

}  // namespace ambrix_agent::ipc_server
