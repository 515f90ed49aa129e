// Writable settings of a real vendor table reach the typed wrapper flagged as
// numbers, so the agent can ship them as JSON numbers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "ambrix_driver/usb_reader.hpp"
#include "fake_comm.hpp"
#include "hid_builder.hpp"
#include "log_capture.hpp"
#include "reader_env.hpp"
#include "subdrivers.hpp"

namespace ambrix_agent::usb_reader {
namespace {

namespace test = ambrix_driver::test;

// An APC unit with the writable limits and the delay fields (data bytes after the id byte):
//  1 UPS.PowerSummary: RemainingCapacity 8 bits, RemainingCapacityLimit 8 bits,
//    RemainingTimeLimit 16 bits
//  2 UPS.PowerSummary: DelayBeforeShutdown, DelayBeforeStartup (16 bits, -1..32767)
//  4 UPS.PowerSummary: AudibleAlarmControl (8 bits, 1..3)
//  3 UPS.Input: Voltage, LowVoltageTransfer, HighVoltageTransfer (16 bits each)
std::vector<std::uint8_t> apc_descriptor() {
    test::DescBuilder b;
    b.usage_page(test::kPagePower).usage(0x04).collection(0x01);  // UPS
    b.usage(0x24).collection(0x00);                               // PowerSummary
    b.report_id(1).usage_page(test::kPageBattery);
    b.field(0xB0, 0x66, 8, 0, 100);     // RemainingCapacity
    b.field(0xB0, 0x29, 8, 0, 100);     // RemainingCapacityLimit
    b.field(0xB0, 0x2A, 16, 0, 65535);  // RemainingTimeLimit
    b.report_id(2).usage_page(test::kPagePower);
    b.field(0xB0, 0x57, 16, -1, 32767);  // DelayBeforeShutdown
    b.field(0xB0, 0x56, 16, -1, 32767);  // DelayBeforeStartup
    b.report_id(4);
    b.field(0xB0, 0x5A, 8, 1, 3);  // AudibleAlarmControl
    b.end_collection();
    b.usage(0x1A).collection(0x00);  // Input
    b.report_id(3);
    b.field(0xB0, 0x30, 16, 0, 65535);  // Voltage
    b.field(0xB0, 0x53, 16, 0, 65535);  // LowVoltageTransfer
    b.field(0xB0, 0x54, 16, 0, 65535);  // HighVoltageTransfer
    b.end_collection();
    b.end_collection();
    return b.bytes;
}

class NumericVars : public ::testing::Test {
  protected:
    void SetUp() override {
        ambrix_driver::USBDevice d;
        d.VendorID = 0x051D;
        d.ProductID = 0x0000;
        d.Vendor = "American Power Conversion";
        d.Product = "Back-UPS";
        d.Serial = "AP0001";
        d.Bus = "001";
        d.Device = "005";
        comm.devices.push_back({std::move(d), apc_descriptor()});
        comm.report({1, 87, 20, 0x2C, 0x01});                  // charge 87, low 20, runtime low 300
        comm.report({2, 0xFF, 0xFF, 0xFF, 0xFF});              // no timer running
        comm.report({3, 0xE6, 0x00, 0xAA, 0x00, 0x0E, 0x01});  // 230 V, transfer 170 and 270 V
        comm.report({4, 2});                                   // beeper enabled
        ambrix_driver::reader_reset_for_testing(
            {[this] { return std::make_unique<test::FakeComm>(comm); },
             &clock,
             ambrix_driver::subdriver_list(),
             {}});
    }
    void TearDown() override { ambrix_driver::reader_reset_for_testing({}); }

    test::FakeComm comm;
    test::FakeClock clock;
    test::LogCapture log;
};

TEST_F(NumericVars, WritableSettingsAndTimersAreNumbers) {
    auto reader = UsbReader::open(std::nullopt);
    ASSERT_TRUE(reader);
    auto vars = reader->list_vars();
    ASSERT_TRUE(vars);

    struct Case {
        const char* name;
        bool rw;
        double value;
    } cases[] = {
        {"battery.charge.low", true, 20.0},  {"battery.runtime.low", true, 300.0},
        {"input.transfer.low", true, 170.0}, {"input.transfer.high", true, 270.0},
        {"ups.delay.start", true, 30.0},     {"ups.delay.shutdown", true, 20.0},
        {"ups.timer.start", false, -1.0},    {"ups.timer.shutdown", false, -1.0},
        {"battery.charge", false, 87.0},
    };
    for (const auto& c : cases) {
        auto v = std::find_if(vars->begin(), vars->end(),
                              [&](const ReaderVar& rv) { return rv.name == c.name; });
        ASSERT_NE(v, vars->end()) << c.name;
        EXPECT_TRUE(v->numeric) << c.name;
        EXPECT_EQ(v->rw, c.rw) << c.name;
        EXPECT_EQ(std::strtod(v->value.c_str(), nullptr), c.value) << c.name << " " << v->value;
    }
    // A value the driver publishes as a word is reported as text.
    auto beeper = std::find_if(vars->begin(), vars->end(),
                               [](const ReaderVar& rv) { return rv.name == "ups.beeper.status"; });
    ASSERT_NE(beeper, vars->end());
    EXPECT_EQ(beeper->value, "enabled");
    EXPECT_FALSE(beeper->numeric);
    EXPECT_FALSE(beeper->rw);
    ambrix_driver::reader_close(reader->handle());
}

TEST_F(NumericVars, IdentityAndStateTextsTheDriverSetsItselfAreText) {
    comm.devices[0].info.ProductID = 0x0002;  // "0002" would parse as a number
    comm.devices[0].info.Serial = "000123";   // and so would a digits-only serial
    auto reader = UsbReader::open(std::nullopt);
    ASSERT_TRUE(reader);
    auto vars = reader->list_vars();
    ASSERT_TRUE(vars);
    const std::pair<const char*, const char*> cases[] = {
        {"ups.vendorid", "051d"},         {"ups.productid", "0002"},
        {"ups.serial", "000123"},         {"ups.mfr", nullptr},
        {"ups.model", nullptr},           {"ups.status", nullptr},
        {"driver.version.data", nullptr},
    };
    for (const auto& [name, value] : cases) {
        auto v = std::find_if(vars->begin(), vars->end(),
                              [&](const ReaderVar& rv) { return rv.name == name; });
        ASSERT_NE(v, vars->end()) << name;
        EXPECT_FALSE(v->numeric) << name;
        if (value) {
            EXPECT_EQ(v->value, value) << name;
        }
    }
    ambrix_driver::reader_close(reader->handle());
}

}  // namespace
}  // namespace ambrix_agent::usb_reader
