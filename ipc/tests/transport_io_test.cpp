// The line reader shared by the clients and the endpoint server, and the one-shot time limit,
// over an in-memory channel.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "../src/transport_io.hpp"
#include "ambrix_core/runtime/race.hpp"
#include "ambrix_ipc/oneshot.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = ambrix_core::runtime;
using namespace std::chrono_literals;
using namespace ambrix_ipc;
using transport::IoErrorKind;
using transport::IoResult;
using transport::detail::LineReader;

// Reads hand out the scripted chunks in order, each after its delay (at most as much as the
// buffer takes). A cancelled read throws and leaves its chunk for the next read, unless the chunk
// stands for bytes that arrived just as the read was cancelled. After the last chunk, reads end
// the input or wait until cancelled.
class ScriptedChannel final : public transport::Channel {
  public:
    struct Chunk {
        std::string bytes;
        std::chrono::milliseconds delay{0};
        bool arrives_anyway = false;
    };

    ScriptedChannel(std::vector<Chunk> chunks, bool eof_at_end)
        : chunks_(std::move(chunks)), eof_at_end_(eof_at_end) {}

    asio::awaitable<IoResult<std::size_t>> read_some(std::span<char> buffer) override {
        if (next_ == chunks_.size()) {
            if (eof_at_end_) co_return std::size_t{0};
            asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
            co_await forever.async_wait(asio::use_awaitable);  // throws when cancelled
            co_return std::size_t{0};
        }
        Chunk& chunk = chunks_[next_];
        if (chunk.delay.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor, chunk.delay);
            auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec && !chunk.arrives_anyway) throw boost::system::system_error(ec);
            chunk.delay = 0ms;
        }
        const std::size_t n = std::min(buffer.size(), chunk.bytes.size());
        std::copy_n(chunk.bytes.data(), n, buffer.data());
        chunk.bytes.erase(0, n);
        if (chunk.bytes.empty()) ++next_;
        co_return n;
    }

    asio::awaitable<IoResult<std::size_t>> write_some(std::span<const char> data) override {
        written.append(data.data(), data.size());
        co_return data.size();
    }
    asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
    asio::awaitable<IoResult<void>> shutdown_write() override { co_return IoResult<void>{}; }

    std::string written;

  private:
    std::vector<Chunk> chunks_;
    std::size_t next_ = 0;
    bool eof_at_end_;
};

template <class T>
T run_sync(asio::awaitable<T> op) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(op), asio::use_future);
    io.run();
    return result.get();
}

// What read_line() gives, line by line, until the end of input or the first error; reads that
// would wait end the list after a time limit.
asio::awaitable<std::vector<std::string>> read_all(ScriptedChannel* channel, std::size_t limit) {
    LineReader reader(*channel, limit);
    std::vector<std::string> out;
    for (;;) {
        auto line = co_await rt::with_timeout(reader.read_line(), 2s);
        if (!line) {
            out.push_back("<waiting>");
            break;
        }
        if (!*line) {
            EXPECT_EQ(line->error().kind(), IoErrorKind::InvalidData);
            out.push_back("<error: " + line->error().to_string() + ">");
            // Every later read reports it again, without reading on.
            auto again = co_await reader.read_line();
            EXPECT_FALSE(again.has_value());
            break;
        }
        if (!**line) break;
        out.push_back(***line);
    }
    co_return out;
}

std::vector<ScriptedChannel::Chunk> chunks(std::vector<std::string> texts) {
    std::vector<ScriptedChannel::Chunk> out;
    for (auto& t : texts) out.push_back({std::move(t)});
    return out;
}

TEST(TransportLineReader, LinesUpToTheLimitPassLongerOnesFailAtOnce) {
    const std::string too_long = "<error: ipc: line exceeds maximum length>";
    struct Case {
        const char* name;
        std::vector<std::string> input;
        bool eof_at_end;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"exactly the limit", {"12345678\n", "x\n"}, true, {"12345678", "x"}},
        {"one byte over", {"123456789\n"}, true, {too_long}},
        {"the \\r before \\n counts", {"1234567\r\n", "12345678\r\n"}, true, {"1234567", too_long}},
        {"split over reads", {"1234", "5678", "\n"}, true, {"12345678"}},
        {"over the limit with no end of line in sight", {"1234", "56789"}, false, {too_long}},
        {"whole lines before the long one come first",
         {"ab\ncd\n123456789"},
         false,
         {"ab", "cd", too_long}},
        {"unterminated last line", {"abc"}, true, {"abc"}},
        {"unterminated last line over the limit", {"123456789"}, true, {too_long}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedChannel channel(chunks(c.input), c.eof_at_end);
        EXPECT_EQ(run_sync(read_all(&channel, 8)), c.lines);
    }
}

TEST(TransportLineReader, EndpointCapOf65536Bytes) {
    constexpr std::size_t kCap = 65536;
    const std::string too_long = "<error: ipc: line exceeds maximum length>";
    {
        ScriptedChannel channel(chunks({std::string(kCap, 'x') + "\n"}), true);
        auto lines = run_sync(read_all(&channel, kCap));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].size(), kCap);
    }
    {
        // The 65537th byte fails the read; the end of the line never comes.
        ScriptedChannel channel(chunks({std::string(kCap + 1, 'x')}), false);
        EXPECT_EQ(run_sync(read_all(&channel, kCap)), std::vector<std::string>{too_long});
    }
}

asio::awaitable<void> partial_line_survives(ScriptedChannel* channel) {
    LineReader reader(*channel, 64);
    auto first = co_await rt::with_timeout(reader.read_line(), 10ms);
    EXPECT_FALSE(first.has_value());  // "par" read, the rest not yet there
    auto second = co_await rt::with_timeout(reader.read_line(), 5s);
    const bool line = second && *second && **second;
    EXPECT_TRUE(line);
    if (line) {
        EXPECT_EQ(***second, "partial");
    }
}

TEST(TransportLineReader, PartlyReadLineSurvivesALostRace) {
    ScriptedChannel channel({{"par"}, {"tial\n", 50ms}}, true);
    run_sync(partial_line_survives(&channel));
}

// ---------------------------------------------------------------------------------------------
// One-shot time limit

constexpr std::string_view kWelcome =
    R"({"t":"welcome","protocol_version":1,"agent_version":"0.4.3","privileged":false})"
    "\n";
constexpr std::string_view kOk = R"({"t":"response","id":1,"res":{"t":"ok"}})"
                                 "\n";

oneshot::Result request_with_limit(std::vector<ScriptedChannel::Chunk> script,
                                   std::chrono::milliseconds limit) {
    auto channel = std::make_unique<ScriptedChannel>(std::move(script), false);
    return run_sync(oneshot::request_on_with_timeout(
        std::move(channel), message::Request(message::GetSnapshot{}), limit));
}

TEST(OneshotTimeLimit, AnswerArrivingAsTheLimitPassesIsNotDropped) {
    // The answer's read completes with its bytes just as the limit cancels it.
    auto answered =
        request_with_limit({{std::string(kWelcome)}, {std::string(kOk), 30ms, true}}, 10ms);
    ASSERT_TRUE(answered.has_value());
    EXPECT_TRUE(std::holds_alternative<message::Ok>(*answered));

    auto timed_out = request_with_limit({{std::string(kWelcome)}, {std::string(kOk), 1h}}, 10ms);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error(),
              oneshot::OneShotError(oneshot::Transport{std::string(oneshot::kTimedOut)}));
}

}  // namespace
