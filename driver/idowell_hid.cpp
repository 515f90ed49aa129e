// iDowell subdriver: mapping table.

#include "idowell_hid.hpp"

#include "usage_tables.hpp"

namespace ambrix_driver {

// Empty usage table with no entries of its own; idowell_utab_list puts it first, ahead of the
// shared hid_usage_lkp.
const usage_table_t idowell_usage_lkp{};

namespace {

// Both pointers refer to namespace-scope objects, so they are constant expressions; the array is
// wrapped into idowell_utab below.
constexpr const usage_table_t* idowell_utab_list[] = {&idowell_usage_lkp, &hid_usage_lkp};

// Each row gives a driver name, row flags, text length, HID usage path, format or fixed value,
// walk flags and conversion info. Several rows share one path: DelayBeforeShutdown feeds the
// writable ups.delay.shutdown (WALK_ABSENT, default "20"), the polled ups.timer.shutdown, and the
// load.off.delay ("20") and shutdown.stop ("-1") commands, where the format column holds the value
// to write. The "BOOL" rows carry a status info table instead of a format, and both
// CommunicationLost and InternalFailure map to commfault_info.
constexpr mapping_row_t idowell_rows[] = {
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.ACPresent", nullptr, WALK_QUICK_POLL,
     &online_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.BelowRemainingCapacityLimit", nullptr,
     WALK_QUICK_POLL, &lowbatt_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.Charging", nullptr, WALK_QUICK_POLL,
     &charging_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.CommunicationLost", nullptr, 0, &commfault_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.Discharging", nullptr, WALK_QUICK_POLL,
     &discharging_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.Good", nullptr, 0, &off_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.InternalFailure", nullptr, 0, &commfault_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.NeedReplacement", nullptr, 0, &replacebatt_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.Overload", nullptr, 0, &overload_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.ShutdownImminent", nullptr, 0,
     &shutdownimm_info},
    {"battery.charge", 0, 0, "UPS.PowerSummary.RemainingCapacity", "%.0f", 0, nullptr},
    {"battery.charge.low", 0, 0, "UPS.PowerSummary.RemainingCapacityLimit", "%.0f", WALK_STATIC,
     nullptr},
    {"battery.runtime", 0, 0, "UPS.PowerSummary.RunTimeToEmpty", "%.0f", 0, nullptr},
    {"battery.type", ROW_STRING, TEXT_ROW_LEN, "UPS.PowerSummary.iDeviceChemistry", "%s",
     WALK_STATIC, &stringid_conversion},
    {"ups.delay.start", ROW_RW | ROW_NUMBER, 0, "UPS.PowerSummary.DelayBeforeStartup", "30",
     WALK_ABSENT, nullptr},
    {"ups.delay.shutdown", ROW_RW | ROW_NUMBER, 0, "UPS.PowerSummary.DelayBeforeShutdown", "20",
     WALK_ABSENT, nullptr},
    {"ups.timer.start", 0, 0, "UPS.PowerSummary.DelayBeforeStartup", "%.0f", WALK_QUICK_POLL,
     nullptr},
    {"ups.timer.shutdown", 0, 0, "UPS.PowerSummary.DelayBeforeShutdown", "%.0f", WALK_QUICK_POLL,
     nullptr},
    {"ups.load", 0, 0, "UPS.PowerSummary.PercentLoad", "%.0f", 0, nullptr},
    {"ups.power.nominal", 0, 0, "UPS.Flow.[4].ConfigApparentPower", "%.0f", WALK_STATIC, nullptr},
    {"input.transfer.high", 0, 0, "UPS.PowerConverter.Output.HighVoltageTransfer", "%.0f",
     WALK_STATIC, nullptr},
    {"input.transfer.low", 0, 0, "UPS.PowerConverter.Output.LowVoltageTransfer", "%.0f",
     WALK_STATIC, nullptr},
    {"output.voltage", 0, 0, "UPS.PowerConverter.Output.Voltage", "%.1f", 0, nullptr},
    {"output.voltage.nominal", 0, 0, "UPS.Flow.[4].ConfigVoltage", "%.0f", WALK_STATIC, nullptr},
    {"output.frequency.nominal", 0, 0, "UPS.Flow.[4].ConfigFrequency", "%.0f", WALK_STATIC,
     nullptr},
    {"load.off.delay", 0, 0, "UPS.PowerSummary.DelayBeforeShutdown", "20", WALK_COMMAND, nullptr},
    {"load.on.delay", 0, 0, "UPS.PowerSummary.DelayBeforeStartup", "30", WALK_COMMAND, nullptr},
    {"shutdown.stop", 0, 0, "UPS.PowerSummary.DelayBeforeShutdown", "-1", WALK_COMMAND, nullptr},
};

}  // namespace

// Built from the static list above; the array has static storage duration, so it outlives every
// use of this table.
const usage_tables_t idowell_utab{idowell_utab_list};
// Built from idowell_rows, whose row indexes are the ones find_var_info and row_field use.
const mapping_table_t idowell_hid2var{idowell_rows};

}  // namespace ambrix_driver
