// Shared usage names, generic value tables and built-in converters.

#include "usage_tables.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace ambrix_driver {

namespace {

// Generic usage names keyed by 32-bit code, in ascending code order. The same name appears under
// two codes, Undefined and VoltageOutOfRange, once among the 0x0084 codes and once among the
// 0x0085 codes.
constexpr usage_name_row_t hid_usage_rows[] = {
    {"Undefined", 0x00840000},
    {"iName", 0x00840001},
    {"PresentStatus", 0x00840002},
    {"ChangedStatus", 0x00840003},
    {"UPS", 0x00840004},
    {"PowerSupply", 0x00840005},
    {"BatterySystem", 0x00840010},
    {"BatterySystemID", 0x00840011},
    {"Battery", 0x00840012},
    {"BatteryID", 0x00840013},
    {"Charger", 0x00840014},
    {"ChargerID", 0x00840015},
    {"PowerConverter", 0x00840016},
    {"PowerConverterID", 0x00840017},
    {"OutletSystem", 0x00840018},
    {"OutletSystemID", 0x00840019},
    {"Input", 0x0084001A},
    {"InputID", 0x0084001B},
    {"Output", 0x0084001C},
    {"OutputID", 0x0084001D},
    {"Flow", 0x0084001E},
    {"FlowID", 0x0084001F},
    {"Outlet", 0x00840020},
    {"OutletID", 0x00840021},
    {"Gang", 0x00840022},
    {"GangID", 0x00840023},
    {"PowerSummary", 0x00840024},
    {"PowerSummaryID", 0x00840025},
    {"Voltage", 0x00840030},
    {"Current", 0x00840031},
    {"Frequency", 0x00840032},
    {"ApparentPower", 0x00840033},
    {"ActivePower", 0x00840034},
    {"PercentLoad", 0x00840035},
    {"Temperature", 0x00840036},
    {"Humidity", 0x00840037},
    {"BadCount", 0x00840038},
    {"ConfigVoltage", 0x00840040},
    {"ConfigCurrent", 0x00840041},
    {"ConfigFrequency", 0x00840042},
    {"ConfigApparentPower", 0x00840043},
    {"ConfigActivePower", 0x00840044},
    {"ConfigPercentLoad", 0x00840045},
    {"ConfigTemperature", 0x00840046},
    {"ConfigHumidity", 0x00840047},
    {"SwitchOnControl", 0x00840050},
    {"SwitchOffControl", 0x00840051},
    {"ToggleControl", 0x00840052},
    {"LowVoltageTransfer", 0x00840053},
    {"HighVoltageTransfer", 0x00840054},
    {"DelayBeforeReboot", 0x00840055},
    {"DelayBeforeStartup", 0x00840056},
    {"DelayBeforeShutdown", 0x00840057},
    {"Test", 0x00840058},
    {"ModuleReset", 0x00840059},
    {"AudibleAlarmControl", 0x0084005A},
    {"Present", 0x00840060},
    {"Good", 0x00840061},
    {"InternalFailure", 0x00840062},
    {"VoltageOutOfRange", 0x00840063},
    {"FrequencyOutOfRange", 0x00840064},
    {"Overload", 0x00840065},
    {"OverCharged", 0x00840066},
    {"OverTemperature", 0x00840067},
    {"ShutdownRequested", 0x00840068},
    {"ShutdownImminent", 0x00840069},
    {"SwitchOn/Off", 0x0084006B},
    {"Switchable", 0x0084006C},
    {"Used", 0x0084006D},
    {"Boost", 0x0084006E},
    {"Buck", 0x0084006F},
    {"Initialized", 0x00840070},
    {"Tested", 0x00840071},
    {"AwaitingPower", 0x00840072},
    {"CommunicationLost", 0x00840073},
    {"iManufacturer", 0x008400FD},
    {"iProduct", 0x008400FE},
    {"iSerialNumber", 0x008400FF},
    {"Undefined", 0x00850000},
    {"SMBBatteryMode", 0x00850001},
    {"SMBBatteryStatus", 0x00850002},
    {"SMBAlarmWarning", 0x00850003},
    {"SMBChargerMode", 0x00850004},
    {"SMBChargerStatus", 0x00850005},
    {"SMBChargerSpecInfo", 0x00850006},
    {"SMBSelectorState", 0x00850007},
    {"SMBSelectorPresets", 0x00850008},
    {"SMBSelectorInfo", 0x00850009},
    {"OptionalMfgFunction1", 0x00850010},
    {"OptionalMfgFunction2", 0x00850011},
    {"OptionalMfgFunction3", 0x00850012},
    {"OptionalMfgFunction4", 0x00850013},
    {"OptionalMfgFunction5", 0x00850014},
    {"ConnectionToSMBus", 0x00850015},
    {"OutputConnection", 0x00850016},
    {"ChargerConnection", 0x00850017},
    {"BatteryInsertion", 0x00850018},
    {"Usenext", 0x00850019},
    {"OKToUse", 0x0085001A},
    {"BatterySupported", 0x0085001B},
    {"SelectorRevision", 0x0085001C},
    {"ChargingIndicator", 0x0085001D},
    {"ManufacturerAccess", 0x00850028},
    {"RemainingCapacityLimit", 0x00850029},
    {"RemainingTimeLimit", 0x0085002A},
    {"AtRate", 0x0085002B},
    {"CapacityMode", 0x0085002C},
    {"BroadcastToCharger", 0x0085002D},
    {"PrimaryBattery", 0x0085002E},
    {"ChargeController", 0x0085002F},
    {"TerminateCharge", 0x00850040},
    {"TerminateDischarge", 0x00850041},
    {"BelowRemainingCapacityLimit", 0x00850042},
    {"RemainingTimeLimitExpired", 0x00850043},
    {"Charging", 0x00850044},
    {"Discharging", 0x00850045},
    {"FullyCharged", 0x00850046},
    {"FullyDischarged", 0x00850047},
    {"ConditioningFlag", 0x00850048},
    {"AtRateOK", 0x00850049},
    {"SMBErrorCode", 0x0085004A},
    {"NeedReplacement", 0x0085004B},
    {"AtRateTimeToFull", 0x00850060},
    {"AtRateTimeToEmpty", 0x00850061},
    {"AverageCurrent", 0x00850062},
    {"Maxerror", 0x00850063},
    {"RelativeStateOfCharge", 0x00850064},
    {"AbsoluteStateOfCharge", 0x00850065},
    {"RemainingCapacity", 0x00850066},
    {"FullChargeCapacity", 0x00850067},
    {"RunTimeToEmpty", 0x00850068},
    {"AverageTimeToEmpty", 0x00850069},
    {"AverageTimeToFull", 0x0085006A},
    {"CycleCount", 0x0085006B},
    {"BattPackModelLevel", 0x00850080},
    {"InternalChargeController", 0x00850081},
    {"PrimaryBatterySupport", 0x00850082},
    {"DesignCapacity", 0x00850083},
    {"SpecificationInfo", 0x00850084},
    {"ManufacturerDate", 0x00850085},
    {"SerialNumber", 0x00850086},
    {"iManufacturerName", 0x00850087},
    {"iDevicename", 0x00850088},
    {"iDeviceChemistry", 0x00850089},
    {"ManufacturerData", 0x0085008A},
    {"Rechargeable", 0x0085008B},
    {"WarningCapacityLimit", 0x0085008C},
    {"CapacityGranularity1", 0x0085008D},
    {"CapacityGranularity2", 0x0085008E},
    {"iOEMInformation", 0x0085008F},
    {"InhibitCharge", 0x008500C0},
    {"EnablePolling", 0x008500C1},
    {"ResetToZero", 0x008500C2},
    {"ACPresent", 0x008500D0},
    {"BatteryPresent", 0x008500D1},
    {"PowerFail", 0x008500D2},
    {"AlarmInhibited", 0x008500D3},
    {"ThermistorUnderRange", 0x008500D4},
    {"ThermistorHot", 0x008500D5},
    {"ThermistorCold", 0x008500D6},
    {"ThermistorOverRange", 0x008500D7},
    {"VoltageOutOfRange", 0x008500D8},
    {"CurrentOutOfRange", 0x008500D9},
    {"CurrentNotRegulated", 0x008500DA},
    {"VoltageNotRegulated", 0x008500DB},
    {"MasterMode", 0x008500DC},
    {"ChargerSelectorSupport", 0x008500F0},
    {"ChargerSpec", 0x008500F1},
    {"Level2", 0x008500F2},
    {"Level3", 0x008500F3},
};

// Value-to-text tables for plain settings. A raw value equal to a row's key is shown as that row's
// text, so 1 reads as "on" here and as "yes" in yes_no_rows.
constexpr lookup_row_t on_off_rows[] = {{0, "off"}, {1, "on"}};
constexpr lookup_row_t yes_no_rows[] = {{0, "no"}, {1, "yes"}};
// Only keys 1 to 3 exist. The Tripp Lite beeper commands write 2 for on/enable and 3 for off/mute,
// and this table reads those values back.
constexpr lookup_row_t beeper_rows[] = {{1, "disabled"}, {2, "enabled"}, {3, "muted"}};
// Battery test results 1 to 7. The tests read 6 back as "No test initiated" on an untested unit.
constexpr lookup_row_t test_read_rows[] = {
    {1, "Done and passed"}, {2, "Done and warning"},  {3, "Done and error"}, {4, "Aborted"},
    {5, "In progress"},     {6, "No test initiated"}, {7, "Test scheduled"},
};

// Status-bit tables: 1 gives the flag name and 0 gives it with a leading "!". This is the same
// form flag_text builds, so each bit reports both its set and its cleared state as a word.
constexpr lookup_row_t online_rows[] = {{1, "online"}, {0, "!online"}};
constexpr lookup_row_t discharging_rows[] = {{1, "dischrg"}, {0, "!dischrg"}};
constexpr lookup_row_t charging_rows[] = {{1, "chrg"}, {0, "!chrg"}};
constexpr lookup_row_t lowbatt_rows[] = {{1, "lowbatt"}, {0, "!lowbatt"}};
constexpr lookup_row_t overload_rows[] = {{1, "overload"}, {0, "!overload"}};
constexpr lookup_row_t replacebatt_rows[] = {{1, "replacebatt"}, {0, "!replacebatt"}};
constexpr lookup_row_t trim_rows[] = {{1, "trim"}, {0, "!trim"}};
constexpr lookup_row_t boost_rows[] = {{1, "boost"}, {0, "!boost"}};
constexpr lookup_row_t bypass_auto_rows[] = {{1, "bypassauto"}, {0, "!bypassauto"}};
constexpr lookup_row_t bypass_manual_rows[] = {{1, "bypassman"}, {0, "!bypassman"}};
// This one is inverted: a cleared bit gives "off" and a set bit gives "!off".
constexpr lookup_row_t off_rows[] = {{0, "off"}, {1, "!off"}};
constexpr lookup_row_t overheat_rows[] = {{1, "overheat"}, {0, "!overheat"}};
constexpr lookup_row_t shutdownimm_rows[] = {{1, "shutdownimm"}, {0, "!shutdownimm"}};
constexpr lookup_row_t awaitingpower_rows[] = {{1, "awaitingpower"}, {0, "!awaitingpower"}};
constexpr lookup_row_t commfault_rows[] = {{1, "commfault"}, {0, "!commfault"}};
constexpr lookup_row_t timelimitexpired_rows[] = {{1, "timelimitexp"}, {0, "!timelimitexp"}};
constexpr lookup_row_t battvoltlo_rows[] = {{1, "battvoltlo"}, {0, "!battvoltlo"}};
constexpr lookup_row_t battvolthi_rows[] = {{1, "battvolthi"}, {0, "!battvolthi"}};
constexpr lookup_row_t chargerfail_rows[] = {{1, "chargerfail"}, {0, "!chargerfail"}};
constexpr lookup_row_t fanfail_rows[] = {{1, "fanfail"}, {0, "!fanfail"}};
constexpr lookup_row_t fullycharged_rows[] = {{1, "fullycharged"}, {0, "!fullycharged"}};
constexpr lookup_row_t depleted_rows[] = {{1, "depleted"}, {0, "!depleted"}};
// This one is also inverted: a set bit gives "!nobattery" and a cleared bit gives "nobattery".
constexpr lookup_row_t nobattery_rows[] = {{1, "!nobattery"}, {0, "nobattery"}};
// The keys are listed with 0 first, but the pairs follow the same set/cleared spelling as the
// other status tables.
constexpr lookup_row_t vrange_rows[] = {{0, "!vrange"}, {1, "vrange"}};
constexpr lookup_row_t frange_rows[] = {{0, "!frange"}, {1, "frange"}};

// Converter tables: each has one row keyed 0 with no text, whose function builds the text from the
// raw value.
constexpr lookup_row_t kelvin_celsius_rows[] = {{0, nullptr, kelvin_celsius_conversion_fun}};
constexpr lookup_row_t divide_by_10_rows[] = {{0, nullptr, divide_by_10_conversion_fun}};
constexpr lookup_row_t divide_by_100_rows[] = {{0, nullptr, divide_by_100_conversion_fun}};
constexpr lookup_row_t stringid_rows[] = {{0, nullptr, stringid_conversion_fun}};
// This is the only table here with a fourth entry, date_conversion_reverse, which turns text back
// into a packed number.
constexpr lookup_row_t date_rows[] = {{0, nullptr, date_conversion_fun, date_conversion_reverse}};

}  // namespace

// Exported handles to the row arrays above. Subdriver usage lists such as tripplite_utab_list end
// with this generic table.
const usage_table_t hid_usage_lkp{hid_usage_rows};

const lookup_table_t on_off_info{on_off_rows};
const lookup_table_t yes_no_info{yes_no_rows};
const lookup_table_t beeper_info{beeper_rows};
const lookup_table_t test_read_info{test_read_rows};
const lookup_table_t online_info{online_rows};
const lookup_table_t discharging_info{discharging_rows};
const lookup_table_t charging_info{charging_rows};
const lookup_table_t lowbatt_info{lowbatt_rows};
const lookup_table_t overload_info{overload_rows};
const lookup_table_t replacebatt_info{replacebatt_rows};
const lookup_table_t trim_info{trim_rows};
const lookup_table_t boost_info{boost_rows};
const lookup_table_t bypass_auto_info{bypass_auto_rows};
const lookup_table_t bypass_manual_info{bypass_manual_rows};
const lookup_table_t off_info{off_rows};
const lookup_table_t overheat_info{overheat_rows};
const lookup_table_t shutdownimm_info{shutdownimm_rows};
const lookup_table_t awaitingpower_info{awaitingpower_rows};
const lookup_table_t commfault_info{commfault_rows};
const lookup_table_t timelimitexpired_info{timelimitexpired_rows};
const lookup_table_t battvoltlo_info{battvoltlo_rows};
const lookup_table_t battvolthi_info{battvolthi_rows};
const lookup_table_t chargerfail_info{chargerfail_rows};
const lookup_table_t fanfail_info{fanfail_rows};
const lookup_table_t fullycharged_info{fullycharged_rows};
const lookup_table_t depleted_info{depleted_rows};
const lookup_table_t nobattery_info{nobattery_rows};
const lookup_table_t vrange_info{vrange_rows};
const lookup_table_t frange_info{frange_rows};

const lookup_table_t kelvin_celsius_conversion{kelvin_celsius_rows};
const lookup_table_t divide_by_10_conversion{divide_by_10_rows};
const lookup_table_t divide_by_100_conversion{divide_by_100_rows};
const lookup_table_t stringid_conversion{stringid_rows};
const lookup_table_t date_conversion{date_rows};

// Formats into a buffer of size bytes and returns at most size - 1 characters. For size 8 and
// "%.1f", 1234.56 gives "1234.6", but 123456.7 gives "123456.". A formatting error, or size 0,
// gives an empty string.
std::string format_bounded(std::size_t size, const char* format, ...) {
    // The string is filled with NULs so that vsnprintf has size writable bytes, including room for
    // its terminator.
    std::string out(size, '\0');
    va_list args;
    va_start(args, format);
    // n is the length the complete text would have, which can exceed what fit in the buffer.
    int n = std::vsnprintf(out.data(), size, format, args);
    va_end(args);
    if (n < 0) return {};
    // Cuts the string to what was actually written, dropping the terminator and the unused tail.
    // Resizing to n alone would keep the NUL, or pad with NULs when n exceeds size.
    out.resize(std::min<std::size_t>(static_cast<std::size_t>(n), size == 0 ? 0 : size - 1));
    return out;
}

// Uses the same spelling as the status tables: flag_text(false, "trim") gives "!trim".
std::string flag_text(bool set, const char* name) {
    return set ? std::string(name) : "!" + std::string(name);
}

// Truncates toward zero, so 2.9 gives 2 and -2.9 gives -2.
long as_long(double value) {
    return static_cast<long>(value);
}

// Reads a published variable back as a number. Absent, unparsable, out-of-range, infinite or NaN
// text yields nullopt. Only a leading number is needed, since end is not compared with the string
// end, so "230.0 V" gives 230.
std::optional<double> var_number(const ConverterContext& ctx, std::string_view name) {
    auto text = ctx.var_text(name);
    if (!text) return std::nullopt;
    const char* begin = text->c_str();
    char* end = nullptr;
    // strtod sets errno only on failure, so errno is cleared first to make the ERANGE test refer
    // to this call.
    errno = 0;
    double v = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<std::string> kelvin_celsius_conversion_fun(ConverterContext&, double value) {
    // Some units report Kelvin, others Celsius; only plausible Kelvin readings are moved.
    if (value >= 273 && value <= 373) value -= 273.15;
    // For example, 298 becomes 24.85 and prints "24.9". A reading of 25 is taken as Celsius and
    // prints "25.0", and 374 is printed unchanged as "374.0".
    return format_bounded(20, "%.1f", value);
}

// The 0 flag has no effect without a width, so this prints like "%.1f": 2745 gives "274.5".
std::optional<std::string> divide_by_10_conversion_fun(ConverterContext&, double value) {
    return format_bounded(20, "%0.1f", value * 0.1);
}

// This works the same way with a hundredth: 2740 gives "27.4".
std::optional<std::string> divide_by_100_conversion_fun(ConverterContext&, double value) {
    return format_bounded(20, "%0.1f", value * 0.01);
}

// Reads a device string by index. The fraction is dropped, so 5.9 asks for string 5.
std::optional<std::string> stringid_conversion_fun(ConverterContext& ctx, double value) {
    // The negated form also turns NaN away, because comparisons with NaN are false.
    if (!(value >= 0 && value < 256)) return std::nullopt;  // not a string index
    return ctx.index_string(static_cast<std::int64_t>(value), 20);
}

std::optional<std::string> date_conversion_fun(ConverterContext&, double value) {
    // Packed date: bits 15..9 years since 1980, bits 8..5 month, bits 4..0 day.
    auto v = static_cast<long>(value);
    // This is checked first because a 0 would otherwise print as "1980/00/00".
    if (v == 0) return "not set";
    // For example, 22193 holds 43 in bits 15..9, 5 in bits 8..5 and 17 in bits 4..0, giving
    // "2023/05/17". Each field is masked, so bits above 15 are ignored.
    return format_bounded(32, "%04ld/%02ld/%02ld", ((v >> 9) & 0x7F) + 1980, (v >> 5) & 0x0F,
                          v & 0x1F);
}

// This is the inverse of date_conversion_fun. "2023/05/17" packs to 43 * 512 + 5 * 32 + 17 =
// 22193, which date_conversion_fun prints back unchanged.
std::optional<double> date_conversion_reverse(ConverterContext&,
                                              std::optional<std::string_view> text) {
    // A text that cannot be packed gives 0, which reads back as "not set".
    if (!text) return 0;
    std::string s(*text);
    long year = 0, month = 0, day = 0;
    // The widths cap each field's digits but do not require them, so "2023/5/7" also parses, and
    // any text after the day is ignored.
    if (std::sscanf(s.c_str(), "%04ld/%02ld/%02ld", &year, &month, &day) != 3) return 0;
    // Years before 1980 and negative fields have no packed form.
    if (year < 1980 || year > 2107 || month < 0 || month > 12 || day < 0 || day > 31) return 0;
    // 2107 is the last year whose offset, 127, fits in the seven year bits. A month or day of 0 is
    // accepted and packed as 0.
    return static_cast<double>((year - 1980) * 512 + month * 32 + day);
}

}  // namespace ambrix_driver
