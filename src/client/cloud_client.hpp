#pragma once

// CloudClient: the agent's one way to talk to the cloud API. One client per
// cloud base URL, with its HTTP connection and bearer token cache. Every
// operation runs its request on the blocking pool; cancelling the awaiting
// task ends a request in flight early. Calls made at once by several tasks
// run one after the other, in the order they were made.
//
//   client::CloudClient cloud(cfg.cloud_url, blocking_pool);
//   auto hb = co_await cloud.heartbeat(identity, request);
//   if (!hb) log::warn(target, "tick failed", {{"error", hb.error()}});

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/cloud_calls.hpp"

namespace boost::asio {
class thread_pool;
}

namespace ambrix_core::runtime {
class Mutex;
}

namespace ambrix_agent::client {

template <class T>
using Task = boost::asio::awaitable<T>;

class CloudClient {
  public:
    // Request limits and the token clock can be shortened for tests.
    CloudClient(std::string base_url, boost::asio::thread_pool& blocking_pool,
                HttpTimings timings = {}, MonotonicNow now = {});
    ~CloudClient();
    CloudClient(CloudClient&&) noexcept;
    CloudClient& operator=(CloudClient&&) noexcept;

    const std::string& base_url() const;

    Task<Result<std::string>> bearer_token(Identity identity);
    Task<Result<model::TokenResponse>> mint_token(Identity identity);
    Task<std::expected<model::EnrollResponse, EnrollFailure>> enroll(model::EnrollRequest request);
    Task<Result<model::HeartbeatResponse>> heartbeat(Identity identity,
                                                     model::HeartbeatRequest request);
    Task<Result<model::ConfigResponse>> get_config(Identity identity);
    Task<Result<model::DevicesSyncResponse>> put_devices(Identity identity,
                                                         model::DevicesSyncRequest request);
    Task<Result<model::CommandsResponse>> get_commands(Identity identity, std::uint32_t wait);
    Task<Result<void>> ack_command(Identity identity, std::string command_id,
                                   model::AckRequest request);
    Task<Result<model::IngestResponse>> ingest(Identity identity, model::IngestBatch batch);

    // Each operation above waits for the client while another call holds it;
    // cancelled while it waits, it fails at once with its send error
    // ("request cancelled") and sends nothing.

    // Runs `work` with the blocking calls on the blocking pool, for steps that
    // mix requests with other blocking work (enrollment saves files). It holds
    // the client meanwhile; cancelled while it waits for the client, it ends
    // with operation_aborted and `work` does not run.
    Task<void> with_calls(std::function<void(CloudCalls&, const std::atomic<bool>&)> work);

  private:
    template <class R, class F>
    Task<R> call(F f);

    std::unique_ptr<CloudCalls> calls_;
    boost::asio::thread_pool* pool_;
    // One call at a time: they share one connection and one token cache.
    std::unique_ptr<ambrix_core::runtime::Mutex> lock_;
};

}  // namespace ambrix_agent::client
