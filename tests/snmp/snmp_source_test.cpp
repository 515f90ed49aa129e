// The SNMP source against real agents on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "agents.hpp"
#include "ambrix_core/log.hpp"
#include "ambrix_core/runtime/race.hpp"
#include "snmp_source/snmp_source.hpp"
#include "source/tests/run_support.hpp"

namespace ambrix_agent::snmp_source {
namespace {

namespace log = ambrix_core::log;
namespace status = source::status;
using ambrix_agent::testing::run_task;
using ambrix_test::snmp::SilentPort;
using ambrix_test::snmp::Snmpd;
using ambrix_test::snmp::SnmpSim;
using namespace std::chrono_literals;

constexpr auto kTimeout = 200ms;  // per request; one retry
// Where a target stays silent on purpose and every answering one is snmpd.
constexpr auto kShortTimeout = 100ms;

config::SnmpTarget target(std::uint16_t port, std::optional<std::string> community,
                          std::string host = "127.0.0.1") {
    config::SnmpTarget t;
    t.host = std::move(host);
    t.port = port;
    t.community = std::move(community);
    return t;
}

class SnmpSourceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sim = new SnmpSim(SNMP_DATA_DIR); }
    static void TearDownTestSuite() {
        delete sim;
        sim = nullptr;
    }

    // A source over communities of the simulator, in order.
    static std::shared_ptr<SnmpSource> over(std::vector<std::string> communities,
                                            SnmpTimings timings = {}) {
        config::SnmpConfig cfg;
        for (auto& c : communities) cfg.targets.push_back(target(sim->port(), c));
        return SnmpSource::with_params(cfg, kTimeout, 1, std::move(timings));
    }

    static std::optional<source::Snapshot> read(const SnmpSource& src, const std::string& uid) {
        return run_task(src.snapshot(uid));
    }

    static SnmpSim* sim;
};
SnmpSim* SnmpSourceTest::sim = nullptr;

TEST_F(SnmpSourceTest, IdentifiesEachTargetFromTheSystemGroupAndUpsMib) {
    auto src = over({"onmains", "blank", "repeated", "wrongtypes"});
    auto devices = run_task(src->devices());
    ASSERT_EQ(devices.size(), 4u);
    const std::string host = "127.0.0.1";

    EXPECT_EQ(devices[0].device_uid, "snmp:sysname:rack2");  // blanks trimmed
    EXPECT_EQ(devices[0].identity_method, 5);
    EXPECT_EQ(devices[0].source, 2);
    EXPECT_EQ(devices[0].vendor, "ACME Power");
    EXPECT_EQ(devices[0].model, "Smart 1500");
    EXPECT_EQ(devices[0].sysname, "rack2");
    EXPECT_EQ(devices[0].ip, host);
    EXPECT_FALSE(devices[0].capabilities);
    EXPECT_FALSE(devices[0].serial_raw);

    // Blank sysName, empty manufacturer and model: sysoid uid, sysDescr model.
    EXPECT_EQ(devices[1].device_uid, "snmp:sysoid:1.3.6.1.4.1.318.1@127.0.0.1");
    EXPECT_EQ(devices[1].identity_method, 3);
    EXPECT_FALSE(devices[1].vendor);
    EXPECT_EQ(devices[1].model, "Fallback Description");
    EXPECT_FALSE(devices[1].sysname);

    // "----" is no name; a model of blanks falls back to sysDescr.
    EXPECT_EQ(devices[2].device_uid, "snmp:sysoid:1.3.6.1.4.1.318.1@127.0.0.1");
    EXPECT_EQ(devices[2].sysname, "----");
    EXPECT_EQ(devices[2].model, "Repeated");

    // Wrong types give absent fields; invalid UTF-8 is replaced; long texts stay whole.
    EXPECT_EQ(devices[3].device_uid, "snmp:host:127.0.0.1:" + std::to_string(sim->port()));
    EXPECT_EQ(devices[3].identity_method, 6);
    EXPECT_FALSE(devices[3].sysname);
    EXPECT_EQ(devices[3].vendor, std::string(1200, 'V'));
    EXPECT_EQ(devices[3].model, "\xEF\xBF\xBD(\xE2\x82\xA8");

    // Two targets with the same sysName share the uid; the later one serves it.
    EXPECT_EQ(devices[1].device_uid, devices[2].device_uid);
    auto shared = read(*src, devices[1].device_uid);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->load_pct, 10.0);
}

TEST_F(SnmpSourceTest, SnapshotsOfEachUpsState) {
    auto src = over({"onmains", "onbattery", "lowbattery", "depleted", "alarms", "missing"});
    EXPECT_FALSE(read(*src, "snmp:sysname:rack2"));  // nothing before the first identification
    auto devices = run_task(src->devices());
    ASSERT_EQ(devices.size(), 6u);

    auto mains = read(*src, devices[0].device_uid);
    ASSERT_TRUE(mains);
    EXPECT_EQ(mains->status_flags, status::OL);
    EXPECT_EQ(mains->load_pct, 38.0);
    EXPECT_EQ(mains->battery_charge, 100.0);
    EXPECT_EQ(mains->battery_runtime_s, 2700u);
    EXPECT_EQ(mains->battery_voltage, 27.3);
    EXPECT_EQ(mains->temperature, 31.0);
    EXPECT_EQ(mains->input_voltage, 230.0);
    EXPECT_EQ(mains->input_frequency, 49.9);
    EXPECT_EQ(mains->output_voltage, 230.0);
    EXPECT_EQ(mains->output_frequency, 50.0);
    EXPECT_FALSE(mains->status_raw);
    EXPECT_TRUE(mains->extra.empty());

    auto battery = read(*src, devices[1].device_uid);
    ASSERT_TRUE(battery);
    EXPECT_EQ(battery->status_flags, status::OB | status::DISCHRG);
    EXPECT_EQ(battery->battery_runtime_s, 0u);  // -5 minutes
    EXPECT_EQ(read(*src, devices[2].device_uid)->status_flags,
              status::OB | status::LB | status::DISCHRG);  // 0x26
    EXPECT_EQ(read(*src, devices[3].device_uid)->status_flags,
              status::OFF | status::LB | status::ALARM);
    // Overload, bypass, bad battery, general fault; malformed rows set nothing, and a row of a
    // kind the client does not read (a NULL) is passed over without ending the walk.
    EXPECT_EQ(read(*src, devices[4].device_uid)->status_flags,
              status::BYPASS | status::OVER | status::RB | status::ALARM);

    auto bare = read(*src, devices[5].device_uid);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status_flags, status::OL);
    EXPECT_EQ(bare->to_metrics().size(), 1u);
}

TEST_F(SnmpSourceTest, WrongValueTypesGiveAbsentFields) {
    auto src = over({"wrongtypes"});
    auto devices = run_task(src->devices());
    auto s = read(*src, devices.at(0).device_uid);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status_flags, status::OB | status::DISCHRG);  // Counter32 5 is read
    EXPECT_FALSE(s->battery_charge);                           // an OctetString
    EXPECT_FALSE(s->temperature);                              // an ObjectIdentifier
    EXPECT_FALSE(s->input_voltage);                            // an IpAddress
    EXPECT_EQ(s->battery_runtime_s, 4294967295u);              // saturated
    EXPECT_EQ(s->battery_voltage, 12.0);                       // TimeTicks 120
    EXPECT_EQ(s->load_pct, -1.0);                              // Counter64, as its bit pattern
}

TEST_F(SnmpSourceTest, SystemGroupWithoutUpsMibAndSilentTargets) {
    Snmpd host("public", "plainhost");
    SilentPort silent;
    config::SnmpConfig cfg;
    cfg.targets = {target(host.port(), "public"), target(silent.port(), std::nullopt),
                   target(sim->port(), "no-such-community")};
    auto src = SnmpSource::with_params(cfg, kShortTimeout, 1);
    auto devices = run_task(src->devices());
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].device_uid, "snmp:sysname:plainhost");
    EXPECT_EQ(devices[0].model, "Plain Linux host");
    EXPECT_FALSE(devices[0].vendor);
    EXPECT_EQ(devices[1].device_uid, "snmp:host:127.0.0.1:" + std::to_string(silent.port()));
    EXPECT_EQ(devices[1].identity_method, 6);
    EXPECT_FALSE(devices[1].model);
    EXPECT_EQ(devices[2].identity_method, 6);  // a wrong community is not answered

    auto plain = read(*src, devices[0].device_uid);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status_flags, 0u);
    EXPECT_EQ(plain->to_metrics().size(), 1u);
    EXPECT_FALSE(read(*src, devices[1].device_uid));
    EXPECT_FALSE(read(*src, devices[2].device_uid));
}

TEST_F(SnmpSourceTest, ASilentTargetDoesNotDelayTheOthers) {
    // Fast agents (snmpd answers in well under a millisecond), so the only
    // slow target is the silent one.
    std::vector<std::unique_ptr<Snmpd>> hosts;
    config::SnmpConfig cfg;
    for (const char* name : {"host-a", "host-b", "host-c", "host-d"}) {
        hosts.push_back(std::make_unique<Snmpd>("public", name));
        cfg.targets.push_back(target(hosts.back()->port(), "public"));
    }
    SilentPort silent;
    cfg.targets.push_back(target(silent.port(), "public"));
    auto src = SnmpSource::with_params(cfg, kShortTimeout, 1);
    auto devices = run_task(src->devices());
    ASSERT_EQ(devices.size(), 5u);

    // All five snapshots at once, on a multi-threaded io_context; each notes
    // when it finished.
    boost::asio::io_context io;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::future<std::chrono::steady_clock::duration>> done;
    for (const auto& d : devices) {
        auto one = [](std::shared_ptr<SnmpSource> s, std::string uid,
                      std::chrono::steady_clock::time_point t0)
            -> boost::asio::awaitable<std::chrono::steady_clock::duration> {
            auto snap = co_await s->snapshot(uid);
            (void)snap;
            co_return std::chrono::steady_clock::now() - t0;
        };
        done.push_back(
            boost::asio::co_spawn(io, one(src, d.device_uid, start), boost::asio::use_future));
    }
    std::thread t1([&] { io.run(); });
    std::thread t2([&] { io.run(); });
    t1.join();
    t2.join();
    std::vector<std::chrono::steady_clock::duration> took;
    for (auto& f : done) took.push_back(f.get());
    // The silent one gives up after two GETs of two attempts each.
    EXPECT_GE(took[4], 4 * kShortTimeout);
    for (int i = 0; i < 4; ++i) EXPECT_LT(took[i], took[4]) << i;
}

TEST_F(SnmpSourceTest, ASilentTargetsIdentificationsHoldUpNoOtherTarget) {
    auto now =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    SnmpTimings timings;
    timings.now = [now] { return *now; };
    Snmpd host("public", "answering");
    SilentPort silent;
    config::SnmpConfig cfg;
    cfg.targets = {target(host.port(), "public"), target(silent.port(), "public")};
    auto src = SnmpSource::with_params(cfg, kShortTimeout, 1, timings);
    const auto devices = run_task(src->devices());
    ASSERT_EQ(devices.size(), 2u);

    // The identification is stale: two device lists at once answer the list as it stands and
    // identify the targets again (the silent one: five GETs of two attempts each), and a
    // snapshot of the answering one comes while that runs.
    *now += 301s;
    boost::asio::io_context io;
    auto list = [](std::shared_ptr<SnmpSource> s) -> boost::asio::awaitable<std::size_t> {
        auto got = co_await s->devices();
        co_return got.size();
    };
    std::vector<std::future<std::size_t>> lists;
    for (int i = 0; i < 2; ++i)
        lists.push_back(boost::asio::co_spawn(io, list(src), boost::asio::use_future));
    auto timed =
        [](std::shared_ptr<SnmpSource> s,
           std::string uid) -> boost::asio::awaitable<std::chrono::steady_clock::duration> {
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                        2 * kShortTimeout);
        co_await pause.async_wait(boost::asio::use_awaitable);
        const auto t0 = std::chrono::steady_clock::now();
        auto snap = co_await s->snapshot(uid);
        EXPECT_TRUE(snap);
        co_return std::chrono::steady_clock::now() - t0;
    };
    auto took =
        boost::asio::co_spawn(io, timed(src, devices[0].device_uid), boost::asio::use_future);
    std::thread t1([&] { io.run(); });
    std::thread t2([&] { io.run(); });
    t1.join();
    t2.join();
    EXPECT_LT(took.get(), 4 * kShortTimeout);
    for (auto& l : lists) EXPECT_EQ(l.get(), 2u);
}

TEST_F(SnmpSourceTest, ConcurrentListsShareOneIdentificationPerTarget) {
    // A silent target's identification: five GETs of two attempts each; its snapshot: two.
    constexpr auto kRequest = 200ms;
    constexpr auto kIdentification = 10 * kRequest;
    constexpr auto kSnapshot = 4 * kRequest;
    Snmpd host("public", "sharedhost");
    SilentPort first, second;
    config::SnmpConfig cfg;
    cfg.targets = {target(host.port(), "public"), target(first.port(), "public"),
                   target(second.port(), "public")};
    auto src = SnmpSource::with_params(cfg, kRequest, 1);
    const std::string silent_uid = "snmp:host:127.0.0.1:" + std::to_string(first.port());

    // Three device lists at once with nothing cached, on a multi-threaded io_context. The
    // first to get its list reads the silent target at once, with a limit that holds its
    // attempts but not another identification before them.
    boost::asio::io_context io;
    const auto t0 = std::chrono::steady_clock::now();
    auto snapshot_started = std::make_shared<std::atomic<bool>>(false);
    auto list = [&](std::shared_ptr<SnmpSource> s)
        -> boost::asio::awaitable<std::pair<std::size_t, std::chrono::steady_clock::duration>> {
        auto got = co_await s->devices();
        const auto took = std::chrono::steady_clock::now() - t0;
        if (!snapshot_started->exchange(true)) {
            auto snap = co_await ambrix_core::runtime::with_timeout(s->snapshot(silent_uid),
                                                                    kSnapshot + 4 * kRequest);
            EXPECT_TRUE(snap) << "the snapshot ran out of time";
            if (snap) {
                EXPECT_FALSE(*snap);
            }
        }
        co_return std::pair{got.size(), took};
    };
    std::vector<std::future<std::pair<std::size_t, std::chrono::steady_clock::duration>>> lists;
    for (int i = 0; i < 3; ++i)
        lists.push_back(boost::asio::co_spawn(io, list(src), boost::asio::use_future));
    std::thread t1([&] { io.run(); });
    std::thread t2([&] { io.run(); });
    t1.join();
    t2.join();
    for (auto& l : lists) {
        auto [size, took] = l.get();
        EXPECT_EQ(size, 3u);
        // Behind one another, the third would come after three identifications.
        EXPECT_LT(took, 2 * kIdentification);
    }
    EXPECT_EQ(first.received(), 10u + 4u);  // one identification, then the snapshot's attempts
    EXPECT_EQ(second.received(), 10u);
}

TEST_F(SnmpSourceTest, IdentificationIsCachedAndRefreshedAfterItsLifetime) {
    auto now =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    SnmpTimings timings;
    timings.now = [now] { return *now; };
    std::optional<Snmpd> host(std::in_place, "public", "cachedhost");
    config::SnmpConfig cfg;
    cfg.targets = {target(host->port(), "public")};
    auto src = SnmpSource::with_params(cfg, kShortTimeout, 1, timings);
    auto first = run_task(src->devices());
    ASSERT_EQ(first.at(0).device_uid, "snmp:sysname:cachedhost");

    // Within 300 s the list comes from the cache: no request is sent, so a
    // stopped agent does not change it.
    host.reset();
    *now += 299s;
    EXPECT_EQ(run_task(src->devices()), first);
    // Stale: the list is answered as it stands while the target is identified again.
    *now += 1s;
    EXPECT_EQ(run_task(src->devices()), first);
    std::vector<model::DeviceDecl> refreshed;
    for (int i = 0; i < 200; ++i) {
        refreshed = run_task(src->devices());
        if (refreshed != first) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(refreshed.size(), 1u);
    EXPECT_EQ(refreshed[0].identity_method, 6);  // it no longer answers at the old address
    EXPECT_FALSE(read(*src, "snmp:sysname:cachedhost"));
}

TEST_F(SnmpSourceTest, TargetsResolvedOnceAndUnusableOnesSkipped) {
    log::Capture cap;
    config::SnmpConfig cfg;
    cfg.targets = {target(sim->port(), "onmains"), target(161, "x", "[::1]"),
                   target(161, "x", "bad host name")};
    cfg.targets.push_back(target(161, "x"));
    cfg.targets.back().version = config::SnmpVersion::V3;
    cfg.targets.push_back(target(sim->port(), std::nullopt, "::1"));
    cfg.targets.push_back(target(sim->port(), "", "localhost"));
    auto src = SnmpSource::with_params(cfg, kTimeout, 1);
    ASSERT_EQ(src->targets().size(), 3u);
    EXPECT_EQ(src->targets()[0].community, "onmains");
    EXPECT_EQ(src->targets()[1].community, "gorvin");
    EXPECT_EQ(src->targets()[1].addr.to_string(), "[::1]:" + std::to_string(sim->port()));
    EXPECT_EQ(src->targets()[2].community, "");
    EXPECT_EQ(src->targets()[2].host, "localhost");
    auto unresolved = cap.find("could not resolve SNMP target; skipping");
    ASSERT_EQ(unresolved.size(), 2u);
    EXPECT_EQ(unresolved[0].field("host"), "[::1]");
    auto v3 = cap.records();
    EXPECT_EQ(
        std::count_if(v3.begin(), v3.end(),
                      [](const log::Record& r) {
                          return r.message.starts_with(
                              "SNMP v3 target skipped: the v3 client is not yet implemented (");
                      }),
        1);
    EXPECT_TRUE(cap.find("source=snmp but no usable SNMP targets remain after resolution (all "
                         "unresolved or v3-only); the agent will ship no SNMP telemetry")
                    .empty());

    config::SnmpConfig none;
    none.targets = {target(161, "x", "bad host name")};
    none.targets.push_back(target(161, "x"));
    none.targets.back().version = config::SnmpVersion::V3;
    auto empty = SnmpSource::with_params(none, kTimeout, 1);
    EXPECT_EQ(cap.find("source=snmp but no usable SNMP targets remain after resolution (all "
                       "unresolved or v3-only); the agent will ship no SNMP telemetry")
                  .size(),
              1u);
    EXPECT_TRUE(run_task(empty->devices()).empty());
    EXPECT_FALSE(read(*empty, "snmp:host:127.0.0.1:161"));

    // A configured default community replaces the built-in one for targets
    // without their own; an empty community stays empty.
    config::SnmpConfig with_default = cfg;
    with_default.default_community = "onbattery";
    auto configured = SnmpSource::with_params(with_default, kTimeout, 1);
    ASSERT_EQ(configured->targets().size(), 3u);
    EXPECT_EQ(configured->targets()[0].community, "onmains");
    EXPECT_EQ(configured->targets()[1].community, "onbattery");
    EXPECT_EQ(configured->targets()[2].community, "");
}

}  // namespace
}  // namespace ambrix_agent::snmp_source
