#pragma once

// Races that lose nothing.
//
// asio's `a || b` drops the result of a branch that completes after the winner: a queue receive
// that had already taken its item when the timer won would lose that item. `race` instead
// cancels the other branches when the first one completes, waits for all of them, and reports
// every branch that produced a value. Receives of this runtime's channels take nothing when they
// are cancelled, so a receive that loses a race leaves its item in the channel.
//
//   auto r = co_await with_timeout(rx.async_recv(), 10s);      // value, or TimedOut
//   auto r = co_await until_cancelled(token, rx.async_recv()); // value, or Cancelled
//   auto [line, request, tick] = co_await race(read_line(), requests.async_recv(), sleep(d));
//
// A branch tells that it lost by ending with operation_aborted thrown (what use_awaitable does
// when an operation is cancelled); whatever else it returns counts as its value. Branches should
// report other failures as values (e.g. read with `asio::as_tuple(asio::use_awaitable)` and
// rethrow only operation_aborted): an exception other than operation_aborted is rethrown once
// every branch has finished, and the values of the other branches are then dropped with it.
//
// Reading lines in a race: keep the read buffer outside the raced operation, e.g. a std::string
// member `buf` read with `asio::async_read_until(sock, asio::dynamic_buffer(buf), '\n', ...)`.
// The bytes read before a cancellation stay in `buf`, so the next read continues the partial
// line; after a completed read, take the line from `buf` and `buf.erase(0, n)`. A buffer local
// to the raced coroutine would be lost with it.

#include "ambrix_core/runtime/cancel.hpp"
#include "ambrix_core/runtime/detail/strand.hpp"
#include "ambrix_core/runtime/detail/wait_list.hpp"
#include "ambrix_core/runtime/errors.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace ambrix_core::runtime {

namespace detail {

// What a branch of type awaitable<R> reports; void becomes an empty marker.
template <class R>
using race_value_t = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// All members but `waiter` are touched only on `strand`, where the branches run; the caller
// reads the results after every branch has finished.
template <class... R>
class RaceState : public std::enable_shared_from_this<RaceState<R...>> {
  public:
    static constexpr std::size_t N = sizeof...(R);
    using Results = std::tuple<std::optional<race_value_t<R>>...>;

    RaceState(boost::asio::any_io_executor s, boost::asio::awaitable<R>... branches)
        : strand(std::move(s)), branches_(std::move(branches)...) {}

    // On `strand`. A cancellation of the caller that came before is passed on at once.
    void launch() {
        launch_all(std::index_sequence_for<R...>{});
        launched_ = true;
        if (early_cancel_ != boost::asio::cancellation_type::none) cancel_all(early_cancel_);
    }

    // Called once every branch has finished.
    Results take_results() {
        for (auto& e : errors)
            if (e && !is_operation_aborted(e)) std::rethrow_exception(e);
        bool any = std::apply([](const auto&... r) { return (r.has_value() || ...); }, results);
        if (!any) throw boost::system::system_error(boost::asio::error::operation_aborted);
        return std::move(results);
    }

    // On `strand`.
    void cancel_all(boost::asio::cancellation_type_t type) {
        if (!launched_) {
            early_cancel_ = early_cancel_ | type;
            return;
        }
        for (std::size_t i = 0; i < N; ++i)
            if (!done_[i]) signals_[i].emit(type);
    }

    boost::asio::any_io_executor strand;
    Results results;
    std::array<std::exception_ptr, N> errors{};
    WaitNodePtr waiter;  // the caller, resumed when every branch has finished

  private:
    template <std::size_t I>
    struct Done {
        std::shared_ptr<RaceState> st;
        void operator()(std::exception_ptr e) const { st->branch_done(I, std::move(e)); }
    };

    template <std::size_t... I>
    void launch_all(std::index_sequence<I...>) {
        (boost::asio::co_spawn(
             strand, run_branch<I>(this->shared_from_this()),
             boost::asio::bind_cancellation_slot(
                 signals_[I].slot(),
                 boost::asio::bind_executor(strand, Done<I>{this->shared_from_this()}))),
         ...);
    }

    template <std::size_t I>
    static boost::asio::awaitable<void> run_branch(std::shared_ptr<RaceState> st) {
        auto branch = std::move(std::get<I>(st->branches_));
        using V = std::tuple_element_t<I, std::tuple<R...>>;
        try {
            if constexpr (std::is_void_v<V>) {
                co_await std::move(branch);
                std::get<I>(st->results).emplace();
            } else {
                auto value = co_await std::move(branch);
                std::get<I>(st->results).emplace(std::move(value));
            }
        } catch (...) {
            st->errors[I] = std::current_exception();
        }
    }

    void branch_done(std::size_t i, std::exception_ptr e) {
        if (e && !errors[i]) errors[i] = std::move(e);
        done_[i] = true;
        if (!decided_) {
            decided_ = true;
            cancel_all(boost::asio::cancellation_type::all);
        }
        if (--outstanding_ == 0) waiter->complete({});
    }

    std::tuple<boost::asio::awaitable<R>...> branches_;
    std::array<boost::asio::cancellation_signal, N> signals_;
    std::array<bool, N> done_{};
    std::size_t outstanding_ = N;
    bool decided_ = false;
    bool launched_ = false;
    boost::asio::cancellation_type_t early_cancel_ = boost::asio::cancellation_type::none;
};

// Forwards a cancellation of the caller to every branch, on the branches' strand.
template <class State>
struct RaceCancel {
    std::weak_ptr<State> st;
    void operator()(boost::asio::cancellation_type_t type) const {
        if (auto s = st.lock())
            boost::asio::dispatch(s->strand, [s, type] { s->cancel_all(type); });
    }
};

// Parks the caller until every branch of `st` has finished, and starts the branches. (A named
// initiation rather than a capturing lambda: g++ 12 destroys the captures of a lambda written
// inside a co_await expression twice.)
template <class State, class Token>
auto async_race_wait(std::shared_ptr<State> st, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<State> st) {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            st->waiter = HandlerNode<std::decay_t<decltype(handler)>>::make(std::move(handler));
            // The forwarder goes in before the branches start: once they run, they may finish
            // and resume the caller on another thread, which then owns its slot again. A
            // cancellation that reaches the strand before launch() is kept until then.
            if (slot.is_connected())
                slot.template emplace<RaceCancel<State>>(std::weak_ptr<State>(st));
            boost::asio::post(st->strand, [st] { st->launch(); });
        },
        token, std::move(st));
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace detail

// Runs the branches concurrently; when the first finishes, cancels the others and waits for
// them. Each element holds the value of a branch that completed, at least one is set. Throws
// operation_aborted if every branch was cancelled (the caller itself was cancelled).
template <class... R>
boost::asio::awaitable<std::tuple<std::optional<detail::race_value_t<R>>...>> race(
    boost::asio::awaitable<R>... branches) {
    static_assert(sizeof...(R) >= 1);
    using State = detail::RaceState<R...>;
    auto ex = co_await boost::asio::this_coro::executor;
    auto st = std::make_shared<State>(detail::make_task_strand(ex), std::move(branches)...);
    co_await detail::throw_if_task_cancelled();
    co_await detail::async_race_wait(st, boost::asio::use_awaitable);

    co_return st->take_results();
}

// The result of `op`, or TimedOut if `limit` passes first. A result that `op` produced while the
// time-out fired is returned, not dropped.
template <class T, class Rep, class Period>
boost::asio::awaitable<std::expected<T, TimedOut>> with_timeout(
    boost::asio::awaitable<T> op, std::chrono::duration<Rep, Period> limit) {
    auto [value, timer] = co_await race(
        std::move(op),
        detail::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit)));
    (void)timer;
    if (value) {
        if constexpr (std::is_void_v<T>)
            co_return std::expected<void, TimedOut>();
        else
            co_return std::move(*value);
    }
    co_return std::unexpected(TimedOut{});
}

// The result of `op`, or Cancelled if `token` fires first. With `token` already cancelled, `op`
// is not started.
template <class T>
boost::asio::awaitable<std::expected<T, Cancelled>> until_cancelled(CancelToken token,
                                                                    boost::asio::awaitable<T> op) {
    if (token.is_cancelled()) co_return std::unexpected(Cancelled{});
    auto [value, fired] = co_await race(std::move(op), token.cancelled());
    (void)fired;
    if (value) {
        if constexpr (std::is_void_v<T>)
            co_return std::expected<void, Cancelled>();
        else
            co_return std::move(*value);
    }
    co_return std::unexpected(Cancelled{});
}

}  // namespace ambrix_core::runtime
