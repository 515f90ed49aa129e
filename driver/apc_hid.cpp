// APC subdriver: usage names, mapping table and converters.

#include "apc_hid.hpp"

#include <cstdio>

#include "usage_tables.hpp"

namespace ambrix_driver {

namespace {

using namespace rows;

// Names for vendor usage codes, so mapping paths below can say APCDelayBeforeShutdown instead of a
// number. Each name must match the spelling used in the paths of apc_rows.
constexpr usage_name_row_t apc_usage_rows[] = {
    {"APCGeneralCollection", 0xFF860005},
    {"APCEnvironment", 0xFF860006},
    {"APCProbe1", 0xFF860007},
    {"APCProbe2", 0xFF860008},
    {"APCBattReplaceDate", 0xFF860016},
    {"APCBattCapBeforeStartup", 0xFF860019},
    {"APC_UPS_FirmwareRevision", 0xFF860042},
    {"APCLineFailCause", 0xFF860052},
    {"APCStatusFlag", 0xFF860060},
    {"APCSensitivity", 0xFF860061},
    {"APCPanelTest", 0xFF860072},
    {"APCShutdownAfterDelay", 0xFF860076},
    {"APC_USB_FirmwareRevision", 0xFF860079},
    {"APCDelayBeforeReboot", 0xFF86007C},
    {"APCDelayBeforeShutdown", 0xFF86007D},
    {"APCDelayBeforeStartup", 0xFF86007E},
    {"BUPHibernate", 0x00850058},
    {"BUPBattCapBeforeStartup", 0x00860012},
    {"BUPDelayBeforeStartup", 0x00860076},
    {"BUPSelfTest", 0x00860010},
};

// Raw sensitivity 0, 1 and 2 become low, medium and high. apc_rows marks input.sensitivity as
// ROW_RW, so writes go through this same table in the other direction.
constexpr lookup_row_t apc_sensitivity_rows[] = {{0, "low"}, {1, "medium"}, {2, "high"}};
// Other causes leave the bits as they are.
constexpr lookup_row_t apc_linefailcause_vrange_rows[] = {
    {1, "vrange"}, {2, "vrange"}, {4, "vrange"}, {8, "vrange"}, {9, "vrange"}, {0, "!vrange"},
};
// Same pattern as the vrange table: only cause 7 gives "frange", and 0 gives "!frange".
constexpr lookup_row_t apc_linefailcause_frange_rows[] = {{7, "frange"}, {0, "!frange"}};
// Status flag values 8 and 16 give "!off" and 0 gives "off".
constexpr lookup_row_t apcstatusflag_rows[] = {{8, "!off"}, {16, "!off"}, {0, "off"}};
// No fixed texts: the row's text is nullptr and the work is done by the forward and reverse date
// functions defined at the end of this file.
constexpr lookup_row_t apc_date_rows[] = {
    {0, nullptr, apc_date_conversion_fun, apc_date_conversion_reverse}};

}  // namespace

// Each exported table wraps one of the constexpr row arrays above, giving other files a name to
// refer to without seeing the rows.
const usage_table_t apc_usage_lkp{apc_usage_rows};
const lookup_table_t apc_sensitivity_info{apc_sensitivity_rows};
const lookup_table_t apc_linefailcause_vrange_info{apc_linefailcause_vrange_rows};
const lookup_table_t apc_linefailcause_frange_info{apc_linefailcause_frange_rows};
const lookup_table_t apcstatusflag_info{apcstatusflag_rows};
const lookup_table_t apc_date_conversion{apc_date_rows};

namespace {

// Combines the APC names with the shared hid_usage_lkp, so paths may mix vendor and standard usage
// names.
constexpr const usage_table_t* apc_utab_list[] = {&apc_usage_lkp, &hid_usage_lkp};

constexpr std::uint64_t Q = WALK_QUICK_POLL;

// Many variables and commands appear once per alternative report location: PowerSummary, Output
// and APCGeneralCollection. The absent rows' defaults "20" and "30" match the values the
// load.off.delay and load.on.delay commands write. shutdown.stop writes -1 to the shutdown delay.
// beeper.on and beeper.enable both write 2, and beeper.off and beeper.mute both write 3.
constexpr mapping_row_t apc_rows[] = {
    var("battery.charge", "UPS.PowerSummary.RemainingCapacity", "%.0f"),
    rw("battery.charge.low", "UPS.PowerSummary.RemainingCapacityLimit", "%.0f"),
    var("battery.charge.warning", "UPS.PowerSummary.WarningCapacityLimit", "%.0f"),
    var("battery.runtime", "UPS.PowerSummary.RunTimeToEmpty", "%.0f"),
    rw("battery.runtime.low", "UPS.PowerSummary.RemainingTimeLimit", "%.0f"),
    var("battery.voltage", "UPS.PowerSummary.Voltage", "%.1f"),
    var("battery.voltage", "UPS.Battery.Voltage", "%.1f"),
    var("battery.voltage.nominal", "UPS.Battery.ConfigVoltage", "%.1f"),
    var("battery.voltage.nominal", "UPS.PowerSummary.ConfigVoltage", "%.1f"),
    conv("battery.temperature", "UPS.Battery.Temperature", kelvin_celsius_conversion),
    text("battery.type", "UPS.PowerSummary.iDeviceChemistry", stringid_conversion),
    conv("battery.mfr.date", "UPS.Battery.ManufacturerDate", date_conversion, WALK_SEMI_STATIC,
         ROW_RW | ROW_STRING, 10),
    text("battery.mfr.date", "UPS.PowerSummary.APCBattReplaceDate", apc_date_conversion),
    text("battery.date", "UPS.Battery.APCBattReplaceDate", apc_date_conversion),
    var("ups.load", "UPS.Output.PercentLoad", "%.1f"),
    var("ups.load", "UPS.PowerConverter.PercentLoad", "%.1f"),
    absent("ups.delay.start", "UPS.PowerSummary.DelayBeforeStartup", "30"),
    absent("ups.delay.shutdown", "UPS.PowerSummary.DelayBeforeShutdown", "20"),
    absent("ups.delay.start", "UPS.Output.DelayBeforeStartup", "30"),
    absent("ups.delay.shutdown", "UPS.Output.DelayBeforeShutdown", "20"),
    absent("ups.delay.start", "UPS.APCGeneralCollection.APCDelayBeforeStartup", "30"),
    absent("ups.delay.shutdown", "UPS.APCGeneralCollection.APCDelayBeforeShutdown", "20"),
    var("ups.timer.start", "UPS.PowerSummary.DelayBeforeStartup", "%.0f", Q),
    var("ups.timer.start", "UPS.Output.DelayBeforeStartup", "%.0f", Q),
    var("ups.timer.start", "UPS.APCGeneralCollection.APCDelayBeforeStartup", "%.0f", Q),
    var("ups.timer.shutdown", "UPS.PowerSummary.DelayBeforeShutdown", "%.0f", Q),
    var("ups.timer.shutdown", "UPS.Output.DelayBeforeShutdown", "%.0f", Q),
    var("ups.timer.shutdown", "UPS.APCGeneralCollection.APCDelayBeforeShutdown", "%.0f", Q),
    var("ups.timer.reboot", "UPS.PowerSummary.DelayBeforeReboot", "%.0f", Q),
    var("ups.timer.reboot", "UPS.Output.DelayBeforeReboot", "%.0f", Q),
    var("ups.timer.reboot", "UPS.APCGeneralCollection.APCDelayBeforeReboot", "%.0f", Q),
    text("ups.test.result", "UPS.Battery.Test", test_read_info),
    text("ups.beeper.status", "UPS.PowerSummary.AudibleAlarmControl", beeper_info),
    text("ups.mfr.date", "UPS.ManufacturerDate", date_conversion),
    text("ups.mfr.date", "UPS.PowerSummary.ManufacturerDate", date_conversion),
    var("ups.realpower.nominal", "UPS.PowerSummary.ConfigActivePower", "%.0f"),
    var("ups.realpower.nominal", "UPS.Output.ConfigActivePower", "%.0f"),
    var("input.voltage", "UPS.Input.Voltage", "%.1f"),
    var("input.voltage.nominal", "UPS.Input.ConfigVoltage", "%.0f"),
    rw("input.transfer.low", "UPS.Input.LowVoltageTransfer", "%.0f"),
    rw("input.transfer.high", "UPS.Input.HighVoltageTransfer", "%.0f"),
    conv("input.sensitivity", "UPS.Input.APCSensitivity", apc_sensitivity_info, WALK_SEMI_STATIC,
         ROW_RW | ROW_STRING, 10),
    var("output.voltage", "UPS.Output.Voltage", "%.1f"),
    var("output.voltage.nominal", "UPS.Output.ConfigVoltage", "%.1f"),
    var("output.current", "UPS.Output.Current", "%.2f"),
    var("output.frequency", "UPS.Output.Frequency", "%.1f"),
    conv("ambient.temperature", "UPS.APCEnvironment.APCProbe1.Temperature",
         kelvin_celsius_conversion),
    var("ambient.humidity", "UPS.APCEnvironment.APCProbe1.Humidity", "%.1f"),

    status("UPS.PowerSummary.PresentStatus.ACPresent", online_info, Q),
    status("UPS.PowerSummary.PresentStatus.Discharging", discharging_info, Q),
    status("UPS.PowerSummary.PresentStatus.Charging", charging_info, Q),
    status("UPS.PowerSummary.PresentStatus.ShutdownImminent", shutdownimm_info),
    status("UPS.PowerSummary.PresentStatus.BelowRemainingCapacityLimit", lowbatt_info, Q),
    status("UPS.PowerSummary.PresentStatus.Overload", overload_info),
    status("UPS.PowerSummary.PresentStatus.NeedReplacement", replacebatt_info),
    status("UPS.PowerSummary.PresentStatus.RemainingTimeLimitExpired", timelimitexpired_info),
    status("UPS.PowerSummary.PresentStatus.BatteryPresent", nobattery_info),
    status("UPS.PowerSummary.Charging", charging_info, Q),
    status("UPS.PowerSummary.Discharging", discharging_info, Q),
    status("UPS.PowerSummary.ACPresent", online_info, Q),
    status("UPS.PowerSummary.BelowRemainingCapacityLimit", lowbatt_info, Q),
    status("UPS.PowerSummary.ShutdownImminent", shutdownimm_info),
    status("UPS.PowerSummary.APCStatusFlag", apcstatusflag_info, Q),
    status("UPS.Input.APCLineFailCause", apc_linefailcause_vrange_info),
    status("UPS.Input.APCLineFailCause", apc_linefailcause_frange_info),

    cmd("test.battery.start.quick", "UPS.BatterySystem.Battery.Test", "1"),
    cmd("test.battery.start.quick", "UPS.Battery.Test", "1"),
    cmd("test.battery.start.deep", "UPS.BatterySystem.Battery.Test", "2"),
    cmd("test.battery.start.deep", "UPS.Battery.Test", "2"),
    cmd("test.battery.stop", "UPS.BatterySystem.Battery.Test", "3"),
    cmd("test.battery.stop", "UPS.Battery.Test", "3"),
    cmd("test.panel.start", "UPS.APCPanelTest", "1"),
    cmd("test.panel.stop", "UPS.APCPanelTest", "0"),
    cmd("test.panel.start", "UPS.PowerSummary.APCPanelTest", "1"),
    cmd("test.panel.stop", "UPS.PowerSummary.APCPanelTest", "0"),
    cmd("load.off.delay", "UPS.PowerSummary.DelayBeforeShutdown", "20"),
    cmd("load.on.delay", "UPS.PowerSummary.DelayBeforeStartup", "30"),
    cmd("shutdown.stop", "UPS.PowerSummary.DelayBeforeShutdown", "-1"),
    cmd("shutdown.reboot", "UPS.PowerSummary.DelayBeforeReboot", "10"),
    cmd("load.off.delay", "UPS.Output.DelayBeforeShutdown", "20"),
    cmd("load.on.delay", "UPS.Output.DelayBeforeStartup", "30"),
    cmd("shutdown.stop", "UPS.Output.DelayBeforeShutdown", "-1"),
    cmd("shutdown.reboot", "UPS.Output.DelayBeforeReboot", "10"),
    cmd("load.off.delay", "UPS.APCGeneralCollection.APCDelayBeforeShutdown", "20"),
    cmd("load.on.delay", "UPS.APCGeneralCollection.APCDelayBeforeStartup", "30"),
    cmd("shutdown.stop", "UPS.APCGeneralCollection.APCDelayBeforeShutdown", "-1"),
    cmd("shutdown.reboot", "UPS.APCGeneralCollection.APCDelayBeforeReboot", "10"),
    cmd("shutdown.return", "UPS.Output.APCDelayBeforeReboot", "1"),
    cmd("beeper.on", "UPS.PowerSummary.AudibleAlarmControl", "2"),
    cmd("beeper.off", "UPS.PowerSummary.AudibleAlarmControl", "3"),
    cmd("beeper.enable", "UPS.PowerSummary.AudibleAlarmControl", "2"),
    cmd("beeper.disable", "UPS.PowerSummary.AudibleAlarmControl", "1"),
    cmd("beeper.mute", "UPS.PowerSummary.AudibleAlarmControl", "3"),
};

// High nibble is tens and low nibble is ones: 0x25 gives 2*10+5 = 25.
int from_bcd(long byte) {
    return static_cast<int>(((byte >> 4) & 0x0F) * 10 + (byte & 0x0F));
}
// Inverse of from_bcd for 0..99: 25 gives (2<<4)|5 = 0x25. Callers pass only a month, a day or
// year % 100.
long to_bcd(int n) {
    return ((n / 10) << 4) | (n % 10);
}

}  // namespace

const usage_tables_t apc_utab{apc_utab_list};
const mapping_table_t apc_hid2var{apc_rows};

// static_cast truncates the reading to an integer. Zero means no date. Example: 0x011526 gives
// month 0x01 = 1, day 0x15 = 15 and year 0x26 = 26. Since 26 is below 70 that becomes 2026, giving
// "2026/01/15", while 0x99 would give 1999.
std::optional<std::string> apc_date_conversion_fun(ConverterContext&, double value) {
    auto v = static_cast<long>(value);
    if (v == 0) return "not set";
    int month = from_bcd((v >> 16) & 0xFF);
    int day = from_bcd((v >> 8) & 0xFF);
    int year = from_bcd(v & 0xFF);
    year += year < 70 ? 2000 : 1900;
    return format_bounded(20, "%04d/%02d/%02d", year, month, day);
}

std::optional<double> apc_date_conversion_reverse(ConverterContext&,
                                                  std::optional<std::string_view> text) {
    // A text that cannot be encoded gives 0 ("not set").
    if (!text) return 0;
    // Copied into a std::string because sscanf needs a null-terminated buffer and a string_view
    // need not end in one.
    std::string s(*text);
    int year = 0, month = 0, day = 0;
    // All three numbers must be read, or the result is 0. Text after the day is not checked.
    if (std::sscanf(s.c_str(), "%04d/%02d/%02d", &year, &month, &day) != 3) return 0;
    // Two-digit years read back as 1970..2069; other years would come back as another one.
    if (year < 1970 || year >= 2070 || month < 0 || month > 12 || day < 0 || day >= 32) return 0;
    // Example: "2026/01/15" gives (0x01<<16)|(0x15<<8)|0x26 = 0x011526 = 70950, which
    // apc_date_conversion_fun turns back into the same text.
    return static_cast<double>((to_bcd(month) << 16) | (to_bcd(day) << 8) | to_bcd(year % 100));
}

}  // namespace ambrix_driver
