#pragma once

// The cloud API calls of one base URL, blocking: the token cache and one
// operation per endpoint. CloudClient (cloud_client.hpp) runs them on the
// blocking pool; nothing here retries, sleeps or logs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ambrix_core/error.hpp"
#include "client/http.hpp"
#include "identity/identity.hpp"
#include "model/model.hpp"

namespace ambrix_agent::client {

using ambrix_core::Error;
using ambrix_core::Result;
using identity::Identity;

// The monotonic clock the token cache reads; tests substitute their own.
using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

// Why an enroll request failed.
struct EnrollFailure {
    enum class Kind { Rejected, Unreachable, Timeout, Unexpected };
    Kind kind = Kind::Unexpected;
    std::string detail;  // the host for Unreachable, the description for Unexpected

    static EnrollFailure rejected() { return {Kind::Rejected, {}}; }
    static EnrollFailure unreachable(std::string host) {
        return {Kind::Unreachable, std::move(host)};
    }
    static EnrollFailure timeout() { return {Kind::Timeout, {}}; }
    static EnrollFailure unexpected(std::string text) {
        return {Kind::Unexpected, std::move(text)};
    }

    // "the server rejected the code", "host unreachable: {}",
    // "the server did not answer in time", "unexpected answer from the server: {}"
    std::string to_string() const;

    friend bool operator==(const EnrollFailure&, const EnrollFailure&) = default;
};

class CloudCalls {
  public:
    // The token is renewed this long before the lifetime the server stated ends.
    static constexpr std::chrono::seconds kRenewMargin{30};

    explicit CloudCalls(std::string base_url, HttpTimings timings = {}, MonotonicNow now = {});

    const std::string& base_url() const { return base_url_; }

    // Every call takes an optional stop flag: once set, a request in flight
    // ends early with its send (or decode) error. A call whose flag is set
    // when it begins fails at once with its send error ("request cancelled")
    // and touches neither the connection nor the token cache.
    using Stop = const std::atomic<bool>*;

    // The cached token while it is fresh, else a new one from mint_token.
    Result<std::string> bearer_token(const Identity& identity, Stop stop = nullptr);
    Result<model::TokenResponse> mint_token(const Identity& identity, Stop stop = nullptr);

    std::expected<model::EnrollResponse, EnrollFailure> enroll(const model::EnrollRequest& request,
                                                               Stop stop = nullptr);

    Result<model::HeartbeatResponse> heartbeat(const Identity& identity,
                                               const model::HeartbeatRequest& request,
                                               Stop stop = nullptr);
    Result<model::ConfigResponse> get_config(const Identity& identity, Stop stop = nullptr);
    Result<model::DevicesSyncResponse> put_devices(const Identity& identity,
                                                   const model::DevicesSyncRequest& request,
                                                   Stop stop = nullptr);
    Result<model::CommandsResponse> get_commands(const Identity& identity, std::uint32_t wait,
                                                 Stop stop = nullptr);
    Result<void> ack_command(const Identity& identity, std::string_view command_id,
                             const model::AckRequest& request, Stop stop = nullptr);
    Result<model::IngestResponse> ingest(const Identity& identity, const model::IngestBatch& batch,
                                         Stop stop = nullptr);

  private:
    // The steps every authorised call shares: token, request with its send
    // and status contexts, and the answer decoded as T (nothing for void).
    // `label` is the "METHOD /path" of the contexts.
    template <class T>
    Result<T> authorised(const Identity& identity, HttpMethod method, std::string_view path,
                         std::string_view label, std::optional<std::string> body, Stop stop);

    std::string base_url_;
    HttpClient http_;
    MonotonicNow now_;
    std::optional<std::string> token_;
    std::chrono::steady_clock::time_point token_expiry_{};
};

}  // namespace ambrix_agent::client
