/*
 * Declares the Belkin and Liebert subdriver tables: a usage-name table, the list of usage tables,
 * the mapping table from HID paths to driver variables, and lookup tables that convert raw report
 * values. Most of the lookup tables pair by name with a converter function declared further down.
 * Each converter has the same shape as the CyberPower and Delta converters: it takes the shared
 * ConverterContext and the raw value, and returns text or nothing.
 */
#pragma once
// Belkin / Liebert subdriver tables.

#include "hid_types.hpp"

namespace ambrix_driver {

// The usage-name table, the usage-table list and the HID-to-variable mapping table are the three
// tables a subdriver exposes, as the CyberPower and Delta headers also do.
extern const usage_table_t belkin_usage_lkp;
extern const usage_tables_t belkin_utab;
extern const mapping_table_t belkin_hid2var;

// No converter function is declared for this table, unlike the other lookup tables in this header.
extern const lookup_table_t belkin_test_info;

// Converter records.
extern const lookup_table_t liebert_online_info;
extern const lookup_table_t liebert_discharging_info;
extern const lookup_table_t liebert_charging_info;
extern const lookup_table_t liebert_lowbatt_info;
extern const lookup_table_t liebert_replacebatt_info;
extern const lookup_table_t liebert_shutdownimm_info;
// The Belkin conversion records; each pairs by name with a *_conversion_fun declared below.
extern const lookup_table_t belkin_online_conversion;
extern const lookup_table_t belkin_lowbatt_conversion;
extern const lookup_table_t belkin_overload_conversion;
extern const lookup_table_t belkin_overheat_conversion;
extern const lookup_table_t belkin_depleted_conversion;
extern const lookup_table_t belkin_commfault_conversion;
extern const lookup_table_t belkin_replacebatt_conversion;
extern const lookup_table_t belkin_awaitingpower_conversion;
extern const lookup_table_t belkin_upstype_conversion;
extern const lookup_table_t belkin_sensitivity_conversion;
extern const lookup_table_t belkin_firmware_conversion;
extern const lookup_table_t liebert_config_voltage_info;
extern const lookup_table_t liebert_line_voltage_info;

// Converters share one signature: ConverterContext gives access to the driver state and to
// logging, value is the raw report value, and an empty optional means no text results.
std::optional<std::string> liebert_online_fun(ConverterContext& ctx, double value);
std::optional<std::string> liebert_discharging_fun(ConverterContext& ctx, double value);
std::optional<std::string> liebert_charging_fun(ConverterContext& ctx, double value);
std::optional<std::string> liebert_lowbatt_fun(ConverterContext& ctx, double value);
std::optional<std::string> liebert_replacebatt_fun(ConverterContext& ctx, double value);
std::optional<std::string> liebert_shutdownimm_fun(ConverterContext& ctx, double value);
std::optional<std::string> belkin_online_conversion_fun(ConverterContext& ctx, double value);
std::optional<std::string> belkin_lowbatt_conversion_fun(ConverterContext& ctx, double value);
std::optional<std::string> belkin_overload_conversion_fun(ConverterContext& ctx, double value);
std::optional<std::string> belkin_overheat_conversion_fun(ConverterContext& ctx, double value);
std::optional<std::string> belkin_depleted_conversion_fun(ConverterContext& ctx, double value);
std::optional<std::string> belkin_commfault_conversion_fun(ConverterContext& ctx, double value);
std::optional<std::string> belkin_replacebatt_conversion_fun(ConverterContext& ctx, double value);
std::optional<std::string> belkin_awaitingpower_conversion_fun(ConverterContext& ctx, double value);
std::optional<std::string> belkin_upstype_conversion_fun(ConverterContext& ctx, double value);
std::optional<std::string> belkin_sensitivity_conversion_fun(ConverterContext& ctx, double value);
std::optional<std::string> belkin_firmware_conversion_fun(ConverterContext& ctx, double value);
// Learn the voltage exponent of Liebert units from the values they report.
std::optional<std::string> liebert_config_voltage_fun(ConverterContext& ctx, double value);
std::optional<std::string> liebert_line_voltage_fun(ConverterContext& ctx, double value);

}  // namespace ambrix_driver
