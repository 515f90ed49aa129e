/*
 * Drives StateBackend's configuration operations against a real config.json in a temporary
 * directory, whose path each test installs as the shared state's configuration context. Edits
 * carry the fingerprint that a view returned, so the fixture fetches it before building each
 * patch. The tests then check the file, the shared raw text, the shutdown-settings watch, the
 * reconfiguration counter and the captured log records. SNMP tests run through a recording probe
 * that can be held open, except the last, which uses the backend's own probe against a silent
 * loopback socket.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "ambrix_core/log.hpp"
#include "config/tests/test_support.hpp"
#include "ipc_server/state_backend.hpp"
#include "ipc_server/tests/support.hpp"

namespace ambrix_agent::ipc_server::backend {
namespace {

using namespace ipc_server::testing;
namespace log = ambrix_core::log;
namespace json = ambrix_core::json;
namespace wire = ambrix_ipc::config;
using ambrix_agent::testing::env_of;
using ambrix_agent::testing::read_file;
using ambrix_agent::testing::write_file;

// The refusal text for an edit or a test whose based_on no longer matches the stored fingerprint.
constexpr std::string_view kStale =
    "The configuration has changed since you opened it. Reload it and try again.";
// The warning for a saved change that the running service does not apply; tests look for it as a
// substring, or as the whole warning when it is the only one.
constexpr std::string_view kRestart = "Saved. It will take effect when the service is restarted.";

// One SNMP target with a community and a shutdown block; operator_note is a key no edit touches,
// used to show that unrelated keys survive a save.
constexpr std::string_view kSnmpFile = R"({
  "source": "snmp",
  "operator_note": "rack 4",
  "snmp": {"targets": [{"host": "10.0.0.1", "community": "first-secret"}]},
  "shutdown": {"enabled": true, "mains_device_id": "ups-1", "max_on_battery_min": 5, "countdown_s": 30}
})";

// Records what it was asked to probe; optionally holds the probe until released.
struct RecordingProbe {
    // Guards the three vectors below, since the probe body runs on a pool thread while the test
    // thread reads them.
    std::mutex mtx;
    std::vector<config::SnmpTarget> targets;
    std::vector<std::string> default_communities;
    std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> limits;
    // Left invalid, the probe answers at once; once set, it waits until the promise behind it is
    // fulfilled.
    std::shared_future<void> gate;

    // The lambda captures this, so the RecordingProbe must outlive every backend built from it;
    // the fixture declares probe before ops, so it is destroyed after it.
    ProbeFn fn() {
        return
            [this](config::SnmpTarget target, std::string default_community,
                   std::chrono::milliseconds per_request,
                   std::chrono::milliseconds deadline) -> asio::awaitable<wire::SnmpProbeResult> {
                {
                    // Recorded before any waiting, so count() turns nonzero as soon as the probe
                    // starts, which is how a test knows the probe is in flight.
                    std::lock_guard lk(mtx);
                    targets.push_back(target);
                    default_communities.push_back(default_community);
                    limits.emplace_back(per_request, deadline);
                }
                if (gate.valid()) {
                    asio::steady_timer t(co_await asio::this_coro::executor);
                    // Polls every 2 ms on a timer instead of blocking, so the thread the coroutine
                    // runs on stays free for other work, such as a save that must pass meanwhile.
                    while (gate.wait_for(0s) != std::future_status::ready) {
                        t.expires_after(2ms);
                        co_await t.async_wait(asio::use_awaitable);
                    }
                }
                // Every released probe reports Reachable with this sysname, and the tests check
                // that it comes back unchanged.
                wire::SnmpProbeResult r;
                r.outcome = wire::ProbeOutcome::Reachable;
                r.sysname = "ups-room";
                co_return r;
            };
    }
    std::size_t count() {
        std::lock_guard lk(mtx);
        return targets.size();
    }
};

struct ConfigOpsTest : ::testing::Test {
    Runtime rt;
    TempDir dir;
    std::filesystem::path path = dir / "config.json";
    std::shared_ptr<SharedState> state = SharedState::create();
    RecordingProbe probe;
    std::map<std::string, std::string> env;
    // The lookup reads env at each call, so a test can add a variable such as UPS_SOURCE after the
    // backend is built; a name not in the map yields nullopt.
    StateBackend ops{state, rt.pool, probe.fn(), {}, [this](std::string_view name) {
                         auto it = env.find(std::string(name));
                         return it == env.end() ? std::optional<std::string>()
                                                : std::optional<std::string>(it->second);
                     }};
    // Captured at debug level, so the backend's info records are kept for the log checks.
    log::Capture logs{log::Filter::at(log::Level::debug)};

    // Without this context every configuration operation answers kConfigUnreachable, as the first
    // test shows with a bare state.
    void SetUp() override { rt.run(state->set_config_context(ConfigContext{path})); }

    template <class T>
    T run(asio::awaitable<T> task) {
        return rt.run(std::move(task));
    }
    // Asks the backend for a view and returns its fingerprint; if the view fails, it records a
    // test failure and returns an empty string.
    std::string based_on() {
        auto view = run(ops.config_view());
        EXPECT_TRUE(view) << view.error();
        return view ? view->based_on : std::string();
    }
    // Parses the body, sets based_on to `on` when given and otherwise to the fingerprint fetched
    // just now, then converts the result to a ConfigPatch; a body that fails either step fails the
    // test and yields an empty patch.
    wire::ConfigPatch patch_of(std::string_view body, std::optional<std::string> on = {}) {
        auto v = json::parse(body);
        EXPECT_TRUE(v) << body;
        v->set("based_on", json::Value(on ? *on : based_on()));
        auto p = json::from_value<wire::ConfigPatch>(*v);
        EXPECT_TRUE(p) << body;
        return p ? std::move(*p) : wire::ConfigPatch{};
    }
    // The reconfiguration counter the backend raises when an accepted edit touches the sources;
    // the tests expect it unchanged in every other case.
    std::uint64_t counter() { return state->reconfig_tx.get(); }
    // An edit based on the file exactly as it is at this moment.
    WarnOutcome save(std::string_view body) { return run(ops.set_config(patch_of(body))); }
};

// A state with no context: all three operations refuse with the same text, and the probe is never
// called.
TEST_F(ConfigOpsTest, WithoutAContextNothingIsReachable) {
    auto bare = SharedState::create();
    StateBackend none{bare, rt.pool, probe.fn()};
    EXPECT_EQ(run(none.config_view()).error(), kConfigUnreachable);
    EXPECT_EQ(run(none.set_config(wire::ConfigPatch{})).error(), kConfigUnreachable);
    EXPECT_EQ(run(none.test_snmp_target(wire::SnmpTargetPatch{}, "x")).error(), kConfigUnreachable);
    EXPECT_EQ(probe.count(), 0u);
}

// based_on equals the fingerprint that read_stored computes for the same file; the community
// appears only as community_set, and its text occurs nowhere in the encoded view.
TEST_F(ConfigOpsTest, TheViewHidesSecretsAndCarriesTheFingerprint) {
    write_file(path, kSnmpFile);
    auto view = run(ops.config_view());
    ASSERT_TRUE(view) << view.error();
    auto stored = config_patch::read_stored(path);
    EXPECT_EQ(view->based_on, stored->fingerprint);
    ASSERT_EQ(view->snmp_targets.size(), 1u);
    EXPECT_TRUE(view->snmp_targets[0].community_set);
    EXPECT_EQ(json::encode(*view)->find("first-secret"), std::string::npos);

    // A JSON array is valid JSON but not a configuration, so the view fails with the read-error
    // prefix.
    write_file(path, "[1, 2]");
    EXPECT_TRUE(run(ops.config_view()).error().starts_with("Configuration cannot be read: "));
}

// A countdown-only edit succeeds with no warning, publishes the new settings on the watch, and
// leaves the reconfiguration counter at 0.
TEST_F(ConfigOpsTest, ACountdownEditIsSavedAndSentToTheSupervisorWithoutARestart) {
    write_file(path, kSnmpFile);
    auto settings = state->shutdown_settings_rx();
    auto r = save(R"({"shutdown": {"enabled": true, "mains_device_id": "ups-1",
                                    "max_on_battery_min": 5, "countdown_s": 120}})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
    EXPECT_TRUE(settings.has_changed());
    EXPECT_EQ(settings.get().countdown_s, 120u);
    EXPECT_EQ(counter(), 0u);
    // Other keys of the file are kept; the shared text is the new configuration.
    EXPECT_NE(read_file(path).find("rack 4"), std::string::npos);
    // config_raw now answers the encoding of the configuration reloaded from the saved file with
    // an empty environment.
    const auto raw = run(ops.config_raw());
    EXPECT_EQ(raw, *json::encode(*config::AgentConfig::load_with_env(path, env_of({}))));
    // Exactly one info record, carrying the backend's target, the source, the target count and
    // hot=true.
    auto info = logs.find("configuration updated from the local endpoint");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].target, "ambrix_agent::ipc_server::backend");
    EXPECT_EQ(info[0].field("source"), "snmp");
    EXPECT_EQ(info[0].field("targets"), "1");
    EXPECT_EQ(info[0].field("hot"), "true");
}

// Going by the test's own comments, source 3 is SNMP and source 2 is USB.
TEST_F(ConfigOpsTest, TouchingTheSourcesBumpsTheCounterUnlessUsbIsInvolved) {
    write_file(path, kSnmpFile);
    auto watcher = state->reconfig_rx();
    // A new target list with SNMP as the source.
    ASSERT_TRUE(save(R"({"snmp_targets": [{"from": 0, "host": "10.0.0.9", "port": 161,
                                            "version": 1}]})"));
    // A target edit under SNMP raises the counter once and wakes the watcher.
    EXPECT_EQ(counter(), 1u);
    EXPECT_TRUE(watcher.has_changed());
    // The same source again still counts as touching the sources.
    ASSERT_TRUE(save(R"({"source": 3})"));
    // Saving source 3 while the file already says snmp still counts, taking the counter to 2.
    EXPECT_EQ(counter(), 2u);

    // To USB: saved, no counter, a warning, hot false.
    auto to_usb = save(R"({"source": 2})");
    ASSERT_TRUE(to_usb);
    ASSERT_TRUE(*to_usb);
    // The switch to USB is saved with the restart warning, and the counter stays at 2.
    EXPECT_NE(to_usb->value().find(kRestart), std::string::npos);
    EXPECT_EQ(counter(), 2u);
    // And back from USB to SNMP, also only at the next start.
    auto from_usb = save(R"({"source": 3})");
    ASSERT_TRUE(from_usb && *from_usb);
    // Here the restart text is the whole warning, not just a part of it.
    EXPECT_EQ(**from_usb, kRestart);
    EXPECT_EQ(counter(), 2u);
    auto info = logs.find("configuration updated from the local endpoint");
    // Four saves give four info records, and the two that involve USB carry hot=false.
    ASSERT_EQ(info.size(), 4u);
    EXPECT_EQ(info[2].field("hot"), "false");
    EXPECT_EQ(info[3].field("hot"), "false");
}

// Both the file and UPS_SOURCE say usb; moving to source 3 yields the restart warning followed by
// the environment warning, separated by one space.
TEST_F(ConfigOpsTest, SeveralWarningsAreJoinedByOneSpace) {
    write_file(path, R"({"source": "usb"})");
    env["UPS_SOURCE"] = "usb";
    auto r = save(R"({"source": 3, "snmp_targets": [{"host": "10.0.0.9", "port": 161,
                                                     "version": 1, "community": {"t": "set", "value": "c"}}]})");
    ASSERT_TRUE(r && *r) << (r ? "" : r.error());
    EXPECT_EQ(**r, std::string(kRestart) +
                       " Saved, but the environment variable UPS_SOURCE takes precedence over this "
                       "file: at the next start that one wins.");
}

TEST_F(ConfigOpsTest, RefusedEditsChangeNothing) {
    write_file(path, kSnmpFile);
    const auto before = read_file(path);
    // A marker text, so any unwanted republish of the configuration would show in config_raw.
    run(state->set_config_raw("old text"));
    auto settings = state->shutdown_settings_rx();

    // An invented fingerprint, which the test expects to be refused as stale.
    EXPECT_EQ(run(ops.set_config(patch_of(R"({"source": 1})", "0000000000000000"))).error(),
              kStale);
    // from 5 names a stored target the file does not have (it has one, at index 0), and it is
    // answered with the same stale text.
    EXPECT_EQ(
        save(R"({"snmp_targets": [{"from": 5, "host": "h", "port": 1, "version": 1}]})").error(),
        kStale);
    // 500 is outside the 1 to 120 range that the message names.
    EXPECT_EQ(save(R"({"shutdown": {"enabled": true, "mains_device_id": "ups-1",
                                     "max_on_battery_min": 500, "countdown_s": 60}})")
                  .error(),
              "Configuration not saved: shutdown.max_on_battery_min: the cap on minutes spent on "
              "battery must be between 1 and 120.");
    // After the three refusals, the file, the raw text, the watch, the counter and the log are all
    // untouched.
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(run(ops.config_raw()), "old text");
    EXPECT_FALSE(settings.has_changed());
    EXPECT_EQ(counter(), 0u);
    EXPECT_TRUE(logs.find("configuration updated from the local endpoint").empty());
}

TEST_F(ConfigOpsTest, AFailedWriteSaysNothingHasChanged) {
    // The temporary file cannot be created (root ignores permission bits).
    write_file(path, kSnmpFile);
    // A directory at the temporary file's path makes the write fail before the file is replaced,
    // so the error names the path and ends by saying that nothing changed.
    std::filesystem::create_directory(dir / "config.json.tmp");
    run(state->set_config_raw("old text"));
    auto r = save(R"({"source": 1})");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Configuration not saved: " + path.string() + ": creating "))
        << r.error();
    EXPECT_TRUE(r.error().ends_with(". Nothing has changed.")) << r.error();
    EXPECT_EQ(run(ops.config_raw()), "old text");
    EXPECT_EQ(counter(), 0u);
}

// Twenty rounds each spawn two edits built on one fingerprint; exactly one may win and the other
// must be stale, whichever order they run in.
TEST_F(ConfigOpsTest, OfTwoEditsOnOneFingerprintOneWinsAndOneIsStale) {
    write_file(path, kSnmpFile);
    for (int round = 0; round < 20; ++round) {
        const std::string on = based_on();
        auto a = patch_of(R"({"shutdown": {"enabled": true, "mains_device_id": "ups-1",
                                            "max_on_battery_min": 5, "countdown_s": )" +
                              std::to_string(100 + round) + "}}",
                          on);
        auto b = patch_of(R"({"source": 1})", on);
        auto fa = asio::co_spawn(rt.io, ops.set_config(a), asio::use_future);
        auto fb = asio::co_spawn(rt.io, ops.set_config(b), asio::use_future);
        auto ra = fa.get();
        auto rb = fb.get();
        ASSERT_NE(ra.has_value(), rb.has_value()) << round;
        EXPECT_EQ((ra ? rb : ra).error(), kStale);
        // Restores the original content, so the next round starts from the same file and a fresh
        // fingerprint.
        write_file(path, kSnmpFile);
    }
}

TEST_F(ConfigOpsTest, AnSnmpTestProbesTheTargetAsItWouldBeSavedWithoutHoldingTheLock) {
    write_file(path, kSnmpFile);
    wire::SnmpTargetPatch entry;
    entry.from = 0;
    entry.host = "10.0.0.7";
    entry.port = 1161;
    entry.community = wire::Keep{};

    // A stale fingerprint is refused before any probe starts.
    EXPECT_EQ(run(ops.test_snmp_target(entry, "0000000000000000")).error(), kStale);
    EXPECT_EQ(probe.count(), 0u);

    // The probe is held open while a save runs; the save succeeding shows that the configuration
    // lock is not held during the probe.
    auto gate = std::make_shared<std::promise<void>>();
    probe.gate = gate->get_future().share();
    auto probing = asio::co_spawn(rt.io, ops.test_snmp_target(entry, based_on()), asio::use_future);
    while (probe.count() == 0) std::this_thread::sleep_for(1ms);
    // An edit goes through while the probe still runs.
    ASSERT_TRUE(save(R"({"source": 3})"));
    gate->set_value();
    auto result = probing.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->outcome, wire::ProbeOutcome::Reachable);
    EXPECT_EQ(result->sysname, "ups-room");

    std::lock_guard lk(probe.mtx);
    EXPECT_EQ(probe.targets[0].host, "10.0.0.7");
    EXPECT_EQ(probe.targets[0].port, 1161);
    EXPECT_EQ(probe.targets[0].community, "first-secret");  // kept from the stored target
    EXPECT_EQ(probe.default_communities[0], "gorvin");
    // The default BackendTimings reach the probe unchanged.
    EXPECT_EQ(probe.limits[0],
              std::make_pair(std::chrono::milliseconds(1000), std::chrono::milliseconds(8000)));
    // One log line, naming the tested host and port.
    auto info = logs.find("probing an snmp target from the local endpoint");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].field("host"), "10.0.0.7");
    EXPECT_EQ(info[0].field("port"), "1161");
}

// A stored target with no community is probed with community nullopt and the file's
// default_community passed separately.
TEST_F(ConfigOpsTest, AnSnmpTestOfATargetWithoutCommunityUsesTheStoredDefaultCommunity) {
    write_file(path, R"({"source": "snmp", "snmp": {"default_community": "site-secret",
                         "targets": [{"host": "10.0.0.1"}]}})");
    wire::SnmpTargetPatch entry;
    entry.from = 0;
    entry.host = "10.0.0.1";
    entry.port = 161;
    entry.community = wire::Keep{};
    auto result = run(ops.test_snmp_target(entry, based_on()));
    ASSERT_TRUE(result) << result.error();

    std::lock_guard lk(probe.mtx);
    ASSERT_EQ(probe.targets.size(), 1u);
    EXPECT_EQ(probe.targets[0].community, std::nullopt);
    EXPECT_EQ(probe.default_communities[0], "site-secret");
    // The log line of the probe names the target, never a community.
    for (const auto& r : logs.records())
        for (const auto& [key, value] : r.fields) EXPECT_EQ(value.find("site-secret"), value.npos);
}

TEST_F(ConfigOpsTest, TheRealProbeAnswersV3AtOnceAndASilentHostWithinTheDeadline) {
    // A UDP port on loopback that never answers.
    const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
    // back; nothing ever reads from this socket, so no request to it is answered.
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::uint16_t port = ntohs(addr.sin_port);

    write_file(path, R"({"source": "snmp", "snmp": {"targets": [{"host": "127.0.0.1", "port": )" +
                         std::to_string(port) + R"(, "community": "c"}]}})");
    BackendTimings quick;
    quick.probe_request = 50ms;
    quick.probe_overall = 300ms;
    // An empty probe makes the backend use the real one on rt.pool; the short limits let the
    // silent case end quickly.
    StateBackend real{state, rt.pool, {}, quick};

    // A new target (no from) asking for version 3, answered VersionUnsupported without being sent.
    wire::SnmpTargetPatch v3;
    v3.host = "10.0.0.3";
    v3.port = 161;
    v3.version = wire::SnmpVersionChoice::V3;
    v3.v3 = wire::SnmpV3Patch{};
    v3.v3->user = "u";
    auto r = run(real.test_snmp_target(v3, based_on()));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->outcome, wire::ProbeOutcome::VersionUnsupported);

    // Based on stored target 0 with no community in the patch, pointed at the silent port; the 5 s
    // bound is far above the 300 ms deadline.
    wire::SnmpTargetPatch kept;
    kept.from = 0;
    kept.host = "127.0.0.1";
    kept.port = port;
    const auto start = std::chrono::steady_clock::now();
    auto quiet = run(real.test_snmp_target(kept, based_on()));
    ASSERT_TRUE(quiet) << quiet.error();
    EXPECT_EQ(quiet->outcome, wire::ProbeOutcome::NoResponse);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Both tests are logged, the version 3 one included.
    EXPECT_EQ(logs.find("probing an snmp target from the local endpoint").size(), 2u);
    ::close(silent);
}

}  // namespace
}  // namespace ambrix_agent::ipc_server::backend
