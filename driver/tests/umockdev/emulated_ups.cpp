/*
 * Emulates a USB HID UPS for libusb by adding a usb_device record to a umockdev testbed and
 * answering usbfs ioctls on its node. The constructor writes the sysfs record with a descriptor
 * blob and attaches an ioctl handler. Each ioctl runs through handle under mutex_, which hands URB
 * submissions to submit. Interrupt-in URBs wait in pending_ until push_interrupt supplies a
 * report. Control URBs are answered by control and wait in completed_ or delayed_, or in held_
 * while frozen, until a reap returns them oldest first. The test-facing setters lock the same
 * mutex as the handler.
 */
#include "emulated_ups.hpp"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace ambrix_driver::test {
namespace {

// The constructor skips the first four characters ("/sys"), so the record's P: path starts at
// "/devices/..." and ends with the port number.
constexpr const char* kSysRoot = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-";

// Builds the descriptors attribute: an 18-byte device descriptor, then a 34-byte configuration
// block (9 + 9 + 9 + 7) with one HID interface, its HID descriptor and one interrupt IN endpoint.
// Multi-byte fields are little-endian. The string indexes 1, 2 and 3 are the ones control answers
// with the manufacturer, product and serial.
std::vector<std::uint8_t> descriptors(const EmulatedDevice& d) {
    auto lo = [](unsigned v) { return static_cast<std::uint8_t>(v & 0xFF); };
    auto hi = [](unsigned v) { return static_cast<std::uint8_t>(v >> 8); };
    std::size_t rlen = d.report_descriptor.size();
    return {
        // device
        18,
        1,
        0x00,
        0x02,
        0,
        0,
        0,
        8,
        lo(d.vendor_id),
        hi(d.vendor_id),
        lo(d.product_id),
        hi(d.product_id),
        lo(d.release),
        hi(d.release),
        1,
        2,
        3,
        1,
        // configuration, interface (HID), HID descriptor, interrupt IN endpoint
        9,
        2,
        34,
        0,
        1,
        1,
        0,
        0x80,
        50,
        9,
        4,
        0,
        0,
        1,
        3,
        0,
        0,
        0,
        9,
        0x21,
        0x11,
        0x01,
        0,
        1,
        0x22,
        lo(rlen),
        hi(rlen),
        7,
        5,
        0x81,
        3,
        8,
        0,
        10,
    };
}

// Two uppercase hex digits per byte with no separators, e.g. {0x12, 0xAB} gives "12AB".
std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// String descriptor: a length of 2 + 2 per character, type 3, then each character widened with a
// zero high byte. For example, "ACME" gives 10 bytes.
std::vector<std::uint8_t> string_descriptor(const std::string& text) {
    std::vector<std::uint8_t> d = {static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
    for (char c : text) {
        d.push_back(static_cast<std::uint8_t>(c));
        d.push_back(0);
    }
    return d;
}

}  // namespace

EmulatedUps::EmulatedUps(EmulatedDevice device, UMockdevTestbed* bus) : device_(std::move(device)) {
    // A shared testbed gets its own reference, so each EmulatedUps can unref it in its destructor.
    // Without one, a new testbed is created and owned.
    testbed_ = bus ? static_cast<UMockdevTestbed*>(g_object_ref(bus)) : umockdev_testbed_new();
    char devnum[16];
    // The device number is port + 1, zero-padded to three digits. Port 1 gives the node
    // /dev/bus/usb/001/002 and the sysfs name 1-1.
    std::snprintf(devnum, sizeof devnum, "%03d", device_.port + 1);
    node_ = std::string("/dev/bus/usb/001/") + devnum;
    // umockdev record lines: P is the sysfs path, N is the node with "/dev/" removed by substr(5),
    // E lines are properties, A lines are attributes written with an escaped trailing newline, and
    // H is the hex descriptor blob.
    std::string record =
        std::string("P: ") + (kSysRoot + 4) + std::to_string(device_.port) +
        "\nN: " + node_.substr(5) + "\nE: DEVNAME=" + node_ +
        "\nE: DEVTYPE=usb_device\n"
        "E: SUBSYSTEM=usb\nE: BUSNUM=001\nE: DEVNUM=" +
        devnum + "\nA: busnum=1\\n\nA: devnum=" + std::to_string(device_.port + 1) +
        "\\n\nA: speed=12\\n\nA: bConfigurationValue=1\\n\nA: dev=189:" +
        std::to_string(device_.port) + "\nH: descriptors=" + hex(descriptors(device_)) + "\n";
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, record.c_str(), &error)) {
        std::string msg = error ? error->message : "unknown";
        throw std::runtime_error("umockdev: cannot add the device: " + msg);
    }
    // handle-ioctl routes every ioctl on the node to on_ioctl with this object as user data. The
    // destructor therefore detaches the handler before anything else is released.
    handler_ = static_cast<UMockdevIoctlBase*>(g_object_new(UMOCKDEV_TYPE_IOCTL_BASE, nullptr));
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&EmulatedUps::on_ioctl), this);
    if (!umockdev_testbed_attach_ioctl(testbed_, node_.c_str(), handler_, &error)) {
        std::string msg = error ? error->message : "unknown";
        throw std::runtime_error("umockdev: cannot attach the handler: " + msg);
    }
}

// Each URB still in any queue gives back the reference submit took for it.
EmulatedUps::~EmulatedUps() {
    GError* error = nullptr;
    umockdev_testbed_detach_ioctl(testbed_, node_.c_str(), &error);
    if (error) g_error_free(error);
    for (auto* d : completed_) g_object_unref(d);
    for (auto* d : pending_) g_object_unref(d);
    for (auto& [due, d] : delayed_) g_object_unref(d);
    for (auto* d : held_) g_object_unref(d);
    g_object_unref(handler_);
    g_object_unref(testbed_);
}

void EmulatedUps::set_feature(std::vector<std::uint8_t> report) {
    std::lock_guard lock(mutex_);
    // Reports are keyed by their first byte, so a later report with the same id replaces the
    // earlier one. at() throws on an empty report.
    features_[report.at(0)] = std::move(report);
}

void EmulatedUps::push_interrupt(std::vector<std::uint8_t> report) {
    std::lock_guard lock(mutex_);
    interrupts_.push_back(std::move(report));
    // An interrupt URB may already be waiting, so the new report can be delivered at once.
    finish_pending_interrupt();
}

void EmulatedUps::set_unplugged(bool unplugged) {
    std::lock_guard lock(mutex_);
    unplugged_ = unplugged;
}

void EmulatedUps::set_write_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    write_delay_ = delay;
}

void EmulatedUps::set_frozen(bool frozen) {
    std::lock_guard lock(mutex_);
    frozen_ = frozen;
    // Freezing only holds control URBs submitted from now on. Thawing answers each held URB in
    // submit order and makes it reapable at once, without applying any delay.
    if (frozen) return;
    GError* error = nullptr;
    for (UMockdevIoctlData* urbd : held_) {
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urbd->data);
        UMockdevIoctlData* buf = umockdev_ioctl_data_resolve(
            urbd, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(urb->buffer_length), &error);
        // A held URB whose buffer cannot be resolved is still moved to completed_, with its status
        // unchanged.
        if (buf) control(urbd, buf->data, urb->buffer_length);
        completed_.push_back(urbd);
    }
    held_.clear();
}

void EmulatedUps::set_control_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    control_delay_ = delay;
}

std::vector<std::vector<std::uint8_t>> EmulatedUps::written() {
    std::lock_guard lock(mutex_);
    return written_;
}

int EmulatedUps::report_descriptor_reads() {
    std::lock_guard lock(mutex_);
    return rdesc_reads_;
}

// GLib signal trampoline; handle always returns TRUE, marking the ioctl as handled.
int EmulatedUps::on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    return static_cast<EmulatedUps*>(self)->handle(client);
}

// Completes the oldest waiting interrupt URB with the oldest queued report.
void EmulatedUps::finish_pending_interrupt() {
    // Pending URBs and queued reports are paired one to one, oldest first, until either runs out.
    // A report longer than the URB buffer is cut, e.g. a 5-byte report into a 2-byte buffer gives
    // actual_length 2.
    while (!pending_.empty() && !interrupts_.empty()) {
        UMockdevIoctlData* urbd = pending_.front();
        pending_.pop_front();
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urbd->data);
        GError* error = nullptr;
        UMockdevIoctlData* buf = umockdev_ioctl_data_resolve(
            urbd, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(urb->buffer_length), &error);
        const auto& report = interrupts_.front();
        int n = std::min<int>(urb->buffer_length, static_cast<int>(report.size()));
        if (buf) std::memcpy(buf->data, report.data(), n);
        interrupts_.pop_front();
        urb->actual_length = n;
        urb->status = 0;
        completed_.push_back(urbd);
    }
}

// buffer holds the 8-byte setup packet and then the data stage. wLength is clamped to the room
// after the setup, so with buffer_length 12 and wLength 64 at most 4 bytes are written.
void EmulatedUps::control(UMockdevIoctlData* urbd, std::uint8_t* buffer, int length) {
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urbd->data);
    std::uint8_t type = buffer[0], request = buffer[1];
    unsigned value = buffer[2] | (buffer[3] << 8);
    unsigned wlength = buffer[6] | (buffer[7] << 8);
    std::uint8_t* data = buffer + 8;
    unsigned room = static_cast<unsigned>(length > 8 ? length - 8 : 0);
    if (wlength > room) wlength = room;

    std::vector<std::uint8_t> answer;
    bool stall = false;
    // GET_DESCRIPTOR for a string: index 0 returns the language list, 1 to 3 return the device's
    // texts, and any other index stalls.
    if (type == 0x80 && request == 6 && (value >> 8) == 3) {
        unsigned index = value & 0xFF;
        if (index == 0)
            answer = {4, 3, 0x09, 0x04};
        else if (index == 1)
            answer = string_descriptor(device_.manufacturer);
        else if (index == 2)
            answer = string_descriptor(device_.product);
        else if (index == 3)
            answer = string_descriptor(device_.serial);
        else
            stall = true;
    } else if (type == 0x81 && request == 6 && value == 0x2100) {
        // These are the same HID descriptor bytes as in descriptors(), with the report descriptor
        // length in little-endian order.
        std::size_t n = device_.report_descriptor.size();
        answer = {9,
                  0x21,
                  0x11,
                  0x01,
                  0,
                  1,
                  0x22,
                  static_cast<std::uint8_t>(n),
                  static_cast<std::uint8_t>(n >> 8)};
    } else if (type == 0x81 && request == 6 && value == 0x2200) {
        answer = device_.report_descriptor;
        // The count lets tests tell whether opening the device fetched the report descriptor
        // again.
        ++rdesc_reads_;
    } else if (type == 0xA1 && request == 0x01 && (value >> 8) == 3) {
        // Feature GET_REPORT: the low byte of wValue is the report id, and an id never given to
        // set_feature stalls.
        auto it = features_.find(static_cast<std::uint8_t>(value & 0xFF));
        if (it == features_.end())
            stall = true;
        else
            answer = it->second;
    } else if (type == 0x21 && request == 0x09 && (value >> 8) == 3) {
        // SET_REPORT records the data stage and reports all of it as transferred. features_ is not
        // updated, so a later GET_REPORT still returns the stored report.
        written_.emplace_back(data, data + wlength);
        urb->actual_length = static_cast<int>(wlength);
        urb->status = 0;
        return;
    } else {
        stall = true;
    }
    if (stall) {
        urb->actual_length = 0;
        urb->status = -EPIPE;
        return;
    }
    // The answer is cut to wLength, and a shorter answer returns fewer bytes. For example, a
    // 10-byte "ACME" descriptor asked with wLength 255 gives actual_length 10.
    std::size_t n = std::min<std::size_t>(wlength, answer.size());
    std::memcpy(data, answer.data(), n);
    urb->actual_length = static_cast<int>(n);
    urb->status = 0;
}

// Either resolve failing ends the ioctl with EFAULT and queues nothing. On success the URB gains a
// reference, which is released when it is reaped or at destruction.
void EmulatedUps::submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    GError* error = nullptr;
    UMockdevIoctlData* urbd = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
    if (!urbd) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urbd->data);
    UMockdevIoctlData* buf = umockdev_ioctl_data_resolve(
        urbd, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(urb->buffer_length), &error);
    if (!buf) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    g_object_ref(urbd);
    // A control URB must hold at least the setup packet; a shorter one falls to the stall branch.
    // The frozen check comes first, so a held URB is not answered until thawed.
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->buffer_length >= 8 && frozen_) {
        held_.push_back(urbd);
    } else if (urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->buffer_length >= 8) {
        // SET_REPORT uses write_delay_ in preference to control_delay_. The answer, and the entry
        // in written_, is produced now; only the completion waits. delayed_ is drained from its
        // front only, so entries are expected in due-time order.
        const bool set_report = buf->data[0] == 0x21 && buf->data[1] == 0x09;
        control(urbd, buf->data, urb->buffer_length);
        if (set_report && write_delay_.count() > 0)
            delayed_.emplace_back(std::chrono::steady_clock::now() + write_delay_, urbd);
        else if (control_delay_ > std::chrono::milliseconds::zero())
            delayed_.emplace_back(std::chrono::steady_clock::now() + control_delay_, urbd);
        else
            completed_.push_back(urbd);
    } else if (urb->type == USBDEVFS_URB_TYPE_INTERRUPT && (urb->endpoint & 0x80)) {
        pending_.push_back(urbd);
        finish_pending_interrupt();
    } else {
        urb->status = -EPIPE;
        urb->actual_length = 0;
        completed_.push_back(urbd);
    }
    // Once the URB is resolved, the submit ioctl itself reports success; the transfer's result is
    // delivered through a later reap.
    umockdev_ioctl_client_complete(client, 0, 0);
}

int EmulatedUps::handle(UMockdevIoctlClient* client) {
    gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard lock(mutex_);
    GError* error = nullptr;

    // While unplugged, reap and discard still work, so outstanding URBs can be collected; every
    // other request fails with ENODEV.
    if (unplugged_ && request != USBDEVFS_REAPURBNDELAY && request != USBDEVFS_REAPURB &&
        request != USBDEVFS_DISCARDURB) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* caps =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), &error);
            // No capability bits are reported.
            if (caps) *reinterpret_cast<std::uint32_t*>(caps->data) = 0;
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_GETDRIVER:  // no kernel driver bound
            umockdev_ioctl_client_complete(client, -1, ENODATA);
            return TRUE;
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE:
        case USBDEVFS_CLEAR_HALT:
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        case USBDEVFS_SUBMITURB:
            submit(client, arg);
            return TRUE;
        case USBDEVFS_DISCARDURB: {
            // The URB is identified by its address in the client process, matched against
            // client_addr. pending_ and held_ are searched, then delayed_. A match completes with
            // -ENOENT and is left for reaping; no match, which includes URBs already in
            // completed_, gives EINVAL.
            gulong addr = *reinterpret_cast<gulong*>(arg->data);
            for (auto* waiting : {&pending_, &held_}) {
                for (auto it = waiting->begin(); it != waiting->end(); ++it) {
                    if ((*it)->client_addr != addr) continue;
                    auto* urb = reinterpret_cast<usbdevfs_urb*>((*it)->data);
                    urb->status = -ENOENT;
                    urb->actual_length = 0;
                    completed_.push_back(*it);
                    waiting->erase(it);
                    umockdev_ioctl_client_complete(client, 0, 0);
                    return TRUE;
                }
            }
            for (auto it = delayed_.begin(); it != delayed_.end(); ++it) {
                if (it->second->client_addr != addr) continue;
                auto* urb = reinterpret_cast<usbdevfs_urb*>(it->second->data);
                urb->status = -ENOENT;
                urb->actual_length = 0;
                completed_.push_back(it->second);
                delayed_.erase(it);
                umockdev_ioctl_client_complete(client, 0, 0);
                return TRUE;
            }
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return TRUE;
        }
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            const auto now = std::chrono::steady_clock::now();
            // Due delayed URBs move first, so completed_ order is the order in which reaps return
            // URBs.
            while (!delayed_.empty() && delayed_.front().first <= now) {
                completed_.push_back(delayed_.front().second);
                delayed_.pop_front();
            }
            if (completed_.empty()) {
                // The blocking and non-blocking reaps both return at once: EAGAIN when nothing is
                // complete, ENODEV once unplugged.
                umockdev_ioctl_client_complete(client, -1, unplugged_ ? ENODEV : EAGAIN);
                return TRUE;
            }
            UMockdevIoctlData* urbd = completed_.front();
            completed_.pop_front();
            UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
            // The client receives its own URB address through set_ptr, and the reference taken in
            // submit is released here.
            if (slot) umockdev_ioctl_data_set_ptr(slot, 0, urbd);
            g_object_unref(urbd);
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        default:
            // Any ioctl not handled above fails with ENOTTY.
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            return TRUE;
    }
}

}  // namespace ambrix_driver::test
