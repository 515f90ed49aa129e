// The real libusb transport and the reader interface against an emulated UPS.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "emulated_ups.hpp"
#include "fake_comm.hpp"
#include "hid_builder.hpp"
#include "log_capture.hpp"
#include "reader_env.hpp"
#include "usb_transport.hpp"

namespace ambrix_driver {
namespace {

using test::EmulatedDevice;
using test::EmulatedUps;

// Default identity (0764:0501, ACME, EMU0001, port 1) with the synthetic UPS report descriptor.
EmulatedDevice synthetic() {
    EmulatedDevice d;
    d.report_descriptor = test::synthetic_ups_descriptor();
    return d;
}

// Stores one feature report for each id 1 to 8, with the id as the first byte. Report 1's second
// byte (87) is what later checks read back, as buf[1] and as values[1].
void fill_reports(EmulatedUps& ups) {
    ups.set_feature({1, 87, 0x10, 0x0E, 42});
    ups.set_feature({2, 0xE6, 0x00, 0x9C, 0x5A});
    ups.set_feature({3, 0x05});
    ups.set_feature({4, 0x14, 0x00, 0x1E, 0x00});
    ups.set_feature({5, 2});
    ups.set_feature({6, 0x2A, 0x01, 0x50, 0xFF});
    ups.set_feature({7, 6, 150});
    ups.set_feature({8, 0xE5, 0x00, 0x07});
}

// One session through the libusb transport: open with identity and descriptor checks, feature and
// string reads, a SET_REPORT, interrupt delivery and time-out, then unplug and reopen. With an
// accept callback returning 1, open returns the report descriptor length. Port 1 makes Device
// "002".
TEST(LibusbTransport, EnumerateOpenTransferAndUnplug) {
    test::LogCapture log;
    EmulatedUps ups(synthetic());
    fill_reports(ups);

    std::unique_ptr<CommDriver> transport = make_libusb_transport();
    std::unique_ptr<DeviceHandle> h;
    USBDevice dev;
    std::vector<std::uint8_t> rdesc;
    OpenCallback accept = [&](DeviceHandle&, USBDevice&, std::span<const std::uint8_t> bytes) {
        rdesc.assign(bytes.begin(), bytes.end());
        return 1;
    };
    FatalTrap trap;
    ASSERT_EQ(transport->open(h, dev, nullptr, &accept),
              static_cast<int>(test::synthetic_ups_descriptor().size()));
    ASSERT_TRUE(h);
    EXPECT_EQ(rdesc, test::synthetic_ups_descriptor());
    EXPECT_EQ(dev.VendorID, 0x0764);
    EXPECT_EQ(dev.ProductID, 0x0501);
    EXPECT_EQ(dev.bcdDevice, 0x0100);
    EXPECT_EQ(dev.Vendor, "ACME");
    EXPECT_EQ(dev.Product, "Emulated UPS");
    EXPECT_EQ(dev.Serial, "EMU0001");
    EXPECT_EQ(dev.Bus, "001");
    EXPECT_EQ(dev.Device, "002");
    EXPECT_EQ(dev.BusPort, "001");

    std::uint8_t buf[16] = {};
    ASSERT_EQ(transport->get_report(h.get(), 1, buf, 5), 5);
    EXPECT_EQ(buf[1], 87);
    // Report 0x40 was never set, so the emulator stalls and the transport returns 0.
    EXPECT_EQ(transport->get_report(h.get(), 0x40, buf, 5), 0);  // stalled: no such report
    const std::uint8_t beeper[] = {5, 3};
    EXPECT_EQ(transport->set_report(h.get(), 5, beeper, sizeof beeper), 2);
    EXPECT_THAT(ups.written(), ::testing::ElementsAre(std::vector<std::uint8_t>{5, 3}));
    char text[64];
    // 12 is the length of "Emulated UPS", without the terminator.
    EXPECT_EQ(transport->get_string(h.get(), 2, text, sizeof text), 12);
    EXPECT_STREQ(text, "Emulated UPS");

    ups.push_interrupt({3, 0x02});
    ASSERT_EQ(transport->get_interrupt(h.get(), buf, 8, 750), 2);
    EXPECT_EQ(buf[0], 3);
    EXPECT_EQ(buf[1], 0x02);
    EXPECT_EQ(transport->get_interrupt(h.get(), buf, 8, 20), 0);  // nothing to report: time-out

    ups.set_unplugged(true);
    // Once unplugged, both the control read and the interrupt read give the same -4.
    EXPECT_EQ(transport->get_report(h.get(), 1, buf, 5), -4);
    EXPECT_EQ(transport->get_interrupt(h.get(), buf, 8, 20), -4);
    transport->close(h);

    // The unit that went away no longer answers as itself.
    ExactMatcher same(dev);
    // An ExactMatcher built from dev fails to reopen while the device is unplugged (-1). Plugged
    // back in, the same identity matches, and with no callback open returns 1.
    EXPECT_EQ(transport->open(h, dev, &same, nullptr), -1);
    ups.set_unplugged(false);
    EXPECT_EQ(transport->open(h, dev, &same, nullptr), 1);
}

TEST(LibusbTransport, ScanListsTheEmulatedDevice) {
    EmulatedUps ups(synthetic());
    reader_device* list = nullptr;
    std::size_t n = 0;
    ASSERT_EQ(reader_scan(&list, &n), READER_OK);
    ASSERT_EQ(n, 1u);
    EXPECT_STREQ(list[0].vendor_id, "0764");
    EXPECT_STREQ(list[0].product_id, "0501");
    // The path is built from bus 1 and the default port 1.
    EXPECT_STREQ(list[0].path, "bus-1/port-1");
    EXPECT_STREQ(list[0].manufacturer, "ACME");
    EXPECT_STREQ(list[0].serial, "EMU0001");
    reader_free_scan(list);
}

TEST(LibusbReader, OpenPollCommandReconnect) {
    test::LogCapture log;
    EmulatedUps ups(synthetic());
    fill_reports(ups);
    test::FakeClock clock;
    DriverTimings timings;
    timings.interrupt_timeout_ms = 20;
    // The reader is configured with the libusb transport, a fake clock and a 20 ms interrupt
    // time-out.
    reader_reset_for_testing({[] { return make_libusb_transport(); }, &clock, {}, timings});

    int code = 0;
    reader_handle* h = reader_open("0764:0501", &code);
    ASSERT_EQ(code, READER_OK);
    ASSERT_TRUE(h);
    EXPECT_TRUE(log.contains("Using subdriver: CyberPower HID 0.80"));

    reader_status st;
    ASSERT_EQ(reader_poll(h, &st), READER_OK);
    // Feature report 3 set to 0x05 reads as online and charging. After it is changed to 0x02, the
    // poll reads on battery and discharging.
    EXPECT_EQ(st.status_flags, READER_STATUS_OL | READER_STATUS_CHRG);
    EXPECT_EQ(st.valid[1], 1);
    EXPECT_DOUBLE_EQ(st.values[1], 87);

    EXPECT_EQ(reader_instcmd(h, "beeper.disable"), READER_OK);
    EXPECT_THAT(ups.written(), ::testing::Contains(std::vector<std::uint8_t>{5, 1}));

    ups.set_unplugged(true);
    // The clock is advanced 2 before each poll. The first poll after unplugging still returns OK
    // with the last values; the next, whose reopen finds nothing, returns STALE.
    clock.t += 2;
    EXPECT_EQ(reader_poll(h, &st), READER_OK);  // the device is gone; the last values still stand
    clock.t += 2;
    EXPECT_EQ(reader_poll(h, &st), READER_STALE);  // the reopen finds nothing

    ups.set_unplugged(false);
    ups.set_feature({1, 64, 0x10, 0x0E, 42});
    ups.set_feature({3, 0x02});
    clock.t += 2;
    ASSERT_EQ(reader_poll(h, &st), READER_OK);
    EXPECT_DOUBLE_EQ(st.values[1], 64);
    EXPECT_EQ(st.status_flags, READER_STATUS_OB | READER_STATUS_DISCHRG);
    // The descriptor was fetched once for the whole test, so the reopen reused the parsed one.
    EXPECT_EQ(ups.report_descriptor_reads(), 1);  // a reopen keeps the parsed descriptor

    reader_close(h);
    // An empty configuration resets the reader for the tests that follow.
    reader_reset_for_testing({});
}

}  // namespace
}  // namespace ambrix_driver
