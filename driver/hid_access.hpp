#pragma once
// Report buffers and field values: reading and writing HID fields through the
// communication driver, with the logical/physical/engineering conversions, and
// the dotted usage-path texts of the mapping tables.

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "hid_parser.hpp"
#include "hid_types.hpp"

namespace ambrix_driver {

class CommDriver;
class DeviceHandle;

// Driver-wide values that claims and per-device fix-ups change, and that the
// report access and the core read.
struct DriverSettings {
    bool use_interrupt_pipe = true;
    bool interrupt_only = false;     // values only from interrupt reports, paths among Input fields
    std::size_t interrupt_size = 0;  // length of interrupt reads; 0: the default
    bool max_report_size = false;    // request 8 bytes for every report
    SubdriverState sub;
};

// One cached buffer per report id that some field uses.
class ReportBuffer {
  public:
    struct Entry {
        std::time_t ts = 0;              // last fill, whole seconds; 0 never filled
        std::size_t len = 0;             // report length with its id byte; 0: no such report
        std::vector<std::uint8_t> data;  // at least len bytes and at least 8
    };
    std::array<Entry, 256> reports;

    Entry* find(std::uint8_t id) { return reports[id].len ? &reports[id] : nullptr; }
    const Entry* find(std::uint8_t id) const { return reports[id].len ? &reports[id] : nullptr; }
};

// Nothing when out of memory.
std::unique_ptr<ReportBuffer> new_report_buffer(const HIDDesc& desc);

// What the report access works on; the core holds one.
struct HidContext {
    CommDriver* comm = nullptr;
    HIDDesc* desc = nullptr;
    ReportBuffer* reports = nullptr;
    DriverSettings* settings = nullptr;
    Clock* clock = &system_clock();
    int interrupt_timeout_ms = DriverTimings{}.interrupt_timeout_ms;
};

// Usage path text <-> HIDPath. string_to_path is fatal for a path of more than
// ten nodes.
int string_to_path(std::string_view text, HIDPath& path, usage_tables_t utab);
std::string hid_get_data_item(const HIDData& item, usage_tables_t utab);
const char* HIDDataType(const HIDData& item);

int get_unit_expo(const HIDData& item);
double exponent(double base, int exp);
// Whether the field's physical range is used to scale its logical values.
bool has_physical_range(const HIDData& item);
// Toward zero, saturating at the 64-bit limits; NaN gives 0.
std::int64_t truncate_to_int64(double value);

HIDData* hid_get_item_data(HidContext& ctx, std::string_view path, usage_tables_t utab);
// 1 on success, else 0 or a negative transfer error.
int hid_get_data_value(HidContext& ctx, DeviceHandle* h, const HIDData* item, double& value,
                       std::time_t age);
int hid_get_item_value(HidContext& ctx, DeviceHandle* h, std::string_view path, double& value,
                       usage_tables_t utab);
int hid_set_data_value(HidContext& ctx, DeviceHandle* h, const HIDData* item, double value);
// Nothing for an index of 256 or more; an empty text when it cannot be read. The
// text holds at most size - 1 characters.
std::optional<std::string> hid_get_index_string(HidContext& ctx, DeviceHandle* h,
                                                std::int64_t index, std::size_t size);
std::string hid_get_item_string(HidContext& ctx, DeviceHandle* h, std::string_view path,
                                std::size_t size, usage_tables_t utab);
// Reads one interrupt report and lists its input fields (at most capacity).
// Answers their number, 0, or a negative transfer error.
int hid_get_events(HidContext& ctx, DeviceHandle* h, std::vector<HIDData*>& out,
                   std::size_t capacity);

}  // namespace ambrix_driver
