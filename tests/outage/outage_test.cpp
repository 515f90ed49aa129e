// Scripted power failures with the real ambrix-agent, enrolled with the
// loopback test cloud, each in a mount namespace of its own. The agent finds
// a stand-in `systemctl` first on PATH that records each poweroff and its
// time. Every expected poweroff must come within 2 s of the deadline the agent
// announced, no other may ever come, and each outcome must reach the cloud as
// its event.
//
// Times: the configuration file takes any shutdown numbers, the endpoint keeps
// the cap at 1 minute or more and the countdown at 10 s or more. The scenarios
// use those minimums, so they run as configured in the field: the two on the
// mock source (which is on battery from its first reading, so only the time
// cap starts a countdown there) take a little over a minute; those on the
// emulated USB UPS start their countdowns with a low battery.

#include <umockdev.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>

#include "cloud/test_cloud.hpp"
#include "emulated_ups.hpp"
#include "hid_builder.hpp"
#include "ipc_answer.hpp"
#include "outage_support.hpp"

namespace {

using namespace outage;
using ambrix_driver::test::EmulatedDevice;
using ambrix_driver::test::EmulatedUps;

constexpr const char* kUsbUid = "usb:serial:EMU0001";
constexpr const char* kMockOnBattery = "mock-onbattery";
constexpr double kOnTime = 2.0;  // an expiry may come this long after its deadline

// Status bits of the emulated UPS's PresentStatus report (report 3).
constexpr std::uint8_t kOnline = 0x05;      // AC present, charging
constexpr std::uint8_t kOnBattery = 0x02;   // discharging
constexpr std::uint8_t kLowBattery = 0x0A;  // discharging, below the remaining capacity limit

// Wire numbers of the shutdown notice and the outbox items.
constexpr int kCounting = 1, kDeferred = 2, kIgnored = 3, kCancelled = 4, kExpired = 5;
constexpr int kLowBatteryCause = 1, kTimeCapCause = 2;
constexpr int kShutdownEvent = 11;

const ambrix_test::Agent kCreds{"agt-outage", "cid-outage", "secret-outage"};

struct Settings {
    std::string source;
    std::string mains;
    bool enabled = true;
    std::uint32_t max_on_battery_min = 1;
    std::uint32_t countdown_s = 10;
};

class Outage : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = enter_private_namespace()) GTEST_SKIP() << *why;
        cloud_ = prepare_enrolled_host(kCreds);
    }

    void TearDown() override {
        if (agent_ && agent_->running()) stop();
        if (::testing::Test::HasFailure()) {
            std::fprintf(stderr, "--- agent output\n%s--- agent log\n%s--- local client\n",
                         Agent::output().c_str(), logs().c_str());
            if (subscriber_) {
                for (const auto& l : subscriber_->lines())
                    std::fprintf(stderr, "%.3f %s\n", l.time, l.message.dump().c_str());
            }
        }
        subscriber_.reset();
        agent_.reset();
        ups_.reset();
    }

    // Plugs in the emulated UPS, online.
    void plug_in_ups() {
        EmulatedDevice d;
        d.report_descriptor = ambrix_driver::test::synthetic_ups_descriptor();
        ups_ = std::make_unique<EmulatedUps>(d);
        ups_->set_feature({1, 87, 0x10, 0x0E, 42});
        ups_->set_feature({2, 0xE6, 0x00, 0x9C, 0x5A});
        ups_->set_feature({4, 0x14, 0x00, 0x1E, 0x00});
        ups_->set_feature({5, 2});
        ups_->set_feature({6, 0x2A, 0x01, 0x50, 0xFF});
        ups_->set_feature({7, 6, 150});
        ups_->set_feature({8, 0xE5, 0x00, 0x07});
        set_ups_status(kOnline);
    }

    // The UPS's status, read by the next poll and announced on its interrupt pipe.
    void set_ups_status(std::uint8_t bits) {
        ups_->set_feature({3, bits});
        ups_->push_interrupt({3, bits});
    }

    // Starts the agent as the service (`service run`, which may power the host
    // off) or in the foreground (`run`, which may not), and subscribes to it.
    void start(const Settings& s, bool armed = true) {
        json shutdown{{"enabled", s.enabled},
                      {"mains_device_id", s.mains},
                      {"max_on_battery_min", s.max_on_battery_min},
                      {"countdown_s", s.countdown_s}};
        json config{
            {"cloud_url", cloud_->base_url()}, {"source", s.source}, {"shutdown", shutdown}};
        write_file("/etc/ambrix/config.json", config.dump(), 0640);
        if (s.source == "usb") plug_in_ups();

        std::vector<std::string> env{std::string("PATH=") + kStandInDir + ":" +
                                     std::getenv("PATH")};
        if (ups_) {
            gchar* root = umockdev_testbed_get_root_dir(ups_->testbed());
            env.push_back(std::string("UMOCKDEV_DIR=") + root);
            g_free(root);
            env.push_back("LD_PRELOAD=libumockdev-preload.so.0");
        }
        agent_ = std::make_unique<Agent>(
            armed ? std::vector<std::string>{"service", "run"} : std::vector<std::string>{"run"},
            env);
        subscriber_ = std::make_unique<Subscriber>();
        ASSERT_TRUE(subscriber_->connected()) << "the service did not start listening";
    }

    void stop() {
        agent_->interrupt();
        EXPECT_EQ(agent_->wait(), 0) << "the agent did not stop cleanly";
    }

    // Two readings of `uid` shown to local clients. The pass after the first one
    // comes on the cloud's 2 s heartbeat, or after 30 s when the first pass ended
    // before the cloud configuration came; from the second on they come every 2 s.
    void readings_flow(const std::string& uid) {
        const bool two = eventually(
            [&] {
                int n = 0;
                for (auto& l : subscriber_->pushes("sample"))
                    n += l.message["push"].value("device_uid", "") == uid;
                return n >= 2;
            },
            40s);
        ASSERT_TRUE(two) << "no readings of " << uid;
    }

    // The time of the first reading the local endpoint shows for `uid`.
    std::int64_t shown_reading_ts(const std::string& uid) {
        std::int64_t ts = 0;
        eventually(
            [&] {
                const auto res = subscriber_->request({{"t", "get_snapshot"}});
                if (!res) return false;
                for (const auto& d : (*res)["devices"]) {
                    if (d.value("device_uid", "") == uid && d["state"].is_object())
                        ts = d["state"].value("ts", std::int64_t{0});
                }
                return ts != 0;
            },
            20s);
        EXPECT_NE(ts, 0) << "no reading of " << uid;
        return ts;
    }

    // Waits for a status event (`event` push) of this type.
    bool local_event(int type, std::chrono::milliseconds limit = 15s) {
        return subscriber_
            ->wait_push(
                "event", [&](const json& p) { return p.value("event_type", 0) == type; }, limit)
            .has_value();
    }

    // The first shutdown notice in `phase`, and when it came. Without one the test fails and
    // gets a notice of zeros, so that it goes on to fail its checks rather than stop short.
    json notice(int phase, std::chrono::milliseconds limit = 20s, double* arrived = nullptr) {
        auto n = subscriber_->wait_push(
            "shutdown", [&](const json& p) { return p.value("phase", 0) == phase; }, limit);
        EXPECT_TRUE(n) << "no shutdown notice in phase " << phase;
        if (arrived) *arrived = n ? n->time : 0;
        if (n) return n->message["push"];
        return json{{"episode", 0},     {"phase", 0},       {"cause", 0},
                    {"device_uid", ""}, {"deadline_ts", 0}, {"can_defer", false}};
    }

    // The one poweroff, within kOnTime of `deadline` (Unix seconds).
    void expect_poweroff_on_time(std::int64_t deadline) {
        const double d = static_cast<double>(deadline);
        ASSERT_TRUE(eventually(
            [] { return !recorded_calls().empty(); },
            std::chrono::milliseconds(static_cast<long>((d + kOnTime + 8 - wall_now()) * 1000))))
            << "no poweroff came";
        const auto calls = recorded_calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].args, "poweroff");
        const double late = calls[0].time - d;
        std::fprintf(stderr, "poweroff %.3f s after its deadline\n", late);
        RecordProperty("poweroff_late_ms", static_cast<int>(late * 1000));
        EXPECT_GE(late, 0.0) << "powered off before the deadline";
        EXPECT_LE(late, kOnTime) << "powered off too late";
    }

    // No (further) poweroff up to `until` (Unix seconds): `calls` stay recorded.
    void expect_no_poweroff_until(double until, std::size_t calls = 0) {
        while (wall_now() < until) {
            ASSERT_EQ(recorded_calls().size(), calls) << "unexpected poweroff";
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(recorded_calls().size(), calls) << "unexpected poweroff";
    }

    // Every item the cloud accepted, once per idempotency key, in arrival order.
    std::vector<json> cloud_items() const {
        std::vector<json> items;
        std::set<std::string> seen;
        for (const auto& r : cloud_->requests_to(ambrix_test::Endpoint::ingest)) {
            const json batch = json::parse(r.body, nullptr, false);
            if (!batch.is_object() || !batch.contains("items")) continue;
            for (const auto& item : batch["items"]) {
                if (seen.insert(item.value("idempotency_key", "")).second) items.push_back(item);
            }
        }
        return items;
    }
    std::vector<json> cloud_events(int type) const {
        std::vector<json> out;
        for (auto& item : cloud_items()) {
            if (item.value("kind", 0) == 2 && item.value("type", 0) == type) out.push_back(item);
        }
        return out;
    }
    // Waits until the cloud holds `count` events of `type`.
    std::vector<json> wait_cloud_events(int type, std::size_t count,
                                        std::chrono::milliseconds limit = 20s) const {
        eventually([&] { return cloud_events(type).size() >= count; }, limit);
        return cloud_events(type);
    }

    // The shutdown outcome as the cloud got it.
    static void expect_outcome(const json& item, const std::string& outcome, int severity,
                               const std::string& cause, std::uint64_t episode,
                               const std::string& device) {
        EXPECT_EQ(item.value("device_uid", ""), device);
        EXPECT_EQ(item.value("severity", 0), severity);
        const json p = item.value("payload", json::object());
        EXPECT_EQ(p.value("outcome", ""), outcome);
        EXPECT_EQ(p.value("cause", ""), cause);
        EXPECT_EQ(p.value("episode", std::uint64_t{0}), episode);
        EXPECT_TRUE(p.contains("error") && p.at("error").is_null()) << p.dump();
        EXPECT_EQ(p.value("ok", false), true);
    }

    std::unique_ptr<ambrix_test::TestCloud> cloud_;
    std::unique_ptr<EmulatedUps> ups_;
    std::unique_ptr<Agent> agent_;
    std::unique_ptr<Subscriber> subscriber_;
};

// ---------------------------------------------------------------- mock source

TEST_F(Outage, MockOnBatteryPastTheTimeCapPowersOffAtTheDeadline) {
    start({.source = "mock", .mains = kMockOnBattery});
    // The first pass ran at start: its reading opened the episode.
    const std::int64_t since = shown_reading_ts(kMockOnBattery);

    const json counting = notice(kCounting, 80s);
    EXPECT_EQ(counting.value("cause", 0), kTimeCapCause);
    EXPECT_EQ(counting.value("device_uid", ""), kMockOnBattery);
    // The countdown starts once the UPS has been on battery for the whole cap.
    const std::int64_t deadline = counting.value("deadline_ts", std::int64_t{0});
    EXPECT_GE(deadline - since, 60 + 10);
    EXPECT_LE(deadline - since, 60 + 10 + 3);
    expect_poweroff_on_time(deadline);
    notice(kExpired, 5s);

    const auto outcomes = wait_cloud_events(kShutdownEvent, 1);
    ASSERT_EQ(outcomes.size(), 1u);
    expect_outcome(outcomes[0], "expired", 3, "time_cap", counting["episode"], kMockOnBattery);
    // The episode stays expired while the UPS is on battery: no second poweroff.
    expect_no_poweroff_until(wall_now() + 4, 1);
    stop();
    EXPECT_EQ(recorded_calls().size(), 1u);
}

TEST_F(Outage, MockDeferredByTheCommandLinePowersOffAtTheNewDeadline) {
    // A countdown long enough for the command line to start and answer on a loaded machine.
    start({.source = "mock", .mains = kMockOnBattery, .countdown_s = 30});
    const json counting = notice(kCounting, 80s);
    const std::int64_t first_deadline = counting.value("deadline_ts", std::int64_t{0});

    // The real command line answers the countdown, halfway through it (so the new
    // deadline is clearly another).
    while (wall_now() < static_cast<double>(first_deadline) - 15) std::this_thread::sleep_for(20ms);
    const int status =
        std::system((std::string(kAgent) + " shutdown defer >/run/defer.out 2>&1").c_str());
    ASSERT_EQ(status, 0) << slurp("/run/defer.out");
    ASSERT_LT(wall_now(), static_cast<double>(first_deadline))
        << "the command line answered only after the deadline";
    const json deferred = notice(kDeferred, 10s);
    EXPECT_EQ(deferred["episode"], counting["episode"]);
    EXPECT_EQ(deferred.value("can_defer", true), false);
    const std::int64_t deadline = deferred.value("deadline_ts", std::int64_t{0});
    ASSERT_GT(deadline, first_deadline) << "the countdown was not deferred";

    expect_no_poweroff_until(static_cast<double>(first_deadline) + kOnTime + 0.5);
    expect_poweroff_on_time(deadline);

    const auto outcomes = wait_cloud_events(kShutdownEvent, 2);
    ASSERT_EQ(outcomes.size(), 2u);
    expect_outcome(outcomes[0], "deferred", 2, "time_cap", counting["episode"], kMockOnBattery);
    expect_outcome(outcomes[1], "expired", 3, "time_cap", counting["episode"], kMockOnBattery);
    stop();
    EXPECT_EQ(recorded_calls().size(), 1u);
}

// ---------------------------------------------------------------- emulated USB UPS

TEST_F(Outage, UsbLowBatteryPowersOffAtTheDeadline) {
    start({.source = "usb", .mains = kUsbUid});
    readings_flow(kUsbUid);
    set_ups_status(kOnBattery);
    ASSERT_TRUE(local_event(1)) << "on battery was not seen";
    // On battery alone starts nothing before the cap.
    EXPECT_TRUE(subscriber_->pushes("shutdown").empty());
    set_ups_status(kLowBattery);
    const json counting = notice(kCounting);
    EXPECT_EQ(counting.value("cause", 0), kLowBatteryCause);
    EXPECT_EQ(counting.value("device_uid", ""), kUsbUid);
    expect_poweroff_on_time(counting.value("deadline_ts", std::int64_t{0}));
    notice(kExpired, 5s);

    const auto outcomes = wait_cloud_events(kShutdownEvent, 1);
    ASSERT_EQ(outcomes.size(), 1u);
    expect_outcome(outcomes[0], "expired", 3, "low_battery", counting["episode"], kUsbUid);
    EXPECT_EQ(wait_cloud_events(1, 1).size(), 1u) << "on battery did not reach the cloud";
    EXPECT_EQ(wait_cloud_events(3, 1).size(), 1u) << "low battery did not reach the cloud";
    stop();
    EXPECT_EQ(recorded_calls().size(), 1u);
}

TEST_F(Outage, UsbIgnoredByALocalProgramNeverPowersOff) {
    start({.source = "usb", .mains = kUsbUid});
    readings_flow(kUsbUid);
    set_ups_status(kLowBattery);
    const json counting = notice(kCounting);
    const std::int64_t deadline = counting.value("deadline_ts", std::int64_t{0});

    EXPECT_EQ(send_ignore(counting["episode"]), "ok");
    const json ignored = notice(kIgnored, 10s);
    EXPECT_EQ(ignored["episode"], counting["episode"]);
    // The UPS stays on a low battery: the ignored episode lasts, nothing halts.
    expect_no_poweroff_until(static_cast<double>(deadline) + 10);

    const auto outcomes = wait_cloud_events(kShutdownEvent, 1);
    ASSERT_EQ(outcomes.size(), 1u);
    expect_outcome(outcomes[0], "ignored", 2, "low_battery", counting["episode"], kUsbUid);
    // Who ignored it is on record.
    EXPECT_NE(logs().find("countdown answer from a local client uid=0 episode=" +
                          counting["episode"].dump() + " answer=ignore outcome=Ignored"),
              std::string::npos);
    stop();
    EXPECT_TRUE(recorded_calls().empty());
}

// A slow UPS keeps the loop busy, so the answers of a countdown wait for it together: another
// user's defers on four connections, then root's ignore and defer in one write. Taken in the
// order they came, the ignore is final.
TEST_F(Outage, UsbIgnoreAmidAnotherUsersDefersNeverPowersOffASlowUps) {
    constexpr uid_t kNobody = 65534;
    start({.source = "usb", .mains = kUsbUid, .countdown_s = 30});
    readings_flow(kUsbUid);
    ups_->set_control_delay(300ms);  // each control transfer answered 300 ms late
    set_ups_status(kLowBattery);
    const json counting = notice(kCounting, 40s);
    const std::uint64_t episode = counting.value("episode", std::uint64_t{0});
    ASSERT_NE(episode, 0u);

    // The first watch step comes 2 s into the countdown; from then on the loop spends seconds in
    // each read of the slow UPS, and the answers wait for it.
    std::this_thread::sleep_for(4s);
    const json defer{{"t", "shutdown_defer"}, {"episode", episode}};
    const json ignore{{"t", "shutdown_ignore"}, {"episode", episode}};
    EXPECT_EQ(answers_from_user(kNobody, kNobody, 4,
                                json{{"t", "request"}, {"id", 1}, {"req", defer}}.dump()),
              4);
    for (const auto id : subscriber_->send_together({ignore, defer})) {
        const auto res = subscriber_->response(id);
        ASSERT_TRUE(res) << "no answer to request " << id;
        EXPECT_EQ(res->value("t", ""), "ok") << res->dump();
    }
    const double answered = wall_now();

    const json ignored = notice(kIgnored, 30s);
    EXPECT_EQ(ignored["episode"], counting["episode"]);
    // Past any deadline a defer could have set: nothing halts, the episode stays ignored.
    expect_no_poweroff_until(answered + 30 + kOnTime + 3);
    const auto changes = subscriber_->phase_changes();
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back().value("phase", 0), kIgnored) << changes.back().dump();
    const auto now = subscriber_->request({{"t", "get_shutdown_notice"}}, 20s);
    ASSERT_TRUE(now && now->contains("notice") && (*now)["notice"].is_object());
    EXPECT_EQ((*now)["notice"].value("phase", 0), kIgnored);
    EXPECT_EQ((*now)["notice"].value("episode", std::uint64_t{0}), episode);

    const auto outcomes = wait_cloud_events(kShutdownEvent, 1);
    ASSERT_FALSE(outcomes.empty());
    expect_outcome(outcomes.back(), "ignored", 2, "low_battery", episode, kUsbUid);
    EXPECT_NE(logs().find("countdown answer from a local client uid=0 episode=" +
                          std::to_string(episode) + " answer=ignore outcome=Ignored"),
              std::string::npos);
    stop();
    EXPECT_TRUE(recorded_calls().empty());
}

TEST_F(Outage, UsbMainsBackDuringTheCountdownCancelsIt) {
    start({.source = "usb", .mains = kUsbUid});
    readings_flow(kUsbUid);
    set_ups_status(kLowBattery);
    const json counting = notice(kCounting);
    const std::int64_t deadline = counting.value("deadline_ts", std::int64_t{0});

    set_ups_status(kOnline);
    const json cancelled = notice(kCancelled, 10s);
    EXPECT_EQ(cancelled["episode"], counting["episode"]);
    EXPECT_LT(wall_now(), static_cast<double>(deadline));
    expect_no_poweroff_until(static_cast<double>(deadline) + 5);

    const auto outcomes = wait_cloud_events(kShutdownEvent, 1);
    ASSERT_EQ(outcomes.size(), 1u);
    expect_outcome(outcomes[0], "cancelled", 1, "low_battery", counting["episode"], kUsbUid);
    EXPECT_EQ(wait_cloud_events(2, 1).size(), 1u) << "back on mains did not reach the cloud";
    stop();
    EXPECT_TRUE(recorded_calls().empty());
}

TEST_F(Outage, UsbMainsBackWhileATrayPollsTheNoticeCancelsTheCountdown) {
    // The usual heartbeat: passes 30 s apart, so only watch steps read the UPS in between.
    ambrix_test::CloudConfig config;
    config.heartbeat_interval_s = 30;
    cloud_->set_config(config);
    start({.source = "usb", .mains = kUsbUid});
    (void)shown_reading_ts(kUsbUid);
    // A desktop tray on a connection of its own, asking for the notice four times a second.
    Subscriber tray;
    ASSERT_TRUE(tray.connected());
    std::atomic<bool> polling{true};
    std::atomic<int> answered{0};
    std::thread poller([&] {
        while (polling) {
            const auto res = tray.request({{"t", "get_shutdown_notice"}}, 2s);
            if (res && res->value("t", "") == "shutdown_notice") ++answered;
            std::this_thread::sleep_for(250ms);
        }
    });

    set_ups_status(kLowBattery);
    const json counting = notice(kCounting, 40s);  // seen by the next pass
    const std::int64_t deadline = counting.value("deadline_ts", std::int64_t{0});
    while (wall_now() < static_cast<double>(deadline) - 4) std::this_thread::sleep_for(20ms);
    set_ups_status(kOnline);

    double cancelled_at = 0;
    json cancelled = notice(kCancelled, 10s, &cancelled_at);
    EXPECT_EQ(cancelled["episode"], counting["episode"]);
    EXPECT_LT(cancelled_at, static_cast<double>(deadline)) << "not cancelled before the deadline";
    expect_no_poweroff_until(static_cast<double>(deadline) + 5);
    polling = false;
    poller.join();
    EXPECT_GE(answered.load(), 20) << "the tray's queries were not answered";

    const auto outcomes = wait_cloud_events(kShutdownEvent, 1, 40s);
    ASSERT_EQ(outcomes.size(), 1u);
    expect_outcome(outcomes[0], "cancelled", 1, "low_battery", counting["episode"], kUsbUid);
    stop();
    EXPECT_TRUE(recorded_calls().empty());
}

TEST_F(Outage, UsbUpsVanishingMidCountdownStillPowersOffAtTheDeadline) {
    start({.source = "usb", .mains = kUsbUid});
    readings_flow(kUsbUid);
    set_ups_status(kLowBattery);
    const json counting = notice(kCounting);

    // Unplugged: every request to the device fails from now on.
    ups_->set_unplugged(true);
    expect_poweroff_on_time(counting.value("deadline_ts", std::int64_t{0}));

    const auto outcomes = wait_cloud_events(kShutdownEvent, 1);
    ASSERT_EQ(outcomes.size(), 1u);
    expect_outcome(outcomes[0], "expired", 3, "low_battery", counting["episode"], kUsbUid);
    stop();
    EXPECT_EQ(recorded_calls().size(), 1u);
}

TEST_F(Outage, UsbShutdownDisabledNeverCountsDown) {
    start({.source = "usb", .mains = kUsbUid, .enabled = false});
    readings_flow(kUsbUid);
    set_ups_status(kLowBattery);
    ASSERT_TRUE(local_event(3)) << "low battery was not seen";
    // A whole countdown and more: no episode, no poweroff.
    expect_no_poweroff_until(wall_now() + 10 + 4);
    EXPECT_TRUE(subscriber_->pushes("shutdown").empty());

    EXPECT_EQ(wait_cloud_events(1, 1).size(), 1u) << "on battery did not reach the cloud";
    EXPECT_EQ(wait_cloud_events(3, 1).size(), 1u) << "low battery did not reach the cloud";
    EXPECT_TRUE(cloud_events(kShutdownEvent).empty());
    stop();
    EXPECT_TRUE(recorded_calls().empty());
}

TEST_F(Outage, UsbNotArmedCountsDownButNeverPowersOff) {
    start({.source = "usb", .mains = kUsbUid}, /*armed=*/false);
    readings_flow(kUsbUid);
    set_ups_status(kLowBattery);
    const json counting = notice(kCounting);
    const std::int64_t deadline = counting.value("deadline_ts", std::int64_t{0});

    // The countdown runs out on time; the foreground process refuses to halt.
    double expired_at = 0;
    notice(kExpired, 20s, &expired_at);
    EXPECT_GE(expired_at, static_cast<double>(deadline));
    EXPECT_LE(expired_at, static_cast<double>(deadline) + kOnTime);
    expect_no_poweroff_until(static_cast<double>(deadline) + kOnTime + 1);

    const auto outcomes = wait_cloud_events(kShutdownEvent, 2);
    ASSERT_EQ(outcomes.size(), 2u);
    expect_outcome(outcomes[0], "expired", 3, "low_battery", counting["episode"], kUsbUid);
    const json refused = outcomes[1].value("payload", json::object());
    EXPECT_EQ(outcomes[1].value("severity", 0), 3);
    EXPECT_EQ(refused.value("outcome", ""), "expired");
    EXPECT_EQ(refused.value("ok", true), false);
    EXPECT_EQ(refused.value("error", ""),
              "shutdown not armed: this process is not the ambrix-agent service");
    EXPECT_NE(logs().find("shutdown not armed"), std::string::npos);
    stop();
    EXPECT_TRUE(recorded_calls().empty());
}

// ---------------------------------------------------------------- runs that change

// The environment of an agent on the emulated UPS, with `extra` added.
std::vector<std::string> usb_env(EmulatedUps& ups, std::vector<std::string> extra = {}) {
    std::vector<std::string> env{std::string("PATH=") + kStandInDir + ":" + std::getenv("PATH")};
    gchar* root = umockdev_testbed_get_root_dir(ups.testbed());
    env.push_back(std::string("UMOCKDEV_DIR=") + root);
    g_free(root);
    env.push_back("LD_PRELOAD=libumockdev-preload.so.0");
    for (auto& e : extra) env.push_back(std::move(e));
    return env;
}

// Snapshots of `uid` the cloud accepted.
std::size_t cloud_snapshots(const std::vector<json>& items, const std::string& uid) {
    std::size_t n = 0;
    for (const auto& item : items)
        n += item.value("kind", 0) == 1 && item.value("device_uid", "") == uid;
    return n;
}

TEST_F(Outage, UsbUpsStaysReadAcrossEnrollmentAndARestartedRun) {
    // Not enrolled. The unit's environment names the USB source; the file names SNMP, so a
    // saved change of the sources restarts the run while the source stays usb.
    fs::remove("/etc/ambrix/identity.json");
    cloud_->add_enroll_code("USBCODE1");
    json config{{"cloud_url", cloud_->base_url()},
                {"source", "snmp"},
                {"snmp", {{"targets", json::array({{{"host", "127.0.0.1"}, {"port", 9}}})}}}};
    write_file("/etc/ambrix/config.json", config.dump(), 0640);
    plug_in_ups();
    agent_ = std::make_unique<Agent>(std::vector<std::string>{"service", "run"},
                                     usb_env(*ups_, {"UPS_SOURCE=usb"}));
    subscriber_ = std::make_unique<Subscriber>();
    ASSERT_TRUE(subscriber_->connected()) << "the service did not start listening";
    shown_reading_ts(kUsbUid);  // read while not enrolled

    const int enrolled = std::system((std::string(kAgent) + " enroll --code USBCODE1 --url " +
                                      cloud_->base_url() + " >/run/enroll.out 2>&1")
                                         .c_str());
    ASSERT_EQ(enrolled, 0) << slurp("/run/enroll.out");
    std::string agent_id;
    for (const auto& a : cloud_->agents())
        if (a.agent_id != kCreds.agent_id) agent_id = a.agent_id;
    ASSERT_FALSE(agent_id.empty());
    ASSERT_TRUE(
        eventually([&] { return cloud_->declared_devices(agent_id).contains(kUsbUid); }, 20s))
        << "the UPS was not declared";
    ASSERT_TRUE(eventually([&] { return cloud_snapshots(cloud_items(), kUsbUid) >= 1; }, 20s))
        << "no snapshot reached the cloud";

    // A saved change of the sources ends the enrolled run; the next one reads the same UPS.
    // Its cloud configuration comes late, after its first pass: the passes still follow the
    // configured 2 s interval, not the 30 s one of a run without a configuration.
    ambrix_test::Script late;
    late.delay = 3s;
    cloud_->script(ambrix_test::Endpoint::config, late);
    const int saved = std::system(
        (std::string(kAgent) + " config set --set-source snmp >/run/set.out 2>&1").c_str());
    ASSERT_EQ(saved, 0) << slurp("/run/set.out");
    ASSERT_TRUE(eventually(
        [] {
            const std::string all = logs();
            std::size_t n = 0;
            for (auto at = all.find("loaded existing identity from disk"); at != std::string::npos;
                 at = all.find("loaded existing identity from disk", at + 1))
                ++n;
            return n >= 2;
        },
        20s))
        << "the run did not restart";
    const std::size_t before = cloud_snapshots(cloud_items(), kUsbUid);
    ASSERT_TRUE(
        eventually([&] { return cloud_snapshots(cloud_items(), kUsbUid) >= before + 2; }, 30s))
        << "snapshots stopped after the restart";
    EXPECT_TRUE(cloud_->declared_devices(agent_id).contains(kUsbUid));
    stop();
    const std::string all = logs();
    EXPECT_EQ(all.find("a UPS is present on the USB bus but the agent cannot open it"),
              std::string::npos);
    EXPECT_EQ(all.find("UsbReader::open failed"), std::string::npos);
}

// How often `text` occurs in the agent's log.
std::size_t log_count(const std::string& text) {
    const std::string all = logs();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
}

// A saved change of the sources rebuilds the run in the middle of a countdown: the countdown
// goes on in the new run, the same episode with the same deadline, and the host goes down on
// time. As in UsbUpsStaysReadAcrossEnrollmentAndARestartedRun, the unit's environment names the
// USB source and the file SNMP.
class OutageRebuiltRun : public Outage {
  protected:
    void countdown_goes_on(bool enrolled) {
        if (!enrolled) fs::remove("/etc/ambrix/identity.json");
        json config{{"cloud_url", cloud_->base_url()},
                    {"source", "snmp"},
                    {"snmp", {{"targets", json::array({{{"host", "127.0.0.1"}, {"port", 9}}})}}},
                    {"shutdown",
                     {{"enabled", true},
                      {"mains_device_id", kUsbUid},
                      {"max_on_battery_min", 1},
                      {"countdown_s", 30}}}};
        write_file("/etc/ambrix/config.json", config.dump(), 0640);
        plug_in_ups();
        agent_ = std::make_unique<Agent>(std::vector<std::string>{"service", "run"},
                                         usb_env(*ups_, {"UPS_SOURCE=usb"}));
        subscriber_ = std::make_unique<Subscriber>();
        ASSERT_TRUE(subscriber_->connected()) << "the service did not start listening";
        (void)shown_reading_ts(kUsbUid);

        set_ups_status(kLowBattery);
        const json counting = notice(kCounting, 40s);  // not enrolled: seen by the next pass
        const std::int64_t deadline = counting.value("deadline_ts", std::int64_t{0});
        ASSERT_NE(deadline, 0);

        const char* run_starts = enrolled ? "loaded existing identity from disk"
                                          : "not enrolled; reading the UPS locally and serving the";
        const std::size_t runs = log_count(run_starts);
        const int saved = std::system(
            (std::string(kAgent) + " config set --set-source snmp >/run/set.out 2>&1").c_str());
        ASSERT_EQ(saved, 0) << slurp("/run/set.out");
        ASSERT_TRUE(eventually([&] { return log_count(run_starts) > runs; }, 20s))
            << "the run was not rebuilt";
        ASSERT_LT(wall_now(), static_cast<double>(deadline) - 2)
            << "the run was rebuilt only at the deadline";

        // The new run answers with the same countdown.
        const auto now = subscriber_->request({{"t", "get_shutdown_notice"}}, 20s);
        ASSERT_TRUE(now && now->contains("notice") && (*now)["notice"].is_object());
        EXPECT_EQ((*now)["notice"].value("episode", 0), counting.value("episode", -1));
        EXPECT_EQ((*now)["notice"].value("deadline_ts", std::int64_t{0}), deadline);
        EXPECT_EQ((*now)["notice"].value("phase", 0), kCounting);

        expect_poweroff_on_time(deadline);
        notice(kExpired, 5s);
        // The whole outage as clients saw it: one countdown, then its expiry.
        const auto changes = subscriber_->phase_changes();
        ASSERT_EQ(changes.size(), 2u);
        EXPECT_EQ(changes[0].value("phase", 0), kCounting);
        EXPECT_EQ(changes[0].value("deadline_ts", std::int64_t{0}), deadline);
        EXPECT_EQ(changes[1].value("phase", 0), kExpired);
        EXPECT_EQ(changes[1].value("episode", 0), counting.value("episode", -1));
        if (enrolled) {
            const auto outcomes = wait_cloud_events(kShutdownEvent, 1);
            ASSERT_EQ(outcomes.size(), 1u);
            expect_outcome(outcomes[0], "expired", 3, "low_battery", counting["episode"], kUsbUid);
        }
        stop();
        EXPECT_EQ(recorded_calls().size(), 1u);
    }
};

TEST_F(OutageRebuiltRun, EnrolledCountdownGoesOnAndPowersOffOnTime) {
    countdown_goes_on(true);
}

TEST_F(OutageRebuiltRun, NotEnrolledCountdownGoesOnAndPowersOffOnTime) {
    countdown_goes_on(false);
}

// A rebuilt run waits for the acknowledgement of a downlink command, which the cloud holds for
// longer than the agent waits. Meanwhile the countdown goes on as before: a defer is taken, a
// notice query answered, and the host goes down at the deferred deadline.
TEST_F(OutageRebuiltRun, ACountdownAnsweredWhileTheRebuildWaitsForAnAcknowledgement) {
    json config{{"cloud_url", cloud_->base_url()},
                {"source", "snmp"},
                {"snmp", {{"targets", json::array({{{"host", "127.0.0.1"}, {"port", 9}}})}}},
                {"shutdown",
                 {{"enabled", true},
                  {"mains_device_id", kUsbUid},
                  {"max_on_battery_min", 1},
                  {"countdown_s", 10}}}};
    write_file("/etc/ambrix/config.json", config.dump(), 0640);
    plug_in_ups();
    agent_ = std::make_unique<Agent>(std::vector<std::string>{"service", "run"},
                                     usb_env(*ups_, {"UPS_SOURCE=usb"}));
    subscriber_ = std::make_unique<Subscriber>();
    ASSERT_TRUE(subscriber_->connected()) << "the service did not start listening";
    ASSERT_TRUE(eventually(
        [&] { return cloud_->declared_devices(kCreds.agent_id).contains(kUsbUid); }, 30s))
        << "the UPS was not declared";

    // The command is refused (the cloud sends no signing key) and its acknowledgement held.
    ambrix_test::Script held;
    held.delay = 30s;
    cloud_->script(ambrix_test::Endpoint::ack, held);
    cloud_->queue_command({.command_id = "held-ack", .device_uid = kUsbUid, .type = 2});
    ASSERT_TRUE(cloud_->wait_for_requests(ambrix_test::Endpoint::ack, 1, 20s))
        << "the command was not acknowledged";
    const double held_at = wall_now();  // the agent gives up on it 10 s from now

    set_ups_status(kLowBattery);
    const json counting = notice(kCounting, 10s);
    const std::int64_t deadline = counting.value("deadline_ts", std::int64_t{0});
    ASSERT_NE(deadline, 0);
    const std::size_t runs = log_count("loaded existing identity from disk");
    const int saved = std::system(
        (std::string(kAgent) + " config set --set-source snmp >/run/set.out 2>&1").c_str());
    ASSERT_EQ(saved, 0) << slurp("/run/set.out");

    const json defer{{"t", "shutdown_defer"}, {"episode", counting["episode"]}};
    const auto res = subscriber_->request(defer);
    const double answered = wall_now();
    ASSERT_TRUE(res) << "no answer";
    EXPECT_EQ(res->value("t", ""), "ok") << res->dump();
    ASSERT_LT(answered, static_cast<double>(deadline)) << "answered too late to test anything";
    const json deferred = notice(kDeferred, 5s);
    const std::int64_t later = deferred.value("deadline_ts", std::int64_t{0});
    const auto now = subscriber_->request({{"t", "get_shutdown_notice"}});
    ASSERT_TRUE(now && now->contains("notice") && (*now)["notice"].is_object());
    EXPECT_EQ((*now)["notice"].value("phase", 0), kDeferred);
    ASSERT_EQ(log_count("loaded existing identity from disk"), runs)
        << "the run was rebuilt before the answers: nothing tested";

    expect_poweroff_on_time(later);
    std::fprintf(stderr, "the deferred deadline came %.3f s after the acknowledgement was held\n",
                 static_cast<double>(later) - held_at);
    ASSERT_TRUE(
        eventually([&] { return log_count("loaded existing identity from disk") > runs; }, 30s))
        << "the run was not rebuilt";
    stop();
    EXPECT_EQ(recorded_calls().size(), 1u);
}

TEST_F(Outage, StopWithACloudThatNeverAnswersEndsWithinFiveSeconds) {
    start({.source = "mock", .mains = kMockOnBattery});
    ASSERT_TRUE(cloud_->wait_for_requests(ambrix_test::Endpoint::heartbeat, 1, 30s));
    // From now on every endpoint accepts the connection and then says nothing: the next tick
    // (2 s on) waits for its heartbeat's answer, which would take 10 s to give up on.
    ambrix_test::Script silent;
    silent.delay = 120s;
    silent.repeat = true;
    const auto endpoints = {ambrix_test::Endpoint::token,    ambrix_test::Endpoint::heartbeat,
                            ambrix_test::Endpoint::devices,  ambrix_test::Endpoint::config,
                            ambrix_test::Endpoint::commands, ambrix_test::Endpoint::ingest};
    for (auto e : endpoints) cloud_->script(e, silent);
    // A request that comes from now on is held: the stop must come while one is, however
    // late a loaded machine lets this test set the script.
    const auto requests = [&] {
        std::size_t n = 0;
        for (auto e : endpoints) n += cloud_->request_count(e);
        return n;
    };
    const std::size_t before = requests();
    ASSERT_TRUE(eventually([&] { return requests() > before; }, 30s)) << "no request came";
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(agent_->running());
    const auto t0 = std::chrono::steady_clock::now();
    agent_->interrupt();
    EXPECT_EQ(agent_->wait(10s), 0) << "the agent did not stop cleanly";
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 5s) << std::chrono::duration<double>(took).count() << " s";
    const std::string all = logs();
    EXPECT_NE(all.find("agent stopped"), std::string::npos);
    // The stop came in the middle of a tick, not in the wait between two.
    EXPECT_NE(all.find("shutdown requested; stopping run loop"), std::string::npos);
    EXPECT_EQ(all.find("shutdown requested during interval; stopping"), std::string::npos);
    EXPECT_EQ(all.find("tick failed"), std::string::npos);  // cut short, not failed
}

// ---------------------------------------------------------------- cloud commands on a slow UPS

// The UPS takes 3 s to answer each write. A signed command from the cloud that has reached the
// UPS is carried out and acknowledged once, whatever ends the run meanwhile: the run that
// follows never fetches it again.
class SlowUpsCommand : public Outage {
  protected:
    static constexpr std::uint8_t kBeeperOff[] = {5, 1};  // what beeper.disable writes

    void SetUp() override {
        Outage::SetUp();
        if (IsSkipped()) return;
        std::array<std::uint8_t, 32> seed{};
        seed.fill(9);
        cloud_ = std::make_unique<ambrix_test::TestCloud>(
            ambrix_test::TestCloud::Options{.agents = {kCreds}, .signing_seed = seed});
        ambrix_test::CloudConfig config;
        config.heartbeat_interval_s = 2;
        cloud_->set_config(config);
    }

    std::size_t beeper_writes() {
        std::size_t n = 0;
        for (const auto& w : ups_->written())
            n += w == std::vector<std::uint8_t>(std::begin(kBeeperOff), std::end(kBeeperOff));
        return n;
    }

    // Queues the command once the UPS is declared; returns once the UPS has taken its write.
    void command_reaches_the_ups() {
        ASSERT_TRUE(eventually(
            [&] { return cloud_->declared_devices(kCreds.agent_id).contains(kUsbUid); }, 30s))
            << "the UPS was not declared";
        ups_->set_write_delay(3s);
        cloud_->queue_command({.command_id = "beeper-off", .device_uid = kUsbUid, .type = 2});
        ASSERT_TRUE(eventually([&] { return beeper_writes() > 0; }, 20s))
            << "the command did not reach the UPS";
    }

    void carried_out_and_acknowledged_once() {
        EXPECT_EQ(beeper_writes(), 1u);
        const auto acks = cloud_->acks();
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].command_id, "beeper-off");
        const json body = json::parse(acks[0].body, nullptr, false);
        EXPECT_EQ(body.value("status", 0), 3) << acks[0].body;
        EXPECT_EQ(body["result"].value("executed", ""), "beeper.disable") << acks[0].body;
    }
};

TEST_F(SlowUpsCommand, AStopWhileItExecutesWaitsForItAndItsAcknowledgement) {
    start({.source = "usb", .mains = kUsbUid, .enabled = false});
    command_reaches_the_ups();
    const auto t0 = std::chrono::steady_clock::now();
    agent_->interrupt();
    EXPECT_EQ(agent_->wait(25s), 0) << "the agent did not stop cleanly";
    const auto took = std::chrono::steady_clock::now() - t0;
    // Within the command's and the acknowledgement's limits (7 s and 10 s), well under the
    // unit's TimeoutStopSec.
    EXPECT_LT(took, 17s) << std::chrono::duration<double>(took).count() << " s";
    carried_out_and_acknowledged_once();
}

TEST_F(SlowUpsCommand, AReconfigurationWhileItExecutesNeitherCutsNorRepeatsIt) {
    // The environment names the USB source and the file SNMP: a saved change of the sources
    // restarts the run while the source stays usb.
    json config{{"cloud_url", cloud_->base_url()},
                {"source", "snmp"},
                {"snmp", {{"targets", json::array({{{"host", "127.0.0.1"}, {"port", 9}}})}}}};
    write_file("/etc/ambrix/config.json", config.dump(), 0640);
    plug_in_ups();
    agent_ = std::make_unique<Agent>(std::vector<std::string>{"service", "run"},
                                     usb_env(*ups_, {"UPS_SOURCE=usb"}));
    subscriber_ = std::make_unique<Subscriber>();
    ASSERT_TRUE(subscriber_->connected()) << "the service did not start listening";
    command_reaches_the_ups();

    const int saved = std::system(
        (std::string(kAgent) + " config set --set-source snmp >/run/set.out 2>&1").c_str());
    ASSERT_EQ(saved, 0) << slurp("/run/set.out");
    const auto runs = [] {
        const std::string all = logs();
        std::size_t n = 0;
        for (auto at = all.find("loaded existing identity from disk"); at != std::string::npos;
             at = all.find("loaded existing identity from disk", at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return runs() >= 2; }, 30s)) << "the run did not restart";
    // The new run's heartbeats would announce the command again had it not been acknowledged.
    const std::size_t beats = cloud_->request_count(ambrix_test::Endpoint::heartbeat);
    ASSERT_TRUE(cloud_->wait_for_requests(ambrix_test::Endpoint::heartbeat, beats + 3, 30s));
    ups_->set_write_delay(0ms);
    std::this_thread::sleep_for(1s);
    carried_out_and_acknowledged_once();
    stop();
}

}  // namespace
