/*
 * Tests the runtime's cancellation tokens and its four channel kinds: the unbounded multi-sender
 * queue, the one-shot reply, the latest-value watch and the bounded broadcast, plus how each
 * handle behaves once moved from. Each TEST_P body is a coroutine handed to the harness's run, and
 * waits use the harness sleep and rt::with_timeout. Several tests send or cancel from a plain
 * std::thread to check that a waiting coroutine is woken across threads. Timing sleeps let spawned
 * tasks suspend before the event they wait for.
 */
#include "ambrix_core/runtime/blocking.hpp"
#include "ambrix_core/runtime/broadcast.hpp"
#include "ambrix_core/runtime/cancel.hpp"
#include "ambrix_core/runtime/oneshot.hpp"
#include "ambrix_core/runtime/queue.hpp"
#include "ambrix_core/runtime/race.hpp"
#include "ambrix_core/runtime/watch.hpp"
#include "runtime_harness.hpp"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace rt = ambrix_core::runtime;
using namespace std::chrono_literals;
using runtime_test::sleep;

// ---------------------------------------------------------------------------------------------
// Cancellation tokens

TEST(CancelToken, CancelReachesDescendantsOnly) {
    // Tokens form a tree: cancelling one reaches it and all its descendants, never its parent or
    // siblings.
    rt::CancelToken root;
    auto a = root.child();
    auto b = root.child();
    auto a1 = a.child();
    // The middle token is a temporary and dies at once. The root's cancel must still reach the
    // grandchild, so the link does not depend on the middle handle staying alive.
    auto orphan = root.child().child();  // its parent's handle is gone at once

    a.cancel();
    EXPECT_TRUE(a.is_cancelled());
    EXPECT_TRUE(a1.is_cancelled());
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_FALSE(b.is_cancelled());
    // A child made from an already cancelled token starts out cancelled.
    EXPECT_TRUE(a.child().is_cancelled());

    root.cancel();
    EXPECT_TRUE(b.is_cancelled());
    EXPECT_TRUE(orphan.is_cancelled());
}

TEST(CancelToken, RegistrationRunsOnCancelUntilDropped) {
    rt::CancelToken token;
    int kept = 0, dropped = 0;
    // on_cancel returns a registration that must be kept; the callback runs on cancel only while
    // that object lives.
    auto keep = token.on_cancel([&] { ++kept; });
    {
        // This registration is destroyed before cancel, so its callback never runs.
        auto gone = token.on_cancel([&] { ++dropped; });
    }
    token.cancel();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);

    int late = 0;
    // Registering on a token that is already cancelled runs the callback at once, inside
    // on_cancel.
    auto after = token.on_cancel([&] { ++late; });
    EXPECT_EQ(late, 1);
}

RUNTIME_SUITE(CancelTokenAsync);

// The token is taken by value, so each task holds its own handle while it waits.
asio::awaitable<void> wait_cancelled(rt::CancelToken token, std::atomic<int>* woken) {
    co_await token.cancelled();
    ++*woken;
}

TEST_P(CancelTokenAsync, CancelledWakesWaitingTasks) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        rt::CancelToken root;
        auto leaf = root.child().child();
        std::atomic<int> woken{0};
        std::vector<rt::JoinHandle<void>> waiters;
        // Four tasks wait on a grandchild of root; the 5ms sleep makes sure they are suspended and
        // nothing woke them early.
        for (int i = 0; i < 4; ++i) waiters.push_back(rt::spawn(ex, wait_cancelled(leaf, &woken)));
        co_await sleep(5ms);
        EXPECT_EQ(woken, 0);

        // The thread cancels a copy of root. That the leaf's waiters wake shows a copied token
        // shares the original's state, and that cancel wakes coroutines from another thread.
        std::thread([root] { root.cancel(); }).join();
        for (auto& w : waiters) co_await w.join();
        EXPECT_EQ(woken, 4);
        // Awaiting cancelled() on an already cancelled token completes at once instead of waiting.
        co_await leaf.cancelled();  // already cancelled: completes at once
    });
}

// ---------------------------------------------------------------------------------------------
// Unbounded queue

RUNTIME_SUITE(Queue);

TEST_P(Queue, ManyProducersDeliverEverythingInOrderThenClose) {
    run([]() -> asio::awaitable<void> {
        // Each producer thread owns its own clone of tx and sends 2000 items tagged (producer,
        // index); next[] checks that each producer's items arrive in order.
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
        // async_recv returns nullopt only once every sender is gone and the queue is drained,
        // which ends the loop.
        while (auto item = co_await rx.async_recv()) {
            EXPECT_EQ(item->second, next[item->first]++);
            ++total;
        }
        for (auto& t : producers) t.join();
        EXPECT_EQ(total, kProducers * kItems);
        // After close, try_recv reports Closed, not Empty.
        EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Closed);
    });
}

TEST_P(Queue, ReceiverSeesCloseOnlyAfterLastSenderAndDrain) {
    run([]() -> asio::awaitable<void> {
        auto [tx, rx] = rt::unbounded_queue<int>();
        auto clone = tx;
        // With senders alive and nothing queued, try_recv reports Empty.
        EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Empty);

        { auto gone = std::move(tx); }
        // One sender clone is still alive, so the receive keeps waiting until the 10ms limit, and
        // with_timeout returns no value.
        auto waited = co_await rt::with_timeout(rx.async_recv(), 10ms);
        EXPECT_FALSE(waited.has_value());  // one sender is still alive

        EXPECT_TRUE(clone.send(7));
        { auto gone = std::move(clone); }
        EXPECT_EQ(co_await rx.async_recv(), std::optional<int>(7));  // queued items outlive senders
        // The value sent before the last sender died is still delivered; only after it does the
        // receiver see nullopt.
        EXPECT_EQ(co_await rx.async_recv(), std::nullopt);
    });
}

TEST(QueueSync, SendersSeeReceiverGone) {
    auto [tx, rx] = rt::unbounded_queue<std::string>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    // Dropping the receiver closes the queue for senders.
    EXPECT_TRUE(tx.is_closed());
    // A failed send hands the value back in error().value, so the caller does not lose it.
    auto sent = tx.send("kept");
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().value, "kept");
}

// ---------------------------------------------------------------------------------------------
// One-shot reply

RUNTIME_SUITE(Oneshot);

// Holds the sender and destroys it without sending, so the receiver sees Closed rather than a
// time-out.
asio::awaitable<void> drop_after([[maybe_unused]] rt::OneshotSender<int> tx,
                                 std::chrono::milliseconds d) {
    co_await sleep(d);
}

asio::awaitable<void> send_after(rt::OneshotSender<int> tx, std::chrono::milliseconds d) {
    co_await sleep(d);
    EXPECT_TRUE(tx.send(42));
}

TEST_P(Oneshot, ReplyDroppedSenderAndTimeoutAreToldApart) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        {
            auto [tx, rx] = rt::oneshot<int>();
            auto h = rt::spawn(ex, send_after(std::move(tx), 5ms));
            // recv_for gives the reply when the sender answers in time.
            EXPECT_EQ(co_await rx.recv_for(5s), 42);
            co_await h.join();
        }
        {
            auto [tx, rx] = rt::oneshot<int>();
            auto h = rt::spawn(ex, drop_after(std::move(tx), 5ms));
            auto r = co_await rx.recv_for(5s);
            // A sender dropped without replying gives Closed well before the 5s limit.
            EXPECT_EQ(r.error(), rt::OneshotError::Closed);
            co_await h.join();
        }
        {
            auto [tx, rx] = rt::oneshot<int>();
            auto r = co_await rx.recv_for(10ms);
            EXPECT_EQ(r.error(), rt::OneshotError::TimedOut);
            // A time-out leaves the channel open: the sender is not closed and can still reply.
            EXPECT_FALSE(tx.is_closed());
            // A reply that comes after the time-out is not lost.
            EXPECT_TRUE(tx.send(9));
            EXPECT_EQ(co_await rx.recv(), 9);
            // tx is still alive, but the one reply has been taken, so a second recv reports
            // Closed.
            EXPECT_EQ((co_await rx.recv()).error(), rt::OneshotError::Closed);
        }
    });
}

// Replies sent from another thread while the receiver's time limit runs out: every reply is
// either received or still there after the time-out.
TEST_P(Oneshot, ReplyArrivingAsTheTimeLimitPassesIsKept) {
    run([]() -> asio::awaitable<void> {
        int received = 0, late = 0;
        for (int i = 0; i < 300; ++i) {
            auto [tx, rx] = rt::oneshot<int>();
            // The replier waits 0 to 49 microseconds and the receiver only 25, so both outcomes
            // occur. tx is captured by reference, so the thread must be joined before tx goes out
            // of scope at the end of the iteration.
            std::thread replier([&tx, i] {
                std::this_thread::sleep_for(std::chrono::microseconds(i % 50));
                EXPECT_TRUE(tx.send(i));
            });
            auto r = co_await rx.recv_for(std::chrono::microseconds(25));
            replier.join();
            if (r) {
                EXPECT_EQ(*r, i);
                ++received;
            } else {
                EXPECT_EQ(r.error(), rt::OneshotError::TimedOut);
                // On TimedOut the late reply must still be waiting in the channel.
                EXPECT_EQ(co_await rx.recv(), i);
                ++late;
            }
        }
        // No reply is ever lost: every iteration lands in exactly one of the two counters.
        EXPECT_EQ(received + late, 300);
    });
}

TEST(OneshotSync, SenderSeesReceiverGone) {
    auto [tx, rx] = rt::oneshot<std::string>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    // Sending after the receiver is gone fails and hands the string back.
    auto r = tx.send("reply");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().value, "reply");

    auto [tx2, rx2] = rt::oneshot<int>();
    EXPECT_TRUE(tx2.send(1));
    // A one-shot sender accepts only one reply; the second send fails even with the receiver
    // alive.
    EXPECT_FALSE(tx2.send(2));  // one reply only
}

// ---------------------------------------------------------------------------------------------
// Latest-value channel

RUNTIME_SUITE(Watch);

TEST_P(Watch, VersionsMarkSeenAndMarkChanged) {
    run([]() -> asio::awaitable<void> {
        // Each receiver keeps the version it has seen. has_changed compares that version with the
        // channel's, and a successful changed() marks the current value as seen.
        auto [tx, rx] = rt::watch_channel<std::uint64_t>(0);
        EXPECT_FALSE(rx.has_changed());

        EXPECT_TRUE(tx.send(1));
        // The copy keeps its own seen version, so rx catching up leaves the copy reporting a
        // change.
        auto copy = rx;  // a clone shares nothing but the seen version it started with
        EXPECT_TRUE(rx.has_changed());
        EXPECT_TRUE(co_await rx.changed());
        EXPECT_FALSE(rx.has_changed());
        EXPECT_TRUE(copy.has_changed());
        EXPECT_EQ(rx.get(), 1u);

        // mark_changed makes the next changed() complete at once, even though no new value was
        // sent.
        rx.mark_changed();
        EXPECT_TRUE(co_await rt::with_timeout(rx.changed(), 1s));
        tx.send(2);
        // mark_seen catches rx up to value 2 without waiting.
        rx.mark_seen();
        EXPECT_FALSE(rx.has_changed());
        EXPECT_EQ(*rx.borrow(), 2u);

        tx.send(3);
        auto late = tx.subscribe();  // counts the current value as seen
        EXPECT_FALSE(late.has_changed());
        EXPECT_EQ(late.get(), 3u);
        // With nothing new since subscribe, changed() waits until the 10ms limit runs out.
        auto waited = co_await rt::with_timeout(late.changed(), 10ms);
        EXPECT_FALSE(waited.has_value());
        tx.send(4);
        EXPECT_TRUE(co_await late.changed());
        EXPECT_EQ(late.get(), 4u);
    });
}

// Counts changes until it has seen `wanted` or changed() fails because the sender is gone.
asio::awaitable<int> count_changes(rt::WatchReceiver<int> rx, int wanted) {
    int seen = 0;
    // Not `seen < wanted && co_await ...`: g++ 12 evaluates a co_await operand of && regardless.
    while (seen < wanted) {
        if (!co_await rx.changed()) break;
        ++seen;
    }
    co_return seen;
}

TEST_P(Watch, SendNeedsReceiversSendReplaceAlwaysStoresAndWakes) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, first] = rt::watch_channel<int>(1);
        { auto gone = std::move(first); }

        // With no receivers, send fails and does not store the value.
        EXPECT_FALSE(tx.send(5));
        EXPECT_EQ(tx.get(), 1);  // not stored
        // send_replace stores even without receivers and returns the previous value, here 1.
        EXPECT_EQ(tx.send_replace(7), 1);
        EXPECT_EQ(tx.get(), 7);

        // The same value twice still wakes a receiver twice.
        auto h = rt::spawn(ex, count_changes(tx.subscribe(), 2));
        co_await sleep(5ms);
        tx.send_replace(7);
        co_await sleep(5ms);
        // A send_modify that changes nothing still counts as a new version.
        tx.send_modify([](int&) {});
        EXPECT_EQ(co_await rt::with_timeout(h.join(), 5s), 2);
    });
}

TEST_P(Watch, ChangedReportsSenderGoneAfterUnseenValues) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = rt::watch_channel<int>(0);
        auto waiting = rx;
        auto h = rt::spawn(ex, count_changes(std::move(waiting), 10));

        tx.send(1);
        co_await sleep(5ms);
        { auto gone = std::move(tx); }
        // The task consumed value 1, then its next changed() failed with Closed, ending its loop
        // at 1.
        EXPECT_EQ(co_await h.join(), 1);  // saw the value, then Closed ended its loop

        // rx has not seen value 1, so it gets that value before Closed, even though the sender is
        // already gone.
        EXPECT_TRUE(co_await rx.changed());  // the unseen value comes first
        EXPECT_EQ(rx.get(), 1);
        EXPECT_EQ((co_await rx.changed()).error(), rt::Closed{});
    });
}

// ---------------------------------------------------------------------------------------------
// Broadcast

RUNTIME_SUITE(Broadcast);

TEST_P(Broadcast, LaggingReceiverIsToldHowManyItMissedThenContinues) {
    run([]() -> asio::awaitable<void> {
        // Capacity 4, two subscribers; send returns how many receivers were live, here 2.
        auto tx = rt::broadcast_channel<int>(4);
        auto fast = tx.subscribe();
        auto slow = tx.subscribe();
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(tx.send(i), 2u);
            EXPECT_EQ(co_await fast.async_recv(), i);
        }

        // slow missed six sends with room for four, so the two oldest (0 and 1) were overwritten.
        // It gets Lagged{2}, then carries on from 2 to 5.
        auto lag = co_await slow.async_recv();
        CO_ASSERT_TRUE(!lag.has_value());
        EXPECT_EQ(std::get<rt::Lagged>(lag.error()), rt::Lagged{2});
        for (int i = 2; i < 6; ++i) EXPECT_EQ(co_await slow.async_recv(), i);

        { auto gone = std::move(tx); }
        // With the sender gone and both receivers drained, each receive gives Closed.
        for (auto* rx : {&fast, &slow}) {
            auto end = co_await rx->async_recv();
            CO_ASSERT_TRUE(!end.has_value());
            EXPECT_TRUE(std::holds_alternative<rt::Closed>(end.error()));
        }
    });
}

asio::awaitable<int> recv_broadcast(rt::BroadcastReceiver<int> rx) {
    auto r = co_await rx.async_recv();
    // Any error, lag or close, is turned into -1.
    co_return r ? *r : -1;
}

TEST_P(Broadcast, SendWithoutReceiversIsDroppedAndSubscribersStartAtNextItem) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto tx = rt::broadcast_channel<int>(8);
        // With no subscribers a send fails and returns the value in error().value.
        auto dropped = tx.send(1);
        CO_ASSERT_TRUE(!dropped.has_value());
        EXPECT_EQ(dropped.error().value, 1);

        // Subscribers start at the next item sent, so neither task sees the dropped 1.
        auto a = rt::spawn(ex, recv_broadcast(tx.subscribe()));
        auto b = rt::spawn(ex, recv_broadcast(tx.subscribe()));
        co_await sleep(5ms);
        // The send from another thread wakes both waiting tasks and counts both receivers.
        std::thread([clone = tx] { EXPECT_EQ(clone.send(2), 2u); }).join();
        EXPECT_EQ(co_await a.join(), 2);
        EXPECT_EQ(co_await b.join(), 2);

        // Both receivers are gone again.
        EXPECT_FALSE(tx.send(3).has_value());
    });
}

// ---------------------------------------------------------------------------------------------
// Moved-from handles fail cleanly

RUNTIME_SUITE(MovedFrom);

TEST_P(MovedFrom, HandlesReportClosedOrThrowLogicError) {
    run([]() -> asio::awaitable<void> {
        {
            auto [tx, rx] = rt::watch_channel<int>(1);
            auto tx2 = std::move(tx);
            auto rx2 = std::move(rx);
            // On a moved-from watch sender, send just fails, while send_replace, send_modify and
            // get throw std::logic_error.
            EXPECT_FALSE(tx.send(2));
            EXPECT_THROW(tx.send_replace(3), std::logic_error);
            EXPECT_THROW(tx.send_modify([](int& v) { v = 4; }), std::logic_error);
            EXPECT_THROW((void)tx.get(), std::logic_error);
            auto from_empty = tx.subscribe();  // named: not a temporary of a co_await
            EXPECT_EQ((co_await from_empty.changed()).error(), rt::Closed{});

            // A moved-from watch receiver reports no change and ignores mark_seen and mark_changed
            // without throwing. Only get throws, and changed() reports Closed.
            EXPECT_FALSE(rx.has_changed());
            rx.mark_seen();
            rx.mark_changed();
            EXPECT_THROW((void)rx.get(), std::logic_error);
            EXPECT_EQ((co_await rx.changed()).error(), rt::Closed{});
            auto copy = rx;  // copying an empty receiver counts nothing
            EXPECT_FALSE(copy.has_changed());

            // The handles moved into still share the channel and work normally.
            EXPECT_EQ(tx2.get(), 1);  // the moved-to handles work on
            EXPECT_TRUE(tx2.send(5));
            EXPECT_TRUE(co_await rx2.changed());
            EXPECT_EQ(rx2.get(), 5);
        }
        {
            auto tx = rt::broadcast_channel<int>(2);
            auto rx = tx.subscribe();
            auto rx2 = std::move(rx);
            // A moved-from broadcast receiver reports Closed at once instead of waiting.
            auto end = co_await rx.async_recv();
            CO_ASSERT_TRUE(!end.has_value());
            EXPECT_TRUE(std::holds_alternative<rt::Closed>(end.error()));

            auto tx2 = std::move(tx);
            EXPECT_EQ(tx.send(1).error().value, 1);
            auto from_empty = tx.subscribe();
            auto none = co_await from_empty.async_recv();
            CO_ASSERT_TRUE(!none.has_value());
            EXPECT_TRUE(std::holds_alternative<rt::Closed>(none.error()));
            // Only rx2 counts as a receiver; the one subscribed from the moved-from sender is not
            // attached to the channel.
            EXPECT_EQ(tx2.send(6), 1u);
            EXPECT_EQ(co_await rx2.async_recv(), 6);
        }
        {
            auto [tx, rx] = rt::unbounded_queue<int>();
            auto tx2 = std::move(tx);
            auto rx2 = std::move(rx);
            // A moved-from queue sender counts as closed and hands back the value. The moved-from
            // receiver gets nullopt and Closed even though tx2 and rx2 are alive.
            EXPECT_EQ(tx.send(1).error().value, 1);
            EXPECT_TRUE(tx.is_closed());
            EXPECT_EQ(co_await rx.async_recv(), std::nullopt);
            EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Closed);
        }
        {
            auto [tx, rx] = rt::oneshot<int>();
            auto tx2 = std::move(tx);
            auto rx2 = std::move(rx);
            // The moved-from one-shot ends behave the same way: send returns the value and recv
            // reports Closed.
            EXPECT_EQ(tx.send(1).error().value, 1);
            EXPECT_EQ((co_await rx.recv()).error(), rt::OneshotError::Closed);
        }
    });
}

}  // namespace
