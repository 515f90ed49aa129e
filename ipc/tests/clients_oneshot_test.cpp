// The trusted transport and one-shot requests against a scripted agent on a
// real unix socket.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ambrix_ipc/codec.hpp"
#include "ambrix_ipc/oneshot.hpp"
#include "ambrix_ipc/transport.hpp"
#include "clients_fake_agent.hpp"

namespace {

using namespace std::chrono_literals;
using namespace ambrix_ipc;
using clients_test::Conn;
using clients_test::FakeAgent;
using clients_test::run_sync;
using clients_test::StrangerListener;
using clients_test::TempDir;
using transport::IoError;
using transport::IoErrorKind;

// The first line the client must send on every connection; the scripted agents compare it byte for
// byte.
constexpr std::string_view kHello = R"({"t":"hello","protocol_version":1})";
// A version-1 welcome without privilege; the scripted agents send it to let the handshake pass.
constexpr std::string_view kWelcome =
    R"({"t":"welcome","protocol_version":1,"agent_version":"0.4.3","privileged":false})";
// A push line; after the welcome a one-shot request must skip it, but before the welcome it counts
// as no greeting.
constexpr std::string_view kPush =
    R"({"t":"push","push":{"t":"event","device_uid":"ups-1","event_type":1,"severity":2,"ts":5}})";

// Opens and at once drops a channel, on the io_context that owns it.
boost::asio::awaitable<transport::IoResult<void>> open_then_close(
    std::string path, transport::ServiceUidLookup lookup) {
    // Any failure from opening, whether from the socket or from the trust check, is passed up
    // unchanged so the tests can inspect its kind, OS code and text.
    auto opened = co_await transport::open_channel_at(std::move(path), std::move(lookup));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return transport::IoResult<void>{};
}

// Returns the codec's own message for a line it cannot decode, or a marker when the line decodes.
// The expected Protocol errors below then follow the codec's wording instead of restating it.
std::string reader_error(std::string_view line) {
    auto read = codec::decode_server_line(line);
    return read ? std::string("(readable)") : read.error().message;
}

// Checks which peer uids are trusted and how often the service-account look-up runs; the client's
// own uid here is 1000.
TEST(ClientsTransport, TrustRuleOrderAndLookups) {
    struct Case {
        const char* name;
        std::uint32_t peer;
        std::optional<std::uint32_t> account;
        bool trusted;
        int lookups;
    };
    // Root and the client's own uid are trusted without calling the look-up. Any other uid costs
    // exactly one look-up and is trusted only when it equals the returned account, so a missing
    // account (nullopt) trusts nobody else.
    const std::vector<Case> cases = {
        {"root, no look-up", 0, 999, true, 0},
        {"own user, no look-up", 1000, 999, true, 0},
        {"service account", 999, 999, true, 1},
        {"stranger", 1234, 999, false, 1},
        {"no service account", 999, std::nullopt, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int lookups = 0;
        // Counts its calls so each case can prove whether the look-up was skipped.
        const transport::ServiceUidLookup lookup = [&] {
            ++lookups;
            return c.account;
        };
        EXPECT_EQ(transport::is_trusted_peer(c.peer, 1000, lookup), c.trusted);
        EXPECT_EQ(lookups, c.lookups);
    }
}

// Socket errors must keep their OS code, their kind and the system's text.
TEST(ClientsTransport, SystemErrorsPassThroughWithTheirText) {
    TempDir dir;
    // No file at the path: connect fails with ENOENT (2), mapped to NotFound.
    auto missing =
        run_sync(open_then_close(dir.path() + "/agent.sock", transport::service_account_uid));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().os_error(), 2);
    EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
    EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");

    // A socket file nobody listens on.
    const std::string stale = dir.path() + "/stale.sock";
    // Binding without listen leaves a socket file that refuses connections, giving ECONNREFUSED
    // (111); only the code suffix of the text is checked.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const auto addr = clients_test::unix_address(stale);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    auto refused = run_sync(open_then_close(stale, transport::service_account_uid));
    ::close(fd);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().os_error(), 111);
    EXPECT_EQ(refused.error().kind(), IoErrorKind::ConnectionRefused);
    EXPECT_TRUE(refused.error().to_string().ends_with(" (os error 111)"));
}

// A listener whose backlog is full: the connect waits its turn and gets in once the listener
// accepts; one that never accepts is a busy service after the limit, never an untrusted one.
TEST(ClientsTransport, AFullBacklogIsWaitedForNotTakenForAForeignService) {
    TempDir dir;
    const std::string path = dir.path() + "/busy.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto addr = clients_test::unix_address(path);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    // The backlog is 1, and the loop below finds by trial how many connections fit rather than
    // assuming a count.
    ASSERT_EQ(::listen(listener, 1), 0);
    std::vector<int> queued;
    for (;;) {  // fill the backlog
        // Non-blocking connects are queued until one fails with EAGAIN, which marks the backlog as
        // full; the limit of 100 stops the loop if it never fills.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            ::close(fd);
            break;
        }
        queued.push_back(fd);
        ASSERT_LT(queued.size(), 100u);
    }

    // With nobody accepting, the open must keep waiting and give up only after kBusyLimit. It
    // reports EAGAIN with no untrusted-owner refusal attached; 100 ms of slack absorbs timer
    // rounding.
    const auto started = std::chrono::steady_clock::now();
    auto busy = run_sync(open_then_close(path, transport::service_account_uid));
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().untrusted(), nullptr);
    EXPECT_EQ(busy.error().os_error(), EAGAIN);
    EXPECT_GE(std::chrono::steady_clock::now() - started, transport::kBusyLimit - 100ms);

    std::vector<int> accepted;
    // Accepts every queued connection plus the one the next open makes. The 300 ms delay makes
    // that open first meet the full backlog and wait its turn.
    std::thread accepting([&, waiting = queued.size() + 1] {
        std::this_thread::sleep_for(300ms);
        for (std::size_t i = 0; i < waiting; ++i) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) accepted.push_back(fd);
        }
    });
    // Must succeed once the thread drains the queue, which shows a full backlog is retried rather
    // than failed at once.
    auto opened = run_sync(open_then_close(path, transport::service_account_uid));
    accepting.join();
    EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
    for (int fd : queued) ::close(fd);
    for (int fd : accepted) ::close(fd);
    ::close(listener);
}

// An untrusted-owner error reports PermissionDenied but no OS code, carries the refusal object and
// prints the fixed message; debug() wraps that message in the type's name.
TEST(ClientsTransport, UntrustedOwnerTexts) {
    const auto error = IoError::untrusted_owner();
    EXPECT_EQ(error.kind(), IoErrorKind::PermissionDenied);
    EXPECT_FALSE(error.os_error().has_value());
    ASSERT_NE(error.untrusted(), nullptr);
    EXPECT_EQ(error.to_string(), transport::kUntrustedOwnerMessage);
    EXPECT_EQ(error.untrusted()->debug(),
              "UntrustedOwner(\"the socket is not owned by the agent service account; refusing "
              "to talk to it\")");
}

// Runs only as root, where StrangerListener can serve from another uid. The default look-up must
// refuse that owner, and wait() returning 0 shows the listener got no bytes, not even the hello.
TEST(ClientsTransport, StrangerIsRefusedBeforeAnythingIsWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
    StrangerListener stranger;
    auto opened = run_sync(open_then_close(stranger.path(), transport::service_account_uid));
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().untrusted(), nullptr);
    EXPECT_EQ(opened.error().kind(), IoErrorKind::PermissionDenied);
    EXPECT_EQ(opened.error().to_string(), transport::kUntrustedOwnerMessage);
    EXPECT_EQ(stranger.wait(), 0) << "the stranger received bytes";
}

// The same foreign listener is accepted once the look-up names its uid as the service account.
TEST(ClientsTransport, ServiceAccountIsTrusted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
    StrangerListener agent;
    auto opened = run_sync(open_then_close(
        agent.path(), [] { return std::optional<std::uint32_t>(StrangerListener::kUid); }));
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    EXPECT_EQ(agent.wait(), 0);
}

// Opening errors become OneShotError variants: OS failures become Transport with the OS text, and
// only an error carrying the untrusted refusal becomes UntrustedOwner.
TEST(ClientsOneShot, OpeningFailuresAreClassified) {
    TempDir dir;
    auto missing = run_sync(oneshot::request_at(dir.path() + "/agent.sock", message::GetSnapshot{},
                                                oneshot::kRequestLimit));
    EXPECT_EQ(missing.error(),
              oneshot::OneShotError(oneshot::Transport{"No such file or directory (os error 2)"}));

    // Only the attached refusal selects UntrustedOwner, not the kind.
    EXPECT_EQ(oneshot::classify_open_error(IoError::from_os(13)),
              oneshot::OneShotError(oneshot::Transport{"Permission denied (os error 13)"}));
    EXPECT_EQ(oneshot::classify_open_error(IoError::untrusted_owner()),
              oneshot::OneShotError(oneshot::UntrustedOwner{}));

    // Root-only: a real foreign owner reached through request_at also yields UntrustedOwner, and
    // nothing reaches the listener.
    if (::geteuid() == 0) {
        StrangerListener stranger;
        auto refused = run_sync(oneshot::request_at(stranger.path(), message::GetSnapshot{}, 1s));
        EXPECT_EQ(refused.error(), oneshot::OneShotError(oneshot::UntrustedOwner{}));
        EXPECT_EQ(stranger.wait(), 0);
    }
}

// Each case scripts what the agent sends after the hello and whether it should ever see the
// request. The client always sends ShutdownDefer{7} as request id 1.
TEST(ClientsOneShot, ScriptedExchanges) {
    using oneshot::OneShotError;
    const std::string long_message(20000, 'x');
    struct Case {
        const char* name;
        std::vector<std::string> greeting;  // lines sent after the hello
        bool request_written;
        std::string answer;  // raw bytes sent after the request, then the agent closes
        oneshot::Result expected;
    };
    const std::string ok = R"({"t":"response","id":1,"res":{"t":"ok"}})";
    // cut stops inside a string with no newline, as if the agent closed halfway through the line.
    const std::string cut = R"({"t":"response","id":1,"res":{"t":"o)";
    const std::string deny9 = R"({"t":"response","id":1,"res":{"t":"denied","reason":9}})";
    // Welcomes, pushes and responses to ids other than 1 are skipped, yet id 0 is taken as the
    // answer. The 20000-byte error exceeds the read buffer and must be joined, and CRLF is
    // accepted. The first unreadable or blank line after the request fails the call even when a
    // good answer follows. Any greeting other than a version-1 welcome ends the call before the
    // request is written.
    const std::vector<Case> cases = {
        {"answer", {std::string(kWelcome)}, true, ok + "\n", message::Response(message::Ok{})},
        {"pushes, welcomes and other ids are skipped",
         {std::string(kWelcome)},
         true,
         std::string(kPush) + "\n" + std::string(kWelcome) + "\n" +
             R"({"t":"response","id":7,"res":{"t":"error","message":"not yours"}})" + "\n" +
             R"({"t":"response","id":1,"res":{"t":"snapshot","devices":[]}})" + "\n",
         message::Response(payload::SnapshotPayload{})},
        {"id 0 is an answer",
         {std::string(kWelcome)},
         true,
         R"({"t":"response","id":0,"res":{"t":"denied","reason":3}})"
         "\n",
         std::unexpected(OneShotError(oneshot::Denied{message::DenyReason::Malformed}))},
        {"denied",
         {std::string(kWelcome)},
         true,
         R"({"t":"response","id":1,"res":{"t":"denied","reason":1}})"
         "\n",
         std::unexpected(OneShotError(oneshot::Denied{message::DenyReason::NotPrivileged}))},
        {"agent error longer than the read buffer",
         {std::string(kWelcome)},
         true,
         R"({"t":"response","id":1,"res":{"t":"error","message":")" + long_message + "\"}}\n",
         std::unexpected(OneShotError(oneshot::Agent{long_message}))},
        {"CRLF line ends",
         {std::string(kWelcome) + "\r"},
         true,
         ok + "\r\n",
         message::Response(message::Ok{})},
        {"unreadable line wins over the answer after it",
         {std::string(kWelcome)},
         true,
         "not json\n" + ok + "\n",
         std::unexpected(OneShotError(oneshot::Protocol{reader_error("not json")}))},
        {"blank line after the request",
         {std::string(kWelcome)},
         true,
         "\n" + ok + "\n",
         std::unexpected(OneShotError(oneshot::Protocol{reader_error("")}))},
        {"unknown deny reason",
         {std::string(kWelcome)},
         true,
         deny9 + "\n",
         std::unexpected(OneShotError(oneshot::Protocol{reader_error(deny9)}))},
        {"closed mid-line",
         {std::string(kWelcome)},
         true,
         cut,
         std::unexpected(OneShotError(oneshot::Protocol{reader_error(cut)}))},
        {"closed without answering",
         {std::string(kWelcome)},
         true,
         "",
         std::unexpected(
             OneShotError(oneshot::Transport{std::string(oneshot::kClosedWithoutAnswer)}))},
        {"closed before greeting",
         {},
         false,
         "",
         std::unexpected(
             OneShotError(oneshot::Transport{std::string(oneshot::kClosedBeforeGreeting)}))},
        {"welcome of version 2",
         {R"({"t":"welcome","protocol_version":2,"agent_version":"9","privileged":true})"},
         false,
         "",
         std::unexpected(OneShotError(
             oneshot::Protocol{"the service speaks protocol version 2, this program speaks 1"}))},
        {"push before the welcome",
         {std::string(kPush)},
         false,
         "",
         std::unexpected(OneShotError(oneshot::Protocol{std::string(oneshot::kNoGreeting)}))},
        {"blank first line",
         {""},
         false,
         "",
         std::unexpected(OneShotError(oneshot::Protocol{std::string(oneshot::kNoGreeting)}))},
        {"greeting that is not UTF-8",
         {"{\"t\":\"\xff\"}"},
         false,
         "",
         std::unexpected(OneShotError(oneshot::Protocol{"stream did not contain valid UTF-8"}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> request_seen{false};
        FakeAgent agent([&](Conn& conn, int) {
            EXPECT_EQ(conn.read_line(), kHello);
            for (const auto& line : c.greeting) conn.line(line);
            // When the request is expected, the agent checks its exact encoding, sends the raw
            // answer and returns, which ends the connection.
            if (c.request_written) {
                EXPECT_EQ(conn.read_line(),
                          R"({"t":"request","id":1,"req":{"t":"shutdown_defer","episode":7}})");
                request_seen = true;
                conn.send(c.answer);
            } else if (c.greeting.empty()) {
                conn.close();
            } else {
                // For a greeting the client rejects, the client must close without writing, which
                // closed_without_data confirms.
                EXPECT_TRUE(conn.closed_without_data()) << "the request was written";
            }
        });
        // 5 s is far above what any script needs, so a timeout here means the client hung.
        auto result = run_sync(oneshot::request_at(agent.path(), message::ShutdownDefer{7}, 5s));
        EXPECT_EQ(result, c.expected);
        agent.stop();
        // Catches a client that writes the request after a bad greeting, or skips it after a good
        // one.
        EXPECT_EQ(request_seen.load(), c.request_written);
    }
    // Pins the codec's wording for reason 9, so the unknown-deny-reason case is known to fail in
    // decoding.
    EXPECT_NE(reader_error(deny9).find("unknown DenyReason: 9"), std::string::npos);
}

// The endpoint reads lines of up to 65536 bytes: a request of that length goes, one byte
// more is refused before anything, the greeting included, is written.
TEST(ClientsOneShot, ARequestLongerThanTheEndpointReadsIsNotSent) {
    // overhead is the encoded length of an Enroll line with an empty blob. Each 'A' adds one byte,
    // so a blob of length - overhead gives a line of exactly length bytes.
    const auto overhead = oneshot::request_line_length(message::Enroll{""});
    ASSERT_TRUE(overhead);
    // With extra 0 the line is exactly kMaxLineLength and must go through. With extra 1 it is one
    // byte over and must be rejected as TooLarge{length} before even the hello is written.
    for (const std::size_t extra : {0u, 1u}) {
        SCOPED_TRACE(extra);
        const std::size_t length = transport::kMaxLineLength + extra;
        const message::Request req = message::Enroll{std::string(length - *overhead, 'A')};
        EXPECT_EQ(oneshot::request_line_length(req), length);
        std::atomic<bool> request_seen{false};
        FakeAgent agent([&](Conn& conn, int) {
            if (extra > 0) {
                EXPECT_TRUE(conn.closed_without_data()) << "something was written";
                return;
            }
            EXPECT_EQ(conn.read_line(), kHello);
            conn.line(kWelcome);
            const auto line = conn.read_line();
            // The agent records whether it received a line of exactly the computed length.
            request_seen = line && line->size() == length;
            conn.line(R"({"t":"response","id":1,"res":{"t":"ok"}})");
        });
        auto result = run_sync(oneshot::request_at(agent.path(), req, 5s));
        agent.stop();
        if (extra == 0) {
            EXPECT_EQ(result, oneshot::Result(message::Response(message::Ok{})));
            EXPECT_TRUE(request_seen.load());
        } else {
            EXPECT_EQ(
                result,
                oneshot::Result(std::unexpected(oneshot::OneShotError(oneshot::TooLarge{length}))));
        }
    }
}

// With a 50 ms limit and an agent that never answers, the call ends with kTimedOut no sooner than
// the limit. The agent's closed_without_data after reading the request shows the client then
// closed the connection without sending more.
TEST(ClientsOneShot, SilentAgentTimesOutAndTheConnectionCloses) {
    std::atomic<bool> closed{false};
    FakeAgent agent([&](Conn& conn, int) {
        conn.read_line();
        conn.line(kWelcome);
        conn.read_line();
        closed = conn.closed_without_data();
    });
    const auto started = std::chrono::steady_clock::now();
    auto result = run_sync(oneshot::request_at(agent.path(), message::GetSnapshot{}, 50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
    EXPECT_EQ(result.error(),
              oneshot::OneShotError(oneshot::Transport{std::string(oneshot::kTimedOut)}));
    agent.stop();
    EXPECT_TRUE(closed.load());
}

// steady_clock::duration::max() cannot be added to the current time without overflow; the request
// must treat it as unlimited and still return the agent's ok.
TEST(ClientsOneShot, LimitTooLargeForTheClockMeansNoLimit) {
    FakeAgent agent([&](Conn& conn, int) {
        conn.read_line();
        conn.line(kWelcome);
        conn.read_line();
        conn.line(R"({"t":"response","id":1,"res":{"t":"ok"}})");
    });
    auto result = run_sync(oneshot::request_at(agent.path(), message::Subscribe{},
                                               std::chrono::steady_clock::duration::max()));
    EXPECT_EQ(result, oneshot::Result(message::Response(message::Ok{})));
}

}  // namespace
