// Belkin / Liebert subdriver: usage names, mapping table and converters.

#include "belkin_hid.hpp"

#include <cmath>

#include "usage_tables.hpp"

namespace ambrix_driver {

namespace {

using namespace rows;

// Names for the vendor usage codes used in the BELKIN... paths of belkin_rows. A path component
// must match one of these spellings or a name in hid_usage_lkp.
constexpr usage_name_row_t belkin_usage_rows[] = {
    {"BELKINConfig", 0x00860026},
    {"BELKINConfigVoltage", 0x00860040},
    {"BELKINConfigFrequency", 0x00860042},
    {"BELKINConfigApparentPower", 0x00860043},
    {"BELKINConfigBatteryVoltage", 0x00860044},
    {"BELKINConfigOverloadTransfer", 0x00860045},
    {"BELKINLowVoltageTransfer", 0x00860053},
    {"BELKINHighVoltageTransfer", 0x00860054},
    {"BELKINLowVoltageTransferMax", 0x0086005B},
    {"BELKINLowVoltageTransferMin", 0x0086005C},
    {"BELKINHighVoltageTransferMax", 0x0086005D},
    {"BELKINHighVoltageTransferMin", 0x0086005E},
    {"BELKINControls", 0x00860027},
    {"BELKINLoadOn", 0x00860050},
    {"BELKINLoadOff", 0x00860051},
    {"BELKINLoadToggle", 0x00860052},
    {"BELKINDelayBeforeReboot", 0x00860055},
    {"BELKINDelayBeforeStartup", 0x00860056},
    {"BELKINDelayBeforeShutdown", 0x00860057},
    {"BELKINTest", 0x00860058},
    {"BELKINAudibleAlarmControl", 0x0086005A},
    {"BELKINDevice", 0x00860029},
    {"BELKINVoltageSensitivity", 0x00860074},
    {"BELKINModelString", 0x00860075},
    {"BELKINModelStringOffset", 0x00860076},
    {"BELKINUPSType", 0x0086007C},
    {"BELKINPowerState", 0x0086002A},
    {"BELKINInput", 0x0086001A},
    {"BELKINOutput", 0x0086001C},
    {"BELKINBatterySystem", 0x00860010},
    {"BELKINVoltage", 0x00860030},
    {"BELKINFrequency", 0x00860032},
    {"BELKINPower", 0x00860034},
    {"BELKINPercentLoad", 0x00860035},
    {"BELKINTemperature", 0x00860036},
    {"BELKINCharge", 0x00860039},
    {"BELKINRunTimeToEmpty", 0x0086006C},
    {"BELKINStatus", 0x00860028},
    {"BELKINBatteryStatus", 0x00860022},
    {"BELKINPowerStatus", 0x00860021},
};

// Test result codes 0..5 become fixed texts. The same BELKINTest usage is written 1, 2 or 3 by the
// test commands.
constexpr lookup_row_t belkin_test_rows[] = {
    {0, "No test initiated"}, {1, "Done and passed"}, {2, "Done and warning"},
    {3, "Done and error"},    {4, "Aborted"},         {5, "In progress"},
};

// Each of these single-row tables has no text and names one converter function. This lets a
// mapping row point at a function through an ordinary lookup_table_t.
constexpr lookup_row_t liebert_online_info_rows[] = {{0, nullptr, liebert_online_fun}};
constexpr lookup_row_t liebert_discharging_info_rows[] = {{0, nullptr, liebert_discharging_fun}};
constexpr lookup_row_t liebert_charging_info_rows[] = {{0, nullptr, liebert_charging_fun}};
constexpr lookup_row_t liebert_lowbatt_info_rows[] = {{0, nullptr, liebert_lowbatt_fun}};
constexpr lookup_row_t liebert_replacebatt_info_rows[] = {{0, nullptr, liebert_replacebatt_fun}};
constexpr lookup_row_t liebert_shutdownimm_info_rows[] = {{0, nullptr, liebert_shutdownimm_fun}};
constexpr lookup_row_t belkin_online_conversion_rows[] = {
    {0, nullptr, belkin_online_conversion_fun}};
constexpr lookup_row_t belkin_lowbatt_conversion_rows[] = {
    {0, nullptr, belkin_lowbatt_conversion_fun}};
constexpr lookup_row_t belkin_overload_conversion_rows[] = {
    {0, nullptr, belkin_overload_conversion_fun}};
constexpr lookup_row_t belkin_overheat_conversion_rows[] = {
    {0, nullptr, belkin_overheat_conversion_fun}};
constexpr lookup_row_t belkin_depleted_conversion_rows[] = {
    {0, nullptr, belkin_depleted_conversion_fun}};
constexpr lookup_row_t belkin_commfault_conversion_rows[] = {
    {0, nullptr, belkin_commfault_conversion_fun}};
constexpr lookup_row_t belkin_replacebatt_conversion_rows[] = {
    {0, nullptr, belkin_replacebatt_conversion_fun}};
constexpr lookup_row_t belkin_awaitingpower_conversion_rows[] = {
    {0, nullptr, belkin_awaitingpower_conversion_fun}};
constexpr lookup_row_t belkin_upstype_conversion_rows[] = {
    {0, nullptr, belkin_upstype_conversion_fun}};
constexpr lookup_row_t belkin_sensitivity_conversion_rows[] = {
    {0, nullptr, belkin_sensitivity_conversion_fun}};
constexpr lookup_row_t belkin_firmware_conversion_rows[] = {
    {0, nullptr, belkin_firmware_conversion_fun}};
constexpr lookup_row_t liebert_config_voltage_info_rows[] = {
    {0, nullptr, liebert_config_voltage_fun}};
constexpr lookup_row_t liebert_line_voltage_info_rows[] = {{0, nullptr, liebert_line_voltage_fun}};

}  // namespace

// Exported wrappers around the row arrays, so that belkin_rows below and other files can name
// them.
const usage_table_t belkin_usage_lkp{belkin_usage_rows};
const lookup_table_t belkin_test_info{belkin_test_rows};
const lookup_table_t liebert_online_info{liebert_online_info_rows};
const lookup_table_t liebert_discharging_info{liebert_discharging_info_rows};
const lookup_table_t liebert_charging_info{liebert_charging_info_rows};
const lookup_table_t liebert_lowbatt_info{liebert_lowbatt_info_rows};
const lookup_table_t liebert_replacebatt_info{liebert_replacebatt_info_rows};
const lookup_table_t liebert_shutdownimm_info{liebert_shutdownimm_info_rows};
const lookup_table_t belkin_online_conversion{belkin_online_conversion_rows};
const lookup_table_t belkin_lowbatt_conversion{belkin_lowbatt_conversion_rows};
const lookup_table_t belkin_overload_conversion{belkin_overload_conversion_rows};
const lookup_table_t belkin_overheat_conversion{belkin_overheat_conversion_rows};
const lookup_table_t belkin_depleted_conversion{belkin_depleted_conversion_rows};
const lookup_table_t belkin_commfault_conversion{belkin_commfault_conversion_rows};
const lookup_table_t belkin_replacebatt_conversion{belkin_replacebatt_conversion_rows};
const lookup_table_t belkin_awaitingpower_conversion{belkin_awaitingpower_conversion_rows};
const lookup_table_t belkin_upstype_conversion{belkin_upstype_conversion_rows};
const lookup_table_t belkin_sensitivity_conversion{belkin_sensitivity_conversion_rows};
const lookup_table_t belkin_firmware_conversion{belkin_firmware_conversion_rows};
const lookup_table_t liebert_config_voltage_info{liebert_config_voltage_info_rows};
const lookup_table_t liebert_line_voltage_info{liebert_line_voltage_info_rows};

namespace {

// Belkin names combined with the shared hid_usage_lkp.
constexpr const usage_table_t* belkin_utab_list[] = {&belkin_usage_lkp, &hid_usage_lkp};

constexpr std::uint64_t Q = WALK_QUICK_POLL;

// Two groups share one table: paths through BELKIN usages, and standard PowerSummary, Input,
// Output and PowerConverter paths used by the Liebert rows. Several status rows read the same
// BELKINPowerStatus or BELKINBatteryStatus word, and each converter picks out its own bit.
// ups.firmware and ups.type both read BELKINUPSType: the firmware takes the bits above the low
// nibble, the type takes the low nibble. load.off and load.on write a delay of 1 into the delay
// usages.
constexpr mapping_row_t belkin_rows[] = {
    // Belkin's own report layout.
    var("battery.charge", "UPS.BELKINBatterySystem.BELKINCharge", "%.0f", Q),
    var("battery.charge.low", "UPS.PowerSummary.RemainingCapacityLimit", "%.0f"),
    var("battery.charge.warning", "UPS.PowerSummary.WarningCapacityLimit", "%.0f"),
    var("battery.runtime", "UPS.BELKINBatterySystem.BELKINRunTimeToEmpty", "%.0f"),
    text("battery.type", "UPS.PowerSummary.iDeviceChemistry", stringid_conversion),
    conv("battery.voltage", "UPS.BELKINBatterySystem.BELKINVoltage", divide_by_10_conversion),
    var("battery.voltage.nominal", "UPS.BELKINConfig.BELKINConfigBatteryVoltage", "%.0f"),
    conv("input.frequency", "UPS.BELKINPowerState.BELKINInput.BELKINFrequency",
         divide_by_10_conversion),
    var("input.frequency.nominal", "UPS.BELKINConfig.BELKINConfigFrequency", "%.0f"),
    conv("input.sensitivity", "UPS.BELKINDevice.BELKINVoltageSensitivity",
         belkin_sensitivity_conversion, 0, ROW_RW | ROW_STRING, 10),
    rw("input.transfer.high", "UPS.BELKINConfig.BELKINHighVoltageTransfer", "%.0f", 0),
    var("input.transfer.high.max", "UPS.BELKINConfig.BELKINHighVoltageTransferMax", "%.0f"),
    var("input.transfer.high.min", "UPS.BELKINConfig.BELKINHighVoltageTransferMin", "%.0f"),
    rw("input.transfer.low", "UPS.BELKINConfig.BELKINLowVoltageTransfer", "%.0f", 0),
    var("input.transfer.low.max", "UPS.BELKINConfig.BELKINLowVoltageTransferMax", "%.0f"),
    var("input.transfer.low.min", "UPS.BELKINConfig.BELKINLowVoltageTransferMin", "%.0f"),
    conv("input.voltage", "UPS.BELKINPowerState.BELKINInput.BELKINVoltage",
         divide_by_10_conversion),
    var("input.voltage.nominal", "UPS.BELKINConfig.BELKINConfigVoltage", "%.0f"),
    conv("output.frequency", "UPS.BELKINPowerState.BELKINOutput.BELKINFrequency",
         divide_by_10_conversion),
    conv("output.voltage", "UPS.BELKINPowerState.BELKINOutput.BELKINVoltage",
         divide_by_10_conversion),
    text("ups.beeper.status", "UPS.BELKINControls.BELKINAudibleAlarmControl", beeper_info),
    absent("ups.delay.start", "UPS.BELKINControls.BELKINDelayBeforeStartup", "30"),
    absent("ups.delay.shutdown", "UPS.BELKINControls.BELKINDelayBeforeShutdown", "20"),
    var("ups.timer.start", "UPS.BELKINControls.BELKINDelayBeforeStartup", "%.0f", Q),
    var("ups.timer.shutdown", "UPS.BELKINControls.BELKINDelayBeforeShutdown", "%.0f", Q),
    var("ups.timer.reboot", "UPS.BELKINControls.BELKINDelayBeforeReboot", "%.0f", Q),
    conv("ups.firmware", "UPS.BELKINDevice.BELKINUPSType", belkin_firmware_conversion),
    var("ups.load", "UPS.BELKINPowerState.BELKINOutput.BELKINPercentLoad", "%.0f"),
    var("ups.load.high", "UPS.BELKINConfig.BELKINConfigOverloadTransfer", "%.0f"),
    text("ups.mfr.date", "UPS.PowerSummary.ManufacturerDate", date_conversion),
    var("ups.power.nominal", "UPS.BELKINConfig.BELKINConfigApparentPower", "%.0f"),
    text("ups.serial", "UPS.PowerSummary.iSerialNumber", stringid_conversion),
    text("ups.test.result", "UPS.BELKINControls.BELKINTest", belkin_test_info),
    text("ups.type", "UPS.BELKINDevice.BELKINUPSType", belkin_upstype_conversion),

    status("UPS.BELKINStatus.BELKINPowerStatus", belkin_overload_conversion),
    status("UPS.BELKINStatus.BELKINPowerStatus", belkin_overheat_conversion),
    status("UPS.BELKINStatus.BELKINPowerStatus", belkin_commfault_conversion),
    status("UPS.BELKINStatus.BELKINPowerStatus", belkin_awaitingpower_conversion),
    status("UPS.BELKINStatus.BELKINPowerStatus", belkin_online_conversion, Q),
    status("UPS.BELKINStatus.BELKINBatteryStatus", belkin_depleted_conversion, Q),
    status("UPS.BELKINStatus.BELKINBatteryStatus", belkin_replacebatt_conversion),
    status("UPS.BELKINStatus.BELKINBatteryStatus", belkin_lowbatt_conversion, Q),

    cmd("test.battery.start.quick", "UPS.BELKINControls.BELKINTest", "1"),
    cmd("test.battery.start.deep", "UPS.BELKINControls.BELKINTest", "2"),
    cmd("test.battery.stop", "UPS.BELKINControls.BELKINTest", "3"),
    cmd("beeper.on", "UPS.BELKINControls.BELKINAudibleAlarmControl", "2"),
    cmd("beeper.off", "UPS.BELKINControls.BELKINAudibleAlarmControl", "3"),
    cmd("beeper.disable", "UPS.BELKINControls.BELKINAudibleAlarmControl", "1"),
    cmd("beeper.enable", "UPS.BELKINControls.BELKINAudibleAlarmControl", "2"),
    cmd("beeper.mute", "UPS.BELKINControls.BELKINAudibleAlarmControl", "3"),
    cmd("load.off", "UPS.BELKINControls.BELKINDelayBeforeShutdown", "1"),
    cmd("load.on", "UPS.BELKINControls.BELKINDelayBeforeStartup", "1"),
    cmd("load.off.delay", "UPS.BELKINControls.BELKINDelayBeforeShutdown", "20"),
    cmd("load.on.delay", "UPS.BELKINControls.BELKINDelayBeforeStartup", "30"),
    cmd("shutdown.stop", "UPS.BELKINControls.BELKINDelayBeforeShutdown", "-1"),
    cmd("shutdown.reboot", "UPS.BELKINControls.BELKINDelayBeforeReboot", "10"),

    // Liebert units with the standard power-device layout.
    status("UPS.PowerSummary.Discharging", liebert_discharging_info, Q),
    status("UPS.PowerSummary.Charging", liebert_charging_info, Q),
    status("UPS.PowerSummary.ShutdownImminent", liebert_shutdownimm_info),
    status("UPS.PowerSummary.ACPresent", liebert_online_info, Q),
    status("UPS.PowerSummary.PresentStatus.Discharging", liebert_discharging_info, Q),
    status("UPS.PowerSummary.PresentStatus.Charging", liebert_charging_info, Q),
    status("UPS.PowerSummary.PresentStatus.ShutdownImminent", liebert_shutdownimm_info),
    status("UPS.PowerSummary.PresentStatus.ACPresent", liebert_online_info, Q),
    status("UPS.PowerSummary.PresentStatus.NeedReplacement", liebert_replacebatt_info, Q),
    status("UPS.PowerSummary.PresentStatus.BelowRemainingCapacityLimit", liebert_lowbatt_info, Q),
    var("battery.charge", "UPS.PowerSummary.RemainingCapacity", "%.0f", Q),
    var("battery.runtime", "UPS.PowerSummary.RunTimeToEmpty", "%.0f"),
    var("ups.load", "UPS.PowerSummary.PercentLoad", "%.0f"),
    conv("input.frequency", "UPS.Input.Frequency", divide_by_10_conversion),
    conv("input.voltage", "UPS.Input.Voltage", liebert_line_voltage_info),
    conv("output.voltage", "UPS.Output.Voltage", liebert_line_voltage_info),
    conv("battery.voltage", "UPS.PowerSummary.Voltage", liebert_line_voltage_info),
    conv("battery.voltage.nominal", "UPS.PowerSummary.ConfigVoltage", liebert_config_voltage_info,
         WALK_STATIC),
    conv("input.frequency", "UPS.PowerConverter.Input.Frequency", divide_by_100_conversion),
    conv("input.voltage", "UPS.PowerConverter.Input.Voltage", liebert_line_voltage_info),
    conv("output.frequency", "UPS.PowerConverter.Output.Frequency", divide_by_100_conversion),
    conv("output.voltage", "UPS.PowerConverter.Output.Voltage", liebert_line_voltage_info),
    conv("battery.voltage", "UPS.BatterySystem.Battery.Voltage", liebert_line_voltage_info),
    var("output.voltage.nominal", "UPS.PowerConverter.Output.ConfigVoltage", "%.0f"),
    var("battery.capacity", "UPS.PowerSummary.DesignCapacity", "%.0f"),
};

}  // namespace

const usage_tables_t belkin_utab{belkin_utab_list};
const mapping_table_t belkin_hid2var{belkin_rows};

// Any nonzero reading counts as set and is passed with the status name to flag_text. The five
// Liebert functions below follow the same pattern.
std::optional<std::string> liebert_online_fun(ConverterContext&, double value) {
    return flag_text(value != 0, "online");
}
std::optional<std::string> liebert_discharging_fun(ConverterContext&, double value) {
    return flag_text(value != 0, "dischrg");
}
std::optional<std::string> liebert_charging_fun(ConverterContext&, double value) {
    return flag_text(value != 0, "chrg");
}
std::optional<std::string> liebert_lowbatt_fun(ConverterContext&, double value) {
    return flag_text(value != 0, "lowbatt");
}
std::optional<std::string> liebert_replacebatt_fun(ConverterContext&, double value) {
    return flag_text(value != 0, "replacebatt");
}
std::optional<std::string> liebert_shutdownimm_fun(ConverterContext&, double value) {
    return flag_text(value != 0, "shutdownimm");
}

// Belkin status words: one bit per condition.
std::optional<std::string> belkin_online_conversion_fun(ConverterContext&, double value) {
    // Example: a status word of 1 has bit 0 set, so online is false, while 0 gives online.
    return flag_text(!(as_long(value) & 0x1), "online");  // the bit means "on battery"
}
// Bit 0x4 of the battery status word.
std::optional<std::string> belkin_lowbatt_conversion_fun(ConverterContext&, double value) {
    return flag_text(as_long(value) & 0x4, "lowbatt");
}
std::optional<std::string> belkin_overload_conversion_fun(ConverterContext&, double value) {
    return flag_text(as_long(value) & 0x10, "overload");
}
// Overheat and depleted both test 0x40, but on different words: overheat is fed from
// BELKINPowerStatus and depleted from BELKINBatteryStatus in belkin_rows.
std::optional<std::string> belkin_overheat_conversion_fun(ConverterContext&, double value) {
    return flag_text(as_long(value) & 0x40, "overheat");
}
std::optional<std::string> belkin_depleted_conversion_fun(ConverterContext&, double value) {
    return flag_text(as_long(value) & 0x40, "depleted");
}
// Likewise 0x80 means commfault in the power status word and replacebatt in the battery status
// word.
std::optional<std::string> belkin_commfault_conversion_fun(ConverterContext&, double value) {
    return flag_text(as_long(value) & 0x80, "commfault");
}
std::optional<std::string> belkin_replacebatt_conversion_fun(ConverterContext&, double value) {
    return flag_text(as_long(value) & 0x80, "replacebatt");
}
// Bit 0x2000 of the power status word.
std::optional<std::string> belkin_awaitingpower_conversion_fun(ConverterContext&, double value) {
    return flag_text(as_long(value) & 0x2000, "awaitingpower");
}

// Only the low nibble is used, so 0x23 gives 3, "simple online". Codes 1..5 have names, and 0 and
// 6..15 all fall to "online".
std::optional<std::string> belkin_upstype_conversion_fun(ConverterContext&, double value) {
    switch (as_long(value) & 0x0F) {
        case 1:
            return "offline";
        case 2:
            return "line-interactive";
        case 3:
            return "simple online";
        case 4:
            return "simple offline";
        case 5:
            return "simple line-interactive";
        default:
            return "online";
    }
}

// 1 gives "reduced" and 2 gives "low". Every other value, including 0, gives "normal".
std::optional<std::string> belkin_sensitivity_conversion_fun(ConverterContext&, double value) {
    switch (as_long(value)) {
        case 1:
            return "reduced";
        case 2:
            return "low";
        default:
            return "normal";
    }
}

// Drops the low nibble that belkin_upstype_conversion_fun reads: 0x52 gives "5".
std::optional<std::string> belkin_firmware_conversion_fun(ConverterContext&, double value) {
    return format_bounded(20, "%ld", as_long(value) >> 4);
}

// Shares the multipliers in ctx.state().liebert with liebert_line_voltage_fun, and changes persist
// for later calls. A reading within 1e-9 of 1e-7 sets this multiplier to 1e8, so 1e-7 prints as
// 10.0. The same reading sets the line multiplier to 1e7, affecting every row that uses
// liebert_line_voltage_info. Other readings below 1 are logged and scaled by the current
// multiplier. Readings of 1 or more are never checked.
std::optional<std::string> liebert_config_voltage_fun(ConverterContext& ctx, double value) {
    auto& lie = ctx.state().liebert;
    if (value < 1) {
        if (std::fabs(value - 1e-7) < 1e-9) {
            lie.config_voltage_mult = 1e8;
            lie.line_voltage_mult = 1e7;  // the line fields share the wrong exponent
        } else {
            ctx.log("ConfigVoltage exponent looks wrong, but not correcting.");
        }
    }
    return format_bounded(10, "%.1f", value * lie.config_voltage_mult);
}

// The tests run in order and the first match wins. A reading within 4e-5 of 1e-5 uses 1e7, so
// 1.2e-5 gives 120.0. Otherwise a reading within 0.004 of 0.001 uses 1e5, so 0.0012 gives 120.0. A
// reading such as 2e-5 fits both ranges but takes 1e7. The chosen multiplier stays for every later
// reading, including readings of 1 or more.
std::optional<std::string> liebert_line_voltage_fun(ConverterContext& ctx, double value) {
    auto& lie = ctx.state().liebert;
    if (value < 1) {
        if (std::fabs(value - 1e-5) < 4e-5) {
            lie.line_voltage_mult = 1e7;
        } else if (std::fabs(value - 0.001) < 0.004) {
            lie.line_voltage_mult = 1e5;
        } else {
            ctx.log("LineVoltage exponent looks wrong, but not correcting.");
        }
    }
    return format_bounded(10, "%.1f", value * lie.line_voltage_mult);
}

}  // namespace ambrix_driver
