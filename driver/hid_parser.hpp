#pragma once
// HID report descriptor parser: turns the item stream into a flat table of
// report fields with their usage paths, and reads and writes field bits.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace ambrix_driver {

inline constexpr std::size_t kMaxPathNodes = 10;
inline constexpr std::size_t kMaxItems = 500;
inline constexpr std::size_t kMaxUsageStack = 50;
inline constexpr std::size_t kMaxReportDescSize = 6144;

// Main item types.
inline constexpr std::uint8_t ITEM_INPUT = 0x80;
inline constexpr std::uint8_t ITEM_OUTPUT = 0x90;
inline constexpr std::uint8_t ITEM_FEATURE = 0xB0;

// Node of a usage path: page << 16 | id, or 0x00FF0000 + n for the n-th
// vendor-typed collection.
struct HIDPath {
    std::uint8_t Size = 0;
    std::array<std::uint32_t, kMaxPathNodes> Node{};
    bool operator==(const HIDPath& o) const;
};

// One report field.
struct HIDData {
    HIDPath Path;
    std::uint8_t ReportID = 0;
    std::uint32_t Offset = 0;  // bit offset after the report-id byte
    std::uint8_t Size = 0;     // bits
    std::uint8_t Type = 0;     // ITEM_INPUT, ITEM_OUTPUT or ITEM_FEATURE
    std::uint8_t Attribute = 0;
    std::int64_t Unit = 0;
    std::int8_t UnitExp = 0;
    std::int64_t LogMin = 0, LogMax = 0, PhyMin = 0, PhyMax = 0;
    bool have_PhyMin = false, have_PhyMax = false;
};

struct HIDDesc {
    std::vector<HIDData> items;  // descriptor order
    // Data length in bytes of each report, without the report-id byte.
    std::array<std::size_t, 256> replen{};
};

// Nothing when no field was found (or memory ran out).
std::unique_ptr<HIDDesc> parse_report_desc(std::span<const std::uint8_t> bytes);

// First item of the type whose path starts with the given path.
HIDData* find_object_with_path(HIDDesc& desc, const HIDPath& path, std::uint8_t type);
// First item of the report whose last path node is the given node.
HIDData* find_object_with_id_node(HIDDesc& desc, std::uint8_t report_id, std::uint32_t node);

// The logical value of a field in a report buffer (byte 0: report id). At most
// 64 bits are read; bits outside the buffer read as 0.
std::int64_t GetValue(std::span<const std::uint8_t> buf, const HIDData& item);
// Writes the low bits of value into the field, leaving other bits alone.
void SetValue(const HIDData& item, std::span<std::uint8_t> buf, std::int64_t value);

}  // namespace ambrix_driver
