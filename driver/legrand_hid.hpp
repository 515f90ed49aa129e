#pragma once
// Legrand subdriver tables.

#include "hid_types.hpp"

namespace ambrix_driver {

extern const usage_table_t legrand_usage_lkp;  // empty
extern const usage_tables_t legrand_utab;
extern const mapping_table_t legrand_hid2var;

// These units report voltages with a wrong unit exponent; the factors undo it.
extern const lookup_table_t legrand_times10M_info;
extern const lookup_table_t legrand_times1M_info;
extern const lookup_table_t legrand_times100k_info;
extern const lookup_table_t legrand_times10_info;

std::optional<std::string> legrand_times10M(ConverterContext& ctx, double value);
std::optional<std::string> legrand_times1M(ConverterContext& ctx, double value);
std::optional<std::string> legrand_times100k(ConverterContext& ctx, double value);
std::optional<std::string> legrand_times10(ConverterContext& ctx, double value);

}  // namespace ambrix_driver
