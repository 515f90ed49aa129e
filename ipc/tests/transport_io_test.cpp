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

#include "ambrix_core/runtime/race.hpp"
#include "ambrix_ipc/line_reader.hpp"
#include "ambrix_ipc/oneshot.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = ambrix_core::runtime;
using namespace std::chrono_literals;
using namespace ambrix_ipc;
using transport::IoErrorKind;
using transport::IoResult;
using transport::LineReader;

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
            // A line over the limit is reported again by every later read, without reading
            // on; the line that is not UTF-8 is consumed like any other.
            if (line->error().to_string() == transport::kLineTooLong) {
                auto again = co_await reader.read_line();
                EXPECT_FALSE(again.has_value());
            }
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

TEST(LineReader, LinesUpToTheCapPassLongerOnesFailAtOnce) {
    constexpr std::size_t kCap = 65536;  // the endpoint server's
    const std::string cap(kCap, 'a');
    const std::string too_long = "<error: ipc: line exceeds maximum length>";
    const std::string not_utf8 = "<error: stream did not contain valid UTF-8>";
    // Long lines are shown by their length.
    const auto len = [](std::size_t n) { return "<" + std::to_string(n) + " bytes>"; };
    struct Case {
        const char* name;
        std::size_t limit;
        std::vector<std::string> input;  // each a chunk, read 8192 bytes at most at a time
        bool eof_at_end;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"exactly the cap", kCap, {cap + "\n", "b\n"}, true, {len(kCap), "b"}},
        {"exactly the cap, its end in a read of its own",
         kCap,
         {cap, "\n", "b\n"},
         true,
         {len(kCap), "b"}},
        {"a short line, then one of exactly the cap",
         kCap,
         {"x\n" + cap + "\n"},
         true,
         {"x", len(kCap)}},
        {"one byte over, no end of line in sight", kCap, {cap + "a"}, false, {too_long}},
        {"one byte over, in a read of its own", kCap, {cap, "a"}, false, {too_long}},
        {"one byte over, ending in the same read", kCap, {cap + "a\n"}, true, {too_long}},
        {"crossing the cap and ending inside one read",
         kCap,
         {std::string(65530, 'a'), std::string(10, 'a') + "\nok\n"},
         true,
         {too_long}},
        {"far over the cap and ending in the read that crosses it",
         kCap,
         {std::string(70000, 'a') + "\n"},
         true,
         {too_long}},
        {"many short lines add up to more than the cap",
         8,
         {"1234\n5678\n1234\n5678\n"},
         true,
         {"1234", "5678", "1234", "5678"}},
        {"CRLF: the \\r is dropped",
         kCap,
         {"ab\r\n", std::string(kCap - 1, 'a') + "\r\n"},
         true,
         {"ab", len(kCap - 1)}},
        {"CRLF: the \\r counts until it is dropped", kCap, {cap + "\r\n"}, true, {too_long}},
        {"a lone \\r stays", 8, {"a\rb\n"}, true, {"a\rb"}},
        {"split over reads", 8, {"1234", "5678", "\n"}, true, {"12345678"}},
        {"whole lines before the long one come first",
         8,
         {"ab\ncd\n123456789"},
         false,
         {"ab", "cd", too_long}},
        {"a character split across reads", 8, {"\xe2\x82", "\xac\n"}, true, {"\xe2\x82\xac"}},
        {"invalid UTF-8", 8, {"ok\n\xe2\x82\n"}, true, {"ok", not_utf8}},
        {"invalid UTF-8 without a limit", LineReader::kNoLimit, {"\xff\n"}, true, {not_utf8}},
        {"unterminated last line", 8, {"abc"}, true, {"abc"}},
        {"unterminated last line over the cap", 8, {"123456789"}, true, {too_long}},
        {"no limit", LineReader::kNoLimit, {std::string(100000, 'a') + "\n"}, true, {len(100000)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedChannel channel(chunks(c.input), c.eof_at_end);
        auto got = run_sync(read_all(&channel, c.limit));
        for (auto& line : got)
            if (line.size() > 100) line = len(line.size());
        EXPECT_EQ(got, c.lines);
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

// The rest comes a hundred times later than the first read's limit: only a stall of a whole
// second could let both timers fire in one turn.
TEST(LineReader, PartlyReadLineSurvivesALostRace) {
    ScriptedChannel channel({{"par"}, {"tial\n", 1s}}, true);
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
