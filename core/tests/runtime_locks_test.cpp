/*
 * Checks the mutex, read-write lock and semaphore through RUNTIME_SUITE fixtures, so each test
 * body runs twice under the shared harness: once with its tasks on one strand and once on a
 * four-thread executor. Worker coroutines are started with rt::spawn on the body's own executor.
 * Each takes a lock, records occupancy in atomics, suspends while still holding the lock and then
 * releases it. The body joins every handle before its locals go out of scope, since the workers
 * reach those locals through raw pointers. Timed acquisitions use rt::with_timeout, whose empty
 * result marks a waiter that gave up.
 */
#include "ambrix_core/runtime/blocking.hpp"
#include "ambrix_core/runtime/mutex.hpp"
#include "ambrix_core/runtime/race.hpp"
#include "ambrix_core/runtime/semaphore.hpp"
#include "runtime_harness.hpp"

#include <atomic>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace rt = ambrix_core::runtime;
using namespace std::chrono_literals;
using runtime_test::sleep;
using runtime_test::yield;

// Defines the Mutex fixture and instantiates it for Mode::Strand and Mode::Threaded, so each
// TEST_P below appears twice, named with ModeName's suffix.
RUNTIME_SUITE(Mutex);

// Each of `rounds` rounds takes the lock, checks that it is the only holder, suspends and bumps
// `counter`. `counter` is a plain int, so in Threaded mode only the mutex keeps its final total
// exact.
asio::awaitable<void> locked_increments(rt::Mutex* m, std::atomic<int>* inside, int* counter,
                                        int rounds) {
    for (int i = 0; i < rounds; ++i) {
        auto guard = co_await m->lock();
        // fetch_add returns the old count, so a second holder at the same time would see 1 here.
        EXPECT_EQ(inside->fetch_add(1), 0);
        co_await yield();  // hold the lock across a suspension
        ++*counter;
        inside->fetch_sub(1);
    }
}

TEST_P(Mutex, ExcludesUnderContention) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        rt::Mutex m;
        std::atomic<int> inside{0};
        int counter = 0;
        std::vector<rt::JoinHandle<void>> tasks;
        // Tasks start on the body's executor. In Strand mode they interleave only at suspensions;
        // in Threaded mode they may run on any of the four threads at once.
        for (int i = 0; i < 8; ++i)
            tasks.push_back(rt::spawn(ex, locked_increments(&m, &inside, &counter, 200)));
        for (auto& t : tasks) co_await t.join();
        // Eight tasks of 200 rounds give 1600 only if no increment was lost.
        EXPECT_EQ(counter, 8 * 200);

        // `held` is an optional-like guard; reset() drops it and so releases the lock.
        auto held = m.try_lock();
        CO_ASSERT_TRUE(held);
        EXPECT_FALSE(m.try_lock());
        // A waiter that gives up must not be handed the lock later.
        EXPECT_FALSE(co_await rt::with_timeout(m.lock(), 5ms));
        held.reset();
        // Succeeds only if the timed-out waiter was not left queued to take the lock on release.
        EXPECT_TRUE(m.try_lock());
    });
}

// Reports whether the lock was got within `limit`; a guard it did get is released when the
// coroutine ends.
asio::awaitable<bool> lock_within(rt::Mutex* m, std::chrono::microseconds limit) {
    auto guard = co_await rt::with_timeout(m->lock(), limit);
    co_return guard.has_value();
}

// Waiters that give up just as the lock is handed to them: whoever got it must let it go, so the
// lock ends free every time.
TEST_P(Mutex, TimedLocksRacingAnUnlockLeaveTheLockFree) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        rt::Mutex m;
        for (int i = 0; i < 300; ++i) {
            auto held = m.try_lock();
            CO_ASSERT_TRUE(held);
            // Limits of 0 to 39 µs (round 7 uses 7 µs) let a's time-out fall before, at or after
            // the release below, while b always waits 20 µs.
            auto a = rt::spawn(ex, lock_within(&m, std::chrono::microseconds(i % 40)));
            auto b = rt::spawn(ex, lock_within(&m, std::chrono::microseconds(20)));
            held.reset();
            co_await a.join();
            co_await b.join();
            // The guard try_lock returns is a temporary, released at the end of this statement, so
            // the next round's try_lock can take the lock again.
            EXPECT_TRUE(m.try_lock()) << "round " << i;
        }
    });
}

// Same two-mode instantiation for the read-write lock tests.
RUNTIME_SUITE(RwLock);

// While only readers hold the lock, a new read fails only once a writer is queued.
asio::awaitable<void> until_writer_queued(rt::RwLock<int>& lock) {
    // Each probe's read guard is a temporary dropped at once. The loop gives up after about a
    // second of 1 ms sleeps without reporting it itself.
    for (int i = 0; i < 1000 && lock.try_read(); ++i) co_await sleep(1ms);
}

asio::awaitable<void> write_value(rt::RwLock<int>* lock, int v) {
    auto w = co_await lock->write();
    *w = v;
}

asio::awaitable<int> read_value(rt::RwLock<int>* lock) {
    auto r = co_await lock->read();
    co_return *r;
}

TEST_P(RwLock, ReadersShareAndAWaitingWriterHoldsBackNewReaders) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        rt::RwLock<int> lock(1);
        auto r1 = co_await lock.read();
        auto r2 = co_await rt::with_timeout(lock.read(), 1s);  // readers do not wait on readers
        CO_ASSERT_TRUE(r2);
        // A writer cannot get in while the two reads are held.
        EXPECT_FALSE(lock.try_write());

        auto writer = rt::spawn(ex, write_value(&lock, 2));
        co_await until_writer_queued(lock);
        EXPECT_FALSE(writer.is_finished());
        EXPECT_FALSE(lock.try_read());  // the queued writer goes first
        // Queued after the writer, this reader can only read 2, the writer's value.
        auto reader = rt::spawn(ex, read_value(&lock));

        {
            // Moving both guards into this block drops them at its end, releasing the last reads
            // so the queued writer can proceed.
            auto done1 = std::move(r1);
            auto done2 = std::move(*r2);
        }
        co_await writer.join();
        EXPECT_EQ(co_await reader.join(), 2);
    });
}

asio::awaitable<bool> write_with_timeout(rt::RwLock<int>* lock, std::chrono::milliseconds d) {
    auto w = co_await rt::with_timeout(lock->write(), d);
    co_return w.has_value();
}

TEST_P(RwLock, WriterThatGivesUpLetsQueuedReadersIn) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        rt::RwLock<int> lock(5);
        // This read guard lives to the end of the body, so the writer can never get in and its 100
        // ms limit runs out.
        auto held = co_await lock.read();
        auto writer = rt::spawn(ex, write_with_timeout(&lock, 100ms));
        co_await until_writer_queued(lock);
        auto reader = rt::spawn(ex, read_value(&lock));  // queued behind the writer

        EXPECT_FALSE(co_await writer.join());
        // The reader must get in now, while the first read guard is still held.
        auto got = co_await rt::with_timeout(reader.join(), 5s);
        CO_ASSERT_TRUE(got);
        // Still 5, because the writer never got in.
        EXPECT_EQ(*got, 5);
    });
}

// Worker `id` writes when i + id is a multiple of 4, which for any id is 25 of its 100 rounds; the
// other rounds are reads. Each side checks through the atomics that no writer overlaps it.
asio::awaitable<void> rw_worker(rt::RwLock<int>* lock, std::atomic<int>* readers,
                                std::atomic<int>* writers, int id) {
    for (int i = 0; i < 100; ++i) {
        if ((i + id) % 4 == 0) {
            auto w = co_await lock->write();
            EXPECT_EQ(writers->fetch_add(1), 0);
            // A reader counted here would mean a read and a write held together.
            EXPECT_EQ(readers->load(), 0);
            co_await yield();
            ++*w;
            writers->fetch_sub(1);
        } else {
            auto r = co_await lock->read();
            readers->fetch_add(1);
            EXPECT_EQ(writers->load(), 0);
            co_await yield();
            readers->fetch_sub(1);
        }
    }
}

TEST_P(RwLock, WritersExcludeEveryoneUnderContention) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        rt::RwLock<int> lock(0);
        std::atomic<int> readers{0}, writers{0};
        std::vector<rt::JoinHandle<void>> tasks;
        for (int id = 0; id < 8; ++id)
            tasks.push_back(rt::spawn(ex, rw_worker(&lock, &readers, &writers, id)));
        for (auto& t : tasks) co_await t.join();
        // Eight workers of 25 writes each leave 200.
        EXPECT_EQ(*co_await lock.read(), 8 * 25);
    });
}

// Same two-mode instantiation for the semaphore test.
RUNTIME_SUITE(Semaphore);

// Raises `peak` to the number of permits held at once. compare_exchange_weak reloads `prev` on
// failure, so the loop ends once peak is at least `now`. The two yields keep the permit across
// suspensions so other tasks pile up behind it.
asio::awaitable<void> hold_permit(rt::Semaphore* sem, std::atomic<int>* active,
                                  std::atomic<int>* peak) {
    auto permit = co_await sem->acquire();
    int now = active->fetch_add(1) + 1;
    int prev = peak->load();
    while (now > prev && !peak->compare_exchange_weak(prev, now)) {
    }
    co_await yield();
    co_await yield();
    active->fetch_sub(1);
}

TEST_P(Semaphore, TryAcquireAvailableAndBound) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        rt::Semaphore sem(2);
        auto p1 = sem.try_acquire();
        auto p2 = sem.try_acquire();
        EXPECT_TRUE(p1 && p2);
        EXPECT_FALSE(sem.try_acquire());
        EXPECT_EQ(sem.available(), 0u);
        // With both permits taken, a waiting acquire gives up after 5 ms.
        EXPECT_FALSE(co_await rt::with_timeout(sem.acquire(), 5ms));
        p1.reset();
        EXPECT_EQ(sem.available(), 1u);
        p2.reset();

        std::atomic<int> active{0}, peak{0};
        std::vector<rt::JoinHandle<void>> tasks;
        for (int i = 0; i < 16; ++i)
            tasks.push_back(rt::spawn(ex, hold_permit(&sem, &active, &peak)));
        for (auto& t : tasks) co_await t.join();
        // Sixteen tasks never held more than the two permits at once, and every permit was
        // returned.
        EXPECT_LE(peak.load(), 2);
        EXPECT_EQ(sem.available(), 2u);
    });
}

}  // namespace
