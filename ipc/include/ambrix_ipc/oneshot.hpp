#pragma once

// One request to the running agent on a connection of its own: open,
// greet, send the request under the id 1, wait for its answer, close. The
// exchange after the connection is open must end within 20 s. Every failure
// is one OneShotError; callers decide what it means to the user.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "ambrix_ipc/message.hpp"
#include "ambrix_ipc/transport.hpp"

namespace ambrix_ipc::oneshot {

// Every one-shot connection carries exactly one request, under this id.
inline constexpr std::uint64_t kRequestId = 1;
inline constexpr std::chrono::seconds kRequestLimit{20};

inline constexpr std::string_view kTimedOut = "the agent did not answer within the expected time";
inline constexpr std::string_view kClosedBeforeGreeting = "the service closed the channel";
inline constexpr std::string_view kClosedWithoutAnswer = "the service closed without answering";
inline constexpr std::string_view kNoGreeting = "no greeting from the service";

// Opening failed (not for an untrusted peer), a read or write failed, the
// agent closed early, or the time limit ran out.
struct Transport {
    std::string message;
    friend bool operator==(const Transport&, const Transport&) = default;
};
// The process at the other end of the socket is not trusted.
struct UntrustedOwner {
    friend bool operator==(const UntrustedOwner&, const UntrustedOwner&) = default;
};
// No welcome of our protocol version, an unreadable line, or a message that
// failed to encode.
struct Protocol {
    std::string message;
    friend bool operator==(const Protocol&, const Protocol&) = default;
};
// The agent answered "denied".
struct Denied {
    message::DenyReason reason;
    friend bool operator==(const Denied&, const Denied&) = default;
};
// The agent answered "error"; the text is its message.
struct Agent {
    std::string message;
    friend bool operator==(const Agent&, const Agent&) = default;
};

// The request's line would be longer than the endpoint reads
// (transport::kMaxLineLength): nothing of it was sent.
struct TooLarge {
    std::size_t bytes;  // the line's length without its "\n"
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
};

struct OneShotError : std::variant<Transport, UntrustedOwner, Protocol, Denied, Agent, TooLarge> {
    using variant::variant;
};

// The answer is never Denied or Error: those become OneShotError variants.
using Result = std::expected<message::Response, OneShotError>;

// The length of the line that carries `req` (without its "\n"), or none when
// it does not encode.
std::optional<std::size_t> request_line_length(const message::Request& req);

// Opens the connection with transport::open_channel and runs request_on.
boost::asio::awaitable<Result> request(message::Request req);

// request_on_with_timeout with kRequestLimit.
boost::asio::awaitable<Result> request_on(transport::ChannelPtr channel, message::Request req);

// request_exchange, abandoned (and the connection closed) when `limit` has
// passed. A limit too large to add to the current time means no limit.
boost::asio::awaitable<Result> request_on_with_timeout(transport::ChannelPtr channel,
                                                       message::Request req,
                                                       std::chrono::steady_clock::duration limit);

// The exchange on one connection, without a time limit; the connection is
// closed when it returns.
boost::asio::awaitable<Result> request_exchange(transport::ChannelPtr channel,
                                                message::Request req);

// request() at another path and with another limit; the product always uses
// request().
boost::asio::awaitable<Result> request_at(std::string path, message::Request req,
                                          std::chrono::steady_clock::duration limit);

// UntrustedOwner when the error carries the refusal (whatever its kind),
// otherwise Transport with the error's text.
OneShotError classify_open_error(transport::IoError error);

}  // namespace ambrix_ipc::oneshot
