// The table of refused commands between the endpoint and the cloud loop's audit: one entry per
// peer, device and command, bounded, and entries a cut audit took put back.

#include "ipc_server/denied_audit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ambrix_agent::ipc_server::backend {
namespace {

struct Refusal {
    std::uint32_t uid;
    std::string device;
    std::uint8_t kind;
    int times = 1;
};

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
        for (const Refusal& r : c.refusals)
            for (int i = 0; i < r.times; ++i) ASSERT_TRUE(tx.send(r.uid, r.device, r.kind));
        EXPECT_EQ(rx.take(), c.entries);
        EXPECT_TRUE(rx.empty());
        EXPECT_EQ(rx.take_unrecorded(), 0u);
    }
}

TEST(DeniedAudit, AFullTableCountsFurtherKindsOfRefusalWithoutNamingThem) {
    auto [tx, rx] = denied_queue();
    for (std::uint32_t uid = 0; uid < kDeniedEntries + 10; ++uid)
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(uid, "dev-" + std::to_string(uid), 1));
    // Refusals already in the table still count there.
    ASSERT_TRUE(tx.send(0, "dev-0", 1));
    auto first = rx.take(kDeniedEntries - 1);
    ASSERT_EQ(first.size(), kDeniedEntries - 1);
    EXPECT_EQ(first.front(), (DeniedCommand{"dev-0", 1, 0, 4}));
    // No entry names a device or a peer it was not refused for.
    EXPECT_EQ(rx.take(),
              (std::vector<DeniedCommand>{{"dev-" + std::to_string(kDeniedEntries - 1), 1,
                                           static_cast<std::uint32_t>(kDeniedEntries - 1), 3}}));
    EXPECT_EQ(rx.take_unrecorded(), 30u);
    EXPECT_EQ(rx.take_unrecorded(), 0u);
    // Taken away, the table has room again.
    ASSERT_TRUE(tx.send(70, "dev-70", 1));
    EXPECT_EQ(rx.take(), (std::vector<DeniedCommand>{{"dev-70", 1, 70, 1}}));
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
