// Legrand subdriver: mapping table and voltage exponent converters.

#include "legrand_hid.hpp"

#include "usage_tables.hpp"

namespace ambrix_driver {

namespace {

using namespace rows;

// The row holds value 0 and no text, and its converter turns any reported number into the text.
// The next three tables are built the same way, each with a different converter.
constexpr lookup_row_t times10M_rows[] = {{0, nullptr, legrand_times10M}};
constexpr lookup_row_t times1M_rows[] = {{0, nullptr, legrand_times1M}};
constexpr lookup_row_t times100k_rows[] = {{0, nullptr, legrand_times100k}};
// In legrand_rows this factor is used only by the input.transfer.high row that reads the Output
// HighVoltageTransfer path.
constexpr lookup_row_t times10_rows[] = {{0, nullptr, legrand_times10}};

}  // namespace

// Has no rows, but it still comes first in legrand_utab_list, ahead of hid_usage_lkp.
const usage_table_t legrand_usage_lkp{};
const lookup_table_t legrand_times10M_info{times10M_rows};
const lookup_table_t legrand_times1M_info{times1M_rows};
const lookup_table_t legrand_times100k_info{times100k_rows};
const lookup_table_t legrand_times10_info{times10_rows};

namespace {

// Usage tables in lookup order: this subdriver's own, which is empty, then the common
// hid_usage_lkp.
constexpr const usage_table_t* legrand_utab_list[] = {&legrand_usage_lkp, &hid_usage_lkp};

// Short name that keeps the status rows below on one line.
constexpr std::uint64_t Q = WALK_QUICK_POLL;

// Several variables get two rows with different paths: input.transfer.high,
// battery.voltage.nominal and battery.voltage, and also the delay and battery test commands under
// OutletSystem and Output. Each voltage uses its own scale: input ×1M, output ×10M, battery via
// BatterySystem ×100k, and battery via PowerSummary through divide_by_10_conversion. In command
// rows the last text, such as "1", "2" or "3" for quick, deep or stop test, sits where value rows
// hold a format.
constexpr mapping_row_t legrand_rows[] = {
    conv("input.voltage", "UPS.PowerConverter.Input.Voltage", legrand_times1M_info),
    conv("input.transfer.high", "UPS.PowerConverter.Output.HighVoltageTransfer",
         legrand_times10_info, WALK_STATIC),
    var("input.transfer.high", "UPS.PowerConverter.Input.HighVoltageTransfer", "%.0f", WALK_STATIC),
    var("input.transfer.low", "UPS.PowerConverter.Output.LowVoltageTransfer", "%.0f", WALK_STATIC),
    var("input.voltage.nominal", "UPS.PowerConverter.Input.ConfigVoltage", "%.0f", WALK_STATIC),
    conv("battery.voltage.nominal", "UPS.PowerSummary.ConfigVoltage", divide_by_10_conversion,
         WALK_STATIC),
    var("battery.voltage.nominal", "UPS.BatterySystem.Battery.ConfigVoltage", "%.0f", WALK_STATIC),
    conv("battery.voltage", "UPS.PowerSummary.Voltage", divide_by_10_conversion),
    conv("battery.voltage", "UPS.BatterySystem.Battery.Voltage", legrand_times100k_info),
    var("battery.charge", "UPS.PowerSummary.RemainingCapacity", "%.0f"),
    var("battery.runtime", "UPS.PowerSummary.RunTimeToEmpty", "%.0f"),
    var("battery.charge.warning", "UPS.PowerSummary.WarningCapacityLimit", "%.0f", WALK_STATIC),
    var("battery.charge.low", "UPS.PowerSummary.RemainingCapacityLimit", "%.0f", WALK_STATIC),
    conv("output.voltage", "UPS.PowerConverter.Output.Voltage", legrand_times10M_info),
    var("output.frequency", "UPS.PowerConverter.Output.Frequency", "%.0f"),
    var("ups.load", "UPS.PowerConverter.Output.PercentLoad", "%.0f"),
    var("ups.realpower.nominal", "UPS.PowerConverter.Output.ConfigActivePower", "%.0f",
        WALK_STATIC),
    absent("ups.delay.shutdown", "UPS.OutletSystem.Outlet.DelayBeforeShutdown", "20"),
    absent("ups.delay.start", "UPS.OutletSystem.Outlet.DelayBeforeStartup", "30"),
    absent("ups.delay.shutdown", "UPS.Output.DelayBeforeShutdown", "20"),
    absent("ups.delay.start", "UPS.Output.DelayBeforeStartup", "30"),

    status("UPS.PowerSummary.PresentStatus.ACPresent", online_info, Q),
    status("UPS.PowerSummary.PresentStatus.BelowRemainingCapacityLimit", lowbatt_info, Q),
    status("UPS.PowerSummary.PresentStatus.Charging", charging_info, Q),
    status("UPS.PowerSummary.PresentStatus.Discharging", discharging_info, Q),
    status("UPS.Output.Overload", overload_info, Q),

    cmd("load.off.delay", "UPS.OutletSystem.Outlet.DelayBeforeShutdown", "20"),
    cmd("load.on.delay", "UPS.OutletSystem.Outlet.DelayBeforeStartup", "30"),
    cmd("load.off.delay", "UPS.Output.DelayBeforeShutdown", "20"),
    cmd("load.on.delay", "UPS.Output.DelayBeforeStartup", "30"),
    cmd("test.battery.start.quick", "UPS.BatterySystem.Battery.Test", "1"),
    cmd("test.battery.start.deep", "UPS.BatterySystem.Battery.Test", "2"),
    cmd("test.battery.stop", "UPS.BatterySystem.Battery.Test", "3"),
    cmd("test.battery.start.quick", "UPS.Output.Test", "1"),
    cmd("test.battery.start.deep", "UPS.Output.Test", "2"),
    cmd("test.battery.stop", "UPS.Output.Test", "3"),
    cmd("beeper.enable", "UPS.PowerSummary.AudibleAlarmControl", "2"),
    cmd("beeper.disable", "UPS.PowerSummary.AudibleAlarmControl", "3"),
};

}  // namespace

// The usage table list, exported for use outside this file.
const usage_tables_t legrand_utab{legrand_utab_list};
// The mapping rows, exported as the subdriver's table.
const mapping_table_t legrand_hid2var{legrand_rows};

// Scales by ten million and prints one decimal, bounded to 20 by format_bounded. Example: a report
// of 0.000023 gives 230.0. The context is not used.
std::optional<std::string> legrand_times10M(ConverterContext&, double value) {
    return format_bounded(20, "%0.1f", value * 10000000);
}
// Example: 0.00023 × 1,000,000 gives "230.0".
std::optional<std::string> legrand_times1M(ConverterContext&, double value) {
    return format_bounded(20, "%0.1f", value * 1000000);
}
// Example: 0.000135 × 100,000 gives "13.5".
std::optional<std::string> legrand_times100k(ConverterContext&, double value) {
    return format_bounded(20, "%0.1f", value * 100000);
}
// Example: a reported 26.5 × 10 gives "265.0".
std::optional<std::string> legrand_times10(ConverterContext&, double value) {
    return format_bounded(20, "%0.1f", value * 10);
}

}  // namespace ambrix_driver
