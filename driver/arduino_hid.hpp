#pragma once
// Arduino subdriver tables.

#include "hid_types.hpp"

namespace ambrix_driver {

extern const usage_table_t arduino_usage_lkp;
extern const usage_tables_t arduino_utab;
extern const mapping_table_t arduino_hid2var;

}  // namespace ambrix_driver
