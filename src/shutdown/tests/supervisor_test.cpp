/*
 * Drives the shutdown Supervisor through whole UPS episodes with a fake halt and a recording
 * recorder that both write into one Trail, so tests check what was asked and in what order.
 * Settings reach the supervisor only through a watch channel, and tests change them with
 * send_modify between steps. Each step (observe, tick, defer, ignore) returns an optional Report
 * of a notice plus, for some outcomes, an event; notice_now and current_notice are queried between
 * steps. Times are plain seconds chosen by the test: with the fixture's 60 s countdown, low
 * battery at 100 gives a deadline of 160.
 */
#include "shutdown/supervisor.hpp"

#include "ambrix_core/log.hpp"
#include "ambrix_core/runtime/watch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ambrix_agent::shutdown::supervisor {
namespace {

constexpr std::uint32_t OB = episode::kOnBattery;
constexpr std::uint32_t LB = episode::kLowBattery;
// Used as the status word of a device back on mains.
constexpr std::uint32_t OL = 0x1;

// One trail of what the halt and the recorder were asked, in order.
struct Trail {
    // One line per halt or recorder call, so the order across both fakes can be checked in one
    // vector.
    std::vector<std::string> calls;
    std::vector<ShutdownEvent> events;
};

class FakeHalt final : public halt::Halt {
  public:
    explicit FakeHalt(Trail& trail) : trail_(trail) {}
    // Logs the call first, then runs `during` so a test can act mid-halt, then returns `result`,
    // which by default holds success.
    std::expected<void, std::string> power_off(std::string_view reason) override {
        trail_.calls.push_back("power_off " + std::string(reason));
        if (during) during();
        return result;
    }
    std::expected<void, std::string> result;
    std::function<void()> during;  // runs inside power_off

  private:
    Trail& trail_;
};

class RecordingRecorder final : public halt::ShutdownRecorder {
  public:
    explicit RecordingRecorder(Trail& trail) : trail_(trail) {}
    // Keeps the outcome name for order checks and the whole event for field checks.
    void record(const ShutdownEvent& event) override {
        trail_.calls.push_back("record " + std::string(halt::debug_name(event.outcome)));
        trail_.events.push_back(event);
    }

  private:
    Trail& trail_;
};

class SupervisorTest : public ::testing::Test {
  protected:
    Trail trail;
    std::shared_ptr<FakeHalt> halt = std::make_shared<FakeHalt>(trail);
    // The settings reach the supervisor through their latest-value channel only.
    std::pair<ambrix_core::runtime::WatchSender<ShutdownSettings>, SettingsReceiver> settings =
        ambrix_core::runtime::watch_channel(ShutdownSettings{true, "ups1", 10, 60});
    // Members are built in declaration order, so trail, halt and the channel exist before the
    // supervisor. The settings mean enabled, armed device "ups1", time cap 10 minutes and
    // countdown 60 s.
    Supervisor sup{settings.second, halt, std::make_shared<RecordingRecorder>(trail)};

    template <class F>
    void change(F f) {
        // Edits the channel's value in place; the supervisor sees it at its next step.
        settings.first.send_modify(f);
    }
};

// Takes the number and deadline first so test lines read naturally, then builds the aggregate with
// uid first.
EpisodeNotice notice(std::uint64_t n, std::int64_t deadline, Cause cause, bool can_defer,
                     NoticePhase phase, std::string uid = "ups1") {
    return {std::move(uid), n, deadline, cause, can_defer, phase};
}
ShutdownEvent event(std::uint64_t n, Cause cause, ShutdownOutcome outcome,
                    std::optional<std::string> error = std::nullopt, std::string uid = "ups1") {
    return {std::move(uid), std::move(error), n, cause, outcome};
}

TEST_F(SupervisorTest, CountdownThenMainsReturn) {
    // OnBattery alone opens episode 1 without a notice; a TimeCap notice would only follow after
    // the cap.
    EXPECT_EQ(sup.observe("ups1", OB, 100), std::nullopt);  // opening OnBattery is silent
    EXPECT_EQ(sup.notice_now(), std::nullopt);
    EXPECT_EQ(sup.current_notice(), std::nullopt);

    // Low battery at 110 gives 110 + 60 = 170, still episode 1, opened at 100.
    EXPECT_EQ(sup.observe("ups1", OB | LB, 110),
              (Report{notice(1, 170, Cause::LowBattery, true, NoticePhase::Counting), {}}));
    EXPECT_EQ(sup.current_notice(), notice(1, 170, Cause::LowBattery, true, NoticePhase::Counting));
    // Devices other than the armed one are ignored.
    EXPECT_EQ(sup.observe("ups2", OL, 120), std::nullopt);

    // Mains return on the armed device cancels, with deadline 0 and a Cancelled event in the
    // report.
    EXPECT_EQ(sup.observe("ups1", OL, 130),
              (Report{notice(1, 0, Cause::LowBattery, true, NoticePhase::Cancelled),
                      event(1, Cause::LowBattery, ShutdownOutcome::Cancelled)}));
    // Deferred, ignored and cancelled outcomes travel in the report only.
    EXPECT_TRUE(trail.calls.empty());
    EXPECT_EQ(sup.notice_now(), std::nullopt);
}

TEST_F(SupervisorTest, DeferOnceThenIgnore) {
    sup.observe("ups1", OB | LB, 100);  // deadline 160
    // Wrong episode numbers (2, 0) are refused with no report.
    EXPECT_EQ(sup.defer(2, 150), std::nullopt);
    EXPECT_EQ(sup.ignore(0), std::nullopt);

    // Defer at 150 moves the deadline to 150 + 60 = 210 and clears can_defer, so the second defer
    // at 155 is refused.
    EXPECT_EQ(sup.defer(1, 150),
              (Report{notice(1, 210, Cause::LowBattery, false, NoticePhase::Deferred),
                      event(1, Cause::LowBattery, ShutdownOutcome::Deferred)}));
    EXPECT_EQ(sup.defer(1, 155), std::nullopt);
    // The periodic notice says Counting after a deferral; the query answer says Deferred.
    EXPECT_EQ(sup.current_notice(),
              notice(1, 210, Cause::LowBattery, false, NoticePhase::Counting));
    EXPECT_EQ(sup.notice_now(), notice(1, 210, Cause::LowBattery, false, NoticePhase::Deferred));

    // The Ignored notice has deadline 0 and can_defer true again; a repeated ignore is refused.
    EXPECT_EQ(sup.ignore(1), (Report{notice(1, 0, Cause::LowBattery, true, NoticePhase::Ignored),
                                     event(1, Cause::LowBattery, ShutdownOutcome::Ignored)}));
    EXPECT_EQ(sup.notice_now(), notice(1, 0, Cause::LowBattery, true, NoticePhase::Ignored));
    EXPECT_EQ(sup.current_notice(), std::nullopt);
    EXPECT_EQ(sup.ignore(1), std::nullopt);
    // 10000 s is well past the 600 s cap, and the ignored episode is dropped without a report.
    EXPECT_EQ(sup.tick(10'000), std::nullopt);  // quiet for a cap: forgotten silently
    EXPECT_EQ(sup.notice_now(), std::nullopt);
    EXPECT_TRUE(trail.calls.empty());
}

TEST_F(SupervisorTest, ExpiryRecordsBeforePoweringOff) {
    ambrix_core::log::Capture logs;
    sup.observe("ups1", OB | LB, 100);
    // At 159, one second early, nothing happens. At 160 the report carries no event, because
    // Expired goes to the recorder before power_off instead.
    EXPECT_EQ(sup.tick(159), std::nullopt);
    EXPECT_EQ(sup.tick(160),
              (Report{notice(1, 0, Cause::LowBattery, true, NoticePhase::Expired), {}}));
    EXPECT_EQ(trail.calls,
              (std::vector<std::string>{
                  "record Expired",
                  "power_off UPS ups1: low battery, automatic shutdown (ambrix-agent)"}));
    EXPECT_EQ(trail.events,
              (std::vector<ShutdownEvent>{event(1, Cause::LowBattery, ShutdownOutcome::Expired)}));
    EXPECT_EQ(sup.notice_now(), notice(1, 0, Cause::LowBattery, true, NoticePhase::Expired));
    const auto logged = logs.find("shutdown requested from the operating system");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, ambrix_core::log::Level::warn);
    EXPECT_EQ(logged[0].target, "ambrix_agent::shutdown::supervisor");
    EXPECT_EQ(logged[0].field("uid"), "ups1");
    EXPECT_EQ(logged[0].field("episode"), "1");
    EXPECT_EQ(logged[0].field("cause"), "LowBattery");
    // Nothing is retried.
    EXPECT_EQ(sup.tick(170), std::nullopt);
    EXPECT_EQ(trail.calls.size(), 2u);
}

TEST_F(SupervisorTest, RefusedPowerOffIsRecordedTwice) {
    // With a refusing halt, the recorder gets Expired twice: once before power_off without an
    // error and once after with the error text; the report is unchanged.
    halt->result =
        std::unexpected("shutdown not armed: this process is not the ambrix-agent service");
    ambrix_core::log::Capture logs;
    sup.observe("ups1", OB | LB, 100);
    EXPECT_EQ(sup.tick(160),
              (Report{notice(1, 0, Cause::LowBattery, true, NoticePhase::Expired), {}}));
    EXPECT_EQ(trail.calls, (std::vector<std::string>{
                               "record Expired",
                               "power_off UPS ups1: low battery, automatic shutdown (ambrix-agent)",
                               "record Expired"}));
    EXPECT_EQ(trail.events,
              (std::vector<ShutdownEvent>{
                  event(1, Cause::LowBattery, ShutdownOutcome::Expired),
                  event(1, Cause::LowBattery, ShutdownOutcome::Expired,
                        "shutdown not armed: this process is not the ambrix-agent service")}));
    const auto logged = logs.find("the operating system refused the shutdown request");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, ambrix_core::log::Level::error);
    EXPECT_EQ(logged[0].target, "ambrix_agent::shutdown::supervisor");
    EXPECT_EQ(logged[0].field("uid"), "ups1");
    EXPECT_EQ(logged[0].field("episode"), "1");
    EXPECT_EQ(logged[0].field("error"),
              "shutdown not armed: this process is not the ambrix-agent service");
}

// After cap_min × 60 s on battery a TimeCap countdown of 30 s starts; the reason says "minute" for
// 1 and "minutes" otherwise, 0 included.
TEST(SupervisorReason, TimeCapTexts) {
    struct Case {
        std::uint32_t cap_min;
        std::string want;
    };
    const Case cases[] = {
        {1, "power_off UPS ups1: 1 minute on battery, automatic shutdown (ambrix-agent)"},
        {10, "power_off UPS ups1: 10 minutes on battery, automatic shutdown (ambrix-agent)"},
        {0, "power_off UPS ups1: 0 minutes on battery, automatic shutdown (ambrix-agent)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cap_min);
        Trail trail;
        auto [tx, rx] =
            ambrix_core::runtime::watch_channel(ShutdownSettings{true, "ups1", c.cap_min, 30});
        Supervisor sup{std::move(rx), std::make_shared<FakeHalt>(trail),
                       std::make_shared<RecordingRecorder>(trail)};
        // cap_min 10 gives 600, so the notice's deadline is 630 and power_off happens at tick 630.
        const std::int64_t cap = std::int64_t{c.cap_min} * 60;
        sup.observe("ups1", OB, 0);
        ASSERT_EQ(sup.tick(cap),
                  (Report{notice(1, cap + 30, Cause::TimeCap, true, NoticePhase::Counting), {}}));
        ASSERT_TRUE(sup.tick(cap + 30));
        // calls[0] is the Expired record and calls[1] the power_off with its reason.
        ASSERT_EQ(trail.calls.size(), 2u);
        EXPECT_EQ(trail.calls[1], c.want);
    }
}

TEST_F(SupervisorTest, SettingsAreReadAtEveryStep) {
    // Deadline 160 at 60 s; after the countdown changes to 30, defer at 120 gives 120 + 30 = 150,
    // so the current value is used, not the one at opening.
    sup.observe("ups1", OB | LB, 100);
    change([](ShutdownSettings& s) { s.countdown_s = 30; });
    EXPECT_EQ(sup.defer(1, 120)->notice.deadline_ts, 150);

    // Naming another device cancels at the next tick; the report still names the
    // episode's device.
    change([](ShutdownSettings& s) { s.mains_device_id = "ups2"; });
    EXPECT_EQ(sup.armed_device(), "ups2");
    // The armed device no longer matches, so tick 121 cancels, and the report still names ups1.
    EXPECT_EQ(sup.tick(121), (Report{notice(1, 0, Cause::LowBattery, true, NoticePhase::Cancelled),
                                     event(1, Cause::LowBattery, ShutdownOutcome::Cancelled)}));

    // Switching off: no armed device, and no new episode opens.
    change([](ShutdownSettings& s) { s.enabled = false; });
    EXPECT_EQ(sup.armed_device(), std::nullopt);
    // While disabled, low battery opens nothing and returns no report.
    EXPECT_EQ(sup.observe("ups2", OB | LB, 130), std::nullopt);

    // Switched on again: the next episode has the next number.
    change([](ShutdownSettings& s) { s.enabled = true; });
    // The countdown is still 30, so 140 + 30 = 170, as episode 2 on ups2.
    EXPECT_EQ(sup.observe("ups2", OB | LB, 140),
              (Report{notice(2, 170, Cause::LowBattery, true, NoticePhase::Counting, "ups2"), {}}));
}

TEST_F(SupervisorTest, StepWorksOnItsOwnCopyOfTheSettings) {
    // Changing the settings while the halt runs neither blocks on the channel nor
    // changes the step in progress.
    halt->result = std::unexpected("refused");
    // Runs while power_off is in progress; the step keeps using its own settings, and only the
    // next query sees enabled false.
    halt->during = [this] {
        change([](ShutdownSettings& s) {
            s.enabled = false;
            s.mains_device_id = "ups9";
        });
    };
    sup.observe("ups1", OB | LB, 100);
    EXPECT_EQ(sup.tick(160)->notice, notice(1, 0, Cause::LowBattery, true, NoticePhase::Expired));
    EXPECT_EQ(trail.events.size(), 2u);
    // The second record carries the halt's refusal text.
    EXPECT_EQ(trail.events[1], event(1, Cause::LowBattery, ShutdownOutcome::Expired, "refused"));
    EXPECT_EQ(sup.armed_device(), std::nullopt);  // the next step sees the change
}

TEST_F(SupervisorTest, PaddedMainsIdIsTrimmed) {
    // The padded id is trimmed before matching, so both the episode and the reason use "ups1".
    change([](ShutdownSettings& s) { s.mains_device_id = " ups1\t"; });
    EXPECT_EQ(sup.armed_device(), "ups1");
    EXPECT_EQ(sup.observe("ups1", OB | LB, 100),
              (Report{notice(1, 160, Cause::LowBattery, true, NoticePhase::Counting), {}}));
    EXPECT_EQ(sup.tick(160)->notice.phase, NoticePhase::Expired);
    ASSERT_EQ(trail.calls.size(), 2u);
    EXPECT_EQ(trail.calls[1], "power_off UPS ups1: low battery, automatic shutdown (ambrix-agent)");
}

// The numeric values of the outcomes are fixed, and debug_name gives the names that the Trail
// lines use.
TEST(ShutdownOutcome, NumbersAndNames) {
    EXPECT_EQ(static_cast<int>(ShutdownOutcome::Expired), 1);
    EXPECT_EQ(static_cast<int>(ShutdownOutcome::Cancelled), 4);
    EXPECT_EQ(halt::debug_name(ShutdownOutcome::Deferred), "Deferred");
    EXPECT_EQ(halt::debug_name(ShutdownOutcome::Ignored), "Ignored");
}

}  // namespace
}  // namespace ambrix_agent::shutdown::supervisor
