#pragma once

// What the service needs from the process that runs it: the blocking pools, the timings of its
// loops (tests shorten them), its clock and the halt that powers the host off.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "ambrix_core/runtime/cancel.hpp"
#include "ambrix_core/runtime/pools.hpp"
#include "client/http.hpp"
#include "config/config.hpp"
#include "shipper/clock.hpp"
#include "shipper/protector.hpp"
#include "shutdown/halt.hpp"
#include "shutdown/platform/mod.hpp"

namespace boost::asio {
class thread_pool;
}
namespace ambrix_agent::ipc_server::backend {
class SharedState;
}
namespace ambrix_agent::source {
class Source;
}

namespace ambrix_agent::shipper {

using namespace std::chrono_literals;

// Every fixed duration of the cloud loop.
struct CloudTimings {
    // Between ticks until the cloud sets an interval.
    Clock::duration default_interval = 30s;
    // How long one second of the cloud's heartbeat_interval_s lasts.
    Clock::duration cloud_second = 1s;
    // Waits after failed start-up device syncs: doubled each time, capped.
    Clock::duration startup_retry = 2s;
    Clock::duration startup_retry_max = 60s;
    // Limit on one command's execution, local or from the cloud.
    Clock::duration command_limit = 7s;
    // Limit on the acknowledgement of a command from the cloud.
    Clock::duration ack_limit = 10s;
};

struct ServiceTimings {
    SamplingTimings sampling{};
    CloudTimings cloud{};
    client::HttpTimings http{};
};

// Starts the local endpoint on the shared state; it serves until the token is cancelled.
using EndpointStarter = std::function<void(const config::AgentConfig& cfg,
                                           std::shared_ptr<ipc_server::backend::SharedState> state,
                                           ambrix_core::runtime::CancelToken token)>;

// Builds the source a run reads; source::from_config unless a test stands in.
using SourceFactory = std::function<std::shared_ptr<source::Source>(
    const config::AgentConfig& cfg, const std::filesystem::path& config_path)>;

struct ServiceEnv {
    // Blocking work of no kind of its own (building a source, enrollment, the halt).
    boost::asio::thread_pool& blocking_pool;
    // A pool per kind of blocking work (cloud requests, outbox, configuration files, probes),
    // so that one kind cannot keep another waiting.
    std::shared_ptr<ambrix_core::runtime::WorkPools> pools =
        std::make_shared<ambrix_core::runtime::WorkPools>();
    ServiceTimings timings{};
    std::shared_ptr<Clock> clock = system_clock();
    std::function<std::shared_ptr<shutdown::halt::Halt>()> halt = shutdown::platform::real_halt;
    // Empty: the local endpoint server the configuration asks for (ipc_server::spawn).
    EndpointStarter start_endpoint{};
    // Empty: source::from_config.
    SourceFactory make_source{};
    // The source given on the command line: it outlasts every re-read of the file.
    std::optional<config::SourceKind> source_override{};
};

}  // namespace ambrix_agent::shipper
