#pragma once
// The flat reader interface in front of the driver: open the first suitable UPS
// once per process, poll it, copy out its variables and instant commands, run
// commands, set variables, and list the USB devices on the bus. Every call into
// the driver is guarded, so a fatal driver error becomes a result code.

#include <cstddef>
#include <cstdint>

namespace ambrix_driver {

inline constexpr int READER_OK = 1;
inline constexpr int READER_NOT_FOUND = 2;
inline constexpr int READER_NOT_OPEN = 3;
inline constexpr int READER_IO = 4;
inline constexpr int READER_PARSE = 5;
inline constexpr int READER_BAD_ARG = 6;
inline constexpr int READER_ALREADY_OPEN = 7;
inline constexpr int READER_STALE = 8;

struct reader_handle;

inline constexpr std::size_t READER_VALUES = 9;
// Order of reader_status values: ups.load, battery.charge, battery.runtime,
// input.voltage, output.voltage, battery.voltage, input.frequency,
// output.frequency, ups.temperature.
struct reader_status {
    std::uint32_t status_flags;
    std::int32_t status_valid;
    double values[READER_VALUES];
    std::int32_t valid[READER_VALUES];
};

struct reader_var {
    char name[64];
    char value[128];
    std::int32_t rw;
    std::int32_t numeric;
};

struct reader_device {
    char vendor_id[5];
    char product_id[5];
    char path[64];
    char serial[64];
    char manufacturer[64];
    char product[64];
};

// Status token bits of reader_status.status_flags.
inline constexpr std::uint32_t READER_STATUS_OL = 1u << 0, READER_STATUS_OB = 1u << 1,
                               READER_STATUS_LB = 1u << 2, READER_STATUS_HB = 1u << 3,
                               READER_STATUS_RB = 1u << 4, READER_STATUS_CHRG = 1u << 5,
                               READER_STATUS_DISCHRG = 1u << 6, READER_STATUS_BYPASS = 1u << 7,
                               READER_STATUS_CAL = 1u << 8, READER_STATUS_OFF = 1u << 9,
                               READER_STATUS_OVER = 1u << 10, READER_STATUS_TRIM = 1u << 11,
                               READER_STATUS_BOOST = 1u << 12, READER_STATUS_FSD = 1u << 13,
                               READER_STATUS_ALARM = 1u << 14;

reader_handle* reader_open(const char* port, int* code);
int reader_poll(reader_handle* h, reader_status* st);
void reader_close(reader_handle* h);
int reader_list_instcmds(reader_handle* h, char*** out, std::size_t* count);
void reader_free_instcmds(char** list, std::size_t count);
int reader_enumerate_vars(reader_handle* h, reader_var** out, std::size_t* count);
void reader_free_vars(reader_var* list, std::size_t count);
int reader_instcmd(reader_handle* h, const char* name);
int reader_setvar(reader_handle* h, const char* name, const char* value);
int reader_scan(reader_device** out, std::size_t* count);
// The USB device the open handle's driver is connected to, filled as
// reader_scan fills its entries; code 2 when it is not on the bus now.
int reader_device_info(reader_handle* h, reader_device* out);
void reader_free_scan(reader_device* list);

// Space- or tab-separated status tokens to status bits (ASCII case ignored).
std::uint32_t parse_status_flags(const char* text);
// Hexadecimal ids equal ignoring leading zeros and case; false for a none text.
bool hex4_eq(const char* a, const char* b);

}  // namespace ambrix_driver
