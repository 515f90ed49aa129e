/*
 * Declares the MGE and Eaton subdriver's data: a usage-name table, a list of usage tables, a
 * mapping table from HID paths to variables, many lookup tables, the converter functions behind
 * some of them, and a product/model name table. Functions ending in _fun turn a raw numeric report
 * value into optional text. Functions ending in _nuf run the other way, from optional text to an
 * optional number. Each converter receives a ConverterContext, through which it can reach shared
 * driver state. mge_model_text is the declared entry point that searches the model table.
 */
#pragma once
// MGE / Eaton subdriver tables, converters and model names.

#include <span>
#include <string>
#include <string_view>

#include "hid_types.hpp"

namespace ambrix_driver {

// Vendor usage names, the list of tables used to resolve HID paths, and the mapping from HID paths
// to driver variables for this subdriver.
extern const usage_table_t mge_usage_lkp;
extern const usage_tables_t mge_utab;
extern const mapping_table_t mge_hid2var;

// Value/text tables.
extern const lookup_table_t mge_onbatt_info;
extern const lookup_table_t mge_sensitivity_info;
extern const lookup_table_t mge_upstype_conversion;
extern const lookup_table_t eaton_enable_disable_info;
extern const lookup_table_t mge_short_circuit;
extern const lookup_table_t mge_inverter_voltlo;
extern const lookup_table_t mge_inverter_volthi;
extern const lookup_table_t mge_config_failure;
extern const lookup_table_t mge_wiring_fault;
extern const lookup_table_t mge_emergency_stop;

// Converter records.
extern const lookup_table_t eaton_check_country_info;
extern const lookup_table_t mge_battery_capacity;
extern const lookup_table_t mge_battery_voltage;
extern const lookup_table_t mge_battery_voltage_nominal;
extern const lookup_table_t mge_powerfactor_conversion;
extern const lookup_table_t mge_time_conversion;
extern const lookup_table_t mge_date_conversion;
extern const lookup_table_t eaton_abm_enabled_info;
extern const lookup_table_t eaton_abm_status_info;
extern const lookup_table_t eaton_charging_info;
extern const lookup_table_t eaton_discharging_info;
extern const lookup_table_t eaton_abm_chrg_dischrg_info;
extern const lookup_table_t eaton_converter_online_info;
extern const lookup_table_t eaton_compute_realpower_info;
extern const lookup_table_t pegasus_yes_no_info;
extern const lookup_table_t pegasus_threshold_info;
extern const lookup_table_t nominal_output_voltage_info;

// Each of these takes the raw report value and the converter context and returns text, or an empty
// optional when it produces none.
std::optional<std::string> eaton_check_country_fun(ConverterContext& ctx, double value);
std::optional<std::string> mge_battery_capacity_fun(ConverterContext& ctx, double value);
std::optional<std::string> mge_battery_voltage_fun(ConverterContext& ctx, double value);
std::optional<std::string> mge_battery_voltage_nominal_fun(ConverterContext& ctx, double value);
std::optional<std::string> mge_powerfactor_conversion_fun(ConverterContext& ctx, double value);
std::optional<std::string> mge_time_conversion_fun(ConverterContext& ctx, double value);
// Takes text that may be absent and returns the number it stands for, or an empty optional.
std::optional<double> mge_time_conversion_nuf(ConverterContext& ctx,
                                              std::optional<std::string_view> text);
std::optional<std::string> mge_date_conversion_fun(ConverterContext& ctx, double value);
std::optional<double> mge_date_conversion_nuf(ConverterContext& ctx,
                                              std::optional<std::string_view> text);
std::optional<std::string> eaton_abm_enabled_fun(ConverterContext& ctx, double value);
std::optional<std::string> eaton_abm_status_fun(ConverterContext& ctx, double value);
std::optional<std::string> eaton_abm_check_chrg_fun(ConverterContext& ctx, double value);
std::optional<std::string> eaton_abm_check_dischrg_fun(ConverterContext& ctx, double value);
std::optional<std::string> eaton_abm_chrg_dischrg_fun(ConverterContext& ctx, double value);
std::optional<std::string> eaton_converter_online_fun(ConverterContext& ctx, double value);
std::optional<std::string> eaton_compute_realpower_fun(ConverterContext& ctx, double value);
std::optional<std::string> pegasus_yes_no_info_fun(ConverterContext& ctx, double value);
std::optional<double> pegasus_yes_no_info_nuf(ConverterContext& ctx,
                                              std::optional<std::string_view> text);
std::optional<std::string> eaton_check_pegasus_fun(ConverterContext& ctx, double value);
std::optional<std::string> nominal_output_voltage_fun(ConverterContext& ctx, double value);

// Product/model pairs with their model class and display name.
struct mge_model_name_t {
    // Compared for exact equality with the product name passed to mge_model_text, together with
    // the model field below.
    const char* product;
    const char* model;
    // Model class, stored into MgeState when this row is the first to match both names.
    std::uint32_t type;
    const char* display;  // null: "<product> <model>"
};

// Searched from the start, so when two rows match the same product and model, the earlier row wins
// and its type and display name are used.
extern const std::span<const mge_model_name_t> mge_model_names;

// Model text for a product name and model name: the display name of the first row that
// matches both exactly, else "<product> <model>" (at most 511 characters). A matching row
// also sets the model class in `mge`.
std::string mge_model_text(MgeState& mge, std::string_view product, std::string_view model);

}  // namespace ambrix_driver
