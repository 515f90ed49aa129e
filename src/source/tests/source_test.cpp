// Snapshots to metrics, the factory and the two simple sources.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ambrix_core/log.hpp"
#include "command/command_map.hpp"
#include "source/source.hpp"
#include "source/tests/run_support.hpp"

namespace ambrix_agent::source {
namespace {

namespace log = ambrix_core::log;
using ::testing::ElementsAre;
using ::testing::Pair;
using testing::run_task;

// Copies the metrics into a json::Object in the map's iteration order and writes compact JSON. The
// expected strings therefore list keys in that order, which is sorted by key.
std::string metrics_text(const Snapshot& s) {
    json::Object o;
    for (auto& [k, v] : s.to_metrics()) o.push_back({k, v});
    return json::write_compact(json::Value(std::move(o)));
}

// Even a default Snapshot yields status_flags = 0, the one key that is always present.
TEST(SnapshotMetrics, EmptySnapshotHasOnlyTheFlagWord) {
    Snapshot s;
    auto m = s.to_metrics();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m.at("status_flags"), json::Value(0));
}

// Exercises every double field: NaN and both infinities must become null, 0.0 and 50.0 must keep
// their decimal point, and an extra must override the field of the same name.
TEST(SnapshotMetrics, EveryFieldNonFiniteAsNullAndExtrasWin) {
    Snapshot s;
    s.load_pct = 12.5;
    s.battery_charge = 90.0;
    s.battery_voltage = std::numeric_limits<double>::quiet_NaN();
    s.input_voltage = std::numeric_limits<double>::infinity();
    s.output_voltage = -std::numeric_limits<double>::infinity();
    s.input_frequency = 50.0;
    s.output_frequency = 49.9;
    s.temperature = 0.0;
    s.status_raw = "OL CHRG";
    // The largest uint32 value checks that the runtime is written as an integer, with no float
    // conversion.
    s.battery_runtime_s = 4294967295u;
    // OL is 0x1 and CHRG is 0x10, so the word is 17, which is what the expected text shows.
    s.status_flags = status::OL | status::CHRG;
    s.extra.emplace("battery_charge", json::Value("from driver"));
    s.extra.emplace("ups.mfr", json::Value("ACME"));
    EXPECT_EQ(metrics_text(s),
              R"({"battery_charge":"from driver","battery_runtime_s":4294967295,)"
              R"("battery_voltage":null,"input_frequency":50.0,"input_voltage":null,)"
              R"("load_pct":12.5,"output_frequency":49.9,"output_voltage":null,)"
              R"("status_flags":17,"status_raw":"OL CHRG","temperature":0.0,"ups.mfr":"ACME"})");
    // The text alone would hide the value types, so these checks confirm null, float and integer
    // directly.
    EXPECT_TRUE(s.to_metrics().at("battery_voltage").is_null());
    EXPECT_TRUE(s.to_metrics().at("load_pct").is_float());
    EXPECT_TRUE(s.to_metrics().at("battery_runtime_s").is_integer());
}

TEST(MockSource, DevicesSnapshotsAndExecutor) {
    MockSource src;
    auto devices = run_task(src.devices());
    ASSERT_EQ(devices.size(), 2u);
    // The full encoded declaration is compared. source 1 is the usb source kind, and metric_caps
    // appears only on the first device.
    EXPECT_EQ(
        model::encode_body(model::DevicesSyncRequest{devices}),
        R"({"devices":[{"device_uid":"mock-online","source":1,"identity_method":1,)"
        R"("vendor":"MockCorp","model":"Mock Online UPS","capabilities":["beeper_enable"],)"
        R"("metric_caps":{"output.realpower":{"rw":false,"type":"number"}}},)"
        R"({"device_uid":"mock-onbattery","source":1,"identity_method":1,)"
        R"("vendor":"MockCorp","model":"Mock OnBattery UPS","capabilities":["beeper_enable"]}]})");

    auto online = run_task(src.snapshot("mock-online"));
    ASSERT_TRUE(online);
    EXPECT_EQ(metrics_text(*online),
              R"({"battery_charge":100.0,"input_voltage":230.0,"load_pct":38.0,)"
              R"("output.realpower":42.0,"status_flags":1})");
    auto onbattery = run_task(src.snapshot("mock-onbattery"));
    ASSERT_TRUE(onbattery);
    EXPECT_EQ(metrics_text(*onbattery),
              R"({"battery_charge":44.0,"battery_runtime_s":720,"input_voltage":0.0,)"
              R"("load_pct":61.0,"status_flags":2})");
    // A different case, a trailing space, an empty uid and a prefix each miss, which shows the uid
    // match is exact.
    for (const char* uid : {"MOCK-ONLINE", "mock-online ", "", "mock"})
        EXPECT_FALSE(run_task(src.snapshot(uid))) << uid;

    EXPECT_FALSE(src.unavailable());
    auto exec = src.command_executor();
    ASSERT_TRUE(exec);
    EXPECT_THAT(run_task(exec->supported_instcmds()), ElementsAre("beeper.enable"));
    // Any name at all succeeds on the mock executor.
    EXPECT_TRUE(run_task(exec->execute("anything.at.all")));
    auto set = run_task(exec->set_var("battery.charge.low", "25"));
    ASSERT_TRUE(set);
    EXPECT_EQ(*set, "25");
}

TEST(SourceFactory, EachKindLogsAndBuildsItsSource) {
    config::AgentConfig cfg;
    // The capture records the log events emitted while it lives, so each find below counts
    // matching messages across the whole test.
    log::Capture cap;

    cfg.source = config::SourceKind::Unset;
    // A relative path must appear verbatim in the reason, and then the same reason must appear
    // both in unavailable() and in the log field.
    auto unset = from_config(cfg, "etc/ambrix/config.json");
    const std::string reason =
        "The configuration does not say which UPS to read: the agent produces no measurements. "
        "Set \"source\" (usb or snmp) in etc/ambrix/config.json.";
    ASSERT_TRUE(unset->unavailable());
    EXPECT_EQ(*unset->unavailable(), reason);
    EXPECT_TRUE(run_task(unset->devices()).empty());
    // The unavailable source answers nothing, even for a uid the mock source serves.
    EXPECT_FALSE(run_task(unset->snapshot("mock-online")));
    EXPECT_FALSE(unset->command_executor());
    auto events = cap.find("no telemetry source");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::error);
    EXPECT_EQ(events[0].target, "ambrix_agent::source");
    EXPECT_EQ(events[0].field("source"), "unset");
    EXPECT_EQ(events[0].field("reason"), reason);

    cfg.source = config::SourceKind::Mock;
    auto mock = from_config(cfg, "/etc/ambrix/config.json");
    EXPECT_EQ(run_task(mock->devices()).size(), 2u);
    EXPECT_EQ(cap.find("source = mock").size(), 1u);
    // The factory builds a new source on every call, so two calls never return the same pointer.
    EXPECT_NE(from_config(cfg, "x"), mock);  // nothing is cached

    cfg.source = config::SourceKind::Snmp;
    // Three targets with mixed hosts and versions are configured, but only their count is logged;
    // the field reads "3".
    cfg.snmp.targets.resize(3);
    cfg.snmp.targets[0].host = "127.0.0.1";
    cfg.snmp.targets[1].host = "127.0.0.1";
    cfg.snmp.targets[1].version = config::SnmpVersion::V3;
    cfg.snmp.targets[2].host = "[::1]";
    from_config(cfg, "x");
    auto snmp = cap.find("source = snmp (RFC-1628)");
    ASSERT_EQ(snmp.size(), 1u);
    EXPECT_EQ(snmp[0].level, log::Level::info);
    EXPECT_EQ(snmp[0].field("targets"), "3");
}

TEST(SourceFactory, UnavailableReasonOnlyWhenUnset) {
    config::AgentConfig cfg;
    for (auto kind :
         {config::SourceKind::Mock, config::SourceKind::Usb, config::SourceKind::Snmp}) {
        cfg.source = kind;
        EXPECT_FALSE(unavailable_reason(cfg, "/etc/ambrix/config.json"));
    }
    cfg.source = config::SourceKind::Unset;
    // The reason text embeds the path exactly as given, relative paths included.
    EXPECT_EQ(unavailable_reason(cfg, "rel/config.json"),
              "The configuration does not say which UPS to read: the agent produces no "
              "measurements. Set \"source\" (usb or snmp) in rel/config.json.");
    // Bytes that are not UTF-8 are shown as replacement characters.
    EXPECT_THAT(*unavailable_reason(cfg, std::filesystem::path("/tmp/\xff.json")),
                ::testing::EndsWith(" in /tmp/\xEF\xBF\xBD.json."));
}

// Types 1, 4 and 6 have table rows, while 0, 7, 8 and 255 have none. Lookups by instcmd are
// case-sensitive. instcmds_to_tokens drops unknown names and repeated names: four inputs give two
// tokens, in input order.
TEST(CommandMap, TableAndLookups) {
    using namespace command_map;
    EXPECT_EQ(ctype_to_instcmd(4), "test.battery.start.quick");
    EXPECT_EQ(ctype_to_token(6), "battery_test_cancel");
    EXPECT_EQ(ctype_to_instcmd(1), "beeper.enable");
    for (int t : {0, 7, 8, 255}) {
        EXPECT_FALSE(ctype_to_instcmd(static_cast<std::uint8_t>(t))) << t;
        EXPECT_FALSE(ctype_to_token(static_cast<std::uint8_t>(t))) << t;
    }
    // Every row must agree in both directions, so a table edit cannot leave the two lookups out of
    // step.
    for (const Row& row : kRows) {
        EXPECT_EQ(ctype_to_instcmd(row.type), row.instcmd);
        EXPECT_EQ(instcmd_to_token(row.instcmd), row.token);
    }
    EXPECT_FALSE(instcmd_to_token("Beeper.Enable"));
    EXPECT_EQ(instcmd_to_token("beeper.mute"), "beeper_mute");
    EXPECT_THAT(instcmds_to_tokens({"beeper.enable", "foo", "beeper.enable", "test.battery.stop"}),
                ElementsAre("beeper_enable", "battery_test_cancel"));
    EXPECT_TRUE(instcmds_to_tokens({}).empty());
}

}  // namespace
}  // namespace ambrix_agent::source
