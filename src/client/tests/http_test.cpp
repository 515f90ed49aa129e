// The HTTP layer against a hand-written loopback server, for what the test
// cloud cannot do: hang up after reading a request.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "client/http.hpp"
#include "client/tests/loopback.hpp"

namespace ambrix_agent::client {
namespace {

using loopback::Listener;
using namespace std::chrono_literals;

// Answers the first request of its first connection with a kept-alive 200,
// reads the next request on that connection and closes it unanswered. Every
// later connection is read and closed the same way. Counts the requests it
// has read.
class HangUpServer {
  public:
    HangUpServer() : thread_([this] { serve(); }) {}
    ~HangUpServer() {
        stop_ = true;
        thread_.join();
    }

    std::string url(std::string_view path) const { return listener_.url(path); }
    int requests() const { return requests_; }

  private:
    void serve() {
        bool first = true;
        while (!stop_) {
            if (!listener_.pending(10ms)) continue;
            int conn = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            if (first && read_request(conn)) {
                static constexpr std::string_view kAnswer =
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    "Content-Length: 2\r\n\r\n{}";
                (void)!::write(conn, kAnswer.data(), kAnswer.size());
            }
            first = false;
            read_request(conn);
            ::close(conn);
        }
    }

    // Reads one request, head and Content-Length body; false on EOF or stop.
    bool read_request(int conn) {
        std::string data;
        std::size_t want = std::string::npos;
        while (!stop_) {
            if (want != std::string::npos && data.size() >= want) {
                ++requests_;
                return true;
            }
            pollfd p{conn, POLLIN, 0};
            if (::poll(&p, 1, 10) != 1) continue;
            char buf[4096];
            ssize_t n = ::read(conn, buf, sizeof buf);
            if (n <= 0) return false;
            data.append(buf, static_cast<std::size_t>(n));
            std::size_t end = data.find("\r\n\r\n");
            if (want == std::string::npos && end != std::string::npos) {
                std::size_t length = 0;
                if (auto at = data.find("Content-Length: "); at != std::string::npos && at < end)
                    length = std::strtoul(data.c_str() + at + 16, nullptr, 10);
                want = end + 4 + length;
            }
        }
        return false;
    }

    Listener listener_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

const HttpTimings kTimings{2000ms, 1000ms};

TEST(HttpClient, RequestOnAConnectionClosedUnansweredIsNotSentAgain) {
    struct Case {
        HttpMethod method;
        std::optional<std::string> body;
    };
    const Case cases[] = {
        {HttpMethod::get, std::nullopt},
        {HttpMethod::post, R"({"batch_id":"b1"})"},
        {HttpMethod::put, std::string(100'000, 'x')},
        {HttpMethod::post, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.method));
        HangUpServer server;
        HttpClient http(kTimings);
        auto first = http.perform({HttpMethod::get, server.url("/first"), {}, std::nullopt});
        ASSERT_TRUE(first) << first.error().message;
        EXPECT_EQ(first->body, "{}");

        auto second = http.perform({c.method, server.url("/second"), {}, c.body});
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().kind, TransportError::Kind::network);
        EXPECT_FALSE(second.error().head_received);
        EXPECT_EQ(server.requests(), 2);

        // The client goes on working on a fresh connection.
        HangUpServer other;
        EXPECT_TRUE(http.perform({HttpMethod::get, other.url("/next"), {}, std::nullopt}));
    }
}

}  // namespace
}  // namespace ambrix_agent::client
