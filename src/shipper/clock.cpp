/*
 * Implements Clock with the real clocks: steady_clock schedules passes and Asio's steady_timer
 * does the waiting, while system_clock supplies Unix seconds. The whole process shares one
 * instance.
 */
#include "shipper/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ambrix_agent::shipper {

namespace {

class SystemClock final : public Clock {
  public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    // duration_cast truncates toward zero, so a fraction of a second is dropped.
    std::int64_t unix_seconds() const override {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    // Measured against system_clock, so adjusting the wall clock changes the result. The result is
    // negative once that second has passed.
    duration until_unix(std::int64_t second) const override {
        const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(second));
        return std::chrono::duration_cast<duration>(at - std::chrono::system_clock::now());
    }
    // The timer runs on the awaiting coroutine's executor. With use_awaitable, a cancelled wait
    // surfaces as a thrown operation_aborted error.
    boost::asio::awaitable<void> sleep_until(time_point deadline) override {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
};

}  // namespace

// The function-local static is built once, with thread-safe initialization, and every caller gets
// the same instance.
std::shared_ptr<Clock> system_clock() {
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace ambrix_agent::shipper
