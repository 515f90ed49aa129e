// reader_scan: the USB devices that may be UPS units, on a USB library context
// of its own; it touches no driver state.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "reader_env.hpp"
#include "str_util.hpp"
#include "usb_transport.hpp"

namespace ambrix_driver {
namespace {

// USB device class codes: 0 means each interface states its own class, and 3 is HID. Only these
// two device-level values let a device through without its interfaces being looked at.
constexpr std::uint8_t kClassPerInterface = 0, kClassHid = 3;

// A device is listed when its device class is HID or per-interface, or else when any interface of
// its active configuration is HID. If those interface classes cannot be read, the device is left
// out. A per-interface device is listed without its interfaces being checked.
bool listed(UsbBackendDevice& d, const UsbDeviceDescriptor& dd) {
    if (dd.bDeviceClass == kClassHid || dd.bDeviceClass == kClassPerInterface) return true;
    std::vector<std::uint8_t> classes;
    if (!d.active_config_interface_classes(classes)) return false;
    for (std::uint8_t c : classes)
        if (c == kClassHid) return true;
    return false;
}

// Builds the device's place in the bus tree. For example, bus 1 with ports 2 then 4 gives
// "bus-1/port-2.4". When no port numbers come back (n <= 0) the result is just "bus-1". Appending
// stops once the text reaches 63 characters, and copy_field later cuts it to the field.
std::string path_of(UsbBackendDevice& d) {
    std::uint8_t ports[7];
    int n = d.port_numbers(ports, 7);
    std::string path = "bus-" + std::to_string(d.bus_number());
    if (n > 0) {
        path += "/port-";
        for (int i = 0; i < n; ++i) {
            if (i) path += '.';
            path += std::to_string(ports[i]);
            if (path.size() >= 63) break;
        }
    }
    return path;
}

// When the device cannot be opened, the three string fields keep the zeros the caller gave them. A
// string index of 0 means the device has no such string. Each text is cut at its first NUL within
// the returned length (at most 127 bytes), then cut to the field size.
void read_strings(UsbBackendDevice& d, const UsbDeviceDescriptor& dd, reader_device& r) {
    std::unique_ptr<UsbBackendHandle> h;
    if (d.open(h) != 0 || !h) return;
    auto get = [&h](std::uint8_t index, char* dst, std::size_t size) {
        if (index == 0) return;
        unsigned char buf[128] = {};
        int n = h->get_string_ascii(index, buf, sizeof buf);
        if (n <= 0) return;
        const char* p = reinterpret_cast<const char*>(buf);
        copy_field(dst, size,
                   std::string(p, strnlen(p, std::min<std::size_t>(static_cast<std::size_t>(n),
                                                                   sizeof buf - 1))));
    };
    get(dd.iManufacturer, r.manufacturer, sizeof r.manufacturer);
    get(dd.iProduct, r.product, sizeof r.product);
    get(dd.iSerialNumber, r.serial, sizeof r.serial);
}

void fill(UsbBackendDevice& d, const UsbDeviceDescriptor& dd, reader_device& r) {
    // IDs become four lower-case hex digits, so 0x051D is written "051d".
    std::snprintf(r.vendor_id, sizeof r.vendor_id, "%04x", dd.idVendor);
    std::snprintf(r.product_id, sizeof r.product_id, "%04x", dd.idProduct);
    copy_field(r.path, sizeof r.path, path_of(d));
    read_strings(d, dd, r);
}

}  // namespace

// Zeroes the record first, so every failing return leaves it blank. Only bus number and device
// address are matched, the first match wins, and no class filter is applied, unlike in
// reader_scan_with. A descriptor that cannot be read gives READER_IO.
int reader_locate_with(UsbBackend& backend, unsigned bus, unsigned address, reader_device* out) {
    if (!out) return READER_BAD_ARG;
    std::memset(out, 0, sizeof *out);
    try {
        if (backend.init() != 0) return READER_NOT_OPEN;
        std::vector<std::unique_ptr<UsbBackendDevice>> devices;
        if (backend.get_device_list(devices) < 0) return READER_NOT_OPEN;
        for (auto& d : devices) {
            if (d->bus_number() != bus || d->device_address() != address) continue;
            UsbDeviceDescriptor dd;
            if (d->get_device_descriptor(dd) != 0) return READER_IO;
            fill(*d, dd, *out);
            return READER_OK;
        }
        return READER_NOT_FOUND;
    } catch (const std::bad_alloc&) {
        return READER_BAD_ARG;
    }
}

// On every return *out and *count are valid: either nullptr and 0, or an array the caller releases
// with reader_free_scan. Devices whose descriptor cannot be read, or that listed rejects, are
// skipped silently.
int reader_scan_with(UsbBackend& backend, reader_device** out, std::size_t* count) {
    if (!out || !count) return READER_BAD_ARG;
    *out = nullptr;
    *count = 0;
    try {
        if (backend.init() != 0) return READER_NOT_OPEN;
        std::vector<std::unique_ptr<UsbBackendDevice>> devices;
        long n = backend.get_device_list(devices);
        if (n < 0) return READER_NOT_OPEN;
        // An empty list returns here, so calloc is never asked for zero elements.
        if (devices.empty()) return READER_OK;

        // Held until handed out, so an allocation failure while filling it frees it.
        std::unique_ptr<reader_device, decltype(&std::free)> list(
            static_cast<reader_device*>(std::calloc(devices.size(), sizeof(reader_device))),
            &std::free);
        if (!list) return READER_BAD_ARG;
        std::size_t filled = 0;
        for (auto& d : devices) {
            UsbDeviceDescriptor dd;
            if (d->get_device_descriptor(dd) != 0) continue;
            if (!listed(*d, dd)) continue;
            // filled never exceeds devices.size(), so the write stays inside the calloc'd array;
            // unused trailing slots are just not counted.
            fill(*d, dd, list.get()[filled++]);
        }
        // Nothing was listed: the unique_ptr frees the array, and the caller sees nullptr and 0.
        if (filled == 0) return READER_OK;
        *out = list.release();
        *count = filled;
        return READER_OK;
    } catch (const std::bad_alloc&) {
        return READER_BAD_ARG;
    }
}

// Each scan makes its own backend, which is destroyed when this returns. A failed allocation of it
// still clears the outputs before returning.
int reader_scan(reader_device** out, std::size_t* count) {
    if (!out || !count) return READER_BAD_ARG;
    std::unique_ptr<UsbBackend> backend;
    try {
        backend = make_libusb_backend();
    } catch (const std::bad_alloc&) {
        *out = nullptr;
        *count = 0;
        return READER_BAD_ARG;
    }
    return reader_scan_with(*backend, out, count);
}

void reader_free_scan(reader_device* list) {
    // The list came from calloc, so it is released with free; free does nothing with nullptr.
    std::free(list);
}

}  // namespace ambrix_driver
