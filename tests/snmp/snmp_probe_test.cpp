// The SNMP target probe against real agents on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include <boost/asio/thread_pool.hpp>

#include "agents.hpp"
#include "ambrix_core/log.hpp"
#include "snmp_probe/probe.hpp"
#include "source/tests/run_support.hpp"

namespace ambrix_agent::snmp_probe {
namespace {

namespace log = ambrix_core::log;
using ambrix_agent::testing::run_task;
using ambrix_test::snmp::SilentPort;
using ambrix_test::snmp::Snmpd;
using ambrix_test::snmp::SnmpSim;
using namespace std::chrono_literals;

// Per-request timeout handed to probe_with_params; a silent target costs two of these
// (sysObjectID, then sysName), so that probe takes at least 600 ms.
constexpr auto kRequest = 300ms;
// Outer limit on a whole probe, far above two 300 ms requests, so an ordinary silent target ends
// through its own timeouts and never reaches it.
constexpr auto kDeadline = 8s;

// Sets only host, port and community; passing std::nullopt as community is how a test asks the
// probe to fall back to a default community.
config::SnmpTarget target(std::uint16_t port, std::optional<std::string> community,
                          std::string host = "127.0.0.1") {
    config::SnmpTarget t;
    t.host = std::move(host);
    t.port = port;
    t.community = std::move(community);
    return t;
}

// Fields go in the order outcome, vendor, model, sysname; any left out stay nullopt, so comparing
// whole results also checks that the probe left them absent.
SnmpProbeResult result(ProbeOutcome o, std::optional<std::string> vendor = {},
                       std::optional<std::string> model = {},
                       std::optional<std::string> sysname = {}) {
    return {o, std::move(vendor), std::move(model), std::move(sysname)};
}

// The agents are statics shared by the whole suite, because each one spawns a daemon and may wait
// up to 20 s per attempt for it to answer.
class SnmpProbeTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // SnmpSim counts as started once the community onmains answers, and the cases below read
        // that same file.
        sim = new SnmpSim(SNMP_DATA_DIR);
        host = new Snmpd("public", "plainhost");
    }
    // Deleting the agents sends SIGTERM to each daemon and waits for it to exit.
    static void TearDownTestSuite() {
        delete sim;
        delete host;
    }

    // Runs probe_with_params to completion on this fixture's pool; with the defaults the built-in
    // default community is used, so only tests of a configured default pass the fifth argument.
    SnmpProbeResult probe(config::SnmpTarget t, ProbeTimings timings = {},
                          std::chrono::milliseconds request = kRequest,
                          std::chrono::milliseconds deadline = kDeadline,
                          std::string default_community = std::string(config::kDefaultCommunity)) {
        return run_task(probe_with_params(std::move(t), std::move(default_community), request,
                                          deadline, pool, timings));
    }

    // Two threads; AbandonedLookupsLeaveThePoolToLaterProbes hangs four look-ups, twice this
    // count, to show that none of them keeps a thread.
    boost::asio::thread_pool pool{2};
    static SnmpSim* sim;
    static Snmpd* host;
};
SnmpSim* SnmpProbeTest::sim = nullptr;
Snmpd* SnmpProbeTest::host = nullptr;

TEST_F(SnmpProbeTest, ClassifiesWhatTheAgentAnswers) {
    struct Case {
        std::string community;
        SnmpProbeResult expected;
    };
    // Each community selects the simulator's .snmprec file of that base name; no-such-community
    // matches no file, so nothing answers and the outcome is NoResponse.
    const Case cases[] = {
        {"onmains", result(ProbeOutcome::Reachable, "ACME Power", "Smart 1500", "rack2")},
        // Empty manufacturer and model, blank sysName.
        {"blank", result(ProbeOutcome::Reachable, std::nullopt, "Fallback Description")},
        // A model of blanks falls back to sysDescr; the probe does not judge names.
        {"repeated", result(ProbeOutcome::Reachable, "ACME Power", "Repeated", "----")},
        // sysName an Integer, invalid UTF-8 replaced, a long manufacturer kept.
        {"wrongtypes",
         result(ProbeOutcome::Reachable, std::string(1200, 'V'), "\xEF\xBF\xBD(\xE2\x82\xA8")},
        {"nullsys", result(ProbeOutcome::AuthRefused)},
        {"no-such-community", result(ProbeOutcome::NoResponse)},
    };
    // The streamed community names the failing case in the test output.
    for (const Case& c : cases)
        EXPECT_EQ(probe(target(sim->port(), c.community)), c.expected) << c.community;

    // snmpd serves the system group but no UPS-MIB, so the outcome is NotAUps, with sysDescr as
    // model and sysName as given to Snmpd.
    EXPECT_EQ(probe(target(host->port(), "public")),
              result(ProbeOutcome::NotAUps, std::nullopt, "Plain Linux host", "plainhost"));
    // No community configured: the default one is sent.
    EXPECT_EQ(probe(target(sim->port(), std::nullopt)).sysname, "rack-gorvin");
}

TEST_F(SnmpProbeTest, ConfiguredDefaultCommunityOnlyForTargetsWithoutOne) {
    // The operator's default replaces the built-in one.
    EXPECT_EQ(probe(target(sim->port(), std::nullopt), {}, kRequest, kDeadline, "onmains"),
              result(ProbeOutcome::Reachable, "ACME Power", "Smart 1500", "rack2"));
    // A target's own community wins, and an empty one is sent empty (the
    // simulator serves no empty community, so nothing answers).
    EXPECT_EQ(probe(target(sim->port(), "blank"), {}, kRequest, kDeadline, "onmains").model,
              "Fallback Description");
    // An empty string is a configured community, not an absent one, so onmains is not put in its
    // place.
    EXPECT_EQ(probe(target(sim->port(), ""), {}, kRequest, kDeadline, "onmains"),
              result(ProbeOutcome::NoResponse));
}

// Wraps the real resolver to count calls, showing which hosts go through name resolution.
TEST_F(SnmpProbeTest, VersionAndAddressOutcomes) {
    std::atomic<int> lookups{0};
    ProbeTimings counting;
    counting.resolver = [&](const std::string& h, std::uint16_t p) {
        ++lookups;
        return SocketAddr::resolve(h, p);
    };
    // A v3 target is refused before any look-up, even with a host that cannot resolve, so the
    // count stays at 0.
    auto v3 = target(161, "x", "bad host name");
    v3.version = config::SnmpVersion::V3;
    EXPECT_EQ(probe(v3, counting), result(ProbeOutcome::VersionUnsupported));
    EXPECT_EQ(lookups.load(), 0);

    // Both the name with spaces and the bracketed [::1] go to the resolver and fail, each adding
    // one call.
    EXPECT_EQ(probe(target(161, "x", "bad host name"), counting), result(ProbeOutcome::Unresolved));
    EXPECT_EQ(lookups.load(), 1);
    EXPECT_EQ(probe(target(161, "x", "[::1]"), counting), result(ProbeOutcome::Unresolved));
    EXPECT_EQ(lookups.load(), 2);

    // Numeric addresses are used as they are.
    EXPECT_EQ(probe(target(host->port(), "public", "::1"), counting).outcome,
              ProbeOutcome::NoResponse);  // snmpd listens on IPv4 only
    EXPECT_EQ(probe(target(sim->port(), "onmains"), counting).outcome, ProbeOutcome::Reachable);
    EXPECT_EQ(lookups.load(), 2);
    // localhost is a name, so it is resolved: the third call.
    EXPECT_EQ(probe(target(sim->port(), "onmains", "localhost"), counting).outcome,
              ProbeOutcome::Reachable);
    EXPECT_EQ(lookups.load(), 3);
}

// The resolver blocks on the gate until release, far past the 50 ms limit, so the probe must give
// up on it rather than wait.
TEST_F(SnmpProbeTest, ALookupOverItsLimitIsDropped) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    ProbeTimings slow;
    slow.resolve_limit = 50ms;
    slow.resolver = [gate](const std::string&, std::uint16_t) -> std::optional<SocketAddr> {
        gate.wait();
        return SocketAddr::numeric("127.0.0.1", 161);
    };
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(probe(target(161, "x", "slow.example"), slow), result(ProbeOutcome::Unresolved));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    release.set_value();  // the lookup finishes on its own thread; its answer is dropped
}

// Look-ups abandoned after their limit hold no thread of the probe pool: a reachable target
// probed next is still answered.
TEST_F(SnmpProbeTest, AbandonedLookupsLeaveThePoolToLaterProbes) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    ProbeTimings hung;
    hung.resolve_limit = 50ms;
    hung.resolver = [gate](const std::string&, std::uint16_t) -> std::optional<SocketAddr> {
        gate.wait();
        return std::nullopt;
    };
    for (int i = 0; i < 4; ++i)  // twice the pool's threads
        EXPECT_EQ(probe(target(161, "x", "hung.example"), hung), result(ProbeOutcome::Unresolved));
    // Had any of the four hung look-ups kept a pool thread, this probe would find none free and
    // could not be answered.
    EXPECT_EQ(probe(target(sim->port(), "onmains")).outcome, ProbeOutcome::Reachable);
    release.set_value();
}

// SilentPort is bound but never replies, so every request runs to its timeout.
TEST_F(SnmpProbeTest, SilenceAndTheOuterDeadline) {
    SilentPort silent;
    log::Capture cap;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(probe(target(silent.port(), "public")), result(ProbeOutcome::NoResponse));
    // sysObjectID and sysName, one attempt each.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * kRequest);
    // With the 8 s default deadline the probe ends through its request timeouts, so no warning is
    // logged.
    EXPECT_TRUE(cap.find("snmp probe hit its outer deadline").empty());

    start = std::chrono::steady_clock::now();
    // A 5 s request timeout against a 100 ms deadline: only the outer deadline can end this probe,
    // and it must log exactly one warning naming host and port.
    EXPECT_EQ(probe(target(silent.port(), "public"), {}, 5s, 100ms),
              result(ProbeOutcome::NoResponse));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // abandoned, not waited for
    auto events = cap.find("snmp probe hit its outer deadline");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::warn);
    EXPECT_EQ(events[0].field("host"), "127.0.0.1");
    EXPECT_EQ(events[0].field("port"), std::to_string(silent.port()));
}

}  // namespace
}  // namespace ambrix_agent::snmp_probe
