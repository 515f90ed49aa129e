// The shared state of the local endpoint: setters, stamping, the push broadcast and the
// latest-value channels, with real subscribers on an io_context.

#include "ipc_server/shared_state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <thread>
#include <variant>

#include "ambrix_core/log.hpp"
#include "config/tests/test_support.hpp"

namespace ambrix_agent::ipc_server::backend {
namespace {

namespace asio = boost::asio;
namespace log = ambrix_core::log;
using ambrix_ipc::payload::Event;
using ambrix_ipc::payload::Sample;

// Fixture with one io_context and a fresh SharedState per test; its helpers drive coroutines to
// completion on the calling thread, so each test reads as straight-line code.
class SharedStateTest : public ::testing::Test {
  protected:
    asio::io_context io;
    std::shared_ptr<SharedState> state = SharedState::create();

    template <class T>
    T run(asio::awaitable<T> task) {
        // use_future makes the task's result, or its exception, available through result.get()
        // after the context has run dry.
        auto result = asio::co_spawn(io, std::move(task), asio::use_future);
        io.run();
        // io.run() leaves the context stopped; without restart the next run() call would return at
        // once and its task would never execute.
        io.restart();
        return result.get();
    }

    std::vector<DeviceView> table() {
        // The copy is made while the read guard is held and returned after the guard is released.
        auto read = [](std::shared_ptr<SharedState> s) -> asio::awaitable<std::vector<DeviceView>> {
            auto guard = co_await s->devices.read();
            co_return *guard;
        };
        return run(read(state));
    }

    // Every push the receiver holds right now.
    std::vector<Push> drain(rt::BroadcastReceiver<Push>& rx) {
        std::vector<Push> out;
        auto pull = [&]() -> asio::awaitable<void> {
            for (;;) {
                // Each receive is bounded by 1 ms. !r means the timeout fired and *r holding an
                // error means the receiver failed, so a Lagged error ends the drain instead of
                // being skipped over.
                auto r = co_await rt::with_timeout(rx.async_recv(), std::chrono::milliseconds(1));
                if (!r || !*r) co_return;
                out.push_back(std::move(**r));
            }
        };
        run(pull());
        return out;
    }
};

// Only uid, state and model vary; vendor "v", source 1, no serial and no capabilities are fixed,
// so equal arguments give equal views.
DeviceView view(std::string uid, std::optional<DeviceState> state = std::nullopt,
                std::string model = "m") {
    return DeviceView{.device_uid = std::move(uid),
                      .vendor = "v",
                      .model = std::move(model),
                      .serial = std::nullopt,
                      .source = 1,
                      .capabilities = {},
                      .state = std::move(state)};
}

// Only ts and status_flags are set; every other field keeps its default, so two readings compare
// equal on these two values.
DeviceState reading(std::int64_t ts, std::uint32_t flags) {
    DeviceState s;
    s.ts = ts;
    s.status_flags = flags;
    return s;
}

TEST_F(SharedStateTest, StartsEmptyWithDefaults) {
    EXPECT_TRUE(table().empty());
    auto raw = [](std::shared_ptr<SharedState> s) -> asio::awaitable<std::string> {
        auto guard = co_await s->config_raw.read();
        co_return *guard;
    };
    // The raw configuration starts as the empty JSON object text, and the channels start at
    // default settings, counter 0 and no URL.
    EXPECT_EQ(run(raw(state)), "{}");
    EXPECT_EQ(state->shutdown_tx.get(), ShutdownSettings{});
    EXPECT_EQ(state->reconfig_tx.get(), 0u);
    EXPECT_EQ(state->enrolled_tx.get(), std::nullopt);
}

TEST_F(SharedStateTest, SetDevicesKeepsKnownReadingsAndDropsMissingDevices) {
    run(state->set_devices({view("a"), view("b"), view("c")}));
    run(state->set_device_state("a", reading(10, 1)));
    run(state->set_device_state("b", reading(11, 1)));
    run(state->set_device_state("c", reading(12, 1)));

    // a: no state in the new view -> old reading, new model; b: new reading wins; c: gone.
    run(state->set_devices({view("b", reading(99, 2)), view("a", std::nullopt, "m2"), view("d")}));
    // The new list decides both membership and order: b, a, d. c is dropped with its reading, b's
    // new reading (99,2) replaces (11,1), a keeps (10,1) because its view carried no state but
    // takes model "m2", and d starts without a reading.
    auto t = table();
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].device_uid, "b");
    EXPECT_EQ(t[0].state, reading(99, 2));
    EXPECT_EQ(t[1].device_uid, "a");
    EXPECT_EQ(t[1].model, "m2");
    EXPECT_EQ(t[1].state, reading(10, 1));
    EXPECT_EQ(t[2].device_uid, "d");
    EXPECT_EQ(t[2].state, std::nullopt);
}

TEST_F(SharedStateTest, DeviceStateOfUnknownDeviceIsDroppedWithoutPush) {
    // A capture filtered at trace keeps records at every level, so the debug-level drop message is
    // recorded.
    log::Capture capture(log::Filter::at(log::Level::trace));
    run(state->set_devices({view("a")}));
    // Subscribing after set_devices means only what set_device_state does can show up in the
    // drain.
    auto rx = state->subscribe_pushes();
    run(state->set_device_state("zz", reading(5, 1)));
    EXPECT_TRUE(drain(rx).empty());
    // The unknown uid does not add a row; the table still holds only a's view.
    EXPECT_EQ(table(), std::vector<DeviceView>{view("a")});
    auto lines = capture.find("ipc: state for unknown device dropped");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::debug);
    EXPECT_EQ(lines[0].target, "ambrix_agent::ipc_server::backend");
    EXPECT_EQ(lines[0].field("device_uid"), "zz");
}

TEST_F(SharedStateTest, DeviceStateOfKnownDeviceIsStoredAndPushedOnce) {
    run(state->set_devices({view("a")}));
    auto rx = state->subscribe_pushes();
    // A known uid both updates the stored row and yields exactly one Sample carrying uid and
    // reading.
    run(state->set_device_state("a", reading(7, 3)));
    auto pushes = drain(rx);
    ASSERT_EQ(pushes.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<Sample>(pushes[0]));
    EXPECT_EQ(std::get<Sample>(pushes[0]), (Sample{.device_uid = "a", .state = reading(7, 3)}));
    EXPECT_EQ(table()[0].state, reading(7, 3));
}

TEST_F(SharedStateTest, BrandBeforeAnyStatusPushesNothingAndStampsLaterStatuses) {
    auto rx = state->subscribe_pushes();
    Brand brand{.product_name = "Acme UPS", .accent_color = "#ff0000"};
    // With no service status stored yet, setting a brand only stores it and pushes nothing.
    run(state->set_brand(brand));
    EXPECT_TRUE(drain(rx).empty());

    ServiceStatus given;
    given.agent_version = "0.4.3";
    given.branding = Brand{.product_name = "caller's", .accent_color = std::nullopt};
    // The caller's branding "caller's" is overwritten by the stored brand, and a shutdown summary
    // is filled in although the given status had none.
    run(state->set_service_status(given));
    auto pushes = drain(rx);
    ASSERT_EQ(pushes.size(), 1u);
    const auto& pushed = std::get<ServiceStatus>(pushes[0]);
    EXPECT_EQ(pushed.branding, brand);
    ASSERT_TRUE(pushed.shutdown);
    // Default shutdown settings give a disarmed summary with no id.
    EXPECT_EQ(*pushed.shutdown, (ShutdownStatus{.enabled = false, .mains_device_id = {}}));

    auto stored =
        [](std::shared_ptr<SharedState> s) -> asio::awaitable<std::optional<ServiceStatus>> {
        auto guard = co_await s->status.read();
        co_return *guard;
    };
    // The stored status equals the pushed one, so stamping happens before storing, not only on the
    // pushed copy.
    EXPECT_EQ(run(stored(state)), pushed);

    // A new brand re-publishes the stored status with it.
    Brand next{.product_name = "Next", .accent_color = std::nullopt};
    // Once a status exists, a new brand re-stamps and re-pushes it, and the stored copy changes
    // too.
    run(state->set_brand(next));
    pushes = drain(rx);
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(std::get<ServiceStatus>(pushes[0]).branding, next);
    EXPECT_EQ(run(stored(state))->branding, next);
}

TEST_F(SharedStateTest, StatusCarriesTheCurrentShutdownSummary) {
    // set_shutdown_settings is a plain call, not an awaitable, so it can be used outside a
    // coroutine.
    state->set_shutdown_settings(ShutdownSettings{.enabled = true, .mains_device_id = "ups-1"});
    auto rx = state->subscribe_pushes();
    run(state->set_service_status(ServiceStatus{}));
    auto pushes = drain(rx);
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(std::get<ServiceStatus>(pushes[0]).shutdown,
              (ShutdownStatus{.enabled = true, .mains_device_id = "ups-1"}));
}

// A summary is armed only when enabled and the id is not blank; ASCII and Unicode blanks (no-break
// space, em space) both count as blank. An armed id keeps its surrounding spaces, and every
// disarmed case reports no id.
TEST(ShutdownStatusTest, ArmedOnlyWithANonBlankIdGivenAsStored) {
    struct Case {
        bool enabled;
        std::optional<std::string> id;
        ShutdownStatus expected;
    };
    const Case cases[] = {
        {true, "   ", {false, std::nullopt}},          {true, " ups-1 ", {true, " ups-1 "}},
        {true, "\u00a0\u2003", {false, std::nullopt}},  // Unicode blanks only
        {false, "ups-1", {false, std::nullopt}},       {true, std::nullopt, {false, std::nullopt}},
    };
    for (const auto& c : cases) {
        // A fresh state per case, so no case sees settings left by the one before.
        auto state = SharedState::create();
        state->set_shutdown_settings(
            ShutdownSettings{.enabled = c.enabled, .mains_device_id = c.id});
        EXPECT_EQ(state->shutdown_status(), c.expected) << c.id.value_or("<none>");
    }
}

TEST_F(SharedStateTest, ShutdownSettingsAreStoredWithoutReceiversAndWakeOnEqualValues) {
    ShutdownSettings s{.enabled = true, .mains_device_id = "u", .max_on_battery_min = 5};
    // Unlike enrolled_tx, this channel keeps a value sent while nobody listens.
    state->set_shutdown_settings(s);  // no receiver yet: still stored
    auto rx = state->shutdown_settings_rx();
    EXPECT_EQ(rx.get(), s);
    // A new receiver starts marked as having seen the current value.
    EXPECT_FALSE(rx.has_changed());

    auto wait_twice = [&]() -> asio::awaitable<int> {
        int wakes = 0;
        state->set_shutdown_settings(s);
        // changed() completes on every set, even with an identical value, so wakes reaches 2.
        if (co_await rx.changed()) ++wakes;
        state->set_shutdown_settings(s);
        if (co_await rx.changed()) ++wakes;
        co_return wakes;
    };
    EXPECT_EQ(run(wait_twice()), 2);
}

TEST_F(SharedStateTest, NewReceiversStartAtTheCurrentValue) {
    // Three increments before any receiver exists, leaving the counter at 3.
    for (int i = 0; i < 3; ++i) state->reconfig_tx.send_modify([](std::uint64_t& n) { ++n; });
    auto rx = state->reconfig_rx();
    EXPECT_EQ(rx.get(), 3u);
    // The receiver starts at 3 with nothing unseen; only the fourth increment marks it changed.
    EXPECT_FALSE(rx.has_changed());
    state->reconfig_tx.send_modify([](std::uint64_t& n) { ++n; });
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.get(), 4u);
}

TEST_F(SharedStateTest, EnrolledSignalReachesOnlyExistingReceivers) {
    // send reports false with no receiver, and the value is not kept: the receiver created next
    // still reads nullopt.
    EXPECT_FALSE(state->enrolled_tx.send(std::string("https://early")));  // nobody listens
    auto rx = state->enrolled_rx();
    EXPECT_EQ(rx.get(), std::nullopt);
    EXPECT_TRUE(state->enrolled_tx.send(std::string("https://cloud")));
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.get(), "https://cloud");
}

TEST_F(SharedStateTest, PushesWithoutSubscriberAreDroppedAndLaggardsAreTold) {
    // Pushed before any subscriber exists, this event is never seen; the later receiver's oldest
    // event is not ts 100.
    state->push_event("a", 1, 2, 100);  // no subscriber: dropped
    auto rx = state->subscribe_pushes();
    // 300 events overflow the ring of kPushCapacity. With a capacity N, the first receive reports
    // 300 - N skipped, and what remains is ts 300 - N through 299.
    for (int i = 0; i < 300; ++i) state->push_event("a", 1, 2, i);
    auto lagged = [&]() -> asio::awaitable<std::expected<Push, rt::BroadcastError>> {
        // A raw receive, unlike drain, returns the Lagged error so its skipped count can be
        // checked.
        co_return co_await rx.async_recv();
    };
    auto first = run(lagged());
    ASSERT_FALSE(first);
    EXPECT_EQ(std::get<rt::Lagged>(first.error()).skipped, 300u - kPushCapacity);
    auto rest = drain(rx);
    ASSERT_EQ(rest.size(), kPushCapacity);
    EXPECT_EQ(std::get<Event>(rest.front()).ts, 300 - static_cast<std::int64_t>(kPushCapacity));
    EXPECT_EQ(std::get<Event>(rest.back()),
              (Event{.device_uid = "a", .event_type = 1, .severity = 2, .ts = 299}));

    // After reporting the lag, the receiver goes on normally and gets the next push.
    state->push_shutdown(ShutdownNotice{.episode = 4, .device_uid = "a"});
    auto notice = drain(rx);
    ASSERT_EQ(notice.size(), 1u);
    EXPECT_EQ(std::get<ShutdownNotice>(notice[0]).episode, 4u);
}

TEST_F(SharedStateTest, QueueEndsAndContextsAreReplacedByNewerOnes) {
    auto [tx1, rx1] = shutdown_answer_queue();
    auto [tx2, rx2] = shutdown_answer_queue();
    // Naming countdown 1 lets the episode-1 answer sent below be kept by rx2's queue.
    rx2.set_countdown(1);
    run(state->set_shutdown_answer_sender(std::move(tx1)));
    // The second sender replaces the first; the first is dropped inside SharedState.
    run(state->set_shutdown_answer_sender(std::move(tx2)));
    auto send = [](std::shared_ptr<SharedState> s) -> asio::awaitable<bool> {
        auto guard = co_await s->shutdown_answer_tx.read();
        // The send counts only if a sender is installed and its send returns a value.
        co_return guard->has_value() &&
            (*guard)->send(ShutdownAnswer{.episode = 1, .defer = true}).has_value();
    };
    EXPECT_TRUE(run(send(state)));
    EXPECT_EQ(rx2.try_recv_all(), (std::vector<ShutdownAnswer>{{.episode = 1, .defer = true}}));
    // The replaced end was dropped: its queue reports every sender gone.
    EXPECT_EQ(rx1.try_recv_all().error(), rt::TryRecvError::Closed);

    run(state->set_enroll_context(EnrollContext{.cloud_url = "https://one"}));
    // Contexts are replaced, not merged; the last one set wins.
    run(state->set_enroll_context(EnrollContext{.cloud_url = "https://two"}));
    auto ctx = [](std::shared_ptr<SharedState> s) -> asio::awaitable<std::string> {
        auto guard = co_await s->enroll_ctx.read();
        co_return (*guard)->cloud_url;
    };
    EXPECT_EQ(run(ctx(state)), "https://two");
}

TEST_F(SharedStateTest, CloudBrandingWithoutContextIsAppliedInMemoryOnly) {
    log::Capture capture;
    Brand brand{.product_name = "X", .accent_color = std::nullopt};
    run(state->apply_cloud_branding(brand));
    auto b = [](std::shared_ptr<SharedState> s) -> asio::awaitable<Brand> {
        auto guard = co_await s->brand.read();
        co_return *guard;
    };
    EXPECT_EQ(run(b(state)), brand);
    // No context means nothing is written, and not even a record is logged.
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(SharedStateTest, CloudBrandingIsMergedIntoTheConfigurationFile) {
    testing::TempDir dir;
    const auto path = dir / "config.json";
    // unknown_key shows that the write keeps keys it does not know, not only the branding.
    testing::write_file(path, R"({"cloud_url":"https://c","unknown_key":7})");
    run(state->set_config_context(ConfigContext{.path = path}));
    run(state->apply_cloud_branding(Brand{.product_name = "X", .accent_color = "#123456"}));
    auto written = ambrix_core::json::parse(testing::read_file(path));
    ASSERT_TRUE(written);
    const auto* branding = written->find("branding");
    ASSERT_NE(branding, nullptr);
    // branding is written as an object holding product_name and accent_color.
    EXPECT_EQ(*branding->find("product_name")->as_string(), "X");
    EXPECT_EQ(*branding->find("accent_color")->as_string(), "#123456");
    EXPECT_NE(written->find("unknown_key"), nullptr);
}

TEST_F(SharedStateTest, CloudBrandingThatCannotBeWrittenIsLoggedAndStillApplied) {
    log::Capture capture;
    testing::TempDir dir;
    // A regular file named "not-a-dir" makes any path beneath it impossible to create, so writing
    // the configuration fails.
    testing::write_file(dir / "not-a-dir", "");
    const auto path = dir / "not-a-dir" / "config.json";
    run(state->set_config_context(ConfigContext{.path = path}));
    auto rx = state->subscribe_pushes();
    // A stored status is needed so the brand change has something to re-publish; this call gives
    // push 0.
    run(state->set_service_status(ServiceStatus{}));
    Brand brand{.product_name = "Y", .accent_color = std::nullopt};
    run(state->apply_cloud_branding(brand));
    auto warn = capture.find(
        "could not persist the cloud brand; it is shown this run and fetched again at the next "
        "start");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].field("path"), path.string());
    // The error field only has to be present; its text is not checked.
    EXPECT_TRUE(warn[0].field("error"));
    auto pushes = drain(rx);
    ASSERT_EQ(pushes.size(), 2u);
    // Push 1 is the re-published status, carrying the brand that could not be persisted.
    EXPECT_EQ(std::get<ServiceStatus>(pushes[1]).branding, brand);
}

// Many tasks on several threads write readings and tables while subscribers read; every
// subscriber sees every sample of a known device (well inside the ring).
TEST(SharedStateConcurrencyTest, WritersAndSubscribersOnSeveralThreads) {
    asio::io_context io;
    auto state = SharedState::create();
    // Both uids must be known before writing starts, or their readings would be dropped with no
    // Sample pushed.
    auto setup = asio::co_spawn(io, state->set_devices({view("a"), view("b")}), asio::use_future);
    io.run();
    io.restart();
    setup.get();

    constexpr int kWriters = 4;
    constexpr int kPerWriter = 50;
    std::vector<rt::BroadcastReceiver<Push>> subscribers;
    // Three subscribers, each expecting all kWriters × kPerWriter samples.
    for (int i = 0; i < 3; ++i) subscribers.push_back(state->subscribe_pushes());

    std::atomic<int> received{0};
    // Each reader takes exactly 200 receives and counts only successful ones, so a Lagged error
    // would lower the total.
    auto reader = [&](rt::BroadcastReceiver<Push>& rx) -> asio::awaitable<void> {
        for (int n = 0; n < kWriters * kPerWriter; ++n) {
            auto r = co_await rx.async_recv();
            if (r) ++received;
        }
    };
    auto writer = [&](int w) -> asio::awaitable<void> {
        for (int n = 0; n < kPerWriter; ++n) {
            // Odd writers write to a and even writers to b; both stay known, so every call pushes
            // one Sample.
            co_await state->set_device_state(std::string(w % 2 ? "a" : "b"), reading(n, w));
            // Every tenth step re-sets the table with stateless views of the same devices while
            // other writers run.
            if (n % 10 == 0) {
                std::vector<DeviceView> views{view("a"), view("b")};
                co_await state->set_devices(std::move(views));
            }
        }
    };
    std::vector<std::future<void>> done;
    for (auto& rx : subscribers) done.push_back(asio::co_spawn(io, reader(rx), asio::use_future));
    for (int w = 0; w < kWriters; ++w)
        done.push_back(asio::co_spawn(io, writer(w), asio::use_future));
    std::vector<std::thread> threads;
    // Four threads run the same context, so coroutines may resume on any of them.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    // get() rethrows anything a reader or writer threw.
    for (auto& f : done) f.get();
    // 3 subscribers × 4 writers × 50 readings = 600 successful receives.
    EXPECT_EQ(received.load(), 3 * kWriters * kPerWriter);
}

}  // namespace
}  // namespace ambrix_agent::ipc_server::backend
