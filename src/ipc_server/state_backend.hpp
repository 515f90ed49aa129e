#pragma once

// The endpoint's operations on the shared state: queries answered from it,
// UPS commands and countdown answers handed to the service loops through its
// queues, configuration edits under the configuration lock and enrollments
// under the enrollment lock.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ambrix_ipc/config.hpp"
#include "client/http.hpp"
#include "config/config.hpp"
#include "ipc_server/ipc_backend.hpp"
#include "ipc_server/shared_state.hpp"
#include "snmp_probe/probe.hpp"

namespace boost::asio {
class thread_pool;
}

namespace ambrix_agent::ipc_server::backend {

struct BackendTimings {
    // How long a UPS command or a notice query waits for the service loop.
    std::chrono::milliseconds reply{10'000};
    // An SNMP test: each request, and the whole probe.
    std::chrono::milliseconds probe_request = snmp_probe::kEndpointRequestTimeout;
    std::chrono::milliseconds probe_overall = snmp_probe::kEndpointOuterDeadline;
    // The enrollment request.
    client::HttpTimings enroll{};
};

// An SNMP probe of one target with a per-request time-out under an outer
// deadline; a version 3 target is answered VersionUnsupported unasked. A
// target without a community is probed with `default_community`.
using ProbeFn = std::function<boost::asio::awaitable<ambrix_ipc::config::SnmpProbeResult>(
    config::SnmpTarget target, std::string default_community, std::chrono::milliseconds per_request,
    std::chrono::milliseconds deadline)>;

// snmp_probe::probe_with_params on `blocking_pool`.
ProbeFn snmp_probe_on(boost::asio::thread_pool& blocking_pool);

class StateBackend final : public IpcBackend {
  public:
    // Without a probe, SNMP tests use snmp_probe_on(blocking_pool); without an
    // environment lookup, the process environment. Configuration reads and
    // writes (an enrollment's saves among them) run on `config_pool`, the
    // enrollment's cloud request on `cloud_pool`; each else on `blocking_pool`.
    StateBackend(std::shared_ptr<SharedState> state, boost::asio::thread_pool& blocking_pool,
                 ProbeFn probe = {}, BackendTimings timings = {}, config::EnvLookup env = {},
                 boost::asio::thread_pool* config_pool = nullptr,
                 std::shared_ptr<const void> keep_alive = nullptr,
                 boost::asio::thread_pool* cloud_pool = nullptr);

    boost::asio::awaitable<std::vector<DeviceView>> snapshot() override;
    boost::asio::awaitable<ServiceStatus> service_status() override;
    boost::asio::awaitable<std::string> config_raw() override;
    boost::asio::awaitable<Outcome> send_command(std::string device_uid,
                                                 std::uint8_t kind) override;
    boost::asio::awaitable<void> audit_denied_command(std::uint32_t uid, std::string device_uid,
                                                      std::uint8_t kind) override;
    boost::asio::awaitable<WarnOutcome> enroll(std::string blob) override;
    boost::asio::awaitable<std::expected<ambrix_ipc::config::ConfigView, std::string>> config_view()
        override;
    boost::asio::awaitable<WarnOutcome> set_config(
        const ambrix_ipc::config::ConfigPatch& patch) override;
    boost::asio::awaitable<std::expected<ambrix_ipc::config::SnmpProbeResult, std::string>>
    test_snmp_target(const ambrix_ipc::config::SnmpTargetPatch& target,
                     std::string based_on) override;
    boost::asio::awaitable<Outcome> answer_shutdown(std::uint64_t episode, bool defer,
                                                    std::uint32_t peer_uid) override;
    boost::asio::awaitable<std::expected<std::optional<ShutdownNotice>, std::string>>
    shutdown_notice() override;

  private:
    std::shared_ptr<SharedState> state_;
    boost::asio::thread_pool& pool_;
    boost::asio::thread_pool& config_pool_;
    boost::asio::thread_pool& cloud_pool_;
    std::shared_ptr<const void> keep_alive_;  // what owns the pools, if not the caller
    ProbeFn probe_;
    BackendTimings timings_;
    config::EnvLookup env_;
};

// The texts the operations answer with.
inline constexpr std::string_view kNotYetEnrolled =
    "l'agente non è ancora connesso al cloud: riprovare tra poco";
inline constexpr std::string_view kCommandChannelGone =
    "il canale dei comandi locali non è più attivo";
inline constexpr std::string_view kCommandUnanswered = "the agent did not answer the command";
inline constexpr std::string_view kReplyTimedOut = "timeout: the agent did not answer in time";
inline constexpr std::string_view kNoShutdownToAnswer =
    "No shutdown is running that could be postponed.";
inline constexpr std::string_view kNoSupervisor =
    "The service has no shutdown supervisor running yet: try again shortly.";
inline constexpr std::string_view kRequestUnanswered = "the agent did not answer the request";
inline constexpr std::string_view kConfigUnreachable =
    "The configuration is not reachable from here.";
inline constexpr std::string_view kCannotAttach = "This agent cannot be attached from here.";

}  // namespace ambrix_agent::ipc_server::backend
