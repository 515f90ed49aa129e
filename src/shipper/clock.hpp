#pragma once

// The clocks of the sampling loop: a monotonic one that schedules passes and waits, and the
// wall clock in Unix seconds that readings, episodes and items are stamped with. Injected so
// tests can run the loop in simulated time.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace ambrix_agent::shipper {

class Clock {
  public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    virtual std::int64_t unix_seconds() const = 0;
    // How long until unix_seconds() reaches `second`; zero or less once it has.
    virtual duration until_unix(std::int64_t second) const = 0;
    // Completes once now() has reached `deadline`; a cancelled wait ends with
    // operation_aborted.
    virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;
};

// steady_clock, system_clock and Asio timers.
std::shared_ptr<Clock> system_clock();

}  // namespace ambrix_agent::shipper
