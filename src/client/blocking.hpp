#pragma once

// Blocking work of the cloud client on the blocking pool, behind a small
// declaration so its callers need not include the runtime's Asio machinery.

#include <atomic>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class thread_pool;
}

namespace ambrix_agent::client {

// ambrix_core::runtime::spawn_blocking for work that takes the stop flag:
// runs `work` on `pool` and completes when it returns, on the awaiting
// task's executor. Cancelling the awaiting task sets the flag, and `work` is
// expected to return soon after; the wait still lasts until it has, so
// nothing `work` refers to goes away under it. An exception thrown by `work`
// is rethrown to the awaiter.
boost::asio::awaitable<void> run_interruptible(boost::asio::thread_pool& pool,
                                               std::function<void(const std::atomic<bool>&)> work);

}  // namespace ambrix_agent::client
