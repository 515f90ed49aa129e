/*
 * Tests the libusb transport against a fake backend. It covers enumeration and opening, the
 * warnings logged when nothing opens, and how an accepted device is described. It also covers
 * report-descriptor length sources and size limit, claim retries, the matcher chain, report and
 * interrupt transfers, and libusb result mapping. The Transport fixture builds the transport
 * lazily from its devices vector, so tests set up devices before the first transport() call. A raw
 * backend pointer lets a test change library behaviour afterwards. open_with_callback records each
 * device and descriptor length the transport hands to the callback.
 */
#include "usb_transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include "fake_usb.hpp"
#include "log_capture.hpp"
#include "vars.hpp"

namespace ambrix_driver {
namespace {

using test::FakeUsbBackend;
using test::FakeUsbDevice;
using test::LogCapture;
using ::testing::ElementsAre;

struct Transport : ::testing::Test {
    // The transport and backend are made once per test. Later edits to devices still reach the
    // backend, as the tests that change devices between opens show.
    UsbTransport& transport() {
        if (!t) {
            auto b = std::make_unique<FakeUsbBackend>(devices);
            backend = b.get();
            t = std::make_unique<UsbTransport>(std::move(b));
        }
        return *t;
    }
    // Opens with a callback that records what it was given and answers `accept`.
    int open_with_callback(int accept = 1) {
        // The callback's return decides whether the device is kept: 1 keeps it, 0 skips it.
        OpenCallback cb = [this, accept](DeviceHandle&, USBDevice& dev,
                                         std::span<const std::uint8_t> rdesc) {
            seen.push_back(dev);
            rdesc_lengths.push_back(rdesc.size());
            return accept;
        };
        // No matcher is passed, so every device that opens reaches the callback. On acceptance the
        // result is the report descriptor length.
        return transport().open(handle, dev, nullptr, &cb);
    }

    std::vector<FakeUsbDevice> devices;
    FakeUsbBackend* backend = nullptr;
    std::unique_ptr<UsbTransport> t;
    std::unique_ptr<DeviceHandle> handle;
    USBDevice dev;
    std::vector<USBDevice> seen;
    std::vector<std::size_t> rdesc_lengths;
    LogCapture log;
};

constexpr const char* kPermissionWarning =
    "libusb1: Could not open any HID devices: insufficient permissions on everything";

// When every device fails to open, open returns -1 and the handle stays empty. The permission
// warning is logged only if each failure was an access error.
TEST_F(Transport, PermissionWarningOnlyWhenEveryOpenFailureIsAccessDenied) {
    devices.resize(2);
    devices[0].open_result = devices[1].open_result = LIBUSB_ERROR_ACCESS;
    EXPECT_EQ(open_with_callback(), -1);
    EXPECT_FALSE(handle);
    EXPECT_TRUE(log.contains(kPermissionWarning));

    log.lines.clear();
    // One I/O failure among the access errors is enough to suppress the warning.
    devices[1].open_result = LIBUSB_ERROR_IO;
    EXPECT_EQ(open_with_callback(), -1);
    EXPECT_FALSE(log.contains(kPermissionWarning));

    // Devices that open but are all refused: no warning either.
    devices[0].open_result = devices[1].open_result = 0;
    // Both devices open and are shown to the callback, which refuses both.
    EXPECT_EQ(open_with_callback(0), -1);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_FALSE(log.contains(kPermissionWarning));
    EXPECT_EQ(devices[0].closes, 1);  // skipped devices are closed
    EXPECT_EQ(devices[1].closes, 1);
}

TEST_F(Transport, EmptyBusAndBrokenLibrary) {
    // With an empty device list the log names the missing buses instead of permissions.
    EXPECT_EQ(open_with_callback(), -1);
    EXPECT_TRUE(log.contains("libusb1: Could not open any HID devices: no USB buses found"));

    // The transport is created first so the backend exists to receive the init failure.
    transport();
    backend->init_result = LIBUSB_ERROR_OTHER;
    // With a FatalTrap in scope, a library init failure is expected to surface as a thrown
    // DriverFatal. ADD_FAILURE flags a normal return.
    FatalTrap trap;
    try {
        open_with_callback();
        ADD_FAILURE();
    } catch (const DriverFatal& e) {
        EXPECT_THAT(e.message(), ::testing::StartsWith("Failed to init libusb 1.0"));
    }
}

TEST_F(Transport, AcceptedDeviceIsDescribedAndKeptOpen) {
    devices.resize(1);
    // An active kernel driver leads the transport to turn on automatic detaching before keeping
    // the device.
    devices[0].kernel_active = 1;
    // 32 is the report descriptor length taken from the configuration's HID descriptor.
    ASSERT_EQ(open_with_callback(), 32);
    ASSERT_TRUE(handle);
    EXPECT_EQ(devices[0].closes, 0);
    EXPECT_EQ(devices[0].auto_detach, 1);
    EXPECT_EQ(dev.VendorID, 0x051d);
    EXPECT_EQ(dev.ProductID, 0x0002);
    EXPECT_EQ(dev.bcdDevice, 0x0100);
    EXPECT_EQ(dev.Vendor, "ACME");
    EXPECT_EQ(dev.Product, "Smart UPS");
    EXPECT_EQ(dev.Serial, "SN1");
    EXPECT_EQ(dev.Bus, "001");
    EXPECT_EQ(dev.Device, "005");
    EXPECT_EQ(dev.BusPort, "002");
    // The report descriptor request: length from the configuration's HID descriptor.
    const auto& c = devices[0].controls.back();
    EXPECT_EQ(c.type, 0x81);
    EXPECT_EQ(c.request, 6);
    EXPECT_EQ(c.value, 0x2200);
    EXPECT_EQ(c.index, 0);
    EXPECT_EQ(c.length, 32);
    // The handle owns the device: releasing it closes the device exactly once.
    handle.reset();
    EXPECT_EQ(devices[0].closes, 1);
}

// The first device fails to open, so the second is used. Its address 0 is replaced by the
// enumeration counter 1, giving Device "001". Port 0 leaves BusPort unset, serial index 0 leaves
// Serial unset, and two string failures are retried until the third attempt succeeds.
TEST_F(Transport, DeviceNumbersStringsAndRetries) {
    devices.resize(2);
    devices[0].open_result = LIBUSB_ERROR_IO;
    devices[1].address = 0;  // position 1 stands in for the address
    devices[1].port = 0;
    devices[1].desc.iSerialNumber = 0;
    devices[1].string_failures = 2;  // the manufacturer answers at the third attempt
    ASSERT_EQ(open_with_callback(), 32);
    EXPECT_EQ(dev.Device, "001");
    EXPECT_EQ(dev.BusPort, std::nullopt);
    EXPECT_EQ(dev.Serial, std::nullopt);
    EXPECT_EQ(dev.Vendor, "ACME");
    EXPECT_TRUE(
        log.contains("transport_open: invalid libusb device address 0, falling back to enumeration "
                     "order counter 1"));

    devices.assign(1, FakeUsbDevice{});
    devices[0].string_failures = 3;  // three failures: no manufacturer text
    ASSERT_EQ(open_with_callback(), 32);
    // Retries are per string: the manufacturer gives up after three failures, yet the product text
    // is still read.
    EXPECT_EQ(dev.Vendor, std::nullopt);
    EXPECT_EQ(dev.Product, "Smart UPS");
}

// For vendor 0x0463 at bcdDevice 0x0202, the HID descriptor is fetched first (0x2101: type 0x21,
// index 1). The report descriptor then uses index 1 (0x2201), with the length 24 from that fetch
// instead of the configuration's 32. The chosen index is kept in params.hid_desc_index.
TEST_F(Transport, EatonV202UsesDescriptorIndexOneAndTheHidDescriptorLength) {
    devices.resize(1);
    devices[0].desc.idVendor = 0x0463;
    devices[0].desc.bcdDevice = 0x0202;
    devices[0].hid_desc_result = 0;
    devices[0].hid_desc_len = 24;  // the configuration says 32
    ASSERT_EQ(open_with_callback(), 24);
    ASSERT_EQ(devices[0].controls.size(), 2u);
    EXPECT_EQ(devices[0].controls[0].value, 0x2101);
    EXPECT_EQ(devices[0].controls[1].value, 0x2201);
    EXPECT_EQ(devices[0].controls[1].length, 24);
    EXPECT_EQ(transport().params.hid_desc_index, 1);
}

TEST_F(Transport, HidDescriptorLengthSources) {
    // A zero-length descriptor before the HID one ends the walk: method 1 is used.
    devices.resize(1);
    devices[0].extra =
        std::vector<std::uint8_t>{0, 0x24, 0, 0, 0, 0, 0, 0, 0, 9, 0x21, 1, 1, 0, 1, 0x22, 0x20, 0};
    devices[0].hid_desc_result = 0;
    devices[0].hid_desc_len = 16;
    // The fetched HID descriptor length of 16 is returned.
    EXPECT_EQ(open_with_callback(), 16);

    // Neither source: the device is skipped.
    devices[0].hid_desc_result = LIBUSB_ERROR_PIPE;
    EXPECT_EQ(open_with_callback(), -1);

    // No configuration descriptor: skipped.
    devices[0].extra.reset();
    devices[0].hid_desc_result = 0;
    EXPECT_EQ(open_with_callback(), -1);

    // The walk skips the 4-byte 0x24 entry and reaches the 9-byte HID entry (type 0x21). Its bytes
    // 7 and 8 give the little-endian length 0x34 + 0x12 × 256 = 0x1234.
    EXPECT_EQ(hid_desc_length_from_extra(
                  std::vector<std::uint8_t>{4, 0x24, 0, 0, 9, 0x21, 1, 1, 0, 1, 0x22, 0x34, 0x12}),
              0x1234);
    // No bytes give -1. A type-0x21 entry whose length byte is 8 is not read either, also giving
    // -1.
    EXPECT_EQ(hid_desc_length_from_extra({}), -1);
    EXPECT_EQ(hid_desc_length_from_extra(std::vector<std::uint8_t>{8, 0x21, 0, 0, 0, 0, 0, 9, 9}),
              -1);
}

TEST_F(Transport, ReportDescriptorSizeLimit) {
    devices.resize(1);
    devices[0].extra.reset();
    // Length bytes 0x00, 0x18 give 0x1800 = 6144. The fake holds 6145 bytes, but only the
    // announced 6144 reach the callback.
    devices[0].extra = std::vector<std::uint8_t>{9, 0x21, 1, 1, 0, 1, 0x22, 0x00, 0x18};  // 6144
    devices[0].rdesc.assign(6145, 0x05);
    ASSERT_EQ(open_with_callback(), 6144);
    EXPECT_EQ(rdesc_lengths.back(), 6144u);

    (*devices[0].extra)[7] = 0x01;  // 6145
    EXPECT_EQ(open_with_callback(), -1);
    EXPECT_EQ(rdesc_lengths.size(), 1u);

    (*devices[0].extra)[7] = 0x00;
    devices[0].rdesc_short_by = 100;  // the device sends less than announced
    // The length actually received, 6144 − 100 = 6044, is returned and passed to the callback.
    ASSERT_EQ(open_with_callback(), 6044);
    EXPECT_EQ(rdesc_lengths.back(), 6044u);
}

TEST_F(Transport, ClaimIsRetriedAndAFinalFailureClosesTheDevice) {
    devices.resize(1);
    // Two busy answers and then success take three claims and two detaches, one detach per failed
    // claim.
    devices[0].claim_results = {LIBUSB_ERROR_BUSY, LIBUSB_ERROR_BUSY};
    ASSERT_EQ(open_with_callback(), 32);
    EXPECT_EQ(devices[0].claims, 3);
    EXPECT_EQ(devices[0].detaches, 2);
    handle.reset();

    devices[0].claims = devices[0].detaches = devices[0].closes = 0;
    // Four busy answers exhaust the retries. The device is closed once, and the fatal message
    // names the ids and the bus/device/port as 0/0/0.
    devices[0].claim_results = {LIBUSB_ERROR_BUSY, LIBUSB_ERROR_BUSY, LIBUSB_ERROR_BUSY,
                                LIBUSB_ERROR_BUSY};
    FatalTrap trap;
    try {
        open_with_callback();
        ADD_FAILURE();
    } catch (const DriverFatal& e) {
        EXPECT_EQ(e.message(), "Can't claim USB device [051d:0002]@0/0/0: Resource busy");
    }
    EXPECT_EQ(devices[0].claims, 4);
    EXPECT_EQ(devices[0].detaches, 4);
    EXPECT_EQ(devices[0].closes, 1);
}

TEST_F(Transport, MatcherChainDecides) {
    // A matcher that always answers its stored value, so the chain's handling of each answer can
    // be tested.
    struct Answer : UsbMatcher {
        explicit Answer(int r) : r(r) {}
        int match(USBDevice&) override { return r; }
        int r;
    };
    devices.resize(2);
    devices[1].desc.idProduct = 0x0003;
    Answer pass(1), refuse(0);
    // Chained matchers must all accept. refuse answers 0, so no device is claimed and open returns
    // -1.
    pass.next = &refuse;
    EXPECT_EQ(transport().open(handle, dev, &pass, nullptr), -1);
    EXPECT_EQ(devices[0].claims + devices[1].claims, 0);

    // Without a callback the first device that matches is claimed and kept.
    refuse.r = 1;
    // With every matcher accepting and no callback, the first device is claimed and open returns
    // 1. No control transfer is made, so the descriptor is not read.
    EXPECT_EQ(transport().open(handle, dev, &pass, nullptr), 1);
    EXPECT_TRUE(handle);
    EXPECT_EQ(dev.ProductID, 0x0002);
    EXPECT_TRUE(devices[0].controls.empty());

    // A matcher answer of -2 counts as no match. An answer of -1 is fatal.
    refuse.r = -2;
    EXPECT_EQ(transport().open(handle, dev, &pass, nullptr), -1);
    refuse.r = -1;
    FatalTrap trap;
    EXPECT_THROW(transport().open(handle, dev, &pass, nullptr), DriverFatal);
}

TEST_F(Transport, ReportTransfers) {
    devices.resize(1);
    ASSERT_EQ(open_with_callback(), 32);
    auto& d = devices[0];
    d.controls.clear();
    d.reports[0x0c] = {0x0c, 1, 2};
    std::uint8_t buf[8] = {};
    // GET_REPORT is a class interface IN request (0xA1, request 1). The value puts feature type 3
    // in the high byte and report id 0x0c in the low byte. The result is the byte count received.
    EXPECT_EQ(transport().get_report(handle.get(), 0x0c, buf, 8), 3);
    EXPECT_EQ(buf[2], 2);
    EXPECT_EQ(d.controls.back().type, 0xA1);
    EXPECT_EQ(d.controls.back().request, 0x01);
    EXPECT_EQ(d.controls.back().value, 0x030c);
    // An unknown report id stalls in the fake, and the stall is returned as 0.
    EXPECT_EQ(transport().get_report(handle.get(), 0x0d, buf, 8), 0);  // stall
    // SET_REPORT is a class interface OUT request (0x21, request 9) with the same value layout.
    EXPECT_EQ(transport().set_report(handle.get(), 0x0c, buf, 3), 3);
    EXPECT_EQ(d.controls.back().type, 0x21);
    EXPECT_EQ(d.controls.back().request, 0x09);
    EXPECT_EQ(d.controls.back().value, 0x030c);

    // A missing device is passed through as its libusb code, while a time-out becomes 0. A null
    // handle also gives 0 for reports.
    d.report_result = LIBUSB_ERROR_NO_DEVICE;
    EXPECT_EQ(transport().get_report(handle.get(), 0x0c, buf, 8), LIBUSB_ERROR_NO_DEVICE);
    d.report_result = LIBUSB_ERROR_TIMEOUT;
    EXPECT_EQ(transport().set_report(handle.get(), 0x0c, buf, 3), 0);
    EXPECT_EQ(transport().get_report(nullptr, 0x0c, buf, 8), 0);

    char s[64];
    // get_string returns the text length and writes a terminated string. Unlike get_report, a null
    // handle gives -1.
    EXPECT_EQ(transport().get_string(handle.get(), 2, s, sizeof s), 9);
    EXPECT_STREQ(s, "Smart UPS");
    EXPECT_EQ(transport().get_string(nullptr, 2, s, sizeof s), -1);

    // Queued results: 5 bytes, then a pipe error, then an I/O error. Once the queue runs out the
    // fake times out.
    d.interrupt_results = {5, LIBUSB_ERROR_PIPE, LIBUSB_ERROR_IO};
    std::uint8_t ibuf[16];
    EXPECT_EQ(transport().get_interrupt(handle.get(), ibuf, sizeof ibuf, 750), 5);
    // A pipe error clears the halt on endpoint 0x81 and is returned as 0.
    EXPECT_EQ(transport().get_interrupt(handle.get(), ibuf, sizeof ibuf, 750), 0);  // halt cleared
    EXPECT_THAT(d.halts_cleared, ElementsAre(0x81));
    EXPECT_EQ(transport().get_interrupt(handle.get(), ibuf, sizeof ibuf, 750), LIBUSB_ERROR_IO);
    EXPECT_EQ(transport().get_interrupt(handle.get(), ibuf, sizeof ibuf, 750), 0);  // time-out
    // A null handle gives -1.
    EXPECT_EQ(transport().get_interrupt(nullptr, ibuf, sizeof ibuf, 750), -1);
}

// Positive counts pass through without logging, and 0 is logged. The listed device and access
// errors are kept and logged. Invalid-param, interrupted, no-memory and other become 0 but are
// logged. Time-out, overflow and an unknown code such as -71 become 0 silently.
TEST(TransportErrors, LibusbResultMapping) {
    LogCapture log;
    struct Case {
        int in, out;
        bool logged;
    } cases[] = {
        {7, 7, false},
        {0, 0, true},
        {LIBUSB_ERROR_IO, LIBUSB_ERROR_IO, true},
        {LIBUSB_ERROR_ACCESS, LIBUSB_ERROR_ACCESS, true},
        {LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_NO_DEVICE, true},
        {LIBUSB_ERROR_NOT_FOUND, LIBUSB_ERROR_NOT_FOUND, true},
        {LIBUSB_ERROR_BUSY, LIBUSB_ERROR_BUSY, true},
        {LIBUSB_ERROR_PIPE, LIBUSB_ERROR_PIPE, true},
        {LIBUSB_ERROR_NOT_SUPPORTED, LIBUSB_ERROR_NOT_SUPPORTED, true},
        {LIBUSB_ERROR_INVALID_PARAM, 0, true},
        {LIBUSB_ERROR_INTERRUPTED, 0, true},
        {LIBUSB_ERROR_NO_MEM, 0, true},
        {LIBUSB_ERROR_OTHER, 0, true},
        {LIBUSB_ERROR_TIMEOUT, 0, false},
        {LIBUSB_ERROR_OVERFLOW, 0, false},
        {-71, 0, false},
    };
    for (const auto& c : cases) {
        log.lines.clear();
        EXPECT_EQ(libusb_result_map(c.in, "op"), c.out) << c.in;
        EXPECT_EQ(!log.lines.empty(), c.logged) << c.in;
    }
    log.lines.clear();
    // Each logged line has the form "<operation>: <error text>".
    libusb_result_map(LIBUSB_ERROR_IO, "transport_get_interrupt");
    EXPECT_THAT(log.lines, ElementsAre("transport_get_interrupt: Input/Output Error"));
}

TEST(TransportVars, UsbVersion) {
    DriverVars v;
    // The usb version text is built from the libusb version reported at run time plus a fixed API
    // value.
    transport_add_vars(v);
    const libusb_version* lv = libusb_get_version();
    char want[64];
    std::snprintf(want, sizeof want, "libusb-%u.%u.%u (API: 0x1000108)", lv->major, lv->minor,
                  lv->micro);
    EXPECT_EQ(v.get_info("driver.version.usb"), want);
}

}  // namespace
}  // namespace ambrix_driver
