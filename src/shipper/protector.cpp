/*
 * Wraps the shutdown supervisor for the sampling loop: readings come in through feed, time through
 * tick and local clients' defer or ignore answers through answer. Each of these first applies any
 * answers already queued, then tells the answers channel the current countdown episode, then
 * publishes any report the supervisor returns. A report's notice is pushed to the shared state for
 * local clients, and its event, if it has one, is queued in the outbox or only logged when no
 * outbox is set. read_device bounds one source read by a deadline, and read_limit shortens that
 * bound while a countdown runs.
 */
#include "shipper/protector.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "ambrix_core/log.hpp"
#include "ambrix_core/rfc3339.hpp"
#include "ambrix_core/runtime/blocking.hpp"
#include "ambrix_core/runtime/race.hpp"
#include "ambrix_core/ulid.hpp"
#include "ipc_server/shared_state.hpp"
#include "shipper/read.hpp"
#include "shipper/wait_branch.hpp"

namespace ambrix_agent::shipper {

namespace json = ambrix_core::json;
namespace log = ambrix_core::log;
namespace rt = ambrix_core::runtime;
using ipc_server::backend::ShutdownAnswer;
using shutdown::halt::ShutdownEvent;
using shutdown::halt::ShutdownOutcome;
using shutdown::supervisor::EpisodeNotice;
using shutdown::supervisor::Report;

namespace {

constexpr const char* kLogTarget = "ambrix_agent::shipper";
// The event type of every shutdown ingest item; it differs from each type in the local loop's
// status-change table.
constexpr std::uint8_t kShutdownEventType = 11;

// An expired countdown is severity 3, deferred or ignored is 2 and cancelled is 1; a value outside
// the enum falls back to 2.
std::uint8_t severity_of(ShutdownOutcome outcome) {
    switch (outcome) {
        case ShutdownOutcome::Expired:
            return 3;
        case ShutdownOutcome::Deferred:
        case ShutdownOutcome::Ignored:
            return 2;
        case ShutdownOutcome::Cancelled:
            return 1;
    }
    return 2;
}

// The outcome name sent in the event payload; a value outside the enum reads as expired.
const char* wire_outcome(ShutdownOutcome outcome) {
    switch (outcome) {
        case ShutdownOutcome::Expired:
            return "expired";
        case ShutdownOutcome::Deferred:
            return "deferred";
        case ShutdownOutcome::Ignored:
            return "ignored";
        case ShutdownOutcome::Cancelled:
            return "cancelled";
    }
    return "expired";
}

// The source's own read, kept apart so an abandoned read can finish on its own.
boost::asio::awaitable<std::optional<source::Snapshot>> source_read(
    std::shared_ptr<const source::Source> source, std::string device_uid) {
    try {
        co_return co_await source->snapshot(std::move(device_uid));
    } catch (const std::exception&) {
        // An aborted or failing read counts as no reading.
        co_return std::nullopt;
    }
}

}  // namespace

boost::asio::awaitable<std::optional<source::Snapshot>> read_device(
    std::shared_ptr<const source::Source> source, std::string device_uid,
    std::shared_ptr<Clock> clock, Clock::duration limit) {
    // A negative limit counts as zero. For example, with a 7 s limit the snapshot is returned only
    // if the read ends within 7 s of this line.
    const auto deadline = clock->now() + std::max(limit, Clock::duration::zero());
    // The read runs as a task of its own: a source that does not react to cancellation
    // (blocking work on the pool) must not hold the pass beyond its limit.
    auto ex = co_await boost::asio::this_coro::executor;
    auto task = rt::spawn(ex, source_read(std::move(source), std::move(device_uid)));
    // Also when the caller is cancelled: the source then sees that nobody waits for the read.
    struct AbortOnExit {
        const rt::JoinHandle<std::optional<source::Snapshot>>& task;
        // Declared after task, so it is destroyed first and still refers to a live handle when it
        // aborts.
        ~AbortOnExit() { task.abort(); }
    } abort_on_exit{task};
    // Whichever branch ends first decides the race; on a timeout the read is left to the guard's
    // abort.
    auto [snapshot, timer] = co_await rt::race(task.join(), clock->sleep_until(deadline));
    (void)timer;
    // The branch holds the read's own optional result, so a read that finished without a reading
    // still yields nullopt here.
    if (snapshot) co_return std::move(*snapshot);
    co_return std::nullopt;
}

ambrix_ipc::shutdown::ShutdownNotice notice_to_wire(const EpisodeNotice& notice) {
    ambrix_ipc::shutdown::ShutdownNotice wire;
    wire.device_uid = notice.device_uid;
    wire.episode = notice.episode;
    wire.deadline_ts = notice.deadline_ts;
    // The cause and phase enums are carried across by their numeric value.
    wire.cause = static_cast<ambrix_ipc::shutdown::ShutdownCause>(notice.cause);
    wire.can_defer = notice.can_defer;
    wire.phase = static_cast<ambrix_ipc::shutdown::ShutdownPhase>(notice.phase);
    return wire;
}

model::IngestItem shutdown_ingest_item(const ShutdownEvent& event) {
    model::IngestItem item;
    item.kind = model::item_kind::event;
    item.type = kShutdownEventType;
    item.severity = severity_of(event.outcome);
    item.idempotency_key = ambrix_core::ulid::generate();
    item.device_uid = event.device_uid;
    // The event time is the system wall clock at queueing, not the Protector's clock.
    item.ts_device = ambrix_core::rfc3339::format(std::chrono::system_clock::now());
    json::Value payload = json::Value::object();
    payload.set("cause",
                event.cause == shutdown::decide::Cause::LowBattery ? "low_battery" : "time_cap");
    payload.set("episode", event.episode);
    // error is null exactly when ok is true.
    payload.set("error", event.error ? json::Value(*event.error) : json::Value(nullptr));
    payload.set("ok", !event.error.has_value());
    payload.set("outcome", wire_outcome(event.outcome));
    item.payload = std::move(payload);
    return item;
}

void BufferShutdownRecorder::record(const ShutdownEvent& event) {
    buffer::enqueue_into(buffer_, shutdown_ingest_item(event));
}

// Takes the supervisor by value and shares it from here on through the other constructor.
Protector::Protector(shutdown::supervisor::Supervisor supervisor,
                     std::shared_ptr<ipc_server::backend::SharedState> shared,
                     std::shared_ptr<buffer::Buffer> buffer, std::shared_ptr<Clock> clock,
                     SamplingTimings timings)
    : Protector(std::make_shared<shutdown::supervisor::Supervisor>(std::move(supervisor)),
                std::move(shared), std::move(buffer), std::move(clock), timings) {}

Protector::Protector(std::shared_ptr<shutdown::supervisor::Supervisor> supervisor,
                     std::shared_ptr<ipc_server::backend::SharedState> shared,
                     std::shared_ptr<buffer::Buffer> buffer, std::shared_ptr<Clock> clock,
                     SamplingTimings timings)
    : supervisor_(std::move(supervisor)),
      shared_(std::move(shared)),
      buffer_(std::move(buffer)),
      clock_(std::move(clock)),
      timings_(timings) {}

void Protector::take_answers(ipc_server::backend::ShutdownAnswerReceiver answers) {
    answers_.emplace(std::move(answers));
    // Tells the new channel the current countdown at once, before any step runs.
    stepped();
}

void Protector::apply_waiting_answers() {
    if (!answers_) return;
    // Non-blocking: only answers that are already queued are applied, so the supervisor step that
    // follows sees them.
    auto waiting = answers_->try_recv_all();
    if (!waiting) return;
    for (const auto& a : *waiting) answer(a);
}

boost::asio::awaitable<void> Protector::serve_answers() {
    for (;;) {
        // With no channel this branch never completes, and the race it sits in is decided by the
        // other branches.
        if (!answers_) co_await detail::never<void>();
        // Each wake applies every answer that is queued at that moment.
        auto taken = co_await answers_->async_recv_all();
        if (!taken) {
            answers_.reset();  // every sender is gone: never again
            continue;
        }
        for (const auto& a : *taken) answer(a);
    }
}

void Protector::close_answers() {
    if (!answers_) return;
    // close hands back the answers that are still queued, and they are applied, so senders that
    // were told their answer was queued see it take effect.
    for (const auto& a : answers_->close()) answer(a);
}

void Protector::stepped() {
    if (!answers_) return;
    // Runs after each supervisor step: the channel is told the episode of the current countdown,
    // or none.
    const auto countdown = supervisor_->current_notice();
    answers_->set_countdown(countdown ? std::optional<std::uint64_t>(countdown->episode)
                                      : std::nullopt);
}

void Protector::set_outbox(std::shared_ptr<buffer::Buffer> buffer) {
    buffer_ = std::move(buffer);
    // With no outbox the recorder discards shutdown events, and publish only logs them.
    if (buffer_)
        supervisor_->set_recorder(std::make_shared<BufferShutdownRecorder>(buffer_));
    else
        supervisor_->set_recorder(std::make_shared<shutdown::halt::DiscardingRecorder>());
}

void Protector::feed(const std::string& device_uid, std::uint32_t status_flags, std::int64_t now) {
    apply_waiting_answers();
    auto report = supervisor_->observe(device_uid, status_flags, now);
    stepped();
    if (report) publish(*report);
}

void Protector::tick() {
    apply_waiting_answers();
    auto report = supervisor_->tick(clock_->unix_seconds());
    stepped();
    if (report) publish(*report);
}

void Protector::answer(const ShutdownAnswer& answer) {
    // A defer needs the current time; an ignore needs only the episode.
    const auto report = answer.defer ? supervisor_->defer(answer.episode, clock_->unix_seconds())
                                     : supervisor_->ignore(answer.episode);
    stepped();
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
    publish(*report);
}

// For example, with device_limit 7 s, countdown_read 3 s and final_read 1 s: no countdown gives 7
// s, 10 s left gives min(7, 3, 10) = 3 s, 0.5 s left gives min(7, 3, 1) = 1 s, and a deadline
// already passed gives 1 s.
Clock::duration Protector::read_limit() const {
    const auto countdown = supervisor_->current_notice();
    if (!countdown) return timings_.device_limit;
    const auto left = clock_->until_unix(countdown->deadline_ts);
    if (left <= Clock::duration::zero()) return timings_.final_read;
    return std::min(
        {timings_.device_limit, timings_.countdown_read, std::max(left, timings_.final_read)});
}

std::optional<Clock::time_point> Protector::countdown_deadline() {
    const auto countdown = supervisor_->current_notice();
    // Disarmed, the watch step does not tick: waking for the deadline would spin.
    if (!countdown || !supervisor_->armed_device()) return std::nullopt;
    // A deadline already passed yields now, so the loop wakes at once and runs a watch step.
    return clock_->now() +
           std::max(clock_->until_unix(countdown->deadline_ts), Clock::duration::zero());
}

bool Protector::episode_open() const {
    // True in every phase but Idle, even while no device is armed.
    return !std::holds_alternative<shutdown::episode::phase::Idle>(supervisor_->phase());
}

boost::asio::awaitable<void> Protector::watch(std::shared_ptr<const source::Source> source) {
    // The time is taken before the read, so the observation carries the moment the step began,
    // while the tick after the read uses the later time.
    const std::int64_t now = clock_->unix_seconds();
    const auto armed = supervisor_->armed_device();
    // With nothing armed there is no read, no notice and no tick.
    if (!armed) co_return;
    // Clients that subscribed after the countdown started see it too.
    if (const auto countdown = supervisor_->current_notice())
        shared_->push_shutdown(notice_to_wire(*countdown));
    auto snapshot = co_await read_device(std::move(source), *armed, clock_, read_limit());
    // A read that timed out feeds nothing, but the tick still runs.
    if (snapshot) feed(*armed, snapshot->status_flags, now);
    // The time after the read: a slow read must not leave the deadline unnoticed.
    tick();
}

void Protector::publish(const Report& report) {
    // Every report pushes its notice, whether or not it carries an event.
    shared_->push_shutdown(notice_to_wire(report.notice));
    if (!report.event) return;
    if (buffer_) {
        buffer::enqueue_into(buffer_, shutdown_ingest_item(*report.event));
        return;
    }
    log::warn(kLogTarget,
              "shutdown episode on an agent that is not enrolled; nothing will reach a cloud",
              {{"outcome", shutdown::halt::debug_name(report.event->outcome)},
               {"device", report.event->device_uid}});
}

void Protector::query(
    rt::OneshotSender<std::optional<ambrix_ipc::shutdown::ShutdownNotice>> reply) const {
    std::optional<ambrix_ipc::shutdown::ShutdownNotice> notice;
    // With no notice the reply is empty; the result of the send is dropped, so a receiver that has
    // gone away changes nothing here.
    if (const auto now = supervisor_->notice_now()) notice = notice_to_wire(*now);
    (void)reply.send(std::move(notice));
}

}  // namespace ambrix_agent::shipper
