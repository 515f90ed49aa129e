/*
 * Table-driven tests of the Episode state machine. run replays each Scenario's Steps on one fresh
 * Episode, calling observe, tick, defer or ignore with the step's settings or the scenario's.
 * After each step it checks the returned action, the phase, the counter, and that a device is held
 * exactly when the phase is not Idle. Times are in seconds: with cap 10, a countdown starts 600
 * after the first on-battery reading.
 */
#include "shutdown/episode.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <vector>

namespace ambrix_agent::shutdown::episode {

// Readable failure output for the step tables.
void PrintTo(const EpisodeAction& a, std::ostream* os) {
    // Indexed by ActionKind's value, so this order has to follow the enumerators' order.
    static constexpr const char* kinds[] = {"CountdownStarted", "Deferred", "Ignored", "Cancelled",
                                            "HaltNow"};
    *os << kinds[static_cast<int>(a.kind)] << "{episode " << a.episode << ", deadline "
        << a.deadline << ", " << decide::debug_name(a.cause) << "}";
}

namespace {

using decide::Cause;
using decide::ShutdownSettings;

// Clock extremes for the saturation tests.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// Short names for the two status bits the Episode reads.
constexpr std::uint32_t OB = kOnBattery;
constexpr std::uint32_t LB = kLowBattery;
constexpr std::uint32_t OL = 0x1;  // online: not read by the episode

// Settings armed for ups1 with a 10-minute cap and a 60-second countdown unless the test says
// otherwise.
ShutdownSettings armed(std::string id = "ups1", std::uint32_t cap_min = 10,
                       std::uint32_t countdown = 60) {
    return ShutdownSettings{true, std::move(id), cap_min, countdown};
}

enum class Op { Observe, Tick, Defer, Ignore };

// One call and what must hold after it: want is the returned action, and phase and counter are the
// state that follows. Fields the op does not read keep their defaults.
struct Step {
    Op op;
    std::int64_t now = 0;
    std::string uid = "ups1";                                 // Observe
    std::uint32_t flags = 0;                                  // Observe
    std::uint64_t n = 0;                                      // Defer / Ignore
    std::optional<ShutdownSettings> settings = std::nullopt;  // else the scenario's
    std::optional<EpisodeAction> want = std::nullopt;
    Phase phase = phase::Idle{};
    std::uint64_t counter = 0;
};

// Each builder fills the Step in member order, leaving the fields its op does not read at their
// defaults.
Step observe(std::int64_t now, std::uint32_t flags, std::optional<EpisodeAction> want, Phase ph,
             std::uint64_t counter, std::string uid = "ups1",
             std::optional<ShutdownSettings> s = std::nullopt) {
    return {Op::Observe, now, std::move(uid), flags, 0, std::move(s), want, ph, counter};
}
Step tick(std::int64_t now, std::optional<EpisodeAction> want, Phase ph, std::uint64_t counter,
          std::optional<ShutdownSettings> s = std::nullopt) {
    return {Op::Tick, now, {}, 0, 0, std::move(s), want, ph, counter};
}
Step defer(std::uint64_t n, std::int64_t now, std::optional<EpisodeAction> want, Phase ph,
           std::uint64_t counter) {
    return {Op::Defer, now, {}, 0, n, std::nullopt, want, ph, counter};
}
Step ignore(std::uint64_t n, std::optional<EpisodeAction> want, Phase ph, std::uint64_t counter) {
    return {Op::Ignore, 0, {}, 0, n, std::nullopt, want, ph, counter};
}

// Expected-action builders; ignored, cancelled and halt always carry deadline 0.
EpisodeAction started(std::uint64_t n, std::int64_t deadline, Cause c) {
    return {ActionKind::CountdownStarted, n, deadline, c};
}
EpisodeAction deferred(std::uint64_t n, std::int64_t deadline, Cause c) {
    return {ActionKind::Deferred, n, deadline, c};
}
EpisodeAction ignored(std::uint64_t n, Cause c) {
    return {ActionKind::Ignored, n, 0, c};
}
EpisodeAction cancelled(std::uint64_t n, Cause c) {
    return {ActionKind::Cancelled, n, 0, c};
}
EpisodeAction halt(std::uint64_t n, Cause c) {
    return {ActionKind::HaltNow, n, 0, c};
}

// was_deferred marks a countdown that has used its defer; a second defer of it returns nothing.
phase::Countdown counting(std::int64_t deadline, Cause c, bool was_deferred = false) {
    return {deadline, c, was_deferred};
}

constexpr auto none = std::nullopt;
const Phase idle = phase::Idle{};
const Phase expired = phase::Expired{};
const Phase ignoring = phase::Ignored{};
// The argument is the time of the first on-battery reading, from which the cap is measured.
Phase on_battery(std::int64_t since) {
    return phase::OnBattery{since};
}

struct Scenario {
    const char* name;
    ShutdownSettings settings;
    std::vector<Step> steps;
};

void run(const Scenario& sc) {
    SCOPED_TRACE(sc.name);
    Episode ep;
    for (std::size_t i = 0; i < sc.steps.size(); ++i) {
        const Step& st = sc.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        // A step's own settings apply to that call only; the next step goes back to the
        // scenario's.
        const ShutdownSettings& s = st.settings ? *st.settings : sc.settings;
        std::optional<EpisodeAction> got;
        switch (st.op) {
            case Op::Observe:
                got = ep.observe(s, st.uid, st.flags, st.now);
                break;
            case Op::Tick:
                got = ep.tick(s, st.now);
                break;
            case Op::Defer:
                // Defer takes only the countdown length from the settings.
                got = ep.defer(st.n, s.countdown_s, st.now);
                break;
            case Op::Ignore:
                got = ep.ignore(st.n);
                break;
        }
        EXPECT_EQ(got, st.want);
        EXPECT_EQ(ep.phase(), st.phase);
        EXPECT_EQ(ep.counter(), st.counter);
        // Every phase but Idle belongs to a device; Idle to none.
        EXPECT_EQ(ep.device().has_value(), !std::holds_alternative<phase::Idle>(ep.phase()));
    }
}

TEST(Episode, OpeningAndCountdownStart) {
    // An on-battery reading opens an episode and raises the counter to 1. Low battery together
    // with on battery starts a LowBattery countdown at once, but low battery alone counts as mains
    // power. The cap is met when elapsed time reaches cap*60: a first reading at 1000 with cap 10
    // starts the countdown at 1600, deadline 1660, but not at 1599. With cap 0, the next step in
    // the same second starts it.
    const Scenario scenarios[] = {
        {"low battery on the first reading starts a countdown at once",
         armed(),
         {observe(100, OB | LB, started(1, 160, Cause::LowBattery),
                  counting(160, Cause::LowBattery), 1)}},
        {"low battery without on battery is mains power",
         armed(),
         {observe(100, LB, none, idle, 0)}},
        {"cap reached by observe, measured from the first on-battery reading (>=)",
         armed(),
         {observe(1000, OB, none, on_battery(1000), 1),
          observe(1300, OB | OL, none, on_battery(1000), 1),
          observe(1599, OB, none, on_battery(1000), 1),
          observe(1600, OB, started(1, 1660, Cause::TimeCap), counting(1660, Cause::TimeCap), 1)}},
        {"cap reached by tick while the device is silent",
         armed(),
         {observe(1000, OB, none, on_battery(1000), 1), tick(1599, none, on_battery(1000), 1),
          tick(1600, started(1, 1660, Cause::TimeCap), counting(1660, Cause::TimeCap), 1)}},
        {"low battery while on battery starts a low-battery countdown",
         armed(),
         {observe(1000, OB, none, on_battery(1000), 1),
          observe(1010, OB | LB, started(1, 1070, Cause::LowBattery),
                  counting(1070, Cause::LowBattery), 1)}},
        {"cap 0: the next step of the same second starts the countdown",
         armed("ups1", 0),
         {observe(50, OB, none, on_battery(50), 1),
          tick(50, started(1, 110, Cause::TimeCap), counting(110, Cause::TimeCap), 1)}},
        {"cap 0 by observe",
         armed("ups1", 0),
         {observe(50, OB, none, on_battery(50), 1),
          observe(50, OB, started(1, 110, Cause::TimeCap), counting(110, Cause::TimeCap), 1)}},
        {"other status bits are ignored", armed(), {observe(5, ~(OB | LB), none, idle, 0)}},
    };
    for (const auto& sc : scenarios) run(sc);
}

TEST(Episode, CountdownRunsOutOnlyOnTick) {
    // Only tick fires HaltNow; an observe long past the deadline (500 against 160) leaves the
    // countdown running. After the halt, the phase stays Expired through on-battery readings and
    // ticks. A mains reading ends it without an action, and so does a tick once cap*60 has passed
    // since the last reading: with cap 1 and the reading at 0, the phase is Idle at 60 but not at
    // 59. Low battery during a TimeCap countdown keeps its deadline and cause.
    const Scenario scenarios[] = {
        {"deadline reached (>=) gives HaltNow; the episode stays Expired on battery",
         armed(),
         {observe(100, OB | LB, started(1, 160, Cause::LowBattery),
                  counting(160, Cause::LowBattery), 1),
          observe(500, OB | LB, none, counting(160, Cause::LowBattery), 1),
          tick(159, none, counting(160, Cause::LowBattery), 1),
          tick(160, halt(1, Cause::LowBattery), expired, 1),
          observe(170, OB | LB, none, expired, 1), tick(171, none, expired, 1),
          observe(180, OL, none, idle, 1)}},
        {"countdown 0: deadline is now, the next tick halts",
         armed("ups1", 10, 0),
         {observe(100, OB | LB, started(1, 100, Cause::LowBattery),
                  counting(100, Cause::LowBattery), 1),
          tick(100, halt(1, Cause::LowBattery), expired, 1)}},
        {"low battery during a time-cap countdown keeps deadline and cause",
         armed("ups1", 1),
         {observe(0, OB, none, on_battery(0), 1),
          observe(60, OB, started(1, 120, Cause::TimeCap), counting(120, Cause::TimeCap), 1),
          observe(70, OB | LB, none, counting(120, Cause::TimeCap), 1),
          tick(120, halt(1, Cause::TimeCap), expired, 1)}},
        {"expired episode is forgotten after a quiet cap",
         armed("ups1", 1, 10),
         {observe(0, OB | LB, started(1, 10, Cause::LowBattery), counting(10, Cause::LowBattery),
                  1),
          tick(10, halt(1, Cause::LowBattery), expired, 1), tick(59, none, expired, 1),
          tick(60, none, idle, 1)}},
    };
    for (const auto& sc : scenarios) run(sc);
}

TEST(Episode, ResetsAndCancellation) {
    const ShutdownSettings disabled{false, "ups1", 10, 60};
    const ShutdownSettings blank = armed(" \t ");
    const ShutdownSettings other = armed("ups2");
    // A reading without the on-battery bit, even flags 0, cancels a countdown with a Cancelled
    // action but ends OnBattery silently. The counter never goes back, so after episodes 1 and 2
    // the next is 3. Another device's readings are ignored. Disabled settings cancel at the next
    // observe from any device. A blank or different id cancels at tick, while observe merely
    // compares readings against the new id.
    const Scenario scenarios[] = {
        {"mains return cancels; the next episode gets the next number",
         armed(),
         {observe(100, OB | LB, started(1, 160, Cause::LowBattery),
                  counting(160, Cause::LowBattery), 1),
          observe(110, OL, cancelled(1, Cause::LowBattery), idle, 1),
          observe(120, OL, none, idle, 1), observe(130, OB, none, on_battery(130), 2),
          observe(140, 0, none, idle, 2),
          observe(150, OB | LB, started(3, 210, Cause::LowBattery),
                  counting(210, Cause::LowBattery), 3)}},
        {"another device's readings change nothing during a countdown",
         armed(),
         {observe(100, OB | LB, started(1, 160, Cause::LowBattery),
                  counting(160, Cause::LowBattery), 1),
          observe(110, OL, none, counting(160, Cause::LowBattery), 1, "ups2"),
          observe(120, OB | LB, none, counting(160, Cause::LowBattery), 1, "ups2")}},
        {"switching off cancels at the next observe of any device",
         armed(),
         {observe(100, OB | LB, started(1, 160, Cause::LowBattery),
                  counting(160, Cause::LowBattery), 1),
          observe(110, OB | LB, cancelled(1, Cause::LowBattery), idle, 1, "ups9", disabled)}},
        {"a blank id cancels at the next tick",
         armed(),
         {observe(100, OB | LB, started(1, 160, Cause::LowBattery),
                  counting(160, Cause::LowBattery), 1),
          tick(101, cancelled(1, Cause::LowBattery), idle, 1, blank)}},
        {"naming another device: observe compares with the new id, tick cancels",
         armed(),
         {observe(100, OB | LB, started(1, 160, Cause::LowBattery),
                  counting(160, Cause::LowBattery), 1),
          observe(110, OL, none, counting(160, Cause::LowBattery), 1, "ups1", other),
          tick(111, cancelled(1, Cause::LowBattery), idle, 1, other)}},
        {"not armed: on-battery episode resets silently, idle stays idle",
         armed(),
         {observe(100, OB, none, on_battery(100), 1),
          observe(110, OB, none, idle, 1, "ups1", disabled),
          observe(120, OB | LB, none, idle, 1, "ups1", disabled),
          tick(130, none, idle, 1, disabled)}},
        {"on-battery episode ends silently on mains return",
         armed(),
         {observe(100, OB, none, on_battery(100), 1), observe(110, OL, none, idle, 1)}},
    };
    for (const auto& sc : scenarios) run(sc);
}

TEST(Episode, DeferAndIgnore) {
    // Defer is accepted once, only for the current episode number and only during a countdown; its
    // deadline is now plus countdown_s, e.g. 150 + 60 = 210. Ignore works even after a defer:
    // ticks no longer fire, on-battery readings keep the Ignored phase, and mains ends it
    // silently. With cap 2 and the last ups1 reading at 30, the episode is forgotten at 150 but
    // not at 149; the ups2 reading at 40 does not count.
    const Scenario scenarios[] = {
        {"defer once, deadline counted from the answer",
         armed(),
         {observe(100, OB | LB, started(1, 160, Cause::LowBattery),
                  counting(160, Cause::LowBattery), 1),
          defer(1, 150, deferred(1, 210, Cause::LowBattery), counting(210, Cause::LowBattery, true),
                1),
          defer(1, 155, none, counting(210, Cause::LowBattery, true), 1),
          tick(209, none, counting(210, Cause::LowBattery, true), 1),
          tick(210, halt(1, Cause::LowBattery), expired, 1)}},
        {"defer or ignore of another episode number changes nothing",
         armed(),
         {observe(100, OB | LB, started(1, 160, Cause::LowBattery),
                  counting(160, Cause::LowBattery), 1),
          defer(0, 150, none, counting(160, Cause::LowBattery), 1),
          defer(2, 150, none, counting(160, Cause::LowBattery), 1),
          ignore(2, none, counting(160, Cause::LowBattery), 1)}},
        {"defer and ignore without a countdown do nothing",
         armed(),
         {defer(0, 10, none, idle, 0), ignore(0, none, idle, 0),
          observe(100, OB, none, on_battery(100), 1), defer(1, 110, none, on_battery(100), 1),
          ignore(1, none, on_battery(100), 1)}},
        {"ignore after a defer; on-battery readings keep it, mains ends it silently",
         armed(),
         {observe(100, OB | LB, started(1, 160, Cause::LowBattery),
                  counting(160, Cause::LowBattery), 1),
          defer(1, 150, deferred(1, 210, Cause::LowBattery), counting(210, Cause::LowBattery, true),
                1),
          ignore(1, ignored(1, Cause::LowBattery), ignoring, 1), defer(1, 160, none, ignoring, 1),
          tick(650, none, ignoring, 1), observe(660, OB | LB, none, ignoring, 1),
          observe(670, OL, none, idle, 1)}},
        {"ignored episode is forgotten a full cap after the last matching reading (>=)",
         armed("ups1", 2),
         {observe(0, OB | LB, started(1, 60, Cause::LowBattery), counting(60, Cause::LowBattery),
                  1),
          ignore(1, ignored(1, Cause::LowBattery), ignoring, 1), observe(30, OB, none, ignoring, 1),
          observe(40, OB, none, ignoring, 1, "ups2"), tick(149, none, ignoring, 1),
          tick(150, none, idle, 1)}},
    };
    for (const auto& sc : scenarios) run(sc);
}

TEST(Episode, ClockExtremesSaturate) {
    // Time arithmetic saturates instead of wrapping. Deadlines clamp at kMax, elapsed time from
    // kMin to kMax counts as reaching the cap, and a clock that went backwards gives an elapsed
    // time that never meets the cap, even cap 0.
    const Scenario scenarios[] = {
        {"deadline saturates at the largest time",
         armed(),
         {observe(kMax - 10, OB | LB, started(1, kMax, Cause::LowBattery),
                  counting(kMax, Cause::LowBattery), 1),
          tick(kMax, halt(1, Cause::LowBattery), expired, 1)}},
        {"defer near the largest time saturates too",
         armed(),
         {observe(kMax - 100, OB | LB, started(1, kMax - 40, Cause::LowBattery),
                  counting(kMax - 40, Cause::LowBattery), 1),
          defer(1, kMax - 1, deferred(1, kMax, Cause::LowBattery),
                counting(kMax, Cause::LowBattery, true), 1)}},
        {"elapsed time saturates instead of wrapping",
         armed(),
         {observe(kMin, OB, none, on_battery(kMin), 1),
          tick(kMax, started(1, kMax, Cause::TimeCap), counting(kMax, Cause::TimeCap), 1)}},
        {"a clock that went backwards never reaches the cap",
         armed("ups1", 0),
         {observe(kMax, OB, none, on_battery(kMax), 1), tick(kMin, none, on_battery(kMax), 1),
          observe(kMax - 1, OB, none, on_battery(kMax), 1)}},
    };
    for (const auto& sc : scenarios) run(sc);
}

TEST(Episode, ResetKeepsCounterAndClearsTheRest) {
    Episode ep;
    const auto s = armed();
    ep.observe(s, "ups1", OB | LB, 100);
    EXPECT_EQ(ep.last_seen(), 100);
    EXPECT_EQ(ep.last_cause(), Cause::LowBattery);
    EXPECT_EQ(ep.device(), "ups1");
    ep.ignore(1);
    EXPECT_EQ(ep.last_cause(), Cause::LowBattery);  // kept through Ignored
    // This mains reading ends the Ignored episode. The counter stays, while last_seen, last_cause
    // and device return to their empty values.
    ep.observe(s, "ups1", OL, 120);
    EXPECT_EQ(ep.counter(), 1u);
    EXPECT_EQ(ep.last_seen(), 0);
    EXPECT_EQ(ep.last_cause(), std::nullopt);
    EXPECT_EQ(ep.device(), std::nullopt);

    // Not armed while idle: not even last_seen moves.
    ep.observe(ShutdownSettings{}, "ups1", OB, 130);
    EXPECT_EQ(ep.last_seen(), 0);
}

TEST(Episode, StartCountdownOpensOnlyWhenIdle) {
    Episode ep;
    // Opening from Idle gives episode 1 with deadline 10 + 30 = 40.
    EXPECT_EQ(ep.start_countdown(Cause::TimeCap, 30, "ups7", 10), started(1, 40, Cause::TimeCap));
    EXPECT_EQ(ep.device(), "ups7");
    // A second call returns an action built from its own arguments, 20 + 30 = 50, still under
    // episode 1, but the device stays ups7.
    EXPECT_EQ(ep.start_countdown(Cause::LowBattery, 30, "ups8", 20),
              started(1, 50, Cause::LowBattery));
    EXPECT_EQ(ep.device(), "ups7");
}

// A mains id stored with stray blanks still protects the UPS it names.
TEST(Episode, PaddedMainsIdMatchesTheDevice) {
    // The stored id is trimmed before comparison but the reading's uid is not, so " ups1" never
    // matches. Padding added to the stored id during a countdown still matches, and the countdown
    // survives the tick.
    const Scenario scenarios[] = {
        {"padded id opens and runs an episode for the trimmed uid",
         armed("  ups1\n"),
         {observe(100, OB | LB, started(1, 160, Cause::LowBattery),
                  counting(160, Cause::LowBattery), 1),
          tick(120, none, counting(160, Cause::LowBattery), 1),
          tick(160, halt(1, Cause::LowBattery), expired, 1)}},
        {"a uid carrying the blanks does not match",
         armed("ups1"),
         {observe(100, OB | LB, none, idle, 0, " ups1")}},
        {"padding added to the stored id keeps a running countdown",
         armed("ups1"),
         {observe(100, OB | LB, started(1, 160, Cause::LowBattery),
                  counting(160, Cause::LowBattery), 1),
          tick(110, none, counting(160, Cause::LowBattery), 1, armed("ups1 "))}},
    };
    for (const auto& sc : scenarios) run(sc);
}

}  // namespace
}  // namespace ambrix_agent::shutdown::episode
