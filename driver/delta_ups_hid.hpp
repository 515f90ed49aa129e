/*
 * Declarations of the Delta UPS subdriver's usage-name table, usage-table list, HID-to-variable
 * mapping, three lookup tables and one converter function.
 */
#pragma once
// Delta UPS subdriver tables.

#include "hid_types.hpp"

namespace ambrix_driver {

extern const usage_table_t delta_ups_usage_lkp;
extern const usage_tables_t delta_ups_utab;
extern const mapping_table_t delta_ups_hid2var;

extern const lookup_table_t delta_ups_output_source_info;
extern const lookup_table_t delta_ups_sensitivity_info;
extern const lookup_table_t delta_ups_type_info;

std::optional<std::string> delta_ups_type_fun(ConverterContext& ctx, double value);

}  // namespace ambrix_driver
