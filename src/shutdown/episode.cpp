/*
 * Drives one power failure of the mains device through idle, on-battery, countdown, ignored and
 * expired phases. observe feeds status readings, tick feeds the passage of time, and defer and
 * ignore carry a local user's answers; each returns an action only when there is something to
 * report. reset returns to idle and reports a cancel only when a countdown was running. Clock
 * arithmetic saturates, so extreme timestamps clamp instead of wrapping.
 */
#include "shutdown/episode.hpp"

#include <limits>

namespace ambrix_agent::shutdown::episode {

namespace {

// Widened to 64 bits before multiplying, so even the largest minute setting cannot overflow; 10
// minutes gives 600 seconds.
std::int64_t cap_seconds(const ShutdownSettings& settings) {
    return static_cast<std::int64_t>(settings.max_on_battery_min) * 60;
}

}  // namespace

// On overflow the sign of b decides the clamp: only a positive b can pass the maximum, only a
// negative one the minimum.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return r;
}

// Subtracting a negative b can only overflow upward, so it clamps to the maximum; a positive b
// clamps to the minimum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return r;
}

// Each call bumps the counter, so defer and ignore refuse answers that name an older episode.
void Episode::open(std::string_view device_uid) {
    ++counter_;
    device_ = std::string(device_uid);
}

// Overwrites whatever phase holds with a fresh, undeferred countdown under the current episode
// number; now 1000 with countdown_s 60 gives deadline 1060.
EpisodeAction Episode::countdown_step(Cause cause, std::uint32_t countdown_s, std::int64_t now) {
    const std::int64_t deadline = saturating_add(now, countdown_s);
    phase_ = phase::Countdown{deadline, cause, false};
    last_cause_ = cause;
    return {ActionKind::CountdownStarted, counter_, deadline, cause};
}

EpisodeAction Episode::start_countdown(Cause cause, std::uint32_t countdown_s,
                                       std::string_view device_uid, std::int64_t now) {
    if (std::holds_alternative<phase::Idle>(phase_)) open(device_uid);
    return countdown_step(cause, countdown_s, now);
}

// Keeps the counter, so the next episode still gets a new number.
std::optional<EpisodeAction> Episode::reset() {
    std::optional<EpisodeAction> report;
    if (const auto* c = std::get_if<phase::Countdown>(&phase_)) {
        report = EpisodeAction{ActionKind::Cancelled, counter_, 0, c->cause};
    }
    phase_ = phase::Idle{};
    device_.reset();
    last_seen_ = 0;
    last_cause_.reset();
    return report;
}

std::optional<EpisodeAction> Episode::observe(const ShutdownSettings& settings,
                                              std::string_view device_uid,
                                              std::uint32_t status_flags, std::int64_t now) {
    const auto armed = settings.armed_device();
    // Disarming the settings abandons any open episode at once.
    if (!armed) {
        if (std::holds_alternative<phase::Idle>(phase_)) return std::nullopt;
        return reset();
    }
    // Readings of other devices leave the state and last_seen untouched.
    if (device_uid != *armed) return std::nullopt;

    last_seen_ = now;
    const bool on_battery = (status_flags & kOnBattery) != 0;
    const bool low_battery = (status_flags & kLowBattery) != 0;

    if (std::holds_alternative<phase::Idle>(phase_)) {
        if (!on_battery) return std::nullopt;
        open(device_uid);
        // Low battery on the first on-battery reading skips the OnBattery phase.
        if (low_battery) return countdown_step(Cause::LowBattery, settings.countdown_s, now);
        phase_ = phase::OnBattery{now};
        return std::nullopt;
    }
    // Any open episode ends when mains power is back; a running countdown says so.
    if (!on_battery) return reset();

    if (const auto* ob = std::get_if<phase::OnBattery>(&phase_)) {
        if (low_battery) return countdown_step(Cause::LowBattery, settings.countdown_s, now);
        // With a 10-minute cap and since 1000, a reading at 1600 starts the TimeCap countdown.
        if (saturating_sub(now, ob->since) >= cap_seconds(settings)) {
            return countdown_step(Cause::TimeCap, settings.countdown_s, now);
        }
    }
    // A running countdown is never restarted or upgraded by later readings.
    return std::nullopt;
}

std::optional<EpisodeAction> Episode::tick(const ShutdownSettings& settings, std::int64_t now) {
    if (std::holds_alternative<phase::Idle>(phase_)) return std::nullopt;

    const auto armed = settings.armed_device();
    // Switching the mains device to another id ends the episode just as disarming does.
    const bool matches = device_ && armed && *device_ == *armed;
    if (!matches) return reset();

    if (const auto* ob = std::get_if<phase::OnBattery>(&phase_)) {
        if (saturating_sub(now, ob->since) >= cap_seconds(settings)) {
            return start_countdown(Cause::TimeCap, settings.countdown_s, *device_, now);
        }
        return std::nullopt;
    }
    if (const auto* c = std::get_if<phase::Countdown>(&phase_)) {
        if (now >= c->deadline) {
            const Cause cause = c->cause;
            // Moving to Expired first makes HaltNow a one-time report; later ticks fall through to
            // the quiet check.
            phase_ = phase::Expired{};
            return EpisodeAction{ActionKind::HaltNow, counter_, 0, cause};
        }
        return std::nullopt;
    }
    // Ignored or Expired: forgotten once the device has been quiet for a full cap.
    if (saturating_sub(now, last_seen_) >= cap_seconds(settings)) reset();
    return std::nullopt;
}

std::optional<EpisodeAction> Episode::defer(std::uint64_t episode, std::uint32_t countdown_s,
                                            std::int64_t now) {
    auto* c = std::get_if<phase::Countdown>(&phase_);
    // A second defer of the same countdown returns nothing.
    if (episode != counter_ || c == nullptr || c->deferred) return std::nullopt;
    c->deadline = saturating_add(now, countdown_s);
    c->deferred = true;
    return EpisodeAction{ActionKind::Deferred, counter_, c->deadline, c->cause};
}

std::optional<EpisodeAction> Episode::ignore(std::uint64_t episode) {
    const auto* c = std::get_if<phase::Countdown>(&phase_);
    if (episode != counter_ || c == nullptr) return std::nullopt;
    const Cause cause = c->cause;
    phase_ = phase::Ignored{};
    return EpisodeAction{ActionKind::Ignored, counter_, 0, cause};
}

}  // namespace ambrix_agent::shutdown::episode
