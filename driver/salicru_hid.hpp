#pragma once
// Salicru subdriver tables.

#include "hid_types.hpp"

namespace ambrix_driver {

extern const usage_table_t salicru_usage_lkp;  // empty
extern const usage_tables_t salicru_utab;
extern const mapping_table_t salicru_hid2var;

}  // namespace ambrix_driver
