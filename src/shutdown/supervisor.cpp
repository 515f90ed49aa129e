/*
 * Drives the episode state machine for the service and turns each action it yields into a Report
 * for local clients. Every public step copies the current settings, fixes the device uid for the
 * step, asks the Episode for an action and passes it to act. act fills the notice and, for
 * Deferred, Ignored and Cancelled, an event the caller must record. A HaltNow action is recorded
 * and carried out inside the step by halt_now, so that step blocks while the Halt runs.
 */
#include "shutdown/supervisor.hpp"

#include <utility>

#include "ambrix_core/log.hpp"
#include "ambrix_core/runtime/watch.hpp"

namespace ambrix_agent::shutdown::supervisor {

namespace {

using episode::ActionKind;
using episode::EpisodeAction;

constexpr std::string_view kTarget = "ambrix_agent::shutdown::supervisor";

// Low battery gives a reason with no duration; otherwise the cap is named in minutes, singular
// only for 1, e.g. cap 10 and uid ups1 give "UPS ups1: 10 minutes on battery, automatic shutdown
// (ambrix-agent)".
std::string reason_text(Cause cause, std::uint32_t max_on_battery_min, const std::string& uid) {
    if (cause == Cause::LowBattery) {
        return "UPS " + uid + ": low battery, automatic shutdown (ambrix-agent)";
    }
    if (max_on_battery_min == 1) {
        return "UPS " + uid + ": 1 minute on battery, automatic shutdown (ambrix-agent)";
    }
    return "UPS " + uid + ": " + std::to_string(max_on_battery_min) +
           " minutes on battery, automatic shutdown (ambrix-agent)";
}

}  // namespace

Supervisor::Supervisor(SettingsReceiver settings, std::shared_ptr<halt::Halt> halt,
                       std::shared_ptr<halt::ShutdownRecorder> recorder)
    : settings_(std::make_unique<SettingsReceiver>(std::move(settings))),
      halt_(std::move(halt)),
      recorder_(std::move(recorder)) {}

// The receiver sits behind a unique_ptr so the header can use the forward-declared WatchReceiver;
// the move operations and destructor are defaulted here, where that type is complete.
Supervisor::Supervisor(Supervisor&&) noexcept = default;
Supervisor& Supervisor::operator=(Supervisor&&) noexcept = default;
Supervisor::~Supervisor() = default;

void Supervisor::set_recorder(std::shared_ptr<halt::ShutdownRecorder> recorder) {
    recorder_ = std::move(recorder);
}

ShutdownSettings Supervisor::snapshot() const {
    // Copied under the channel's read lock, which is released at once: no step holds
    // it, least of all across the halt.
    return settings_->get();
}

std::string Supervisor::step_uid(const ShutdownSettings& settings,
                                 std::optional<std::string_view> observed) const {
    // Fixed before the step, so a report of an episode the step closes names its device.
    if (episode_.device()) return *episode_.device();
    // With no episode open, observe names the reporting device; tick, defer and ignore fall back
    // to the configured mains id, or an empty string when none is set.
    if (observed) return std::string(*observed);
    return settings.mains_device_id.value_or(std::string());
}

std::optional<Report> Supervisor::observe(std::string_view device_uid, std::uint32_t status_flags,
                                          std::int64_t now) {
    const ShutdownSettings s = snapshot();
    const std::string uid = step_uid(s, device_uid);
    // The uid, the episode step and max_on_battery_min all come from one snapshot, so a report
    // never mixes two versions of the settings.
    return act(episode_.observe(s, device_uid, status_flags, now), s.max_on_battery_min, uid);
}

std::optional<Report> Supervisor::tick(std::int64_t now) {
    const ShutdownSettings s = snapshot();
    const std::string uid = step_uid(s, std::nullopt);
    return act(episode_.tick(s, now), s.max_on_battery_min, uid);
}

std::optional<Report> Supervisor::defer(std::uint64_t episode, std::int64_t now) {
    const ShutdownSettings s = snapshot();
    const std::string uid = step_uid(s, std::nullopt);
    // The new deadline is built from the current countdown_s, e.g. 60 with now 150 gives 210 in
    // the episode tests.
    return act(episode_.defer(episode, s.countdown_s, now), s.max_on_battery_min, uid);
}

std::optional<Report> Supervisor::ignore(std::uint64_t episode) {
    const ShutdownSettings s = snapshot();
    const std::string uid = step_uid(s, std::nullopt);
    return act(episode_.ignore(episode), s.max_on_battery_min, uid);
}

std::optional<std::string> Supervisor::armed_device() {
    const ShutdownSettings s = snapshot();
    if (const auto id = s.armed_device()) return std::string(*id);
    return std::nullopt;
}

std::optional<Report> Supervisor::act(std::optional<EpisodeAction> action,
                                      std::uint32_t max_on_battery_min, const std::string& uid) {
    // No action means the step changed nothing worth telling, so there is no report.
    if (!action) return std::nullopt;

    // Read after the Episode has taken the step, so can_defer reflects the new phase: a countdown
    // that was just deferred already gives false, and any phase that is not a countdown gives
    // true.
    const auto* countdown = std::get_if<episode::phase::Countdown>(&episode_.phase());
    Report report;
    report.notice.device_uid = uid;
    report.notice.episode = action->episode;
    report.notice.cause = action->cause;
    report.notice.can_defer = countdown ? !countdown->deferred : true;

    // Only Deferred, Ignored and Cancelled carry an event back to the caller; CountdownStarted has
    // none.
    const auto event = [&](ShutdownOutcome outcome) {
        return ShutdownEvent{uid, std::nullopt, action->episode, action->cause, outcome};
    };
    switch (action->kind) {
        case ActionKind::CountdownStarted:
            report.notice.phase = NoticePhase::Counting;
            report.notice.deadline_ts = action->deadline;
            break;
        case ActionKind::Deferred:
            report.notice.phase = NoticePhase::Deferred;
            report.notice.deadline_ts = action->deadline;
            report.event = event(ShutdownOutcome::Deferred);
            break;
        case ActionKind::Ignored:
            report.notice.phase = NoticePhase::Ignored;
            report.event = event(ShutdownOutcome::Ignored);
            break;
        case ActionKind::Cancelled:
            report.notice.phase = NoticePhase::Cancelled;
            report.event = event(ShutdownOutcome::Cancelled);
            break;
        case ActionKind::HaltNow:
            // Recorded here rather than carried in the report.
            halt_now(*action, max_on_battery_min, uid);
            // The notice keeps deadline_ts at 0; since the phase is now Expired rather than a
            // countdown, can_defer is true.
            report.notice.phase = NoticePhase::Expired;
            break;
    }
    return report;
}

void Supervisor::halt_now(const EpisodeAction& action, std::uint32_t max_on_battery_min,
                          const std::string& uid) {
    const std::string reason = reason_text(action.cause, max_on_battery_min, uid);
    // The outcome is on record before the host may go down.
    recorder_->record(
        ShutdownEvent{uid, std::nullopt, action.episode, action.cause, ShutdownOutcome::Expired});
    // Blocks for as long as the Halt takes. On failure, the error text is logged and written into
    // a second Expired record, so a refused power-off leaves two records for the episode, and only
    // the second carries the error.
    const auto result = halt_->power_off(reason);
    if (result) {
        ambrix_core::log::warn(kTarget, "shutdown requested from the operating system",
                               {{"uid", uid},
                                {"episode", action.episode},
                                {"cause", decide::debug_name(action.cause)}});
        return;
    }
    ambrix_core::log::error(kTarget, "the operating system refused the shutdown request",
                            {{"uid", uid}, {"episode", action.episode}, {"error", result.error()}});
    recorder_->record(
        ShutdownEvent{uid, result.error(), action.episode, action.cause, ShutdownOutcome::Expired});
}

std::optional<EpisodeNotice> Supervisor::notice_now() const {
    const std::string device = episode_.device().value_or(std::string());
    const auto& ph = episode_.phase();
    if (const auto* c = std::get_if<episode::phase::Countdown>(&ph)) {
        return EpisodeNotice{
            device,       episode_.counter(),
            c->deadline,  c->cause,
            !c->deferred, c->deferred ? NoticePhase::Deferred : NoticePhase::Counting};
    }
    // Ignored and Expired have no deadline, so 0 is sent along with the last cause kept by the
    // episode, or TimeCap when none is kept.
    const bool ignored = std::holds_alternative<episode::phase::Ignored>(ph);
    if (ignored || std::holds_alternative<episode::phase::Expired>(ph)) {
        return EpisodeNotice{device, episode_.counter(),
                             0,      episode_.last_cause().value_or(Cause::TimeCap),
                             true,   ignored ? NoticePhase::Ignored : NoticePhase::Expired};
    }
    // Any other phase, Idle or OnBattery among them, gives no notice.
    return std::nullopt;
}

std::optional<EpisodeNotice> Supervisor::current_notice() const {
    const auto* c = std::get_if<episode::phase::Countdown>(&episode_.phase());
    if (!c) return std::nullopt;
    // Unlike notice_now, a deferred countdown is still reported as Counting here, with can_defer
    // false.
    return EpisodeNotice{episode_.device().value_or(std::string()),
                         episode_.counter(),
                         c->deadline,
                         c->cause,
                         !c->deferred,
                         NoticePhase::Counting};
}

}  // namespace ambrix_agent::shutdown::supervisor
