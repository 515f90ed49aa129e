#pragma once

// Shared by the runtime tests: every test runs twice, as a task on a strand and as a task on the
// plain executor of a 4-thread io_context with a cancellation slot bound to it, so that every
// wait inside it has a connected slot and any thread may resume it.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace runtime_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ASSERT_* returns, which a coroutine cannot do.
#define CO_ASSERT_TRUE(cond)                             \
    do {                                                 \
        if (!(cond)) {                                   \
            ADD_FAILURE() << "assertion failed: " #cond; \
            co_return;                                   \
        }                                                \
    } while (0)

enum class Mode { Strand, Threaded };

inline constexpr int kThreads = 4;

struct ModeName {
    std::string operator()(const ::testing::TestParamInfo<Mode>& info) const {
        return info.param == Mode::Strand ? "Strand" : "Threaded";
    }
};

// Starts `task` on `ioc` as `mode` says; `done` gets its outcome. For Threaded, `signal` is
// bound as the task's cancellation slot and must outlive the context.
template <class Done>
void start(Mode mode, asio::io_context& ioc, asio::awaitable<void> task,
           asio::cancellation_signal& signal, Done done) {
    if (mode == Mode::Strand) {
        asio::co_spawn(asio::make_strand(ioc), std::move(task), std::move(done));
    } else {
        asio::co_spawn(ioc, std::move(task),
                       asio::bind_cancellation_slot(signal.slot(), std::move(done)));
    }
}

// Runs `test` to its end on a fresh io_context served by kThreads threads and rethrows what it
// threw. A watchdog stops the context if the test hangs, so a lost wake-up fails instead of
// blocking the suite; it is generous because the busiest tests (thousands of cross-thread
// hand-overs) take over 20 s on a machine running two sanitized suites at once.
inline void run_async(Mode mode, const std::function<asio::awaitable<void>()>& test) {
    asio::cancellation_signal signal;  // outlives the context, whose tasks use its slot
    std::exception_ptr failure;
    bool finished = false;
    asio::io_context ioc;
    auto control = asio::make_strand(ioc);
    asio::steady_timer watchdog(control, 120s);
    start(mode, ioc, test(), signal, asio::bind_executor(control, [&](std::exception_ptr e) {
              failure = e;
              finished = true;
              watchdog.cancel();
          }));
    watchdog.async_wait(asio::bind_executor(control, [&](boost::system::error_code ec) {
        if (ec || finished) return;
        ADD_FAILURE() << "test task did not finish";
        ioc.stop();
    }));
    std::vector<std::thread> threads;
    for (int i = 1; i < kThreads; ++i) threads.emplace_back([&] { ioc.run(); });
    ioc.run();
    for (auto& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
}

class RuntimeTest : public ::testing::TestWithParam<Mode> {
  protected:
    void run(const std::function<asio::awaitable<void>()>& test) { run_async(GetParam(), test); }
};

#define RUNTIME_SUITE(Suite)                                                                      \
    class Suite : public ::runtime_test::RuntimeTest {};                                          \
    INSTANTIATE_TEST_SUITE_P(                                                                     \
        , Suite, ::testing::Values(::runtime_test::Mode::Strand, ::runtime_test::Mode::Threaded), \
        ::runtime_test::ModeName{})

inline asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

inline asio::awaitable<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace runtime_test
