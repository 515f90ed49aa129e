#pragma once
// Phoenixtec/Liebert subdriver tables.

#include "hid_types.hpp"

namespace ambrix_driver {

extern const usage_table_t liebert_usage_lkp;
extern const usage_tables_t liebert_utab;
extern const mapping_table_t liebert_hid2var;

}  // namespace ambrix_driver
