// The one translation unit of the cloud client that needs Asio's machinery.

#include "client/blocking.hpp"

#include <utility>

#include "ambrix_core/runtime/blocking.hpp"

namespace ambrix_agent::client {

boost::asio::awaitable<void> run_interruptible(boost::asio::thread_pool& pool,
                                               std::function<void(const std::atomic<bool>&)> work) {
    co_await ambrix_core::runtime::spawn_blocking(pool, std::move(work));
}

}  // namespace ambrix_agent::client
