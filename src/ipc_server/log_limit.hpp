#pragma once

// Warnings a peer can cause at will (a refused request, a connection over
// the cap) are rate-limited per user: a few lines per window, then silence,
// and the next line written tells how many were left out; when no line comes
// by the end of the window, flush() writes the count on a line of its own.
// Nothing needs to poll: once a count starts waiting, the callback given to
// on_waiting() is told the end of its window, so a timer runs only in a flood.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ambrix_core/log.hpp"

namespace ambrix_agent::ipc_server {

class PeerLogLimit {
  public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t lines = 5;  // lines per user and window
        std::chrono::milliseconds window{10'000};
        std::size_t users = 1024;  // users tracked at once
    };

    using Now = std::function<Clock::time_point()>;
    // Told the end of a window when a line of it is left out and no count of that user was
    // waiting yet; called outside the lock, on the thread that writes the line.
    using Arm = std::function<void(Clock::time_point due)>;

    PeerLogLimit() : PeerLogLimit(Limits{}) {}
    // `now` stands in for the steady clock (tests).
    explicit PeerLogLimit(Limits limits, Now now = {})
        : limits_(limits), now_(now ? std::move(now) : Now(&Clock::now)) {}

    // Writes the line {who, detail} for `uid` unless the user's lines of this window are used
    // up; a line that follows left-out ones also carries `suppressed`, their number.
    void write(std::uint32_t uid, ambrix_core::log::Level level, std::string_view target,
               std::string_view message, const ambrix_core::log::Field& who,
               const ambrix_core::log::Field& detail);

    // For each user whose window has ended with lines left out and no line written since:
    // the last left-out message again, with `who` and `suppressed` only.
    void flush();
    void flush(Clock::time_point now);

    // When the earliest count still waiting is due for flush(); none when no count waits.
    std::optional<Clock::time_point> next_due();

    // Installs (or, when empty, removes) the callback told when a count starts waiting.
    void on_waiting(Arm arm);

    std::chrono::milliseconds window() const { return limits_.window; }

  private:
    struct Entry {
        Clock::time_point window_start;
        std::size_t written = 0;
        std::uint64_t left_out = 0;
        // What the last left-out line was, for flush().
        ambrix_core::log::Level level = ambrix_core::log::Level::warn;
        std::string target;
        std::string message;
        std::string who_key;
        std::string who;
    };

    // Whether a line for `uid` is written now: none when it is left out, else the number of
    // lines left out since the last one written. Called with mtx_ held.
    std::optional<std::uint64_t> admit(std::uint32_t uid, Clock::time_point now);

    Limits limits_;
    Now now_;
    std::mutex mtx_;
    std::unordered_map<std::uint32_t, Entry> entries_;
    std::shared_ptr<const Arm> arm_;  // guarded by mtx_; copied out before it is called
};

// Refusals are paced per user: a burst is answered at once, beyond it a
// user's refusals are answered at a steady rate, each connection waiting its
// turn. A user who sends refused requests in a loop then costs the service
// little, however many connections it spreads them over.
class PeerPace {
  public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t per_second = 20;
        std::size_t burst = 20;
        std::size_t users = 1024;  // users tracked at once
    };

    PeerPace() : PeerPace(Limits{}) {}
    explicit PeerPace(Limits limits) : limits_(limits) {}

    // How long the refusal of `uid` due now waits before it is answered.
    Clock::duration delay(std::uint32_t uid, Clock::time_point now = Clock::now());

  private:
    Limits limits_;
    std::mutex mtx_;
    std::unordered_map<std::uint32_t, Clock::time_point> next_;  // theoretical arrival time
};

}  // namespace ambrix_agent::ipc_server
