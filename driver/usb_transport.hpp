#pragma once
// The communication driver: finds, opens and claims the UPS, reads its report
// descriptor, and moves feature reports, string descriptors and interrupt
// reports. Production runs it over libusb; tests plug in their own backend or a
// communication driver of their own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "usb_match.hpp"

namespace ambrix_driver {

class DriverVars;

// An open, claimed device. Destroying it closes the device.
class DeviceHandle {
  public:
    virtual ~DeviceHandle() = default;
};

// The numbers of the communication-driver record that subdrivers may change.
struct UsbParams {
    std::uint8_t config_index = 0;
    std::uint16_t hid_rep_index = 0;  // interface claimed, index of class requests
    std::uint8_t hid_desc_index = 0;  // index of the HID and report descriptors
    std::uint8_t ep_in = 1;
    std::uint8_t ep_out = 1;
};

// Called for every candidate that passed the matchers, with its report
// descriptor; a positive answer accepts the device.
using OpenCallback =
    std::function<int(DeviceHandle& h, USBDevice& dev, std::span<const std::uint8_t> rdesc)>;

class CommDriver {
  public:
    virtual ~CommDriver() = default;
    virtual const char* name() const = 0;
    virtual const char* version() const = 0;

    // With a callback: the report-descriptor length of the accepted device;
    // without: 1 for the first device that matched and was claimed; -1 when no
    // device qualified. On success `out` holds the open handle, else it is empty.
    virtual int open(std::unique_ptr<DeviceHandle>& out, USBDevice& dev, UsbMatcher* chain,
                     const OpenCallback* callback) = 0;
    virtual void close(std::unique_ptr<DeviceHandle>& h) { h.reset(); }
    // Bytes moved (> 0), 0, or a negative libusb error.
    virtual int get_report(DeviceHandle* h, std::uint8_t report_id, std::uint8_t* buf,
                           std::size_t len) = 0;
    virtual int set_report(DeviceHandle* h, std::uint8_t report_id, const std::uint8_t* buf,
                           std::size_t len) = 0;
    virtual int get_string(DeviceHandle* h, int index, char* buf, std::size_t len) = 0;
    virtual int get_interrupt(DeviceHandle* h, std::uint8_t* buf, std::size_t len,
                              int timeout_ms) = 0;

    UsbParams params;
};

// ---------------------------------------------------------------------------
// The USB library as the transport uses it: libusb in production, a scripted
// bus in tests. Results are libusb numbers.

struct UsbDeviceDescriptor {
    std::uint8_t bDeviceClass = 0;
    std::uint16_t idVendor = 0;
    std::uint16_t idProduct = 0;
    std::uint16_t bcdDevice = 0;
    std::uint8_t iManufacturer = 0;
    std::uint8_t iProduct = 0;
    std::uint8_t iSerialNumber = 0;
};

class UsbBackendHandle {
  public:
    virtual ~UsbBackendHandle() = default;  // closes the device
    virtual int get_string_ascii(std::uint8_t index, unsigned char* buf, int len) = 0;
    virtual int kernel_driver_active(int iface) = 0;
    virtual int set_auto_detach_kernel_driver(bool enable) = 0;
    virtual int claim_interface(int iface) = 0;
    virtual int detach_kernel_driver(int iface) = 0;
    virtual int control_transfer(std::uint8_t request_type, std::uint8_t request,
                                 std::uint16_t value, std::uint16_t index, unsigned char* data,
                                 std::uint16_t length, unsigned timeout_ms) = 0;
    virtual int interrupt_transfer(std::uint8_t endpoint, unsigned char* data, int length,
                                   int* transferred, unsigned timeout_ms) = 0;
    virtual int clear_halt(std::uint8_t endpoint) = 0;
};

class UsbBackendDevice {
  public:
    virtual ~UsbBackendDevice() = default;
    virtual int get_device_descriptor(UsbDeviceDescriptor& out) = 0;
    virtual std::uint8_t bus_number() = 0;
    virtual std::uint8_t device_address() = 0;
    virtual std::uint8_t port_number() = 0;
    virtual int open(std::unique_ptr<UsbBackendHandle>& out) = 0;
    // The extra descriptor bytes of the first alternate setting of the interface
    // in configuration `config_index` (empty when there are none); false when
    // the configuration descriptor cannot be read.
    virtual bool config_extra(std::uint8_t config_index, int iface,
                              std::vector<std::uint8_t>& extra) = 0;
    // Port numbers from the root (at most `max`), or a libusb error.
    virtual int port_numbers(std::uint8_t* out, int max) = 0;
    // Interface classes of every alternate setting of the active configuration;
    // false when it cannot be read.
    virtual bool active_config_interface_classes(std::vector<std::uint8_t>& classes) = 0;
};

class UsbBackend {
  public:
    virtual ~UsbBackend() = default;
    virtual int init() = 0;  // 0 or a libusb error
    // Number of devices (>= 0) or a libusb error.
    virtual long get_device_list(std::vector<std::unique_ptr<UsbBackendDevice>>& out) = 0;
};

std::unique_ptr<UsbBackend> make_libusb_backend();

inline constexpr unsigned kControlTimeoutMs = 5000;

// The communication driver over a USB backend ("USB communication driver
// (libusb 1.0)").
class UsbTransport : public CommDriver {
  public:
    explicit UsbTransport(std::unique_ptr<UsbBackend> backend);
    const char* name() const override { return "USB communication driver (libusb 1.0)"; }
    const char* version() const override { return "0.47"; }
    int open(std::unique_ptr<DeviceHandle>& out, USBDevice& dev, UsbMatcher* chain,
             const OpenCallback* callback) override;
    int get_report(DeviceHandle* h, std::uint8_t report_id, std::uint8_t* buf,
                   std::size_t len) override;
    int set_report(DeviceHandle* h, std::uint8_t report_id, const std::uint8_t* buf,
                   std::size_t len) override;
    int get_string(DeviceHandle* h, int index, char* buf, std::size_t len) override;
    int get_interrupt(DeviceHandle* h, std::uint8_t* buf, std::size_t len, int timeout_ms) override;

  private:
    std::unique_ptr<UsbBackend> backend_;
};

std::unique_ptr<CommDriver> make_libusb_transport();

// libusb result -> what the report, string and interrupt operations answer.
int libusb_result_map(int ret, const char* op);

// Publishes driver.version.usb.
void transport_add_vars(DriverVars& vars);

// Length of the HID descriptor found in a run of extra interface descriptors,
// or -1 when there is none.
int hid_desc_length_from_extra(std::span<const std::uint8_t> extra);

}  // namespace ambrix_driver
