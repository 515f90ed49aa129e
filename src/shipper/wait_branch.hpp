#pragma once

// Branches for the waits that race a loop's queues against its other events.

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "ambrix_core/runtime/cancel.hpp"
#include "ambrix_core/runtime/queue.hpp"

namespace ambrix_agent::shipper::detail {

// Waits until the race cancels it: the branch of a receiver that is absent or closed.
template <class T>
boost::asio::awaitable<T> never() {
    const ambrix_core::runtime::CancelToken never_cancelled;
    co_await never_cancelled.cancelled();
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

// The next item of an installed queue; nothing (the queue is closed) ends the branch too.
template <class T>
boost::asio::awaitable<std::optional<T>> next_of(
    std::optional<ambrix_core::runtime::UnboundedReceiver<T>>& rx) {
    if (!rx) return never<std::optional<T>>();
    return rx->async_recv();
}

}  // namespace ambrix_agent::shipper::detail
