#pragma once

// The sampling loop of one service process. The first mode that reads the UPS starts it; from
// then until the process ends it reads the UPS, steps the countdown, takes countdown answers and
// answers notice queries, across every rebuilt run and the switch to the enrolled mode. Each run
// only hands it what is the run's: its source and, enrolled, its telemetry (outbox, heartbeat
// interval, disabled devices), and takes the telemetry back as it ends.
//
//   Sampling sampling(shared, supervisor, env, root);
//   co_await sampling.hand({source, telemetry});   // a run starts
//   co_await sampling.hand({source, std::nullopt});  // ...and ends
//   co_await sampling.stop();                      // before the service returns

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "ambrix_core/runtime/blocking.hpp"
#include "ambrix_core/runtime/cancel.hpp"
#include "ambrix_core/runtime/queue.hpp"
#include "shipper/env.hpp"
#include "shipper/local_loop.hpp"

namespace ambrix_agent::shutdown::supervisor {
class Supervisor;
}

namespace ambrix_agent::shipper {

class Sampling {
  public:
    // `supervisor` is the process's; the loop is the only one to step it.
    Sampling(std::shared_ptr<ipc_server::backend::SharedState> shared,
             std::shared_ptr<shutdown::supervisor::Supervisor> supervisor, const ServiceEnv& env,
             ambrix_core::runtime::CancelToken root);
    Sampling(const Sampling&) = delete;
    Sampling& operator=(const Sampling&) = delete;
    ~Sampling();

    // Hands the loop a run's parts; they replace the last run's (and the outbox outcomes are
    // recorded in) as soon as the loop takes them. The first hand-over installs the endpoint's
    // answer and notice-query queues, which stay for the process, and starts the loop.
    boost::asio::awaitable<void> hand(RunParts parts);

    // Ends the loop and waits for it; the service calls it before it returns.
    boost::asio::awaitable<void> stop();

  private:
    std::shared_ptr<ipc_server::backend::SharedState> shared_;
    std::shared_ptr<shutdown::supervisor::Supervisor> supervisor_;
    std::shared_ptr<Clock> clock_;
    SamplingTimings timings_;
    ambrix_core::runtime::CancelToken token_;
    std::optional<ambrix_core::runtime::UnboundedSender<RunParts>> runs_;
    std::optional<ambrix_core::runtime::JoinHandle<void>> task_;
};

}  // namespace ambrix_agent::shipper
