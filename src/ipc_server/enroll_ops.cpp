// Enrollment through the endpoint.

#include <boost/asio/thread_pool.hpp>

#include "ambrix_core/runtime/blocking.hpp"
#include "client/blocking.hpp"
#include "enroll/enroll.hpp"
#include "ipc_server/state_backend.hpp"

namespace ambrix_agent::ipc_server::backend {

namespace asio = boost::asio;
using ambrix_agent::enroll::Enrolled;
using ambrix_agent::enroll::EnrollError;

asio::awaitable<WarnOutcome> StateBackend::enroll(std::string blob) {
    // One enrollment at a time, across its request and its file writes: a
    // second one then finds the identity the first saved.
    auto enrolling = co_await state_->enroll_lock.lock();
    std::shared_ptr<const EnrollContext> ctx;
    {
        auto guard = co_await state_->enroll_ctx.read();
        ctx = *guard;
    }
    if (!ctx) co_return std::unexpected(std::string(kCannotAttach));

    std::optional<std::expected<Enrolled, EnrollError>> attached;
    auto attach = [&](const std::atomic<bool>& stop) {
        attached.emplace(enroll::attach_from_blob_blocking(*ctx, blob, timings_.enroll, &stop));
    };
    co_await client::run_interruptible(pool_, std::move(attach));
    if (!*attached) co_return std::unexpected(attached->error().user_message());
    Enrolled done = std::move(**attached);

    {
        // The configuration lock too, so a configuration save or a brand
        // write at the same moment cannot undo the new address.
        auto writing = co_await state_->config_lock.lock();
        auto record = [ctx, &done] { enroll::record_enrollment(*ctx, done); };
        co_await rt::spawn_blocking(pool_, std::move(record));
    }

    // Reaches only the receivers that exist now: the mode loop waits for it.
    (void)state_->enrolled_tx.send(std::optional<std::string>(done.cloud_url));
    if (done.caveat) co_return std::optional<std::string>(done.caveat->user_message());
    co_return std::optional<std::string>();
}

}  // namespace ambrix_agent::ipc_server::backend
