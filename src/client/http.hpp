#pragma once

// The HTTP layer under the cloud client: one libcurl handle per client, so
// connections are kept alive between requests, with the request and connect
// time-outs, TLS through the system's certificate store and the standard
// proxy variables. Calls block; the async client runs them on the blocking
// pool and can interrupt them.
//
// A request is sent at most once: libcurl's own resend of a request whose
// kept-alive connection closed without an answer is refused, since the server
// may already have acted on it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ambrix_agent::client {

struct HttpTimings {
    // From the start of connecting until the whole body has arrived.
    std::chrono::milliseconds request{10'000};
    std::chrono::milliseconds connect{5'000};
};

enum class HttpMethod { get, post, put };

struct HttpRequest {
    HttpMethod method = HttpMethod::get;
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::string> body;
};

struct HttpResponse {
    long status = 0;
    // Left empty for statuses from 400 to 599: their bodies are not kept.
    std::string body;
};

struct TransportError {
    enum class Kind {
        timeout,    // the request or connect time-out struck
        aborted,    // stopped by the caller
        network,    // resolving, connecting, TLS, sending or receiving failed
        refused,    // the URL was not sent at all (scheme, plain HTTP, syntax)
        too_large,  // the answer's body exceeded HttpClient::kMaxResponseBody
        internal,   // the HTTP library itself failed
    };
    Kind kind = Kind::internal;
    // The final response head had arrived: the failure struck while the body
    // was being read.
    bool head_received = false;
    long status = 0;      // of that head
    std::string message;  // the library's description
};

class HttpClient {
  public:
    // Ends the program when libcurl cannot build a handle: no setting can
    // cause that, only a broken installation.
    explicit HttpClient(HttpTimings timings = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // One request, blocking until it completes, fails or times out. With a
    // `stop` flag, the call ends within kStopCheck once the flag is set
    // (Kind::aborted); a flag set before the call sends nothing. Plain HTTP
    // never goes through a proxy. One call at a time.
    std::expected<HttpResponse, TransportError> perform(const HttpRequest& request,
                                                        const std::atomic<bool>* stop = nullptr);

    // How often a waiting request looks at its stop flag.
    static constexpr std::chrono::milliseconds kStopCheck{50};

    // The longest answer body read; a longer one fails the call (Kind::too_large).
    static constexpr std::size_t kMaxResponseBody = 4 * 1024 * 1024;

  private:
    struct Handles;
    Handles* h_;
    HttpTimings timings_;
};

// Whether the agent may send its credentials to `url`: "https://" always,
// "http://" only to a loopback host (127.0.0.0/8, ::1, "localhost"), so that
// codes, secrets, tokens and signed commands never cross a network in clear.
// The error is a sentence for people.
std::expected<void, std::string> check_transport_policy(std::string_view url);

// The host of a URL, without scheme, port or path ("[::1]" for IPv6), or none.
std::optional<std::string> url_host(std::string_view url);

// The standard reason phrase of a status ("Internal Server Error"), or "".
std::string_view reason_phrase(long status);

// application/x-www-form-urlencoded value: letters, digits and "*-._" kept,
// space as "+", every other byte as %XX.
std::string form_encode(std::string_view value);

// One path segment: the characters RFC 3986 allows in a segment kept, every
// other byte as %XX; "." and ".." are encoded whole so they cannot climb the
// path.
std::string encode_path_segment(std::string_view segment);

}  // namespace ambrix_agent::client
