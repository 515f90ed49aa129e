/*
 * Makes the HTTP calls to the cloud, turning transport, status and decoding failures into errors
 * that each carry a context such as "GET /v1/config status". Authorised calls go through
 * authorised, which gets a bearer token from bearer_token, sends the call through exchange and
 * decodes the body with decode_answer. bearer_token keeps the token and its expiry between calls
 * and mints a new one through mint_token when needed. A 401 answer drops the kept token, so the
 * next call mints again. enroll sends without a token and sorts its failures into EnrollFailure
 * kinds instead.
 */
#include "client/cloud_calls.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace ambrix_agent::client {

namespace json = ambrix_core::json;
using Clock = std::chrono::steady_clock;

namespace {

// For example, 404 with a known phrase gives "404 " followed by that phrase; a code with no phrase
// gets the placeholder text after the number.
std::string status_text(long status) {
    std::string_view phrase = reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

Error send_error(std::string_view label, const std::string& url, const TransportError& t) {
    return Error(fmt::format("{} send", label),
                 {fmt::format("error sending request for url ({})", url), t.message});
}

// A status from 400 to 499 is called a client error and 500 to 599 a server error; for example,
// 503 reads "server".
Error status_error(std::string_view label, const std::string& url, long status) {
    return Error(fmt::format("{} status", label),
                 {fmt::format("HTTP status {} error ({}) for url ({})",
                              status < 500 ? "client" : "server", status_text(status), url)});
}

// Inclusive bounds. Anything outside 400 to 599, including 1xx, 3xx and a status of 0, does not
// count as an error here.
bool is_error_status(long status) {
    return status >= 400 && status <= 599;
}

// A response whose head arrived with a status below 400; the body may have
// failed to arrive in full.
struct Answer {
    std::string url;
    long status = 0;
    std::string body;
    // Set only when the head arrived but reading the body failed; decode_answer then reports this
    // instead of decoding.
    std::optional<TransportError> body_failure;
};

// One request with the send and status contexts of `label`.
Result<Answer> exchange(HttpClient& http, const std::string& base_url, HttpMethod method,
                        std::string_view path, std::string_view label,
                        std::vector<std::string> headers, std::optional<std::string> body,
                        CloudCalls::Stop stop, long* error_status = nullptr) {
    // The transport policy is checked before anything is sent, and a refusal is reported under the
    // "<label> send" context.
    std::string url = base_url + std::string(path);
    if (auto allowed = check_transport_policy(url); !allowed) {
        return std::unexpected(Error(fmt::format("{} send", label), {allowed.error()}));
    }
    HttpRequest request{method, url, std::move(headers), std::move(body)};
    auto r = http.perform(request, stop);
    // The status comes from the response, or from a failed transfer whose head arrived; otherwise
    // it is 0, which is_error_status never matches, so a failed send reaches the send_error branch
    // below.
    long status = r ? r->status : r.error().head_received ? r.error().status : 0;
    // The status check comes before the transfer check, so a 500 whose body also failed is
    // reported as a status error.
    if (is_error_status(status)) {
        // Lets authorised see which status failed, so it can react to 401.
        if (error_status != nullptr) *error_status = status;
        return std::unexpected(status_error(label, url, status));
    }
    if (!r) {
        if (!r.error().head_received) return std::unexpected(send_error(label, url, r.error()));
        // The head was fine but the body was cut short: the failure travels inside the Answer so
        // that it is reported under the decode context of the caller's type.
        return Answer{std::move(url), status, {}, std::move(r.error())};
    }
    return Answer{std::move(url), status, std::move(r->body), std::nullopt};
}

template <class T>
Result<T> decode_answer(const Answer& a) {
    std::string context = fmt::format("decode {}", model::type_name<T>());
    if (a.body_failure) {
        return std::unexpected(Error(
            std::move(context), {fmt::format("error reading response body for url ({})", a.url),
                                 a.body_failure->message}));
    }
    // An empty or partial body is not special-cased here; whatever the decoder rejects becomes a
    // decode error with its message.
    auto decoded = json::decode<T>(a.body);
    if (!decoded) {
        return std::unexpected(Error(
            std::move(context), {fmt::format("error decoding response body for url ({})", a.url),
                                 decoded.error().to_string()}));
    }
    return std::move(*decoded);
}

}  // namespace

std::string EnrollFailure::to_string() const {
    switch (kind) {
        case Kind::Rejected:
            return "the server rejected the code";
        case Kind::Unreachable:
            return "host unreachable: " + detail;
        case Kind::Timeout:
            return "the server did not answer in time";
        case Kind::Unexpected:
            // Falls through to the shared return below, which also covers any value that matches
            // no case.
            break;
    }
    return "unexpected answer from the server: " + detail;
}

CloudCalls::CloudCalls(std::string base_url, HttpTimings timings, MonotonicNow now)
    : base_url_(std::move(base_url)), http_(timings), now_(std::move(now)) {
    // Without an injected clock the steady clock is used, so token expiry does not move when the
    // wall clock changes.
    if (!now_) now_ = [] { return Clock::now(); };
}

Result<model::TokenResponse> CloudCalls::mint_token(const Identity& identity, Stop stop) {
    // Each credential is form-encoded separately, so characters such as '&' or '=' in it cannot
    // break the form.
    std::string form =
        "grant_type=client_credentials&client_id=" + form_encode(identity.client_id) +
        "&client_secret=" + form_encode(identity.client_secret);
    auto answer =
        exchange(http_, base_url_, HttpMethod::post, "/oauth/token", "POST /oauth/token",
                 {"Content-Type: application/x-www-form-urlencoded"}, std::move(form), stop);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return decode_answer<model::TokenResponse>(*answer);
}

Result<std::string> CloudCalls::bearer_token(const Identity& identity, Stop stop) {
    // A stopped call fails unsent without looking at the cache.
    const bool stopped = stop != nullptr && stop->load();
    // A kept token is used only while the clock is strictly before its expiry.
    if (!stopped && token_ && now_() < token_expiry_) return *token_;
    auto minted = mint_token(identity, stop);
    if (!minted) return std::unexpected(std::move(minted.error()));
    // The renewal margin is taken off the stated lifetime so the token is renewed early. For
    // example, with a margin of 60 s, expires_in 3600 gives 3540; an expires_in below the margin
    // gives 0, and the next call mints again.
    const std::uint64_t lifetime =
        minted->expires_in >= static_cast<std::uint64_t>(kRenewMargin.count())
            ? minted->expires_in - static_cast<std::uint64_t>(kRenewMargin.count())
            : 0;
    // A lifetime past the clock's range means "never renew on time grounds".
    const Clock::time_point now = now_();
    // The seconds left before the clock's maximum are compared first, so adding the lifetime to
    // now can never overflow the time point.
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
    token_expiry_ = lifetime >= static_cast<std::uint64_t>(room.count())
                        ? Clock::time_point::max()
                        : now + std::chrono::seconds(static_cast<std::int64_t>(lifetime));
    token_ = std::move(minted->access_token);
    return *token_;
}

template <class T>
Result<T> CloudCalls::authorised(const Identity& identity, HttpMethod method, std::string_view path,
                                 std::string_view label, std::optional<std::string> body,
                                 Stop stop) {
    if (stop != nullptr && stop->load()) {
        // Fails unsent, under this call's own context.
        auto answer = exchange(http_, base_url_, method, path, label, {}, std::nullopt, stop);
        if (!answer) return std::unexpected(std::move(answer.error()));
    }
    auto token = bearer_token(identity, stop);
    if (!token) return std::unexpected(std::move(token.error()));
    // The token is fetched, or minted, before every authorised call.
    std::vector<std::string> headers{"Authorization: Bearer " + *token};
    // Content-Type is sent only when there is a body.
    if (body) headers.emplace_back("Content-Type: application/json");
    // Stays 0 unless exchange failed on an error status.
    long error_status = 0;
    auto answer = exchange(http_, base_url_, method, path, label, std::move(headers),
                           std::move(body), stop, &error_status);
    if (!answer) {
        // A refused token would otherwise be reused, and every call fail,
        // until its stated lifetime ends.
        if (error_status == 401) token_.reset();
        return std::unexpected(std::move(answer.error()));
    }
    // For void the body is never decoded, so a body that failed to arrive still counts as success.
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return decode_answer<T>(*answer);
    }
}

Result<model::HeartbeatResponse> CloudCalls::heartbeat(const Identity& identity,
                                                       const model::HeartbeatRequest& request,
                                                       Stop stop) {
    return authorised<model::HeartbeatResponse>(identity, HttpMethod::post, "/v1/heartbeat",
                                                "POST /v1/heartbeat", model::encode_body(request),
                                                stop);
}

Result<model::ConfigResponse> CloudCalls::get_config(const Identity& identity, Stop stop) {
    return authorised<model::ConfigResponse>(identity, HttpMethod::get, "/v1/config",
                                             "GET /v1/config", std::nullopt, stop);
}

Result<model::DevicesSyncResponse> CloudCalls::put_devices(const Identity& identity,
                                                           const model::DevicesSyncRequest& request,
                                                           Stop stop) {
    return authorised<model::DevicesSyncResponse>(identity, HttpMethod::put, "/v1/devices",
                                                  "PUT /v1/devices", model::encode_body(request),
                                                  stop);
}

Result<model::CommandsResponse> CloudCalls::get_commands(const Identity& identity,
                                                         std::uint32_t wait, Stop stop) {
    // The wait value goes into the query string as a decimal; the label stays fixed, so errors do
    // not vary with it.
    return authorised<model::CommandsResponse>(identity, HttpMethod::get,
                                               "/v1/commands?wait=" + std::to_string(wait),
                                               "GET /v1/commands", std::nullopt, stop);
}

Result<void> CloudCalls::ack_command(const Identity& identity, std::string_view command_id,
                                     const model::AckRequest& request, Stop stop) {
    // The answer's body is not read: a success status is the whole answer.
    return authorised<void>(identity, HttpMethod::post,
                            "/v1/commands/" + encode_path_segment(command_id) + "/ack",
                            "POST /v1/commands/{id}/ack", model::encode_body(request), stop);
}

Result<model::IngestResponse> CloudCalls::ingest(const Identity& identity,
                                                 const model::IngestBatch& batch, Stop stop) {
    return authorised<model::IngestResponse>(identity, HttpMethod::post, "/v1/ingest",
                                             "POST /v1/ingest", model::encode_body(batch), stop);
}

std::expected<model::EnrollResponse, EnrollFailure> CloudCalls::enroll(
    const model::EnrollRequest& request, Stop stop) {
    // Unlike the other calls, this one neither uses exchange nor sends a bearer token.
    std::string url = base_url_ + "/v1/enroll";
    if (auto allowed = check_transport_policy(url); !allowed) {
        return std::unexpected(EnrollFailure::unexpected(allowed.error()));
    }
    HttpRequest http_request{
        HttpMethod::post, url, {"Content-Type: application/json"}, model::encode_body(request)};
    auto r = http_.perform(http_request, stop);
    // Same rule as in exchange: 0 when no head arrived.
    long status = r ? r->status : r.error().head_received ? r.error().status : 0;
    // Only a failure before any head is sorted by transport kind: a timeout, an unreachable host
    // (named when the url has one), or anything else with the transport message.
    if (!r && !r.error().head_received) {
        const TransportError& t = r.error();
        switch (t.kind) {
            case TransportError::Kind::timeout:
                return std::unexpected(EnrollFailure::timeout());
            case TransportError::Kind::network:
                return std::unexpected(
                    EnrollFailure::unreachable(url_host(url).value_or("the server")));
            default:
                return std::unexpected(EnrollFailure::unexpected(t.message));
        }
    }
    // Neither status below reads the body.
    if (status == 422) return std::unexpected(EnrollFailure::rejected());
    // Unlike exchange, this treats any status outside 200 to 299, including 1xx and 3xx, as
    // unexpected.
    if (status < 200 || status > 299) {
        return std::unexpected(EnrollFailure::unexpected("HTTP " + status_text(status)));
    }
    // A success status whose body failed to arrive.
    if (!r) {
        return std::unexpected(EnrollFailure::unexpected(
            fmt::format("error reading response body for url ({}): {}", url, r.error().message)));
    }
    auto decoded = json::decode<model::EnrollResponse>(r->body);
    if (!decoded) {
        // The message names only the url; the decoder's own error text is not included.
        return std::unexpected(EnrollFailure::unexpected(
            fmt::format("error decoding response body for url ({})", url)));
    }
    return std::move(*decoded);
}

}  // namespace ambrix_agent::client
