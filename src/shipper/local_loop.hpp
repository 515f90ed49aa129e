#pragma once

// The sampling loop: reads every declared device on its schedule, publishes the readings to
// the local endpoint, feeds the shutdown supervisor, derives status events and, when enrolled,
// queues snapshots and events in the outbox. It takes countdown answers and notice queries as
// they come, during reads too, and, while an episode is open, runs the watch step. One loop
// serves the whole service process: each run hands it what is the run's (its source and, when
// enrolled, its telemetry), so nothing stops it while a run is rebuilt.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ambrix_core/runtime/cancel.hpp"
#include "ambrix_core/runtime/queue.hpp"
#include "ambrix_core/runtime/watch.hpp"
#include "ambrix_ipc/payload.hpp"
#include "buffer/buffer.hpp"
#include "ipc_server/shared_state.hpp"
#include "model/model.hpp"
#include "shipper/protector.hpp"

namespace ambrix_agent::source {
class Source;
struct Snapshot;
}  // namespace ambrix_agent::source

namespace ambrix_agent::shipper {

// The cloud loop's heartbeat interval as it publishes it.
using HeartbeatInterval = Clock::duration;
// Uids of the devices the cloud configuration marks as disabled.
using DisabledDevices = std::set<std::string>;

// The enrolled run's part of the loop.
struct Telemetry {
    std::shared_ptr<buffer::Buffer> buffer;
    ambrix_core::runtime::WatchReceiver<HeartbeatInterval> heartbeat_rx;
    ambrix_core::runtime::WatchReceiver<DisabledDevices> disabled_rx;
    // When the last snapshot of each device was queued (Unix seconds).
    std::map<std::string, std::int64_t> last_snapshot{};

    // Whether a snapshot of the device is due at `now`; records `now` when it is.
    bool snapshot_due(const std::string& device_uid, std::int64_t now, HeartbeatInterval interval);
};

struct LocalState {
    std::map<std::string, std::uint32_t> last_flags{};
    std::optional<Telemetry> telemetry{};

    // The time until the next pass: 30 s without telemetry, else the heartbeat interval
    // clamped to 2..30 s.
    Clock::duration sample_interval(const SamplingTimings& timings) const;
};

// What a run hands the loop: the source it reads and, enrolled, its telemetry.
struct RunParts {
    std::shared_ptr<const source::Source> source;
    std::optional<Telemetry> telemetry{};
};

// (event type, severity) of each status change between two flag words, in table order.
std::vector<std::pair<std::uint8_t, std::uint8_t>> detect_status_events(std::uint32_t previous,
                                                                        std::uint32_t current);

// One view per declaration, in order, without state.
std::vector<ambrix_ipc::payload::DeviceView> device_views(
    const std::vector<model::DeviceDecl>& decls);

// Reads every declared device concurrently, each limited to `limit`; one (uid, snapshot) per
// declaration, in declaration order.
boost::asio::awaitable<std::vector<std::pair<std::string, std::optional<source::Snapshot>>>>
collect_snapshots(std::shared_ptr<const source::Source> source,
                  const std::vector<model::DeviceDecl>& decls, std::shared_ptr<Clock> clock,
                  Clock::duration limit);

// The loop, until `token` is cancelled. It starts on `first`; parts that come on `runs` replace
// the ones it has (cutting a pass or watch step under way) and a pass follows at once. The
// answers go to `protector`, which applies them before every step of the supervisor. Absent
// receivers (and closed channels) never fire.
boost::asio::awaitable<void> local_loop(
    std::shared_ptr<ipc_server::backend::SharedState> shared, Protector& protector, RunParts first,
    ambrix_core::runtime::CancelToken token,
    std::optional<ambrix_core::runtime::UnboundedReceiver<RunParts>> runs,
    std::optional<ipc_server::backend::ShutdownAnswerReceiver> answers,
    std::optional<ambrix_core::runtime::UnboundedReceiver<ipc_server::backend::ShutdownNoticeQuery>>
        queries);

}  // namespace ambrix_agent::shipper
