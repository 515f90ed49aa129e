#pragma once
// Tables shared by all subdrivers: the standard usage names of the Power Device and
// Battery System pages, the generic value/text tables used by status rows, and the
// built-in converter records.

#include <cstddef>
#include <string>

#include "hid_types.hpp"

namespace ambrix_driver {

// Usage names of pages 0x84 (Power Device) and 0x85 (Battery System).
extern const usage_table_t hid_usage_lkp;

// Generic value/text tables.
extern const lookup_table_t on_off_info;
extern const lookup_table_t yes_no_info;
extern const lookup_table_t beeper_info;
extern const lookup_table_t test_read_info;

// Status tables of "BOOL" rows: the text names the status bit to set ("!" to clear).
extern const lookup_table_t online_info;
extern const lookup_table_t discharging_info;
extern const lookup_table_t charging_info;
extern const lookup_table_t lowbatt_info;
extern const lookup_table_t overload_info;
extern const lookup_table_t replacebatt_info;
extern const lookup_table_t trim_info;
extern const lookup_table_t boost_info;
extern const lookup_table_t bypass_auto_info;
extern const lookup_table_t bypass_manual_info;
extern const lookup_table_t off_info;
extern const lookup_table_t overheat_info;
extern const lookup_table_t shutdownimm_info;
extern const lookup_table_t awaitingpower_info;
extern const lookup_table_t commfault_info;
extern const lookup_table_t timelimitexpired_info;
extern const lookup_table_t battvoltlo_info;
extern const lookup_table_t battvolthi_info;
extern const lookup_table_t chargerfail_info;
extern const lookup_table_t fanfail_info;
extern const lookup_table_t fullycharged_info;
extern const lookup_table_t depleted_info;
extern const lookup_table_t nobattery_info;
extern const lookup_table_t vrange_info;
extern const lookup_table_t frange_info;

// Built-in converter records.
extern const lookup_table_t kelvin_celsius_conversion;
extern const lookup_table_t divide_by_10_conversion;
extern const lookup_table_t divide_by_100_conversion;
extern const lookup_table_t stringid_conversion;
extern const lookup_table_t date_conversion;

std::optional<std::string> kelvin_celsius_conversion_fun(ConverterContext& ctx, double value);
std::optional<std::string> divide_by_10_conversion_fun(ConverterContext& ctx, double value);
std::optional<std::string> divide_by_100_conversion_fun(ConverterContext& ctx, double value);
std::optional<std::string> stringid_conversion_fun(ConverterContext& ctx, double value);
std::optional<std::string> date_conversion_fun(ConverterContext& ctx, double value);
std::optional<double> date_conversion_reverse(ConverterContext& ctx,
                                              std::optional<std::string_view> text);

// printf into a buffer of `size` bytes, as converters with fixed text buffers do: the
// result is cut to size - 1 characters.
std::string format_bounded(std::size_t size, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The text of a variable read as a number; nullopt when the variable is missing or its
// text is not a number (so a missing value is never taken for 0).
std::optional<double> var_number(const ConverterContext& ctx, std::string_view name);

// A status-bit converter's answer: the bit name, or "!" and the name when the bit is clear.
std::string flag_text(bool set, const char* name);
// A value read as a whole number of bit flags (toward zero).
long as_long(double value);

// Row builders for the mapping tables, so each table reads as a list of what the row is.
namespace rows {

// Plain numeric row formatted with fmt.
constexpr mapping_row_t var(const char* name, const char* path, const char* fmt,
                            std::uint64_t walk = 0) {
    return {name, 0, 0, path, fmt, walk, nullptr};
}
// Writable plain row, re-read after writes. Its value is a formatted number.
constexpr mapping_row_t rw(const char* name, const char* path, const char* fmt,
                           std::uint64_t walk = WALK_SEMI_STATIC) {
    return {name, ROW_RW | ROW_NUMBER, 0, path, fmt, walk, nullptr};
}
// Row through a value table or converter record.
constexpr mapping_row_t conv(const char* name, const char* path, const lookup_table_t& table,
                             std::uint64_t walk = 0, int flags = 0, int len = 0) {
    return {name, flags, len, path, "%s", walk, &table};
}
// Read-only row through a value table or converter record that publishes words, so the
// variable is flagged as text. `len` is the longest text it is expected to give.
constexpr mapping_row_t text(const char* name, const char* path, const lookup_table_t& table,
                             std::uint64_t walk = 0, int len = TEXT_ROW_LEN) {
    return {name, ROW_STRING, len, path, "%s", walk, &table};
}
// Driver-held value with its default text; by default a writable number (a delay).
constexpr mapping_row_t absent(const char* name, const char* path, const char* dflt,
                               int flags = ROW_RW | ROW_NUMBER, int len = 0) {
    return {name, flags, len, path, dflt, WALK_ABSENT, nullptr};
}
// Boolean status field.
constexpr mapping_row_t status(const char* path, const lookup_table_t& table,
                               std::uint64_t walk = 0) {
    return {"BOOL", 0, 0, path, nullptr, walk, &table};
}
// Alarm field: the table's text is appended to the alarm list.
constexpr mapping_row_t alarm(const char* path, const lookup_table_t& table) {
    return {"ups.alarm", 0, 0, path, nullptr, 0, &table};
}
// Instant command with its default argument (null: none).
constexpr mapping_row_t cmd(const char* name, const char* path, const char* arg,
                            const lookup_table_t* table = nullptr) {
    return {name, 0, 0, path, arg, WALK_COMMAND, table};
}

}  // namespace rows

}  // namespace ambrix_driver
