#pragma once

// Simulated time for the sampling loop's tests: a clock that only moves when the test moves it,
// a driver that runs the io_context and jumps to the next pending deadline whenever everything
// waits, and a scripted telemetry source whose reads take simulated time.

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ambrix_core/rfc3339.hpp"
#include "ambrix_core/runtime/watch.hpp"
#include "shipper/clock.hpp"
#include "shutdown/halt.hpp"
#include "source/source.hpp"

namespace ambrix_agent::shipper::testing {

namespace rt = ambrix_core::runtime;
using namespace std::chrono_literals;

class ManualClock final : public Clock {
  public:
    static constexpr std::int64_t kUnixStart = 1'700'000'000;

    time_point now() const override { return now_.get(); }
    std::int64_t unix_seconds() const override {
        return kUnixStart +
               std::chrono::duration_cast<std::chrono::seconds>(now() - start()).count();
    }
    duration until_unix(std::int64_t second) const override {
        return start() + std::chrono::seconds(second - kUnixStart) - now();
    }
    boost::asio::awaitable<void> sleep_until(time_point deadline) override {
        Pending pending(*this, deadline);
        auto rx = now_.subscribe();
        while (rx.get() < deadline) (void)co_await rx.changed();
    }

    static time_point start() { return time_point{} + 1h; }
    // Seconds of simulated time since the start.
    double elapsed() const { return std::chrono::duration<double>(now() - start()).count(); }

    void set(time_point t) { now_.send_replace(t); }
    std::optional<time_point> next_deadline() const {
        std::lock_guard lk(mtx_);
        if (deadlines_.empty()) return std::nullopt;
        return *deadlines_.begin();
    }

  private:
    struct Pending {
        Pending(ManualClock& c, time_point d) : clock(c) {
            std::lock_guard lk(clock.mtx_);
            it = clock.deadlines_.insert(d);
        }
        ~Pending() {
            std::lock_guard lk(clock.mtx_);
            clock.deadlines_.erase(it);
        }
        ManualClock& clock;
        std::multiset<time_point>::iterator it;
    };

    rt::WatchSender<time_point> now_ = rt::watch_channel(start()).first;
    mutable std::mutex mtx_;
    std::multiset<time_point> deadlines_;
};

// Runs everything that is ready, then moves the clock to the next deadline, until `done` holds
// or `limit` of simulated time has passed (the clock then stands at the limit).
template <class Done>
bool run_sim(boost::asio::io_context& io, ManualClock& clock, Clock::duration limit, Done done) {
    const auto end = clock.now() + limit;
    for (;;) {
        do {
            io.restart();
        } while (io.poll() > 0);
        if (done()) return true;
        const auto next = clock.next_deadline();
        if (!next || *next > end) {
            clock.set(std::max(end, clock.now()));
            do {
                io.restart();
            } while (io.poll() > 0);
            return done();
        }
        clock.set(std::max(*next, clock.now()));
    }
}

inline void run_for(boost::asio::io_context& io, ManualClock& clock, Clock::duration d) {
    run_sim(io, clock, d, [] { return false; });
}

// A source with fixed devices whose readings the test sets. A read takes `delay` of simulated
// time; a device without flags gives no snapshot. An uncancellable device ignores
// cancellation, like blocking work on a pool.
struct ScriptedDevice {
    std::optional<std::uint32_t> flags = 0x1;
    Clock::duration delay = 0s;
    bool uncancellable = false;
};

class ScriptedSource final : public source::Source {
  public:
    using Device = ScriptedDevice;

    explicit ScriptedSource(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}

    void add(std::string uid, Device d = {}) {
        model::DeviceDecl decl;
        decl.device_uid = uid;
        decl.vendor = "Acme";
        decl.model = "UPS 1500";
        decl.serial_raw = "SN-" + uid;
        decl.capabilities = std::vector<std::string>{"beeper_enable"};
        decls_.push_back(decl);
        devices_[uid] = d;
    }
    Device& device(const std::string& uid) { return devices_.at(uid); }

    boost::asio::awaitable<std::vector<model::DeviceDecl>> devices() const override {
        listed_.push_back(clock_->elapsed());
        if (list_delay > 0s) co_await clock_->sleep_until(clock_->now() + list_delay);
        co_return decls_;
    }

    boost::asio::awaitable<std::optional<source::Snapshot>> snapshot(
        std::string device_uid) const override {
        reads_[device_uid].push_back(clock_->elapsed());
        const Device d = devices_.at(device_uid);
        if (d.uncancellable) {
            // Like blocking work on a pool: deaf to cancellation.
            co_await boost::asio::this_coro::reset_cancellation_state(
                boost::asio::disable_cancellation());
        }
        co_await clock_->sleep_until(clock_->now() + d.delay);
        if (!d.flags) co_return std::nullopt;
        source::Snapshot s;
        s.status_flags = *d.flags;
        s.load_pct = 20.0;
        s.battery_charge = 90.0;
        s.battery_runtime_s = 1200;
        co_return s;
    }

    // Simulated seconds at which the devices were listed (one per pass) and read.
    const std::vector<double>& passes() const { return listed_; }
    const std::vector<double>& reads(const std::string& uid) const { return reads_[uid]; }

    // How long a listing takes, in simulated time.
    Clock::duration list_delay = 0s;

  private:
    std::shared_ptr<ManualClock> clock_;
    std::vector<model::DeviceDecl> decls_;
    std::map<std::string, Device> devices_;
    mutable std::vector<double> listed_;
    mutable std::map<std::string, std::vector<double>> reads_;
};

// Records every power-off request; refuses with `refusal` when set.
class FakeHalt final : public shutdown::halt::Halt {
  public:
    std::expected<void, std::string> power_off(std::string_view reason) override {
        reasons.emplace_back(reason);
        at.push_back(clock ? clock->elapsed() : 0);
        if (refusal) return std::unexpected(*refusal);
        return {};
    }
    std::shared_ptr<ManualClock> clock;
    std::optional<std::string> refusal;
    std::vector<std::string> reasons;
    std::vector<double> at;
};

}  // namespace ambrix_agent::shipper::testing
