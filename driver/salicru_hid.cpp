// Salicru subdriver: mapping table.

#include "salicru_hid.hpp"

#include "usage_tables.hpp"

namespace ambrix_driver {

// No usage names of its own. It only takes the first place in salicru_utab_list.
const usage_table_t salicru_usage_lkp{};

namespace {

using namespace rows;

// The vendor table is placed ahead of the common hid_usage_lkp table.
constexpr const usage_table_t* salicru_utab_list[] = {&salicru_usage_lkp, &hid_usage_lkp};

// Short name for the quick-poll walk flag, so the status rows below stay on one line.
constexpr std::uint64_t Q = WALK_QUICK_POLL;

// Each row ties a variable or status flag to a HID path. The var formats must hold a single
// floating conversion for format_double to use them. Some paths feed more than one row: two
// overload paths share overload_info, and UPS.BatterySystem.Battery.Test is both read for
// ups.test.result and written by the three test commands with "1", "2" and "3". Only the four
// flags marked Q carry the quick-poll flag, and only the transfer limits are WALK_STATIC.
constexpr mapping_row_t salicru_rows[] = {
    text("battery.type", "UPS.PowerSummary.iDeviceChemistry", stringid_conversion),
    var("battery.charge", "UPS.PowerSummary.RemainingCapacity", "%.0f"),
    var("battery.charge.warning", "UPS.PowerSummary.WarningCapacityLimit", "%.0f"),
    rw("battery.charge.low", "UPS.PowerSummary.RemainingCapacityLimit", "%.0f"),
    var("battery.runtime", "UPS.PowerSummary.RunTimeToEmpty", "%.0f"),
    rw("battery.runtime.low", "UPS.PowerSummary.RemainingTimeLimit", "%.0f"),
    var("battery.voltage.nominal", "UPS.PowerSummary.ConfigVoltage", "%.0f"),
    var("battery.voltage", "UPS.PowerSummary.Voltage", "%.2f"),
    var("ups.load", "UPS.Output.PercentLoad", "%.0f"),
    text("ups.beeper.status", "UPS.PowerSummary.AudibleAlarmControl", beeper_info),
    text("ups.test.result", "UPS.Output.Test", test_read_info),
    text("ups.test.result", "UPS.BatterySystem.Battery.Test", test_read_info),
    text("ups.test.result", "UPS.BatterySystem.Battery.Test", test_read_info),
    var("ups.realpower.nominal", "UPS.Output.ConfigActivePower", "%.0f"),
    var("input.frequency", "UPS.Input.Frequency", "%.1f"),
    var("input.voltage.nominal", "UPS.Input.ConfigVoltage", "%.0f"),
    var("input.voltage", "UPS.Input.Voltage", "%.1f"),
    var("input.transfer.high", "UPS.Input.HighVoltageTransfer", "%.0f", WALK_STATIC),
    var("input.transfer.low", "UPS.Input.LowVoltageTransfer", "%.0f", WALK_STATIC),
    var("output.frequency", "UPS.Output.Frequency", "%.1f"),
    var("output.voltage", "UPS.Output.Voltage", "%.1f"),
    var("output.voltage.nominal", "UPS.Output.ConfigVoltage", "%.0f"),
    var("ups.realpower", "UPS.Output.ActivePower", "%.0f"),

    status("UPS.PowerSummary.PresentStatus.ACPresent", online_info, Q),
    status("UPS.PowerSummary.PresentStatus.Charging", charging_info, Q),
    status("UPS.PowerSummary.PresentStatus.Discharging", discharging_info, Q),
    status("UPS.PowerSummary.PresentStatus.BelowRemainingCapacityLimit", lowbatt_info, Q),
    status("UPS.PowerSummary.PresentStatus.FullyCharged", fullycharged_info),
    status("UPS.PowerSummary.PresentStatus.RemainingTimeLimitExpired", timelimitexpired_info),
    status("UPS.Output.CommunicationLost", commfault_info),
    status("UPS.Output.Boost", boost_info),
    status("UPS.Output.Overload", overload_info),
    status("UPS.PowerSummary.PresentStatus.Overload", overload_info),
    status("UPS.PowerSummary.PresentStatus.OverTemperature", overheat_info),

    cmd("test.battery.start.quick", "UPS.BatterySystem.Battery.Test", "1"),
    cmd("test.battery.start.deep", "UPS.BatterySystem.Battery.Test", "2"),
    cmd("test.battery.stop", "UPS.BatterySystem.Battery.Test", "3"),
};

}  // namespace

// Wrapped for salicru_subdriver in subdrivers.cpp, together with the mapping table below.
const usage_tables_t salicru_utab{salicru_utab_list};
const mapping_table_t salicru_hid2var{salicru_rows};

}  // namespace ambrix_driver
