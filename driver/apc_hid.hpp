/*
 * Declares the APC usage names, usage table list and mapping table built in apc_hid.cpp. It also
 * declares the lookup tables those rows use and the pair of functions that convert dates between
 * BCD readings and YYYY/MM/DD text.
 */
#pragma once
// APC subdriver tables.

#include "hid_types.hpp"

namespace ambrix_driver {

extern const usage_table_t apc_usage_lkp;
extern const usage_tables_t apc_utab;
extern const mapping_table_t apc_hid2var;

extern const lookup_table_t apc_sensitivity_info;
extern const lookup_table_t apc_linefailcause_vrange_info;
extern const lookup_table_t apc_linefailcause_frange_info;
extern const lookup_table_t apcstatusflag_info;
extern const lookup_table_t apc_date_conversion;

// Three BCD bytes: month (bits 23..16), day (15..8), two-digit year (7..0).
std::optional<std::string> apc_date_conversion_fun(ConverterContext& ctx, double value);
// Inverse of apc_date_conversion_fun. It returns 0, the "not set" value, for a missing text, an
// unreadable one, or a year outside 1970..2069.
std::optional<double> apc_date_conversion_reverse(ConverterContext& ctx,
                                                  std::optional<std::string_view> text);

}  // namespace ambrix_driver
