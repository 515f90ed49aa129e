#pragma once
// Row types of the subdriver tables (usage names, value lookups, converters, mapping rows)
// and the narrow interface through which converters see the driver.
//
// All tables are const data. The core keeps whatever it learns about a row on a device
// (the report field a mapping row is bound to) beside the table, indexed like the table,
// so the tables themselves never change and tests can walk them freely.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ambrix_driver {

// ---------------------------------------------------------------------------------------
// Usage-name tables

// One name usable as an element of a HID path. usage: page in the high 16 bits, id in
// the low 16 bits. Names are matched ignoring ASCII case.
struct usage_name_row_t {
    const char* name;
    std::uint32_t usage;
};

using usage_table_t = std::span<const usage_name_row_t>;

// The tables a subdriver searches, in order: its own table first, then hid_usage_lkp.
using usage_tables_t = std::span<const usage_table_t* const>;

// ---------------------------------------------------------------------------------------
// Converters

class ConverterContext;

// Value read from the device -> text to publish; nullopt: no value to give (the variable
// keeps its previous text).
using convert_fun_t = std::optional<std::string> (*)(ConverterContext& ctx, double value);

// Text to write -> value for the device; text is nullopt when a command row has no default
// argument. nullopt result: the text is refused and nothing may be written to the device.
using convert_nuf_t = std::optional<double> (*)(ConverterContext& ctx,
                                                std::optional<std::string_view> text);

// One row of a value/text table or of a converter record.
struct lookup_row_t {
    std::int64_t hid_value;
    const char* text_value;  // null only in the leading row of a converter record
    convert_fun_t fun = nullptr;
    convert_nuf_t nuf = nullptr;
};

// A value/text table, or a converter record when its first row has fun or nuf set. A
// converter record's first row is {0, nullptr, fun, nuf}; its further rows (if any) are the
// values to enumerate and, when nuf is null, the text-to-value table for writes. A row whose
// text_value is null is never matched by value or by text.
using lookup_table_t = std::span<const lookup_row_t>;

// ---------------------------------------------------------------------------------------
// Mapping rows

// info_flags: variable flags given to the published variable (same bits as the variable
// tree's RW / STRING / NUMBER flags, so the core may pass them through unchanged).
inline constexpr int ROW_RW = 1;
inline constexpr int ROW_STRING = 2;
inline constexpr int ROW_NUMBER = 4;
// info_len of a read-only text row: the length of the usual converter text buffer.
inline constexpr int TEXT_ROW_LEN = 20;

// hidflags: when the walk reads a row.
inline constexpr std::uint64_t WALK_STATIC = 2;       // initial walk only
inline constexpr std::uint64_t WALK_SEMI_STATIC = 4;  // initial walk and full walks after a write
inline constexpr std::uint64_t WALK_ABSENT = 8;       // driver-held value, never read
inline constexpr std::uint64_t WALK_QUICK_POLL = 16;  // also read at quick updates
inline constexpr std::uint64_t WALK_COMMAND = 64;     // the row is an instant command
inline constexpr std::uint64_t WALK_ENUM = 128;       // RW row offering its table rows as values

// info_type of a boolean status row and prefix of alarm rows.
inline constexpr std::string_view BOOL_ROW = "BOOL";
inline constexpr std::string_view ALARM_ROW = "ups.alarm";

struct mapping_row_t {
    const char* info_type;   // variable or instant-command name, "BOOL" or "ups.alarm"
    int info_flags;          // ROW_* bits
    int info_len;            // STRING variables: maximum length (the variable's aux value)
    const char* hidpath;     // dotted usage path, may be null
    const char* dfl;         // printf format of the value, default text of absent rows, or default
                             // argument of commands; may be null
    std::uint64_t hidflags;  // WALK_* bits
    const lookup_table_t* hid2info;  // value table or converter record, or null
};

using mapping_table_t = std::span<const mapping_row_t>;

// ---------------------------------------------------------------------------------------
// Driver-wide values shared by claims, fix-ups and converters.
//
// Claims and per-device fix-ups set the scales and flags; converters read them and keep
// their own remembered device facts here. The core owns one instance for the process and
// hands it out through ConverterContext::state(); tests build a fresh one per case.

struct CpsState {
    bool might_need_battery_scale = false;  // set by a fix-up: check the scale once
    bool battery_scale_decided = false;
    double battery_scale = 1.0;
};

struct MgeState {
    std::uint32_t mge_type = 0x200;        // model class from the model-name table
    int advanced_battery_monitoring = -1;  // -1 not yet known, 0 off, other values on
    int country_code = -1;
    std::int64_t nominal_output_voltage = -1;  // first nominal seen, -1 none yet
};

struct TrippliteState {
    double battery_scale = 1.0;
    double io_voltage_scale = 1.0;
    double io_frequency_scale = 1.0;
    double io_current_scale = 1.0;
};

struct OpenupsState {
    double vin_scale = 1.0;
    double vout_scale = 1.0;
    double ccharge_scale = 1.0;
    double cdischarge_scale = 1.0;
};

struct LiebertState {  // Belkin/Liebert voltage exponent correction
    double line_voltage_mult = 1.0;
    double config_voltage_mult = 1.0;
};

struct EverState {  // which report the next address / packet counter read takes
    int address_turn = 1;
    int packets_turn = 1;
};

struct SubdriverState {
    CpsState cps;
    MgeState mge;
    TrippliteState tripplite;
    OpenupsState openups;
    LiebertState liebert;
    EverState ever;
};

// ---------------------------------------------------------------------------------------
// What a converter may see of the driver. The core implements it over its variable tree,
// status bits, report buffer and transport; tests implement it with plain containers.
class ConverterContext {
  public:
    virtual SubdriverState& state() = 0;

    // Published text of a variable, nullopt when it does not exist.
    virtual std::optional<std::string> var_text(std::string_view name) const = 0;
    virtual void delete_var(std::string_view name) = 0;

    // Current status bit set of the core (bit n = row n of its status table).
    virtual std::uint32_t ups_status() const = 0;

    // Cached bytes of a report as last read: byte 0 is the report id, the data follow.
    // Empty when the device has no such report.
    virtual std::span<const std::uint8_t> report_bytes(std::uint8_t report_id) const = 0;

    // USB string descriptor `index`, cut to fit a buffer of `size` bytes (so at most
    // size - 1 characters); nullopt when it cannot be read.
    virtual std::optional<std::string> index_string(std::int64_t index, std::size_t size) = 0;

    // A driver log line that is always written.
    virtual void log(std::string_view line) = 0;
    // A debug line of the given verbosity level (0 is always written).
    virtual void debug(int level, std::string_view line) = 0;

  protected:
    ~ConverterContext() = default;
};

// Status bit numbers used by converters (the core's status table order).
inline constexpr int STATUS_BIT_OFF = 11;

}  // namespace ambrix_driver
