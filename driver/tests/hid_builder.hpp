#pragma once
// Emits HID report descriptor items, and a small synthetic UPS built with them.

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace ambrix_driver::test {

class DescBuilder {
  public:
    // A short item with an explicit data size (0, 1, 2 or 4 bytes).
    DescBuilder& raw(std::uint8_t tag, std::uint32_t value, int size) {
        std::uint8_t code = size == 0 ? 0 : size == 1 ? 1 : size == 2 ? 2 : 3;
        bytes.push_back(static_cast<std::uint8_t>(tag | code));
        for (int i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        return *this;
    }
    // A short item with the smallest size that holds the signed value.
    DescBuilder& sval(std::uint8_t tag, std::int64_t v) {
        int size = (v >= -128 && v <= 127) ? 1 : (v >= -32768 && v <= 32767) ? 2 : 4;
        return raw(tag, static_cast<std::uint32_t>(v), size);
    }
    DescBuilder& uval(std::uint8_t tag, std::uint32_t v) {
        int size = v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : 4;
        return raw(tag, v, size);
    }

    DescBuilder& usage_page(std::uint16_t p) { return uval(0x04, p); }
    DescBuilder& usage(std::uint16_t id) { return uval(0x08, id); }
    DescBuilder& usage32(std::uint32_t u) { return raw(0x08, u, 4); }
    DescBuilder& collection(std::uint8_t kind) { return raw(0xA0, kind, 1); }
    DescBuilder& end_collection() { return raw(0xC0, 0, 0); }
    DescBuilder& logical(std::int64_t lo, std::int64_t hi) { return sval(0x14, lo).sval(0x24, hi); }
    DescBuilder& physical(std::int64_t lo, std::int64_t hi) {
        return sval(0x34, lo).sval(0x44, hi);
    }
    DescBuilder& unit(std::uint32_t u) { return uval(0x64, u); }
    DescBuilder& unit_exponent(std::uint8_t e) { return raw(0x54, e, 1); }
    DescBuilder& report_size(std::uint8_t n) { return raw(0x74, n, 1); }
    DescBuilder& report_count(std::uint8_t n) { return raw(0x94, n, 1); }
    DescBuilder& report_id(std::uint8_t id) { return raw(0x84, id, 1); }
    DescBuilder& input(std::uint8_t flags = 0x02) { return raw(0x80, flags, 1); }
    DescBuilder& output(std::uint8_t flags = 0x02) { return raw(0x90, flags, 1); }
    DescBuilder& feature(std::uint8_t flags = 0x02) { return raw(0xB0, flags, 1); }

    // One variable field: usage, size in bits, logical range, then the main item.
    DescBuilder& field(std::uint8_t main_tag, std::uint16_t id, std::uint8_t bits, std::int64_t lo,
                       std::int64_t hi) {
        usage(id).logical(lo, hi).report_size(bits).report_count(1);
        return raw(main_tag, 0x02, 1);
    }

    std::vector<std::uint8_t> bytes;
};

inline constexpr std::uint16_t kPagePower = 0x84;
inline constexpr std::uint16_t kPageBattery = 0x85;
inline constexpr std::uint32_t kUnitVolt = 0x00F0D121;
inline constexpr std::uint32_t kUnitKelvin = 0x00010001;
inline constexpr std::uint32_t kUnitSecond = 0x00001001;

// Report layout of the synthetic UPS (data bytes after the id byte):
//  1 feature: RemainingCapacity 8 bits 0..100, RunTimeToEmpty 16 bits, PercentLoad 8 bits
//  2 feature: Input.Voltage 16 bits (volt, exponent 7: raw volts),
//             Input.ConfigVoltage 16 bits (volt, exponent 5: raw x 0.01)
//  3 input+feature: PresentStatus bits ACPresent, Discharging, Charging,
//             BelowRemainingCapacityLimit, ShutdownImminent, NeedReplacement,
//             Overload, FullyCharged (one bit each)
//  4 feature: DelayBeforeShutdown, DelayBeforeStartup (16 bits, -1..32767)
//  5 feature: AudibleAlarmControl 8 bits 1..3
//  6 feature: Battery.Temperature 16 bits kelvin; 4 bits padding;
//             Battery.AverageCurrent 12 bits signed -2048..2047 (not byte-aligned)
//  7 feature: Battery.Test 8 bits 0..7; Output.PercentLoad 8 bits with physical 0..100 over 0..200
//  8 feature: Output.Voltage 16 bits (volt, exponent 7), a constant field (attribute 1)
inline std::vector<std::uint8_t> synthetic_ups_descriptor() {
    DescBuilder b;
    b.usage_page(kPagePower).usage(0x04).collection(0x01);  // UPS
    {
        b.usage(0x24).collection(0x00);  // PowerSummary
        b.report_id(1);
        b.usage_page(kPageBattery).field(0xB0, 0x66, 8, 0, 100);  // RemainingCapacity
        b.unit(kUnitSecond).unit_exponent(0);
        b.field(0xB0, 0x68, 16, 0, 65535);  // RunTimeToEmpty
        b.unit(0);
        b.usage_page(kPagePower).field(0xB0, 0x35, 8, 0, 255);  // PercentLoad

        b.usage(0x02).collection(0x02);  // PresentStatus
        b.report_id(3).logical(0, 1).report_size(1).report_count(8);
        b.usage_page(kPageBattery).usage(0xD0).usage(0x45).usage(0x44).usage(0x42);
        b.usage_page(kPagePower).usage(0x69);
        b.usage_page(kPageBattery).usage(0x4B);
        b.usage_page(kPagePower).usage(0x65);
        b.usage_page(kPageBattery).usage(0x46);
        b.input();
        b.usage_page(kPageBattery).usage(0xD0).usage(0x45).usage(0x44).usage(0x42);
        b.usage_page(kPagePower).usage(0x69);
        b.usage_page(kPageBattery).usage(0x4B);
        b.usage_page(kPagePower).usage(0x65);
        b.usage_page(kPageBattery).usage(0x46);
        b.feature();
        b.end_collection();

        b.usage_page(kPagePower).report_id(4);
        b.field(0xB0, 0x57, 16, -1, 32767);         // DelayBeforeShutdown
        b.field(0xB0, 0x56, 16, -1, 32767);         // DelayBeforeStartup
        b.report_id(5).field(0xB0, 0x5A, 8, 1, 3);  // AudibleAlarmControl
        b.end_collection();
    }
    {
        b.usage(0x1A).collection(0x00);  // Input
        b.report_id(2).unit(kUnitVolt).unit_exponent(7);
        b.field(0xB0, 0x30, 16, 0, 65535);  // Voltage
        b.unit_exponent(5);
        b.field(0xB0, 0x40, 16, 0, 65535);  // ConfigVoltage
        b.unit(0).unit_exponent(0);
        b.end_collection();
    }
    {
        b.usage(0x12).collection(0x00);  // Battery
        b.report_id(6).unit(kUnitKelvin);
        b.field(0xB0, 0x36, 16, 0, 65535);  // Temperature
        b.unit(0);
        b.report_size(4).report_count(1).feature(0x03);                    // padding, no usage
        b.usage_page(kPageBattery).field(0xB0, 0x62, 12, -2048, 2047);     // AverageCurrent
        b.report_id(7).usage_page(kPagePower).field(0xB0, 0x58, 8, 0, 7);  // Test
        b.end_collection();
    }
    {
        b.usage(0x1C).collection(0x00);  // Output
        b.report_id(7).physical(0, 100);
        b.field(0xB0, 0x35, 8, 0, 200);  // PercentLoad
        b.physical(0, 0);
        b.report_id(8).unit(kUnitVolt).unit_exponent(7);
        b.field(0xB0, 0x30, 16, 0, 65535);  // Voltage
        b.unit(0).unit_exponent(0);
        b.usage(0xFD).logical(0, 255).report_size(8).report_count(1).feature(
            0x01);  // iManufacturer, constant
        b.end_collection();
    }
    b.end_collection();
    return b.bytes;
}

}  // namespace ambrix_driver::test
