// Enrollment through the endpoint.

#include <exception>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "ambrix_core/runtime/blocking.hpp"
#include "client/blocking.hpp"
#include "enroll/enroll.hpp"
#include "ipc_server/state_backend.hpp"

namespace ambrix_agent::ipc_server::backend {

namespace asio = boost::asio;
namespace runtime = ambrix_core::runtime;
using ambrix_agent::enroll::Enrolled;
using ambrix_agent::enroll::EnrollError;

namespace {

// The stored status, now naming the enrollment.
asio::awaitable<void> mark_enrolled(SharedState& state, const Enrolled& done) {
    std::optional<ServiceStatus> stored;
    {
        auto guard = co_await state.status.read();
        stored = *guard;
    }
    if (!stored) co_return;
    stored->enrolled = true;
    stored->agent_id = done.agent_id;
    stored->cloud_url = done.cloud_url;
    co_await state.set_service_status(std::move(*stored));
}

}  // namespace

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

    // The cloud request holds no configuration lock: a run ending for a saved change meanwhile
    // must not wait for it with nothing guarding the host.
    std::optional<std::expected<enroll::Requested, EnrollError>> requested;
    auto ask = [&](const std::atomic<bool>& stop) {
        requested.emplace(enroll::request_enrollment_blocking(*ctx, blob, timings_.enroll, &stop));
    };
    std::exception_ptr cut;
    try {
        co_await client::run_interruptible(cloud_pool_, std::move(ask));
    } catch (...) {
        cut = std::current_exception();  // the caller went away; the job has ended
    }
    if (!requested || !*requested) {
        if (cut) std::rethrow_exception(cut);
        if (!requested) co_return std::unexpected(std::string(kCannotAttach));
        co_return std::unexpected(requested->error().user_message());
    }
    // The cloud has issued credentials: from here on nothing cuts the enrollment short, or they
    // would be lost; the caller, if gone, just gets no answer.
    co_await asio::this_coro::reset_cancellation_state();

    // Saving the identity, merging the address and the signal under the configuration lock: the
    // mode loop reads the identity under the same lock, so it sees all of the enrollment or none.
    std::optional<std::expected<Enrolled, EnrollError>> attached;
    {
        auto writing = co_await state_->config_lock.lock();
        auto save = [&] {
            auto saved = enroll::save_identity(*ctx, (*requested)->identity);
            if (!saved) {
                attached.emplace(std::unexpected(std::move(saved.error())));
                return;
            }
            attached.emplace(std::move((*requested)->done));
            enroll::record_enrollment(*ctx, **attached);
        };
        co_await runtime::spawn_blocking(config_pool_, std::move(save));
        if (attached && *attached && !cut) {
            // The caller asks for the status next: it says enrolled from here on, before the
            // service's enrolled mode has stored its own. Stored before the signal, so nothing
            // of that mode is overwritten.
            try {
                co_await mark_enrolled(*state_, **attached);
            } catch (...) {
                // the caller went away meanwhile: nobody reads the status; the signal still goes
            }
        }
        // Reaches only the receivers that exist now: the mode loop waits for it. Sent also when
        // the caller went away, once the identity is saved.
        if (attached && *attached)
            (void)state_->enrolled_tx.send(std::optional<std::string>((*attached)->cloud_url));
    }
    if (cut) std::rethrow_exception(cut);
    if (!attached) co_return std::unexpected(std::string(kCannotAttach));
    if (!*attached) co_return std::unexpected(attached->error().user_message());
    Enrolled done = std::move(**attached);
    if (done.caveat) co_return std::optional<std::string>(done.caveat->user_message());
    co_return std::optional<std::string>();
}

}  // namespace ambrix_agent::ipc_server::backend
