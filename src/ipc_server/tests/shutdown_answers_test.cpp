// The queue of countdown answers: answers in the order they came without a user's repeats, a
// fixed bound that a flood from one user cannot use to crowd out another's answer, and both
// ends seeing the other go.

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

TEST(ShutdownAnswerQueueTest, KeepsAnswersInOrderAndDropsOnlyAUsersRepeats) {
    auto [tx, rx] = shutdown_answer_queue();
    EXPECT_EQ(rx.try_recv_all().error(), rt::TryRecvError::Empty);
    ASSERT_TRUE(tx.send({7, true, kNobody}));
    ASSERT_TRUE(tx.send({8, false, 1000}));
    ASSERT_TRUE(tx.send({7, false, kRoot}));   // an ignore after a defer: both kept, in order
    ASSERT_TRUE(tx.send({7, true, kRoot}));    // another user's defer is not a repeat
    ASSERT_TRUE(tx.send({7, true, kNobody}));  // a repeat: applying it would change nothing
    ASSERT_TRUE(tx.send({7, false, kRoot}));
    EXPECT_EQ(tx.waiting(), 4u);
    EXPECT_EQ(rx.try_recv_all(),
              (std::vector<ShutdownAnswer>{
                  {7, true, kNobody}, {8, false, 1000}, {7, false, kRoot}, {7, true, kRoot}}));
    EXPECT_EQ(tx.waiting(), 0u);
    EXPECT_EQ(rx.try_recv_all().error(), rt::TryRecvError::Empty);
    // Taken, an answer may come again.
    ASSERT_TRUE(tx.send({7, true, kNobody}));
    EXPECT_EQ(rx.try_recv_all(), (std::vector<ShutdownAnswer>{{7, true, kNobody}}));
}

TEST(ShutdownAnswerQueueTest, AFloodStaysWithinTheBoundAndCrowdsOutOnlyItsSender) {
    auto [tx, rx] = shutdown_answer_queue();
    std::size_t most = 0;
    for (std::uint64_t i = 0; i < 10'000; ++i) {
        // Every answer names another episode, so none replaces an earlier one.
        ASSERT_TRUE(tx.send({1'000 + i, false, kNobody}));
        if (i == 5'000) {
            ASSERT_TRUE(tx.send({3, true, kRoot}));
        }
        most = std::max(most, tx.waiting());
    }
    EXPECT_EQ(most, kPendingAnswers);
    auto taken = rx.try_recv_all();
    ASSERT_TRUE(taken);
    ASSERT_EQ(taken->size(), kPendingAnswers);
    EXPECT_EQ(std::count(taken->begin(), taken->end(), ShutdownAnswer{3, true, kRoot}), 1);
    // The flood's newest answers are the ones kept.
    EXPECT_EQ(taken->back(), (ShutdownAnswer{10'999, false, kNobody}));

    // Ties between users go to the oldest answer.
    auto [tx2, rx2] = shutdown_answer_queue(2);
    ASSERT_TRUE(tx2.send({1, true, 1}));
    ASSERT_TRUE(tx2.send({2, true, 2}));
    ASSERT_TRUE(tx2.send({3, true, 3}));
    EXPECT_EQ(rx2.try_recv_all(), (std::vector<ShutdownAnswer>{{2, true, 2}, {3, true, 3}}));
}

TEST(ShutdownAnswerQueueTest, EachEndSeesTheOtherGo) {
    asio::io_context io;
    auto [tx, rx] = shutdown_answer_queue();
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
    ASSERT_TRUE(tx2.send({1, true, kRoot}));
    { auto gone = std::move(rx2); }
    EXPECT_FALSE(tx2.send({2, true, kRoot}));
    EXPECT_EQ(tx2.waiting(), 0u);

    // Closed by its loop: what was queued is handed over, and later answers are refused.
    auto [tx3, rx3] = shutdown_answer_queue();
    ASSERT_TRUE(tx3.send({1, false, kRoot}));
    EXPECT_EQ(rx3.close(), (std::vector<ShutdownAnswer>{{1, false, kRoot}}));
    EXPECT_FALSE(tx3.send({1, true, kRoot}));
    EXPECT_TRUE(rx3.close().empty());
}

// Senders on several threads while the receiver drains on a multi-threaded io_context: the
// one defer of every episode arrives.
TEST(ShutdownAnswerQueueTest, SendersOnSeveralThreads) {
    asio::io_context io(4);
    auto [tx, rx] = shutdown_answer_queue();
    constexpr int kSenders = 4;
    constexpr int kEach = 5'000;
    auto drain = [&rx]() -> asio::awaitable<int> {
        int finals = 0;
        while (finals < kSenders) {
            auto batch = co_await rx.async_recv_all();
            if (!batch) break;
            for (const auto& a : *batch) finals += a.defer;  // only the last of each is a defer
        }
        co_return finals;
    };
    auto drained = asio::co_spawn(io, drain(), asio::use_future);
    std::vector<std::thread> runners;
    for (int i = 0; i < 2; ++i) runners.emplace_back([&io] { io.run(); });
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([tx = tx, s] {
            for (int n = 0; n < kEach; ++n) {
                const bool last = n == kEach - 1;
                (void)tx.send({static_cast<std::uint64_t>(s), last, static_cast<std::uint32_t>(s)});
            }
        });
    }
    for (auto& t : senders) t.join();
    for (auto& t : runners) t.join();
    EXPECT_EQ(drained.get(), kSenders);
}

}  // namespace
}  // namespace ambrix_agent::ipc_server::backend
