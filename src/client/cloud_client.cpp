/*
 * Turns each blocking CloudCalls operation into an awaitable task. with_calls takes the client's
 * mutex and then runs a job on the blocking pool, passing it a stop flag, so the single connection
 * and token cache serve only one request at a time. call builds on with_calls and keeps the
 * operation's result. When the wait ends in operation_aborted, call runs the operation again with
 * a flag that is already set, so the caller gets the operation's own cancelled error. Each public
 * operation is a thin wrapper that forwards its by-value arguments to call.
 */
#include "client/cloud_client.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <optional>
#include <utility>

#include "ambrix_core/runtime/mutex.hpp"
#include "client/blocking.hpp"

namespace ambrix_agent::client {

// calls_ and lock_ live on the heap, so a moved CloudClient keeps the same CloudCalls and mutex,
// and the reference held by a running job stays valid. The pool is only pointed to, so it must
// outlive the client.
CloudClient::CloudClient(std::string base_url, boost::asio::thread_pool& blocking_pool,
                         HttpTimings timings, MonotonicNow now)
    : calls_(std::make_unique<CloudCalls>(std::move(base_url), timings, std::move(now))),
      pool_(&blocking_pool),
      lock_(std::make_unique<ambrix_core::runtime::Mutex>()) {}

// These are defaulted here rather than in the header because the unique_ptr to Mutex needs the
// complete type, and only this file includes it.
CloudClient::~CloudClient() = default;
CloudClient::CloudClient(CloudClient&&) noexcept = default;
CloudClient& CloudClient::operator=(CloudClient&&) noexcept = default;

const std::string& CloudClient::base_url() const {
    return calls_->base_url();
}

Task<void> CloudClient::with_calls(
    std::function<void(CloudCalls&, const std::atomic<bool>&)> work) {
    // The guard is held until with_calls returns, which spans the whole pool job, so only one
    // request uses the shared connection at a time.
    auto held = co_await lock_->lock();
    CloudCalls& calls = *calls_;
    // Named before the co_await: g++ 12 destroys the captures of a lambda
    // written inside a co_await expression twice.
    auto job = [&calls, work = std::move(work)](const std::atomic<bool>& stop) {
        work(calls, stop);
    };
    co_await run_interruptible(*pool_, std::move(job));
}

// One blocking call of CloudCalls, awaited.
template <class R, class F>
Task<R> CloudClient::call(F f) {
    // This is an optional because R need not be default-constructible. If it is still empty after
    // the wait, the operation never ran.
    std::optional<R> out;
    try {
        co_await with_calls([&](CloudCalls& calls, const std::atomic<bool>& stop) {
            out.emplace(f(calls, &stop));
        });
    } catch (const boost::system::system_error& e) {
        // Only cancellation is absorbed here, so the empty-result path below can turn it into the
        // operation's own error; every other exception propagates.
        if (e.code() != boost::asio::error::operation_aborted) throw;
    }
    if (!out) {
        // Cancelled before the call began (while waiting for the client). A
        // call whose stop flag is set from the start touches none of the
        // client's state, so it may run here, beside whoever holds the client,
        // and yields the call's own cancelled error.
        const std::atomic<bool> stopped{true};
        out.emplace(f(*calls_, &stopped));
    }
    co_return std::move(*out);
}

// The parameters are taken by value, so they live in this coroutine's frame. The lambda captures
// them by reference, and those references stay valid until call completes.
Task<Result<std::string>> CloudClient::bearer_token(Identity identity) {
    co_return co_await call<Result<std::string>>(
        [&](CloudCalls& c, CloudCalls::Stop s) { return c.bearer_token(identity, s); });
}

Task<Result<model::TokenResponse>> CloudClient::mint_token(Identity identity) {
    co_return co_await call<Result<model::TokenResponse>>(
        [&](CloudCalls& c, CloudCalls::Stop s) { return c.mint_token(identity, s); });
}

Task<std::expected<model::EnrollResponse, EnrollFailure>> CloudClient::enroll(
    model::EnrollRequest request) {
    co_return co_await call<std::expected<model::EnrollResponse, EnrollFailure>>(
        [&](CloudCalls& c, CloudCalls::Stop s) { return c.enroll(request, s); });
}

Task<Result<model::HeartbeatResponse>> CloudClient::heartbeat(Identity identity,
                                                              model::HeartbeatRequest request) {
    co_return co_await call<Result<model::HeartbeatResponse>>(
        [&](CloudCalls& c, CloudCalls::Stop s) { return c.heartbeat(identity, request, s); });
}

Task<Result<model::ConfigResponse>> CloudClient::get_config(Identity identity) {
    co_return co_await call<Result<model::ConfigResponse>>(
        [&](CloudCalls& c, CloudCalls::Stop s) { return c.get_config(identity, s); });
}

Task<Result<model::DevicesSyncResponse>> CloudClient::put_devices(
    Identity identity, model::DevicesSyncRequest request) {
    co_return co_await call<Result<model::DevicesSyncResponse>>(
        [&](CloudCalls& c, CloudCalls::Stop s) { return c.put_devices(identity, request, s); });
}

Task<Result<model::CommandsResponse>> CloudClient::get_commands(Identity identity,
                                                                std::uint32_t wait) {
    co_return co_await call<Result<model::CommandsResponse>>(
        [&](CloudCalls& c, CloudCalls::Stop s) { return c.get_commands(identity, wait, s); });
}

Task<Result<void>> CloudClient::ack_command(Identity identity, std::string command_id,
                                            model::AckRequest request) {
    co_return co_await call<Result<void>>([&](CloudCalls& c, CloudCalls::Stop s) {
        return c.ack_command(identity, command_id, request, s);
    });
}

Task<Result<model::IngestResponse>> CloudClient::ingest(Identity identity,
                                                        model::IngestBatch batch) {
    co_return co_await call<Result<model::IngestResponse>>(
        [&](CloudCalls& c, CloudCalls::Stop s) { return c.ingest(identity, batch, s); });
}

}  // namespace ambrix_agent::client
