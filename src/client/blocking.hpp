#pragma once

// Blocking work on the blocking pool that the awaiting task can interrupt.

#include <atomic>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class thread_pool;
}

namespace ambrix_agent::client {

// Runs `work` on `pool` and completes when it returns, on the awaiting task's
// executor. Cancelling the awaiting task sets the flag handed to `work`, which
// is expected to return soon after; the wait still lasts until it has, so
// nothing `work` refers to goes away under it.
boost::asio::awaitable<void> run_interruptible(boost::asio::thread_pool& pool,
                                               std::function<void(const std::atomic<bool>&)> work);

}  // namespace ambrix_agent::client
