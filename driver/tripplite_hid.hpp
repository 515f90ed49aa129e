/*
 * Declares the Tripp Lite tables defined in tripplite_hid.cpp: its usage names, the list of usage
 * tables, the variable mapping and five converter tables. It also declares the converter functions
 * that those single-row tables call.
 */
#pragma once
// Tripp Lite subdriver tables.

#include "hid_types.hpp"

namespace ambrix_driver {

extern const usage_table_t tripplite_usage_lkp;
// Holds the Tripp Lite names first, then the generic hid_usage_lkp names.
extern const usage_tables_t tripplite_utab;
extern const mapping_table_t tripplite_hid2var;

// Scaled by the per-model factors the USB id fix-ups set.
extern const lookup_table_t tripplite_iovolt;
extern const lookup_table_t tripplite_iofreq;
extern const lookup_table_t tripplite_ioamp;
extern const lookup_table_t tripplite_battvolt;
extern const lookup_table_t tripplite_chemistry;

std::optional<std::string> tripplite_iovolt_fun(ConverterContext& ctx, double value);
std::optional<std::string> tripplite_iofreq_fun(ConverterContext& ctx, double value);
std::optional<std::string> tripplite_ioamp_fun(ConverterContext& ctx, double value);
std::optional<std::string> tripplite_battvolt_fun(ConverterContext& ctx, double value);
std::optional<std::string> tripplite_chemistry_fun(ConverterContext& ctx, double value);

}  // namespace ambrix_driver
