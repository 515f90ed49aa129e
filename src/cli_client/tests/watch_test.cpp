// The watch: what each event of the streaming client shows, and the whole
// command over a real unix socket against a scripted agent that restarts.

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "../../../ipc/tests/clients_fake_agent.hpp"
#include "ambrix_core/runtime/queue.hpp"
#include "ambrix_ipc/codec.hpp"
#include "cli_client/output.hpp"
#include "cli_client/watch.hpp"

namespace ambrix_agent::cli_client::watch {
namespace {

// Builds a state with only a timestamp and flags set, every reading left empty.
ambrix_ipc::payload::DeviceState state_at(std::int64_t ts, std::uint32_t flags) {
    ambrix_ipc::payload::DeviceState s;
    s.ts = ts;
    s.status_flags = flags;
    return s;
}

namespace payload = ambrix_ipc::payload;
namespace message = ambrix_ipc::message;
namespace events = client::events;
using ambrix_ipc::shutdown::ShutdownCause;
using ambrix_ipc::shutdown::ShutdownPhase;
using namespace std::chrono_literals;

// A device view with only the uid and source 1, enough for snapshot comparisons.
payload::DeviceView device(std::string uid) {
    return {std::move(uid), std::nullopt, std::nullopt, std::nullopt, 1, {}, std::nullopt};
}

// Minimal status; the field changes below are measured against it.
payload::ServiceStatus status() {
    payload::ServiceStatus s;
    s.agent_version = "0.4.3";
    s.source = "mock";
    return s;
}

// Unwraps a step expected to give lines; if it ended the command instead, the expectation fails
// and an empty list lets the test go on.
std::vector<WatchItem> items(StepResult r) {
    EXPECT_TRUE(std::holds_alternative<std::vector<WatchItem>>(r));
    if (auto* v = std::get_if<std::vector<WatchItem>>(&r)) return *v;
    return {};
}

// Before any connection has succeeded, a disconnection ends the command: NotRunning gives exit
// status 3 and a failed handshake the protocol-mismatch failure.
TEST(WatchState, FirstFailureEndsTheCommandLaterOnesAreShownOnce) {
    {
        WatchState st;
        auto r = st.step(events::Disconnected{client::DisconnectClass::NotRunning, "refused"});
        ASSERT_TRUE(std::holds_alternative<CliOutcome>(r));
        EXPECT_EQ(std::get<CliOutcome>(r).exit_status(), 3);
        WatchState hs;
        auto h = hs.step(events::Disconnected{client::DisconnectClass::Handshake, "x"});
        EXPECT_EQ(std::get<CliOutcome>(h), CliOutcome::failure(std::string(kProtocolMismatch)));
    }
    // After Connected, snapshots and statuses show only when they differ from the last one shown;
    // a different device order counts as different, so b,a after a,b shows.
    WatchState st;
    EXPECT_EQ(items(st.step(events::Connected{"0.4.3", false})),
              std::vector<WatchItem>{(item::Connected{"0.4.3", false})});
    EXPECT_EQ(items(st.step(events::Snapshot{{{device("a"), device("b")}}})).size(), 1u);
    EXPECT_TRUE(items(st.step(events::Snapshot{{{device("a"), device("b")}}})).empty());
    EXPECT_EQ(items(st.step(events::Snapshot{{{device("b"), device("a")}}})).size(), 1u);  // order
    EXPECT_EQ(items(st.step(events::Status{status()})).size(), 1u);
    // Changes to queued items, last ship time and tick interval alone show nothing, while a change
    // in reachability or in the shutdown status shows.
    auto busier = status();
    busier.buffer_depth = 99;
    busier.last_ship_ts = 5;
    busier.tick_interval_s = 5;
    EXPECT_TRUE(items(st.step(events::Push{busier})).empty());
    auto reachable = status();
    reachable.cloud_reachable = true;
    EXPECT_EQ(items(st.step(events::Push{reachable})), std::vector<WatchItem>{reachable});
    auto armed = reachable;
    armed.shutdown = ambrix_ipc::shutdown::ShutdownStatus{true, "a"};
    EXPECT_EQ(items(st.step(events::Status{armed})).size(), 1u);

    // Samples, events, notices and trouble always show; answers to requests never made do not.
    payload::Sample sample{"a", state_at(1, 1)};
    EXPECT_EQ(items(st.step(events::Push{sample})), std::vector<WatchItem>{sample});
    EXPECT_EQ(items(st.step(events::Push{sample})), std::vector<WatchItem>{sample});
    payload::Event ev{"a", 1, 2, 3};
    EXPECT_EQ(items(st.step(events::Push{ev})), std::vector<WatchItem>{ev});
    ambrix_ipc::shutdown::ShutdownNotice n{
        1, ShutdownPhase::Counting, ShutdownCause::TimeCap, "a", 9, true};
    EXPECT_EQ(items(st.step(events::Push{n})), std::vector<WatchItem>{n});
    // The same notice arriving as an answer rather than a push adds nothing.
    EXPECT_TRUE(items(st.step(events::ShutdownNotice{n})).empty());
    EXPECT_TRUE(items(st.step(events::CommandDone{"a", 1})).empty());
    EXPECT_TRUE(items(st.step(events::Enrolled{})).empty());
    // A failed request becomes a Trouble item whose first part is the label of its request kind.
    EXPECT_EQ(
        items(
            st.step(events::RequestFailed{client::RequestKind::Snapshot, std::nullopt,
                                          "reading the UPS state: no answer within the timeout"})),
        std::vector<WatchItem>{(item::Trouble{
            "reading the UPS state", "reading the UPS state: no answer within the timeout"})});

    // Disconnections: once per class and message; the next connection shows everything again.
    const events::Disconnected closed{client::DisconnectClass::Closed, "the connection was closed"};
    // Closed is shown with reason 4.
    EXPECT_EQ(items(st.step(closed)),
              std::vector<WatchItem>{(item::Disconnected{4, "the connection was closed"})});
    EXPECT_TRUE(items(st.step(closed)).empty());
    // A different class counts as new, so it shows right after another.
    EXPECT_EQ(
        items(st.step(events::Disconnected{client::DisconnectClass::NotRunning, "refused"})).size(),
        1u);
    EXPECT_EQ(items(st.step(events::Connected{"0.4.3", true})).size(), 1u);
    // The Connected before it cleared the remembered disconnection, snapshot and status, so the
    // same closed event, the b,a snapshot and the armed status all show again.
    EXPECT_EQ(items(st.step(closed)).size(), 1u);  // shown again after a connection
    EXPECT_EQ(items(st.step(events::Snapshot{{{device("b"), device("a")}}})).size(), 1u);
    EXPECT_EQ(items(st.step(events::Status{armed})).size(), 1u);

    // A refused subscription ends the command with a failure instead of a Trouble line, since the
    // stream would stay silent.
    auto refused = st.step(events::RequestFailed{client::RequestKind::Subscribe, std::nullopt,
                                                 "subscribing to updates: not enough privileges"});
    EXPECT_EQ(std::get<CliOutcome>(refused),
              CliOutcome::failure("The agent accepted the connection but refused the subscription "
                                  "(subscribing to updates: not enough privileges), so nothing "
                                  "would ever arrive on this stream."));
}

TEST(WatchState, RequestKindTextsAreTheWatchTexts) {
    const std::vector<std::string_view> texts = {"reading the UPS state",
                                                 "reading the diagnostics",
                                                 "subscribing to updates",
                                                 "sending a command to the UPS",
                                                 "connecting to the cloud",
                                                 "reading the configuration",
                                                 "saving the configuration",
                                                 "testing the SNMP target",
                                                 "answering the automatic shutdown",
                                                 "checking the automatic shutdown"};
    // RequestKind values 1 to 10 map to these texts in order; casting each number ties the check
    // to the enumerator values.
    for (std::uint8_t k = 1; k <= 10; ++k) {
        EXPECT_EQ(client::label(static_cast<client::RequestKind>(k)), texts[k - 1]);
    }
}

// ---------------------------------------------------------------- over a socket

using clients_test::Conn;
using clients_test::FakeAgent;

// Encodes a server message as one protocol line; the test takes the encoding to succeed.
std::string server_line(message::ServerMessage m) {
    return *ambrix_ipc::codec::encode_line(m);
}

// Greets, answers the client's four opening requests, then sends `push`.
void serve(Conn& c, const payload::Push& push) {
    auto hello = c.read_line();
    if (!hello) return;
    // Protocol version 1 is accepted by the client; the mismatch test below sends 2.
    c.line(server_line(message::Welcome{1, "0.4.3", false}));
    for (int i = 0; i < 4; ++i) {
        auto line = c.read_line();
        if (!line) return;
        // Stops at the first line it cannot decode, and the client then sees the connection close.
        auto msg = ambrix_ipc::codec::decode_client_line(*line);
        if (!msg) return;
        const auto& req = std::get<message::RequestMessage>(*msg);
        // Requests other than the three named get a plain Ok.
        message::Response res = message::Ok{};
        if (std::holds_alternative<message::GetSnapshot>(req.req)) {
            res = payload::SnapshotPayload{{device("ups-1")}};
        } else if (std::holds_alternative<message::GetServiceStatus>(req.req)) {
            res = status();
        } else if (std::holds_alternative<message::GetShutdownNotice>(req.req)) {
            // An empty notice answer, which adds no shutdown line to the watch.
            res = message::ShutdownNoticeAnswer{};
        }
        c.line(server_line(message::ResponseMessage{req.id, res}));
    }
    // The push goes out only after all four answers, so it lands after the opening lines.
    c.line(server_line(message::PushMessage{push}));
}

// Splits on newlines and keeps only complete lines; a trailing fragment without a newline is
// dropped, so a half-written line is never counted.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// Runs the watch on its own threads until `stop` is called.
struct RunningWatch {
    boost::asio::io_context io;
    // stop sends on the first end of this queue, and the interrupt awaitable in the deps waits on
    // the second, which ends the watch.
    std::pair<ambrix_core::runtime::UnboundedSender<int>,
              ambrix_core::runtime::UnboundedReceiver<int>>
        interrupt = ambrix_core::runtime::unbounded_queue<int>();
    std::future<CliOutcome> outcome;
    std::vector<std::thread> threads;

    RunningWatch(std::string path, bool json) {
        WatchDeps deps;
        deps.opener = [path] { return ambrix_ipc::transport::open_channel_at(path); };
        // A 1 ms backoff makes the reconnect after the agent drops happen almost at once.
        deps.timings.backoff_base = 1ms;
        deps.interrupt = [this]() -> boost::asio::awaitable<void> {
            co_await interrupt.second.async_recv();
        };
        // A fixed clock stamps every line that is not a sample or an event.
        deps.now = [] { return std::int64_t{1740837909}; };
        outcome =
            boost::asio::co_spawn(io, watch_with(json, std::move(deps)), boost::asio::use_future);
        // Three threads run the same io_context, so the watch goes on while the test thread polls
        // the capture.
        for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
    }
    CliOutcome stop() {
        (void)interrupt.first.send(1);
        // Waits for the watch to return its outcome after the interrupt.
        auto r = outcome.get();
        // The client was told to stop: the threads run out of work.
        for (auto& t : threads) t.join();
        return r;
    }
};

// Polls every 5 ms until the capture holds n complete lines, giving up after 20 s.
bool wait_for_lines(const output::Capture& out, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (lines_of(out.out()).size() < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The first connection pushes a sample and returns, which closes the socket; the watch reports the
// disconnection and reconnects, and the second connection pushes an event and stays open until the
// client closes it.
TEST(WatchCommand, FollowsTheAgentAcrossARestartUntilInterrupted) {
    output::Capture out;
    FakeAgent agent([](Conn& c, int index) {
        if (index == 0) {
            serve(c, payload::Sample{"ups-1", state_at(1740837000, 0x11)});
            return;  // the service goes away
        }
        serve(c, payload::Event{"ups-1", 1, 2, 1740837005});
        c.wait_closed();
    });
    RunningWatch w(agent.path(), false);
    // Nine lines: four from the first connection, the disconnection, and four from the second; the
    // opening lines repeat because a new connection shows everything again.
    ASSERT_TRUE(wait_for_lines(out, 9)) << out.out();
    EXPECT_EQ(w.stop(), CliOutcome::success());
    const auto lines = lines_of(out.out());
    // The sample has no charge or runtime, so its line stops after the flags; it and the event are
    // stamped with their own ts, 909 s and 904 s before now.
    const std::vector<std::string> expected = {
        "2025-03-01T14:05:09Z  connected to ambrix-agent 0.4.3 (unprivileged session)",
        "2025-03-01T14:05:09Z  watching 1 UPS: ups-1",
        "2025-03-01T14:05:09Z  agent 0.4.3: not enrolled; cloud not reachable; source mock",
        "2025-03-01T13:50:00Z  ups-1: on mains, charging",
        "2025-03-01T14:05:09Z  DISCONNECTED - the connection ended (the connection was closed). "
        "This stream is not live; whatever the agent reports meanwhile is lost. Reconnecting.",
        "2025-03-01T14:05:09Z  connected to ambrix-agent 0.4.3 (unprivileged session)",
        "2025-03-01T14:05:09Z  watching 1 UPS: ups-1",
        "2025-03-01T14:05:09Z  agent 0.4.3: not enrolled; cloud not reachable; source mock",
        "2025-03-01T13:50:05Z  ups-1 EVENT: switched to battery (warning)",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(out.err(), "");
}

// In JSON mode each item is one object per line: connected, snapshot, status, then the event at
// index 3.
TEST(WatchCommand, JsonLinesAndHostileTexts) {
    output::Capture out;
    FakeAgent agent([](Conn& c, int) {
        serve(c, payload::Event{"ups\x1b[31m", 4, 3, 7});
        c.wait_closed();
    });
    RunningWatch w(agent.path(), true);
    ASSERT_TRUE(wait_for_lines(out, 4)) << out.out();
    EXPECT_EQ(w.stop(), CliOutcome::success());
    const auto lines = lines_of(out.out());
    EXPECT_EQ(
        lines[0],
        R"({"ts":1740837909,"event":{"t":"connected","agent_version":"0.4.3","privileged":false}})");
    EXPECT_EQ(
        lines[3],
        R"({"ts":7,"event":{"t":"event","device_uid":"ups\u001b[31m","event_type":4,"severity":3,"ts":7}})");
    EXPECT_EQ(out.out().find('\x1b'), std::string::npos);
}

// With no socket at the path the first attempt fails and the command ends as unreachable without
// printing anything; the interrupt never fires, so only the watch itself can finish the future,
// and run_for bounds the wait at 20 s.
TEST(WatchCommand, NoServiceOrAWrongGreetingEndsAtOnce) {
    {
        clients_test::TempDir dir;
        WatchDeps deps;
        const auto path = dir.path() + "/agent.sock";
        deps.opener = [path] { return ambrix_ipc::transport::open_channel_at(path); };
        deps.interrupt = []() -> boost::asio::awaitable<void> {
            ambrix_core::runtime::CancelToken never;
            // A token nothing ever cancels, so this interrupt never completes.
            co_await never.cancelled();
        };
        output::Capture out;
        boost::asio::io_context io;
        auto f = boost::asio::co_spawn(io, watch_with(false, deps), boost::asio::use_future);
        io.run_for(20s);
        ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
        EXPECT_EQ(f.get(), CliOutcome::unreachable(std::string(kNotAnswering)));
        EXPECT_EQ(out.out(), "");
    }
    {
        // A welcome with protocol version 2 is rejected as a mismatch, ending the command.
        FakeAgent agent([](Conn& c, int) {
            (void)c.read_line();
            c.line(
                R"({"t":"welcome","protocol_version":2,"agent_version":"9","privileged":false})");
            c.wait_closed();
        });
        WatchDeps deps;
        deps.opener = [path = agent.path()] {
            return ambrix_ipc::transport::open_channel_at(path);
        };
        deps.interrupt = []() -> boost::asio::awaitable<void> {
            ambrix_core::runtime::CancelToken never;
            co_await never.cancelled();
        };
        output::Capture out;
        boost::asio::io_context io;
        auto f = boost::asio::co_spawn(io, watch_with(false, deps), boost::asio::use_future);
        io.run_for(20s);
        ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
        EXPECT_EQ(f.get(), CliOutcome::failure(std::string(kProtocolMismatch)));
    }
}

}  // namespace
}  // namespace ambrix_agent::cli_client::watch
