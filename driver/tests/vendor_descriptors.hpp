#pragma once
// Small report descriptors in the shape of two vendors' units: the usage paths
// their subdrivers map, a handful of fields each, one report per group.

#include <cstdint>
#include <vector>

#include "hid_builder.hpp"

namespace ambrix_driver::test {

inline constexpr std::uint16_t kPageMge = 0xFFFF;
inline constexpr std::uint16_t kPagePowercom = 0x0002;

// An Eaton/MGE unit (data bytes after the id byte):
//  1 UPS.PowerSummary: RemainingCapacity 8 bits, RunTimeToEmpty 16 bits, PercentLoad 8 bits
//  2 UPS.PowerSummary: Voltage 16 bits (volt, x 0.01), ConfigVoltage 8 bits (volt)
//  3 UPS.PowerSummary: iModel 8 bits (string index), Country 16 bits
//  4 UPS.PowerSummary: DelayBeforeShutdown, DelayBeforeStartup (16 bits, -1..32767)
//  5 UPS.PowerSummary: AudibleAlarmControl 8 bits 1..3
//  6 UPS.PowerSummary.PresentStatus bits: ACPresent, Discharging, Charging,
//    BelowRemainingCapacityLimit, NeedReplacement, ShutdownImminent, EmergencyStop, padding
//  7 UPS.BatterySystem.Charger: ABMEnable 8 bits 0..1, Mode 8 bits 0..7
//  8 UPS.BatterySystem.Battery: Test 8 bits 0..7
//  9 UPS.PowerConverter.Input.[1]: Voltage 16 bits (volt)
// 10 UPS.PowerConverter.Output: Voltage 16 bits (volt), SensitivityMode 8 bits 0..2
// 11 UPS.Flow.[4]: ConfigVoltage 16 bits (volt), ConfigApparentPower 16 bits
inline std::vector<std::uint8_t> mge_ups_descriptor() {
    DescBuilder b;
    b.usage_page(kPagePower).usage(0x04).collection(0x01);  // UPS
    {
        b.usage(0x24).collection(0x00);                                        // PowerSummary
        b.report_id(1).usage_page(kPageBattery).field(0xB0, 0x66, 8, 0, 100);  // RemainingCapacity
        b.unit(kUnitSecond).field(0xB0, 0x68, 16, 0, 65535).unit(0);           // RunTimeToEmpty
        b.usage_page(kPagePower).field(0xB0, 0x35, 8, 0, 100);                 // PercentLoad

        b.report_id(2).unit(kUnitVolt).unit_exponent(5);
        b.field(0xB0, 0x30, 16, 0, 65535);                // Voltage
        b.unit_exponent(7).field(0xB0, 0x40, 8, 0, 255);  // ConfigVoltage
        b.unit(0).unit_exponent(0);

        b.report_id(3).usage_page(kPageMge).field(0xB0, 0xF0, 8, 0, 255);  // iModel
        b.field(0xB0, 0x95, 16, 0, 65535);                                 // Country

        b.report_id(4).usage_page(kPagePower);
        b.field(0xB0, 0x57, 16, -1, 32767);         // DelayBeforeShutdown
        b.field(0xB0, 0x56, 16, -1, 32767);         // DelayBeforeStartup
        b.report_id(5).field(0xB0, 0x5A, 8, 1, 3);  // AudibleAlarmControl

        b.usage(0x02).collection(0x02);  // PresentStatus
        b.report_id(6).logical(0, 1).report_size(1).report_count(7);
        b.usage_page(kPageBattery).usage(0xD0).usage(0x45).usage(0x44).usage(0x42).usage(0x4B);
        b.usage_page(kPagePower).usage(0x69);
        b.usage_page(kPageMge).usage(0x68);
        b.feature();
        b.report_count(1).feature(0x03);  // padding
        b.end_collection();
        b.end_collection();
    }
    {
        b.usage_page(kPagePower).usage(0x10).collection(0x00);           // BatterySystem
        b.usage(0x14).collection(0x00);                                  // Charger
        b.report_id(7).usage_page(kPageMge).field(0xB0, 0x87, 8, 0, 1);  // ABMEnable
        b.field(0xB0, 0x94, 8, 0, 7);                                    // Mode
        b.end_collection();
        b.usage_page(kPagePower).usage(0x12).collection(0x00);  // Battery
        b.report_id(8).field(0xB0, 0x58, 8, 0, 7);              // Test
        b.end_collection();
        b.end_collection();
    }
    {
        b.usage(0x16).collection(0x00);  // PowerConverter
        b.usage(0x1A).collection(0x81);  // Input.[1]
        b.report_id(9).unit(kUnitVolt).unit_exponent(7).field(0xB0, 0x30, 16, 0, 65535);
        b.unit(0).unit_exponent(0);
        b.end_collection();
        b.usage(0x1C).collection(0x00);  // Output
        b.report_id(10).unit(kUnitVolt).unit_exponent(7).field(0xB0, 0x30, 16, 0, 65535);
        b.unit(0).unit_exponent(0);
        b.usage_page(kPageMge).field(0xB0, 0x4C, 8, 0, 2);  // SensitivityMode
        b.end_collection();
        b.end_collection();
    }
    {
        b.usage_page(kPagePower).usage(0x1E).collection(0x84);  // Flow.[4]
        b.report_id(11).unit(kUnitVolt).unit_exponent(7).field(0xB0, 0x40, 16, 0, 65535);
        b.unit(0).unit_exponent(0);
        b.field(0xB0, 0x43, 16, 0, 65535);  // ConfigApparentPower
        b.end_collection();
    }
    b.end_collection();
    return b.bytes;
}

// A PowerCOM unit (data bytes after the id byte):
//  1 UPS.PowerSummary: RemainingCapacity 8 bits, RunTimeToEmpty 16 bits,
//    RemainingCapacityLimit 8 bits
//  2 UPS.PowerSummary: iDeviceChemistry 8 bits (string index), ManufacturerDate 16 bits
//  3 UPS.PowerSummary: AudibleAlarmControl 8 bits 0..2
//  4 UPS.PowerSummary: DelayBeforeShutdown, DelayBeforeStartup (16 bits, vendor timer encoding)
//  5 UPS.PowerSummary: PCMDelayBeforeShutdown 16 bits
//  6 UPS.PowerSummary.PresentStatus bits: ACPresent, Charging, Discharging,
//    BelowRemainingCapacityLimit, NeedReplacement, ShutdownImminent, padding
//  7 UPS.Input: Voltage 16 bits (volt), Frequency 8 bits, ConfigVoltage 16 bits (volt)
//  8 UPS.Output: PercentLoad 8 bits
//  9 UPS.Battery: Test 8 bits 0..7
// 10 PowercomUPS.PowercomPowerConverter.PowercomOutput: PowercomVoltage 8 bits (x 4 V),
//    PowercomInternalChargeController 8 bits, PowercomPrimaryBatterySupport 8 bits
inline std::vector<std::uint8_t> powercom_ups_descriptor() {
    DescBuilder b;
    b.usage_page(kPagePower).usage(0x04).collection(0x01);  // UPS
    {
        b.usage(0x24).collection(0x00);                                        // PowerSummary
        b.report_id(1).usage_page(kPageBattery).field(0xB0, 0x66, 8, 0, 100);  // RemainingCapacity
        b.unit(kUnitSecond).field(0xB0, 0x68, 16, 0, 65535).unit(0);           // RunTimeToEmpty
        b.field(0xB0, 0x29, 8, 0, 100);  // RemainingCapacityLimit

        b.report_id(2).field(0xB0, 0x89, 8, 0, 255);  // iDeviceChemistry
        b.field(0xB0, 0x85, 16, 0, 65535);            // ManufacturerDate

        b.report_id(3).usage_page(kPagePower).field(0xB0, 0x5A, 8, 0, 2);  // AudibleAlarmControl
        b.report_id(4);
        b.field(0xB0, 0x57, 16, 0, 65535);  // DelayBeforeShutdown
        b.field(0xB0, 0x56, 16, 0, 65535);  // DelayBeforeStartup
        b.report_id(5).usage32(0x00FF0057).logical(0, 65535).report_size(16).report_count(1);
        b.feature();  // PCMDelayBeforeShutdown

        b.usage(0x02).collection(0x02);  // PresentStatus
        b.report_id(6).logical(0, 1).report_size(1).report_count(6);
        b.usage_page(kPageBattery).usage(0xD0).usage(0x44).usage(0x45).usage(0x42).usage(0x4B);
        b.usage_page(kPagePower).usage(0x69);
        b.feature();
        b.report_size(2).report_count(1).feature(0x03);  // padding
        b.end_collection();
        b.end_collection();
    }
    {
        b.usage(0x1A).collection(0x00);  // Input
        b.report_id(7).unit(kUnitVolt).unit_exponent(7).field(0xB0, 0x30, 16, 0, 65535);
        b.unit(0).unit_exponent(0).field(0xB0, 0x32, 8, 0, 255);  // Frequency
        b.unit(kUnitVolt).unit_exponent(7).field(0xB0, 0x40, 16, 0, 65535);
        b.unit(0).unit_exponent(0);
        b.end_collection();
        b.usage(0x1C).collection(0x00);               // Output
        b.report_id(8).field(0xB0, 0x35, 8, 0, 100);  // PercentLoad
        b.end_collection();
        b.usage(0x12).collection(0x00);             // Battery
        b.report_id(9).field(0xB0, 0x58, 8, 0, 7);  // Test
        b.end_collection();
    }
    b.end_collection();
    b.usage_page(kPagePowercom).usage(0x04).collection(0x01);  // PowercomUPS
    b.usage(0x16).collection(0x00);                            // PowercomPowerConverter
    b.usage(0x1C).collection(0x00);                            // PowercomOutput
    b.report_id(10);
    b.field(0xB0, 0x30, 8, 0, 255);  // PowercomVoltage
    b.field(0xB0, 0x81, 8, 0, 255);  // PowercomInternalChargeController
    b.field(0xB0, 0x82, 8, 0, 255);  // PowercomPrimaryBatterySupport
    b.end_collection();
    b.end_collection();
    b.end_collection();
    return b.bytes;
}

}  // namespace ambrix_driver::test
