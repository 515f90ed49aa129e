/*
 * Builds the driver core end to end for tests. synthetic_rows describes a mapping table over the
 * synthetic UPS descriptor, and the small row helpers fill mapping_row_t in its field order.
 * CoreTest wires a FakeComm, a FakeClock and a one-entry subdriver list into a HidUps. SetUp
 * scripts the device and its feature reports. A test may then edit rows and call open(), which
 * builds the table from rows and runs the driver's start-up calls; afterwards poll_at and var
 * drive and inspect later update cycles.
 */
#pragma once
// The driver core over the scripted transport, serving the synthetic UPS with
// a subdriver whose mapping table the test may change before opening.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fake_comm.hpp"
#include "hid_builder.hpp"
#include "hid_ups.hpp"
#include "log_capture.hpp"
#include "subdrivers.hpp"
#include "usage_tables.hpp"

namespace ambrix_driver::test {

// A plain variable row with no flags, no length and no lookup table, so the value is printed only
// through fmt.
inline mapping_row_t var_row(const char* name, const char* path, const char* fmt,
                             std::uint64_t walk = 0) {
    return {name, 0, 0, path, fmt, walk, nullptr};
}
// A row that shows its value through a lookup table, with the format slot fixed to "%s". flags and
// len pass straight through, as the beeper row does with ROW_RW | ROW_STRING and length 10.
inline mapping_row_t table_row(const char* name, const char* path, const lookup_table_t& t,
                               std::uint64_t walk = 0, int flags = 0, int len = 0) {
    return {name, flags, len, path, "%s", walk, &t};
}
// A status-bit row named "BOOL" with no format, so only its lookup table gives it meaning.
inline mapping_row_t bool_row(const char* path, const lookup_table_t& t, std::uint64_t walk = 0) {
    return {"BOOL", 0, 0, path, nullptr, walk, &t};
}
// An instant-command row: arg rides in the format slot and the walk mode is always WALK_COMMAND.
inline mapping_row_t cmd_row(const char* name, const char* path, const char* arg) {
    return {name, 0, 0, path, arg, WALK_COMMAND, nullptr};
}
inline mapping_row_t absent_row(const char* name, const char* path, const char* dflt) {
    return rows::absent(name, path, dflt);
}

// String-literal concatenation joins this prefix with each status bit name at compile time.
#define PS "UPS.PowerSummary.PresentStatus."

inline const lookup_row_t overload_alarm_rows[] = {{1, "Output overload!"}};
inline const lookup_table_t overload_alarm{overload_alarm_rows};

inline std::vector<mapping_row_t> synthetic_rows() {
    return {
        var_row("battery.charge", "UPS.BatterySystem.Battery.RemainingCapacity", "%.0f",
                WALK_QUICK_POLL),
        var_row("battery.charge", "UPS.PowerSummary.RemainingCapacity", "%.0f", WALK_QUICK_POLL),
        var_row("battery.charge", "UPS.PowerSummary.PercentLoad",
                "%.0f"),  // a fallback this device does not need
        var_row("battery.runtime", "UPS.PowerSummary.RunTimeToEmpty", "%.0f"),
        var_row("ups.load", "UPS.PowerSummary.PercentLoad", "%.0f"),
        var_row("input.voltage", "UPS.Input.Voltage", "%.1f"),
        {"input.voltage.nominal", ROW_RW, 0, "UPS.Input.ConfigVoltage", "%.0f", WALK_SEMI_STATIC,
         nullptr},
        table_row("ups.temperature", "UPS.Battery.Temperature", kelvin_celsius_conversion),
        var_row("battery.current", "UPS.Battery.AverageCurrent", "%.0f", WALK_STATIC),
        table_row("ups.beeper.status", "UPS.PowerSummary.AudibleAlarmControl", beeper_info,
                  WALK_ENUM, ROW_RW | ROW_STRING, 10),
        table_row("ups.test.result", "UPS.Battery.Test", test_read_info),
        bool_row(PS "ACPresent", online_info, WALK_QUICK_POLL),
        bool_row(PS "Discharging", discharging_info, WALK_QUICK_POLL),
        bool_row(PS "Charging", charging_info, WALK_QUICK_POLL),
        bool_row(PS "BelowRemainingCapacityLimit", lowbatt_info, WALK_QUICK_POLL),
        bool_row(PS "ShutdownImminent", shutdownimm_info),
        bool_row(PS "NeedReplacement", replacebatt_info),
        bool_row(PS "Overload", overload_info),
        bool_row(PS "FullyCharged", fullycharged_info),
        {"ups.alarm", 0, 0, PS "Overload", nullptr, 0, &overload_alarm},
        absent_row("ups.delay.shutdown", "UPS.PowerSummary.DelayBeforeShutdown", "20"),
        absent_row("ups.delay.start", "UPS.PowerSummary.DelayBeforeStartup", "30"),
        var_row("ups.timer.shutdown", "UPS.PowerSummary.DelayBeforeShutdown", "%.0f",
                WALK_QUICK_POLL),
        cmd_row("load.off.delay", "UPS.PowerSummary.DelayBeforeShutdown", "20"),
        cmd_row("load.on.delay", "UPS.PowerSummary.DelayBeforeStartup", "30"),
        cmd_row("shutdown.stop", "UPS.PowerSummary.DelayBeforeShutdown", "-1"),
        cmd_row("beeper.enable", "UPS.PowerSummary.AudibleAlarmControl", "2"),
        cmd_row("beeper.disable", "UPS.PowerSummary.AudibleAlarmControl", "1"),
        cmd_row("beeper.mute", "UPS.PowerSummary.AudibleAlarmControl", "3"),
        cmd_row("test.battery.start.quick", "UPS.Battery.Test", "1"),
        cmd_row("test.battery.start.deep", "UPS.NoSuchCollection.Test", "2"),
    };
}

// Accepts every device, so the single subdriver in the list is always chosen.
inline int claim_all(HidUps&, USBDevice&) {
    return 1;
}
// The three format hooks return the device's own strings unchanged.
inline std::optional<std::string> product_text(HidUps&, USBDevice& d) {
    return d.Product;
}
inline std::optional<std::string> vendor_text(HidUps&, USBDevice& d) {
    return d.Vendor;
}
inline std::optional<std::string> serial_text(HidUps&, USBDevice& d) {
    return d.Serial;
}

// These are the ids and strings that the format hooks hand back once FakeComm copies this record
// into the opened USBDevice.
inline USBDevice synthetic_device() {
    USBDevice d;
    d.VendorID = 0x0764;
    d.ProductID = 0x0501;
    d.Vendor = "ACME";
    d.Product = "Synthetic UPS";
    d.Serial = "SN0042";
    d.Bus = "001";
    d.Device = "002";
    return d;
}

class CoreTest : public ::testing::Test {
  protected:
    // Feature reports are scripted by id, with the id as first byte. A test may overwrite any of
    // them before open() or between polls.
    void SetUp() override {
        comm.devices.push_back({synthetic_device(), synthetic_ups_descriptor()});
        comm.report({1, 87, 0x10, 0x0E, 42});      // charge 87, runtime 3600, load 42
        comm.report({2, 0xE6, 0x00, 0x9C, 0x5A});  // 230 V, nominal 231.96
        comm.report({3, 0x05});                    // online, charging
        comm.report({4, 0x14, 0x00, 0x1E, 0x00});  // delays 20 and 30
        comm.report({5, 2});                       // beeper enabled
        comm.report({6, 0x2A, 0x01, 0x50, 0xFF});  // 298 K, current -11
        comm.report({7, 6, 150});
        comm.report({8, 0xE5, 0x00, 0x07});
    }

    // Must run after any change to rows, because table is built from them here. The four calls run
    // in this order, ending with a first update. FatalTrap is held across them so a fatal exit
    // reaches the test as a DriverFatal exception.
    void open() {
        table = mapping_table_t(rows);
        drv = std::make_unique<HidUps>(comm, clock, list, timings);
        FatalTrap trap;
        drv->driver_make_var_table();
        drv->driver_init_device();
        drv->driver_init_info();
        drv->driver_update_info();
    }
    // One update cycle at `seconds` after the open.
    void poll_at(std::time_t seconds) {
        // The time is absolute, not cumulative: poll_at(10) followed by poll_at(20) puts the clock
        // 20 seconds after start, not 30.
        clock.t = start + seconds;
        FatalTrap trap;
        drv->driver_update_info();
    }
    std::string var(const char* name) const {
        auto v = drv->vars().get_info(name);
        return v ? std::string(*v) : std::string("<none>");
    }
    // Replaces report 3 whole, so the next read sees the new bits in place of the 0x05 set in
    // SetUp.
    void set_status_bits(std::uint8_t bits) { comm.report({3, bits}); }

    FakeComm comm;
    FakeClock clock;
    LogCapture log;
    DriverTimings timings;
    // Read from clock after clock is built, because members initialise in declaration order; it
    // marks time zero for poll_at.
    std::time_t start = clock.t;
    std::vector<mapping_row_t> rows = synthetic_rows();
    mapping_table_t table;
    const usage_table_t* tables[1] = {&hid_usage_lkp};
    usage_tables_t utab{tables};
    // The descriptor repair hook is left null.
    subdriver_t sd{"Synthetic HID 1.0", claim_all,   &utab,       &table,
                   product_text,        vendor_text, serial_text, nullptr};
    // drv is built from comm, clock, list and timings and is declared last, so it is destroyed
    // before any of them.
    const subdriver_t* list[1] = {&sd};
    std::unique_ptr<HidUps> drv;
};

}  // namespace ambrix_driver::test
