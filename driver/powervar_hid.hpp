#pragma once
// Powervar subdriver tables.

#include "hid_types.hpp"

namespace ambrix_driver {

extern const usage_table_t powervar_usage_lkp;
extern const usage_tables_t powervar_utab;
extern const mapping_table_t powervar_hid2var;

}  // namespace ambrix_driver
