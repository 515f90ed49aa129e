/*
 * Performs one HTTP request at a time on a libcurl easy handle that is driven through a multi
 * handle, so a stop flag can cut the wait short. The file also supplies the URL policy check and
 * the encoders. perform resets the easy handle but keeps its connections, then sets options and
 * callbacks that write into the Handles state. It loops on perform and poll until the transfer
 * ends or the flag is set. Finally it maps what the callbacks recorded into an HttpResponse or a
 * TransportError. The prerequest and seek callbacks refuse a second sending of any request.
 */
#include "client/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "ambrix_core/text.hpp"

namespace ambrix_agent::client {

using ambrix_core::text::ascii_iequal;

namespace {

// call_once runs curl_global_init once per process, even when several threads get here together.
// Failure aborts, because no client could work without it.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            std::fputs("fatal: libcurl failed to initialise\n", stderr);
            std::abort();
        }
    });
}

struct UrlParts {
    std::string scheme;
    std::string host;
};

// Parses the URL with libcurl's URL API. It returns nullopt if the URL does not parse or libcurl
// reports no scheme or host.
std::optional<UrlParts> split_url(std::string_view url) {
    global_init();
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u) return std::nullopt;
    // The text is copied because curl_url_set needs a NUL-terminated string, and a string_view
    // need not end in one.
    std::string text(url);
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    UrlParts parts;
    for (auto [part, out] :
         {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
        char* value = nullptr;
        if (curl_url_get(u.get(), part, &value, 0) != CURLUE_OK) return std::nullopt;
        *out = value;
        curl_free(value);
    }
    return parts;
}

bool is_loopback_host(std::string_view host) {
    if (ascii_iequal(host, "localhost")) return true;
    std::string h(host);
    // Requiring a size above 2 keeps "[]" from reaching inet_pton as an empty string.
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
        in6_addr a6{};
        return inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), &a6) == 1 &&
               IN6_IS_ADDR_LOOPBACK(&a6);
    }
    in_addr a4{};
    return inet_pton(AF_INET, h.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

constexpr char kHex[] = "0123456789ABCDEF";

constexpr const char* kCancelled = "request cancelled";

// Appends the byte as "%" and two uppercase hex digits. For example, '/' (0x2F) gives high nibble
// 2 and low nibble 15, so it becomes "%2F".
void append_pct(std::string& out, unsigned char c) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

// Checks ASCII ranges only, so the result does not depend on the locale as std::isalnum does.
bool is_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Uses libcurl's generic message for the code and appends the error buffer's detail only when that
// detail is non-empty and adds something new.
std::string describe(CURLcode code, const char* errbuf) {
    std::string text = curl_easy_strerror(code);
    if (errbuf != nullptr && errbuf[0] != '\0' && text != errbuf) {
        text += ": ";
        text += errbuf;
    }
    return text;
}

// Timeouts and callback aborts keep their own kinds, and an unsupported scheme or malformed URL
// counts as refused. Misuse or resource failures of the library are internal. Everything else,
// such as DNS, connect, TLS and write errors, counts as network.
TransportError::Kind classify(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return TransportError::Kind::timeout;
        case CURLE_ABORTED_BY_CALLBACK:
            return TransportError::Kind::aborted;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return TransportError::Kind::refused;
        case CURLE_OUT_OF_MEMORY:
        case CURLE_FAILED_INIT:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_NOT_BUILT_IN:
        case CURLE_UNKNOWN_OPTION:
            return TransportError::Kind::internal;
        default:
            return TransportError::Kind::network;
    }
}

}  // namespace

// Holds the two curl handles and the per-transfer state. Each callback gets a pointer to this
// struct as its data argument, and perform clears every field before each request.
struct HttpClient::Handles {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    // State of the transfer in progress.
    long head_status = 0;
    // This becomes true only at the blank line that ends a head whose status is 200 or more. Error
    // results carry it so callers can tell whether the server had answered.
    bool head_done = false;
    std::string body;
    std::size_t body_bytes = 0;  // read so far, kept or not
    bool too_large = false;
    std::string_view upload;  // what is left of the request body
    int sends = 0;            // times libcurl set out to send the request
    bool resend_refused = false;
    char errbuf[CURL_ERROR_SIZE] = {};

    // Example: "HTTP/1.1 100 Continue" sets status 100, and the blank line after it leaves
    // head_done false. "HTTP/1.1 200 OK" then sets status 200, and its blank line sets head_done.
    // A status line with no space gives status 0.
    static size_t on_header(char* data, size_t size, size_t n, void* self) {
        auto* h = static_cast<Handles*>(self);
        std::string_view line(data, size * n);
        if (line.starts_with("HTTP/")) {
            h->head_done = false;
            std::size_t sp = line.find(' ');
            h->head_status = sp == std::string_view::npos ? 0 : std::atol(data + sp + 1);
        } else if ((line == "\r\n" || line == "\n") && h->head_status >= 200) {
            // Interim 1xx heads are followed by the real one.
            h->head_done = true;
        }
        // Returning the full length tells libcurl the header was consumed; any other value would
        // abort the transfer.
        return size * n;
    }

    static size_t on_body(char* data, size_t size, size_t n, void* self) {
        auto* h = static_cast<Handles*>(self);
        // Every byte counts toward the limit, including bytes that are discarded, so an oversized
        // error body also ends the transfer.
        h->body_bytes += size * n;
        if (h->body_bytes > kMaxResponseBody) {
            h->too_large = true;
            return 0;  // ends the transfer with a write error
        }
        // Error answers are drained for the connection's sake but not kept.
        if (!(h->head_status >= 400 && h->head_status <= 599)) h->body.append(data, size * n);
        return size * n;
    }

    static size_t on_read(char* out, size_t size, size_t n, void* self) {
        // Copies as much of the remaining body as the buffer takes and returns 0 once the body is
        // exhausted, which ends the upload. For example, a 20000-byte body read through a
        // 16384-byte buffer yields 16384, then 3616, then 0.
        auto* h = static_cast<Handles*>(self);
        std::size_t len = std::min(size * n, h->upload.size());
        std::memcpy(out, h->upload.data(), len);
        h->upload.remove_prefix(len);
        return len;
    }

    // libcurl rewinds the body only to send it again: never allowed.
    static int on_seek(void* self, curl_off_t, int) {
        // The flag lets perform report this as a closed connection rather than as libcurl's own
        // error.
        static_cast<Handles*>(self)->resend_refused = true;
        return CURL_SEEKFUNC_CANTSEEK;
    }

    // Called before every sending of the request, a resend included (which a
    // bodiless request needs no rewind for).
    static int on_prereq(void* self, char*, char*, int, int) {
        auto* h = static_cast<Handles*>(self);
        // The first call is the real sending. A second call means libcurl wants to send again, and
        // this aborts it.
        if (++h->sends == 1) return CURL_PREREQFUNC_OK;
        h->resend_refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
};

// One multi handle and one easy handle serve the client for its whole lifetime, so connections
// carry over between requests. If either cannot be created, the process aborts.
HttpClient::HttpClient(HttpTimings timings) : h_(new Handles), timings_(timings) {
    global_init();
    h_->multi = curl_multi_init();
    h_->easy = curl_easy_init();
    if (h_->multi == nullptr || h_->easy == nullptr) {
        std::fputs("fatal: libcurl cannot build an HTTP client\n", stderr);
        std::abort();
    }
}

// The easy handle is never attached to the multi handle at this point, because perform removes it
// on every path after adding it.
HttpClient::~HttpClient() {
    curl_easy_cleanup(h_->easy);
    curl_multi_cleanup(h_->multi);
    delete h_;
}

std::expected<HttpResponse, TransportError> HttpClient::perform(const HttpRequest& request,
                                                                const std::atomic<bool>* stop) {
    // A stop that is already set returns before any handle or field is touched.
    if (stop != nullptr && stop->load()) {
        return std::unexpected(TransportError{TransportError::Kind::aborted, false, 0, kCancelled});
    }
    CURL* e = h_->easy;
    // Options go back to their defaults; live connections and caches stay.
    curl_easy_reset(e);
    // These fields are cleared because the callbacks only add to them and never start from zero on
    // their own.
    h_->head_status = 0;
    h_->head_done = false;
    h_->body.clear();
    h_->body_bytes = 0;
    h_->too_large = false;
    h_->upload = {};
    h_->sends = 0;
    h_->resend_refused = false;
    h_->errbuf[0] = '\0';

    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // This keeps libcurl from using signals, which matters because requests run on pool threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // The HttpTimings durations are passed as millisecond counts cast to long.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timings_.request.count()));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timings_.connect.count()));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h_->errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Handles::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, h_);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Handles::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, h_);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Handles::on_prereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, h_);
    // Plain HTTP goes only to this machine's loopback: through a proxy it
    // would reach the proxy's own loopback, in clear, instead of ours. Only
    // a URL that is HTTPS for certain may use one.
    if (auto parts = split_url(request.url); !parts || !ascii_iequal(parts->scheme, "https"))
        curl_easy_setopt(e, CURLOPT_PROXY, "");
    // A proxy's "200 Connection established" is not the answer's head.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    struct curl_slist* headers = nullptr;
    for (const std::string& hdr : request.headers)
        headers = curl_slist_append(headers, hdr.c_str());
    // No "Expect: 100-continue" round trip before larger bodies.
    if (request.body) headers = curl_slist_append(headers, "Expect:");
    // A PUT goes through the same body path as a POST and only swaps the verb.
    switch (request.method) {
        case HttpMethod::get:
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
            break;
        case HttpMethod::post:
        case HttpMethod::put:
            // Through a read callback rather than as fields: libcurl can
            // rewind fields and send them again, but not this.
            if (request.body) h_->upload = *request.body;
            // upload points into request.body, which stays alive for the whole call because it is
            // a reference parameter. Giving the exact size lets libcurl send a Content-Length, and
            // a missing body is sent with length 0.
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(h_->upload.size()));
            curl_easy_setopt(e, CURLOPT_READFUNCTION, &Handles::on_read);
            curl_easy_setopt(e, CURLOPT_READDATA, h_);
            curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Handles::on_seek);
            curl_easy_setopt(e, CURLOPT_SEEKDATA, h_);
            if (request.method == HttpMethod::put)
                curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
            break;
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    // The list is freed on every return, including the early ones. The next perform resets the
    // options before libcurl could read them again.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers,
                                                                             &curl_slist_free_all);

    std::optional<CURLcode> result;
    bool aborted = false;
    if (CURLMcode mc = curl_multi_add_handle(h_->multi, e); mc != CURLM_OK) {
        return std::unexpected(
            TransportError{TransportError::Kind::internal, false, 0, curl_multi_strerror(mc)});
    }
    // Each round lets libcurl make progress and collects the finished message for this handle. It
    // checks the stop flag before and after a poll that lasts at most kStopCheck, so cancellation
    // takes effect within about one kStopCheck.
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(h_->multi, &running);
        if (mc != CURLM_OK) {
            curl_multi_remove_handle(h_->multi, e);
            return std::unexpected(
                TransportError{TransportError::Kind::internal, false, 0, curl_multi_strerror(mc)});
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(h_->multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
        }
        // If nothing is running but no result was seen, the transfer is later treated as
        // CURLE_GOT_NOTHING.
        if (result || running == 0) break;
        if (stop != nullptr && stop->load()) {
            aborted = true;
            break;
        }
        curl_multi_poll(h_->multi, nullptr, 0, static_cast<int>(kStopCheck.count()), nullptr);
        if (stop != nullptr && stop->load()) {
            aborted = true;
            break;
        }
    }
    // Removing the handle ends an aborted transfer and leaves the easy handle free for the next
    // request.
    curl_multi_remove_handle(h_->multi, e);

    if (aborted) {
        return std::unexpected(TransportError{TransportError::Kind::aborted, h_->head_done,
                                              h_->head_status, kCancelled});
    }
    CURLcode code = result.value_or(CURLE_GOT_NOTHING);
    // This is checked before the code, because the abort from the prerequest or seek callback
    // would otherwise show up as a generic libcurl error.
    if (h_->resend_refused) {
        return std::unexpected(
            TransportError{TransportError::Kind::network, false, 0,
                           "the server closed the connection without answering the request"});
    }
    // This is checked before the code, because the zero return from on_body makes libcurl report a
    // write error, which would otherwise be classified as network.
    if (h_->too_large) {
        return std::unexpected(TransportError{
            TransportError::Kind::too_large, h_->head_done, h_->head_status,
            "the response body exceeds " + std::to_string(kMaxResponseBody) + " bytes"});
    }
    if (code != CURLE_OK) {
        return std::unexpected(TransportError{classify(code), h_->head_done, h_->head_status,
                                              describe(code, h_->errbuf)});
    }
    // A 4xx or 5xx status also returns through here, with an empty body, because on_body discarded
    // that body.
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    return HttpResponse{status, std::move(h_->body)};
}

std::expected<void, std::string> check_transport_policy(std::string_view url) {
    auto parts = split_url(url);
    if (!parts) return std::unexpected("the cloud address is not a valid URL");
    if (ascii_iequal(parts->scheme, "https")) return {};
    if (ascii_iequal(parts->scheme, "http")) {
        if (is_loopback_host(parts->host)) return {};
        return std::unexpected("the cloud address " + parts->host +
                               " uses plain HTTP; HTTPS is required (plain HTTP is accepted "
                               "only for this machine's loopback address)");
    }
    return std::unexpected("the cloud address must begin with https://");
}

// Returns nullopt if the URL does not parse or its host is empty.
std::optional<std::string> url_host(std::string_view url) {
    auto parts = split_url(url);
    if (!parts || parts->host.empty()) return std::nullopt;
    return parts->host;
}

// Unlisted statuses give an empty string; for example, 299 returns "".
std::string_view reason_phrase(long status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "";
    }
}

// Form encoding keeps ASCII letters and digits plus "*-._" and turns a space into '+'. Every other
// byte is percent-encoded on its own. For example, "a b&c" becomes "a+b%26c", and UTF-8 "é" (C3
// A9) becomes "%C3%A9".
std::string form_encode(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
            out += ch;
        else if (c == ' ')
            out += '+';
        else
            append_pct(out, c);
    }
    return out;
}

// Keeps the unreserved characters, the sub-delimiters, ':' and '@', and escapes '/', '?', '#' and
// '%', so a value cannot add segments or start a query. For example, "a/b" becomes "a%2Fb". "."
// and ".." are fully escaped to "%2E" and "%2E%2E" so they are not read as dot segments.
std::string encode_path_segment(std::string_view segment) {
    std::string out;
    if (segment == "." || segment == "..") {
        for (char ch : segment) append_pct(out, static_cast<unsigned char>(ch));
        return out;
    }
    constexpr std::string_view kept = "-._~!$&'()*+,;=:@";
    for (char ch : segment) {
        auto c = static_cast<unsigned char>(ch);
        if (is_alnum(c) || kept.find(ch) != std::string_view::npos)
            out += ch;
        else
            append_pct(out, c);
    }
    return out;
}

}  // namespace ambrix_agent::client
