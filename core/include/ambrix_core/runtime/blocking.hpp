#pragma once

// Running blocking work off the io_context, and spawning tasks whose outcome can be awaited.
//
// Stop order of a service built on these pieces:
//   1. cancel the root CancelToken;
//   2. let every task end, and join it (JoinHandle::join): a task that awaits blocking work ends
//      once that work has returned, so no blocking job is left in flight after this step;
//   3. stop the io_context and join its threads (destroying it now destroys whatever is still
//      parked, without running it);
//   4. join the blocking pool.
// A context destroyed while a blocking job of one of its tasks still runs waits for the job
// (its stop flag set) before it destroys the task, since the job may use the task's frame.

#include "ambrix_core/log.hpp"
#include "ambrix_core/runtime/detail/strand.hpp"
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
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace ambrix_core::runtime {

// Set when the task awaiting a blocking job is cancelled; the job should return soon after.
using StopFlag = std::atomic<bool>;

namespace detail {

inline constexpr std::string_view kRuntimeTarget = "ambrix_core::runtime";

template <class F>
constexpr bool takes_stop_flag_v = std::is_invocable_v<F&, const StopFlag&>;

template <class F>
using blocking_result_t =
    typename std::conditional_t<takes_stop_flag_v<F>, std::invoke_result<F&, const StopFlag&>,
                                std::invoke_result<F&>>::type;

// The value a blocking job hands back; void becomes an empty marker.
template <class R>
using blocking_value_t = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// One blocking job on the pool and the awaiting task's handler. The handler belongs to the
// task's execution context: if that context shuts down first, the handler is destroyed without
// being run, and a job that has not started yet does not start.
template <class Handler, class F>
class BlockingOp final : public PendingOp {
    using R = blocking_result_t<F>;
    using Value = blocking_value_t<R>;

  public:
    static std::shared_ptr<BlockingOp> make(Handler handler, F fn, bool stopped) {
        auto op = std::make_shared<BlockingOp>(std::move(handler), std::move(fn), stopped);
        op->kept_.service().add(op);
        return op;
    }

    BlockingOp(Handler handler, F fn, bool stopped)
        : kept_(std::move(handler)), fn_(std::move(fn)), stop_(stopped) {}

    ~BlockingOp() override {
        std::optional<Handler> handler;
        std::optional<tracked_executor_t<Handler>> work;
        {
            std::lock_guard lk(mtx_);
            if (kept_.has_handler()) kept_.service().remove(this);
            kept_.take(handler, work);
        }
    }

    void request_stop() { stop_.store(true); }

    // On the pool.
    void run() {
        {
            std::lock_guard lk(mtx_);
            if (!kept_.has_handler()) {
                fn_.reset();  // the awaiting task is gone; what the job refers to may be too
                return;
            }
            running_ = true;
        }
        std::optional<Value> value;
        std::exception_ptr error;
        try {
            if constexpr (std::is_void_v<R>) {
                invoke();
                value.emplace();
            } else {
                value.emplace(invoke());
            }
        } catch (...) {
            error = std::current_exception();
        }
        // The job and what it owns are gone before the awaiter resumes.
        fn_.reset();
        std::lock_guard lk(mtx_);
        running_ = false;
        finished_.notify_all();
        kept_.post(this, [&](Handler h) {
            return [h = std::move(h), error, value = std::move(value)]() mutable {
                if constexpr (std::is_void_v<R>)
                    std::move(h)(error);
                else
                    std::move(h)(error, std::move(value));
            };
        });
    }

    void abandon() noexcept override {
        std::optional<Handler> handler;
        std::optional<tracked_executor_t<Handler>> work;
        {
            std::unique_lock lk(mtx_);
            stop_.store(true);
            // The running job may use the awaiting task's frame, which goes with the handler.
            finished_.wait(lk, [this] { return !running_; });
            kept_.take(handler, work);
        }
    }

  private:
    decltype(auto) invoke() {
        if constexpr (takes_stop_flag_v<F>)
            return (*fn_)(static_cast<const StopFlag&>(stop_));
        else
            return (*fn_)();
    }

    std::mutex mtx_;
    std::condition_variable finished_;
    bool running_ = false;
    KeptHandler<Handler> kept_;
    std::optional<F> fn_;  // touched by the pool thread, and destroyed with the op if never run
    StopFlag stop_;
};

template <class Op>
struct StopOnCancel {
    std::weak_ptr<Op> op;
    void operator()(boost::asio::cancellation_type_t type) const {
        if ((type &
             (boost::asio::cancellation_type::terminal | boost::asio::cancellation_type::partial |
              boost::asio::cancellation_type::total)) == boost::asio::cancellation_type::none)
            return;
        if (auto o = op.lock()) o->request_stop();
    }
};

// A named initiation: g++ 12 destroys the captures of a lambda written inside a co_await
// expression twice.
struct InitiateBlocking {
    boost::asio::thread_pool* pool;

    template <class Handler, class F>
    void operator()(Handler handler, F fn, bool stopped) const {
        using Op = BlockingOp<Handler, F>;
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto op = Op::make(std::move(handler), std::move(fn), stopped);
        // Installed before the pool can see the job; from then on the job may complete and
        // resume the task on another thread.
        if (slot.is_connected()) slot.template emplace<StopOnCancel<Op>>(std::weak_ptr<Op>(op));
        boost::asio::post(*pool, [op = std::move(op)] { op->run(); });
    }
};

}  // namespace detail

// Runs `fn` on `pool` and yields its result; the awaiting task resumes on its own executor and
// keeps its io_context from running out of work meanwhile. An exception thrown by `fn` is
// rethrown to the awaiter. `fn` may take a `const StopFlag&`, which is set when the awaiting
// task is cancelled (or already was), so long work can return early. A cancelled awaiter still
// waits for `fn` to return, so nothing `fn` refers to goes away under it and its result is
// never lost. `fn` is destroyed on the pool before the awaiter resumes.
//
// With g++ 12, name a lambda that captures by value before awaiting:
//   auto work = [db = db_] { return db->flush(); };
//   auto r = co_await spawn_blocking(pool, std::move(work));
// A capturing lambda written inside the co_await expression is miscompiled (its captures are
// destroyed twice).
template <class F>
boost::asio::awaitable<detail::blocking_result_t<F>> spawn_blocking(boost::asio::thread_pool& pool,
                                                                    F fn) {
    using R = detail::blocking_result_t<F>;
    static_assert(!std::is_reference_v<R>, "spawn_blocking returns values, not references");
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    const bool stopped = state.cancelled() != boost::asio::cancellation_type::none;
    if constexpr (std::is_void_v<R>) {
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                             void(std::exception_ptr)>(
            detail::InitiateBlocking{&pool}, boost::asio::use_awaitable, std::move(fn), stopped);
    } else {
        auto value =
            co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(std::exception_ptr, std::optional<R>)>(
                detail::InitiateBlocking{&pool}, boost::asio::use_awaitable, std::move(fn),
                stopped);
        co_return std::move(*value);
    }
}

namespace detail {

// What an exception says, for the log.
inline std::string describe(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

// A task whose handle was dropped has no one to hand its exception to.
inline void log_detached_failure(const std::exception_ptr& e) {
    if (is_operation_aborted(e)) {
        log::debug(kRuntimeTarget, "detached task cancelled");
        return;
    }
    const std::string text = describe(e);
    log::error(kRuntimeTarget, "detached task failed", {{"error", text}});
}

// A spawned task's outcome and what its handle needs. Registered with the task's context, so
// that a handle outliving the context holds no executor of it.
template <class T>
class TaskState final : public WaitCore, public PendingOp {
  public:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    explicit TaskState(boost::asio::any_io_executor s) : strand_(std::move(s)) {}

    ~TaskState() override {
        if (service_) service_->remove(this);
    }

    void attach(PendingService& service, const std::shared_ptr<TaskState>& self) {
        std::lock_guard lk(mtx);
        service_ = &service;
        service.add(self);
    }

    void finish(std::optional<Value> v, std::exception_ptr e) {
        std::vector<WaitNodePtr> wake;
        std::optional<boost::asio::any_io_executor> strand;  // dropped outside the lock
        bool unclaimed = false;
        {
            std::lock_guard lk(mtx);
            value = std::move(v);
            error = e;
            finished = true;
            unclaimed = detached && error;
            waiters.take_all(wake);
            strand.swap(strand_);
            if (service_) std::exchange(service_, nullptr)->remove(this);
        }
        done.store(true, std::memory_order_release);
        complete_all(wake);
        if (unclaimed) log_detached_failure(e);
    }

    // The handle is gone: a failure from now on, or one nobody joined, is logged.
    void detach() {
        std::exception_ptr unclaimed;
        {
            std::lock_guard lk(mtx);
            detached = true;
            if (finished && !taken) unclaimed = error;
        }
        if (unclaimed) log_detached_failure(unclaimed);
    }

    // The executor to deliver an abort on; none once the task has finished or its context has
    // shut down.
    std::optional<boost::asio::any_io_executor> abort_executor() {
        std::lock_guard lk(mtx);
        return strand_;
    }

    void abandon() noexcept override {
        std::optional<boost::asio::any_io_executor> strand;
        std::lock_guard lk(mtx);
        service_ = nullptr;
        strand.swap(strand_);
    }

    // Owned by the spawn's completion handler, so it lives exactly as long as the spawned
    // coroutine needs it (its handler holds the spawn's executor).
    std::weak_ptr<boost::asio::cancellation_signal> abort_signal;
    std::optional<Value> value;
    std::exception_ptr error;
    bool finished = false;
    bool taken = false;
    bool detached = false;
    std::atomic<bool> done{false};

  private:
    std::optional<boost::asio::any_io_executor> strand_;  // the task runs here; aborts go here
    PendingService* service_ = nullptr;                   // while registered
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

// Handle of a spawned task. Dropping it detaches the task, which runs on; its value is then
// discarded and its exception, if it fails, is logged.
template <class T>
class JoinHandle {
  public:
    JoinHandle(JoinHandle&& other) noexcept : st_(std::move(other.st_)) {}
    JoinHandle& operator=(JoinHandle&& other) noexcept {
        if (this != &other) {
            release();
            st_ = std::move(other.st_);
        }
        return *this;
    }
    ~JoinHandle() { release(); }

    // The task's value, or its exception rethrown (operation_aborted after abort() if the task
    // let the cancellation end it). Yields the outcome once; a second join throws logic_error.
    // A cancelled join leaves the task running and its outcome in place.
    boost::asio::awaitable<T> join() {
        auto st = st_;
        if (!st) throw std::logic_error("join on an empty JoinHandle");
        auto finished = [raw = st.get()] { return raw->finished; };
        co_await detail::park(st, 0, finished);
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
        auto strand = st_->abort_executor();
        auto signal = st_->abort_signal.lock();
        if (!strand || !signal) return;
        boost::asio::dispatch(*strand, [st = st_, signal = std::move(signal)] {
            if (!st->done.load(std::memory_order_acquire))
                signal->emit(boost::asio::cancellation_type::all);
        });
    }

    bool is_finished() const { return st_ && st_->done.load(std::memory_order_acquire); }

  private:
    template <class Executor, class U>
    friend JoinHandle<U> spawn(const Executor& ex, boost::asio::awaitable<U> task);
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

    void release() {
        if (st_) std::exchange(st_, nullptr)->detach();
    }

    std::shared_ptr<detail::TaskState<T>> st_;
};

// Starts `task` on a strand of `ex` and returns its handle. The task's exception is kept for
// join() instead of escaping into the io_context's run().
template <class Executor, class T>
JoinHandle<T> spawn(const Executor& ex, boost::asio::awaitable<T> task) {
    static_assert(boost::asio::execution::is_executor<Executor>::value ||
                      boost::asio::is_executor<Executor>::value,
                  "spawn needs an executor");
    auto strand = detail::make_task_strand(ex);
    auto st = std::make_shared<detail::TaskState<T>>(strand);
    st->attach(boost::asio::use_service<detail::PendingService>(detail::context_of(ex)), st);
    // The completion handler holds the abort signal: it must outlive the spawned coroutine,
    // whose cancellation state lives in the signal's slot.
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    st->abort_signal = signal;
    auto slot = signal->slot();
    boost::asio::co_spawn(strand, detail::run_task<T>(st, std::move(task)),
                          boost::asio::bind_cancellation_slot(
                              slot, [signal = std::move(signal)](std::exception_ptr) {}));
    return JoinHandle<T>(std::move(st));
}

}  // namespace ambrix_core::runtime
