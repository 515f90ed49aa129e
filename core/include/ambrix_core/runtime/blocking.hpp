#pragma once

// Running blocking work off the io_context, and spawning tasks whose outcome can be awaited.

#include "ambrix_core/runtime/detail/wait_list.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/is_executor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace ambrix_core::runtime {

namespace detail {

template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::optional<R>> call_blocking(F fn) {
    co_return std::optional<R>(std::in_place, fn());
}

template <class F>
boost::asio::awaitable<void> call_blocking_void(F fn) {
    fn();
    co_return;
}

}  // namespace detail

// Runs `fn` on `pool` and yields its result; the awaiting task resumes on its own executor. An
// exception thrown by `fn` is rethrown to the awaiter. Blocking work cannot be interrupted: a
// cancelled awaiter still waits for `fn` to return, so its result is never lost.
//
// With g++ 12, name a lambda that captures by value before awaiting:
//   auto work = [db = db_] { return db->flush(); };
//   auto r = co_await spawn_blocking(pool, std::move(work));
// A capturing lambda written inside the co_await expression is miscompiled (its captures are
// destroyed twice).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(boost::asio::thread_pool& pool,
                                                                F fn) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_reference_v<R>, "spawn_blocking returns values, not references");
    // A strand, so a cancellation of the awaiter is delivered after `fn` instead of racing it.
    auto strand = boost::asio::make_strand(pool.get_executor());
    if constexpr (std::is_void_v<R>) {
        co_await boost::asio::co_spawn(strand, detail::call_blocking_void(std::move(fn)),
                                       boost::asio::use_awaitable);
    } else {
        auto result = co_await boost::asio::co_spawn(strand, detail::call_blocking(std::move(fn)),
                                                     boost::asio::use_awaitable);
        co_return std::move(*result);
    }
}

namespace detail {

template <class T>
class TaskState final : public WaitCore {
  public:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    explicit TaskState(boost::asio::any_io_executor s) : strand(std::move(s)) {}

    void finish(std::optional<Value> v, std::exception_ptr e) {
        std::vector<WaitNodePtr> wake;
        {
            std::lock_guard lk(mtx);
            value = std::move(v);
            error = std::move(e);
            finished = true;
            waiters.take_all(wake);
        }
        done.store(true, std::memory_order_release);
        complete_all(wake);
    }

    boost::asio::any_io_executor strand;  // the task runs here; aborts are delivered here
    boost::asio::cancellation_signal abort_signal;
    std::optional<Value> value;
    std::exception_ptr error;
    bool finished = false;
    bool taken = false;
    std::atomic<bool> done{false};
};

// Runs the task and keeps its outcome, so a task's exception never reaches the io_context.
template <class T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> st,
                                      boost::asio::awaitable<T> task) {
    std::optional<typename TaskState<T>::Value> value;
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            value.emplace();
        } else {
            auto v = co_await std::move(task);
            value.emplace(std::move(v));
        }
    } catch (...) {
        error = std::current_exception();
    }
    st->finish(std::move(value), std::move(error));
}

}  // namespace detail

// Handle of a spawned task. Dropping it detaches the task, which runs on; its outcome is then
// discarded.
template <class T>
class JoinHandle {
  public:
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&&) noexcept = default;

    // The task's value, or its exception rethrown (operation_aborted after abort() if the task
    // let the cancellation end it). Yields the outcome once; a second join throws logic_error.
    // A cancelled join leaves the task running and its outcome in place.
    boost::asio::awaitable<T> join() {
        auto st = st_;
        if (!st) throw std::logic_error("join on an empty JoinHandle");
        auto finished = [raw = st.get()] { return raw->finished; };
        co_await detail::async_park(st, 0, finished, boost::asio::use_awaitable);
        std::unique_lock lk(st->mtx);
        if (st->taken) throw std::logic_error("JoinHandle joined twice");
        st->taken = true;
        if (st->error) std::rethrow_exception(st->error);
        if constexpr (!std::is_void_v<T>) co_return std::move(*st->value);
    }

    // Asks the task to stop: its pending co_await ends with operation_aborted. Safe from any
    // thread; does nothing once the task has finished.
    void abort() const {
        if (!st_) return;
        boost::asio::dispatch(st_->strand, [st = st_] {
            if (!st->done.load(std::memory_order_acquire))
                st->abort_signal.emit(boost::asio::cancellation_type::all);
        });
    }

    bool is_finished() const { return st_ && st_->done.load(std::memory_order_acquire); }

  private:
    template <class Executor, class U>
    friend JoinHandle<U> spawn(const Executor& ex, boost::asio::awaitable<U> task);
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

    std::shared_ptr<detail::TaskState<T>> st_;
};

// Starts `task` on a strand of `ex` and returns its handle. The task's exception is kept for
// join() instead of escaping into the io_context's run().
template <class Executor, class T>
JoinHandle<T> spawn(const Executor& ex, boost::asio::awaitable<T> task) {
    static_assert(boost::asio::execution::is_executor<Executor>::value ||
                      boost::asio::is_executor<Executor>::value,
                  "spawn needs an executor");
    auto strand = boost::asio::make_strand(ex);
    auto st = std::make_shared<detail::TaskState<T>>(boost::asio::any_io_executor(strand));
    // The completion handler holds the state: the abort signal must outlive the spawned
    // coroutine, whose cancellation state lives in the signal's slot.
    boost::asio::co_spawn(strand, detail::run_task<T>(st, std::move(task)),
                          boost::asio::bind_cancellation_slot(
                              st->abort_signal.slot(),
                              boost::asio::bind_executor(strand, [st](std::exception_ptr) {})));
    return JoinHandle<T>(std::move(st));
}

}  // namespace ambrix_core::runtime
