#include "shipper/local_loop.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "ambrix_core/log.hpp"
#include "ambrix_core/rfc3339.hpp"
#include "ambrix_core/runtime/blocking.hpp"
#include "ambrix_core/runtime/race.hpp"
#include "ambrix_core/ulid.hpp"
#include "shipper/read.hpp"
#include "shipper/wait_branch.hpp"

namespace ambrix_agent::shipper {

namespace json = ambrix_core::json;
namespace log = ambrix_core::log;
namespace rt = ambrix_core::runtime;
using ipc_server::backend::SharedState;
using ipc_server::backend::ShutdownAnswerReceiver;
using ipc_server::backend::ShutdownNoticeQuery;

namespace {

constexpr const char* kLogTarget = "ambrix_agent::shipper";

using Pair = std::pair<std::uint8_t, std::uint8_t>;

// The status changes that make an event, in the order they are reported.
struct EventRule {
    std::uint32_t bit;
    std::optional<Pair> set;
    std::optional<Pair> cleared;
};
constexpr std::array<EventRule, 5> kEventRules{{
    {0x2, Pair{1, 2}, Pair{2, 1}},      // on battery / back on mains
    {0x4, Pair{3, 3}, std::nullopt},    // low battery
    {0x8, Pair{5, 2}, std::nullopt},    // replace battery
    {0x40, Pair{9, 2}, Pair{10, 1}},    // overload / overload cleared
    {0x200, Pair{4, 3}, std::nullopt},  // alarm
}};

ambrix_ipc::payload::DeviceState device_state(const source::Snapshot& s, std::int64_t now) {
    ambrix_ipc::payload::DeviceState state;
    state.ts = now;
    state.status_flags = s.status_flags;
    state.load_pct = s.load_pct;
    state.battery_charge = s.battery_charge;
    state.battery_runtime_s = s.battery_runtime_s;
    state.battery_voltage = s.battery_voltage;
    state.input_voltage = s.input_voltage;
    state.output_voltage = s.output_voltage;
    state.input_frequency = s.input_frequency;
    state.output_frequency = s.output_frequency;
    state.temperature = s.temperature;
    return state;
}

model::IngestItem snapshot_item(const std::string& uid, const std::string& ts,
                                const source::Snapshot& s) {
    model::IngestItem item;
    item.kind = model::item_kind::snapshot;
    item.idempotency_key = ambrix_core::ulid::generate();
    item.device_uid = uid;
    item.ts_device = ts;
    item.metrics = s.to_metrics();
    return item;
}

model::IngestItem event_item(const std::string& uid, const std::string& ts, Pair event,
                             std::uint32_t from, std::uint32_t to) {
    model::IngestItem item;
    item.kind = model::item_kind::event;
    item.idempotency_key = ambrix_core::ulid::generate();
    item.device_uid = uid;
    item.ts_device = ts;
    item.type = event.first;
    item.severity = event.second;
    json::Value payload = json::Value::object();
    payload.set("from", from);
    payload.set("to", to);
    item.payload = std::move(payload);
    return item;
}

using detail::never;
using detail::next_of;

// The cloud loop's first published interval; nothing without telemetry or once it came.
boost::asio::awaitable<std::expected<void, rt::Closed>> first_interval_of(
    std::optional<Telemetry>& telemetry, bool awaited) {
    if (!telemetry || !awaited) return never<std::expected<void, rt::Closed>>();
    return telemetry->heartbeat_rx.changed();
}

// Answers local notice queries until the race it runs in cuts it; nothing once the queue is
// closed.
boost::asio::awaitable<void> answer_queries(
    Protector& protector, std::optional<rt::UnboundedReceiver<ShutdownNoticeQuery>>& queries) {
    for (;;) {
        std::optional<ShutdownNoticeQuery> query = co_await next_of(queries);
        if (!query) {
            queries.reset();
            co_await never<void>();
            co_return;
        }
        protector.query(std::move(query->reply));
    }
}

// The newest parts a run handed over; nothing once every run's sender is gone.
boost::asio::awaitable<RunParts> next_run(std::optional<rt::UnboundedReceiver<RunParts>>& runs) {
    for (;;) {
        std::optional<RunParts> parts = co_await next_of(runs);
        if (!parts) {
            runs.reset();
            co_await never<void>();
            continue;
        }
        for (auto newer = runs->try_recv(); newer; newer = runs->try_recv())
            parts = std::move(*newer);
        co_return std::move(*parts);
    }
}

// What ended a pass or a watch step.
struct Served {
    bool done = false;                 // it ran to its end
    bool stopped = false;              // the stop cut it
    std::optional<RunParts> handed{};  // a run's parts cut it
};

// `op` to its end, unless the stop or a run's hand-over cuts it. Answers and notice queries are
// taken meanwhile, so a read of a hung UPS, which takes its whole limit, keeps no client waiting
// and no answer behind the tick that follows. All run on one strand: the supervisor is still
// used by one step at a time.
boost::asio::awaitable<Served> serving(
    rt::CancelToken token, boost::asio::awaitable<void> op, Protector& protector,
    std::optional<rt::UnboundedReceiver<RunParts>>& runs,
    std::optional<rt::UnboundedReceiver<ShutdownNoticeQuery>>& queries) {
    if (token.is_cancelled()) co_return Served{.stopped = true};
    auto [done, cancelled, handed, answering, asking] =
        co_await rt::race(std::move(op), token.cancelled(), next_run(runs),
                          protector.serve_answers(), answer_queries(protector, queries));
    (void)answering;
    (void)asking;
    co_return Served{.done = done.has_value(),
                     .stopped = cancelled.has_value() || token.is_cancelled(),
                     .handed = std::move(handed)};
}

boost::asio::awaitable<void> pass(LocalState& st,
                                  const std::shared_ptr<const source::Source>& source,
                                  SharedState& shared, Protector& protector) {
    const auto clock = protector.clock();
    const std::int64_t now = clock->unix_seconds();
    const std::string ts = ambrix_core::rfc3339::format_unix(now);

    // A source that gave no list in time keeps the table as it was, with its last readings; none
    // of its devices is read this pass.
    std::vector<model::DeviceDecl> decls;
    if (auto listed = co_await list_devices(source, clock, protector.read_limit())) {
        decls = std::move(*listed);
        co_await shared.set_devices(device_views(decls));
    }
    auto readings = co_await collect_snapshots(source, decls, clock, protector.read_limit());

    for (auto& reading : readings) {
        if (!reading.second) continue;  // no answer in time: skipped, flags kept
        const std::string& uid = reading.first;
        const source::Snapshot& snap = *reading.second;
        co_await shared.set_device_state(uid, device_state(snap, now));
        protector.feed(uid, snap.status_flags, now);

        bool disabled = false;
        if (st.telemetry) {
            Telemetry& t = *st.telemetry;
            const HeartbeatInterval interval = t.heartbeat_rx.get();
            disabled = t.disabled_rx.borrow()->contains(uid);
            if (!disabled && t.snapshot_due(uid, now, interval))
                buffer::enqueue_into(t.buffer, snapshot_item(uid, ts, snap));
        }
        if (const auto prev = st.last_flags.find(uid); prev != st.last_flags.end()) {
            for (const Pair& event : detect_status_events(prev->second, snap.status_flags)) {
                shared.push_event(uid, event.first, event.second, now);
                if (st.telemetry && !disabled)
                    buffer::enqueue_into(
                        st.telemetry->buffer,
                        event_item(uid, ts, event, prev->second, snap.status_flags));
            }
        }
        st.last_flags[uid] = snap.status_flags;
    }
}

}  // namespace

bool Telemetry::snapshot_due(const std::string& device_uid, std::int64_t now,
                             HeartbeatInterval interval) {
    const std::int64_t whole = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
    if (const auto last = last_snapshot.find(device_uid);
        last != last_snapshot.end() && now - last->second < whole)
        return false;
    last_snapshot[device_uid] = now;
    return true;
}

Clock::duration LocalState::sample_interval(const SamplingTimings& timings) const {
    if (!telemetry) return timings.not_enrolled_interval;
    return std::clamp<Clock::duration>(telemetry->heartbeat_rx.get(), timings.min_interval,
                                       timings.max_interval);
}

std::vector<Pair> detect_status_events(std::uint32_t previous, std::uint32_t current) {
    std::vector<Pair> out;
    for (const auto& rule : kEventRules) {
        const bool was = (previous & rule.bit) != 0;
        const bool is = (current & rule.bit) != 0;
        if (!was && is && rule.set) out.push_back(*rule.set);
        if (was && !is && rule.cleared) out.push_back(*rule.cleared);
    }
    return out;
}

std::vector<ambrix_ipc::payload::DeviceView> device_views(
    const std::vector<model::DeviceDecl>& decls) {
    std::vector<ambrix_ipc::payload::DeviceView> views;
    views.reserve(decls.size());
    for (const auto& d : decls) {
        ambrix_ipc::payload::DeviceView v;
        v.device_uid = d.device_uid;
        v.vendor = d.vendor;
        v.model = d.model;
        v.serial = d.serial_raw;
        v.source = d.source;
        v.capabilities = d.capabilities.value_or(std::vector<std::string>{});
        views.push_back(std::move(v));
    }
    return views;
}

boost::asio::awaitable<std::vector<std::pair<std::string, std::optional<source::Snapshot>>>>
collect_snapshots(std::shared_ptr<const source::Source> source,
                  const std::vector<model::DeviceDecl>& decls, std::shared_ptr<Clock> clock,
                  Clock::duration limit) {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<rt::JoinHandle<std::optional<source::Snapshot>>> reads;
    reads.reserve(decls.size());
    for (const auto& d : decls)
        reads.push_back(rt::spawn(ex, read_device(source, d.device_uid, clock, limit)));
    std::vector<std::pair<std::string, std::optional<source::Snapshot>>> out;
    out.reserve(decls.size());
    for (std::size_t i = 0; i < decls.size(); ++i) {
        auto snapshot = co_await reads[i].join();
        out.emplace_back(decls[i].device_uid, std::move(snapshot));
    }
    co_return out;
}

boost::asio::awaitable<void> local_loop(
    std::shared_ptr<SharedState> shared, Protector& protector, RunParts first,
    rt::CancelToken token, std::optional<rt::UnboundedReceiver<RunParts>> runs,
    std::optional<ShutdownAnswerReceiver> answers,
    std::optional<rt::UnboundedReceiver<ShutdownNoticeQuery>> queries) {
    if (answers) protector.take_answers(std::move(*answers));
    LocalState st;
    std::shared_ptr<const source::Source> source;
    const auto clock = protector.clock();
    const SamplingTimings timings = protector.timings();
    // Until the cloud loop publishes its first interval, passes are 30 s apart; that first
    // value also moves the pending pass forward, so a pass that ended just before the cloud
    // configuration arrived is not followed by a 30 s gap.
    bool first_interval_awaited = false;
    // A run's parts replace the last run's; the readings' flags stay, so a change across a
    // rebuilt run is still seen.
    const auto adopt = [&](RunParts parts) {
        source = std::move(parts.source);
        st.telemetry = std::move(parts.telemetry);
        protector.set_outbox(st.telemetry ? st.telemetry->buffer : nullptr);
        first_interval_awaited = st.telemetry.has_value();
        // A step cut by the hand-over still lets the countdown run out on time.
        protector.tick();
    };
    adopt(std::move(first));

    // As the loop ends: the answers senders were told were queued still take effect, and
    // later ones fail.
    const auto stopping = [&] {
        protector.close_answers();
        log::info(kLogTarget, "shutdown requested; stopping the local loop");
    };

    for (;;) {
        if (token.is_cancelled()) {
            protector.close_answers();
            co_return;
        }
        // Cut by the stop: a wedged source must not hold it for a read's limit. Cut by a new
        // run's parts too, which the pass that follows at once reads with.
        Served passed =
            co_await serving(token, pass(st, source, *shared, protector), protector, runs, queries);
        if (passed.stopped) {
            stopping();
            co_return;
        }
        if (passed.handed) {
            adopt(std::move(*passed.handed));
            continue;
        }
        // Also here, not only in the watch step: with a 2 s interval no watch step runs, and
        // the countdown must still run out.
        protector.tick();
        const auto pass_end = clock->now();
        auto next_pass = pass_end + st.sample_interval(timings);
        // Watch steps keep their own schedule: answers and queries do not push them back.
        auto next_watch = pass_end + timings.watch_period;

        bool run_pass = false;
        while (!run_pass) {
            auto wake = next_pass;
            if (protector.episode_open()) {
                wake = std::min(next_pass, next_watch);
                // The deadline gets a watch step of its own, which reads the UPS once more.
                if (const auto deadline = protector.countdown_deadline())
                    wake = std::min(wake, *deadline);
            }

            // Answers and queries are taken as they come and do not end the wait.
            auto ready =
                co_await rt::race(clock->sleep_until(wake), token.cancelled(), next_run(runs),
                                  first_interval_of(st.telemetry, first_interval_awaited),
                                  protector.serve_answers(), answer_queries(protector, queries));
            auto& [timer, cancelled, handed, interval, answering, asking] = ready;
            (void)answering;
            (void)asking;

            if (cancelled || token.is_cancelled()) {
                stopping();
                co_return;
            }
            if (handed) {
                adopt(std::move(*handed));
                run_pass = true;
                continue;
            }
            if (interval) {
                first_interval_awaited = false;
                if (*interval)
                    next_pass = std::min(next_pass, pass_end + st.sample_interval(timings));
            }
            if (timer) {
                if (wake >= next_pass) {
                    run_pass = true;
                } else {
                    const auto step = clock->now();
                    Served watched =
                        co_await serving(token, protector.watch(source), protector, runs, queries);
                    if (watched.stopped) {
                        stopping();
                        co_return;
                    }
                    if (watched.handed) {
                        adopt(std::move(*watched.handed));
                        run_pass = true;
                        continue;
                    }
                    // A step that ran over its slot (a slow read) is followed at once.
                    next_watch = std::max(step + timings.watch_period, clock->now());
                }
            }
        }
    }
}

}  // namespace ambrix_agent::shipper
