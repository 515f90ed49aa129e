/*
 * Exercises the races between queue, watch and one-shot waits and timers, cancel tokens or other
 * threads. Each test runs one coroutine through the harness's run. Producer threads step in
 * lock-step with the consumer through atomics, so sends land just as a wait parks, installs its
 * cancel handler or loses. The checks are that every item arrives exactly once, in order, or stays
 * queued. A cancelled token starts nothing, and bytes read into an outside buffer survive a lost
 * race.
 */
#include "ambrix_core/runtime/blocking.hpp"
#include "ambrix_core/runtime/cancel.hpp"
#include "ambrix_core/runtime/oneshot.hpp"
#include "ambrix_core/runtime/queue.hpp"
#include "ambrix_core/runtime/race.hpp"
#include "ambrix_core/runtime/watch.hpp"
#include "runtime_harness.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace rt = ambrix_core::runtime;
using namespace std::chrono_literals;
using runtime_test::sleep;

RUNTIME_SUITE(Race);

// Wraps async_recv in a coroutine so it can be passed to race as a branch.
template <class T>
asio::awaitable<std::optional<T>> recv_one(rt::UnboundedReceiver<T>* rx) {
    co_return co_await rx->async_recv();
}

// A receiver in with_timeout while another thread sends, the sender waiting for each receive
// to start so that sends keep landing while the receive parks and installs its cancel handler.
TEST_P(Race, TimedReceiveWhileAnotherThreadSends) {
    run([]() -> asio::awaitable<void> {
        auto [tx, rx] = rt::unbounded_queue<int>();
        constexpr int kRounds = 2000;
        // Starts at -1 so the producer holds its first send until the consumer announces round 0.
        std::atomic<int> asked{-1};
        std::thread producer([sender = std::move(tx), &asked] {
            for (int i = 0; i < kRounds; ++i) {
                while (asked.load() < i) std::this_thread::yield();
                // Varies the delay per round, 0 to 63 yields; round 70 yields 6 times, so sends
                // fall at different points of the park.
                for (int spin = 0; spin < i % 64; ++spin) std::this_thread::yield();
                EXPECT_TRUE(sender.send(i));
            }
        });
        for (int i = 0; i < kRounds; ++i) {
            asked.store(i);
            // An empty outer result means the 5 s timer won; an empty inner optional means the
            // channel closed.
            auto r = co_await rt::with_timeout(rx.async_recv(), 5s);
            if (!r || !*r) {
                ADD_FAILURE() << "round " << i << ": nothing received";
                break;
            }
            EXPECT_EQ(**r, i);
        }
        producer.join();
    });
}

// The same without a race around the receive, and for a watch and a one-shot: the waits park
// directly in the task's own (connected) cancellation slot.
TEST_P(Race, WaitsWokenFromAnotherThreadAsTheyPark) {
    run([]() -> asio::awaitable<void> {
        constexpr int kRounds = 1000;
        auto [qtx, qrx] = rt::unbounded_queue<int>();
        auto [wtx, wrx] = rt::watch_channel<int>(0);
        std::atomic<int> asked{-1};
        std::thread producer([q = std::move(qtx), w = std::move(wtx), &asked]() mutable {
            for (int i = 0; i < kRounds; ++i) {
                while (asked.load() < 2 * i) std::this_thread::yield();
                EXPECT_TRUE(q.send(i));
                while (asked.load() < 2 * i + 1) std::this_thread::yield();
                // Sends 1, 2, … after the initial 0.
                EXPECT_TRUE(w.send(i + 1));
            }
        });
        for (int i = 0; i < kRounds; ++i) {
            asked.store(2 * i);
            EXPECT_EQ(co_await qrx.async_recv(), std::optional<int>(i));
            asked.store(2 * i + 1);
            EXPECT_TRUE(co_await wrx.changed());
        }
        producer.join();

        for (int i = 0; i < 300; ++i) {
            auto [tx, rx] = rt::oneshot<int>();
            // Captures tx by reference; joining only after recv keeps tx alive for the whole send.
            std::thread replier([&tx, i] { EXPECT_TRUE(tx.send(i)); });
            EXPECT_EQ(co_await rx.recv(), i);
            replier.join();
        }
    });
}

// The producer sends each item shortly after the consumer's last time-out, so items keep landing
// around the moment a receive loses to its timer.
TEST_P(Race, QueueRecvLosingToATimerLosesNoItem) {
    run([]() -> asio::awaitable<void> {
        auto [tx, rx] = rt::unbounded_queue<int>();
        constexpr int kItems = 1000;
        std::atomic<int> timeouts{0};
        std::thread producer([sender = std::move(tx), &timeouts] {
            for (int i = 0; i < kItems; ++i) {
                // Each item is sent only after the consumer's timeout count moves past the value
                // seen here, so every send follows a fresh time-out.
                const int seen = timeouts.load();
                while (timeouts.load() == seen) std::this_thread::yield();
                // Adds 0 to 29 µs so the send lands at varying points around the next receive's
                // timer.
                std::this_thread::sleep_for(std::chrono::microseconds(i % 30));
                EXPECT_TRUE(sender.send(i));
            }
        });

        std::vector<int> received;
        for (;;) {
            // The timer grows with the count received, 0 to 39 µs, and wraps: after 40 items it is
            // 0 µs again.
            auto r = co_await rt::with_timeout(rx.async_recv(),
                                               std::chrono::microseconds(received.size() % 40));
            // A time-out bumps the counter, which releases the producer's next send.
            if (!r) {
                ++timeouts;
                continue;
            }
            // An empty optional means the channel closed, which happens once the producer thread's
            // lambda, holding the sender, is gone.
            if (!*r) break;
            received.push_back(**r);
        }
        producer.join();
        CO_ASSERT_TRUE(received.size() == std::size_t(kItems));
        // Order and count together show no item was lost or duplicated by a receive that lost to
        // its timer.
        for (int i = 0; i < kItems; ++i) EXPECT_EQ(received[i], i);
    });
}

TEST_P(Race, AValueReadyWhenTheTimerFiresIsReturned) {
    run([]() -> asio::awaitable<void> {
        auto [tx, rx] = rt::unbounded_queue<int>();
        tx.send(1);
        // The item is already queued, so even a 0 ms timer does not win over it.
        EXPECT_EQ((co_await rt::with_timeout(rx.async_recv(), 0ms)).value(), std::optional<int>(1));

        // The receive on an empty queue loses to the 1 ms sleep; race yields one optional per
        // branch.
        auto [first, second] = co_await rt::race(recv_one(&rx), sleep(1ms));
        EXPECT_FALSE(first);
        EXPECT_TRUE(second);
        tx.send(2);
        // The losing receive took nothing, so the later item is still there for try_recv.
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

TEST_P(Race, UntilCancelled) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        rt::CancelToken root;
        auto [tx, rx] = rt::unbounded_queue<int>();

        tx.send(3);
        // root is not cancelled, so until_cancelled passes the queued value through.
        EXPECT_EQ((co_await rt::until_cancelled(root, rx.async_recv())).value(),
                  std::optional<int>(3));

        auto run = root.child();
        // Cancelling root after 5 ms also cancels its child run, ending the receive below with
        // Cancelled.
        auto canceller = rt::spawn(ex, cancel_after(root, 5ms));
        auto r = co_await rt::until_cancelled(run, rx.async_recv());
        EXPECT_EQ(r.error(), rt::Cancelled{});
        co_await canceller.join();
        tx.send(4);
        // The cancelled receive consumed nothing.
        EXPECT_EQ(rx.try_recv(), 4);

        bool started = false;
        // run is already cancelled here, so the result is empty.
        auto skipped = co_await rt::until_cancelled(run, mark_and_return(&started));
        EXPECT_FALSE(skipped);
        EXPECT_FALSE(started);  // a cancelled token does not start the operation
    });
}

// Puts a with_timeout race inside the until_cancelled race; its 1 h timer leaves the caller's
// cancel as the only way out.
asio::awaitable<std::expected<std::optional<int>, rt::TimedOut>> nested_timed_recv(
    rt::UnboundedReceiver<int>* rx) {
    co_return co_await rt::with_timeout(rx->async_recv(), 1h);
}

// Cancelling the caller of a race cancels its branches, however deep, and loses no item.
TEST_P(Race, CancellingTheCallerEndsNestedRaces) {
    run([]() -> asio::awaitable<void> {
        auto [tx, rx] = rt::unbounded_queue<int>();
        rt::CancelToken token;
        for (int i = 0; i < 200; ++i) {
            auto round = token.child();
            // Cancels from another thread, so the cancel lands before, during or after the nested
            // wait parks.
            std::thread canceller([round] { round.cancel(); });
            auto r = co_await rt::until_cancelled(round, nested_timed_recv(&rx));
            canceller.join();
            EXPECT_FALSE(r);
        }
        tx.send(1);
        // None of the 200 cancelled receives swallowed the item.
        EXPECT_EQ(rx.try_recv(), 1);
    });
}

// A line reader whose buffer lives outside the raced read, as race.hpp describes.
asio::awaitable<std::expected<std::string, boost::system::error_code>> read_line(
    asio::local::stream_protocol::socket* sock, std::string* buf) {
    // The data goes into the caller's buf, so bytes read before a cancel stay there for the next
    // call.
    auto [ec, n] = co_await asio::async_read_until(*sock, asio::dynamic_buffer(*buf), '\n',
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);  // lost
    if (ec) co_return std::unexpected(ec);
    // n counts the '\n', so it is dropped from the line: for "partial\nnext", n is 8, the line is
    // "partial" and "next" stays in buf.
    std::string line = buf->substr(0, n - 1);
    buf->erase(0, n);
    co_return line;
}

TEST_P(Race, PartlyReadLineSurvivesALostRace) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::local::stream_protocol::socket reader(ex), writer(ex);
        asio::local::connect_pair(reader, writer);
        std::string buf;

        co_await asio::async_write(writer, asio::buffer(std::string("par")), asio::use_awaitable);
        // "par" has no newline, so the 20 ms timer wins and the read is cancelled.
        auto first = co_await rt::with_timeout(read_line(&reader, &buf), 20ms);
        EXPECT_FALSE(first);
        EXPECT_EQ(buf, "par");

        co_await asio::async_write(writer, asio::buffer(std::string("tial\nnext")),
                                   asio::use_awaitable);
        // The newline now arrives, so the read completes from "par" plus the new bytes.
        auto second = co_await rt::with_timeout(read_line(&reader, &buf), 5s);
        CO_ASSERT_TRUE(second && *second);
        EXPECT_EQ(**second, "partial");
        EXPECT_EQ(buf, "next");
    });
}

}  // namespace
