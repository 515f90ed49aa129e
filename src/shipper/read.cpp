#include "shipper/read.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "ambrix_core/runtime/blocking.hpp"
#include "ambrix_core/runtime/race.hpp"

namespace ambrix_agent::shipper {

namespace rt = ambrix_core::runtime;

namespace {

// The source's own listing, kept apart so an abandoned one can end on its own.
boost::asio::awaitable<std::optional<std::vector<model::DeviceDecl>>> source_list(
    std::shared_ptr<const source::Source> source) {
    try {
        co_return co_await source->devices();
    } catch (const std::exception&) {
        // An aborted or failing listing is no list, which is not a list of no devices.
        co_return std::nullopt;
    }
}

}  // namespace

boost::asio::awaitable<std::optional<std::vector<model::DeviceDecl>>> list_devices(
    std::shared_ptr<const source::Source> source, std::shared_ptr<Clock> clock,
    Clock::duration limit) {
    const auto deadline = clock->now() + std::max(limit, Clock::duration::zero());
    // A task of its own, as a read: a source that does not react to cancellation must not hold
    // the pass beyond its limit.
    auto ex = co_await boost::asio::this_coro::executor;
    auto task = rt::spawn(ex, source_list(std::move(source)));
    // Aborted however this ends (over the limit, or the caller cancelled), so the source sees
    // that nobody waits for the list any more.
    struct AbortOnExit {
        const rt::JoinHandle<std::optional<std::vector<model::DeviceDecl>>>& task;
        ~AbortOnExit() { task.abort(); }
    } abort_on_exit{task};
    auto [list, timer] = co_await rt::race(task.join(), clock->sleep_until(deadline));
    (void)timer;
    if (list) co_return std::move(*list);
    co_return std::nullopt;
}

}  // namespace ambrix_agent::shipper
