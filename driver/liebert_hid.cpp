// Phoenixtec/Liebert subdriver: mapping table.

#include "liebert_hid.hpp"

#include "usage_tables.hpp"

namespace ambrix_driver {

// Has no rows; it still heads liebert_utab_list ahead of hid_usage_lkp.
const usage_table_t liebert_usage_lkp{};

namespace {

// Lookup order for path names: this subdriver's empty table first, then the common hid_usage_lkp.
constexpr const usage_table_t* liebert_utab_list[] = {&liebert_usage_lkp, &hid_usage_lkp};

// Rows are spelled out field by field: variable name, ROW_ flags, text length (TEXT_ROW_LEN on
// string rows), HID path, format, WALK_ flags and an optional lookup table. The "BOOL" rows carry
// status tables. Good and InternalFailure have no format. Buck and Boost have walk flags 0, where
// the other BOOL rows have WALK_QUICK_POLL. WALK_ABSENT and WALK_COMMAND rows put a value text in
// the format slot. For example, shutdown.stop writes "-1" and load.off.delay writes "20" to the
// same DelayBeforeShutdown field. The ffff00xx paths name vendor usages by number.
constexpr mapping_row_t liebert_rows[] = {
    {"battery.voltage", 0, 0, "UPS.PowerSummary.Voltage", "%.2f", 0, nullptr},
    {"battery.charge", 0, 0, "UPS.PowerSummary.RemainingCapacity", "%.0f", 0, nullptr},
    {"experimental.battery.capacity", 0, 0, "UPS.PowerSummary.FullChargeCapacity", "%.0f", 0,
     nullptr},
    {"experimental.battery.capacity.nominal", 0, 0, "UPS.PowerSummary.DesignCapacity", "%.0f", 0,
     nullptr},
    {"battery.runtime", 0, 0, "UPS.PowerSummary.RunTimeToEmpty", "%.0f", 0, nullptr},
    {"battery.type", ROW_STRING, TEXT_ROW_LEN, "UPS.PowerSummary.iDeviceChemistry", "%s", 0,
     &stringid_conversion},
    {"ups.load", 0, 0, "UPS.PowerSummary.PercentLoad", "%.0f", 0, nullptr},
    {"ups.power.nominal", 0, 0, "UPS.Flow.[4].ConfigApparentPower", "%.0f", WALK_SEMI_STATIC,
     nullptr},
    {"ups.test.result", ROW_STRING, TEXT_ROW_LEN, "UPS.BatterySystem.Battery.Test", "%s", 0,
     &test_read_info},
    {"ups.beeper.status", ROW_STRING, TEXT_ROW_LEN, "UPS.PowerSummary.AudibleAlarmControl", "%s",
     WALK_SEMI_STATIC, &beeper_info},
    {"output.voltage", 0, 0, "UPS.PowerConverter.Output.Voltage", "%.1f", 0, nullptr},
    {"output.voltage.nominal", 0, 0, "UPS.Flow.[4].ConfigVoltage", "%.0f", WALK_SEMI_STATIC,
     nullptr},
    {"output.frequency", 0, 0, "UPS.PowerConverter.Output.Frequency", "%.2f", 0, nullptr},
    {"output.frequency.nominal", 0, 0, "UPS.Flow.[4].ConfigFrequency", "%.0f", WALK_SEMI_STATIC,
     nullptr},
    {"output.transfer.high", 0, 0, "UPS.PowerConverter.Output.HighVoltageTransfer", "%.1f",
     WALK_SEMI_STATIC, nullptr},
    {"output.transfer.low", 0, 0, "UPS.PowerConverter.Output.LowVoltageTransfer", "%.1f",
     WALK_SEMI_STATIC, nullptr},
    {"input.voltage", 0, 0, "UPS.PowerConverter.Input.[1].Voltage", "%.1f", 0, nullptr},
    {"input.frequency", 0, 0, "UPS.PowerConverter.Input.[1].Frequency", "%.2f", 0, nullptr},
    {"input.transfer.low", 0, 0, "UPS.PowerConverter.Output.ffff0057", "%.0f", WALK_SEMI_STATIC,
     nullptr},
    {"input.transfer.high", 0, 0, "UPS.PowerConverter.Output.ffff0058", "%.0f", WALK_SEMI_STATIC,
     nullptr},
    {"input.frequency.transfer.low", 0, 0, "UPS.PowerConverter.Output.ffff00f9", "%.0f",
     WALK_SEMI_STATIC, nullptr},
    {"input.frequency.transfer.high", 0, 0, "UPS.PowerConverter.Output.ffff00f8", "%.0f",
     WALK_SEMI_STATIC, nullptr},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.ACPresent", "%.0f", WALK_QUICK_POLL,
     &online_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.BelowRemainingCapacityLimit", "%.0f",
     WALK_QUICK_POLL, &lowbatt_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.Charging", "%.0f", WALK_QUICK_POLL,
     &charging_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.Discharging", "%.0f", WALK_QUICK_POLL,
     &discharging_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.Overload", "%.0f", WALK_QUICK_POLL,
     &overload_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.Good", nullptr, WALK_QUICK_POLL, &off_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.InternalFailure", nullptr, WALK_QUICK_POLL,
     &commfault_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.ShutdownImminent", "%.0f", WALK_QUICK_POLL,
     &shutdownimm_info},
    {"BOOL", 0, 0, "UPS.PowerConverter.Input.[1].PresentStatus.Buck", nullptr, 0, &trim_info},
    {"BOOL", 0, 0, "UPS.PowerConverter.Input.[1].PresentStatus.Boost", nullptr, 0, &boost_info},
    {"ups.delay.start", ROW_RW | ROW_NUMBER, 0, "UPS.PowerSummary.DelayBeforeStartup", "30",
     WALK_ABSENT, nullptr},
    {"ups.delay.shutdown", ROW_RW | ROW_NUMBER, 0, "UPS.PowerSummary.DelayBeforeShutdown", "20",
     WALK_ABSENT, nullptr},
    {"test.battery.start", 0, 0, "UPS.BatterySystem.Battery.Test", "1", WALK_COMMAND, nullptr},
    {"load.off.delay", 0, 0, "UPS.PowerSummary.DelayBeforeShutdown", "20", WALK_COMMAND, nullptr},
    {"load.on.delay", 0, 0, "UPS.PowerSummary.DelayBeforeStartup", "30", WALK_COMMAND, nullptr},
    {"shutdown.stop", 0, 0, "UPS.PowerSummary.DelayBeforeShutdown", "-1", WALK_COMMAND, nullptr},
    {"beeper.toggle", 0, 0, "UPS.PowerSummary.AudibleAlarmControl", "1", WALK_COMMAND, nullptr},
};

}  // namespace

// The lookup list, exported as this subdriver's usage tables.
const usage_tables_t liebert_utab{liebert_utab_list};
// The mapping rows, exported as this subdriver's table.
const mapping_table_t liebert_hid2var{liebert_rows};

}  // namespace ambrix_driver
