/*
 * Tests spawn_blocking on an asio thread pool and the JoinHandle returned by rt::spawn. The
 * blocking tests check that work runs on the pool and the awaiter resumes off it, and that
 * exceptions reach the awaiter. Cancelling or aborting sets the work's StopFlag, but its result is
 * still delivered, and an io_context keeps running until the awaiter resumes. The handle tests
 * check that join carries values and exceptions and that failures of dropped, unjoined tasks are
 * logged. An abort racing a send loses no item, and a cancellation is still in force at later
 * waits.
 */
#include "ambrix_core/log.hpp"
#include "ambrix_core/runtime/blocking.hpp"
#include "ambrix_core/runtime/queue.hpp"
#include "ambrix_core/runtime/race.hpp"
#include "runtime_harness.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace log = ambrix_core::log;
namespace rt = ambrix_core::runtime;
using namespace std::chrono_literals;
using runtime_test::sleep;
using runtime_test::yield;

// ---------------------------------------------------------------------------------------------
// Blocking pool

RUNTIME_SUITE(SpawnBlocking);

TEST_P(SpawnBlocking, RunsOnThePoolResumesOffItAndCarriesExceptions) {
    asio::thread_pool pool(2);
    run([&pool]() -> asio::awaitable<void> {
        // Reports whether the work runs on one of the pool's threads.
        auto on_pool = [&pool] { return pool.get_executor().running_in_this_thread(); };
        EXPECT_TRUE(co_await rt::spawn_blocking(pool, on_pool));
        EXPECT_FALSE(pool.get_executor().running_in_this_thread());

        // The explicit int return type gives the work a value result though it only throws.
        auto fails = []() -> int { throw std::runtime_error("disk"); };
        try {
            co_await rt::spawn_blocking(pool, fails);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "disk");
        }
        // Takes the StopFlag and returns void, covering the other kind of work.
        auto fails_void = [](const rt::StopFlag&) { throw std::runtime_error("void"); };
        try {
            co_await rt::spawn_blocking(pool, fails_void);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "void");
        }
    });
    pool.join();
}

TEST_P(SpawnBlocking, CancellingTheAwaiterSetsTheStopFlagAndKeepsTheResult) {
    asio::thread_pool pool(2);
    run([&pool]() -> asio::awaitable<void> {
        auto owned = std::make_shared<int>(0);
        std::weak_ptr<int> seen = owned;
        // Returns only once told to stop; what it owns is destroyed before the awaiter resumes.
        auto work = [owned = std::move(owned)](const rt::StopFlag& stop) {
            while (!stop.load()) std::this_thread::yield();
            return 7;
        };
        // The 5 ms timer cancels the awaiter, which sets the stop flag; the work then returns 7
        // and with_timeout hands that back instead of a time-out.
        auto r = co_await rt::with_timeout(rt::spawn_blocking(pool, std::move(work)), 5ms);
        CO_ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, 7);
        // The work's captured shared_ptr is already released when the awaiter resumes.
        EXPECT_TRUE(seen.expired());

        auto plain = [] { return 8; };  // work without a flag is run as well
        EXPECT_EQ(co_await rt::spawn_blocking(pool, plain), 8);
    });
    pool.join();
}

asio::awaitable<int> blocking_until_stopped(asio::thread_pool* pool, std::atomic<bool>* started) {
    auto work = [started](const rt::StopFlag& stop) {
        started->store(true);
        while (!stop.load()) std::this_thread::yield();
        return 3;
    };
    co_return co_await rt::spawn_blocking(*pool, std::move(work));
}

TEST_P(SpawnBlocking, AbortingTheTaskStopsItsBlockingWork) {
    asio::thread_pool pool(1);
    run([&pool]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::atomic<bool> started{false};
        // The pool has one thread, so started means this job is the one running.
        auto task = rt::spawn(ex, blocking_until_stopped(&pool, &started));
        while (!started.load()) co_await sleep(1ms);
        // Aborting sets the job's stop flag; join then yields the job's 3, and the 5 s bound keeps
        // a hang from stalling the suite.
        task.abort();
        EXPECT_EQ(co_await rt::with_timeout(task.join(), 5s), 3);
    });
    pool.join();
}

// The io_context must not run out of work while blocking work is out: run() returns only after
// the awaiting task has resumed, and destroying the context then races nothing on the pool.
TEST(SpawnBlockingContext, KeepsTheContextRunningUntilTheAwaiterResumes) {
    asio::thread_pool pool(2);
    // A fresh io_context each round, destroyed at the end of the block while the pool lives on;
    // 200 rounds vary the timing.
    for (int i = 0; i < 200; ++i) {
        bool resumed = false;
        {
            asio::io_context ioc;
            auto task = [&pool, &resumed, i]() -> asio::awaitable<void> {
                auto work = [i] {
                    // Every fourth round sleeps 200 µs so the pool finishes well after run() would
                    // otherwise have had nothing to do.
                    if (i % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                    return i;
                };
                EXPECT_EQ(co_await rt::spawn_blocking(pool, work), i);
                resumed = true;
            };
            // Spawned directly, without the harness, so only the blocking wait keeps ioc from
            // running out of work.
            asio::co_spawn(ioc, task(), asio::detached);
            ioc.run();
            // Fails if run() returned before the awaiting task resumed.
            EXPECT_TRUE(resumed) << "round " << i;
        }
    }
    pool.join();
}

// ---------------------------------------------------------------------------------------------
// Join handles

RUNTIME_SUITE(JoinHandle);

asio::awaitable<int> answer() {
    co_return 42;
}
// Fails only after a 1 ms sleep, so it is still running when a dropped handle lets go of it.
asio::awaitable<int> failing() {
    co_await sleep(1ms);
    throw std::runtime_error("task failed");
}
asio::awaitable<int> failing_at_once() {
    throw std::runtime_error("failed at once");
    // The co_return makes this a coroutine, so the throw happens when the task runs, not when it
    // is called.
    co_return 0;
}

TEST_P(JoinHandle, CarriesValueAndExceptionWithoutStoppingTheContext) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto ok = rt::spawn(ex, answer());
        auto bad = rt::spawn(ex, failing());
        { auto detached = rt::spawn(ex, failing()); }  // its exception must not end run()

        EXPECT_EQ(co_await ok.join(), 42);
        // is_finished stays true after join has taken the value.
        EXPECT_TRUE(ok.is_finished());
        try {
            co_await bad.join();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "task failed");
        }
        // Gives the detached task time to fail, which must not stop the context.
        co_await sleep(5ms);
    });
}

// Polls for up to about 5 s until at least count matching log entries exist.
asio::awaitable<void> until_logged(const log::Capture& capture, std::size_t count) {
    for (int i = 0; i < 5000 && capture.find("detached task failed").size() < count; ++i)
        co_await sleep(1ms);
}

TEST_P(JoinHandle, DetachedTaskFailureIsLogged) {
    log::Capture capture;
    run([&capture]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Dropped while it runs: logged when it fails.
        { auto running = rt::spawn(ex, failing()); }
        co_await until_logged(capture, 1);

        // Failed before its handle was dropped, never joined: logged when dropped.
        auto finished = rt::spawn(ex, failing_at_once());
        while (!finished.is_finished()) co_await yield();
        // Only the first entry exists; the finished task's failure is not logged while its handle
        // lives.
        EXPECT_EQ(capture.find("detached task failed").size(), 1u);
        { auto gone = std::move(finished); }

        // Joined, or replaced by another handle after joining: its failure was handed over.
        auto joined = rt::spawn(ex, failing_at_once());
        EXPECT_THROW(co_await joined.join(), std::runtime_error);
        // Reassigning drops a handle whose failure join already handed over, so nothing is logged
        // for it.
        joined = rt::spawn(ex, answer());
        EXPECT_EQ(co_await joined.join(), 42);
    });
    auto logged = capture.find("detached task failed");
    // Exactly two entries: one for the task dropped while running and one for the finished task
    // dropped unjoined.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].level, log::Level::error);
    EXPECT_EQ(logged[0].target, "ambrix_core::runtime");
    ASSERT_FALSE(logged[0].fields.empty());
    // The first field holds the exception's message.
    EXPECT_EQ(logged[0].fields[0].second, "task failed");
    EXPECT_EQ(logged[1].fields[0].second, "failed at once");
}

asio::awaitable<int> recv_or_minus_one(rt::UnboundedReceiver<int>* rx) {
    auto r = co_await rt::with_timeout(rx->async_recv(), 10s);
    // Yields -1 on a time-out or a closed channel.
    co_return r&&* r ? **r : -1;
}

// Aborting a task that waits on a queue while an item arrives: the task either got the item or
// the item is still queued. Repeated, as the interesting orderings are a matter of timing.
TEST_P(JoinHandle, AbortWhileReceivingLosesNoItem) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = rt::unbounded_queue<int>();
        int got = 0, kept = 0;
        for (int i = 0; i < 300; ++i) {
            auto task = rt::spawn(ex, recv_or_minus_one(&rx));
            // Every third round lets the task run up to its wait before the send and abort race;
            // the others may abort a task not yet started.
            if (i % 3 == 0) co_await yield();
            // Sends from another thread so the item lands in any order relative to the abort.
            std::thread sender([&tx, i] { EXPECT_TRUE(tx.send(i)); });
            task.abort();
            sender.join();
            // Either the task got the item or the abort won and the item is still queued; both
            // count, and together they must cover all 300 rounds.
            try {
                EXPECT_EQ(co_await task.join(), i);
                ++got;
            } catch (const boost::system::system_error& e) {
                EXPECT_EQ(e.code(), asio::error::operation_aborted);
                auto left = rx.try_recv();
                EXPECT_EQ(left, i);
                ++kept;
            }
            // Either way nothing extra is left behind.
            EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Empty);
        }
        EXPECT_EQ(got + kept, 300);
    });
}

// A task that handles cancellation itself (throw_if_cancelled off) and waits again after being
// cancelled: the cancellation is not forgotten, the wait ends at once instead of hanging.
asio::awaitable<int> wait_again_after_cancel(rt::UnboundedReceiver<int>* rx,
                                             std::atomic<bool>* waiting) {
    // With throwing off, the cancelled timer wait below returns operation_aborted as ec instead of
    // throwing.
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    waiting->store(true);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::operation_aborted);
    // Counts the later waits that end with operation_aborted; both must, so the task returns 2.
    int aborted = 0;
    try {
        co_await rx->async_recv();
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) ++aborted;
    }
    try {
        co_await rt::with_timeout(rx->async_recv(), 1h);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) ++aborted;
    }
    co_return aborted;
}

TEST_P(JoinHandle, CancellationBeforeAWaitIsKept) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = rt::unbounded_queue<int>();
        std::atomic<bool> waiting{false};
        auto task = rt::spawn(ex, wait_again_after_cancel(&rx, &waiting));
        while (!waiting.load()) co_await sleep(1ms);
        // An extra 1 ms so the task is parked on its timer when aborted.
        co_await sleep(1ms);
        task.abort();
        EXPECT_EQ(co_await rt::with_timeout(task.join(), 5s), 2);
    });
}

}  // namespace
