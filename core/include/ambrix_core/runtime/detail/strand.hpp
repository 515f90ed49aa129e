#pragma once

// Strands for races and spawned tasks.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <type_traits>

namespace ambrix_core::runtime::detail {

// A new strand on the io_context under `ex`, wrapped as any_io_executor. A strand over an
// any_io_executor, or over another strand, would be too large for any_io_executor's inline
// storage and end up in a shared, reference-counted target that every copy touches.
template <class Executor>
boost::asio::any_io_executor make_task_strand(const Executor& ex) {
    namespace asio = boost::asio;
    using IoExecutor = asio::io_context::executor_type;
    if constexpr (std::is_same_v<Executor, asio::any_io_executor>) {
        if (const auto* io = ex.template target<IoExecutor>()) return asio::make_strand(*io);
        if (const auto* s = ex.template target<asio::strand<IoExecutor>>())
            return asio::make_strand(s->get_inner_executor());
        return asio::make_strand(ex);
    } else if constexpr (std::is_same_v<Executor, asio::strand<IoExecutor>>) {
        return asio::make_strand(ex.get_inner_executor());
    } else {
        return asio::make_strand(ex);
    }
}

}  // namespace ambrix_core::runtime::detail
