#include "ambrix_ipc/oneshot.hpp"

#include <utility>

#include <fmt/format.h>

#include "ambrix_core/runtime/race.hpp"
#include "ambrix_ipc/codec.hpp"
#include "ambrix_ipc/line_reader.hpp"
#include "transport_io.hpp"

namespace ambrix_ipc::oneshot {

namespace asio = boost::asio;
namespace runtime = ambrix_core::runtime;
using message::ServerMessage;
using transport::LineReader;

namespace {

Result transport_failure(std::string text) {
    return std::unexpected(OneShotError(Transport{std::move(text)}));
}

Result protocol_failure(std::string text) {
    return std::unexpected(OneShotError(Protocol{std::move(text)}));
}

// A line that cannot be read (not UTF-8, too long) is the peer's fault, not the channel's.
Result read_failure(const transport::IoError& error) {
    if (error.kind() == transport::IoErrorKind::InvalidData)
        return protocol_failure(error.to_string());
    return transport_failure(error.to_string());
}

// Writes one encoded line and its "\n"; a failure comes back as the call's error.
asio::awaitable<std::optional<OneShotError>> write_line(transport::Channel& channel,
                                                        std::string& text) {
    text.push_back('\n');
    auto written = co_await transport::detail::write_all(channel, text);
    if (!written) co_return OneShotError(Transport{written.error().to_string()});
    co_return std::nullopt;
}

// Encodes and writes one message.
asio::awaitable<std::optional<OneShotError>> write_message(transport::Channel& channel,
                                                           const message::ClientMessage& msg) {
    auto text = codec::encode_line(msg);
    if (!text) co_return OneShotError(Protocol{text.error().message});
    co_return co_await write_line(channel, *text);
}

}  // namespace

std::optional<std::size_t> request_line_length(const message::Request& req) {
    const message::ClientMessage line = message::RequestMessage{kRequestId, req};
    auto text = codec::encode_line(line);
    if (!text) return std::nullopt;
    return text->size();
}

OneShotError classify_open_error(transport::IoError error) {
    if (error.untrusted()) return UntrustedOwner{};
    return Transport{error.to_string()};
}

asio::awaitable<Result> request_exchange(transport::ChannelPtr channel, message::Request req) {
    transport::Channel& ch = *channel;
    LineReader reader(ch);

    // The endpoint ends the connection at a line longer than it reads: such a request is
    // never sent, not even its greeting.
    const message::ClientMessage request_line = message::RequestMessage{kRequestId, std::move(req)};
    auto request_text = codec::encode_line(request_line);
    if (!request_text) co_return protocol_failure(std::move(request_text.error().message));
    if (request_text->size() > transport::kMaxLineLength) {
        co_return std::unexpected(OneShotError(TooLarge{request_text->size()}));
    }

    const message::ClientMessage hello = message::Hello{message::PROTOCOL_VERSION};
    if (auto failed = co_await write_message(ch, hello)) {
        co_return std::unexpected(std::move(*failed));
    }

    auto first = co_await reader.read_line();
    if (!first) co_return read_failure(first.error());
    if (!*first) co_return transport_failure(std::string(kClosedBeforeGreeting));
    auto greeting = codec::decode_server_line(**first);
    const auto* welcome = greeting ? std::get_if<message::Welcome>(&*greeting) : nullptr;
    if (!welcome) co_return protocol_failure(std::string(kNoGreeting));
    if (welcome->protocol_version != message::PROTOCOL_VERSION) {
        co_return protocol_failure(
            fmt::format("the service speaks protocol version {}, this program speaks {}",
                        welcome->protocol_version, message::PROTOCOL_VERSION));
    }

    if (auto failed = co_await write_line(ch, *request_text)) {
        co_return std::unexpected(std::move(*failed));
    }

    for (;;) {
        auto line = co_await reader.read_line();
        if (!line) co_return read_failure(line.error());
        if (!*line) co_return transport_failure(std::string(kClosedWithoutAnswer));
        auto msg = codec::decode_server_line(**line);
        // Nothing is skipped for being unreadable.
        if (!msg) co_return protocol_failure(msg.error().message);
        auto* answer = std::get_if<message::ResponseMessage>(&*msg);
        if (!answer) continue;  // a second welcome or a push
        // The server answers a line it could not read under the id 0.
        if (answer->id != kRequestId && answer->id != 0) continue;
        if (auto* denied = std::get_if<message::Denied>(&answer->res)) {
            co_return std::unexpected(OneShotError(Denied{denied->reason}));
        }
        if (auto* error = std::get_if<message::Error>(&answer->res)) {
            co_return std::unexpected(OneShotError(Agent{std::move(error->message)}));
        }
        co_return Result(std::move(answer->res));
    }
}

asio::awaitable<Result> request_on_with_timeout(transport::ChannelPtr channel, message::Request req,
                                                std::chrono::steady_clock::duration limit) {
    using clock = std::chrono::steady_clock;
    if (limit > clock::time_point::max() - clock::now()) {
        co_return co_await request_exchange(std::move(channel), std::move(req));
    }
    // The exchange that loses is cancelled and its frame, which owns the
    // channel, closes the connection. An answer that came as the limit
    // passed is returned, not reported as a time-out.
    auto exchange = request_exchange(std::move(channel), std::move(req));
    auto outcome = co_await runtime::with_timeout(std::move(exchange), limit);
    if (outcome) co_return std::move(*outcome);
    co_return transport_failure(std::string(kTimedOut));
}

asio::awaitable<Result> request_on(transport::ChannelPtr channel, message::Request req) {
    return request_on_with_timeout(std::move(channel), std::move(req), kRequestLimit);
}

asio::awaitable<Result> request_at(std::string path, message::Request req,
                                   std::chrono::steady_clock::duration limit) {
    auto channel = co_await transport::open_channel_at(std::move(path));
    if (!channel) co_return std::unexpected(classify_open_error(std::move(channel.error())));
    co_return co_await request_on_with_timeout(std::move(*channel), std::move(req), limit);
}

asio::awaitable<Result> request(message::Request req) {
    return request_at(std::string(transport::kSocketPath), std::move(req), kRequestLimit);
}

}  // namespace ambrix_ipc::oneshot
