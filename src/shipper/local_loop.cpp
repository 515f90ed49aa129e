#include "shipper/local_loop.hpp"

#include <algorithm>
#include <array>
#include <random>
#include <tuple>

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
using ipc_server::backend::ShutdownAnswer;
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

boost::asio::awaitable<std::expected<void, rt::Closed>> change_of(
    std::optional<rt::WatchReceiver<std::optional<std::string>>>& rx) {
    if (!rx) return never<std::expected<void, rt::Closed>>();
    return rx->changed();
}

// The cloud loop's first published interval; nothing without telemetry or once it came.
boost::asio::awaitable<std::expected<void, rt::Closed>> first_interval_of(
    std::optional<Telemetry>& telemetry, bool awaited) {
    if (!telemetry || !awaited) return never<std::expected<void, rt::Closed>>();
    return telemetry->heartbeat_rx.changed();
}

// Every answer waiting; nothing once the queue is closed.
boost::asio::awaitable<std::optional<std::vector<ShutdownAnswer>>> answers_of(
    std::optional<ShutdownAnswerReceiver>& rx) {
    if (!rx) return never<std::optional<std::vector<ShutdownAnswer>>>();
    return rx->async_recv_all();
}

// Hands a local client's answer to the supervisor; who answered is logged with what came of it.
void apply_answer(Protector& protector, const ShutdownAnswer& answer) {
    auto& sup = protector.supervisor();
    const auto report = answer.defer ? sup.defer(answer.episode, protector.clock()->unix_seconds())
                                     : sup.ignore(answer.episode);
    const char* given = answer.defer ? "defer" : "ignore";
    if (!report || !report->event) {
        // Answers that change nothing are cheap to send: not worth a line each.
        log::debug(kLogTarget, "countdown answer from a local client changed nothing",
                   {{"uid", answer.uid}, {"episode", answer.episode}, {"answer", given}});
        return;
    }
    log::info(kLogTarget, "countdown answer from a local client",
              {{"uid", answer.uid},
               {"episode", answer.episode},
               {"answer", given},
               {"outcome", shutdown::halt::debug_name(report->event->outcome)}});
    protector.publish(*report);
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

// `op` to its end, or false when the stop cut it. Notice queries are answered meanwhile, so a
// read of a hung UPS, which takes its whole limit, keeps no client waiting for its answer. Both
// run on one strand: the supervisor is still used by one step at a time.
boost::asio::awaitable<bool> answering_queries(
    rt::CancelToken token, boost::asio::awaitable<void> op, Protector& protector,
    std::optional<rt::UnboundedReceiver<ShutdownNoticeQuery>>& queries) {
    if (token.is_cancelled()) co_return false;
    auto [done, cancelled, answering] =
        co_await rt::race(std::move(op), token.cancelled(), answer_queries(protector, queries));
    (void)cancelled;
    (void)answering;
    co_return done.has_value();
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

boost::asio::awaitable<Awaited> local_loop(
    std::shared_ptr<const source::Source> source, std::shared_ptr<SharedState> shared,
    Protector& protector, std::optional<Telemetry> telemetry, rt::CancelToken token,
    std::optional<rt::WatchReceiver<std::optional<std::string>>> enrolled_rx,
    std::optional<ShutdownAnswerReceiver> answers,
    std::optional<rt::UnboundedReceiver<ShutdownNoticeQuery>> queries) {
    LocalState st;
    st.telemetry = std::move(telemetry);
    const auto clock = protector.clock();
    const SamplingTimings timings = protector.timings();
    std::minstd_rand rng(std::random_device{}());
    // Until the cloud loop publishes its first interval, passes are 30 s apart; that first
    // value also moves the pending pass forward, so a pass that ended just before the cloud
    // configuration arrived is not followed by a 30 s gap.
    bool first_interval_awaited = st.telemetry.has_value();

    // As the loop ends: the answers senders were told were queued still take effect, and
    // later ones fail, so that no answer is lost between the runs of the loop.
    const auto last_answers = [&] {
        if (answers)
            for (const ShutdownAnswer& a : answers->close()) apply_answer(protector, a);
    };

    for (;;) {
        if (token.is_cancelled()) {
            last_answers();
            co_return Shutdown{};
        }
        // Cut by the stop: a wedged source must not hold it for a read's limit.
        if (!co_await answering_queries(token, pass(st, source, *shared, protector), protector,
                                        queries)) {
            last_answers();
            log::info(kLogTarget, "shutdown requested; stopping the local loop");
            co_return Shutdown{};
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

            auto ready =
                co_await rt::race(clock->sleep_until(wake), token.cancelled(),
                                  change_of(enrolled_rx), answers_of(answers), next_of(queries),
                                  first_interval_of(st.telemetry, first_interval_awaited));
            auto& [timer, cancelled, enrolled, answer, query, interval] = ready;

            if (interval) {
                first_interval_awaited = false;
                if (*interval)
                    next_pass = std::min(next_pass, pass_end + st.sample_interval(timings));
            }

            // Answers and queries are always served, whatever else ended the wait; everything
            // waiting is served at once, so no backlog builds up.
            if (answer) {
                if (!*answer) {
                    answers.reset();
                } else {
                    for (const ShutdownAnswer& a : **answer) apply_answer(protector, a);
                }
            }
            if (query) {
                if (!*query) {
                    queries.reset();
                } else {
                    protector.query(std::move((**query).reply));
                    for (auto more = queries->try_recv(); more; more = queries->try_recv())
                        protector.query(std::move(more->reply));
                }
            }
            if (cancelled) {
                log::info(kLogTarget, "shutdown requested; stopping the local loop");
                run_pass = true;  // the loop top ends the loop
                continue;
            }
            std::optional<std::string> url;
            bool enroll_pass = false;
            if (enrolled) {
                if (!*enrolled)
                    enrolled_rx.reset();  // the sender is gone: never again
                else if (auto value = enrolled_rx->get())
                    url = std::move(*value);
                else
                    enroll_pass = true;
            }
            // Several ready together: the one looked at first starts at random.
            const bool enrolled_first = (enroll_pass || url) && (!timer || rng() % 2 == 0);
            if (enrolled_first) {
                if (url) {
                    log::info(kLogTarget, "enrolled from the local endpoint; resuming",
                              {{"cloud_url", *url}});
                    last_answers();
                    co_return Enrolled{std::move(*url)};
                }
                run_pass = true;
                continue;
            }
            if (url || enroll_pass)
                enrolled_rx->mark_changed();  // not lost: the next wait ends at once
            if (timer) {
                if (wake >= next_pass) {
                    run_pass = true;
                } else {
                    const auto step = clock->now();
                    (void)co_await answering_queries(token, protector.watch(source), protector,
                                                     queries);
                    // A step that ran over its slot (a slow read) is followed at once.
                    next_watch = std::max(step + timings.watch_period, clock->now());
                }
            }
        }
    }
}

}  // namespace ambrix_agent::shipper
