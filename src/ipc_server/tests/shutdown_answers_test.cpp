// The queue of countdown answers: the first defer and the first ignore of the running countdown
// in the order they came, nothing else whatever the flood, and both ends seeing the other go.

#include "ipc_server/shutdown_answers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <thread>

namespace ambrix_agent::ipc_server::backend {
namespace {

namespace asio = boost::asio;
namespace rt = ambrix_core::runtime;

constexpr std::uint32_t kRoot = 0;
constexpr std::uint32_t kNobody = 65534;

TEST(ShutdownAnswerQueueTest, KeepsTheFirstDeferAndTheFirstIgnoreOfTheRunningCountdown) {
    auto [tx, rx] = shutdown_answer_queue();
    // No countdown runs: every answer would change nothing.
    ASSERT_TRUE(tx.send({7, true, kRoot}));
    ASSERT_TRUE(tx.send({7, false, kRoot}));
    EXPECT_EQ(tx.waiting(), 0u);
    EXPECT_EQ(rx.try_recv_all().error(), rt::TryRecvError::Empty);

    rx.set_countdown(7);
    ASSERT_TRUE(tx.send({7, true, kNobody}));
    ASSERT_TRUE(tx.send({8, false, 1000}));   // another episode
    ASSERT_TRUE(tx.send({7, true, kRoot}));   // a second defer: the first decides
    ASSERT_TRUE(tx.send({7, false, kRoot}));  // the first ignore, after the defer
    ASSERT_TRUE(tx.send({7, false, kNobody}));
    EXPECT_EQ(tx.waiting(), 2u);
    EXPECT_EQ(rx.try_recv_all(),
              (std::vector<ShutdownAnswer>{{7, true, kNobody}, {7, false, kRoot}}));
    EXPECT_EQ(rx.try_recv_all().error(), rt::TryRecvError::Empty);

    // The other order, and answers still waiting when the next countdown is named.
    ASSERT_TRUE(tx.send({7, false, kNobody}));
    ASSERT_TRUE(tx.send({7, true, kRoot}));
    rx.set_countdown(9);
    ASSERT_TRUE(tx.send({7, false, kRoot}));
    ASSERT_TRUE(tx.send({9, true, 1000}));
    EXPECT_EQ(rx.try_recv_all(), (std::vector<ShutdownAnswer>{
                                     {7, false, kNobody}, {7, true, kRoot}, {9, true, 1000}}));
    rx.set_countdown(std::nullopt);
    ASSERT_TRUE(tx.send({9, false, kRoot}));
    EXPECT_EQ(tx.waiting(), 0u);
}

// However many users answer, in whatever order and however often: at most two answers wait,
// and they are the ones that decide, from whoever sent them.
TEST(ShutdownAnswerQueueTest, AFloodOfUsersAndEpisodesKeepsWhatDecides) {
    auto [tx, rx] = shutdown_answer_queue();
    rx.set_countdown(3);
    std::size_t most = 0;
    for (std::uint32_t uid = 1; uid <= 10'000; ++uid) {
        ASSERT_TRUE(tx.send({1'000 + uid, false, uid}));  // other episodes
        ASSERT_TRUE(tx.send({3, true, uid}));             // the running one's defers
        if (uid == 5'000) {
            ASSERT_TRUE(tx.send({3, false, kRoot}));
        }
        most = std::max(most, tx.waiting());
    }
    EXPECT_EQ(most, 2u);
    EXPECT_EQ(rx.try_recv_all(), (std::vector<ShutdownAnswer>{{3, true, 1}, {3, false, kRoot}}));
}

TEST(ShutdownAnswerQueueTest, EachEndSeesTheOtherGo) {
    asio::io_context io;
    auto [tx, rx] = shutdown_answer_queue();
    rx.set_countdown(1);
    ASSERT_TRUE(tx.send({1, true, kRoot}));
    { auto gone = std::move(tx); }
    // What was sent before the last sender went is still delivered, then the end.
    auto first = asio::co_spawn(io, rx.async_recv_all(), asio::use_future);
    io.run();
    io.restart();
    EXPECT_EQ(first.get(), (std::vector<ShutdownAnswer>{{1, true, kRoot}}));
    auto end = asio::co_spawn(io, rx.async_recv_all(), asio::use_future);
    io.run();
    io.restart();
    EXPECT_EQ(end.get(), std::nullopt);

    auto [tx2, rx2] = shutdown_answer_queue();
    rx2.set_countdown(1);
    ASSERT_TRUE(tx2.send({1, true, kRoot}));
    { auto gone = std::move(rx2); }
    EXPECT_FALSE(tx2.send({2, true, kRoot}));
    EXPECT_EQ(tx2.waiting(), 0u);

    // Closed by its loop: what was queued is handed over, and later answers are refused.
    auto [tx3, rx3] = shutdown_answer_queue();
    rx3.set_countdown(1);
    ASSERT_TRUE(tx3.send({1, false, kRoot}));
    EXPECT_EQ(rx3.close(), (std::vector<ShutdownAnswer>{{1, false, kRoot}}));
    EXPECT_FALSE(tx3.send({1, true, kRoot}));
    EXPECT_TRUE(rx3.close().empty());
}

// Senders on several threads while the receiver drains on a multi-threaded io_context, and
// names the countdown as it goes: every batch holds at most one defer and one ignore.
TEST(ShutdownAnswerQueueTest, SendersOnSeveralThreads) {
    asio::io_context io(4);
    auto [tx, rx] = shutdown_answer_queue();
    rx.set_countdown(1);
    constexpr int kSenders = 4;
    constexpr int kEach = 5'000;
    struct Seen {
        int batches = 0, defers = 0, ignores = 0;
        bool mixed = false;  // a batch with two of a kind, or of another episode
    };
    auto drain = [&rx]() -> asio::awaitable<Seen> {
        Seen seen;
        for (;;) {
            auto batch = co_await rx.async_recv_all();
            if (!batch) break;
            ++seen.batches;
            int d = 0, i = 0;
            for (const auto& a : *batch) {
                (a.defer ? d : i) += 1;
                seen.mixed |= a.episode != 1;
            }
            seen.mixed |= d > 1 || i > 1;
            seen.defers += d;
            seen.ignores += i;
            rx.set_countdown(1);  // as the loop does after every step
        }
        co_return seen;
    };
    auto drained = asio::co_spawn(io, drain(), asio::use_future);
    std::vector<std::thread> runners;
    for (int i = 0; i < 2; ++i) runners.emplace_back([&io] { io.run(); });
    {
        std::vector<std::thread> senders;
        for (int s = 0; s < kSenders; ++s) {
            senders.emplace_back([tx = tx, s] {
                for (int n = 0; n < kEach; ++n)
                    (void)tx.send({static_cast<std::uint64_t>(n % 3), n % 2 == 0,
                                   static_cast<std::uint32_t>(s)});
            });
        }
        for (auto& t : senders) t.join();
        auto gone = std::move(tx);
    }
    for (auto& t : runners) t.join();
    const Seen seen = drained.get();
    EXPECT_FALSE(seen.mixed);
    EXPECT_GE(seen.defers, 1);
    EXPECT_GE(seen.ignores, 1);
}

}  // namespace
}  // namespace ambrix_agent::ipc_server::backend
