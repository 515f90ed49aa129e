/*
 * Two per-user throttles, each with its own mutex and a bound on users tracked.
 * PeerLogLimit::write() asks admit() whether a line goes out, keeps the last left-out line for
 * flush(), and on a count's first left-out line calls the installed callback with the window's
 * end. PeerPace::delay() spaces a user's requests beyond a burst.
 */
#include "ipc_server/log_limit.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace ambrix_agent::ipc_server {

std::optional<std::uint64_t> PeerLogLimit::admit(std::uint32_t uid, Clock::time_point now) {
    auto it = entries_.find(uid);
    if (it == entries_.end()) {
        // Only entries whose window ended with no count waiting are dropped: they hold nothing a
        // fresh entry lacks.
        if (entries_.size() >= limits_.users) {
            std::erase_if(entries_, [&](const auto& e) {
                return now - e.second.window_start >= limits_.window && e.second.left_out == 0;
            });
            // Still full: this user is not tracked, its line is written.
            if (entries_.size() >= limits_.users) return std::uint64_t{0};
        }
        Entry fresh;
        fresh.window_start = now;
        it = entries_.emplace(uid, std::move(fresh)).first;
    }
    Entry& e = it->second;
    if (now - e.window_start >= limits_.window) {
        e.window_start = now;
        e.written = 0;
    }
    if (e.written >= limits_.lines) {
        ++e.left_out;
        return std::nullopt;
    }
    ++e.written;
    return std::exchange(e.left_out, 0);
}

void PeerLogLimit::write(std::uint32_t uid, ambrix_core::log::Level level, std::string_view target,
                         std::string_view message, const ambrix_core::log::Field& who,
                         const ambrix_core::log::Field& detail) {
    namespace log = ambrix_core::log;
    const auto now = now_();
    std::optional<std::uint64_t> left_out;
    std::shared_ptr<const Arm> arm;
    Clock::time_point due;
    {
        std::lock_guard lk(mtx_);
        left_out = admit(uid, now);
        if (!left_out) {
            // admit() returns none only for a tracked user, so the entry exists.
            if (auto it = entries_.find(uid); it != entries_.end()) {
                Entry& e = it->second;
                e.level = level;
                if (e.target != target) e.target = std::string(target);
                if (e.message != message) e.message = std::string(message);
                if (e.who_key != who.name()) e.who_key = std::string(who.name());
                const std::string text = who.text();
                if (e.who != text) e.who = text;
                // The first line left out in this window: its count now waits for the end.
                if (e.left_out == 1) {
                    arm = arm_;
                    due = e.window_start + limits_.window;
                }
            }
        }
    }
    // Called after the lock is released, so the callback may call next_due() or flush(); the
    // shared copy outlives a concurrent on_waiting().
    if (!left_out) {
        if (arm && *arm) (*arm)(due);
        return;
    }
    if (*left_out == 0) {
        log::log(level, target, message, {who, detail});
    } else {
        log::log(level, target, message, {who, detail, {"suppressed", *left_out}});
    }
}

void PeerLogLimit::flush() {
    flush(now_());
}

void PeerLogLimit::flush(Clock::time_point now) {
    namespace log = ambrix_core::log;
    struct Due {
        log::Level level;
        std::string target, message, who_key, who;
        std::uint64_t count;
    };
    std::vector<Due> due;
    {
        std::lock_guard lk(mtx_);
        for (auto& [uid, e] : entries_) {
            // left_out goes back to 0, so neither write() nor a later flush() writes this count
            // again.
            if (e.left_out == 0 || now - e.window_start < limits_.window) continue;
            due.push_back({e.level, e.target, e.message, e.who_key, e.who, e.left_out});
            e.left_out = 0;
        }
    }
    // Written outside the lock: a log sink may be slow.
    for (const Due& d : due) {
        log::log(d.level, d.target, d.message, {{d.who_key, d.who}, {"suppressed", d.count}});
    }
}

std::optional<PeerLogLimit::Clock::time_point> PeerLogLimit::next_due() {
    std::lock_guard lk(mtx_);
    std::optional<Clock::time_point> due;
    for (const auto& [uid, e] : entries_) {
        if (e.left_out == 0) continue;
        const auto end = e.window_start + limits_.window;
        if (!due || end < *due) due = end;
    }
    return due;
}

void PeerLogLimit::on_waiting(Arm arm) {
    auto shared = arm ? std::make_shared<const Arm>(std::move(arm)) : nullptr;
    std::lock_guard lk(mtx_);
    arm_ = std::move(shared);
}

PeerPace::Clock::duration PeerPace::delay(std::uint32_t uid, Clock::time_point now) {
    // per_second 0 turns pacing off.
    if (limits_.per_second == 0) return Clock::duration::zero();
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
                          static_cast<long>(limits_.per_second);
    const auto tolerance = interval * static_cast<long>(limits_.burst);
    std::lock_guard lk(mtx_);
    auto it = next_.find(uid);
    if (it == next_.end()) {
        // An entry whose next time has passed behaves like a fresh one, so it can go; a user still
        // left out is not paced.
        if (next_.size() >= limits_.users) {
            std::erase_if(next_, [&](const auto& e) { return e.second <= now; });
            if (next_.size() >= limits_.users) return Clock::duration::zero();
        }
        it = next_.emplace(uid, now).first;
    }
    // next_ holds when the user's next request is due, moved one interval on each call. Defaults,
    // 22 requests at once: due times run to now + 1050 ms, so 21 wait nothing and the 22nd waits
    // 50 ms.
    const auto due = std::max(it->second, now);
    it->second = due + interval;
    const auto wait = due - tolerance - now;
    return wait > Clock::duration::zero() ? wait : Clock::duration::zero();
}

}  // namespace ambrix_agent::ipc_server
