#pragma once
// iDowell subdriver tables.

#include "hid_types.hpp"

namespace ambrix_driver {

extern const usage_table_t idowell_usage_lkp;
extern const usage_tables_t idowell_utab;
extern const mapping_table_t idowell_hid2var;

}  // namespace ambrix_driver
