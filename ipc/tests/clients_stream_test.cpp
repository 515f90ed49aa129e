// The reconnecting streaming client against a scripted agent on a real unix
// socket, with shortened timings.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ambrix_core/log.hpp"
#include "ambrix_core/runtime/race.hpp"
#include "ambrix_ipc/client.hpp"
#include "ambrix_ipc/codec.hpp"
#include "clients_fake_agent.hpp"

namespace {

using namespace std::chrono_literals;
using namespace ambrix_ipc;
using namespace ambrix_ipc::client;
namespace log = ambrix_core::log;
namespace runtime = ambrix_core::runtime;
using clients_test::Conn;
using clients_test::FakeAgent;
using clients_test::StrangerListener;
using clients_test::TempDir;
using transport::IoError;
using transport::IoErrorKind;
namespace asio = boost::asio;
using steady = std::chrono::steady_clock;

// The hello the streaming client sends first on every connection.
constexpr std::string_view kHello = R"({"t":"hello","protocol_version":1})";
// A privileged version-1 welcome, so Connected reports privileged as true.
constexpr std::string_view kWelcome =
    R"({"t":"welcome","protocol_version":1,"agent_version":"0.4.3","privileged":true})";
constexpr std::string_view kPush =
    R"({"t":"push","push":{"t":"event","device_uid":"ups-1","event_type":1,"severity":2,"ts":5}})";
// A full service_status body, used as an agent answer and, once decoded, as the expected Status
// event.
constexpr std::string_view kStatus =
    R"({"t":"service_status","agent_version":"0.4.3","agent_id":"agt_1","enrolled":true,)"
    R"("cloud_url":"https://cloud.example","cloud_reachable":true,"last_ship_ts":-5,)"
    R"("buffer_depth":3,"source":"usb","source_unavailable":null,"tick_interval_s":30,)"
    R"("branding":{"product_name":"Acme","accent_color":null},"shutdown":null})";
// The answer to get_config_view; decoded, it is the expected ConfigView event.
constexpr std::string_view kView =
    R"({"t":"config_view","based_on":"0011223344556677","source":2,"snmp_targets":[],)"
    R"("shutdown":{"enabled":false,"mains_device_id":null,"max_on_battery_min":0,"countdown_s":0}})";
// A snmp_probe answer whose decoded body is the result expected in SnmpProbeDone.
constexpr std::string_view kProbe =
    R"({"t":"snmp_probe","outcome":1,"vendor":"APC","model":null,"sysname":"rack-ups"})";

// Builds the exact line the client must write for a request, so the agent compares text rather
// than decoding it.
std::string request_line(std::uint64_t id, std::string_view req) {
    return R"({"t":"request","id":)" + std::to_string(id) + R"(,"req":)" + std::string(req) + "}";
}
std::string response_line(std::uint64_t id, std::string_view res) {
    return R"({"t":"response","id":)" + std::to_string(id) + R"(,"res":)" + std::string(res) + "}";
}
// Decodes a response body by wrapping it in a response line with id 0. Expected events are built
// from the codec's own result, so the tests don't restate payload fields.
message::Response response_body(std::string_view res) {
    auto msg = codec::decode_server_line(response_line(0, res));
    EXPECT_TRUE(msg.has_value()) << msg.error().message;
    return std::get<message::ResponseMessage>(*msg).res;
}
// Decodes a push line into the payload an events::Push should carry.
payload::Push push_body(std::string_view line) {
    auto msg = codec::decode_server_line(line);
    EXPECT_TRUE(msg.has_value());
    return std::get<message::PushMessage>(*msg).push;
}

// The opening requests, as the agent must read them.
void expect_opening(Conn& conn) {
    EXPECT_EQ(conn.read_line(), kHello);
    conn.line(kWelcome);
    // After the welcome the client sends ids 1 to 4 in this fixed order; later requests on the
    // same connection continue from 5.
    EXPECT_EQ(conn.read_line(), request_line(1, R"({"t":"subscribe"})"));
    EXPECT_EQ(conn.read_line(), request_line(2, R"({"t":"get_snapshot"})"));
    EXPECT_EQ(conn.read_line(), request_line(3, R"({"t":"get_service_status"})"));
    EXPECT_EQ(conn.read_line(), request_line(4, R"({"t":"get_shutdown_notice"})"));
}

// Renders an event for failure messages: Disconnected shows its class as an integer plus its text,
// RequestFailed its text, and any other variant only its index.
std::string describe(const ClientEvent& event) {
    if (auto* d = std::get_if<events::Disconnected>(&event)) {
        return "Disconnected(" + std::to_string(static_cast<int>(d->disconnect_class)) + ", " +
               d->message + ")";
    }
    if (auto* f = std::get_if<events::RequestFailed>(&event))
        return "RequestFailed(" + f->message + ")";
    return "event #" + std::to_string(event.index());
}

// Runs the client on its own io_context threads; the test reads its events
// with a time-out and sends it requests.
class Harness {
  public:
    // Both queues are unbounded, so neither the client nor the test blocks on a slow reader. The
    // work guard keeps io_.run() from returning while the client is idle.
    Harness(transport::Opener opener, Timings timings, FakeAgent* agent = nullptr)
        : agent_(agent), work_(asio::make_work_guard(io_)) {
        auto [event_tx, event_rx] = runtime::unbounded_queue<ClientEvent>();
        auto [request_tx, request_rx] = runtime::unbounded_queue<ClientRequest>();
        events_.emplace(std::move(event_rx));
        requests_.emplace(std::move(request_tx));
        // use_future lets finish() and cancel_and_wait() wait for the client task from the test
        // thread.
        done_ = asio::co_spawn(io_,
                               run_client_with(std::move(opener), std::move(event_tx),
                                               std::move(request_rx), token_, timings),
                               asio::use_future);
        // Two threads, as the service's runtime has several.
        for (auto& t : threads_) t = std::thread([this] { io_.run(); });
    }
    // Opens the fake agent's socket with the default trust rule, and remembers the agent so
    // finish() can stop it.
    Harness(FakeAgent& agent, Timings timings)
        : Harness([path = agent.path()] { return transport::open_channel_at(path); }, timings,
                  &agent) {}
    // finish() does its work only once because of finished_, so an explicit call in a test
    // followed by destruction is harmless.
    ~Harness() { finish(); }

    // Receives one event on the io_context within limit. If either the timed wrapper's result or
    // the received value is empty, nullopt is returned.
    std::optional<ClientEvent> next(steady::duration limit = 5s) {
        auto got = asio::co_spawn(io_, runtime::with_timeout(events_->async_recv(), limit),
                                  asio::use_future)
                       .get();
        if (!got || !*got) return std::nullopt;
        return std::move(**got);
    }

    // Takes the next event and requires it to be of type E. On a miss it records a failure and
    // returns a default E, so the test goes on and can report further mismatches.
    template <class E>
    E expect() {
        auto event = next();
        if (!event) {
            ADD_FAILURE() << "no event";
            return E{};
        }
        auto* e = std::get_if<E>(&*event);
        if (!e) {
            ADD_FAILURE() << "unexpected " << describe(*event);
            return E{};
        }
        return std::move(*e);
    }

    void request(ClientRequest r) { (void)requests_->send(std::move(r)); }
    // Dropping the only sender closes the request queue, which the client must survive.
    void drop_requests() { requests_.reset(); }

    // Cancels the token; whether the task ended within `limit`.
    bool cancel_and_wait(steady::duration limit) {
        token_.cancel();
        return done_.wait_for(limit) == std::future_status::ready;
    }

    void finish() {
        if (finished_) return;
        finished_ = true;
        token_.cancel();
        // Ends a connected phase; the token is seen at the top of the next cycle.
        if (agent_) agent_->stop();
        // A task still running after 5 s is recorded as a failure and io_.stop() forces run() to
        // return. Otherwise releasing the work guard lets run() return once idle, and only then
        // can the threads be joined.
        if (done_.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << "the client did not stop";
            io_.stop();
        }
        work_.reset();
        for (auto& t : threads_) t.join();
    }

  private:
    // Not owned; null when the harness was built from a custom opener.
    FakeAgent* agent_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    runtime::CancelToken token_;
    std::optional<runtime::UnboundedReceiver<ClientEvent>> events_;
    std::optional<runtime::UnboundedSender<ClientRequest>> requests_;
    std::future<void> done_;
    std::array<std::thread, 2> threads_;
    bool finished_ = false;
};

// Waits on a timer of the current executor, so a pause never blocks an io_context thread.
asio::awaitable<void> pause(steady::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Records the delays the client waits before reconnecting and waits a
// millisecond instead.
class BackoffRecorder {
  public:
    // The returned function replaces Timings::backoff_wait. It stores the delay the client asked
    // for under the mutex, since the client runs on two threads, then waits only 1 ms so tests can
    // walk through many attempts quickly.
    std::function<asio::awaitable<void>(steady::duration)> wait() {
        return [this](steady::duration delay) {
            {
                std::lock_guard lk(mtx_);
                delays_.push_back(delay);
            }
            return pause(1ms);
        };
    }
    // Copies at most n recorded delays, and fewer if fewer attempts happened.
    std::vector<steady::duration> first(std::size_t n) const {
        std::lock_guard lk(mtx_);
        return {delays_.begin(), delays_.begin() + static_cast<long>(std::min(n, delays_.size()))};
    }

  private:
    mutable std::mutex mtx_;
    std::vector<steady::duration> delays_;
};

// Poll interval and request limit of an hour mean no poll or request timeout fires unless a test
// shortens them; backoff starts from 1 s.
Timings quick() {
    Timings t;
    t.poll_interval = 1h;
    t.request_limit = 1h;
    t.backoff_base = 1s;
    return t;
}

// ---------------------------------------------------------------- texts

TEST(ClientsStreamTexts, LabelsAndDenyTexts) {
    // Every RequestKind's label, which also prefixes the failure texts below.
    const std::vector<std::pair<RequestKind, std::string_view>> labels = {
        {RequestKind::Snapshot, "reading the UPS state"},
        {RequestKind::ServiceStatus, "reading the diagnostics"},
        {RequestKind::Subscribe, "subscribing to updates"},
        {RequestKind::Command, "sending a command to the UPS"},
        {RequestKind::Enroll, "connecting to the cloud"},
        {RequestKind::ConfigView, "reading the configuration"},
        {RequestKind::SetConfig, "saving the configuration"},
        {RequestKind::TestSnmp, "testing the SNMP target"},
        {RequestKind::ShutdownAnswer, "answering the automatic shutdown"},
        {RequestKind::ShutdownState, "checking the automatic shutdown"},
    };
    for (const auto& [kind, text] : labels) EXPECT_EQ(label(kind), text);

    using message::DenyReason;
    // deny_text joins the request's label and the reason's text with ": ".
    EXPECT_EQ(deny_text(DenyReason::NotPrivileged, RequestKind::Command),
              "sending a command to the UPS: not enough privileges");
    EXPECT_EQ(deny_text(DenyReason::ProtocolMismatch, RequestKind::Enroll),
              "connecting to the cloud: incompatible protocol version");
    EXPECT_EQ(deny_text(DenyReason::Malformed, RequestKind::Subscribe),
              "subscribing to updates: invalid request");
}

TEST(ClientsStreamTexts, Classify) {
    // OS errors map by errno: missing or refusing sockets are NotRunning, EACCES and EPERM are
    // PermissionDenied, anything else is Other. Errors built from a kind alone follow the same
    // mapping, and the untrusted-owner refusal is PermissionDenied.
    const std::vector<std::pair<IoError, DisconnectClass>> cases = {
        {IoError::from_os(ENOENT), DisconnectClass::NotRunning},
        {IoError::from_os(ECONNREFUSED), DisconnectClass::NotRunning},
        {IoError::from_os(EACCES), DisconnectClass::PermissionDenied},
        {IoError::from_os(EPERM), DisconnectClass::PermissionDenied},
        {IoError::from_os(ETIMEDOUT), DisconnectClass::Other},
        {IoError::from_os(ECONNRESET), DisconnectClass::Other},
        {IoError::untrusted_owner(), DisconnectClass::PermissionDenied},
        {IoError(IoErrorKind::NotFound, "gone"), DisconnectClass::NotRunning},
        {IoError(IoErrorKind::ConnectionRefused, "no"), DisconnectClass::NotRunning},
        {IoError(IoErrorKind::InvalidData, "bad"), DisconnectClass::Other},
    };
    for (const auto& [error, expected] : cases) {
        SCOPED_TRACE(error.to_string());
        EXPECT_EQ(classify(error), expected);
    }
}

TEST(ClientsStreamTexts, BackoffGrowsToItsCap) {
    // Default delays double from 500 ms per failed attempt: 500 ms, 1 s, 2 s, 4 s, 8 s. Then 16 s
    // would exceed the 15 s cap, so attempt 5 and every later one, up to UINT32_MAX without
    // overflow, waits 15 s.
    const std::vector<std::pair<std::uint32_t, steady::duration>> defaults = {
        {0, 500ms}, {1, 1s},  {2, 2s},   {3, 4s},   {4, 8s},
        {5, 15s},   {6, 15s}, {16, 15s}, {17, 15s}, {UINT32_MAX, 15s},
    };
    for (const auto& [n, delay] : defaults) EXPECT_EQ(backoff_after(n), delay) << n;

    // The shift stops at 16 even when the cap is far away.
    Timings wide;
    wide.backoff_base = 1ms;
    wide.backoff_cap = 24h;
    // With a 1 ms base the doubling stops after 16 steps: 1 ms × 2^16 = 65536 ms, far below the 24
    // h cap, and larger counts give the same.
    EXPECT_EQ(backoff_after(16, wide), 65536ms);
    EXPECT_EQ(backoff_after(17, wide), 65536ms);
    EXPECT_EQ(backoff_after(UINT32_MAX, wide), 65536ms);
}

// ---------------------------------------------------------------- connecting

TEST(ClientsStream, NotRunningWaitsLongerAfterEveryAttempt) {
    // Nothing listens at the path, so each attempt fails with ENOENT. The recorded waits follow
    // the default doubling from 500 ms and reach the 15 s cap at the sixth attempt.
    TempDir dir;
    BackoffRecorder waits;
    Timings t = quick();
    t.backoff_base = 500ms;
    t.backoff_wait = waits.wait();
    Harness h([path = dir.path() + "/agent.sock"] { return transport::open_channel_at(path); }, t);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(h.expect<events::Disconnected>(),
                  (events::Disconnected{DisconnectClass::NotRunning,
                                        "No such file or directory (os error 2)"}));
    }
    ASSERT_TRUE(h.cancel_and_wait(5s));
    EXPECT_EQ(waits.first(7), (std::vector<steady::duration>{500ms, 1s, 2s, 4s, 8s, 15s, 15s}));
}

TEST(ClientsStream, UntrustedPeerIsPermissionDenied) {
    // Root-only: the stranger's socket is refused as untrusted and reported as PermissionDenied
    // with the fixed message. finish() comes before wait(), so the client has stopped trying when
    // the listener's byte count is checked.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
    StrangerListener stranger;
    Harness h([path = stranger.path()] { return transport::open_channel_at(path); }, quick());
    EXPECT_EQ(h.expect<events::Disconnected>(),
              (events::Disconnected{DisconnectClass::PermissionDenied,
                                    std::string(transport::kUntrustedOwnerMessage)}));
    h.finish();
    EXPECT_EQ(stranger.wait(), 0) << "the stranger received bytes";
}

// Each case makes the first connection fail the handshake. Every later connection (index > 0)
// returns at once, so only the first Disconnected is checked.
TEST(ClientsStream, HandshakeFailures) {
    struct Case {
        const char* name;
        std::optional<std::string> first_line;  // none: close without a line
        std::string_view message;
    };
    // Only end of stream before any line gives kClosedBeforeWelcome; a wrong version, a blank
    // line, a push or an unreadable line all give kIncompatibleProtocol.
    const std::vector<Case> cases = {
        {"closed before the welcome", std::nullopt, kClosedBeforeWelcome},
        {"welcome of version 2",
         R"({"t":"welcome","protocol_version":2,"agent_version":"9","privileged":false})",
         kIncompatibleProtocol},
        {"blank first line", "", kIncompatibleProtocol},
        {"push before the welcome", std::string(kPush), kIncompatibleProtocol},
        {"unreadable first line", "{", kIncompatibleProtocol},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAgent agent([&](Conn& conn, int index) {
            if (index > 0) return;
            EXPECT_EQ(conn.read_line(), kHello);
            if (c.first_line) {
                conn.line(*c.first_line);
                // After a bad first line the client must close without writing its opening
                // requests.
                EXPECT_TRUE(conn.closed_without_data()) << "a request followed";
            }
        });
        Harness h(agent, quick());
        EXPECT_EQ(h.expect<events::Disconnected>(),
                  (events::Disconnected{DisconnectClass::Handshake, std::string(c.message)}));
    }
}

TEST(ClientsStream, CancellationDuringBackoffEndsPromptly) {
    TempDir dir;
    // After the first failed attempt the client sits in a 10 s backoff; the cancel must end that
    // wait rather than let it run out.
    Timings t = quick();
    t.backoff_base = 10s;
    Harness h([path = dir.path() + "/agent.sock"] { return transport::open_channel_at(path); }, t);
    h.expect<events::Disconnected>();
    // Well before the 10 s wait would end.
    EXPECT_TRUE(h.cancel_and_wait(5s));
}

TEST(ClientsStream, BackoffStartsOverAfterAWelcome) {
    FakeAgent agent([](Conn& conn, int) { expect_opening(conn); });
    std::atomic<int> attempts{0};
    // Three refusals, one welcomed connection, then refusals again.
    auto opener =
        [&, path = agent.path()]() -> asio::awaitable<transport::IoResult<transport::ChannelPtr>> {
        // Only the fourth attempt reaches the agent. The counter is atomic because the opener runs
        // on the client's io_context threads.
        if (++attempts == 4) co_return co_await transport::open_channel_at(path);
        co_return std::unexpected(IoError::from_os(ECONNREFUSED));
    };
    BackoffRecorder waits;
    Timings t = quick();
    t.backoff_base = 500ms;
    t.backoff_wait = waits.wait();
    Harness h(opener, t);
    // The welcomed connection ends when the agent's handler returns after reading the opening
    // requests. That fails those four requests, and the fifth attempt is refused again.
    for (int i = 0; i < 3; ++i) h.expect<events::Disconnected>();
    h.expect<events::Connected>();
    for (int i = 0; i < 4; ++i) h.expect<events::RequestFailed>();
    EXPECT_EQ(h.expect<events::Disconnected>().disconnect_class, DisconnectClass::Closed);
    EXPECT_EQ(h.expect<events::Disconnected>().disconnect_class, DisconnectClass::NotRunning);
    ASSERT_TRUE(h.cancel_and_wait(5s));
    // The three refusals wait 500 ms, 1 s and 2 s. The welcome resets the count, so the waits
    // after the closed connection start again at 500 ms, then 1 s.
    EXPECT_EQ(waits.first(5), (std::vector<steady::duration>{500ms, 1s, 2s, 500ms, 1s}));
}

// ---------------------------------------------------------------- connected

TEST(ClientsStream, OpeningRequestsThenPollsWithoutTheRequestQueue) {
    // Milliseconds from just before the welcome until the first poll arrives; -1 means the poll
    // was never read.
    std::atomic<long long> first_poll_ms{-1};
    FakeAgent agent([&](Conn& conn, int index) {
        if (index > 0) return;
        // Before the welcome, so surely before the client wrote its opening requests.
        const auto opened = steady::now();
        expect_opening(conn);
        // Answers ids 1 to 4: the subscription's ok gives no event, and the others give Snapshot,
        // Status and ShutdownNotice in that order.
        conn.line(response_line(1, R"({"t":"ok"})"));
        conn.line(response_line(2, R"({"t":"snapshot","devices":[]})"));
        conn.line(response_line(3, kStatus));
        conn.line(response_line(4, R"({"t":"shutdown_notice","notice":null})"));
        // Ids 5 to 7 repeat the snapshot, status and shutdown-notice reads; the time recorded here
        // must be at least the 100 ms poll interval.
        EXPECT_EQ(conn.read_line(), request_line(5, R"({"t":"get_snapshot"})"));
        first_poll_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - opened).count();
        EXPECT_EQ(conn.read_line(), request_line(6, R"({"t":"get_service_status"})"));
        EXPECT_EQ(conn.read_line(), request_line(7, R"({"t":"get_shutdown_notice"})"));
        // A push follows, then a further round with ids 8 to 10, of which only the snapshot is
        // answered; the other two stay pending until finish.
        conn.line(kPush);
        EXPECT_EQ(conn.read_line(), request_line(8, R"({"t":"get_snapshot"})"));
        EXPECT_EQ(conn.read_line(), request_line(9, R"({"t":"get_service_status"})"));
        EXPECT_EQ(conn.read_line(), request_line(10, R"({"t":"get_shutdown_notice"})"));
        conn.line(response_line(8, R"({"t":"snapshot","devices":[]})"));
        conn.wait_closed();
    });
    Timings t = quick();
    t.poll_interval = 100ms;
    Harness h(agent, t);
    // A closed request queue does not end the connection.
    h.drop_requests();

    // Connected carries the agent version and the privilege flag from the welcome.
    EXPECT_EQ(h.expect<events::Connected>(), (events::Connected{"0.4.3", true}));
    // The ok to the subscription produces no event.
    EXPECT_EQ(h.expect<events::Snapshot>(), events::Snapshot{});
    EXPECT_EQ(h.expect<events::Status>(),
              events::Status{std::get<payload::ServiceStatus>(response_body(kStatus))});
    EXPECT_EQ(h.expect<events::ShutdownNotice>(), events::ShutdownNotice{});
    EXPECT_EQ(h.expect<events::Push>(), events::Push{push_body(kPush)});
    EXPECT_EQ(h.expect<events::Snapshot>(), events::Snapshot{});
    h.finish();
    EXPECT_GE(first_poll_ms.load(), 100);
}

TEST(ClientsStream, OwnerRequestsAndTheirAnswers) {
    // Captures the client's log records for the checks at the end.
    log::Capture logs;
    const config::ConfigPatch patch{"0011223344556677", std::nullopt, std::nullopt, std::nullopt};
    config::SnmpTargetPatch target;
    target.host = "10.0.0.5";
    target.port = 1161;
    auto encoded = [](std::uint64_t id, message::Request req) {
        return codec::encode_line(message::RequestMessage{id, std::move(req)}).value();
    };

    FakeAgent agent([&](Conn& conn, int index) {
        if (index > 0) return;
        expect_opening(conn);
        // Answers the client did not ask for, or cannot use.
        conn.line(response_line(1, R"({"t":"denied","reason":1})"));
        conn.line("garbage");
        conn.line("  \t");
        conn.line(kWelcome);
        conn.line(response_line(99, R"({"t":"snapshot","devices":[]})"));
        conn.line(response_line(98, R"({"t":"error","message":"stray"})"));
        conn.line(response_line(2, R"({"t":"config_raw","json":"{}"})"));
        conn.line(response_line(3, R"({"t":"ok_with_warning","message":"odd"})"));
        conn.line(kPush);

        struct Exchange {
            std::uint64_t id;
            std::string request;
            std::string answer;
        };
        // The owner requests get ids 5 onward in the order sent. Refresh becomes ids 12 and 13, a
        // snapshot and a status read without the shutdown notice.
        const std::vector<Exchange> exchanges = {
            {5, request_line(5, R"({"t":"send_command","device_uid":"ups-1","kind":4})"),
             R"({"t":"ok"})"},
            {6, request_line(6, R"({"t":"send_command","device_uid":"ups-2","kind":9})"),
             R"({"t":"error","message":"device busy"})"},
            {7, request_line(7, R"({"t":"enroll","blob":"UPS1SECRET"})"),
             R"({"t":"ok_with_warning","message":"cloud slow"})"},
            {8, encoded(8, message::SetConfig{patch}), R"({"t":"ok"})"},
            {9, encoded(9, message::TestSnmpTarget{target, "0011223344556677"}),
             std::string(kProbe)},
            {10, request_line(10, R"({"t":"shutdown_defer","episode":7})"), R"({"t":"ok"})"},
            {11, request_line(11, R"({"t":"shutdown_ignore","episode":8})"),
             R"({"t":"denied","reason":1})"},
            {12, request_line(12, R"({"t":"get_snapshot"})"), R"({"t":"snapshot","devices":[]})"},
            {13, request_line(13, R"({"t":"get_service_status"})"), std::string(kStatus)},
            {14, request_line(14, R"({"t":"get_config_view"})"), std::string(kView)},
        };
        for (const auto& x : exchanges) {
            EXPECT_EQ(conn.read_line(), x.request);
            conn.line(response_line(x.id, x.answer));
        }
        conn.wait_closed();
    });
    Harness h(agent, quick());

    h.expect<events::Connected>();
    EXPECT_EQ(h.expect<events::RequestFailed>(),
              (events::RequestFailed{RequestKind::Subscribe, std::nullopt,
                                     "subscribing to updates: not enough privileges"}));
    EXPECT_EQ(h.expect<events::Snapshot>(), events::Snapshot{});  // id 99, never used
    EXPECT_EQ(h.expect<events::Push>(), events::Push{push_body(kPush)});

    // Queued in order, and the agent answers them one by one, so the events are checked in the
    // same order.
    h.request(requests::SendCommand{"ups-1", 4});
    h.request(requests::SendCommand{"ups-2", 9});
    h.request(requests::Enroll{"UPS1SECRET"});
    h.request(requests::SetConfig{patch});
    h.request(requests::TestSnmp{target, "0011223344556677"});
    h.request(requests::ShutdownAnswer{7, true});
    h.request(requests::ShutdownAnswer{8, false});
    h.request(requests::Refresh{});
    h.request(requests::GetConfigView{});

    EXPECT_EQ(h.expect<events::CommandDone>(), (events::CommandDone{"ups-1", 4}));
    EXPECT_EQ(h.expect<events::RequestFailed>(),
              (events::RequestFailed{RequestKind::Command, CommandRef{"ups-2", 9}, "device busy"}));
    EXPECT_EQ(h.expect<events::Enrolled>(), events::Enrolled{"cloud slow"});
    EXPECT_EQ(h.expect<events::ConfigSaved>(), events::ConfigSaved{});
    EXPECT_EQ(h.expect<events::SnmpProbeDone>(),
              (events::SnmpProbeDone{"10.0.0.5", 1161,
                                     std::get<config::SnmpProbeResult>(response_body(kProbe))}));
    // The ok to the deferral produces nothing; the refusal of the ignore does.
    EXPECT_EQ(h.expect<events::RequestFailed>(),
              (events::RequestFailed{RequestKind::ShutdownAnswer, std::nullopt,
                                     "answering the automatic shutdown: not enough privileges"}));
    EXPECT_EQ(h.expect<events::Snapshot>(), events::Snapshot{});
    h.expect<events::Status>();
    EXPECT_EQ(h.expect<events::ConfigView>(),
              events::ConfigView{std::get<config::ConfigView>(response_body(kView))});
    h.finish();

    // One undecodable record for the garbage line only. Id 98's error is logged as unmatched,
    // while id 99's snapshot became an event. The raw config answering id 2 is logged at debug
    // level without its text, and the warning answering id 3 names ServiceStatus.
    ASSERT_EQ(logs.find("undecodable line from the agent").size(), 1u);
    const auto unmatched = logs.find("unmatched response id");
    ASSERT_EQ(unmatched.size(), 1u);
    EXPECT_EQ(unmatched[0].field("id"), "98");
    const auto unexpected = logs.find("unexpected response variant");
    ASSERT_EQ(unexpected.size(), 1u);
    EXPECT_EQ(unexpected[0].level, log::Level::debug);
    EXPECT_EQ(unexpected[0].field("kind"), "Snapshot");
    EXPECT_EQ(unexpected[0].field("other").value_or("").find("{}"), std::string::npos)
        << "the configuration text was logged";
    const auto warned = logs.find("ok with warning for a request that has no handler for it");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("kind"), "ServiceStatus");
    // Every record comes from the client's log target, and no field carries the enrollment blob.
    for (const auto& record : logs.records()) {
        EXPECT_EQ(record.target, "ambrix_ipc::client");
        for (const auto& [name, value] : record.fields) {
            EXPECT_EQ(value.find("UPS1SECRET"), std::string::npos) << record.message;
        }
    }
}

TEST(ClientsStream, SilentAgentFailsEveryRequestAfterTheLimit) {
    FakeAgent agent([](Conn& conn, int index) {
        if (index > 0) return;
        conn.read_line();
        conn.line(kWelcome);
        conn.wait_closed();
    });
    // Requests expire after 40 ms while polls come every 150 ms. The four opening requests fail
    // first, then each poll round fails three, all on the one accepted connection.
    Timings t = quick();
    t.request_limit = 40ms;
    t.poll_interval = 150ms;
    Harness h(agent, t);
    h.expect<events::Connected>();

    auto failed_kinds = [&](int n) {
        std::vector<RequestKind> kinds;
        for (int i = 0; i < n; ++i) {
            auto failed = h.expect<events::RequestFailed>();
            EXPECT_EQ(failed.message,
                      std::string(label(failed.kind)) + ": no answer within the timeout");
            kinds.push_back(failed.kind);
        }
        // Sorted so the check does not depend on the order in which near-simultaneous timeouts are
        // reported.
        std::sort(kinds.begin(), kinds.end());
        return kinds;
    };
    EXPECT_EQ(failed_kinds(4),
              (std::vector<RequestKind>{RequestKind::Snapshot, RequestKind::ServiceStatus,
                                        RequestKind::Subscribe, RequestKind::ShutdownState}));
    // The polls go on and the connection stays up.
    EXPECT_EQ(failed_kinds(3),
              (std::vector<RequestKind>{RequestKind::Snapshot, RequestKind::ServiceStatus,
                                        RequestKind::ShutdownState}));
    h.request(requests::SendCommand{"ups-1", 2});
    // Polls may expire first.
    std::optional<events::RequestFailed> command;
    // Up to 10 failures are read, to skip poll timeouts that may come before the command's.
    for (int i = 0; i < 10 && !command; ++i) {
        auto failed = h.expect<events::RequestFailed>();
        if (failed.kind == RequestKind::Command) command = failed;
    }
    EXPECT_EQ(command, (events::RequestFailed{
                           RequestKind::Command, CommandRef{"ups-1", 2},
                           "sending a command to the UPS: no answer within the timeout"}));
    // Timeouts never drop the connection: the agent accepted only once.
    EXPECT_EQ(agent.accepted(), 1);
}

TEST(ClientsStream, RestartFailsPendingRequestsThenReconnects) {
    log::Capture logs;
    FakeAgent agent([](Conn& conn, int index) {
        if (index > 1) return;
        expect_opening(conn);
        // The first agent dies in the middle of a line.
        if (index == 0) conn.send(R"({"t":"push","pu)");
        // The second agent sends a whole push and stays until the client closes; any later
        // connection does nothing.
        if (index == 1) {
            conn.line(kPush);
            conn.wait_closed();
        }
    });
    Timings t = quick();
    // A 5 ms backoff makes the reconnect quick.
    t.backoff_base = 5ms;
    Harness h(agent, t);
    h.expect<events::Connected>();
    std::vector<RequestKind> kinds;
    // The four opening requests pending when the first agent died fail with the interruption text
    // rather than a timeout; then the connection is reported Closed.
    for (int i = 0; i < 4; ++i) {
        auto failed = h.expect<events::RequestFailed>();
        EXPECT_EQ(failed.message,
                  std::string(label(failed.kind)) + ": the connection was interrupted");
        kinds.push_back(failed.kind);
    }
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds,
              (std::vector<RequestKind>{RequestKind::Snapshot, RequestKind::ServiceStatus,
                                        RequestKind::Subscribe, RequestKind::ShutdownState}));
    EXPECT_EQ(h.expect<events::Disconnected>(),
              (events::Disconnected{DisconnectClass::Closed, "the connection was closed"}));
    h.expect<events::Connected>();
    h.expect<events::Push>();
    h.finish();
    // The cut push line counts once as undecodable.
    EXPECT_EQ(logs.find("undecodable line from the agent").size(), 1u);
}

TEST(ClientsStream, RequestsWaitForTheNextWelcomedConnection) {
    std::atomic<bool> command_seen{false};
    FakeAgent agent([&](Conn& conn, int index) {
        if (index == 0) {
            conn.read_line();  // no welcome: the handshake fails
            return;
        }
        if (index > 1) return;
        expect_opening(conn);
        EXPECT_EQ(conn.read_line(),
                  request_line(5, R"({"t":"send_command","device_uid":"ups-1","kind":3})"));
        command_seen = true;
        conn.line(response_line(5, R"({"t":"ok"})"));
        conn.wait_closed();
    });
    Timings t = quick();
    t.backoff_base = 5ms;
    Harness h(agent, t);
    // Queued before any connection is welcomed, the command must survive the failed handshake. It
    // is sent as id 5 after the opening requests on the next connection.
    h.request(requests::SendCommand{"ups-1", 3});
    EXPECT_EQ(h.expect<events::Disconnected>().disconnect_class, DisconnectClass::Handshake);
    h.expect<events::Connected>();
    EXPECT_EQ(h.expect<events::CommandDone>(), (events::CommandDone{"ups-1", 3}));
    h.finish();
    EXPECT_TRUE(command_seen.load());
}

TEST(ClientsStream, PartlyReadLineSurvivesLostRaces) {
    log::Capture logs;
    const std::string push(kPush);
    FakeAgent agent([&](Conn& conn, int index) {
        if (index > 0) return;
        expect_opening(conn);
        // The first 20 bytes go alone. With a 5 ms poll interval, the poll timer completes many
        // times during the 100 ms gap.
        conn.send(push.substr(0, 20));
        // Meanwhile the poll timer wins many turns over the unfinished read.
        std::this_thread::sleep_for(100ms);
        conn.send(push.substr(20) + "\n");
        conn.wait_closed();
    });
    Timings t = quick();
    t.poll_interval = 5ms;
    Harness h(agent, t);
    h.expect<events::Connected>();
    // The push decodes intact, so the bytes read before each lost race were kept; no undecodable
    // line was logged.
    EXPECT_EQ(h.expect<events::Push>(), events::Push{push_body(kPush)});
    h.finish();
    EXPECT_TRUE(logs.find("undecodable line from the agent").empty());
}

}  // namespace
