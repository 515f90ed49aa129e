// The one translation unit of the cloud client that needs Asio's machinery.

#include "client/blocking.hpp"

#include <memory>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ambrix_agent::client {

namespace asio = boost::asio;

boost::asio::awaitable<void> run_interruptible(asio::thread_pool& pool,
                                               std::function<void(const std::atomic<bool>&)> work) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto initiate = [&pool, stop, work = std::move(work)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([stop](asio::cancellation_type type) {
                if (type != asio::cancellation_type::none) stop->store(true);
            });
        }
        asio::post(pool, [stop, work = std::move(work), handler = std::move(handler)]() mutable {
            {
                // The work and what it owns are gone before the awaiter resumes.
                auto job = std::move(work);
                job(*stop);
            }
            auto ex = asio::get_associated_executor(handler);
            // Completion, and clearing the slot, happen on the task's own
            // executor, where cancellations are emitted.
            asio::dispatch(ex, [handler = std::move(handler)]() mutable {
                asio::get_associated_cancellation_slot(handler).clear();
                std::move(handler)();
            });
        });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiate),
                                                                          asio::use_awaitable);
}

}  // namespace ambrix_agent::client
