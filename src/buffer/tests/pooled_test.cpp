// The sampling task's outbox: writes handed to the outbox pool in order, the caller never
// waiting for them; a failed write logged there.

#include "buffer/pooled.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "ambrix_core/log.hpp"
#include "buffer/sqlite.hpp"

namespace ambrix_agent::buffer {
namespace {

// Records the thread and order of each write; the first one waits until released.
class SlowOutbox final : public Buffer {
  public:
    ambrix_core::Result<void> enqueue(BufferedItem item) override {
        std::unique_lock lk(mtx);
        cv.wait(lk, [this] { return released; });
        threads.push_back(std::this_thread::get_id());
        keys.push_back(item.idempotency_key);
        cv.notify_all();
        if (item.idempotency_key == "bad")
            return std::unexpected(ambrix_core::Error("insert outbox row", {"disk I/O error"}));
        return {};
    }
    ambrix_core::Result<std::vector<BufferedItem>> peek_batch(std::size_t) override {
        return std::vector<BufferedItem>{};
    }
    ambrix_core::Result<void> remove(const std::vector<std::string>&) override { return {}; }
    ambrix_core::Result<std::vector<std::pair<std::string, std::uint32_t>>> record_rejects(
        const std::vector<std::string>&) override {
        return std::vector<std::pair<std::string, std::uint32_t>>{};
    }
    ambrix_core::Result<std::uint64_t> depth() override { return 7; }

    std::mutex mtx;
    std::condition_variable cv;
    bool released = false;
    std::vector<std::thread::id> threads;
    std::vector<std::string> keys;
};

model::IngestItem item(std::string key) {
    model::IngestItem i;
    i.kind = model::item_kind::event;
    i.idempotency_key = std::move(key);
    i.device_uid = "ups-1";
    i.ts_device = "2026-01-01T00:00:00Z";
    i.type = 1;
    i.severity = 2;
    return i;
}

TEST(PooledWrites, WritesGoToTheOutboxPoolInOrderWithoutTheCallerWaiting) {
    ambrix_core::log::Capture logs;
    auto pools = std::make_shared<ambrix_core::runtime::WorkPools>();
    auto slow = std::make_shared<SlowOutbox>();
    {
        auto outbox = writes_on_pool(slow, pools);
        // The outbox is held up; the producer goes on all the same.
        for (const char* key : {"a", "b", "bad", "c"}) enqueue_into(outbox, item(key));
        EXPECT_EQ(*outbox->depth(), 7u);  // reads go straight through
        {
            std::lock_guard lk(slow->mtx);
            EXPECT_TRUE(slow->keys.empty());
            slow->released = true;
        }
        slow->cv.notify_all();
    }
    std::unique_lock lk(slow->mtx);
    ASSERT_TRUE(
        slow->cv.wait_for(lk, std::chrono::seconds(30), [&] { return slow->keys.size() == 4; }));
    EXPECT_EQ(slow->keys, (std::vector<std::string>{"a", "b", "bad", "c"}));
    for (const auto& id : slow->threads) EXPECT_NE(id, std::this_thread::get_id());
    lk.unlock();
    pools.reset();  // joins the pool: every write has ended
    const auto failed = logs.find("failed to enqueue telemetry item");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].field("error")->find("disk I/O error"), std::string::npos);
}

// Against the real outbox: what the producer handed over is there once the pool has run.
TEST(PooledWrites, TheRealOutboxHoldsEveryItemOnceThePoolHasRun) {
    auto pools = std::make_shared<ambrix_core::runtime::WorkPools>();
    auto opened = sqlite::SqliteBuffer::open_in_memory(100, 100);
    ASSERT_TRUE(opened);
    std::shared_ptr<Buffer> real = *opened;
    auto outbox = writes_on_pool(real, pools);
    for (int i = 0; i < 50; ++i) enqueue_into(outbox, item("k" + std::to_string(i)));
    outbox.reset();
    pools.reset();
    auto rows = real->peek_batch(100);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ((*rows)[i].idempotency_key, "k" + std::to_string(i));
}

}  // namespace
}  // namespace ambrix_agent::buffer
