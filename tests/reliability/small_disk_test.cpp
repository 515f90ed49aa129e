// The outbox on a 256 KiB state filesystem (a tmpfs in a private mount namespace): rows
// written and drained for a long while never fill it, the write-ahead log stays within its
// bound there (checkpointed at 64 KiB, cut back to 128 KiB), and after the filesystem filled up
// once, freeing space leaves the outbox usable for good, with no committed row lost; the
// real agent, enrolled against the loopback test cloud, goes on shipping once space is freed.

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.hpp"
#include "ambrix_core/json/value.hpp"
#include "buffer/sqlite.hpp"
#include "cloud/test_cloud.hpp"
#include "identity/identity.hpp"
#include "model/model.hpp"
#include "support/private_root.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = ambrix_core::json;
using namespace std::chrono_literals;
using ambrix_agent::buffer::BufferedItem;
using ambrix_agent::buffer::sqlite::SqliteBuffer;
using ambrix_test::Endpoint;

constexpr const char* kState = "/run/small-state";
const fs::path kBuffer = fs::path(kState) / "buffer.db";
const fs::path kFiller = fs::path(kState) / "filler";

class SmallDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = test_support::enter_private_namespace()) GTEST_SKIP() << *why;
        ::umount2(kState, MNT_DETACH);  // a previous test's, if any
        fs::create_directories(kState);
        ASSERT_EQ(::mount("tmpfs", kState, "tmpfs", 0, "size=256k,mode=0700"), 0)
            << std::strerror(errno);
    }
    void TearDown() override { ::umount2(kState, MNT_DETACH); }

    // An event of about 300 bytes, as a status change with its metrics is.
    static BufferedItem event(int n) {
        BufferedItem item;
        item.idempotency_key = "01J000000000000000000" + std::to_string(100000 + n);
        item.kind = ambrix_agent::model::item_kind::event;
        item.device_uid = "ups-1";
        item.ts_device = "2026-12-16T12:00:00Z";
        json::Value payload(json::Object{});
        payload.set("n", json::Value(static_cast<std::int64_t>(n)));
        payload.set("text", json::Value(std::string(250, 'x')));
        item.payload = std::move(payload);
        return item;
    }

    // Drains like the cloud loop: batches of 100, each removed once shipped.
    static void drain(SqliteBuffer& outbox, std::set<std::string>& shipped) {
        for (;;) {
            auto batch = outbox.peek_batch(100);
            ASSERT_TRUE(batch) << batch.error().to_string();
            if (batch->empty()) return;
            std::vector<std::string> keys;
            for (const auto& item : *batch) keys.push_back(item.idempotency_key);
            auto removed = outbox.remove(keys);
            ASSERT_TRUE(removed) << removed.error().to_string();
            shipped.insert(keys.begin(), keys.end());
        }
    }

    // Writes until the filesystem is full.
    static void fill() {
        std::ofstream out(kFiller, std::ios::binary);
        const std::string block(4096, 'f');
        while (out.write(block.data(), block.size()) && out.flush()) {
        }
    }

    static std::uintmax_t wal_size() {
        std::error_code ec;
        const auto n = fs::file_size(kBuffer.string() + "-wal", ec);
        largest_wal = std::max<std::uintmax_t>(largest_wal, ec ? 0 : n);
        return ec ? 0 : n;
    }

    // The largest log wal_size() saw.
    static inline std::uintmax_t largest_wal = 0;
    static constexpr std::uintmax_t kWalBound = 128 << 10;
};

TEST_F(SmallDisk, RowsWrittenAndDrainedForLongNeverFillIt) {
    auto outbox = SqliteBuffer::open(kBuffer, 10000, 5000);
    ASSERT_TRUE(outbox) << outbox.error().to_string();
    std::set<std::string> shipped;
    // Some 600 KB of rows pass through, a few at a time between drains.
    largest_wal = 0;
    for (int n = 0; n < 2000; ++n) {
        auto stored = (*outbox)->enqueue(event(n));
        ASSERT_TRUE(stored) << "row " << n << ": " << stored.error().to_string();
        (void)wal_size();
        if (n % 7 == 6) drain(**outbox, shipped);
    }
    // Then a burst with no drain, of as many rows as the filesystem holds beside the log.
    for (int n = 2000; n < 2150; ++n) {
        auto stored = (*outbox)->enqueue(event(n));
        ASSERT_TRUE(stored) << "row " << n << ": " << stored.error().to_string();
        (void)wal_size();
    }
    EXPECT_LE(largest_wal, kWalBound);
    RecordProperty("largest_wal_bytes", std::to_string(largest_wal));
    drain(**outbox, shipped);
    EXPECT_EQ(shipped.size(), 2150u);
    // A drained outbox leaves no log behind.
    EXPECT_EQ(wal_size(), 0u);
}

TEST_F(SmallDisk, AFullDiskOnceFreedStaysUsableAndLosesNoCommittedRow) {
    std::set<std::string> committed;
    std::set<std::string> shipped;
    int n = 0;
    {
        auto outbox = SqliteBuffer::open(kBuffer, 10000, 5000);
        ASSERT_TRUE(outbox) << outbox.error().to_string();
        for (; n < 50; ++n) {
            ASSERT_TRUE((*outbox)->enqueue(event(n)));
            committed.insert(event(n).idempotency_key);
        }

        // The disk fills up (another writer on the same filesystem): writes fail plainly.
        fill();
        int refused = 0;
        for (int tries = 0; tries < 100; ++tries, ++n) {
            if ((*outbox)->enqueue(event(n)))
                committed.insert(event(n).idempotency_key);
            else
                ++refused;
        }
        EXPECT_GT(refused, 0);

        // Space comes back: from now on every write and every drain succeeds, while a few
        // dozen rows at a time wait for the cloud.
        fs::remove(kFiller);
        largest_wal = 0;
        for (int round = 0; round < 20; ++round) {
            for (int i = 0; i < 40; ++i, ++n) {
                auto stored = (*outbox)->enqueue(event(n));
                ASSERT_TRUE(stored)
                    << "round " << round << ", row " << n << ": " << stored.error().to_string()
                    << " (log " << wal_size() << " bytes)";
                (void)wal_size();
                committed.insert(event(n).idempotency_key);
            }
            if (round % 2 == 1) drain(**outbox, shipped);
        }
        EXPECT_LE(largest_wal, kWalBound);
        // One row still waits when the process goes.
        ASSERT_TRUE((*outbox)->enqueue(event(n)));
        committed.insert(event(n).idempotency_key);
    }

    // Reopened, the file is sound and holds every committed row that was not shipped.
    {
        SQLite::Database db(kBuffer.string(), SQLite::OPEN_READONLY);
        EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
    }
    auto outbox = SqliteBuffer::open(kBuffer, 10000, 5000);
    ASSERT_TRUE(outbox) << outbox.error().to_string();
    std::set<std::string> left;
    auto rows = (*outbox)->peek_batch(100000);
    ASSERT_TRUE(rows);
    for (const auto& item : *rows) left.insert(item.idempotency_key);
    for (const auto& key : committed)
        EXPECT_TRUE(left.contains(key) || shipped.contains(key)) << key;
    for (const auto& key : left) EXPECT_TRUE(committed.contains(key)) << key;
}

// Polls `done` until it holds or `limit` has passed; true if it held.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// How often `text` occurs in the agent's logs.
std::size_t count_in_logs(std::string_view text) {
    const std::string all = test_support::logs();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
}

TEST_F(SmallDisk, TheRealAgentGoesOnShippingOnceSpaceIsFreed) {
    for (const char* dir : {"/run/ambrix", "/etc/ambrix", "/var/log/ambrix"})
        for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    ::unsetenv("SPDLOG_LEVEL");
    ambrix_test::TestCloud cloud;
    ambrix_test::CloudConfig cc = cloud.config();
    cc.heartbeat_interval_s = 1;
    cloud.set_config(cc);
    cloud.add_agent({"agent-1", "client-1", "secret-1"});
    ASSERT_TRUE(ambrix_agent::identity::Identity({"agent-1", "client-1", "secret-1"})
                    .save("/etc/ambrix/identity.json"));
    std::ofstream("/etc/ambrix/config.json")
        << R"({"cloud_url":")" << cloud.base_url()
        << R"(","source":"mock","identity_path":"/etc/ambrix/identity.json","buffer_path":")"
        << kBuffer.string() << R"(","log_dir":"/var/log/ambrix"})";

    reliability::AgentProcess agent(AMBRIX_AGENT_BIN,
                                    {"--config", "/etc/ambrix/config.json", "run"},
                                    "/var/log/ambrix/agent-output.txt");
    // Every UPS command adds an audit event to the outbox and starts a tick that drains it.
    reliability::CommandClient client("mock-online");
    ASSERT_TRUE(cloud.wait_for_requests(Endpoint::ingest, 3, 30s)) << test_support::logs();

    fill();
    EXPECT_TRUE(eventually([] { return count_in_logs("database or disk is full") > 0; }, 30s))
        << "the disk never looked full";
    fs::remove(kFiller);
    // What was under way when space came back has ended once a second has passed and a few
    // more commands were answered, each written to the outbox first.
    const auto answered_at_free = client.ok();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(eventually([&] { return client.ok() >= answered_at_free + 3; }, 30s))
        << "no command answered once space came back\n"
        << test_support::logs();

    const auto full_before = count_in_logs("database or disk is full");
    const auto ingests_before = cloud.request_count(Endpoint::ingest);
    const auto answered_before = client.ok();
    // At least eight seconds and a good deal of work without one more failed write: the
    // work is waited for, so a slow machine lengthens the watch instead of failing it.
    std::this_thread::sleep_for(8s);
    EXPECT_TRUE(eventually(
        [&] {
            return cloud.request_count(Endpoint::ingest) > ingests_before + 3 &&
                   client.ok() > answered_before + 20;
        },
        60s))
        << cloud.request_count(Endpoint::ingest) - ingests_before << " ingests, "
        << client.ok() - answered_before << " commands answered";
    EXPECT_EQ(count_in_logs("database or disk is full"), full_before) << test_support::logs();
    EXPECT_LE(wal_size(), 128u * 1024);

    client.stop();
    ASSERT_TRUE(agent.running()) << test_support::logs();
    agent.interrupt();
    EXPECT_EQ(agent.wait(), 0) << test_support::logs();
}

}  // namespace
