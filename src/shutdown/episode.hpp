#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shutdown/decision.hpp"

namespace ambrix_agent::shutdown::episode {

using decide::Cause;
using decide::ShutdownSettings;

// Status flag bits the episode reads; all others are ignored.
inline constexpr std::uint32_t kOnBattery = 0x2;
inline constexpr std::uint32_t kLowBattery = 0x4;

namespace phase {
struct Idle {
    bool operator==(const Idle&) const = default;
};
struct OnBattery {
    std::int64_t since = 0;
    bool operator==(const OnBattery&) const = default;
};
struct Countdown {
    std::int64_t deadline = 0;
    Cause cause = Cause::TimeCap;
    bool deferred = false;
    bool operator==(const Countdown&) const = default;
};
struct Ignored {
    bool operator==(const Ignored&) const = default;
};
struct Expired {
    bool operator==(const Expired&) const = default;
};
}  // namespace phase

using Phase =
    std::variant<phase::Idle, phase::OnBattery, phase::Countdown, phase::Ignored, phase::Expired>;

enum class ActionKind : std::uint8_t {
    CountdownStarted,
    Deferred,
    Ignored,
    Cancelled,
    HaltNow,
};

// What one step reports. `deadline` is set for CountdownStarted and Deferred and 0
// for the others.
struct EpisodeAction {
    ActionKind kind = ActionKind::CountdownStarted;
    std::uint64_t episode = 0;
    std::int64_t deadline = 0;
    Cause cause = Cause::TimeCap;

    bool operator==(const EpisodeAction&) const = default;
};

// Saturating signed 64-bit arithmetic for clock values.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

// The state machine of one power failure of the mains device. A pure value: the
// caller supplies settings, readings and the clock (whole Unix seconds).
class Episode {
  public:
    const std::optional<std::string>& device() const { return device_; }
    const Phase& phase() const { return phase_; }
    std::uint64_t counter() const { return counter_; }
    std::int64_t last_seen() const { return last_seen_; }
    std::optional<Cause> last_cause() const { return last_cause_; }

    // Opens a new episode for `device_uid`: the counter grows by one.
    void open(std::string_view device_uid);

    // Starts a countdown, opening an episode first when idle.
    EpisodeAction start_countdown(Cause cause, std::uint32_t countdown_s,
                                  std::string_view device_uid, std::int64_t now);

    // One reading of one device; callers pass every reading, not only the mains device's.
    std::optional<EpisodeAction> observe(const ShutdownSettings& settings,
                                         std::string_view device_uid, std::uint32_t status_flags,
                                         std::int64_t now);

    // The passage of time.
    std::optional<EpisodeAction> tick(const ShutdownSettings& settings, std::int64_t now);

    // A local user's answers to a running countdown of episode `episode`. Defer is
    // accepted once; the new deadline counts from `now`, not from the old deadline.
    std::optional<EpisodeAction> defer(std::uint64_t episode, std::uint32_t countdown_s,
                                       std::int64_t now);
    std::optional<EpisodeAction> ignore(std::uint64_t episode);

  private:
    EpisodeAction countdown_step(Cause cause, std::uint32_t countdown_s, std::int64_t now);
    std::optional<EpisodeAction> reset();

    std::optional<std::string> device_;
    Phase phase_ = phase::Idle{};
    std::uint64_t counter_ = 0;
    std::int64_t last_seen_ = 0;
    std::optional<Cause> last_cause_;
};

}  // namespace ambrix_agent::shutdown::episode
