// Tripp Lite subdriver: usage names, mapping table and converters.

#include "tripplite_hid.hpp"

#include "usage_tables.hpp"

namespace ambrix_driver {

namespace {

using namespace rows;

// Names for vendor usage codes, so that paths in tripplite_rows such as
// UPS.TLCustom.[1].iUPSPartNumber can use them. The TL-prefixed status names at the end are the
// ones the PresentStatus rows refer to, next to the generic Charging, Discharging, NeedReplacement
// and ACPresent.
constexpr usage_name_row_t tripplite_usage_rows[] = {
    {"TLCustom", 0xFFFF0010},
    {"TLDelayBeforeStartup", 0xFFFF0056},
    {"TLLowVoltageTransferMax", 0xFFFF0057},
    {"TLLowVoltageTransferMin", 0xFFFF0058},
    {"TLHighVoltageTransferMax", 0xFFFF0059},
    {"TLHighVoltageTransferMin", 0xFFFF005A},
    {"OutletState", 0xFFFF007A},
    {"OutletCount", 0xFFFF007B},
    {"UPSFirmwareVersion", 0xFFFF007C},
    {"CommunicationProtocolVersion", 0xFFFF007D},
    {"CommunicationVersion", 0xFFFF007E},
    {"iUPSPartNumber", 0xFFFF007F},
    {"AutoOnDelay", 0xFFFF0080},
    {"TLWatchdog", 0xFFFF0092},
    {"TLOutletsAvailableMask", 0xFFFF0095},
    {"TLOutletsStatusMask", 0xFFFF0096},
    {"TLCharging", 0x00840044},
    {"TLDischarging", 0x00840045},
    {"TLNeedReplacement", 0x0084004B},
    {"TLACPresent", 0x008400D0},
};

// Each converter table has a single row with key 0, no text and a function. That function is what
// turns a raw reading into the published text, using the per-model state in the context.
constexpr lookup_row_t iovolt_rows[] = {{0, nullptr, tripplite_iovolt_fun}};
constexpr lookup_row_t iofreq_rows[] = {{0, nullptr, tripplite_iofreq_fun}};
constexpr lookup_row_t ioamp_rows[] = {{0, nullptr, tripplite_ioamp_fun}};
constexpr lookup_row_t battvolt_rows[] = {{0, nullptr, tripplite_battvolt_fun}};
constexpr lookup_row_t chemistry_rows[] = {{0, nullptr, tripplite_chemistry_fun}};

}  // namespace

// These are the exported objects the header declares. Each one wraps one row array from the
// anonymous namespace above.
const usage_table_t tripplite_usage_lkp{tripplite_usage_rows};
const lookup_table_t tripplite_iovolt{iovolt_rows};
const lookup_table_t tripplite_iofreq{iofreq_rows};
const lookup_table_t tripplite_ioamp{ioamp_rows};
const lookup_table_t tripplite_battvolt{battvolt_rows};
const lookup_table_t tripplite_chemistry{chemistry_rows};

namespace {

// The Tripp Lite names are placed ahead of the generic hid_usage_lkp names in this list.
constexpr const usage_table_t* tripplite_utab_list[] = {&tripplite_usage_lkp, &hid_usage_lkp};

// These are short aliases for the walk flags passed as the last argument of rows below. Q marks
// rows that a quick poll also reads, here the timers and the power-state bits. S marks rows read
// in the initial walk and left alone by later polls, such as nominal values, firmware and transfer
// limits.
constexpr std::uint64_t Q = WALK_QUICK_POLL;
constexpr std::uint64_t S = WALK_STATIC;

constexpr mapping_row_t tripplite_rows[] = {
    text("device.part", "UPS.TLCustom.[1].iUPSPartNumber", stringid_conversion, S),
    var("battery.charge", "UPS.PowerSummary.RemainingCapacity", "%.0f"),
    rw("battery.charge.low", "UPS.PowerSummary.RemainingCapacityLimit", "%.0f"),
    var("battery.charge.warning", "UPS.PowerSummary.WarningCapacityLimit", "%.0f"),
    var("battery.runtime", "UPS.PowerSummary.RunTimeToEmpty", "%.0f"),
    var("battery.voltage.nominal", "UPS.BatterySystem.Battery.ConfigVoltage", "%.1f", S),
    conv("battery.voltage", "UPS.BatterySystem.Battery.Voltage", tripplite_battvolt),
    text("battery.type", "UPS.PowerSummary.iDeviceChemistry", tripplite_chemistry, S),
    conv("battery.temperature", "UPS.BatterySystem.Temperature", kelvin_celsius_conversion),
    absent("ups.delay.start", "UPS.OutletSystem.Outlet.DelayBeforeStartup", "30"),
    absent("ups.delay.start", "UPS.OutletSystem.Outlet.TLDelayBeforeStartup", "30"),
    absent("ups.delay.shutdown", "UPS.OutletSystem.Outlet.DelayBeforeShutdown", "20"),
    var("ups.timer.start", "UPS.OutletSystem.Outlet.DelayBeforeStartup", "%.0f", Q),
    var("ups.timer.shutdown", "UPS.OutletSystem.Outlet.DelayBeforeShutdown", "%.0f", Q),
    var("ups.timer.reboot", "UPS.OutletSystem.Outlet.DelayBeforeReboot", "%.0f", Q),
    text("ups.test.result", "UPS.BatterySystem.Test", test_read_info),
    text("ups.beeper.status", "UPS.PowerSummary.AudibleAlarmControl", beeper_info),
    var("ups.power.nominal", "UPS.PowerConverter.Output.ConfigApparentPower", "%.0f", S),
    var("ups.power", "UPS.PowerConverter.Output.ApparentPower", "%.1f"),
    var("ups.load", "UPS.PowerSummary.PercentLoad", "%.0f"),
    var("ups.firmware", "UPS.TLCustom.[1].UPSFirmwareVersion", "%.0f", S),
    var("ups.watchdog.status", "UPS.OutletSystem.Outlet.TLWatchdog", "%.0f"),
    var("ups.load.nominal", "UPS.PowerConverter.Output.ConfigPercentLoad", "%.0f"),
    var("input.voltage.nominal", "UPS.PowerConverter.Input.ConfigVoltage", "%.0f", S),
    conv("input.voltage", "UPS.PowerSummary.Input.Voltage", tripplite_iovolt),
    conv("input.voltage", "UPS.PowerConverter.Input.Voltage", tripplite_iovolt),
    conv("input.frequency", "UPS.PowerConverter.Input.Frequency", tripplite_iofreq),
    rw("input.transfer.low", "UPS.PowerConverter.Output.LowVoltageTransfer", "%.1f"),
    var("input.transfer.low.max", "UPS.PowerConverter.Output.TLLowVoltageTransferMax", "%.0f", S),
    var("input.transfer.low.min", "UPS.PowerConverter.Output.TLLowVoltageTransferMin", "%.0f", S),
    rw("input.transfer.high", "UPS.PowerConverter.Output.HighVoltageTransfer", "%.1f"),
    var("input.transfer.high.max", "UPS.PowerConverter.Output.TLHighVoltageTransferMax", "%.0f", S),
    var("input.transfer.high.min", "UPS.PowerConverter.Output.TLHighVoltageTransferMin", "%.0f", S),
    var("output.voltage.nominal", "UPS.PowerConverter.Output.ConfigVoltage", "%.0f", S),
    conv("output.voltage", "UPS.PowerConverter.Output.Voltage", tripplite_iovolt),
    conv("output.voltage", "UPS.PowerSummary.Voltage", tripplite_iovolt),
    conv("output.current", "UPS.PowerConverter.Output.Current", tripplite_ioamp),
    var("output.frequency.nominal", "UPS.PowerConverter.Output.ConfigFrequency", "%.0f", S),
    conv("output.frequency", "UPS.PowerConverter.Output.Frequency", tripplite_iofreq),

    status("UPS.PowerSummary.PresentStatus.InternalFailure", commfault_info),
    status("UPS.PowerSummary.PresentStatus.ShutdownImminent", shutdownimm_info),
    status("UPS.PowerSummary.PresentStatus.ACPresent", online_info, Q),
    status("UPS.PowerSummary.PresentStatus.BelowRemainingCapacityLimit", lowbatt_info, Q),
    status("UPS.PowerSummary.PresentStatus.FullyCharged", fullycharged_info, Q),
    status("UPS.PowerSummary.PresentStatus.Charging", charging_info, Q),
    status("UPS.PowerSummary.PresentStatus.Discharging", discharging_info, Q),
    status("UPS.PowerSummary.PresentStatus.FullyDischarged", depleted_info, Q),
    status("UPS.PowerSummary.PresentStatus.NeedReplacement", replacebatt_info),
    status("UPS.PowerSummary.PresentStatus.TLACPresent", online_info, Q),
    status("UPS.PowerSummary.PresentStatus.TLDischarging", discharging_info, Q),
    status("UPS.PowerSummary.PresentStatus.TLCharging", charging_info, Q),
    status("UPS.PowerSummary.PresentStatus.TLNeedReplacement", replacebatt_info),
    status("UPS.PowerConverter.PresentStatus.VoltageOutOfRange", vrange_info),
    status("UPS.PowerConverter.PresentStatus.Buck", trim_info),
    status("UPS.PowerConverter.PresentStatus.Boost", boost_info),
    status("UPS.PowerConverter.PresentStatus.Overload", overload_info),
    status("UPS.PowerConverter.PresentStatus.OverTemperature", overheat_info),
    status("UPS.PowerConverter.PresentStatus.InternalFailure", commfault_info),
    status("UPS.PowerConverter.PresentStatus.AwaitingPower", awaitingpower_info),

    cmd("test.battery.start.quick", "UPS.BatterySystem.Test", "1"),
    cmd("test.battery.start.deep", "UPS.BatterySystem.Test", "2"),
    cmd("test.battery.stop", "UPS.BatterySystem.Test", "3"),
    cmd("load.off.delay", "UPS.OutletSystem.Outlet.DelayBeforeShutdown", "20"),
    cmd("load.on.delay", "UPS.OutletSystem.Outlet.DelayBeforeStartup", "30"),
    cmd("load.on.delay", "UPS.OutletSystem.Outlet.TLDelayBeforeStartup", "30"),
    cmd("shutdown.stop", "UPS.OutletSystem.Outlet.DelayBeforeShutdown", "-1"),
    cmd("shutdown.reboot", "UPS.OutletSystem.Outlet.DelayBeforeReboot", "10"),
    cmd("shutdown.reboot", "UPS.OutletSystem.Outlet.TLWatchdog", "10"),
    cmd("reset.watchdog", "UPS.OutletSystem.Outlet.TLWatchdog", "60"),
    cmd("beeper.on", "UPS.PowerSummary.AudibleAlarmControl", "2"),
    cmd("beeper.off", "UPS.PowerSummary.AudibleAlarmControl", "3"),
    cmd("beeper.disable", "UPS.PowerSummary.AudibleAlarmControl", "1"),
    cmd("beeper.enable", "UPS.PowerSummary.AudibleAlarmControl", "2"),
    cmd("beeper.mute", "UPS.PowerSummary.AudibleAlarmControl", "3"),
};

}  // namespace

// This is the usage-table list handed over for this subdriver, in the order of
// tripplite_utab_list.
const usage_tables_t tripplite_utab{tripplite_utab_list};
// This is the mapping table built from tripplite_rows, keeping their order.
const mapping_table_t tripplite_hid2var{tripplite_rows};

// Multiplies the raw reading by the per-model voltage factor and prints one decimal.
// format_bounded(8, ...) keeps at most seven characters. So a raw 1200 with factor 0.1 gives
// "120.0", while a product of 123456.7 would be cut to "123456.".
std::optional<std::string> tripplite_iovolt_fun(ConverterContext& ctx, double value) {
    return format_bounded(8, "%.1f", value * ctx.state().tripplite.io_voltage_scale);
}
// Uses the same scheme with the frequency factor: a raw 600 with factor 0.1 prints as "60.0".
std::optional<std::string> tripplite_iofreq_fun(ConverterContext& ctx, double value) {
    return format_bounded(8, "%.1f", value * ctx.state().tripplite.io_frequency_scale);
}
// Uses the same scheme with the current factor: a reading of 3.26 with factor 1 prints as "3.3".
std::optional<std::string> tripplite_ioamp_fun(ConverterContext& ctx, double value) {
    return format_bounded(8, "%.1f", value * ctx.state().tripplite.io_current_scale);
}
// Uses the same scheme with the battery factor: a raw 136 with factor 0.1 prints as "13.6".
std::optional<std::string> tripplite_battvolt_fun(ConverterContext& ctx, double value) {
    return format_bounded(8, "%.1f", value * ctx.state().tripplite.battery_scale);
}

// Turns the chemistry string index into its text. The product id is compared as published text,
// which the core writes as four lowercase hex digits; the tests read "0463" and "ffff".
std::optional<std::string> tripplite_chemistry_fun(ConverterContext& ctx, double value) {
    // Two models whose chemistry string is not read.
    auto product = ctx.var_text("ups.productid");
    // This check comes before the range test, so these two ids get "unknown" even for an
    // out-of-range value. A missing productid falls through to the normal lookup.
    if (product && (*product == "1003" || *product == "2005")) return "unknown";
    // The negated comparison also rejects NaN, because every comparison with NaN is false. Only
    // indexes 0 through 255 pass.
    if (!(value >= 0 && value < 256)) return std::nullopt;
    // The fraction is dropped, so 5.7 asks for string 5.
    return ctx.index_string(static_cast<std::int64_t>(value), 20);
}

}  // namespace ambrix_driver
