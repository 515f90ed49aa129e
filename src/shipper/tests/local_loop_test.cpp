// The sampling loop and the shutdown protection it drives, with a scripted source, a manual
// clock (simulated time), the real supervisor, shared state and an in-memory SQLite outbox.

#include "shipper/local_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ambrix_core/log.hpp"
#include "buffer/sqlite.hpp"
#include "shipper/tests/sim_support.hpp"

namespace ambrix_agent::shipper {
namespace {

namespace asio = boost::asio;
namespace json = ambrix_core::json;
namespace log = ambrix_core::log;
namespace rt = ambrix_core::runtime;
using ambrix_ipc::payload::Event;
using ambrix_ipc::payload::Push;
using ambrix_ipc::payload::Sample;
using ambrix_ipc::shutdown::ShutdownNotice;
using ambrix_ipc::shutdown::ShutdownPhase;
using ipc_server::backend::SharedState;
using ipc_server::backend::ShutdownAnswer;
using ipc_server::backend::ShutdownNoticeQuery;
using ipc_server::backend::ShutdownSettings;
using ::testing::ElementsAre;
using testing::FakeHalt;
using testing::ManualClock;
using testing::run_for;
using testing::run_sim;
using testing::ScriptedSource;

constexpr std::uint32_t kOnline = 0x1;
constexpr std::uint32_t kOnBattery = 0x2;
constexpr std::uint32_t kLowBattery = 0x4;

// ---------------------------------------------------------------- the pure parts

TEST(StatusEventsTest, TransitionsInTableOrder) {
    using P = std::pair<std::uint8_t, std::uint8_t>;
    struct Case {
        std::uint32_t from, to;
        std::vector<P> events;
    };
    const Case cases[] = {
        {0x1, 0x2, {{1, 2}}},                  // on battery
        {0x2, 0x1, {{2, 1}}},                  // back on mains
        {0x2, 0x6, {{3, 3}}},                  // low battery added
        {0x6, 0x1, {{2, 1}}},                  // low battery cleared: nothing of its own
        {0x1, 0x8, {{5, 2}}},                  // replace battery
        {0x8, 0x0, {}},                        // cleared: nothing
        {0x0, 0x240, {{9, 2}, {4, 3}}},        // overload before alarm
        {0x40, 0x0, {{10, 1}}},                // overload cleared
        {0x200, 0x0, {}},                      // alarm cleared: nothing
        {0x1, 0x1 | 0x10 | 0x80 | 0x100, {}},  // other bits
        {0x0, 0x24e, {{1, 2}, {3, 3}, {5, 2}, {9, 2}, {4, 3}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detect_status_events(c.from, c.to), c.events)
            << std::hex << c.from << "->" << c.to;
}

TEST(SampleIntervalTest, ThirtySecondsUnenrolledElseTheClampedHeartbeat) {
    SamplingTimings timings;
    LocalState unenrolled;
    EXPECT_EQ(unenrolled.sample_interval(timings), 30s);
    const std::pair<Clock::duration, Clock::duration> cases[] = {
        {1s, 2s}, {2s, 2s}, {2500ms, 2500ms}, {10s, 10s}, {30s, 30s}, {120s, 30s}, {0s, 2s}};
    for (const auto& [heartbeat, expected] : cases) {
        auto [tx, rx] = rt::watch_channel<HeartbeatInterval>(heartbeat);
        auto [dtx, drx] = rt::watch_channel<DisabledDevices>({});
        LocalState st;
        st.telemetry.emplace(Telemetry{nullptr, std::move(rx), std::move(drx)});
        EXPECT_EQ(st.sample_interval(timings), expected) << heartbeat.count();
    }
}

TEST(SnapshotDueTest, OncePerWholeHeartbeatAndRecordedWhenDue) {
    auto [tx, rx] = rt::watch_channel<HeartbeatInterval>(60s);
    auto [dtx, drx] = rt::watch_channel<DisabledDevices>({});
    Telemetry t{nullptr, std::move(rx), std::move(drx)};
    EXPECT_TRUE(t.snapshot_due("a", 1000, 60s));
    EXPECT_FALSE(t.snapshot_due("a", 1030, 60s));
    EXPECT_TRUE(t.snapshot_due("b", 1030, 60s));  // per device
    EXPECT_FALSE(t.snapshot_due("a", 1059, 60s));
    EXPECT_TRUE(t.snapshot_due("a", 1060, 60s));
    EXPECT_TRUE(t.snapshot_due("a", 1061, 1500ms));  // whole seconds of the interval: 1
    EXPECT_FALSE(t.snapshot_due("a", 900, 60s));     // the clock went back: signed comparison
}

TEST(DeviceViewsTest, OneViewPerDeclarationWithoutState) {
    model::DeviceDecl a;
    a.device_uid = "a";
    a.source = 2;
    a.vendor = "V";
    a.serial_raw = "S1";
    a.capabilities = std::vector<std::string>{"x"};
    model::DeviceDecl b;
    b.device_uid = "b";
    auto views = device_views({a, b});
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0].device_uid, "a");
    EXPECT_EQ(views[0].serial, "S1");
    EXPECT_EQ(views[0].source, 2);
    EXPECT_EQ(views[0].capabilities, std::vector<std::string>{"x"});
    EXPECT_EQ(views[0].state, std::nullopt);
    EXPECT_TRUE(views[1].capabilities.empty());
}

// ---------------------------------------------------------------- the loop in simulated time

// One loop with its surroundings.
struct Harness {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<SharedState> shared = SharedState::create();
    std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>(clock);
    std::shared_ptr<FakeHalt> halt = std::make_shared<FakeHalt>();
    std::shared_ptr<buffer::sqlite::SqliteBuffer> outbox;
    rt::CancelToken token;
    SamplingTimings timings;

    rt::WatchSender<HeartbeatInterval> heartbeat_tx =
        rt::watch_channel<HeartbeatInterval>(30s).first;
    rt::WatchSender<DisabledDevices> disabled_tx = rt::watch_channel<DisabledDevices>({}).first;
    std::optional<ipc_server::backend::ShutdownAnswerSender> answer_tx;
    std::optional<rt::UnboundedSender<ShutdownNoticeQuery>> query_tx;
    std::optional<rt::UnboundedSender<RunParts>> runs_tx;

    std::optional<Protector> protector;
    std::future<void> done;
    std::vector<Push> pushes;
    // Declared last, so destroyed first: a read the loop abandoned may still wait on the clock,
    // and its frame must go while the clock and everything else it refers to still exist.
    asio::io_context io;

    Harness() { halt->clock = clock; }

    void arm_shutdown(std::uint32_t countdown_s = 60, std::uint32_t max_min = 10) {
        ShutdownSettings s;
        s.enabled = true;
        s.mains_device_id = "ups-1";
        s.countdown_s = countdown_s;
        s.max_on_battery_min = max_min;
        shared->set_shutdown_settings(s);
    }

    // The parts of a run: enrolled runs get an in-memory outbox.
    RunParts parts(bool enrolled) {
        std::optional<Telemetry> telemetry;
        if (enrolled) {
            outbox = *buffer::sqlite::SqliteBuffer::open_in_memory(10000, 5000);
            telemetry.emplace(Telemetry{outbox, heartbeat_tx.subscribe(), disabled_tx.subscribe()});
        }
        return RunParts{source, std::move(telemetry)};
    }

    // Starts the loop on the parts of one run.
    void start(bool enrolled) {
        protector.emplace(shutdown::supervisor::Supervisor(
                              shared->shutdown_settings_rx(), halt,
                              std::make_shared<shutdown::halt::DiscardingRecorder>()),
                          shared, nullptr, clock, timings);
        auto [atx, arx] = ipc_server::backend::shutdown_answer_queue();
        auto [qtx, qrx] = rt::unbounded_queue<ShutdownNoticeQuery>();
        auto [rtx, rrx] = rt::unbounded_queue<RunParts>();
        answer_tx.emplace(std::move(atx));
        query_tx.emplace(std::move(qtx));
        runs_tx.emplace(std::move(rtx));
        asio::co_spawn(io, collect_pushes(shared->subscribe_pushes()), asio::detached);
        done = asio::co_spawn(io,
                              local_loop(shared, *protector, parts(enrolled), token, std::move(rrx),
                                         std::move(arx), std::move(qrx)),
                              asio::use_future);
    }

    asio::awaitable<void> collect_pushes(rt::BroadcastReceiver<Push> rx) {
        for (;;) {
            auto p = co_await rx.async_recv();
            if (p)
                pushes.push_back(std::move(*p));
            else if (std::holds_alternative<rt::Closed>(p.error()))
                co_return;
        }
    }

    void advance(Clock::duration d) { run_for(io, *clock, d); }

    void stop() {
        token.cancel();
        run_sim(io, *clock, 60s, [&] {
            return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
        run_for(io, *clock, 24h);  // reads abandoned by the loop finish too
        done.get();
    }

    std::vector<buffer::BufferedItem> items(std::uint8_t kind) {
        std::vector<buffer::BufferedItem> out;
        auto rows = outbox->peek_batch(100000);
        for (auto& r : *rows)
            if (r.kind == kind) out.push_back(std::move(r));
        return out;
    }
    template <class T>
    std::vector<T> pushed() const {
        std::vector<T> out;
        for (const auto& p : pushes)
            if (const auto* v = std::get_if<T>(&p)) out.push_back(*v);
        return out;
    }
    std::vector<ShutdownPhase> phases() const {
        std::vector<ShutdownPhase> out;
        for (const auto& n : pushed<ShutdownNotice>())
            if (out.empty() || out.back() != n.phase) out.push_back(n.phase);
        return out;
    }
};

class SamplingTest : public ::testing::Test, public Harness {};

TEST_F(SamplingTest, NotEnrolledPassesEvery30sAndWatchesEvery2sDuringAnEpisode) {
    source->add("ups-1");
    arm_shutdown();
    start(false);
    advance(95s);
    EXPECT_THAT(source->passes(), ElementsAre(0, 30, 60, 90));
    EXPECT_THAT(source->reads("ups-1"), ElementsAre(0, 30, 60, 90));  // no watch reads

    source->device("ups-1").flags = kOnBattery;
    advance(30s);  // the pass at 120 opens the episode; watch steps follow every 2 s
    const auto& reads = source->reads("ups-1");
    EXPECT_THAT(std::vector<double>(reads.begin() + 4, reads.end()), ElementsAre(120, 122, 124));
    stop();
}

TEST_F(SamplingTest, EnrolledPassesFollowTheHeartbeatAndQueueSnapshotsOncePerHeartbeat) {
    source->add("ups-1");
    source->add("ups-2");
    heartbeat_tx.send_replace(10s);
    start(true);
    advance(35s);
    EXPECT_THAT(source->passes(), ElementsAre(0, 10, 20, 30));
    EXPECT_EQ(items(1).size(), 2u);  // each replaced by the next: one unsent per device
    auto table = [&] {
        auto read = [](std::shared_ptr<SharedState> s)
            -> asio::awaitable<std::vector<ambrix_ipc::payload::DeviceView>> {
            auto g = co_await s->devices.read();
            co_return *g;
        };
        return asio::co_spawn(io, read(shared), asio::use_future);
    };
    auto t = table();
    advance(0s);
    auto views = t.get();
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[1].device_uid, "ups-2");
    ASSERT_TRUE(views[1].state);
    EXPECT_EQ(views[1].state->ts, ManualClock::kUnixStart + 30);
    EXPECT_EQ(views[1].state->battery_runtime_s, 1200u);
    EXPECT_EQ(pushed<Sample>().size(), 8u);

    // 120 s heartbeat: passes every 30 s, a snapshot every 4th pass. The change applies from the
    // pass after the next.
    heartbeat_tx.send_replace(120s);
    outbox->remove({items(1)[0].idempotency_key, items(1)[1].idempotency_key});
    advance(240s);
    EXPECT_THAT(std::vector<double>(source->passes().begin() + 4, source->passes().end()),
                ElementsAre(40, 70, 100, 130, 160, 190, 220, 250));
    // Snapshots were last queued at 30; the next due at 150 (the pass at 160) only.
    auto snaps = items(1);
    ASSERT_EQ(snaps.size(), 2u);
    EXPECT_EQ(*snaps[0].ts_device,
              ambrix_core::rfc3339::format_unix(ManualClock::kUnixStart + 160));
    EXPECT_TRUE(snaps[0].payload.find("metrics")->find("status_flags"));

    heartbeat_tx.send_replace(1s);  // 2 s passes after the pass at 280
    advance(31s);
    EXPECT_THAT(std::vector<double>(source->passes().begin() + 12, source->passes().end()),
                ElementsAre(280, 282, 284, 286, 288, 290, 292, 294, 296, 298, 300, 302, 304, 306));
    stop();
}

// A run starts on 30 s; the cloud's first interval, arriving after the first pass, moves the
// pending pass forward (never back); later changes apply from the next pass.
TEST(SamplingFirstIntervalTest, TheCloudsFirstIntervalMovesThePendingPassForward) {
    struct Case {
        const char* name;
        Clock::duration at;
        Clock::duration first;
        std::vector<double> passes;  // by 13 s
        Clock::duration until;       // a 1 s interval is published at 13 s
        std::vector<double> then;
    };
    const std::vector<Case> cases = {
        {"2 s just after the first pass",
         100ms,
         2s,
         {0, 2, 4, 6, 8, 10, 12},
         15s,
         {0, 2, 4, 6, 8, 10, 12, 14}},
        {"5 s once its pass is overdue", 7s, 5s, {0, 7, 12}, 17500ms, {0, 7, 12, 17}},
        {"60 s: the pass stays at 30", 1s, 60s, {0}, 31s, {0, 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness t;
        t.source->add("ups-1");
        t.start(true);
        t.advance(c.at);
        t.heartbeat_tx.send_replace(c.first);
        t.advance(13s - c.at);
        EXPECT_EQ(t.source->passes(), c.passes);
        t.heartbeat_tx.send_replace(1s);
        t.advance(c.until - 13s);
        EXPECT_EQ(t.source->passes(), c.then);
        t.stop();
    }
}

TEST_F(SamplingTest, StatusChangesMakeEventsAndItemsExceptForDisabledDevices) {
    source->add("ups-1");
    source->add("ups-2");
    disabled_tx.send_replace({"ups-2"});
    start(true);
    advance(1s);  // first readings: no events
    EXPECT_TRUE(pushed<Event>().empty());
    EXPECT_EQ(pushed<Sample>().size(), 2u);  // a disabled device is still read and shown

    source->device("ups-1").flags = kOnBattery;
    source->device("ups-2").flags = kOnBattery;
    advance(30s);
    auto events = pushed<Event>();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (Event{"ups-1", 1, 2, ManualClock::kUnixStart + 30}));
    EXPECT_EQ(events[1].device_uid, "ups-2");  // a disabled device still makes local events

    auto kind2 = items(2);
    ASSERT_EQ(kind2.size(), 1u);  // none for the disabled device
    EXPECT_EQ(kind2[0].device_uid, "ups-1");
    const auto& payload = kind2[0].payload;
    EXPECT_EQ(payload.find("type")->as_u64(), 1u);
    EXPECT_EQ(payload.find("severity")->as_u64(), 2u);
    EXPECT_EQ(*payload.find("payload"), *json::parse(R"({"from":1,"to":2})"));
    for (const auto& s : items(1)) EXPECT_EQ(s.device_uid, "ups-1");  // no snapshot of ups-2
    stop();
}

TEST_F(SamplingTest, ReadsRunConcurrentlyAndASilentDeviceIsSkippedAfter15s) {
    source->add("slow-1", {.flags = kOnline, .delay = 10s});
    source->add("slow-2", {.flags = kOnline, .delay = 10s});
    source->add("stuck", {.flags = kOnline, .delay = 1h, .uncancellable = true});
    start(false);
    advance(1s);
    EXPECT_TRUE(pushed<Sample>().empty());
    advance(10s);  // both 10 s reads done together; the pass still waits for the stuck one
    EXPECT_TRUE(pushed<Sample>().empty());
    advance(5s);  // the 15 s limit: the pass ends without the stuck device
    auto samples = pushed<Sample>();
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].device_uid, "slow-1");
    EXPECT_EQ(samples[1].device_uid, "slow-2");
    // The next pass comes 30 s after the end of this one.
    advance(30s);
    EXPECT_THAT(source->passes(), ElementsAre(0, 45));
    stop();
}

TEST_F(SamplingTest, ADeviceThatMissesAReadKeepsItsFlagsUntilTheNextReading) {
    source->add("ups-1");
    start(false);
    advance(1s);
    source->device("ups-1").flags = std::nullopt;  // no snapshot
    advance(30s);
    source->device("ups-1").flags = kOnBattery;
    advance(30s);
    auto events = pushed<Event>();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event_type, 1);
    EXPECT_EQ(events[0].ts, ManualClock::kUnixStart + 60);
    stop();
}

// A listing past its limit is no list: the table keeps the UPS and its last reading (on battery)
// for `status`, until a listing in time takes over again.
TEST_F(SamplingTest, AListingPastItsLimitKeepsTheTableAndItsLastReading) {
    source->add("ups-1", {.flags = kOnBattery});
    start(false);
    auto table = [&] {
        auto read = [](std::shared_ptr<SharedState> s)
            -> asio::awaitable<std::vector<ambrix_ipc::payload::DeviceView>> {
            auto g = co_await s->devices.read();
            co_return *g;
        };
        auto f = asio::co_spawn(io, read(shared), asio::use_future);
        advance(0s);
        return f.get();
    };
    advance(1s);
    source->list_delay = 1h;
    advance(60s);  // the pass at 30 s gives up its listing at 45 s; the next comes at 75 s
    EXPECT_THAT(source->passes(), ElementsAre(0, 30));
    auto views = table();
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].device_uid, "ups-1");
    ASSERT_TRUE(views[0].state);
    EXPECT_EQ(views[0].state->ts, ManualClock::kUnixStart);
    EXPECT_EQ(views[0].state->status_flags, kOnBattery);

    source->list_delay = 0s;
    source->device("ups-1").flags = kOnline;
    advance(30s);
    views = table();
    ASSERT_EQ(views.size(), 1u);
    ASSERT_TRUE(views[0].state);
    EXPECT_EQ(views[0].state->ts, ManualClock::kUnixStart + 75);
    EXPECT_EQ(views[0].state->status_flags, kOnline);
    stop();
}

TEST_F(SamplingTest, CancellationCutsThePassAndIsLoggedOnce) {
    log::Capture capture;
    source->add("ups-1", {.flags = kOnline, .delay = 5s});
    start(false);
    advance(1s);  // inside the first pass
    token.cancel();
    advance(0s);
    // A slow source holds no stop: the pass ends with the read unanswered.
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(pushed<Sample>().empty());
    done.get();
    EXPECT_EQ(capture.find("shutdown requested; stopping the local loop").size(), 1u);
    EXPECT_THAT(source->passes(), ElementsAre(0));
}

// ---------------------------------------------------------------- shutdown protection

// Simulated seconds from the start of the countdown to the power-off, for a few schedules.
TEST_F(SamplingTest, ACountdownRunsOutOnTimeWhateverTheIntervalAndTheUps) {
    struct Case {
        const char* name;
        std::optional<Clock::duration> heartbeat;  // none: not enrolled (30 s passes)
        Clock::duration stuck_after_countdown;     // the UPS stops answering (0: it answers)
        Clock::duration read_time = 0s;            // how long every read takes
    };
    const Case cases[] = {
        {"not enrolled", std::nullopt, 0s},
        {"2 s interval", 2s, 0s},
        {"1 s heartbeat", 1s, 0s},
        {"10 s interval", 10s, 0s},
        {"UPS silent, 30 s passes", std::nullopt, 1h},
        {"UPS silent, 2 s interval", 2s, 1h},
        // A USB poll waits for an interrupt report, so steps come 2.7 s apart.
        {"slow UPS, 2 s interval", 2s, 0s, 700ms},
        {"slow UPS, 30 s passes", std::nullopt, 0s, 700ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness t;  // a fresh loop per case; ups-1 starts its countdown at once
        t.source->add("ups-1", {.flags = kOnBattery | kLowBattery, .delay = c.read_time});
        t.source->add("other", {.flags = kOnline, .delay = c.read_time});
        t.arm_shutdown(20);
        if (c.heartbeat) t.heartbeat_tx.send_replace(*c.heartbeat);
        t.start(c.heartbeat.has_value());
        t.advance(1s);
        ASSERT_EQ(t.phases(), std::vector<ShutdownPhase>{ShutdownPhase::Counting});
        const auto deadline = t.pushed<ShutdownNotice>()[0].deadline_ts;
        EXPECT_EQ(deadline, ManualClock::kUnixStart + 20);
        if (c.stuck_after_countdown > 0s) {
            t.source->device("ups-1").delay = c.stuck_after_countdown;
            t.source->device("ups-1").uncancellable = true;
            t.source->device("other").delay = c.stuck_after_countdown;
        }
        t.advance(40s);
        ASSERT_EQ(t.halt->at.size(), 1u);
        EXPECT_GE(t.halt->at[0], 20);
        // The loop wakes at the deadline, which counts whole seconds: at most one late.
        EXPECT_LE(t.halt->at[0], 21);
        EXPECT_EQ(t.phases().back(), ShutdownPhase::Expired);
        t.stop();
    }
}

// Watch steps keep their 2 s schedule while a local client polls the notice, and the deadline
// has a fresh reading of its own: mains seen then cancel the countdown; on battery, or no
// answer within the short final read, runs it out within 2 s.
TEST_F(SamplingTest, TheDeadlineTakesAFreshReadingOfTheUps) {
    struct Case {
        const char* name;
        bool polling;                               // a client asks for the notice every 0.5 s
        std::optional<Clock::duration> mains_back;  // since the countdown started
        bool hangs_at_deadline;                     // the UPS stops answering after 9 s
        bool expires;
    };
    const Case cases[] = {
        {"polled, mains back 4 s before the deadline", true, 6s, false, false},
        {"mains back 0.5 s before the deadline", false, 9500ms, false, false},
        {"polled, mains back 0.5 s before the deadline", true, 9500ms, false, false},
        {"mains still absent", false, std::nullopt, false, true},
        {"polled, mains still absent", true, std::nullopt, false, true},
        {"the read at the deadline hangs", false, std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness t;  // not enrolled: the next pass is 30 s away
        // A USB poll takes a while: an instant read would hide a read limit of nothing.
        t.source->add("ups-1", {.flags = kOnBattery | kLowBattery, .delay = 200ms});
        t.arm_shutdown(10);
        t.start(false);
        int answered = 0;
        bool polling = c.polling;
        auto poll = [&]() -> asio::awaitable<void> {
            while (polling) {
                co_await t.clock->sleep_until(t.clock->now() + 500ms);
                auto [tx, rx] = rt::oneshot<std::optional<ShutdownNotice>>();
                if (!t.query_tx->send(ShutdownNoticeQuery{std::move(tx)})) co_return;
                if (co_await rx.recv()) ++answered;
            }
        };
        asio::co_spawn(t.io, poll(), asio::detached);

        if (c.mains_back) {
            t.advance(*c.mains_back);
            t.source->device("ups-1").flags = kOnline;
            t.advance(14s - *c.mains_back);
        } else if (c.hangs_at_deadline) {
            t.advance(9s);
            t.source->device("ups-1").delay = 1h;
            t.source->device("ups-1").uncancellable = true;
            t.advance(5s);
        } else {
            t.advance(14s);
        }
        auto reads = t.source->reads("ups-1");
        reads.resize(std::min<std::size_t>(reads.size(), 4));
        const auto near = [](double v) { return ::testing::DoubleNear(v, 1e-6); };
        EXPECT_THAT(reads, ElementsAre(0, near(2.2), near(4.2), near(6.2)));
        if (c.polling) {
            EXPECT_GE(answered, 25);
        }
        if (c.expires) {
            ASSERT_EQ(t.halt->at.size(), 1u);
            EXPECT_GE(t.halt->at[0], 10);
            EXPECT_LE(t.halt->at[0], 12);
            EXPECT_EQ(t.phases().back(), ShutdownPhase::Expired);
        } else {
            EXPECT_TRUE(t.halt->at.empty());
            EXPECT_EQ(t.phases().back(), ShutdownPhase::Cancelled);
            t.advance(30s);
            EXPECT_TRUE(t.halt->at.empty());
        }
        polling = false;
        t.stop();
    }
}

// A UPS that hangs early in a long countdown holds no local client's notice query: queries are
// answered while the reads wait, and the reads still end within their limit.
TEST_F(SamplingTest, AHungUpsHoldsNoNoticeQuery) {
    source->add("ups-1", {.flags = kOnBattery | kLowBattery, .delay = 200ms});
    arm_shutdown(120);
    start(false);
    advance(1s);
    ASSERT_EQ(phases(), std::vector<ShutdownPhase>{ShutdownPhase::Counting});
    source->device("ups-1").delay = 1h;
    source->device("ups-1").uncancellable = true;

    Clock::duration longest{};
    int answered = 0;
    bool polling = true;
    auto poll = [&]() -> asio::awaitable<void> {
        while (polling) {
            co_await clock->sleep_until(clock->now() + 500ms);
            auto [tx, rx] = rt::oneshot<std::optional<ShutdownNotice>>();
            const auto asked = clock->now();
            if (!query_tx->send(ShutdownNoticeQuery{std::move(tx)})) co_return;
            if (co_await rx.recv()) ++answered;
            longest = std::max(longest, clock->now() - asked);
        }
    };
    asio::co_spawn(io, poll(), asio::detached);
    advance(90s);
    polling = false;
    EXPECT_GE(answered, 150);
    EXPECT_LT(longest, 100ms);
    EXPECT_TRUE(halt->at.empty());
    stop();
}

// Answers queued faster than the loop turns wait only while they can change the countdown: a
// flood to other episodes leaves nothing waiting, and whoever changed the episode is logged.
TEST_F(SamplingTest, AFloodOfAnswersKeepsOnlyWhatCanChangeTheCountdown) {
    constexpr std::uint32_t kNobody = 65534;
    log::Capture capture;
    source->add("ups-1", {.flags = kOnBattery | kLowBattery});
    arm_shutdown(60);
    start(false);
    advance(1s);
    const auto episode = pushed<ShutdownNotice>().at(0).episode;

    // Answers to episodes that do not run, with a real defer among them.
    std::size_t most = 0;
    for (std::uint64_t i = 0; i < 10'000; ++i) {
        ASSERT_TRUE(answer_tx->send(ShutdownAnswer{episode + 1 + i, false, kNobody}));
        if (i == 5'000) {
            ASSERT_TRUE(answer_tx->send(ShutdownAnswer{episode, true, 0}));
        }
        most = std::max(most, answer_tx->waiting());
    }
    EXPECT_EQ(most, 1u);  // the defer
    advance(0s);
    EXPECT_EQ(answer_tx->waiting(), 0u);
    EXPECT_EQ(phases().back(), ShutdownPhase::Deferred);
    auto lines = capture.find("countdown answer from a local client");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field("uid"), "0");
    EXPECT_EQ(lines[0].field("episode"), std::to_string(episode));
    EXPECT_EQ(lines[0].field("answer"), "defer");
    EXPECT_EQ(lines[0].field("outcome"), "Deferred");

    // Ten thousand ignores of the running countdown from one user are one answer.
    for (int i = 0; i < 10'000; ++i)
        ASSERT_TRUE(answer_tx->send(ShutdownAnswer{episode, false, kNobody}));
    EXPECT_EQ(answer_tx->waiting(), 1u);
    advance(0s);
    EXPECT_EQ(answer_tx->waiting(), 0u);
    EXPECT_EQ(phases().back(), ShutdownPhase::Ignored);
    lines = capture.find("countdown answer from a local client");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].field("uid"), std::to_string(kNobody));
    EXPECT_EQ(lines[1].field("answer"), "ignore");
    EXPECT_EQ(lines[1].field("outcome"), "Ignored");
    stop();
}

// Answers that wait together, from one user or several, end as the same answers applied one
// by one in the order they came: an ignore is final, whatever defers come after it.
TEST(SamplingAnswersTest, AnswersTakenTogetherEndAsAppliedOneByOne) {
    constexpr std::uint32_t kRoot = 0;
    constexpr std::uint32_t kNobody = 65534;
    struct Answer {
        bool defer;
        std::uint32_t uid;
        int times = 1;
        std::uint64_t other_episode = 0;  // not 0: answers to an episode that does not run
    };
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        std::vector<ShutdownPhase> after_counting;  // the phases pushed, in order
    };
    const auto D = ShutdownPhase::Deferred;
    const auto I = ShutdownPhase::Ignored;
    const Case cases[] = {
        {"ignore then defer", {{false, kRoot}, {true, kRoot}}, {I}},
        {"defer then ignore", {{true, kRoot}, {false, kRoot}}, {D, I}},
        {"ignore, then another user's defer", {{false, kNobody}, {true, kRoot}}, {I}},
        {"defer, then another user's ignore", {{true, kNobody}, {false, kRoot}}, {D, I}},
        {"defers of another user around one ignore then a defer",
         {{true, kNobody, 500}, {false, kRoot}, {true, kNobody, 500}, {true, kRoot}},
         {D, I}},
        {"ignore amid another user's flood to other episodes",
         {{true, kNobody, 5'000, 100}, {false, kRoot}, {true, kNobody, 5'000, 10'000}},
         {I}},
        {"defers only", {{true, kNobody, 50}, {true, kRoot, 50}}, {D}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness t;
        t.source->add("ups-1", {.flags = kOnBattery | kLowBattery});
        t.arm_shutdown(20);
        t.start(false);
        t.advance(1s);
        ASSERT_EQ(t.phases(), std::vector<ShutdownPhase>{ShutdownPhase::Counting});
        const auto episode = t.pushed<ShutdownNotice>()[0].episode;

        // The same answers applied one by one to a supervisor in the same countdown.
        shutdown::supervisor::Supervisor one_by_one(
            t.shared->shutdown_settings_rx(), std::make_shared<FakeHalt>(),
            std::make_shared<shutdown::halt::DiscardingRecorder>());
        for (std::uint64_t e = 1; e < episode; ++e) {  // the same episode number
            (void)one_by_one.observe("ups-1", kOnBattery | kLowBattery, 0);
            (void)one_by_one.observe("ups-1", kOnline, 0);
        }
        ASSERT_TRUE(one_by_one.observe("ups-1", kOnBattery | kLowBattery, 0));
        std::vector<ShutdownPhase> expected{ShutdownPhase::Counting};

        // Everything is queued before the loop turns again, so it is all taken together.
        for (const auto& a : c.answers) {
            for (int n = 0; n < a.times; ++n) {
                const std::uint64_t to = a.other_episode ? a.other_episode + n : episode;
                ASSERT_TRUE(t.answer_tx->send(ShutdownAnswer{to, a.defer, a.uid}));
                const auto report = a.defer ? one_by_one.defer(to, ManualClock::kUnixStart + 1)
                                            : one_by_one.ignore(to);
                if (report) expected.push_back(notice_to_wire(report->notice).phase);
            }
        }
        EXPECT_LE(t.answer_tx->waiting(), 2u);
        t.advance(0s);
        EXPECT_EQ(t.answer_tx->waiting(), 0u);
        std::vector<ShutdownPhase> want{ShutdownPhase::Counting};
        want.insert(want.end(), c.after_counting.begin(), c.after_counting.end());
        EXPECT_EQ(expected, want) << "the table disagrees with one-by-one application";
        EXPECT_EQ(t.phases(), expected);

        // Past every deadline: only a countdown nobody ignored powers the host off.
        t.advance(60s);
        EXPECT_EQ(t.halt->at.size(), c.after_counting.back() == I ? 0u : 1u);
        t.stop();
    }
}

// However many users answer, in whatever order and however often, everything waiting taken at
// one turn ends as every answer applied one by one in the order it came: the same phases, and
// each outcome attributed to the same user.
TEST(SamplingAnswersTest, AnyNumberOfUsersEndsAsAppliedOneByOne) {
    constexpr std::uint32_t kRoot = 0;
    using Answer = std::pair<bool, std::uint32_t>;  // (defer, uid)
    using Order = std::function<std::vector<Answer>(const std::vector<std::uint32_t>& others)>;
    const auto defers = [](const std::vector<std::uint32_t>& uids) {
        std::vector<Answer> out;
        for (auto u : uids) out.emplace_back(true, u);
        return out;
    };
    const std::vector<std::pair<const char*, Order>> orders{
        {"root's ignore, then the others' defers",
         [&](const auto& others) {
             std::vector<Answer> out{{false, kRoot}};
             for (auto a : defers(others)) out.push_back(a);
             return out;
         }},
        {"the others' defers, then root's ignore",
         [&](const auto& others) {
             auto out = defers(others);
             out.emplace_back(false, kRoot);
             return out;
         }},
        {"root's ignore amid the others' defers",
         [&](const auto& others) {
             auto out = defers(others);
             out.insert(out.begin() + static_cast<std::ptrdiff_t>(out.size() / 2), {false, kRoot});
             return out;
         }},
        {"root's defer and ignore in one go, then the others' defers",
         [&](const auto& others) {
             std::vector<Answer> out{{true, kRoot}, {false, kRoot}};
             for (auto a : defers(others)) out.push_back(a);
             return out;
         }},
        {"the others ignore, after root's defer",
         [&](const auto& others) {
             std::vector<Answer> out{{true, kRoot}};
             for (auto u : others) out.emplace_back(false, u);
             return out;
         }},
        {"defers only",
         [&](const auto& others) {
             auto out = defers(others);
             out.emplace_back(true, kRoot);
             return out;
         }},
    };
    for (const int users : {1, 2, 32, 64, 65, 101}) {
        std::vector<std::uint32_t> others;
        for (int i = 1; i < users; ++i) others.push_back(20'000 + static_cast<std::uint32_t>(i));
        for (const auto& [order_name, order] : orders) {
            for (const int repeats : {1, 3}) {
                SCOPED_TRACE(::testing::Message()
                             << users << " users, " << order_name << ", " << repeats << " times");
                log::Capture capture;
                Harness t;
                t.source->add("ups-1", {.flags = kOnBattery | kLowBattery});
                t.arm_shutdown(20);
                t.start(false);
                t.advance(1s);
                ASSERT_EQ(t.phases(), std::vector<ShutdownPhase>{ShutdownPhase::Counting});
                const auto episode = t.pushed<ShutdownNotice>()[0].episode;
                shutdown::supervisor::Supervisor one_by_one(
                    t.shared->shutdown_settings_rx(), std::make_shared<FakeHalt>(),
                    std::make_shared<shutdown::halt::DiscardingRecorder>());
                ASSERT_TRUE(one_by_one.observe("ups-1", kOnBattery | kLowBattery, 0));
                ASSERT_EQ(episode, 1u);

                std::vector<ShutdownPhase> phases{ShutdownPhase::Counting};
                std::vector<std::pair<std::string, std::string>> outcomes;  // (uid, outcome)
                for (int r = 0; r < repeats; ++r) {
                    for (const auto& [defer, uid] : order(others)) {
                        ASSERT_TRUE(t.answer_tx->send(ShutdownAnswer{episode, defer, uid}));
                        const auto report =
                            defer ? one_by_one.defer(episode, 0) : one_by_one.ignore(episode);
                        if (!report) continue;
                        phases.push_back(notice_to_wire(report->notice).phase);
                        outcomes.emplace_back(
                            std::to_string(uid),
                            std::string(shutdown::halt::debug_name(report->event->outcome)));
                    }
                }
                EXPECT_LE(t.answer_tx->waiting(), 2u);
                t.advance(0s);
                EXPECT_EQ(t.phases(), phases);
                std::vector<std::pair<std::string, std::string>> logged;
                for (const auto& l : capture.find("countdown answer from a local client"))
                    logged.emplace_back(l.field("uid").value_or(""),
                                        l.field("outcome").value_or(""));
                EXPECT_EQ(logged, outcomes);
                t.advance(60s);
                EXPECT_EQ(t.halt->at.size(), phases.back() == ShutdownPhase::Ignored ? 0u : 1u);
                t.stop();
            }
        }
    }
}

// An answer that comes while a pass or a watch step waits on the UPS, or in the last second
// before the deadline, takes effect before the tick that follows: an ignore is never followed
// by a power-off, and a defer moves it to its new deadline.
TEST(SamplingAnswersTest, AnAnswerDuringAReadTakesEffectBeforeTheTick) {
    struct Case {
        const char* name;
        bool two_second_passes;  // enrolled at a 2 s heartbeat: passes only, no watch steps
        Clock::duration freeze_at;
        Clock::duration read_time;
        Clock::duration answer_at;
    };
    const Case cases[] = {
        {"during a watch step of a frozen UPS", false, 1s, 200ms, 9s},
        {"during a pass of a frozen UPS", true, 1s, 200ms, 9s},
        {"last second, during a watch step of a frozen UPS", false, 8s, 200ms, 9500ms},
        {"last second, during a pass of a frozen UPS", true, 8s, 200ms, 9500ms},
        {"last second, a slow UPS", false, 1h, 700ms, 9500ms},
        {"last moment, a slow UPS", false, 1h, 700ms, 9950ms},
        {"last moment, passes of a slow UPS", true, 1h, 700ms, 9950ms},
    };
    for (const auto& c : cases) {
        for (const bool defer : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.name << (defer ? ", defer" : ", ignore"));
            Harness t;
            t.source->add("ups-1", {.flags = kOnBattery | kLowBattery, .delay = c.read_time});
            t.arm_shutdown(10);
            if (c.two_second_passes) t.heartbeat_tx.send_replace(2s);
            t.start(c.two_second_passes);
            auto freeze = [&t, at = c.freeze_at]() -> asio::awaitable<void> {
                co_await t.clock->sleep_until(ManualClock::start() + at);
                t.source->device("ups-1").delay = 1h;
                t.source->device("ups-1").uncancellable = true;
            };
            auto answer = [&t, at = c.answer_at, defer]() -> asio::awaitable<void> {
                co_await t.clock->sleep_until(ManualClock::start() + at);
                EXPECT_TRUE(t.answer_tx->send(ShutdownAnswer{1, defer, 0}));
            };
            if (c.freeze_at < 1h) asio::co_spawn(t.io, freeze(), asio::detached);
            asio::co_spawn(t.io, answer(), asio::detached);
            t.advance(1s);
            ASSERT_EQ(t.phases(), std::vector<ShutdownPhase>{ShutdownPhase::Counting});
            ASSERT_EQ(t.pushed<ShutdownNotice>()[0].deadline_ts, ManualClock::kUnixStart + 10);
            t.advance(60s);
            const auto answered = std::chrono::duration<double>(c.answer_at).count();
            if (defer) {
                ASSERT_EQ(t.halt->at.size(), 1u);
                // The new deadline counts whole seconds from the answer.
                EXPECT_GE(t.halt->at[0], std::floor(answered) + 10);
                EXPECT_LE(t.halt->at[0], std::floor(answered) + 12);
                // (Watch steps broadcast a deferred countdown as counting again.)
                const auto seen = t.phases();
                ASSERT_GE(seen.size(), 3u);
                EXPECT_EQ(seen[1], ShutdownPhase::Deferred);
                EXPECT_EQ(seen.back(), ShutdownPhase::Expired);
            } else {
                EXPECT_TRUE(t.halt->at.empty()) << "powered off at " << t.halt->at[0];
                EXPECT_EQ(t.phases(), (std::vector<ShutdownPhase>{ShutdownPhase::Counting,
                                                                  ShutdownPhase::Ignored}));
            }
            t.stop();
        }
    }
}

// A run's parts cut a pass or a watch step under way and a pass follows at once with them;
// answers, queries and the countdown go on across the hand-over, and outcomes are recorded in
// the outbox of the run that handed it.
TEST_F(SamplingTest, ARunsPartsReplaceTheLastRunsWithoutStoppingTheCountdown) {
    source->add("ups-1", {.flags = kOnBattery | kLowBattery, .delay = 200ms});
    arm_shutdown(20);
    start(false);
    advance(1s);
    ASSERT_EQ(phases(), std::vector<ShutdownPhase>{ShutdownPhase::Counting});
    source->device("ups-1").delay = 1h;  // frozen: the watch step at 2.2 s waits
    source->device("ups-1").uncancellable = true;
    advance(2s);
    ASSERT_TRUE(runs_tx->send(parts(true)));
    advance(0s);
    EXPECT_THAT(source->passes(), ElementsAre(0, 3));  // the watch step was cut
    auto [tx, rx] = rt::oneshot<std::optional<ShutdownNotice>>();
    ASSERT_TRUE(query_tx->send(ShutdownNoticeQuery{std::move(tx)}));
    auto asked = asio::co_spawn(io, rx.recv(), asio::use_future);
    advance(2s);  // the pass still waits on the UPS
    auto notice = asked.get();
    ASSERT_TRUE(notice && *notice);
    EXPECT_EQ((*notice)->phase, ShutdownPhase::Counting);
    ASSERT_TRUE(answer_tx->send(ShutdownAnswer{1, false, 0}));
    advance(60s);
    EXPECT_TRUE(halt->at.empty());
    EXPECT_EQ(phases().back(), ShutdownPhase::Ignored);
    std::vector<std::string> recorded;
    for (const auto& it : items(2))
        if (it.payload.find("type")->as_u64() == 11u)
            recorded.push_back(*it.payload.find("payload")->find("outcome")->as_string());
    EXPECT_THAT(recorded, ElementsAre("ignored"));
    stop();
}

TEST_F(SamplingTest, WatchStepsRebroadcastTheCountdownAndDisarmedOnesReadNothing) {
    source->add("ups-1", {.flags = kOnBattery | kLowBattery});
    arm_shutdown(60);
    start(false);
    advance(7s);  // countdown from 0; watch steps at 2, 4, 6
    EXPECT_THAT(source->reads("ups-1"), ElementsAre(0, 2, 4, 6));
    EXPECT_EQ(pushed<ShutdownNotice>().size(), 4u);  // the start and three repeats
    for (const auto& n : pushed<ShutdownNotice>()) EXPECT_EQ(n.phase, ShutdownPhase::Counting);

    shared->set_shutdown_settings(ShutdownSettings{});  // disarmed: the episode ends
    advance(30s);
    // The next watch step ends the episode (no reading), then only passes read.
    EXPECT_THAT(
        std::vector<double>(source->reads("ups-1").begin() + 4, source->reads("ups-1").end()),
        ElementsAre(30));
    EXPECT_EQ(phases().back(), ShutdownPhase::Cancelled);
    EXPECT_TRUE(halt->at.empty());
    stop();
}

TEST_F(SamplingTest, NotEnrolledAnIgnoredCountdownIsPushedAndOnlyLogged) {
    log::Capture capture;
    source->add("ups-1", {.flags = kOnBattery | kLowBattery});
    arm_shutdown(60);
    start(false);
    advance(1s);
    const auto episode = pushed<ShutdownNotice>().at(0).episode;
    ASSERT_TRUE(answer_tx->send(ShutdownAnswer{episode, false}));
    advance(1s);
    EXPECT_EQ(phases(),
              (std::vector<ShutdownPhase>{ShutdownPhase::Counting, ShutdownPhase::Ignored}));
    auto warns = capture.find(
        "shutdown episode on an agent that is not enrolled; nothing will reach a cloud");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].field("outcome"), "Ignored");
    EXPECT_EQ(warns[0].field("device"), "ups-1");
    advance(120s);
    EXPECT_TRUE(halt->at.empty());
    stop();
}

TEST_F(SamplingTest, EnrolledDeferredThenCancelledEpisodeIsRecordedTwice) {
    source->add("ups-1", {.flags = kOnBattery | kLowBattery});
    arm_shutdown(60);
    start(true);
    advance(10s);
    const auto episode = pushed<ShutdownNotice>().at(0).episode;
    ASSERT_TRUE(answer_tx->send(ShutdownAnswer{episode, true}));
    advance(1s);
    auto notices = pushed<ShutdownNotice>();
    EXPECT_EQ(notices.back().phase, ShutdownPhase::Deferred);
    EXPECT_EQ(notices.back().deadline_ts, ManualClock::kUnixStart + 10 + 60);
    EXPECT_FALSE(notices.back().can_defer);

    source->device("ups-1").flags = kOnline;  // mains is back: seen by the next watch step
    advance(3s);
    EXPECT_EQ(phases().back(), ShutdownPhase::Cancelled);

    std::vector<json::Value> recorded;
    for (const auto& it : items(2))
        if (it.payload.find("type")->as_u64() == 11u) recorded.push_back(it.payload);
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].find("severity")->as_u64(), 2u);
    EXPECT_EQ(*recorded[0].find("payload"),
              *json::parse(R"({"cause":"low_battery","episode":)" + std::to_string(episode) +
                           R"(,"error":null,"ok":true,"outcome":"deferred"})"));
    EXPECT_EQ(recorded[1].find("severity")->as_u64(), 1u);
    EXPECT_EQ(*recorded[1].find("payload")->find("outcome")->as_string(), "cancelled");
    EXPECT_TRUE(recorded[1].find("payload")->find("error")->is_null());
    stop();
}

TEST_F(SamplingTest, EnrolledRefusedPowerOffIsRecordedWithTheRefusal) {
    halt->refusal = "this process may not power the host off";
    source->add("ups-1", {.flags = kOnBattery});
    arm_shutdown(10, 1);  // time cap: one minute on battery
    start(true);
    advance(75s);
    ASSERT_EQ(halt->at.size(), 1u);
    EXPECT_GE(halt->at[0], 70);
    EXPECT_LE(halt->at[0], 72.5);
    std::vector<json::Value> recorded;
    for (const auto& it : items(2))
        if (it.payload.find("type")->as_u64() == 11u)
            recorded.push_back(*it.payload.find("payload"));
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(*recorded[0].find("outcome")->as_string(), "expired");
    EXPECT_EQ(*recorded[0].find("cause")->as_string(), "time_cap");
    EXPECT_EQ(recorded[0].find("ok")->as_bool(), true);
    EXPECT_TRUE(recorded[0].find("error")->is_null());
    EXPECT_EQ(recorded[1].find("ok")->as_bool(), false);
    EXPECT_EQ(*recorded[1].find("error")->as_string(), "this process may not power the host off");
    for (const auto& it : items(2)) {
        if (it.payload.find("type")->as_u64() == 11u) {
            EXPECT_EQ(it.payload.find("severity")->as_u64(), 3u);
        }
    }
    stop();
}

TEST_F(SamplingTest, NoticeQueriesAreAnsweredWithTheCurrentEpisode) {
    source->add("ups-1");
    arm_shutdown(60);
    start(false);
    advance(1s);
    auto ask = [&] {
        auto [tx, rx] = rt::oneshot<std::optional<ShutdownNotice>>();
        EXPECT_TRUE(query_tx->send(ShutdownNoticeQuery{std::move(tx)}));
        auto r = asio::co_spawn(io, rx.recv(), asio::use_future);
        advance(0s);
        return r.get();
    };
    auto none = ask();
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);

    source->device("ups-1").flags = kOnBattery | kLowBattery;
    advance(30s);
    auto counting = ask();
    ASSERT_TRUE(counting && *counting);
    EXPECT_EQ((*counting)->phase, ShutdownPhase::Counting);
    EXPECT_EQ((*counting)->device_uid, "ups-1");
    EXPECT_EQ((*counting)->deadline_ts, ManualClock::kUnixStart + 30 + 60);

    // An asker that has gone is no trouble.
    {
        auto [tx, rx] = rt::oneshot<std::optional<ShutdownNotice>>();
        EXPECT_TRUE(query_tx->send(ShutdownNoticeQuery{std::move(tx)}));
    }
    advance(1s);
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);  // still running
    stop();
}

// The real clock with short timings on four threads: reads of a pass run on other threads
// while local clients send answers and queries from theirs.
class CountingSource final : public source::Source {
  public:
    boost::asio::awaitable<std::vector<model::DeviceDecl>> devices() const override {
        std::vector<model::DeviceDecl> out(3);
        for (int i = 0; i < 3; ++i) out[i].device_uid = "ups-" + std::to_string(i);
        co_return out;
    }
    boost::asio::awaitable<std::optional<source::Snapshot>> snapshot(
        std::string uid) const override {
        ++reads;
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 1ms);
        co_await t.async_wait(boost::asio::use_awaitable);
        source::Snapshot s;
        s.status_flags = uid == "ups-0" ? (kOnBattery | kLowBattery) : kOnline;
        co_return s;
    }
    mutable std::atomic<int> reads{0};
};

TEST(SamplingThreadsTest, RunsOnAMultiThreadedIoContext) {
    asio::io_context io(4);
    auto shared = SharedState::create();
    ShutdownSettings s;
    s.enabled = true;
    s.mains_device_id = "ups-0";
    shared->set_shutdown_settings(s);
    auto src = std::make_shared<CountingSource>();
    SamplingTimings timings;
    timings.not_enrolled_interval = 20ms;
    timings.watch_period = 3ms;
    timings.device_limit = 50ms;
    Protector protector(shutdown::supervisor::Supervisor(
                            shared->shutdown_settings_rx(), std::make_shared<FakeHalt>(),
                            std::make_shared<shutdown::halt::DiscardingRecorder>()),
                        shared, nullptr, system_clock(), timings);
    auto [atx, arx] = ipc_server::backend::shutdown_answer_queue();
    auto [qtx, qrx] = rt::unbounded_queue<ShutdownNoticeQuery>();
    rt::CancelToken token;
    auto loop = asio::co_spawn(io,
                               local_loop(shared, protector, RunParts{src}, token, std::nullopt,
                                          std::move(arx), std::move(qrx)),
                               asio::use_future);
    std::atomic<int> asked{0}, answered{0};
    // Queries are answered while reads wait too: the client goes on until the source has been
    // read a few times (or a minute has passed, which fails below).
    auto client = [&]() -> asio::awaitable<void> {
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (int i = 0;
             i < 40 || (src->reads.load() < 3 && std::chrono::steady_clock::now() < give_up); ++i) {
            if (i >= 40) {
                pause.expires_after(1ms);
                co_await pause.async_wait(asio::use_awaitable);
            }
            ++asked;
            auto [tx, rx] = rt::oneshot<std::optional<ShutdownNotice>>();
            qtx.send(ShutdownNoticeQuery{std::move(tx)});
            auto notice = co_await rx.recv();
            if (notice) ++answered;
            if (notice && *notice)
                (void)atx.send(ShutdownAnswer{(**notice).episode, i % 2 == 0, 0});
        }
        token.cancel();
    };
    auto c = asio::co_spawn(io, client(), asio::use_future);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    c.get();
    loop.get();
    EXPECT_EQ(answered.load(), asked.load());
    EXPECT_GE(src->reads.load(), 3);
}

TEST(ShutdownItemTest, PayloadKeysAndSeverities) {
    const std::pair<shutdown::halt::ShutdownOutcome, std::uint8_t> cases[] = {
        {shutdown::halt::ShutdownOutcome::Expired, 3},
        {shutdown::halt::ShutdownOutcome::Deferred, 2},
        {shutdown::halt::ShutdownOutcome::Ignored, 2},
        {shutdown::halt::ShutdownOutcome::Cancelled, 1}};
    for (const auto& [outcome, severity] : cases) {
        shutdown::halt::ShutdownEvent ev{"ups-1", std::nullopt, 7, shutdown::decide::Cause::TimeCap,
                                         outcome};
        auto item = shutdown_ingest_item(ev);
        EXPECT_EQ(item.kind, 2);
        EXPECT_EQ(item.type, 11);
        EXPECT_EQ(item.severity, severity);
        EXPECT_EQ(item.idempotency_key.size(), 26u);
        EXPECT_EQ(item.device_uid, "ups-1");
        EXPECT_TRUE(ambrix_core::rfc3339::parse(item.ts_device));
        EXPECT_FALSE(item.metrics || item.metric || item.value);
    }
    shutdown::halt::ShutdownEvent failed{"ups-1", "no systemd", 3,
                                         shutdown::decide::Cause::LowBattery,
                                         shutdown::halt::ShutdownOutcome::Expired};
    EXPECT_EQ(
        json::write_compact(*shutdown_ingest_item(failed).payload),
        R"({"cause":"low_battery","episode":3,"error":"no systemd","ok":false,"outcome":"expired"})");
    const auto wire = notice_to_wire(
        shutdown::supervisor::EpisodeNotice{"u", 4, 99, shutdown::decide::Cause::LowBattery, false,
                                            shutdown::supervisor::NoticePhase::Deferred});
    EXPECT_EQ(wire,
              (ShutdownNotice{4, ShutdownPhase::Deferred,
                              ambrix_ipc::shutdown::ShutdownCause::LowBattery, "u", 99, false}));
}

}  // namespace
}  // namespace ambrix_agent::shipper
