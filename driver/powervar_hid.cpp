// Powervar subdriver: mapping table.

#include "powervar_hid.hpp"

#include "usage_tables.hpp"

namespace ambrix_driver {

namespace {

// The only vendor usage name, with its 32-bit code; it is reachable through powervar_utab together
// with the common names.
constexpr usage_name_row_t powervar_usage_rows[] = {
    {"POWERVAR1", 0xFF000001},
};

}  // namespace

// Wraps the row array for export.
const usage_table_t powervar_usage_lkp{powervar_usage_rows};

namespace {

// The vendor table is listed ahead of the common hid_usage_lkp.
constexpr const usage_table_t* powervar_utab_list[] = {&powervar_usage_lkp, &hid_usage_lkp};

// Rows are written out in full: variable name, row flags, text length, HID path, format, walk
// flags and lookup table. battery.type is a string row read through stringid_conversion. The BOOL
// rows have no format and only a status lookup, and of them only ACPresent, Discharging and
// Charging carry WALK_QUICK_POLL. InternalFailure and Good both use yes_no_info.
constexpr mapping_row_t powervar_rows[] = {
    {"battery.type", ROW_STRING, TEXT_ROW_LEN, "UPS.PowerSummary.iDeviceChemistry", "%s", 0,
     &stringid_conversion},
    {"battery.charge", 0, 0, "UPS.PowerSummary.RemainingCapacity", "%.0f", 0, nullptr},
    {"battery.capacity", 0, 0, "UPS.PowerSummary.FullChargeCapacity", "%.0f", 0, nullptr},
    {"battery.runtime", 0, 0, "UPS.PowerSummary.RuntimeToEmpty", "%.0f", 0, nullptr},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.ACPresent", nullptr, WALK_QUICK_POLL,
     &online_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.Discharging", nullptr, WALK_QUICK_POLL,
     &discharging_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.Charging", nullptr, WALK_QUICK_POLL,
     &charging_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.ShutdownImminent", nullptr, 0,
     &shutdownimm_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.BelowRemainingCapacityLimit", nullptr, 0,
     &lowbatt_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.Overload", nullptr, 0, &overload_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.NeedReplacement", nullptr, 0, &replacebatt_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.RemainingTimeLimitExpired", nullptr, 0,
     &timelimitexpired_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.InternalFailure", nullptr, 0, &yes_no_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.Good", nullptr, 0, &yes_no_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.OverTemperature", nullptr, 0, &overheat_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.FullyCharged", nullptr, 0, &fullycharged_info},
    {"BOOL", 0, 0, "UPS.PowerSummary.PresentStatus.FullyDischarged", nullptr, 0, &depleted_info},
};

}  // namespace

// Exported under the names declared in powervar_hid.hpp.
const usage_tables_t powervar_utab{powervar_utab_list};
const mapping_table_t powervar_hid2var{powervar_rows};

}  // namespace ambrix_driver
