#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shutdown/decision.hpp"
#include "shutdown/episode.hpp"
#include "shutdown/halt.hpp"

// Declared here so this header stays free of the async runtime; the channel is
// ambrix_core/runtime/watch.hpp.
namespace ambrix_core::runtime {
template <class T>
class WatchReceiver;
}

namespace ambrix_agent::shutdown::supervisor {

using decide::Cause;
using decide::ShutdownSettings;
using halt::ShutdownEvent;
using halt::ShutdownOutcome;

// The phase of an episode as local clients see it; the numbers are the wire
// ShutdownPhase's.
enum class NoticePhase : std::uint8_t {
    Counting = 1,
    Deferred = 2,
    Ignored = 3,
    Cancelled = 4,
    Expired = 5,
};

// An episode as shown to local clients, copied field by field into the wire notice.
struct EpisodeNotice {
    std::string device_uid;
    std::uint64_t episode = 0;
    std::int64_t deadline_ts = 0;  // 0 when no countdown runs
    Cause cause = Cause::TimeCap;
    bool can_defer = true;  // while counting: would a defer still be accepted
    NoticePhase phase = NoticePhase::Counting;

    bool operator==(const EpisodeNotice&) const = default;
};

// The result of one supervisor step worth telling.
struct Report {
    EpisodeNotice notice;
    std::optional<ShutdownEvent> event;

    bool operator==(const Report&) const = default;
};

// The receiving end of the settings' latest-value channel.
using SettingsReceiver = ambrix_core::runtime::WatchReceiver<ShutdownSettings>;

// The automatic shutdown as the service drives it: owns the episode, answers local
// users and, when a countdown runs out, records the outcome and powers the host off.
// One task owns it and calls every operation in turn.
class Supervisor {
  public:
    // Every step starts from a copy of the settings' current value; it never waits
    // for a change.
    Supervisor(SettingsReceiver settings, std::shared_ptr<halt::Halt> halt,
               std::shared_ptr<halt::ShutdownRecorder> recorder);
    Supervisor(Supervisor&&) noexcept;
    Supervisor& operator=(Supervisor&&) noexcept;
    ~Supervisor();

    std::optional<Report> observe(std::string_view device_uid, std::uint32_t status_flags,
                                  std::int64_t now);
    // May block while the halt runs (about 10 s at most).
    std::optional<Report> tick(std::int64_t now);
    std::optional<Report> defer(std::uint64_t episode, std::int64_t now);
    std::optional<Report> ignore(std::uint64_t episode);

    // The episode for a client's query: a running, deferred, ignored or expired one.
    std::optional<EpisodeNotice> notice_now() const;
    // The running countdown only, always as Counting.
    std::optional<EpisodeNotice> current_notice() const;
    // The id of the mains device when the settings are armed.
    std::optional<std::string> armed_device();
    // Idle while no episode is open.
    const episode::Phase& phase() const { return episode_.phase(); }

    // Where later outcomes are recorded: a supervisor kept across the service's runs records
    // into the outbox of the run that drives it, if any.
    void set_recorder(std::shared_ptr<halt::ShutdownRecorder> recorder);

  private:
    ShutdownSettings snapshot() const;
    std::string step_uid(const ShutdownSettings& settings,
                         std::optional<std::string_view> observed) const;
    std::optional<Report> act(std::optional<episode::EpisodeAction> action,
                              std::uint32_t max_on_battery_min, const std::string& uid);
    void halt_now(const episode::EpisodeAction& action, std::uint32_t max_on_battery_min,
                  const std::string& uid);

    episode::Episode episode_;
    std::unique_ptr<SettingsReceiver> settings_;
    std::shared_ptr<halt::Halt> halt_;
    std::shared_ptr<halt::ShutdownRecorder> recorder_;
};

}  // namespace ambrix_agent::shutdown::supervisor
