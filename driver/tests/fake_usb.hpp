/*
 * Emulates libusb one level below the transport. Each FakeUsbDevice holds what a device would
 * answer: its descriptor and strings, its HID descriptors, report data and interrupt results, plus
 * counters and records for the tests to inspect. FakeUsbBackend lists the devices by reference,
 * and its Dev wrappers give out descriptor and topology data and open FakeUsbHandle objects. Those
 * handles answer string, claim and control traffic from the same FakeUsbDevice. Handles and
 * wrappers point into the vector given to the backend, so that vector must outlive them and must
 * not reallocate while they exist.
 */
#pragma once
// A scripted USB bus below the transport: what libusb would answer, device by device.

#include <libusb.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "usb_transport.hpp"

namespace ambrix_driver::test {

struct FakeUsbDevice {
    // The last three values are string indices 1, 2 and 3, which match the keys of strings.
    UsbDeviceDescriptor desc{0, 0x051d, 0x0002, 0x0100, 1, 2, 3};
    std::uint8_t bus = 1, address = 5, port = 2;
    std::vector<std::uint8_t> ports = {2};
    // An empty optional makes active_config_interface_classes fail.
    std::optional<std::vector<std::uint8_t>> interface_classes = std::vector<std::uint8_t>{3};
    int open_result = 0;
    std::map<int, std::string> strings = {{1, "ACME"}, {2, "Smart UPS"}, {3, "SN1"}};
    int string_failures = 0;  // failed reads before each string answers
    std::optional<std::vector<std::uint8_t>> extra = std::vector<std::uint8_t>{
        9,    0x21, 0x11, 0x01, 0x00,
        0x01, 0x22, 0x20, 0x00};  // HID descriptor: 32 bytes of report descriptor
    int hid_desc_result = -1;     // method 1 fails unless set
    std::uint16_t hid_desc_len = 0;
    // Served for descriptor type 0x22; its 32 bytes agree with the length carried in extra.
    std::vector<std::uint8_t> rdesc = std::vector<std::uint8_t>(32, 0x00);
    // Subtracted from the length of each report-descriptor answer to simulate a short read.
    int rdesc_short_by = 0;
    int kernel_active = 0;
    std::deque<int> claim_results;  // empty: claims succeed
    // Report traffic
    std::map<std::uint8_t, std::vector<std::uint8_t>> reports;
    int report_result = 0;  // non-zero: every GET/SET_REPORT answers this
    // Results of successive interrupt transfers. A negative value is returned as an error and any
    // other value is a byte count; an empty queue answers a time-out.
    std::deque<int> interrupt_results;
    int clear_halt_result = 0;

    // Records
    struct Control {
        std::uint8_t type, request;
        std::uint16_t value, index, length;
    };
    // Every control transfer is recorded here before it is answered, including those that fail.
    std::vector<Control> controls;
    int closes = 0, detaches = 0, auto_detach = 0, claims = 0, string_reads = 0;
    std::vector<std::uint8_t> halts_cleared;
};

class FakeUsbHandle : public UsbBackendHandle {
  public:
    explicit FakeUsbHandle(FakeUsbDevice& d) : d_(d) {}
    ~FakeUsbHandle() override { ++d_.closes; }
    // The first string_failures reads fail with a pipe error whatever the index. After that,
    // strings answer by index, truncated to len - 1 characters plus a NUL, and an unknown index
    // gives an invalid-parameter error.
    int get_string_ascii(std::uint8_t index, unsigned char* buf, int len) override {
        ++d_.string_reads;
        if (d_.string_failures > 0) {
            --d_.string_failures;
            return LIBUSB_ERROR_PIPE;
        }
        auto it = d_.strings.find(index);
        if (it == d_.strings.end()) return LIBUSB_ERROR_INVALID_PARAM;
        int n = std::min<int>(len - 1, static_cast<int>(it->second.size()));
        std::memcpy(buf, it->second.data(), n);
        buf[n] = 0;
        return n;
    }
    int kernel_driver_active(int) override { return d_.kernel_active; }
    int set_auto_detach_kernel_driver(bool) override {
        ++d_.auto_detach;
        return 0;
    }
    int claim_interface(int) override {
        ++d_.claims;
        if (d_.claim_results.empty()) return 0;
        int r = d_.claim_results.front();
        d_.claim_results.pop_front();
        return r;
    }
    // Always answers not found, whatever kernel_active reports.
    int detach_kernel_driver(int) override {
        ++d_.detaches;
        return LIBUSB_ERROR_NOT_FOUND;
    }
    int control_transfer(std::uint8_t type, std::uint8_t request, std::uint16_t value,
                         std::uint16_t index, unsigned char* data, std::uint16_t length,
                         unsigned) override {
        d_.controls.push_back({type, request, value, index, length});
        // A standard GET_DESCRIPTOR (request 6) addressed to an interface, asking for the HID
        // class descriptor, with type 0x21 in the high byte of value. A negative hid_desc_result
        // is returned as the error. Otherwise a nine-byte descriptor is built with hid_desc_len
        // stored little-endian in its last two bytes, so 0x0120 gives 0x20, 0x01.
        if (type == 0x81 && request == 6 && (value >> 8) == 0x21) {
            if (d_.hid_desc_result < 0) return d_.hid_desc_result;
            std::uint8_t hid[9] = {9,
                                   0x21,
                                   0x11,
                                   0x01,
                                   0,
                                   1,
                                   0x22,
                                   static_cast<std::uint8_t>(d_.hid_desc_len),
                                   static_cast<std::uint8_t>(d_.hid_desc_len >> 8)};
            int n = std::min<int>(length, 9);
            std::memcpy(data, hid, n);
            return n;
        }
        // The same request for the report descriptor (type 0x22). The answer is at most length
        // bytes, minus rdesc_short_by: with 32 bytes, length 64 and short by 2, it returns 30
        // bytes.
        if (type == 0x81 && request == 6 && (value >> 8) == 0x22) {
            int n = std::min<int>(length, static_cast<int>(d_.rdesc.size())) - d_.rdesc_short_by;
            std::memcpy(data, d_.rdesc.data(), n);
            return n;
        }
        // Applies only to requests other than the two descriptor reads.
        if (d_.report_result) return d_.report_result;
        // A class request from the interface, as HID GET_REPORT uses. The report id is the low
        // byte of value, and a report missing from reports stalls with a pipe error.
        if (type == 0xA1) {
            auto it = d_.reports.find(static_cast<std::uint8_t>(value & 0xFF));
            if (it == d_.reports.end()) return LIBUSB_ERROR_PIPE;
            int n = std::min<int>(length, static_cast<int>(it->second.size()));
            std::memcpy(data, it->second.data(), n);
            return n;
        }
        // Any other request, such as a report write, succeeds with the full length.
        return length;
    }
    int interrupt_transfer(std::uint8_t, unsigned char* data, int length, int* transferred,
                           unsigned) override {
        *transferred = 0;
        if (d_.interrupt_results.empty()) return LIBUSB_ERROR_TIMEOUT;
        int r = d_.interrupt_results.front();
        d_.interrupt_results.pop_front();
        if (r < 0) return r;
        // Success returns 0 and puts the count in *transferred: a result of 5 into a 64-byte
        // buffer fills five bytes of 0x33.
        std::memset(data, 0x33, std::min(r, length));
        *transferred = std::min(r, length);
        return 0;
    }
    int clear_halt(std::uint8_t ep) override {
        d_.halts_cleared.push_back(ep);
        // Each endpoint is recorded even when clear_halt_result is an error.
        return d_.clear_halt_result;
    }

  private:
    FakeUsbDevice& d_;
};

class FakeUsbBackend : public UsbBackend {
  public:
    explicit FakeUsbBackend(std::vector<FakeUsbDevice>& devices) : devices_(devices) {}
    int init() override { return init_result; }
    long get_device_list(std::vector<std::unique_ptr<UsbBackendDevice>>& out) override {
        out.clear();
        // A negative list_result is returned with out left empty.
        if (list_result < 0) return list_result;
        for (auto& d : devices_) out.push_back(std::make_unique<Dev>(d));
        return static_cast<long>(out.size());
    }
    int init_result = 0;
    long list_result = 0;

  private:
    class Dev : public UsbBackendDevice {
      public:
        explicit Dev(FakeUsbDevice& d) : d_(d) {}
        int get_device_descriptor(UsbDeviceDescriptor& out) override {
            out = d_.desc;
            return 0;
        }
        std::uint8_t bus_number() override { return d_.bus; }
        std::uint8_t device_address() override { return d_.address; }
        std::uint8_t port_number() override { return d_.port; }
        int open(std::unique_ptr<UsbBackendHandle>& out) override {
            if (d_.open_result != 0) return d_.open_result;
            out = std::make_unique<FakeUsbHandle>(d_);
            return 0;
        }
        // The configuration and interface arguments are ignored. The same extra bytes answer every
        // request, or the call fails when extra holds no value.
        bool config_extra(std::uint8_t, int, std::vector<std::uint8_t>& extra) override {
            if (!d_.extra) return false;
            extra = *d_.extra;
            return true;
        }
        int port_numbers(std::uint8_t* out, int max) override {
            // Copies at most max port numbers and returns how many were copied.
            int n = std::min<int>(max, static_cast<int>(d_.ports.size()));
            std::copy_n(d_.ports.begin(), n, out);
            return n;
        }
        bool active_config_interface_classes(std::vector<std::uint8_t>& classes) override {
            if (!d_.interface_classes) return false;
            classes = *d_.interface_classes;
            return true;
        }

      private:
        FakeUsbDevice& d_;
    };
    std::vector<FakeUsbDevice>& devices_;
};

}  // namespace ambrix_driver::test
