/*
 * Declares the CyberPower mapping table, its usage-table list, and the two battery converters with
 * the lookup tables that route values to them.
 */
#pragma once
// CyberPower subdriver tables.

#include "hid_types.hpp"

namespace ambrix_driver {

extern const usage_table_t cps_usage_lkp;  // empty
extern const usage_tables_t cps_utab;
extern const mapping_table_t cps_hid2var;

extern const lookup_table_t cps_battcharge;
extern const lookup_table_t cps_battvolt;

std::optional<std::string> cps_battcharge_fun(ConverterContext& ctx, double value);
std::optional<std::string> cps_battvolt_fun(ConverterContext& ctx, double value);

}  // namespace ambrix_driver
