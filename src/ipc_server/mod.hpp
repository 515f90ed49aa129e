#pragma once

// The local endpoint server: binds the unix socket and serves up to 32
// connections at a time until the service's root token is cancelled; some of
// them are kept for privileged peers and each other user gets a share of the
// rest (Admission). A socket that cannot be bound never stops the service; it
// then runs without the endpoint.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ambrix_core/runtime/cancel.hpp"
#include "config/config.hpp"
#include "ipc_server/admission.hpp"
#include "ipc_server/conn.hpp"
#include "ipc_server/ipc_backend.hpp"
#include "ipc_server/shared_state.hpp"
#include "ipc_server/state_backend.hpp"
#include "ipc_server/unix.hpp"

namespace boost::asio {
class thread_pool;
}
namespace ambrix_core::runtime {
class WorkPools;
}

namespace ambrix_agent::ipc_server {

inline constexpr std::string_view kDefaultSocketPath = "/run/ambrix/agent.sock";
inline constexpr std::size_t kMaxConnections = 32;

struct ServeTimings {
    // Pause after a failed accept, so a lasting error cannot spin the loop.
    std::chrono::milliseconds accept_retry{200};
    // Whether counts of left-out log lines are written on a line of their own when their
    // window ends; false: only the next line of that user carries them.
    bool flush_counts = true;
    conn::Timings conn{};
    Admission::Limits admission{};
};

// `ipc_socket_path`, else the default path.
std::filesystem::path socket_path(const config::AgentConfig& cfg);

// The accept loop: ends only when `token` is cancelled, closing the listener;
// each connection notices the same cancellation and closes without a word.
boost::asio::awaitable<void> serve(std::unique_ptr<IpcListener> listener,
                                   std::shared_ptr<IpcBackend> backend, conn::PushSender push,
                                   std::string agent_version,
                                   ambrix_core::runtime::CancelToken token,
                                   ServeTimings timings = {});

// Binds the socket the configuration names and starts serve() as a detached
// task on `executor`; returns once the bind has succeeded or failed. Does
// nothing when the endpoint is disabled.
void spawn_with(boost::asio::any_io_executor executor, const config::AgentConfig& cfg,
                std::shared_ptr<IpcBackend> backend, conn::PushSender push,
                ambrix_core::runtime::CancelToken token, ServeTimings timings = {});

// The service's endpoint: binds the socket the configuration names and
// serves connections from `state`. Configuration reads and writes run on the
// configuration pool of `pools`, SNMP tests on its probe pool, enrollment on
// `blocking_pool`; pkcheck takes no thread. The endpoint keeps `pools` alive
// while it serves.
void spawn(boost::asio::any_io_executor executor, const config::AgentConfig& cfg,
           std::shared_ptr<backend::SharedState> state, ambrix_core::runtime::CancelToken token,
           boost::asio::thread_pool& blocking_pool,
           std::shared_ptr<ambrix_core::runtime::WorkPools> pools);
// The same with pools of its own.
void spawn(boost::asio::any_io_executor executor, const config::AgentConfig& cfg,
           std::shared_ptr<backend::SharedState> state, ambrix_core::runtime::CancelToken token,
           boost::asio::thread_pool& blocking_pool);
// The same with another SNMP probe.
void spawn(boost::asio::any_io_executor executor, const config::AgentConfig& cfg,
           std::shared_ptr<backend::SharedState> state, ambrix_core::runtime::CancelToken token,
           boost::asio::thread_pool& blocking_pool, backend::ProbeFn probe,
           std::shared_ptr<ambrix_core::runtime::WorkPools> pools);

}  // namespace ambrix_agent::ipc_server
