#pragma once

// One run of the enrolled mode: builds source, outbox, cloud client, command processor and the
// channels to the local endpoint, runs the cloud loop beside the sampling task and the
// reconfiguration watcher, and joins every task before it returns.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "ambrix_core/error.hpp"
#include "ambrix_core/runtime/cancel.hpp"
#include "ambrix_core/runtime/watch.hpp"
#include "config/config.hpp"
#include "identity/identity.hpp"
#include "ipc_server/shared_state.hpp"
#include "shipper/env.hpp"

namespace ambrix_agent::source {
class Source;
}

namespace ambrix_agent::shipper {

class Sampling;

// The source of every run of one service process. The USB driver opens its device once per
// process, so a USB source is built once and handed to every later run while the configured
// source stays usb; it is dropped when a run is given another source, and with this object.
// Other sources are built anew for each run.
class RunSources {
  public:
    RunSources(boost::asio::thread_pool& pool, SourceFactory factory);

    // The source for a run of `cfg`, built on the blocking pool when it is built (an SNMP
    // source resolves its targets as it is built).
    boost::asio::awaitable<std::shared_ptr<source::Source>> for_run(
        const config::AgentConfig& cfg, const std::filesystem::path& config_path);

  private:
    boost::asio::thread_pool& pool_;
    SourceFactory factory_;
    std::shared_ptr<source::Source> usb_;
};

enum class EnrolledRunEnd { Stop, Reconfigure };

// `previous_source` is the source of the run before a reconfiguration (none on a first run);
// `reconfig_rx` is the mode loop's receiver, copied for the run's watcher. `sampling` is the
// process's sampling loop: the run hands it its source and telemetry (so outcomes are recorded
// in the run's outbox) and takes the telemetry back as it ends.
boost::asio::awaitable<ambrix_core::Result<EnrolledRunEnd>> run_enrolled(
    identity::Identity identity, config::AgentConfig cfg, std::filesystem::path config_path,
    std::optional<config::SourceKind> previous_source, ambrix_core::runtime::CancelToken root,
    std::shared_ptr<ipc_server::backend::SharedState> shared,
    const ambrix_core::runtime::WatchReceiver<std::uint64_t>& reconfig_rx, const ServiceEnv& env,
    RunSources& sources, Sampling& sampling);

// The stored service status, else what the endpoint answers before any is stored.
boost::asio::awaitable<ipc_server::backend::ServiceStatus> current_status(
    ipc_server::backend::SharedState& shared);

}  // namespace ambrix_agent::shipper
