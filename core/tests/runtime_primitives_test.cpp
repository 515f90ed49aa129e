/*
 * Exercises each runtime primitive: cancellation tokens, the unbounded queue, one-shot replies,
 * the latest-value watch channel, broadcast, the locks and semaphore, the blocking pool, join
 * handles and the race helpers. Most tests are coroutines run by run_async on a strand of a
 * four-thread io_context. They spawn helpers with rt::spawn and often feed them from plain
 * std::threads, so wake-ups must cross threads. Handles whose tasks point at the body's locals are
 * joined before those locals end. Time-outs from rt::with_timeout and rt::race decide the
 * interesting cases. Several tests repeat hundreds of rounds, because the orderings they target
 * depend on timing.
 */
#include "ambrix_core/runtime/blocking.hpp"
#include "ambrix_core/runtime/broadcast.hpp"
#include "ambrix_core/runtime/cancel.hpp"
#include "ambrix_core/runtime/mutex.hpp"
#include "ambrix_core/runtime/oneshot.hpp"
#include "ambrix_core/runtime/queue.hpp"
#include "ambrix_core/runtime/race.hpp"
#include "ambrix_core/runtime/semaphore.hpp"
#include "ambrix_core/runtime/watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace rt = ambrix_core::runtime;
using namespace std::chrono_literals;

// ASSERT_* returns, which a coroutine cannot do.
#define CO_ASSERT_TRUE(cond)                             \
    do {                                                 \
        if (!(cond)) {                                   \
            ADD_FAILURE() << "assertion failed: " #cond; \
            co_return;                                   \
        }                                                \
    } while (0)

// Runs `test` as a task on an io_context served by `threads` threads and rethrows what it
// threw. A watchdog stops the context if the test hangs, so a lost wake-up fails instead of
// blocking the suite.
void run_async(const std::function<asio::awaitable<void>()>& test, int threads = 4) {
    // The test task, its completion handler and the watchdog all run on this one strand, so
    // `failure` and the watchdog are touched by one handler at a time.
    asio::io_context ioc;
    auto strand = asio::make_strand(ioc);
    std::exception_ptr failure;
    // The timer is built on the strand, so its unbound wait handler below runs there too,
    // serialized with the completion handler.
    asio::steady_timer watchdog(strand, 20s);
    asio::co_spawn(strand, test(), asio::bind_executor(strand, [&](std::exception_ptr e) {
                       failure = e;
                       // Cancelling makes the pending wait complete with an error, so the watchdog
                       // handler returns without failing the test.
                       watchdog.cancel();
                   }));
    watchdog.async_wait([&](boost::system::error_code ec) {
        if (ec) return;
        ADD_FAILURE() << "test task did not finish";
        // Stopping makes every thread's run() return, even with tasks still suspended.
        ioc.stop();
    });
    std::vector<std::thread> pool;
    // Starts threads − 1 extra threads, because the calling thread is the last one; with threads =
    // 1 everything runs on the caller.
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
    ioc.run();
    for (auto& t : pool) t.join();
    // Rethrown only after every thread has joined, so the failure reaches gtest on the test's own
    // thread.
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Posting to the task's own executor suspends it behind whatever handlers are already queued,
// giving other tasks a turn.
asio::awaitable<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Wraps async_recv in a coroutine of its own so it can be passed to rt::race as one branch.
template <class T>
asio::awaitable<std::optional<T>> recv_one(rt::UnboundedReceiver<T>* rx) {
    co_return co_await rx->async_recv();
}

// ---------------------------------------------------------------------------------------------
// Cancellation tokens

TEST(CancelToken, CancelReachesDescendantsOnly) {
    rt::CancelToken root;
    auto a = root.child();
    auto b = root.child();
    auto a1 = a.child();
    // root.child() is a temporary destroyed at the end of this statement, yet its child must still
    // hear root's cancel.
    auto orphan = root.child().child();  // its parent's handle is gone at once

    // Cancelling `a` reaches `a` and `a1` only, not its parent `root` or its sibling `b`.
    a.cancel();
    EXPECT_TRUE(a.is_cancelled());
    EXPECT_TRUE(a1.is_cancelled());
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_FALSE(b.is_cancelled());
    // A child made from an already cancelled token starts cancelled.
    EXPECT_TRUE(a.child().is_cancelled());

    root.cancel();
    EXPECT_TRUE(b.is_cancelled());
    EXPECT_TRUE(orphan.is_cancelled());
}

// Takes the token by value; the copy still wakes when `root` is cancelled, as the test below
// requires.
asio::awaitable<void> wait_cancelled(rt::CancelToken token, std::atomic<int>* woken) {
    co_await token.cancelled();
    ++*woken;
}

TEST(CancelToken, CancelledWakesWaitingTasks) {
    run_async([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        rt::CancelToken root;
        auto leaf = root.child().child();
        std::atomic<int> woken{0};
        std::vector<rt::JoinHandle<void>> waiters;
        for (int i = 0; i < 4; ++i) waiters.push_back(rt::spawn(ex, wait_cancelled(leaf, &woken)));
        // Gives the four waiters time to suspend, then checks that none woke before any cancel.
        co_await sleep(5ms);
        EXPECT_EQ(woken, 0);

        // Cancels from a plain std::thread, so each wake-up crosses threads. Joining the thread
        // first means cancel has returned before the waiters are joined.
        std::thread([root] { root.cancel(); }).join();
        for (auto& w : waiters) co_await w.join();
        EXPECT_EQ(woken, 4);
        co_await leaf.cancelled();  // already cancelled: completes at once
    });
}

TEST(CancelToken, RegistrationRunsOnCancelUntilDropped) {
    rt::CancelToken token;
    int kept = 0, dropped = 0;
    auto keep = token.on_cancel([&] { ++kept; });
    {
        // This registration is destroyed before cancel, so its callback must never run.
        auto gone = token.on_cancel([&] { ++dropped; });
    }
    token.cancel();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);

    int late = 0;
    // Registering on a token that is already cancelled runs the callback at once, before on_cancel
    // returns.
    auto after = token.on_cancel([&] { ++late; });
    EXPECT_EQ(late, 1);
}

// ---------------------------------------------------------------------------------------------
// Unbounded queue

TEST(Queue, ManyProducersDeliverEverythingInOrderThenClose) {
    run_async([]() -> asio::awaitable<void> {
        // Items are (producer, index) pairs, so order can be checked per producer.
        auto [tx, rx] = rt::unbounded_queue<std::pair<int, int>>();
        constexpr int kProducers = 4, kItems = 2000;
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p)
            producers.emplace_back([p, clone = tx] {
                for (int i = 0; i < kItems; ++i) EXPECT_TRUE(clone.send({p, i}));
            });
        { auto last = std::move(tx); }  // only the producers' clones remain

        std::vector<int> next(kProducers, 0);
        int total = 0;
        // The loop ends on an empty result, which comes only after the last clone is gone and the
        // queue is drained.
        while (auto item = co_await rx.async_recv()) {
            // next[p] is the index expected next from producer p; items from different producers
            // may interleave, so only per-producer order is checked.
            EXPECT_EQ(item->second, next[item->first]++);
            ++total;
        }
        for (auto& t : producers) t.join();
        EXPECT_EQ(total, kProducers * kItems);
        // Once the queue is closed and drained, try_recv reports Closed rather than Empty.
        EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Closed);
    });
}

TEST(Queue, ReceiverSeesCloseOnlyAfterLastSenderAndDrain) {
    run_async([]() -> asio::awaitable<void> {
        auto [tx, rx] = rt::unbounded_queue<int>();
        auto clone = tx;
        // Empty, not Closed, while senders exist.
        EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Empty);

        { auto gone = std::move(tx); }
        // `clone` is still alive, so the receive just waits until the 10 ms limit.
        auto waited = co_await rt::with_timeout(rx.async_recv(), 10ms);
        EXPECT_FALSE(waited.has_value());  // one sender is still alive

        EXPECT_TRUE(clone.send(7));
        { auto gone = std::move(clone); }
        EXPECT_EQ(co_await rx.async_recv(), std::optional<int>(7));  // queued items outlive senders
        // With the last sender gone and the item taken, async_recv yields nullopt.
        EXPECT_EQ(co_await rx.async_recv(), std::nullopt);
    });
}

TEST(Queue, SendersSeeReceiverGone) {
    auto [tx, rx] = rt::unbounded_queue<std::string>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    // A failed send hands the value back in its error, so the caller does not lose it.
    auto sent = tx.send("kept");
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().value, "kept");
}

// ---------------------------------------------------------------------------------------------
// One-shot reply

asio::awaitable<void> drop_after([[maybe_unused]] rt::OneshotSender<int> tx,
                                 std::chrono::milliseconds d) {
    // Holds the sender for `d`, then lets it be destroyed unsent; its lifetime is its only use.
    co_await sleep(d);
}

asio::awaitable<void> send_after(rt::OneshotSender<int> tx, std::chrono::milliseconds d) {
    co_await sleep(d);
    EXPECT_TRUE(tx.send(42));
}

TEST(Oneshot, ReplyDroppedSenderAndTimeoutAreToldApart) {
    run_async([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        {
            auto [tx, rx] = rt::oneshot<int>();
            auto h = rt::spawn(ex, send_after(std::move(tx), 5ms));
            // The reply comes after 5 ms, well within the 5 s limit.
            EXPECT_EQ(co_await rx.recv_for(5s), 42);
            co_await h.join();
        }
        {
            auto [tx, rx] = rt::oneshot<int>();
            auto h = rt::spawn(ex, drop_after(std::move(tx), 5ms));
            auto r = co_await rx.recv_for(5s);
            // A sender destroyed without sending gives Closed, which is told apart from TimedOut
            // below.
            EXPECT_EQ(r.error(), rt::OneshotError::Closed);
            co_await h.join();
        }
        {
            auto [tx, rx] = rt::oneshot<int>();
            auto r = co_await rx.recv_for(10ms);
            // No sender acts within 10 ms, yet the channel itself stays open.
            EXPECT_EQ(r.error(), rt::OneshotError::TimedOut);
            EXPECT_FALSE(tx.is_closed());
            // A reply that comes after the time-out is not lost.
            EXPECT_TRUE(tx.send(9));
            EXPECT_EQ(co_await rx.recv(), 9);
            // The one reply has been taken, so a further recv reports Closed.
            EXPECT_EQ((co_await rx.recv()).error(), rt::OneshotError::Closed);
        }
    });
}

TEST(Oneshot, SenderSeesReceiverGone) {
    auto [tx, rx] = rt::oneshot<std::string>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto r = tx.send("reply");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().value, "reply");

    auto [tx2, rx2] = rt::oneshot<int>();
    EXPECT_TRUE(tx2.send(1));
    // A oneshot sender accepts one reply only, so the second send fails.
    EXPECT_FALSE(tx2.send(2));  // one reply only
}

// ---------------------------------------------------------------------------------------------
// Latest-value channel

TEST(Watch, VersionsMarkSeenAndMarkChanged) {
    run_async([]() -> asio::awaitable<void> {
        // The initial 0 counts as seen, so a new receiver has nothing unseen.
        auto [tx, rx] = rt::watch_channel<std::uint64_t>(0);
        EXPECT_FALSE(rx.has_changed());

        EXPECT_TRUE(tx.send(1));
        auto copy = rx;  // a clone shares nothing but the seen version it started with
        EXPECT_TRUE(rx.has_changed());
        // changed() completes at once for the unseen 1 and marks it seen.
        EXPECT_TRUE(co_await rx.changed());
        EXPECT_FALSE(rx.has_changed());
        // The clone kept its own seen version, so it still sees 1 as new.
        EXPECT_TRUE(copy.has_changed());
        EXPECT_EQ(rx.get(), 1u);

        // Makes the next changed() complete although no new value was sent; the 1 s limit turns a
        // hang into a failure.
        rx.mark_changed();
        EXPECT_TRUE(co_await rt::with_timeout(rx.changed(), 1s));
        tx.send(2);
        // Marks 2 as seen without waiting for it.
        rx.mark_seen();
        EXPECT_FALSE(rx.has_changed());
        EXPECT_EQ(*rx.borrow(), 2u);

        tx.send(3);
        auto late = tx.subscribe();  // counts the current value as seen
        EXPECT_FALSE(late.has_changed());
        EXPECT_EQ(late.get(), 3u);
        // Nothing is new since subscribing, so changed() waits out its 10 ms.
        auto waited = co_await rt::with_timeout(late.changed(), 10ms);
        EXPECT_FALSE(waited.has_value());
        tx.send(4);
        EXPECT_TRUE(co_await late.changed());
        EXPECT_EQ(late.get(), 4u);
    });
}

asio::awaitable<int> count_changes(rt::WatchReceiver<int> rx, int wanted) {
    int seen = 0;
    // Not `seen < wanted && co_await ...`: g++ 12 evaluates a co_await operand of && regardless.
    while (seen < wanted) {
        // changed() gives a false result once the sender is gone, ending the loop before `wanted`.
        if (!co_await rx.changed()) break;
        ++seen;
    }
    co_return seen;
}

TEST(Watch, SendNeedsReceiversSendReplaceAlwaysStoresAndWakes) {
    run_async([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Dropping `first` leaves the channel with no receivers.
        auto [tx, first] = rt::watch_channel<int>(1);
        { auto gone = std::move(first); }

        // send fails without receivers and does not store the value.
        EXPECT_FALSE(tx.send(5));
        EXPECT_EQ(tx.get(), 1);  // not stored
        // send_replace stores even without receivers and returns the previous value, 1.
        EXPECT_EQ(tx.send_replace(7), 1);
        EXPECT_EQ(tx.get(), 7);

        // The same value twice still wakes a receiver twice.
        auto h = rt::spawn(ex, count_changes(tx.subscribe(), 2));
        // The sleeps let the subscriber suspend before each change, so each change wakes it on its
        // own.
        co_await sleep(5ms);
        tx.send_replace(7);
        co_await sleep(5ms);
        // A no-op send_modify still counts as a change.
        tx.send_modify([](int&) {});
        // The two changes end the loop at its wanted count of 2.
        EXPECT_EQ(co_await rt::with_timeout(h.join(), 5s), 2);
    });
}

TEST(Watch, ChangedReportsSenderGoneAfterUnseenValues) {
    run_async([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = rt::watch_channel<int>(0);
        // The copy is consumed by the spawned task, while `rx` keeps its own seen version for the
        // checks below.
        auto waiting = rx;
        auto h = rt::spawn(ex, count_changes(std::move(waiting), 10));

        tx.send(1);
        // Lets the task see 1 before the sender is dropped.
        co_await sleep(5ms);
        { auto gone = std::move(tx); }
        EXPECT_EQ(co_await h.join(), 1);  // saw the value, then Closed ended its loop

        EXPECT_TRUE(co_await rx.changed());  // the unseen value comes first
        EXPECT_EQ(rx.get(), 1);
        // Once the unseen value is taken, the gone sender is reported as Closed.
        EXPECT_EQ((co_await rx.changed()).error(), rt::Closed{});
    });
}

// ---------------------------------------------------------------------------------------------
// Broadcast

TEST(Broadcast, LaggingReceiverIsToldHowManyItMissedThenContinues) {
    run_async([]() -> asio::awaitable<void> {
        // Capacity 4, so a receiver that reads nothing keeps only the last four of the six items
        // sent below.
        auto tx = rt::broadcast_channel<int>(4);
        auto fast = tx.subscribe();
        auto slow = tx.subscribe();
        for (int i = 0; i < 6; ++i) {
            // send returns the number of receivers, here 2.
            EXPECT_EQ(tx.send(i), 2u);
            EXPECT_EQ(co_await fast.async_recv(), i);
        }

        auto lag = co_await slow.async_recv();
        CO_ASSERT_TRUE(!lag.has_value());
        // Six items were sent and four kept, so slow is told it missed 2 (items 0 and 1) and then
        // resumes at item 2.
        EXPECT_EQ(std::get<rt::Lagged>(lag.error()), rt::Lagged{2});
        for (int i = 2; i < 6; ++i) EXPECT_EQ(co_await slow.async_recv(), i);

        { auto gone = std::move(tx); }
        // With the sender gone and nothing left unread, both receivers get Closed.
        for (auto* rx : {&fast, &slow}) {
            auto end = co_await rx->async_recv();
            CO_ASSERT_TRUE(!end.has_value());
            EXPECT_TRUE(std::holds_alternative<rt::Closed>(end.error()));
        }
    });
}

// Yields the first received item, or −1 on any error.
asio::awaitable<int> recv_broadcast(rt::BroadcastReceiver<int> rx) {
    auto r = co_await rx.async_recv();
    co_return r ? *r : -1;
}

TEST(Broadcast, SendWithoutReceiversIsDroppedAndSubscribersStartAtNextItem) {
    run_async([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto tx = rt::broadcast_channel<int>(8);
        // With no receivers the send fails and hands back its value, 1.
        auto dropped = tx.send(1);
        CO_ASSERT_TRUE(!dropped.has_value());
        EXPECT_EQ(dropped.error().value, 1);

        // Both subscribe after item 1 was dropped, so the first item they can get is 2.
        auto a = rt::spawn(ex, recv_broadcast(tx.subscribe()));
        auto b = rt::spawn(ex, recv_broadcast(tx.subscribe()));
        // Lets both tasks suspend in async_recv before the send.
        co_await sleep(5ms);
        // Sent from another thread through a clone of the sender; both subscribers count as
        // receivers.
        std::thread([clone = tx] { EXPECT_EQ(clone.send(2), 2u); }).join();
        EXPECT_EQ(co_await a.join(), 2);
        EXPECT_EQ(co_await b.join(), 2);

        // Both receivers are gone again.
        EXPECT_FALSE(tx.send(3).has_value());
    });
}

// ---------------------------------------------------------------------------------------------
// Mutex, read-write lock, semaphore

asio::awaitable<void> locked_increments(rt::Mutex* m, std::atomic<int>* inside, int* counter,
                                        int rounds) {
    // Every task here shares the test's strand, so two holders could only overlap across the
    // yield.
    for (int i = 0; i < rounds; ++i) {
        auto guard = co_await m->lock();
        EXPECT_EQ(inside->fetch_add(1), 0);
        co_await yield();  // hold the lock across a suspension
        ++*counter;
        inside->fetch_sub(1);
    }
}

TEST(Mutex, ExcludesUnderContention) {
    run_async([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        rt::Mutex m;
        std::atomic<int> inside{0};
        int counter = 0;
        std::vector<rt::JoinHandle<void>> tasks;
        for (int i = 0; i < 8; ++i)
            tasks.push_back(rt::spawn(ex, locked_increments(&m, &inside, &counter, 200)));
        for (auto& t : tasks) co_await t.join();
        // 1600 only if no round was lost.
        EXPECT_EQ(counter, 8 * 200);

        auto held = m.try_lock();
        CO_ASSERT_TRUE(held);
        EXPECT_FALSE(m.try_lock());
        // A waiter that gives up must not be handed the lock later.
        EXPECT_FALSE(co_await rt::with_timeout(m.lock(), 5ms));
        held.reset();
        // Free again, because the waiter that timed out did not take it.
        EXPECT_TRUE(m.try_lock());
    });
}

// While only readers hold the lock, a new read fails only once a writer is queued.
asio::awaitable<void> until_writer_queued(rt::RwLock<int>& lock) {
    // Each probe's read guard is dropped at once; the loop stops after about a second of 1 ms
    // sleeps at most.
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

TEST(RwLock, ReadersShareAndAWaitingWriterHoldsBackNewReaders) {
    run_async([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        rt::RwLock<int> lock(1);
        auto r1 = co_await lock.read();
        auto r2 = co_await rt::with_timeout(lock.read(), 1s);  // readers do not wait on readers
        CO_ASSERT_TRUE(r2);
        EXPECT_FALSE(lock.try_write());

        auto writer = rt::spawn(ex, write_value(&lock, 2));
        co_await until_writer_queued(lock);
        EXPECT_FALSE(writer.is_finished());
        EXPECT_FALSE(lock.try_read());  // the queued writer goes first
        // This reader queues behind the writer, so it must read 2.
        auto reader = rt::spawn(ex, read_value(&lock));

        {
            // Leaving the block drops both reads, letting the writer in.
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

TEST(RwLock, WriterThatGivesUpLetsQueuedReadersIn) {
    run_async([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        rt::RwLock<int> lock(5);
        // Held to the end, so the writer's 100 ms run out.
        auto held = co_await lock.read();
        auto writer = rt::spawn(ex, write_with_timeout(&lock, 100ms));
        co_await until_writer_queued(lock);
        auto reader = rt::spawn(ex, read_value(&lock));  // queued behind the writer

        EXPECT_FALSE(co_await writer.join());
        // The reader must get in now, while the first read guard is still held.
        auto got = co_await rt::with_timeout(reader.join(), 5s);
        CO_ASSERT_TRUE(got);
        EXPECT_EQ(*got, 5);
    });
}

asio::awaitable<void> rw_worker(rt::RwLock<int>* lock, std::atomic<int>* readers,
                                std::atomic<int>* writers, int id) {
    for (int i = 0; i < 100; ++i) {
        // Writes in 25 of 100 rounds for any id, which makes 200 writes over eight workers.
        if ((i + id) % 4 == 0) {
            auto w = co_await lock->write();
            EXPECT_EQ(writers->fetch_add(1), 0);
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

TEST(RwLock, WritersExcludeEveryoneUnderContention) {
    run_async([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        rt::RwLock<int> lock(0);
        std::atomic<int> readers{0}, writers{0};
        std::vector<rt::JoinHandle<void>> tasks;
        for (int id = 0; id < 8; ++id)
            tasks.push_back(rt::spawn(ex, rw_worker(&lock, &readers, &writers, id)));
        for (auto& t : tasks) co_await t.join();
        // Reads the 200 that the writes left.
        EXPECT_EQ(*co_await lock.read(), 8 * 25);
    });
}

asio::awaitable<void> hold_permit(rt::Semaphore* sem, std::atomic<int>* active,
                                  std::atomic<int>* peak) {
    auto permit = co_await sem->acquire();
    int now = active->fetch_add(1) + 1;
    int prev = peak->load();
    // compare_exchange_weak reloads `prev` on failure, so the loop ends once peak is at least
    // `now`.
    while (now > prev && !peak->compare_exchange_weak(prev, now)) {
    }
    co_await yield();
    co_await yield();
    active->fetch_sub(1);
}

TEST(Semaphore, TryAcquireAvailableAndBound) {
    run_async([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        rt::Semaphore sem(2);
        auto p1 = sem.try_acquire();
        auto p2 = sem.try_acquire();
        EXPECT_TRUE(p1 && p2);
        EXPECT_FALSE(sem.try_acquire());
        EXPECT_EQ(sem.available(), 0u);
        // Both permits are out, so the acquire gives up after 5 ms.
        EXPECT_FALSE(co_await rt::with_timeout(sem.acquire(), 5ms));
        p1.reset();
        EXPECT_EQ(sem.available(), 1u);
        p2.reset();

        std::atomic<int> active{0}, peak{0};
        std::vector<rt::JoinHandle<void>> tasks;
        for (int i = 0; i < 16; ++i)
            tasks.push_back(rt::spawn(ex, hold_permit(&sem, &active, &peak)));
        for (auto& t : tasks) co_await t.join();
        // Sixteen tasks never held more than two permits at once.
        EXPECT_LE(peak.load(), 2);
        EXPECT_EQ(sem.available(), 2u);
    });
}

// ---------------------------------------------------------------------------------------------
// Blocking pool and join handles

TEST(SpawnBlocking, RunsOnThePoolResumesOnCallerAndCarriesExceptions) {
    // A separate two-thread pool, declared outside run_async so it outlives the test task.
    asio::thread_pool pool(2);
    run_async([&pool]() -> asio::awaitable<void> {
        auto caller = co_await asio::this_coro::executor;
        auto where = [&pool] { return pool.get_executor().running_in_this_thread(); };
        // spawn_blocking runs `where` on the pool and hands back its result.
        auto on_pool = co_await rt::spawn_blocking(pool, where);
        EXPECT_TRUE(on_pool);
        // After the await the task is back on the strand that run_async spawned it on.
        EXPECT_TRUE(caller.target<asio::strand<asio::io_context::executor_type>>()
                        ->running_in_this_thread());

        auto fails = []() -> int { throw std::runtime_error("disk"); };
        try {
            // The exception thrown on the pool is rethrown here, in the awaiting task.
            co_await rt::spawn_blocking(pool, fails);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "disk");
        }
    });
    // Waits for the pool's threads to finish before the pool is destroyed.
    pool.join();
}

asio::awaitable<int> answer() {
    co_return 42;
}
asio::awaitable<int> failing() {
    co_await sleep(1ms);
    throw std::runtime_error("task failed");
}

TEST(JoinHandle, CarriesValueAndExceptionWithoutStoppingTheContext) {
    run_async([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto ok = rt::spawn(ex, answer());
        auto bad = rt::spawn(ex, failing());
        { auto detached = rt::spawn(ex, failing()); }  // its exception must not end run()

        // ok's value arrives through join, and the handle then reports finished.
        EXPECT_EQ(co_await ok.join(), 42);
        EXPECT_TRUE(ok.is_finished());
        try {
            co_await bad.join();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "task failed");
        }
        // Keeps the body alive past the detached task's 1 ms sleep, so its failure happens while
        // the context is still running.
        co_await sleep(5ms);
    });
}

asio::awaitable<int> recv_or_minus_one(rt::UnboundedReceiver<int>* rx) {
    // The 10 s limit only guards against a hang. `r` wraps the queue's optional in the time-out's
    // result.
    auto r = co_await rt::with_timeout(rx->async_recv(), 10s);
    // −1 on a time-out or a closed queue, otherwise the item.
    co_return r&&* r ? **r : -1;
}

// Aborting a task that waits on a queue while an item arrives: the task either got the item or
// the item is still queued. Repeated, as the interesting orderings are a matter of timing.
TEST(JoinHandle, AbortWhileReceivingLosesNoItem) {
    run_async([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = rt::unbounded_queue<int>();
        int got = 0, kept = 0;
        for (int i = 0; i < 300; ++i) {
            auto task = rt::spawn(ex, recv_or_minus_one(&rx));
            // Every third round yields first, so the task is already waiting when aborted; in the
            // other rounds the abort may come before it starts.
            if (i % 3 == 0) co_await yield();
            // The send races the abort from another thread.
            std::thread sender([&tx, i] { EXPECT_TRUE(tx.send(i)); });
            task.abort();
            sender.join();
            try {
                // If the task got the item it returns i. Otherwise join throws operation_aborted
                // and i must still be queued.
                EXPECT_EQ(co_await task.join(), i);
                ++got;
            } catch (const boost::system::system_error& e) {
                EXPECT_EQ(e.code(), asio::error::operation_aborted);
                auto left = rx.try_recv();
                EXPECT_EQ(left, i);
                ++kept;
            }
            // Either way the queue is empty afterwards, so no item was duplicated or left over
            // from this round.
            EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Empty);
        }
        // Each of the 300 rounds is counted in one of the two outcomes.
        EXPECT_EQ(got + kept, 300);
    });
}

// ---------------------------------------------------------------------------------------------
// Races

// The producer sends each item shortly after the consumer's last time-out, so items keep landing
// around the moment a receive loses to its timer.
TEST(Race, QueueRecvLosingToATimerLosesNoItem) {
    run_async([]() -> asio::awaitable<void> {
        auto [tx, rx] = rt::unbounded_queue<int>();
        constexpr int kItems = 1000;
        std::atomic<int> timeouts{0};
        // The producer owns the only sender, so the queue closes once the thread ends.
        std::thread producer([sender = std::move(tx), &timeouts] {
            for (int i = 0; i < kItems; ++i) {
                const int seen = timeouts.load();
                while (timeouts.load() == seen) std::this_thread::yield();
                // A 0–29 µs delay (item 7 waits 7 µs) spreads the send over the window in which
                // the next receive may also time out.
                std::this_thread::sleep_for(std::chrono::microseconds(i % 30));
                EXPECT_TRUE(sender.send(i));
            }
        });

        std::vector<int> received;
        for (;;) {
            // The limit cycles through 0–39 µs with the count received; with 12 items received it
            // is 12 µs.
            auto r = co_await rt::with_timeout(rx.async_recv(),
                                               std::chrono::microseconds(received.size() % 40));
            // A time-out bumps the counter the producer is waiting on.
            if (!r) {
                ++timeouts;
                continue;
            }
            // An empty inner optional means the queue is closed, so the producer is done.
            if (!*r) break;
            received.push_back(**r);
        }
        producer.join();
        // All 1000 items in order means no item vanished with a receive that lost to its timer.
        CO_ASSERT_TRUE(received.size() == std::size_t(kItems));
        for (int i = 0; i < kItems; ++i) EXPECT_EQ(received[i], i);
    });
}

TEST(Race, AValueReadyWhenTheTimerFiresIsReturned) {
    run_async([]() -> asio::awaitable<void> {
        auto [tx, rx] = rt::unbounded_queue<int>();
        tx.send(1);
        // The item is already queued, so even a 0 ms limit returns it.
        EXPECT_EQ((co_await rt::with_timeout(rx.async_recv(), 0ms)).value(), std::optional<int>(1));

        // The queue is empty, so the 1 ms sleep wins: `first` is empty and `second` is set.
        auto [first, second] = co_await rt::race(recv_one(&rx), sleep(1ms));
        EXPECT_FALSE(first);
        EXPECT_TRUE(second);
        tx.send(2);
        // The losing receive did not take item 2 when it came later.
        EXPECT_EQ(rx.try_recv(), 2);
    });
}

asio::awaitable<int> mark_and_return(bool* started) {
    *started = true;
    co_return 1;
}

asio::awaitable<void> cancel_after(rt::CancelToken token, std::chrono::milliseconds d) {
    co_await sleep(d);
    token.cancel();
}

TEST(Race, UntilCancelled) {
    run_async([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        rt::CancelToken root;
        auto [tx, rx] = rt::unbounded_queue<int>();

        tx.send(3);
        // A token that is not cancelled lets the queued item through.
        EXPECT_EQ((co_await rt::until_cancelled(root, rx.async_recv())).value(),
                  std::optional<int>(3));

        auto run = root.child();
        // `run` is a child of root, so cancelling root after 5 ms ends the wait on `run`.
        auto canceller = rt::spawn(ex, cancel_after(root, 5ms));
        auto r = co_await rt::until_cancelled(run, rx.async_recv());
        EXPECT_EQ(r.error(), rt::Cancelled{});
        co_await canceller.join();
        tx.send(4);
        // The cancelled receive did not take item 4.
        EXPECT_EQ(rx.try_recv(), 4);

        bool started = false;
        auto skipped = co_await rt::until_cancelled(run, mark_and_return(&started));
        EXPECT_FALSE(skipped);
        EXPECT_FALSE(started);  // a cancelled token does not start the operation
    });
}

// A line reader whose buffer lives outside the raced read, as race.hpp describes.
asio::awaitable<std::expected<std::string, boost::system::error_code>> read_line(
    asio::local::stream_protocol::socket* sock, std::string* buf) {
    // as_tuple delivers errors as values rather than as exceptions.
    auto [ec, n] = co_await asio::async_read_until(*sock, asio::dynamic_buffer(*buf), '\n',
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);  // lost
    if (ec) co_return std::unexpected(ec);
    // n counts through the newline, so n − 1 drops it. With buf holding partial, a newline and
    // next, n is 8, the line is partial and next stays in buf.
    std::string line = buf->substr(0, n - 1);
    buf->erase(0, n);
    co_return line;
}

TEST(Race, PartlyReadLineSurvivesALostRace) {
    run_async([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::local::stream_protocol::socket reader(ex), writer(ex);
        // A connected local socket pair: bytes written to `writer` arrive at `reader`.
        asio::local::connect_pair(reader, writer);
        std::string buf;

        // Three bytes with no newline, so the read below cannot finish.
        co_await asio::async_write(writer, asio::buffer(std::string("par")), asio::use_awaitable);
        auto first = co_await rt::with_timeout(read_line(&reader, &buf), 20ms);
        EXPECT_FALSE(first);
        // The read lost to its 20 ms timer, yet the bytes it took stay in buf, which lives outside
        // the read.
        EXPECT_EQ(buf, "par");

        co_await asio::async_write(writer, asio::buffer(std::string("tial\nnext")),
                                   asio::use_awaitable);
        auto second = co_await rt::with_timeout(read_line(&reader, &buf), 5s);
        CO_ASSERT_TRUE(second && *second);
        // The kept par joins tial into one line, and the text after the newline waits in buf.
        EXPECT_EQ(**second, "partial");
        EXPECT_EQ(buf, "next");
    });
}

}  // namespace
