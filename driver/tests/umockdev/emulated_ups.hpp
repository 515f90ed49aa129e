#pragma once
// A USB HID UPS played through umockdev: a sysfs entry and device node in a
// testbed, and an ioctl handler that answers the usbfs requests libusb makes
// (control and interrupt URBs, claims) from the report descriptor, feature
// reports and interrupt reports given here.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace ambrix_driver::test {

struct EmulatedDevice {
    std::uint16_t vendor_id = 0x0764;
    std::uint16_t product_id = 0x0501;
    std::uint16_t release = 0x0100;
    std::string manufacturer = "ACME";
    std::string product = "Emulated UPS";
    std::string serial = "EMU0001";
    std::vector<std::uint8_t> report_descriptor;
    // Root hub port: sysfs 1-{port}, node /dev/bus/usb/001/{port + 1}.
    int port = 1;
};

class EmulatedUps {
  public:
    // With `bus`, the device joins that testbed (a second unit on the same bus).
    explicit EmulatedUps(EmulatedDevice device, UMockdevTestbed* bus = nullptr);
    ~EmulatedUps();
    EmulatedUps(const EmulatedUps&) = delete;
    EmulatedUps& operator=(const EmulatedUps&) = delete;

    void set_feature(std::vector<std::uint8_t> report);  // report id first
    void push_interrupt(std::vector<std::uint8_t> report);
    // Unplugged: every request on the device answers "no such device".
    void set_unplugged(bool unplugged);
    // Frozen: control requests are taken and never answered (a transfer waits for its
    // time-out, then is discarded); thawed, those still waiting are answered.
    void set_frozen(bool frozen);
    // A slow UPS: each control transfer completes this long after it was submitted.
    void set_control_delay(std::chrono::milliseconds delay);
    std::vector<std::vector<std::uint8_t>> written();  // SET_REPORT data, in order
    // A SET_REPORT is taken (and shows in written()) at once but answered only this much later.
    void set_write_delay(std::chrono::milliseconds delay);
    int report_descriptor_reads();
    UMockdevTestbed* testbed() const { return testbed_; }

  private:
    static int on_ioctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
    int handle(UMockdevIoctlClient* client);
    void submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void control(UMockdevIoctlData* urb, std::uint8_t* buffer, int length);
    void finish_pending_interrupt();

    EmulatedDevice device_;
    std::string node_;
    UMockdevTestbed* testbed_ = nullptr;
    UMockdevIoctlBase* handler_ = nullptr;

    std::mutex mutex_;
    std::map<std::uint8_t, std::vector<std::uint8_t>> features_;
    std::deque<std::vector<std::uint8_t>> interrupts_;
    std::vector<std::vector<std::uint8_t>> written_;
    std::deque<UMockdevIoctlData*> completed_;  // URBs waiting to be reaped
    std::deque<UMockdevIoctlData*> pending_;    // interrupt URBs waiting for a report
    std::chrono::milliseconds write_delay_{0};
    std::chrono::milliseconds control_delay_{0};
    // Control URBs answered, completing at their time (one delay in use at a time).
    std::deque<std::pair<std::chrono::steady_clock::time_point, UMockdevIoctlData*>> delayed_;
    std::deque<UMockdevIoctlData*> held_;  // control URBs taken while frozen
    bool frozen_ = false;
    bool unplugged_ = false;
    int rdesc_reads_ = 0;
};

}  // namespace ambrix_driver::test
