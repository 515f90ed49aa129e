// The table of refused commands between the endpoint and the cloud loop's audit: one entry per
// peer, device and command, bounded, one peer crowding out only its own refusals, and entries a
// cut audit took put back.

#include "ipc_server/denied_audit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace ambrix_agent::ipc_server::backend {
namespace {

struct Refusal {
    std::uint32_t uid;
    std::string device;
    std::uint8_t kind;
    int times = 1;
    int devices = 1;  // more than one: "{device}-0", "{device}-1" ... each `times` times
};

void send_all(const DeniedSender& tx, const std::vector<Refusal>& refusals) {
    for (const Refusal& r : refusals) {
        for (int d = 0; d < r.devices; ++d) {
            const std::string device =
                r.devices == 1 ? r.device : r.device + "-" + std::to_string(d);
            for (int i = 0; i < r.times; ++i) ASSERT_TRUE(tx.send(r.uid, device, r.kind));
        }
    }
}

TEST(DeniedAudit, RefusalsAreCountedPerPeerDeviceAndCommand) {
    struct Case {
        const char* name;
        std::vector<Refusal> refusals;
        std::vector<DeniedCommand> entries;  // what one take gives, in order
    };
    const Case cases[] = {
        {"one peer, one device, one command",
         {{65534, "ups-1", 2, 400}},
         {{"ups-1", 2, 65534, 400}}},
        {"one peer, two devices",
         {{65534, "ups-1", 2, 3}, {65534, "ups-2", 2, 1}, {65534, "ups-1", 2, 1}},
         {{"ups-1", 2, 65534, 4}, {"ups-2", 2, 65534, 1}}},
        {"one peer, two commands",
         {{65534, "ups-1", 2}, {65534, "ups-1", 5, 2}},
         {{"ups-1", 2, 65534, 1}, {"ups-1", 5, 65534, 2}}},
        {"two peers, the same command",
         {{1000, "ups-1", 1}, {65534, "ups-1", 1, 2}, {1000, "ups-1", 1}},
         {{"ups-1", 1, 1000, 2}, {"ups-1", 1, 65534, 2}}},
        {"device uids compare whole",
         {{7, "ups", 1}, {7, "ups-1", 1}, {7, std::string("ups\0x", 5), 1}},
         {{"ups", 1, 7, 1}, {"ups-1", 1, 7, 1}, {std::string("ups\0x", 5), 1, 7, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = denied_queue();
        send_all(tx, c.refusals);
        EXPECT_EQ(rx.take(), c.entries);
        EXPECT_TRUE(rx.empty());
        EXPECT_TRUE(rx.take_overflow().empty());
    }
}

// A full table: a peer with fewer entries than the one with the most takes the place of that
// peer's newest entry, whose count goes to that peer's overflow; a peer with as many as any
// other is only counted. So one peer's flood leaves out only its own refusals.
TEST(DeniedAudit, AFullTableGivesAPeerWithFewerEntriesAPlaceOfThePeerWithTheMost) {
    constexpr auto kAll = static_cast<int>(kDeniedEntries);
    constexpr std::uint32_t kFlood = 65534, kOther = 1000, kThird = 2000;
    struct Case {
        const char* name;
        std::vector<Refusal> refusals;
        std::map<std::uint32_t, std::size_t> held;  // entries per peer afterwards
        std::vector<DeniedOverflow> overflow;
        DeniedCommand newest;  // the table's last entry
    };
    std::vector<Refusal> one_each;
    for (std::uint32_t uid = 1; uid <= kDeniedEntries; ++uid) one_each.push_back({uid, "a", 1});
    one_each.push_back({kOther, "ups-1", 5});
    const Case cases[] = {
        {"another peer's refusal takes the flood's newest place",
         {{kFlood, "ghost", 2, 1, kAll}, {kOther, "ups-1", 5}},
         {{kFlood, kAll - 1}, {kOther, 1}},
         {{kFlood, 1}},
         {"ups-1", 5, kOther, 1}},
        {"the place given up carries its whole count to the overflow",
         {{kFlood, "ghost", 2, 1, kAll - 1}, {kFlood, "last", 2, 7}, {kOther, "ups-1", 5, 3}},
         {{kFlood, kAll - 1}, {kOther, 1}},
         {{kFlood, 7}},
         {"ups-1", 5, kOther, 3}},
        {"the peer with the most is only counted, and its counted kinds still count",
         {{kFlood, "ghost", 2, 1, kAll}, {kFlood, "more", 2, 3, 2}, {kFlood, "ghost-0", 2, 4}},
         {{kFlood, kAll}},
         {{kFlood, 6}},
         {"ghost-63", 2, kFlood, 1}},
        {"a peer with fewer takes places until both hold as many",
         {{kFlood, "ghost", 2, 1, kAll}, {kOther, "ups", 1, 1, 40}},
         {{kFlood, kAll / 2}, {kOther, kAll / 2}},
         {{kFlood, kAll / 2}, {kOther, 8}},
         {"ups-31", 1, kOther, 1}},
        {"of peers with as many, the newest entry gives way",
         {{kFlood, "ghost", 2, 1, kAll / 2}, {kOther, "ups", 1, 1, kAll / 2}, {kThird, "x", 3}},
         {{kFlood, kAll / 2}, {kOther, kAll / 2 - 1}, {kThird, 1}},
         {{kOther, 1}},
         {"x", 3, kThird, 1}},
        {"a peer with fewer is never the one that gives way",
         {{kFlood, "ghost", 2, 1, 48},
          {kOther, "ups", 1, 1, 16},
          {kThird, "x", 3},
          {kOther, "y", 1}},
         {{kFlood, 46}, {kOther, 17}, {kThird, 1}},
         {{kFlood, 2}},
         {"y", 1, kOther, 1}},
        {"one entry each: a peer with nothing waiting still gets one",
         one_each,
         {},
         {{64, 1}},
         {"ups-1", 5, kOther, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = denied_queue();
        send_all(tx, c.refusals);
        auto entries = rx.take();
        ASSERT_EQ(entries.size(), kDeniedEntries);
        EXPECT_EQ(entries.back(), c.newest);
        std::map<std::uint32_t, std::size_t> held;
        for (const auto& e : entries) ++held[e.uid];
        if (!c.held.empty()) {
            EXPECT_EQ(held, c.held);
        }
        EXPECT_EQ(rx.take_overflow(), c.overflow);
        EXPECT_TRUE(rx.take_overflow().empty());
        // Taken away, the table has room again.
        ASSERT_TRUE(tx.send(kFlood, "ghost-new", 2));
        EXPECT_EQ(rx.take(), (std::vector<DeniedCommand>{{"ghost-new", 2, kFlood, 1}}));
    }
}

// Peers left out are counted apart up to the table's own bound; beyond it, together.
TEST(DeniedAudit, TheOverflowOfPeersIsBoundedToo) {
    auto [tx, rx] = denied_queue();
    for (std::uint32_t uid = 1; uid <= kDeniedEntries; ++uid) ASSERT_TRUE(tx.send(uid, "a", 1));
    // Each newcomer takes the place of the one before it.
    for (std::uint32_t uid = 1000; uid < 1070; ++uid) ASSERT_TRUE(tx.send(uid, "a", 1));
    const auto overflow = rx.take_overflow();
    ASSERT_EQ(overflow.size(), kDeniedEntries + 1);
    EXPECT_EQ(overflow.front(), (DeniedOverflow{kDeniedEntries, 1}));
    EXPECT_EQ(overflow[kDeniedEntries - 1], (DeniedOverflow{1062, 1}));
    EXPECT_EQ(overflow.back(), (DeniedOverflow{std::nullopt, 6}));
    EXPECT_EQ(rx.take().back(), (DeniedCommand{"a", 1, 1069, 1}));
}

// Closing gives what the table holds, and nothing is counted afterwards.
TEST(DeniedAudit, ClosingGivesWhatIsLeft) {
    auto [tx, rx] = denied_queue();
    send_all(tx, {{65534, "ghost", 2, 1, static_cast<int>(kDeniedEntries)}, {65534, "x", 2, 2}});
    ASSERT_TRUE(tx.send(1000, "ups-1", 3));
    auto left = rx.close();
    EXPECT_EQ(left.entries.size(), kDeniedEntries);
    EXPECT_EQ(left.entries.back(), (DeniedCommand{"ups-1", 3, 1000, 1}));
    EXPECT_EQ(left.overflow, (std::vector<DeniedOverflow>{{65534, 3}}));
    EXPECT_FALSE(tx.send(1000, "ups-1", 3));
    EXPECT_TRUE(rx.empty());
}

// Peers refused from many threads while the audit takes, puts back and closes: every refusal is
// accounted for once, in an entry or in an overflow.
TEST(DeniedAudit, RefusalsFromManyThreadsAreEachAccountedForOnce) {
    auto [tx, rx] = denied_queue();
    constexpr int kThreads = 4, kSends = 4000;
    std::atomic<bool> sending{true};
    std::uint64_t accounted = 0;
    const auto account = [&](const std::vector<DeniedCommand>& entries,
                             const std::vector<DeniedOverflow>& overflow) {
        for (const auto& e : entries) accounted += e.count;
        for (const auto& o : overflow) accounted += o.count;
    };
    std::thread audit([&, &rx = rx] {
        while (sending) {
            auto taken = rx.take(16);
            // Half of what is taken is written, the rest goes back, as a cut tick leaves it.
            const auto half = static_cast<std::ptrdiff_t>(taken.size() / 2);
            account({taken.begin(), taken.begin() + half}, rx.take_overflow());
            rx.put_back({taken.begin() + half, taken.end()});
        }
    });
    std::vector<std::thread> peers;
    for (int t = 0; t < kThreads; ++t) {
        peers.emplace_back([&, t, &tx = tx] {
            for (int i = 0; i < kSends; ++i)
                ASSERT_TRUE(tx.send(static_cast<std::uint32_t>(1000 + t),
                                    "dev-" + std::to_string(i % (40 + 20 * t)), 1));
        });
    }
    for (auto& p : peers) p.join();
    sending = false;
    audit.join();
    auto left = rx.close();
    account(left.entries, left.overflow);
    EXPECT_EQ(accounted, static_cast<std::uint64_t>(kThreads) * kSends);
}

TEST(DeniedAudit, EntriesPutBackGoFirstWithWhatWasCountedMeanwhile) {
    auto [tx, rx] = denied_queue();
    ASSERT_TRUE(tx.send(1, "a", 1));
    ASSERT_TRUE(tx.send(2, "b", 2));
    ASSERT_TRUE(tx.send(3, "c", 3));
    auto taken = rx.take(2);
    ASSERT_EQ(taken.size(), 2u);
    // Counted while the audit that took them ran, and a new refusal.
    ASSERT_TRUE(tx.send(2, "b", 2));
    ASSERT_TRUE(tx.send(4, "d", 4));
    rx.put_back(std::move(taken));
    EXPECT_EQ(rx.take(), (std::vector<DeniedCommand>{
                             {"a", 1, 1, 1}, {"b", 2, 2, 2}, {"c", 3, 3, 1}, {"d", 4, 4, 1}}));
    // The cloud loop's end gone, nothing is counted any more.
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1, "a", 1));
}

}  // namespace
}  // namespace ambrix_agent::ipc_server::backend
