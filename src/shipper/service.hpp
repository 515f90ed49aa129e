#pragma once

// The service entry: creates and seeds the local endpoint's shared state, starts the endpoint,
// checks an SNMP configuration and runs the mode the identity file allows (not enrolled,
// waiting for an operator, enrolled), restarting the enrolled run after a reconfiguration.
//
//   boost::asio::thread_pool pool(4);
//   auto done = co_await shipper::run_agent(cfg, config_path, root, {.blocking_pool = pool});
//   if (!done) ... print done.error().report(), exit 1 ...

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ambrix_core/error.hpp"
#include "ambrix_core/runtime/cancel.hpp"
#include "ambrix_core/runtime/watch.hpp"
#include "ambrix_ipc/payload.hpp"
#include "config/config.hpp"
#include "shipper/enrolled.hpp"
#include "shipper/env.hpp"

namespace ambrix_agent::shipper {

// Runs until `root` is cancelled (success) or start-up or an enrolled run fails.
boost::asio::awaitable<ambrix_core::Result<void>> run_agent(config::AgentConfig cfg,
                                                            std::filesystem::path config_path,
                                                            ambrix_core::runtime::CancelToken root,
                                                            ServiceEnv env);

// How the not-enrolled mode ended.
struct UnenrolledEnd {
    enum class Kind { Stop, Enrolled, Reconfigure };
    Kind kind = Kind::Stop;
    std::string cloud_url{};  // Enrolled: the address of the enrollment
};

// Not enrolled: hands the process's sampling loop this run's source (outcomes are only logged)
// and serves until a local enrollment, a saved change of the sources (the reconfiguration
// counter, watched on a copy of `reconfig_rx`) or the stop.
boost::asio::awaitable<UnenrolledEnd> run_unenrolled(
    const config::AgentConfig& cfg, const std::filesystem::path& config_path,
    std::shared_ptr<ipc_server::backend::SharedState> shared,
    ambrix_core::runtime::CancelToken root,
    ambrix_core::runtime::WatchReceiver<std::optional<std::string>>& enrolled_rx,
    const ambrix_core::runtime::WatchReceiver<std::uint64_t>& reconfig_rx, RunSources& sources,
    Sampling& sampling);

// An unreadable identity: serves only, until the stop or an enrollment signal.
boost::asio::awaitable<std::optional<std::string>> await_enrollment(
    const config::AgentConfig& cfg, const std::filesystem::path& config_path,
    std::shared_ptr<ipc_server::backend::SharedState> shared,
    ambrix_core::runtime::WatchReceiver<std::optional<std::string>>& enrolled_rx,
    ambrix_core::runtime::CancelToken token, std::string reason);

ambrix_ipc::payload::ServiceStatus unenrolled_status(const config::AgentConfig& cfg,
                                                     std::optional<std::string> unavailable);

// Takes source, snmp, shutdown and branding from `fresh`; everything else stays.
void adopt_hot_reload(config::AgentConfig& running, config::AgentConfig fresh);

// The configuration as the endpoint shows it raw: compact JSON, "{}" if it cannot be written.
std::string config_text(const config::AgentConfig& cfg);

}  // namespace ambrix_agent::shipper
