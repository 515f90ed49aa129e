// openUPS subdriver: mapping table.

#include "openups_hid.hpp"

#include <iterator>
#include <string>

#include "usage_tables.hpp"

namespace ambrix_driver {

namespace {

// Vendor usage names Cell1 to Cell6 with their usage codes; openups_utab_list places this table
// ahead of the shared HID table.
constexpr usage_name_row_t openups_usage_rows[] = {
    {"Cell1", 0x00000001}, {"Cell2", 0x00000002}, {"Cell3", 0x00000003},
    {"Cell4", 0x00000004}, {"Cell5", 0x00000005}, {"Cell6", 0x00000006},
};
// Each converter record holds one row with key 0 and no text, only a function, and that function
// produces the text for every reading routed to this record.
constexpr lookup_row_t charging_rows[] = {{0, nullptr, openups_charging_fun}};
constexpr lookup_row_t discharging_rows[] = {{0, nullptr, openups_discharging_fun}};
constexpr lookup_row_t online_rows[] = {{0, nullptr, openups_online_fun}};
constexpr lookup_row_t nobattery_rows[] = {{0, nullptr, openups_nobattery_fun}};
constexpr lookup_row_t off_rows[] = {{0, nullptr, openups_off_fun}};
constexpr lookup_row_t vin_rows[] = {{0, nullptr, openups_scale_vin_fun}};
constexpr lookup_row_t vout_rows[] = {{0, nullptr, openups_scale_vout_fun}};
constexpr lookup_row_t ccharge_rows[] = {{0, nullptr, openups_scale_ccharge_fun}};
constexpr lookup_row_t cdischarge_rows[] = {{0, nullptr, openups_scale_cdischarge_fun}};
constexpr lookup_row_t temperature_rows[] = {{0, nullptr, openups_temperature_fun}};

// Thermistor readings (x 100) at -40, -35, ... 125 degrees Celsius.
constexpr unsigned thermistor[] = {49,  64,  83,  104, 130, 160, 195, 233, 275, 319, 366, 415,
                                   463, 512, 559, 604, 646, 686, 723, 756, 786, 813, 837, 858,
                                   877, 894, 908, 921, 933, 943, 951, 959, 966, 972};

// Builds the status token for a boolean report: the name itself when the value is non-zero, and
// the name prefixed with '!' when it is zero. For example, 0 with "chrg" gives "!chrg".
std::string flag_text(double value, const char* name) {
    return value != 0 ? std::string(name) : "!" + std::string(name);
}

}  // namespace

// Exported wrappers over the private row arrays above, so the arrays themselves stay local to this
// file.
const usage_table_t openups_usage_lkp{openups_usage_rows};
const lookup_table_t openups_charging_info{charging_rows};
const lookup_table_t openups_discharging_info{discharging_rows};
const lookup_table_t openups_online_info{online_rows};
const lookup_table_t openups_nobattery_info{nobattery_rows};
const lookup_table_t openups_off_info{off_rows};
const lookup_table_t openups_vin_info{vin_rows};
const lookup_table_t openups_vout_info{vout_rows};
const lookup_table_t openups_ccharge_info{ccharge_rows};
const lookup_table_t openups_cdischarge_info{cdischarge_rows};
const lookup_table_t openups_temperature_info{temperature_rows};

namespace {

constexpr const usage_table_t* openups_utab_list[] = {&openups_usage_lkp, &hid_usage_lkp};

// Each row gives the variable name, flags, text length, HID path, printf format, walk flags and
// lookup table. Numeric rows with a format and no lookup print the value with that format, while
// rows with a null format get their text from the lookup table's function. "BOOL" rows carry
// status tokens rather than a named variable.
constexpr mapping_row_t openups_rows[] = {
    {"ups.serial", ROW_STRING, TEXT_ROW_LEN, "UPS.PowerSummary.iSerialNumber", "%s", 0,
     &stringid_conversion},
    {"battery.type", ROW_STRING, TEXT_ROW_LEN, "UPS.PowerSummary.iDeviceChemistry", "%s",
     WALK_STATIC, &stringid_conversion},
    {"battery.mfr.date", ROW_STRING, TEXT_ROW_LEN, "UPS.PowerSummary.iOEMInformation", "%s",
     WALK_STATIC, &stringid_conversion},
    {"battery.voltage", 0, 0, "UPS.PowerSummary.Voltage", "%.2f", WALK_QUICK_POLL, nullptr},
    {"battery.current", 0, 0, "UPS.PowerSummary.Current", "%.3f", WALK_QUICK_POLL, nullptr},
    {"battery.capacity", 0, 0, "UPS.PowerSummary.DesignCapacity", "%.0f", WALK_STATIC, nullptr},
    {"battery.charge", 0, 0, "UPS.PowerSummary.RemainingCapacity", "%.0f", WALK_QUICK_POLL,
     nullptr},
    {"battery.charge.low", 0, 0, "UPS.PowerSummary.RemainingCapacityLimit", "%.0f", WALK_QUICK_POLL,
     nullptr},
    {"battery.charge.warning", 0, 0, "UPS.PowerSummary.WarningCapacityLimit", "%.0f", 0, nullptr},
    {"battery.runtime", 0, 0, "UPS.PowerSummary.RunTimeToEmpty", "%.0f", WALK_QUICK_POLL, nullptr},
    {"battery.temperature", 0, 0, "UPS.PowerSummary.Temperature", nullptr, WALK_QUICK_POLL,
     &openups_temperature_info},
    {"output.voltage", 0, 0, "UPS.PowerSummary.Output.Voltage", nullptr, WALK_QUICK_POLL,
     &openups_vout_info},
    {"output.current", 0, 0, "UPS.PowerSummary.Output.Current", nullptr, WALK_QUICK_POLL,
     &openups_cdischarge_info},
    {"input.voltage", 0, 0, "UPS.PowerSummary.Input.Voltage", nullptr, WALK_QUICK_POLL,
     &openups_vin_info},
    {"input.current", 0, 0, "UPS.PowerSummary.Input.Current", nullptr, WALK_QUICK_POLL,
     &openups_ccharge_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.Good", nullptr, WALK_QUICK_POLL,
     &openups_off_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.InternalFailure", nullptr, WALK_QUICK_POLL,
     &commfault_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.Overload", nullptr, WALK_QUICK_POLL,
     &overload_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.OverTemperature", nullptr, WALK_QUICK_POLL,
     &overheat_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.ShutdownImminent", nullptr, WALK_QUICK_POLL,
     &shutdownimm_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.BelowRemainingCapacityLimit", nullptr,
     WALK_QUICK_POLL, &lowbatt_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.RemainingTimeLimitExpired", nullptr,
     WALK_QUICK_POLL, &timelimitexpired_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.Charging", nullptr, WALK_QUICK_POLL,
     &openups_charging_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.Discharging", nullptr, WALK_QUICK_POLL,
     &openups_discharging_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.NeedReplacement", nullptr, 0, &replacebatt_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.ACPresent", nullptr, WALK_QUICK_POLL,
     &openups_online_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.BatteryPresent", nullptr, WALK_QUICK_POLL,
     &openups_nobattery_info},
};

}  // namespace

// Built from the second private block, which sits after the exported tables because its list takes
// the address of openups_usage_lkp.
const usage_tables_t openups_utab{openups_utab_list};
const mapping_table_t openups_hid2var{openups_rows};

std::optional<std::string> openups_charging_fun(ConverterContext&, double value) {
    return flag_text(value, "chrg");
}
std::optional<std::string> openups_discharging_fun(ConverterContext&, double value) {
    return flag_text(value, "dischrg");
}
std::optional<std::string> openups_online_fun(ConverterContext&, double value) {
    return flag_text(value, "online");
}
std::optional<std::string> openups_nobattery_fun(ConverterContext&, double value) {
    return flag_text(value, "nobattery");
}
std::optional<std::string> openups_off_fun(ConverterContext&, double value) {
    // Inverted: PresentStatus.Good maps here, so a set Good bit reports "!off" and a clear one
    // reports "off".
    return value != 0 ? "!off" : "off";
}

// Multiplies the raw value by the per-device factor in the openups state, then formats it with two
// decimals. With a factor of 0.01, a raw 12345 prints as 123.45.
std::optional<std::string> openups_scale_vin_fun(ConverterContext& ctx, double value) {
    return format_bounded(20, "%.2f", value * ctx.state().openups.vin_scale);
}
std::optional<std::string> openups_scale_vout_fun(ConverterContext& ctx, double value) {
    return format_bounded(20, "%.2f", value * ctx.state().openups.vout_scale);
}
// Currents keep three decimals. In the mapping, input.current uses this charge factor and
// output.current uses the discharge factor.
std::optional<std::string> openups_scale_ccharge_fun(ConverterContext& ctx, double value) {
    return format_bounded(20, "%.3f", value * ctx.state().openups.ccharge_scale);
}
std::optional<std::string> openups_scale_cdischarge_fun(ConverterContext& ctx, double value) {
    return format_bounded(20, "%.3f", value * ctx.state().openups.cdischarge_scale);
}

// Maps a reading, multiplied by 100, onto the thermistor table and interpolates linearly between
// the two neighbouring 5-degree points.
std::optional<std::string> openups_temperature_fun(ConverterContext&, double value) {
    double scaled = value * 100;
    // Out-of-range readings (negative or huge) clamp to the ends of the table.
    if (!(scaled > 49)) return format_bounded(20, "%d", -40);
    // 972 is the last table entry, so any value at or above it reads as 125. This bound also keeps
    // i + 1 inside the table in the loop below.
    if (scaled >= 972) return format_bounded(20, "%d", 125);
    auto r = static_cast<unsigned>(scaled);
    // Truncation can bring a value just above 49, such as 49.5, down to 49, which is again the
    // lowest point.
    if (r <= 49) return format_bounded(20, "%d", -40);
    std::size_t i = 0;
    while (i + 1 < std::size(thermistor) && thermistor[i + 1] <= r) ++i;
    // Converts the table index to degrees: index 6 gives 6 * 5 - 40 = -10.
    int base = static_cast<int>(i) * 5 - 40;
    // An exact table hit prints a whole number of degrees with no fraction.
    if (thermistor[i] == r) return format_bounded(20, "%d", base);
    // Fraction of the 5-degree step. For r = 200, (200 - 195) * 5 / (233 - 195) = 25 / 38, about
    // 0.66, so the result prints as -9.34.
    double step = static_cast<double>(r - thermistor[i]) * 5 / (thermistor[i + 1] - thermistor[i]);
    return format_bounded(20, "%.2f", step + base);
}

}  // namespace ambrix_driver
