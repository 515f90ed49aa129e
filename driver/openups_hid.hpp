/*
 * Declares the openUPS subdriver's data: its usage-name table, the list of usage tables it
 * searches, its HID-path-to-variable mapping, lookup tables for status flags, input and output
 * readings, charge values and temperature, and the matching converter functions. Each converter
 * takes a ConverterContext and one raw report value and answers optional text, where an empty
 * result means no text was produced.
 */
#pragma once
// openUPS subdriver tables.

#include "hid_types.hpp"

namespace ambrix_driver {

extern const usage_table_t openups_usage_lkp;
extern const usage_tables_t openups_utab;
extern const mapping_table_t openups_hid2var;

extern const lookup_table_t openups_charging_info;
extern const lookup_table_t openups_discharging_info;
extern const lookup_table_t openups_online_info;
extern const lookup_table_t openups_nobattery_info;
extern const lookup_table_t openups_off_info;
extern const lookup_table_t openups_vin_info;
extern const lookup_table_t openups_vout_info;
extern const lookup_table_t openups_ccharge_info;
extern const lookup_table_t openups_cdischarge_info;
extern const lookup_table_t openups_temperature_info;

// All ten converters share one signature, taking the context and the raw value, so each fits the
// converter slot of a lookup row.
std::optional<std::string> openups_charging_fun(ConverterContext& ctx, double value);
std::optional<std::string> openups_discharging_fun(ConverterContext& ctx, double value);
std::optional<std::string> openups_online_fun(ConverterContext& ctx, double value);
std::optional<std::string> openups_nobattery_fun(ConverterContext& ctx, double value);
std::optional<std::string> openups_off_fun(ConverterContext& ctx, double value);
std::optional<std::string> openups_scale_vin_fun(ConverterContext& ctx, double value);
std::optional<std::string> openups_scale_vout_fun(ConverterContext& ctx, double value);
std::optional<std::string> openups_scale_ccharge_fun(ConverterContext& ctx, double value);
std::optional<std::string> openups_scale_cdischarge_fun(ConverterContext& ctx, double value);
// Thermistor reading to degrees Celsius.
std::optional<std::string> openups_temperature_fun(ConverterContext& ctx, double value);

}  // namespace ambrix_driver
