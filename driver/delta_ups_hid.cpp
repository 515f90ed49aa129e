// Delta UPS subdriver: usage names, mapping table and converters.

#include "delta_ups_hid.hpp"

#include "usage_tables.hpp"

namespace ambrix_driver {

namespace {

using namespace rows;

// Vendor usage names with their 32-bit codes. Path components in the mapping rows below, such as
// DeltaCustom, DeltaOutputSource, DeltaUPSType and DeltaConfigSensitivity, are names from this
// table.
constexpr usage_name_row_t delta_ups_usage_rows[] = {
    {"DELTA1", 0x00000000},
    {"DELTA2", 0xFF000055},
    {"DeltaCustom", 0xFFFF0010},
    {"DELTA4", 0xFFFF0056},
    {"DeltaConfigTransferLowMax", 0xFFFF0057},
    {"DeltaConfigTransferLowMin", 0xFFFF0058},
    {"DeltaConfigTransferHighMax", 0xFFFF0059},
    {"DeltaConfigTransferHighMin", 0xFFFF005A},
    {"DELTA9", 0xFFFF0060},
    {"DeltaConfigExternalBatteryPack", 0xFFFF0061},
    {"DELTA11", 0xFFFF0062},
    {"DELTA12", 0xFFFF0063},
    {"DELTA13", 0xFFFF0064},
    {"DELTA14", 0xFFFF0065},
    {"DELTA15", 0xFFFF0066},
    {"DELTA16", 0xFFFF0067},
    {"DELTA17", 0xFFFF0068},
    {"DeltaModelName", 0xFFFF0075},
    {"DELTA19", 0xFFFF0076},
    {"DeltaUPSType", 0xFFFF007C},
    {"DELTA21", 0xFFFF007D},
    {"DeltaConfigStartPowerRestoreDelay", 0xFFFF0081},
    {"DeltaOutputSource", 0xFFFF0091},
    {"DELTA24", 0xFFFF0092},
    {"DELTA25", 0xFFFF0093},
    {"DELTA26", 0xFFFF0094},
    {"DELTA27", 0xFFFF0095},
    {"DELTA28", 0xFFFF0096},
    {"DELTA29", 0xFFFF0097},
    {"DELTA30", 0xFFFF0098},
    {"DELTA31", 0xFFFF0099},
    {"DELTA32", 0xFFFF009A},
    {"DeltaConfigSensitivity", 0xFFFF009B},
    {"DeltaConfigStartPowerRestore", 0xFFFF009C},
};

// Translates the output-source code for input.source; codes 0 to 8 each have a text, and a code
// outside that range has no row here.
constexpr lookup_row_t output_source_rows[] = {
    {0, "normal"},        {1, "battery"}, {2, "bypass/reserve"}, {3, "reducing"}, {4, "boosting"},
    {5, "manual bypass"}, {6, "other"},   {7, "no output"},      {8, "on eco"},
};
// Texts for sensitivity codes 0 to 2, used by the writable input.sensitivity row.
constexpr lookup_row_t sensitivity_rows[] = {{0, "normal"}, {1, "reduced"}, {2, "low"}};
// One row with no text that names delta_ups_type_fun; this is how the ups.type row reaches that
// function.
constexpr lookup_row_t type_rows[] = {{0, nullptr, delta_ups_type_fun}};

// delta_ups_type_fun indexes these names by position, so their order fixes which code yields which
// text.
constexpr const char* upstypes[] = {"online", "offline", "line-interactive", "3-phase",
                                    "split-phase"};

}  // namespace

// Of these exported tables, the output-source, sensitivity and type tables are named by the
// mapping rows below.
const usage_table_t delta_ups_usage_lkp{delta_ups_usage_rows};
const lookup_table_t delta_ups_output_source_info{output_source_rows};
const lookup_table_t delta_ups_sensitivity_info{sensitivity_rows};
const lookup_table_t delta_ups_type_info{type_rows};

namespace {

// Lists the Delta names first and then the shared hid_usage_lkp.
constexpr const usage_table_t* delta_ups_utab_list[] = {&delta_ups_usage_lkp, &hid_usage_lkp};

// Short aliases for the walk flags that tag rows below.
constexpr std::uint64_t Q = WALK_QUICK_POLL;
constexpr std::uint64_t S = WALK_STATIC;
constexpr std::uint64_t SS = WALK_SEMI_STATIC;

// Rows given 0 as the flag (input.sensitivity, input.transfer.low/high, ups.start.auto,
// ups.delay.start) carry no walk flag, while Q, S and SS tag others with WALK_QUICK_POLL,
// WALK_STATIC or WALK_SEMI_STATIC. Both the PowerSummary and the PowerConverter InternalFailure
// bits map to commfault_info, and PresentStatus.Good maps to off_info. The test commands write 1,
// 2 and 3 to BatterySystem.Test, the same field ups.test.result reads. load.on.delay writes 30,
// load.off.delay 20, shutdown.stop -1 and shutdown.reboot 10.
constexpr mapping_row_t delta_ups_rows[] = {
    conv("input.sensitivity", "UPS.DeltaCustom.[1].DeltaConfigSensitivity",
         delta_ups_sensitivity_info, 0, ROW_RW | ROW_STRING, 10),
    var("input.voltage.nominal", "UPS.PowerConverter.Input.ConfigVoltage", "%.1f", SS),
    var("input.voltage", "UPS.PowerConverter.Input.Voltage", "%.1f", Q),
    rw("input.transfer.low", "UPS.PowerConverter.Input.LowVoltageTransfer", "%.1f", 0),
    rw("input.transfer.high", "UPS.PowerConverter.Input.HighVoltageTransfer", "%.1f", 0),
    var("input.transfer.low.min", "UPS.DeltaCustom.[1].DeltaConfigTransferLowMin", "%.1f", S),
    var("input.transfer.low.max", "UPS.DeltaCustom.[1].DeltaConfigTransferLowMax", "%.1f", S),
    var("input.transfer.high.min", "UPS.DeltaCustom.[1].DeltaConfigTransferHighMin", "%.1f", S),
    var("input.transfer.high.max", "UPS.DeltaCustom.[1].DeltaConfigTransferHighMax", "%.1f", S),
    text("input.source", "UPS.OutletSystem.Outlet.DeltaOutputSource", delta_ups_output_source_info),
    var("input.frequency", "UPS.PowerConverter.Input.Frequency", "%.1f", Q),
    var("battery.voltage.nominal", "UPS.BatterySystem.ConfigVoltage", "%.1f", S),
    var("battery.voltage", "UPS.BatterySystem.Voltage", "%.1f", Q),
    var("battery.charge", "UPS.PowerSummary.RemainingCapacity", "%.0f", Q),
    rw("battery.charge.low", "UPS.PowerSummary.RemainingCapacityLimit", "%.0f"),
    var("battery.charge.warning", "UPS.PowerSummary.WarningCapacityLimit", "%.0f", SS),
    conv("battery.temperature", "UPS.BatterySystem.Temperature", kelvin_celsius_conversion, Q),
    var("battery.runtime", "UPS.PowerSummary.RunTimeToEmpty", "%.0f", Q),
    text("battery.type", "UPS.PowerSummary.iDeviceChemistry", stringid_conversion, S),
    var("battery.capacity", "UPS.PowerSummary.DesignCapacity", "%.0f", SS),
    var("output.voltage.nominal", "UPS.PowerConverter.Output.ConfigVoltage", "%.1f", SS),
    var("output.frequency.nominal", "UPS.PowerConverter.Output.ConfigFrequency", "%.1f", SS),
    var("output.voltage", "UPS.PowerConverter.Output.Voltage", "%.1f", Q),
    var("output.frequency", "UPS.PowerConverter.Output.Frequency", "%.1f", Q),
    var("output.current", "UPS.PowerConverter.Output.Current", "%.1f", Q),
    text("ups.beeper.status", "UPS.PowerSummary.AudibleAlarmControl", beeper_info, Q),
    text("ups.test.result", "UPS.BatterySystem.Test", test_read_info),
    text("ups.type", "UPS.DeltaCustom.[1].DeltaUPSType", delta_ups_type_info, S),
    conv("ups.start.auto", "UPS.DeltaCustom.[1].DeltaConfigStartPowerRestore", yes_no_info, 0,
         ROW_RW | ROW_STRING, 5),
    var("ups.power.nominal", "UPS.PowerConverter.Output.ConfigApparentPower", "%.0f", S),
    var("ups.realpower", "UPS.PowerConverter.Output.ActivePower", "%.1f", Q),
    var("ups.load", "UPS.PowerConverter.Output.PercentLoad", "%.1f", Q),
    rw("ups.delay.start", "UPS.DeltaCustom.[1].DeltaConfigStartPowerRestoreDelay", "%.0f", 0),
    var("ups.timer.start", "UPS.OutletSystem.Outlet.DelayBeforeStartup", "%.0f", Q),
    var("ups.timer.shutdown", "UPS.OutletSystem.Outlet.DelayBeforeShutdown", "%.0f", Q),
    var("ups.timer.reboot", "UPS.OutletSystem.Outlet.DelayBeforeReboot", "%.0f", Q),

    status("UPS.PowerSummary.PresentStatus.Good", off_info, Q),
    status("UPS.PowerSummary.PresentStatus.InternalFailure", commfault_info, Q),
    status("UPS.PowerSummary.PresentStatus.ShutdownImminent", shutdownimm_info, Q),
    status("UPS.PowerSummary.PresentStatus.ACPresent", online_info, Q),
    status("UPS.PowerSummary.PresentStatus.BelowRemainingCapacityLimit", lowbatt_info, Q),
    status("UPS.PowerSummary.PresentStatus.FullyCharged", fullycharged_info, Q),
    status("UPS.PowerSummary.PresentStatus.Charging", charging_info, Q),
    status("UPS.PowerSummary.PresentStatus.Discharging", discharging_info, Q),
    status("UPS.PowerSummary.PresentStatus.FullyDischarged", depleted_info, Q),
    status("UPS.PowerSummary.PresentStatus.NeedReplacement", replacebatt_info, Q),
    status("UPS.PowerConverter.PresentStatus.VoltageOutOfRange", vrange_info, Q),
    status("UPS.PowerConverter.PresentStatus.Buck", trim_info, Q),
    status("UPS.PowerConverter.PresentStatus.Boost", boost_info, Q),
    status("UPS.PowerConverter.PresentStatus.Overload", overload_info, Q),
    status("UPS.PowerConverter.PresentStatus.Used", nobattery_info, Q),
    status("UPS.PowerConverter.PresentStatus.OverTemperature", overheat_info, Q),
    status("UPS.PowerConverter.PresentStatus.InternalFailure", commfault_info, Q),
    status("UPS.PowerConverter.PresentStatus.AwaitingPower", awaitingpower_info, Q),

    cmd("beeper.on", "UPS.PowerSummary.AudibleAlarmControl", "2"),
    cmd("beeper.off", "UPS.PowerSummary.AudibleAlarmControl", "3"),
    cmd("beeper.enable", "UPS.PowerSummary.AudibleAlarmControl", "2"),
    cmd("beeper.disable", "UPS.PowerSummary.AudibleAlarmControl", "1"),
    cmd("beeper.mute", "UPS.PowerSummary.AudibleAlarmControl", "3"),
    cmd("test.battery.start.quick", "UPS.BatterySystem.Test", "1"),
    cmd("test.battery.start.deep", "UPS.BatterySystem.Test", "2"),
    cmd("test.battery.stop", "UPS.BatterySystem.Test", "3"),
    cmd("load.on.delay", "UPS.OutletSystem.Outlet.DelayBeforeStartup", "30"),
    cmd("load.off.delay", "UPS.OutletSystem.Outlet.DelayBeforeShutdown", "20"),
    cmd("shutdown.stop", "UPS.OutletSystem.Outlet.DelayBeforeShutdown", "-1"),
    cmd("shutdown.reboot", "UPS.OutletSystem.Outlet.DelayBeforeReboot", "10"),
};

}  // namespace

const usage_tables_t delta_ups_utab{delta_ups_utab_list};
const mapping_table_t delta_ups_hid2var{delta_ups_rows};

// Only the low four bits select the text, so 0x13 acts as 3 and gives "offline". The cast
// truncates first, so 2.9 gives 2 ("line-interactive"), and -1 masks to 15, which yields no text.
std::optional<std::string> delta_ups_type_fun(ConverterContext&, double value) {
    // Type codes 3 and 4 repeat offline and line-interactive; 7 and above are unassigned.
    auto t = static_cast<long>(value) & 0x0F;
    // Codes 0 to 2 index the list directly: 0 is online, 1 offline, 2 line-interactive.
    if (t <= 2) return upstypes[t];
    // Codes 3 to 5 step back two places: 3 gives index 1, and 5 gives index 3 ("3-phase").
    if (t <= 5) return upstypes[t - 2];
    if (t == 6) return upstypes[4];
    // Codes 7 to 15 reach here, and the caller gets an empty optional.
    return std::nullopt;
}

}  // namespace ambrix_driver
