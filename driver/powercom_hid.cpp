// PowerCOM subdriver: usage names, mapping table and converters.

#include "powercom_hid.hpp"

#include "str_util.hpp"
#include "usage_tables.hpp"

namespace ambrix_driver {

namespace {

using namespace rows;

// Vendor usage names with their 32-bit codes, usage page in the upper 16 bits and usage id in the
// lower, as HID defines usages. The dotted paths in powercom_rows are built from these names, such
// as PowercomUPS.PowercomPowerConverter.PowercomInput.PowercomVoltage, and
// UPS.PowerSummary.PCMDelayBeforeShutdown mixes common names with a vendor one.
constexpr usage_name_row_t powercom_usage_rows[] = {
    {"PowercomUPS", 0x00020004},
    {"PowercomBatterySystem", 0x00020010},
    {"PowercomPowerConverter", 0x00020016},
    {"PowercomInput", 0x0002001A},
    {"PowercomOutput", 0x0002001C},
    {"PowercomVoltage", 0x00020030},
    {"PowercomFrequency", 0x00020032},
    {"PowercomPercentLoad", 0x00020035},
    {"PowercomTemperature", 0x00020036},
    {"PowercomDelayBeforeStartup", 0x00020056},
    {"PowercomDelayBeforeShutdown", 0x00020057},
    {"PowercomTest", 0x00020058},
    {"PowercomShutdownRequested", 0x00020068},
    {"PowercomInternalChargeController", 0x00020081},
    {"PowercomPrimaryBatterySupport", 0x00020082},
    {"PowercomDesignCapacity", 0x00020083},
    {"PowercomSpecificationInfo", 0x00020084},
    {"PowercomManufacturerDate", 0x00020085},
    {"PowercomSerialNumber", 0x00020086},
    {"PowercomManufacturerName", 0x00020087},
    {"POWERCOM1", 0x0084002F},
    {"POWERCOM2", 0xFF860060},
    {"POWERCOM3", 0xFF860080},
    {"PCMDelayBeforeStartup", 0x00FF0056},
    {"PCMDelayBeforeShutdown", 0x00FF0057},
};

// Beeper state by raw value: 1 reads as enabled and 2 as disabled; any other value matches neither
// row.
constexpr lookup_row_t beeper_rows[] = {{1, "enabled"}, {2, "disabled"}};
// These rows hold key 0, no fixed text and a converter, so the output comes from the converter
// applied to the raw value; several of them read different bits of the same vendor status word.
constexpr lookup_row_t online_rows[] = {{0, nullptr, powercom_online_conversion_fun}};
constexpr lookup_row_t lowbatt_rows[] = {{0, nullptr, powercom_lowbatt_conversion_fun}};
constexpr lookup_row_t trim_rows[] = {{0, nullptr, powercom_trim_conversion_fun}};
constexpr lookup_row_t boost_rows[] = {{0, nullptr, powercom_boost_conversion_fun}};
constexpr lookup_row_t overload_rows[] = {{0, nullptr, powercom_overload_conversion_fun}};
constexpr lookup_row_t upsfail_rows[] = {{0, nullptr, powercom_upsfail_conversion_fun}};
constexpr lookup_row_t replacebatt_rows[] = {{0, nullptr, powercom_replacebatt_conversion_fun}};
constexpr lookup_row_t test_rows[] = {{0, nullptr, powercom_test_conversion_fun}};
constexpr lookup_row_t shutdownimm_rows[] = {{0, nullptr, powercom_shutdownimm_conversion_fun}};
constexpr lookup_row_t voltage_rows[] = {{0, nullptr, powercom_voltage_conversion_fun}};
// Startup and shutdown rows carry both a decoder (raw value to seconds text) and an encoder (text
// to raw value), so one record serves reading ups.timer.* and writing the delay commands.
constexpr lookup_row_t startup_rows[] = {{0, nullptr, powercom_startup_fun, powercom_startup_nuf}};
constexpr lookup_row_t shutdown_rows[] = {
    {0, nullptr, powercom_shutdown_fun, powercom_shutdown_nuf}};
// Stay-off has only an encoder: the shutdown.stayoff and load.off commands use it, and no mapping
// row reads through it.
constexpr lookup_row_t stayoff_rows[] = {{0, nullptr, nullptr, powercom_stayoff_nuf}};

}  // namespace

// Exported wrappers over the row arrays above, declared extern in the header so other units can
// name them.
const usage_table_t powercom_usage_lkp{powercom_usage_rows};
const lookup_table_t powercom_beeper_info{beeper_rows};
const lookup_table_t powercom_online_conversion{online_rows};
const lookup_table_t powercom_lowbatt_conversion{lowbatt_rows};
const lookup_table_t powercom_trim_conversion{trim_rows};
const lookup_table_t powercom_boost_conversion{boost_rows};
const lookup_table_t powercom_overload_conversion{overload_rows};
const lookup_table_t powercom_upsfail_conversion{upsfail_rows};
const lookup_table_t powercom_replacebatt_conversion{replacebatt_rows};
const lookup_table_t powercom_test_conversion{test_rows};
const lookup_table_t powercom_shutdownimm_conversion{shutdownimm_rows};
const lookup_table_t powercom_voltage_conversion{voltage_rows};
const lookup_table_t powercom_startup_info{startup_rows};
const lookup_table_t powercom_shutdown_info{shutdown_rows};
const lookup_table_t powercom_stayoff_info{stayoff_rows};

namespace {

// Usage tables for name lookups, with the vendor table listed ahead of the common hid_usage_lkp.
constexpr const usage_table_t* powercom_utab_list[] = {&powercom_usage_lkp, &hid_usage_lkp};

// Short aliases keep the mapping rows below within line width.
constexpr std::uint64_t Q = WALK_QUICK_POLL;
constexpr std::uint64_t S = WALK_STATIC;

// Several variables are mapped twice, once to a standard UPS path and once to a PowercomUPS vendor
// path. The vendor words InternalChargeController and PrimaryBatterySupport each feed several
// status rows, each with its own bit converter. Delay commands with nullptr text take their
// seconds from ups.delay.start or ups.delay.shutdown through delay_seconds, and the absent rows
// list 60 and 20 against those variables.
constexpr mapping_row_t powercom_rows[] = {
    var("battery.charge", "UPS.PowerSummary.RemainingCapacity", "%.0f"),
    var("battery.charge.low", "UPS.PowerSummary.RemainingCapacityLimit", "%.0f"),
    var("battery.charge.warning", "UPS.PowerSummary.WarningCapacityLimit", "%.0f"),
    var("battery.runtime", "UPS.PowerSummary.RunTimeToEmpty", "%.0f"),
    text("battery.mfr.date", "UPS.Battery.ManufacturerDate", date_conversion, S),
    text("battery.type", "UPS.PowerSummary.iDeviceChemistry", stringid_conversion, S),
    text("ups.beeper.status", "UPS.PowerSummary.AudibleAlarmControl", powercom_beeper_info),
    text("ups.beeper.status", "UPS.AudibleAlarmControl", powercom_beeper_info),
    var("ups.load", "UPS.Output.PercentLoad", "%.0f"),
    var("ups.load", "PowercomUPS.PowercomPowerConverter.PowercomOutput.PowercomPercentLoad",
        "%.0f"),
    text("ups.date", "UPS.PowerSummary.ManufacturerDate", date_conversion, S),
    text("ups.test.result", "UPS.Battery.Test", test_read_info),
    absent("ups.delay.start", "UPS.PowerSummary.DelayBeforeStartup", "60"),
    conv("ups.timer.start", "UPS.PowerSummary.DelayBeforeStartup", powercom_startup_info),
    absent("ups.delay.shutdown", "UPS.PowerSummary.DelayBeforeShutdown", "20"),
    absent("ups.delay.shutdown", "UPS.PowerSummary.PCMDelayBeforeShutdown", "20"),
    conv("ups.timer.shutdown", "UPS.PowerSummary.DelayBeforeShutdown", powercom_shutdown_info, Q),
    conv("ups.timer.shutdown", "UPS.PowerSummary.PCMDelayBeforeShutdown", powercom_shutdown_info,
         Q),
    var("input.voltage", "UPS.Input.Voltage", "%.1f"),
    conv("input.voltage", "PowercomUPS.PowercomPowerConverter.PowercomInput.PowercomVoltage",
         powercom_voltage_conversion),
    var("input.voltage.nominal", "UPS.Input.ConfigVoltage", "%.0f", S),
    var("input.frequency", "UPS.Input.Frequency", "%.1f"),
    var("input.frequency", "PowercomUPS.PowercomPowerConverter.PowercomInput.PowercomFrequency",
        "%.1f"),
    var("output.voltage", "UPS.Output.Voltage", "%.1f"),
    conv("output.voltage", "PowercomUPS.PowercomPowerConverter.PowercomOutput.PowercomVoltage",
         powercom_voltage_conversion),
    var("output.voltage.nominal", "UPS.Output.ConfigVoltage", "%.0f", S),
    var("output.frequency", "UPS.Output.Frequency", "%.1f"),
    var("output.frequency", "PowercomUPS.PowercomPowerConverter.PowercomOutput.PowercomFrequency",
        "%.1f"),
    text("ups.serial", "PowercomUPS.PowercomSerialNumber", stringid_conversion),
    text("ups.mfr", "PowercomUPS.PowercomManufacturerName", stringid_conversion),
    text("ups.mfr.date", "PowercomUPS.PowercomManufacturerDate", date_conversion),
    var("battery.temperature", "UPS.Battery.Temperature", "%.1f"),
    var("battery.temperature", "PowercomUPS.PowercomBatterySystem.PowercomTemperature", "%.1f"),
    text("ups.test.result", "PowercomUPS.PowercomPowerConverter.PowercomTest", test_read_info),

    status("UPS.PowerSummary.PresentStatus.ACPresent", online_info),
    status("UPS.PowerSummary.PresentStatus.BatteryPresent", nobattery_info),
    status("UPS.PowerSummary.PresentStatus.BelowRemainingCapacityLimit", lowbatt_info),
    status("UPS.PowerSummary.PresentStatus.Charging", charging_info),
    status("UPS.PowerSummary.PresentStatus.CommunicationLost", commfault_info),
    status("UPS.PowerSummary.PresentStatus.Discharging", discharging_info),
    status("UPS.PowerSummary.PresentStatus.NeedReplacement", replacebatt_info),
    status("UPS.PowerSummary.PresentStatus.Overload", overload_info),
    status("UPS.PowerSummary.PresentStatus.RemainingTimeLimitExpired", timelimitexpired_info),
    status("UPS.PowerSummary.PresentStatus.ShutdownImminent", shutdownimm_info),
    status("UPS.PresentStatus.ACPresent", online_info),
    status("UPS.PresentStatus.BatteryPresent", nobattery_info),
    status("UPS.PresentStatus.BelowRemainingCapacityLimit", lowbatt_info),
    status("UPS.PresentStatus.Boost", boost_info),
    status("UPS.PresentStatus.Buck", trim_info),
    status("UPS.PresentStatus.Charging", charging_info),
    status("UPS.PresentStatus.CommunicationLost", commfault_info),
    status("UPS.PresentStatus.Discharging", discharging_info),
    status("UPS.PresentStatus.NeedReplacement", replacebatt_info),
    status("UPS.PresentStatus.Overload", overload_info),
    status("UPS.PresentStatus.RemainingTimeLimitExpired", timelimitexpired_info),
    status("UPS.PresentStatus.ShutdownImminent", shutdownimm_info),
    status("PowercomUPS.PowercomPowerConverter.PowercomOutput.PowercomInternalChargeController",
           powercom_upsfail_conversion, Q),
    status("PowercomUPS.PowercomPowerConverter.PowercomOutput.PowercomInternalChargeController",
           powercom_replacebatt_conversion, Q),
    status("PowercomUPS.PowercomPowerConverter.PowercomOutput.PowercomInternalChargeController",
           powercom_test_conversion, Q),
    status("PowercomUPS.PowercomPowerConverter.PowercomOutput.PowercomInternalChargeController",
           powercom_shutdownimm_conversion, Q),
    status("PowercomUPS.PowercomPowerConverter.PowercomOutput.PowercomPrimaryBatterySupport",
           powercom_online_conversion, Q),
    status("PowercomUPS.PowercomPowerConverter.PowercomOutput.PowercomPrimaryBatterySupport",
           powercom_lowbatt_conversion, Q),
    status("PowercomUPS.PowercomPowerConverter.PowercomOutput.PowercomPrimaryBatterySupport",
           powercom_trim_conversion, Q),
    status("PowercomUPS.PowercomPowerConverter.PowercomOutput.PowercomPrimaryBatterySupport",
           powercom_boost_conversion, Q),
    status("PowercomUPS.PowercomPowerConverter.PowercomOutput.PowercomPrimaryBatterySupport",
           powercom_overload_conversion, Q),

    cmd("beeper.toggle", "UPS.PowerSummary.AudibleAlarmControl", "1"),
    cmd("beeper.enable", "UPS.PowerSummary.AudibleAlarmControl", "1"),
    cmd("beeper.disable", "UPS.PowerSummary.AudibleAlarmControl", "0"),
    cmd("test.battery.start.quick", "UPS.Battery.Test", "1"),
    cmd("load.on.delay", "UPS.PowerSummary.DelayBeforeStartup", nullptr, &powercom_startup_info),
    cmd("shutdown.return", "UPS.PowerSummary.DelayBeforeShutdown", nullptr,
        &powercom_shutdown_info),
    cmd("shutdown.stayoff", "UPS.PowerSummary.DelayBeforeShutdown", nullptr,
        &powercom_stayoff_info),
    cmd("load.on", "UPS.PowerSummary.PCMDelayBeforeStartup", "0", &powercom_startup_info),
    cmd("load.off", "UPS.PowerSummary.PCMDelayBeforeShutdown", "0", &powercom_stayoff_info),
    cmd("shutdown.return", "UPS.PowerSummary.PCMDelayBeforeShutdown", nullptr,
        &powercom_shutdown_info),
    cmd("shutdown.stayoff", "UPS.PowerSummary.PCMDelayBeforeShutdown", nullptr,
        &powercom_stayoff_info),
    cmd("load.off", "PowercomUPS.PowercomPowerConverter.PowercomDelayBeforeShutdown", "0"),
};

// The delay text of a command, or the driver-held delay when the command has none. A
// missing or non-numeric text is refused, never taken for 0.
std::optional<long long> delay_seconds(ConverterContext& ctx, std::optional<std::string_view> text,
                                       const char* fallback_var) {
    // A text that is present is used even when it does not parse; only an absent text falls back
    // to the held variable.
    if (text) return parse_decimal(*text);
    // The fallback is the driver's current text for fallback_var; if that variable is not set, the
    // command is refused.
    auto held = ctx.var_text(fallback_var);
    if (!held) return std::nullopt;
    return parse_decimal(*held);
}

// Shared encoder for shutdown-return and stay-off delays, with who naming the caller in log lines.
// For 90 seconds and mode 0x4000: 90 / 60 = 1 minute and 90 % 60 = 30 seconds, so the raw value is
// 1 | (30 << 8) | 0x4000 = 0x5E01, which is 24065.
std::optional<double> encode_shutdown(ConverterContext& ctx, std::optional<std::string_view> text,
                                      const char* who, unsigned mode_bit) {
    // A refusal from delay_seconds, meaning a missing or unparseable text, is passed on without a
    // log line.
    auto s = delay_seconds(ctx, text, "ups.delay.shutdown");
    if (!s) return std::nullopt;
    // Negative requests and requests above 65535 are logged and refused before any splitting.
    if (*s < 0 || *s > 65535) {
        ctx.log(format_bounded(128, "%s: value = %lld is not in uint16_t range", who, *s));
        return std::nullopt;
    }
    long long secs = *s == 0 ? 1 : *s;  // 0 would mean no delay at all
    // Minutes have one byte; a longer delay would spill into the seconds byte.
    if (secs / 60 > 0xFF) {
        // The largest delay accepted is 15359 s, which is 255 minutes and 59 seconds (low byte
        // 0xFF, high byte 59); 15360 s gives 256 minutes and is refused here.
        ctx.log(
            format_bounded(128, "%s: value = %lld is too long for the shutdown timer", who, secs));
        return std::nullopt;
    }
    // Bits 0-7 hold minutes, bits 8-13 hold seconds (at most 59), and the mode bit sits above them
    // in bit 14 or 15; the result is a double because encoders return the raw value in that type.
    return static_cast<double>((secs / 60) | ((secs % 60) << 8) | mode_bit);
}

}  // namespace

// Exported under the names the header declares.
const usage_tables_t powercom_utab{powercom_utab_list};
const mapping_table_t powercom_hid2var{powercom_rows};

// Reads bit 0 of the PrimaryBatterySupport word inverted: raw 0x00 tests true for online and raw
// 0x01 tests false.
std::optional<std::string> powercom_online_conversion_fun(ConverterContext&, double value) {
    return flag_text(!(as_long(value) & 0x01), "online");
}
// Bit 1 of the same word is the low-battery test.
std::optional<std::string> powercom_lowbatt_conversion_fun(ConverterContext&, double value) {
    return flag_text(as_long(value) & 0x02, "lowbatt");
}
// Trim and boost share bits 3 and 4 (mask 0x18): 0x08 alone is trim, both bits set is boost, and
// 0x10 alone is neither. Raw 0x0A tests true for trim and also for lowbatt through bit 1.
std::optional<std::string> powercom_trim_conversion_fun(ConverterContext&, double value) {
    return flag_text((as_long(value) & 0x18) == 0x08, "trim");
}
std::optional<std::string> powercom_boost_conversion_fun(ConverterContext&, double value) {
    return flag_text((as_long(value) & 0x18) == 0x18, "boost");
}
// Bit 5 is the overload test.
std::optional<std::string> powercom_overload_conversion_fun(ConverterContext&, double value) {
    return flag_text(as_long(value) & 0x20, "overload");
}
// These four read the InternalChargeController word: bit 0 for the fanfail text, bit 1 for
// replacebatt, bit 2 for cal and bit 4 for shutdownimm; bit 3 is not tested.
std::optional<std::string> powercom_upsfail_conversion_fun(ConverterContext&, double value) {
    return flag_text(as_long(value) & 0x01, "fanfail");
}
std::optional<std::string> powercom_replacebatt_conversion_fun(ConverterContext&, double value) {
    return flag_text(as_long(value) & 0x02, "replacebatt");
}
std::optional<std::string> powercom_test_conversion_fun(ConverterContext&, double value) {
    return flag_text(as_long(value) & 0x04, "cal");
}
std::optional<std::string> powercom_shutdownimm_conversion_fun(ConverterContext&, double value) {
    return flag_text(as_long(value) & 0x10, "shutdownimm");
}

// The raw vendor voltage is multiplied by 4 and rounded to a whole number, so raw 57 prints as
// 228.
std::optional<std::string> powercom_voltage_conversion_fun(ConverterContext&, double value) {
    return format_bounded(20, "%0.0f", value * 4);
}

// Decodes a shutdown timer to seconds, keeping only the low 16 bits: the low byte is minutes times
// 60, plus the high byte. Raw 0x1E01 gives 1 * 60 + 30 = 90.
std::optional<std::string> powercom_shutdown_fun(ConverterContext&, double value) {
    auto v = static_cast<unsigned>(as_long(value)) & 0xFFFF;
    return format_bounded(32, "%d", static_cast<int>((v & 0xFF) * 60 + (v >> 8)));
}

// Decodes a start timer whose minute count is stored byte-swapped: raw 0x0200 has low byte 0 and
// high byte 2, so minutes = (0 << 8) | 2 = 2 and the text is 120.
std::optional<std::string> powercom_startup_fun(ConverterContext&, double value) {
    auto v = static_cast<unsigned>(as_long(value)) & 0xFFFF;
    unsigned minutes = ((v & 0xFF) << 8) | (v >> 8);
    return format_bounded(32, "%d", static_cast<int>(minutes * 60));
}

std::optional<double> powercom_shutdown_nuf(ConverterContext& ctx,
                                            std::optional<std::string_view> text) {
    // Same layout as stay-off; only the mode bit and the log name differ.
    return encode_shutdown(ctx, text, "powercom_shutdown_nuf", 0x4000);
}

std::optional<double> powercom_stayoff_nuf(ConverterContext& ctx,
                                           std::optional<std::string_view> text) {
    return encode_shutdown(ctx, text, "powercom_stayoff_nuf", 0x8000);
}

std::optional<double> powercom_startup_nuf(ConverterContext& ctx,
                                           std::optional<std::string_view> text) {
    auto s = delay_seconds(ctx, text, "ups.delay.start");
    if (!s) return std::nullopt;
    // Seconds are truncated to whole minutes: 119 gives 1 minute and 59 gives 0.
    long long m = *s / 60;
    // Negative results and minute counts above 65535 are logged and refused.
    if (m < 0 || m > 65535) {
        ctx.log(format_bounded(128, "%s: value = %lld is not in uint16_t range",
                               "powercom_startup_nuf", m));
        return std::nullopt;
    }
    // The minute count is stored high byte first: 2 minutes become 0x0200, and 300 minutes
    // (0x012C) become 0x2C01, which powercom_startup_fun swaps back to 300.
    return static_cast<double>(((m & 0xFF) << 8) | ((m >> 8) & 0xFF));
}

}  // namespace ambrix_driver
