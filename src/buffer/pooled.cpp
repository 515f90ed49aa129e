/*
 * Wraps another Buffer so that enqueue posts the write to a strand on the outbox pool and returns
 * success at once. The other four operations call the wrapped outbox directly on the caller's
 * thread. A strand runs its posted jobs one at a time, in the order they were posted, so stored
 * rows keep that order. Because the caller has already been told the write succeeded, a failure
 * can only be logged from the pool.
 */
#include "buffer/pooled.hpp"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "ambrix_core/log.hpp"

namespace ambrix_agent::buffer {

namespace {

constexpr const char* kLogTarget = "ambrix_agent::shipper";

class PooledWrites final : public Buffer {
  public:
    PooledWrites(std::shared_ptr<Buffer> outbox,
                 std::shared_ptr<ambrix_core::runtime::WorkPools> pools)
        : outbox_(std::move(outbox)),
          pools_(std::move(pools)),
          strand_(boost::asio::make_strand(pools_->outbox())) {}

    ambrix_core::Result<void> enqueue(BufferedItem item) override {
        // The job holds the outbox, never the pools: they must not be released on their own
        // threads.
        boost::asio::post(strand_, [outbox = outbox_, item = std::move(item)]() mutable {
            if (auto stored = outbox->enqueue(std::move(item)); !stored)
                ambrix_core::log::warn(kLogTarget, "failed to enqueue telemetry item",
                                       {{"error", stored.error()}});
        });
        // Success here means only that the write was posted, not that it was stored.
        return {};
    }
    // Reads do not wait for pending writes, so they may not yet see items that were just enqueued.
    ambrix_core::Result<std::vector<BufferedItem>> peek_batch(std::size_t n) override {
        return outbox_->peek_batch(n);
    }
    ambrix_core::Result<void> remove(const std::vector<std::string>& keys) override {
        return outbox_->remove(keys);
    }
    ambrix_core::Result<std::vector<std::pair<std::string, std::uint32_t>>> record_rejects(
        const std::vector<std::string>& keys) override {
        return outbox_->record_rejects(keys);
    }
    ambrix_core::Result<std::uint64_t> depth() override { return outbox_->depth(); }

  private:
    std::shared_ptr<Buffer> outbox_;
    std::shared_ptr<ambrix_core::runtime::WorkPools> pools_;
    boost::asio::strand<boost::asio::thread_pool::executor_type> strand_;
};

}  // namespace

// Builds the wrapper. It keeps both the outbox and the pools alive as long as it exists.
std::shared_ptr<Buffer> writes_on_pool(std::shared_ptr<Buffer> outbox,
                                       std::shared_ptr<ambrix_core::runtime::WorkPools> pools) {
    return std::make_shared<PooledWrites>(std::move(outbox), std::move(pools));
}

}  // namespace ambrix_agent::buffer
