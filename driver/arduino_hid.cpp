// Arduino subdriver: mapping table.

#include "arduino_hid.hpp"

#include "usage_tables.hpp"

namespace ambrix_driver {

// Empty, so only names from the shared hid_usage_lkp resolve in this subdriver's paths.
const usage_table_t arduino_usage_lkp{};

namespace {

// The empty Arduino table is listed first, keeping the same two-table shape as the other
// subdrivers.
constexpr const usage_table_t* arduino_utab_list[] = {&arduino_usage_lkp, &hid_usage_lkp};

// Rows are written as full aggregates rather than through the row helpers. The fields are:
// variable name, row flags, text length, report path, a fifth string, walk flags and an optional
// lookup table. The fifth string is a printf format for readings, the value to write for
// WALK_COMMAND rows, and the default for WALK_ABSENT rows. Status rows use the name "BOOL" with no
// format and name the info table that turns the bit into status text. battery.charge has walk
// flags 0, unlike the other battery readings.
constexpr mapping_row_t arduino_rows[] = {
    {"ups.delay.start", ROW_RW | ROW_NUMBER, 0, "UPS.PowerSummary.DelayBeforeStartup", "30",
     WALK_ABSENT, nullptr},
    {"ups.delay.shutdown", ROW_RW | ROW_NUMBER, 0, "UPS.PowerSummary.DelayBeforeShutdown", "20",
     WALK_ABSENT, nullptr},
    {"ups.timer.start", 0, 0, "UPS.PowerSummary.DelayBeforeStartup", "%.0f", WALK_QUICK_POLL,
     nullptr},
    {"ups.timer.shutdown", 0, 0, "UPS.PowerSummary.DelayBeforeShutdown", "%.0f", WALK_QUICK_POLL,
     nullptr},
    {"ups.timer.reboot", 0, 0, "UPS.PowerSummary.DelayBeforeReboot", "%.0f", WALK_QUICK_POLL,
     nullptr},
    {"load.off.delay", 0, 0, "UPS.PowerSummary.DelayBeforeShutdown", "20", WALK_COMMAND, nullptr},
    {"load.on.delay", 0, 0, "UPS.PowerSummary.DelayBeforeStartup", "30", WALK_COMMAND, nullptr},
    {"shutdown.stop", 0, 0, "UPS.PowerSummary.DelayBeforeShutdown", "-1", WALK_COMMAND, nullptr},
    {"shutdown.reboot", 0, 0, "UPS.PowerSummary.DelayBeforeReboot", "10", WALK_COMMAND, nullptr},
    {"battery.type", ROW_STRING, TEXT_ROW_LEN, "UPS.PowerSummary.iDeviceChemistry", "%s",
     WALK_STATIC, &stringid_conversion},
    {"battery.voltage.nominal", 0, 0, "UPS.PowerSummary.ConfigVoltage", "%.2f", WALK_QUICK_POLL,
     nullptr},
    {"battery.voltage", 0, 0, "UPS.PowerSummary.Voltage", "%.2f", WALK_QUICK_POLL, nullptr},
    {"battery.runtime", 0, 0, "UPS.PowerSummary.RunTimeToEmpty", "%.0f", WALK_QUICK_POLL, nullptr},
    {"battery.runtime.low", 0, 0, "UPS.PowerSummary.RemainingTimeLimit", "%.0f", WALK_SEMI_STATIC,
     nullptr},
    {"battery.charge", 0, 0, "UPS.PowerSummary.RemainingCapacity", "%.0f", 0, nullptr},
    {"battery.charge.low", 0, 0, "UPS.PowerSummary.RemainingCapacityLimit", "%.0f",
     WALK_SEMI_STATIC, nullptr},
    {"battery.charge.warning", 0, 0, "UPS.PowerSummary.WarningCapacityLimit", "%.0f",
     WALK_SEMI_STATIC, nullptr},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.ACPresent", nullptr, WALK_QUICK_POLL,
     &online_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.Discharging", nullptr, WALK_QUICK_POLL,
     &discharging_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.Charging", nullptr, WALK_QUICK_POLL,
     &charging_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.NeedReplacement", nullptr, 0, &replacebatt_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.ShutdownImminent", nullptr, 0,
     &shutdownimm_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.BelowRemainingCapacityLimit", nullptr,
     WALK_QUICK_POLL, &lowbatt_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.Overload", nullptr, 0, &overload_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.RemainingTimeLimitExpired", nullptr, 0,
     &timelimitexpired_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.BatteryPresent", nullptr, 0, &nobattery_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.FullyCharged", nullptr, WALK_QUICK_POLL,
     &fullycharged_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.FullyDischarged", nullptr, WALK_QUICK_POLL,
     &depleted_info},
};

}  // namespace

// Exported wrappers over the two arrays above, declared in arduino_hid.hpp.
const usage_tables_t arduino_utab{arduino_utab_list};
const mapping_table_t arduino_hid2var{arduino_rows};

}  // namespace ambrix_driver
