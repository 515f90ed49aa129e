#pragma once
// Ever subdriver tables.

#include "hid_types.hpp"

namespace ambrix_driver {

extern const usage_table_t ever_usage_lkp;
extern const usage_tables_t ever_utab;
extern const mapping_table_t ever_hid2var;

// Converter records; several decode vendor reports byte by byte from the report buffer.
extern const lookup_table_t ever_workmode;
extern const lookup_table_t ever_on_off_info;
extern const lookup_table_t ever_messages;
extern const lookup_table_t ever_alarms;
extern const lookup_table_t ever_ip_address;
extern const lookup_table_t ever_mac_address;
extern const lookup_table_t ever_packets;
extern const lookup_table_t ever_format_version;
extern const lookup_table_t ever_format_hardware;

std::optional<std::string> ever_workmode_fun(ConverterContext& ctx, double value);
std::optional<std::string> ever_on_off_fun(ConverterContext& ctx, double value);
std::optional<std::string> ever_messages_fun(ConverterContext& ctx, double value);
std::optional<std::string> ever_alarms_fun(ConverterContext& ctx, double value);
// Successive calls read reports 0xD3, 0xE6, 0xE7 and 0xE8 in turn (the four address rows
// follow each other in this order in the table).
std::optional<std::string> ever_ip_address_fun(ConverterContext& ctx, double value);
std::optional<std::string> ever_mac_address_fun(ConverterContext& ctx, double value);
// Successive calls read reports 0xD7 to 0xDA in turn.
std::optional<std::string> ever_packets_fun(ConverterContext& ctx, double value);
std::optional<std::string> ever_format_version_fun(ConverterContext& ctx, double value);
std::optional<std::string> ever_format_hardware_fun(ConverterContext& ctx, double value);

}  // namespace ambrix_driver
