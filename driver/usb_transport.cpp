/*
 * Finds, opens and claims a USB HID device, then moves feature reports, strings and interrupt data
 * over it, all through the abstract UsbBackend, so libusb can be swapped for another bus. open
 * walks the backend's device list and fills the caller's USBDevice from each device's descriptors.
 * It then runs the matcher chain, claims the interface named by params.hid_rep_index and, when a
 * callback is given, reads the report descriptor for the callback to judge. The report, string and
 * interrupt calls unwrap the accepted handle with backend_of and pass results through
 * libusb_result_map. The shared params record picks configuration, interface, descriptor index and
 * endpoint for all of them.
 */
#include "usb_transport.hpp"

#include <libusb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common.hpp"
#include "hid_parser.hpp"
#include "str_util.hpp"
#include "vars.hpp"

namespace ambrix_driver {
namespace {

// Ties the public DeviceHandle to the backend handle it owns; destroying it destroys the backend
// handle, which closes the device.
class UsbDevHandle : public DeviceHandle {
  public:
    explicit UsbDevHandle(std::unique_ptr<UsbBackendHandle> h) : h_(std::move(h)) {}
    UsbBackendHandle& get() { return *h_; }

  private:
    std::unique_ptr<UsbBackendHandle> h_;
};

// Answers null for a DeviceHandle of any other type, so the transfer methods below can refuse
// handles this transport did not create.
UsbBackendHandle* backend_of(DeviceHandle* h) {
    auto* u = dynamic_cast<UsbDevHandle*>(h);
    return u ? &u->get() : nullptr;
}

// Index 0 means the device has no such string, so nothing is asked. Up to three reads are tried,
// and an attempt that returns zero or an error is retried; three such attempts give nullopt. The
// result is cut at the first NUL and at 255 bytes, so the text never runs past the buffer.
std::optional<std::string> read_string(UsbBackendHandle& h, std::uint8_t index) {
    if (index == 0) return std::nullopt;
    for (int attempt = 0; attempt < 3; ++attempt) {
        unsigned char buf[256] = {};
        int r = h.get_string_ascii(index, buf, sizeof buf);
        if (r > 0) {
            auto n = static_cast<std::size_t>(r) < sizeof buf ? static_cast<std::size_t>(r)
                                                              : sizeof buf - 1;
            const char* p = reinterpret_cast<const char*>(buf);
            return std::string(p, strnlen(p, n));
        }
    }
    return std::nullopt;
}

// True for one vendor and device-release pair; open uses it to switch to descriptor index 1 and to
// trust only the length read from the device's own HID descriptor.
bool is_eaton_v202(const USBDevice& dev) {
    return dev.VendorID == 0x0463 && dev.bcdDevice == 0x0202;
}

}  // namespace

// Walks the descriptors packed in extra, each starting with its own length byte. It returns bytes
// 7 and 8, little-endian, of the first one that is longer than 8 bytes and has type byte 0x21, the
// HID descriptor type. For {9, 0x21, 0x11, 0x01, 0, 1, 0x22, 0x34, 0x02} it returns 0x34 | 0x02 <<
// 8 = 564. The loop needs byte p + 8 to exist, so a descriptor cut short at the end is never read.
int hid_desc_length_from_extra(std::span<const std::uint8_t> extra) {
    std::size_t p = 0;
    while (p + 8 < extra.size()) {
        std::uint8_t len = extra[p];
        if (len > 8 && extra[p + 1] == 0x21) return extra[p + 7] | (extra[p + 8] << 8);
        // A zero length would never advance p, so it ends the walk instead of looping forever.
        if (len == 0) return -1;
        p += len;
    }
    return -1;
}

// Positive results are byte counts and pass through unchanged. The seven listed errors stay
// negative for the caller to act on. A timeout, an overflow, -71 and every other error are only
// logged and become 0, the same answer as nothing moved.
int libusb_result_map(int ret, const char* op) {
    if (ret > 0) return ret;
    switch (ret) {
        case 0:
            drv_logx(kLogDebug, "%s: %s", op, libusb_strerror(0));
            return 0;
        case LIBUSB_ERROR_IO:
        case LIBUSB_ERROR_ACCESS:
        case LIBUSB_ERROR_NO_DEVICE:
        case LIBUSB_ERROR_NOT_FOUND:
        case LIBUSB_ERROR_BUSY:
        case LIBUSB_ERROR_PIPE:
        case LIBUSB_ERROR_NOT_SUPPORTED:
            drv_logx(kLogDebug, "%s: %s", op, libusb_strerror(ret));
            return ret;
        case LIBUSB_ERROR_TIMEOUT:
            s_drv_debugx(2, "%s: Connection timed out", op);
            return 0;
        case LIBUSB_ERROR_OVERFLOW:
        case -71:
            s_drv_debugx(2, "%s: %s", op, libusb_strerror(ret));
            return 0;
        default:  // invalid parameter, interrupted, no memory, other
            drv_logx(kLogDebug, "%s: %s", op, libusb_strerror(ret));
            return 0;
    }
}

UsbTransport::UsbTransport(std::unique_ptr<UsbBackend> backend) : backend_(std::move(backend)) {}

// Leaves out empty unless a device is accepted. Each candidate gets a fresh handle; a candidate
// skipped after opening loses it at the end of its loop pass, which closes the device. A failure
// to start the backend or to claim the interface ends the process rather than returning.
int UsbTransport::open(std::unique_ptr<DeviceHandle>& out, USBDevice& dev, UsbMatcher* chain,
                       const OpenCallback* callback) {
    out.reset();
    if (backend_->init() != 0) {
        fatal_exit_with_errno(EXIT_FAILURE, "Failed to init libusb 1.0");
    }
    std::vector<std::unique_ptr<UsbBackendDevice>> list;
    long count = backend_->get_device_list(list);
    if (count <= 0 || list.empty()) {
        drv_logx(kLogWarning, "libusb1: Could not open any HID devices: no USB buses found");
        return -1;
    }

    // Counted so that, when every open failed with LIBUSB_ERROR_ACCESS, the final warning can
    // blame permissions; with 3 failures, all of them access errors, it fires.
    std::size_t open_failures = 0, permission_failures = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        UsbBackendDevice& d = *list[i];
        UsbDeviceDescriptor dd;
        // Devices whose descriptor cannot be read are skipped without counting as open failures.
        if (d.get_device_descriptor(dd) != 0) continue;

        std::unique_ptr<UsbBackendHandle> raw;
        if (int r = d.open(raw); r != 0 || !raw) {
            ++open_failures;
            if (r == LIBUSB_ERROR_ACCESS) ++permission_failures;
            continue;
        }
        auto handle = std::make_unique<UsbDevHandle>(std::move(raw));
        UsbBackendHandle& h = handle->get();

        // dev is reset for every candidate, so fields from a rejected device never carry over into
        // the next one.
        dev = USBDevice{};
        dev.Bus = strfmt("%03d", d.bus_number());
        std::uint8_t addr = d.device_address();
        // An address of 0 is replaced by the position in the enumeration list, zero-padded to
        // three digits: the fifth device (i = 4) gets "004". Past 999, Device stays empty.
        if (addr == 0) {
            if (i <= 999) {
                s_drv_debugx(0,
                             "%s: invalid libusb device address %u, falling back to enumeration "
                             "order counter %zu",
                             "transport_open", 0u, i);
                dev.Device = strfmt("%03zu", i);
            }
        } else {
            dev.Device = strfmt("%03d", addr);
        }
        // A port number of 0 leaves BusPort empty.
        if (std::uint8_t port = d.port_number(); port != 0) dev.BusPort = strfmt("%03d", port);
        dev.VendorID = dd.idVendor;
        dev.ProductID = dd.idProduct;
        dev.bcdDevice = dd.bcdDevice;
        dev.Vendor = read_string(h, dd.iManufacturer);
        dev.Product = read_string(h, dd.iProduct);
        dev.Serial = read_string(h, dd.iSerialNumber);

        // params is shared with every later read, so the descriptor index chosen here also drives
        // the HID and report descriptor requests below.
        if (is_eaton_v202(dev)) params.hid_desc_index = 1;

        // Every matcher in the chain must pass. 0 rejects the device, -2 rejects it after a debug
        // message, -1 ends the process, and any other value moves on to the next matcher. An empty
        // chain accepts everything.
        bool matched = true;
        for (UsbMatcher* m = chain; m; m = m->next) {
            int r = m->match(dev);
            if (r == 0) {
                s_drv_debugx(2, "Device does not match - skipping");
                matched = false;
                break;
            }
            if (r == -1) fatal_exit_with_errno(EXIT_FAILURE, "matcher");
            if (r == -2) {
                s_drv_debugx(2, "matcher: unspecified error");
                matched = false;
                break;
            }
        }
        if (!matched) continue;

        std::vector<std::uint8_t> extra;
        // Read before claiming; a false have_config only matters when a callback needs the report
        // descriptor.
        bool have_config = d.config_extra(params.config_index, params.hid_rep_index, extra);

        // With auto-detach on, libusb detaches the kernel driver when the interface is claimed.
        if (h.kernel_driver_active(params.hid_rep_index) == 1)
            h.set_auto_detach_kernel_driver(true);

        // Up to four claims are tried, with an explicit kernel-driver detach after each failure;
        // the last failure's code is reported.
        int claim = 0;
        for (int attempt = 0; attempt < 4; ++attempt) {
            claim = h.claim_interface(params.hid_rep_index);
            if (claim == 0) break;
            h.detach_kernel_driver(params.hid_rep_index);
        }
        if (claim != 0) {
            // The handle is closed as the error unwinds.
            fatal_exit(EXIT_FAILURE, "Can't claim USB device [%04x:%04x]@%d/%d/%d: %s",
                       dev.VendorID, dev.ProductID, params.config_index, params.hid_rep_index,
                       params.hid_desc_index, libusb_strerror(claim));
        }

        // Without a callback, the first matching, claimed device wins, and 1 is returned without
        // reading any descriptor.
        if (!callback) {
            out = std::move(handle);
            return 1;
        }
        if (!have_config) continue;

        // len1 comes from asking the device for its HID descriptor (standard GET_DESCRIPTOR,
        // request 6, type 0x21 in the high byte of value). len2 comes from the HID descriptor
        // cached in the configuration's extra bytes. Bytes 7 and 8 of either hold the
        // report-descriptor length.
        int len1 = -1;
        unsigned char hid[9] = {};
        int r =
            h.control_transfer(0x81, 6, static_cast<std::uint16_t>(0x2100 + params.hid_desc_index),
                               params.hid_rep_index, hid, sizeof hid, kControlTimeoutMs);
        if (r >= 9) len1 = hid[7] | (hid[8] << 8);
        int len2 = hid_desc_length_from_extra(extra);

        // Normally the cached length wins and the device's answer is the fallback; for the
        // is_eaton_v202 device only the device's answer counts. With len1 = 600 and len2 = 564
        // this gives 564, with the warning below, or 600 on that device.
        int rdlen;
        if (is_eaton_v202(dev)) {
            s_drv_debugx(1, "Eaton device v2.02. Using full report descriptor");
            rdlen = len1;
        } else {
            rdlen = len2 >= 0 ? len2 : len1;
        }
        if (rdlen < 0) {
            s_drv_debugx(2, "Unable to retrieve any HID descriptor");
            continue;
        }
        if (len1 >= 0 && len2 >= 0 && len1 != len2)
            s_drv_debugx(2,
                         "Warning: two different HID descriptors retrieved (Reportlen = %d vs. %d)",
                         len1, len2);
        // The report descriptor is read into a buffer of kMaxReportDescSize bytes, so longer
        // lengths are refused rather than overrunning it.
        if (rdlen > static_cast<int>(kMaxReportDescSize)) {
            s_drv_debugx(2, "HID descriptor too long %d (max %d)", rdlen,
                         static_cast<int>(kMaxReportDescSize));
            continue;
        }

        std::vector<std::uint8_t> rdesc(kMaxReportDescSize, 0);
        // Type 0x22 in the high byte asks for the report descriptor itself, rdlen bytes of it.
        r = h.control_transfer(0x81, 6, static_cast<std::uint16_t>(0x2200 + params.hid_desc_index),
                               params.hid_rep_index, rdesc.data(),
                               static_cast<std::uint16_t>(rdlen), kControlTimeoutMs);
        if (r < 0) {
            s_drv_debugx(2, "Unable to get Report descriptor");
            continue;
        }
        // A short answer shrinks rdlen so the callback sees only bytes the device sent: 564 asked
        // and 500 received passes 500 bytes.
        if (r < rdlen) {
            s_drv_debugx(2, "Warning: report descriptor too short (expected %d, got %d)", rdlen, r);
            rdlen = r;
        }

        // The callback gets the claimed handle while this loop still owns it. A non-positive
        // answer leaves the handle to be closed when the loop moves on; acceptance returns the
        // descriptor length.
        int res = (*callback)(*handle, dev, std::span<const std::uint8_t>(rdesc.data(), rdlen));
        if (res <= 0) {
            s_drv_debugx(2, "Caller doesn't like this device");
            continue;
        }
        out = std::move(handle);
        return rdlen;
    }

    // With no open failures, or with some failing for other reasons, the loop just ends with -1.
    if (open_failures > 0 && open_failures == permission_failures)
        drv_logx(kLogWarning,
                 "libusb1: Could not open any HID devices: insufficient permissions on everything");
    return -1;
}

// Issues the HID class request GET_REPORT (0xA1, 0x01), with report type 3 (feature) in the high
// byte of value and report_id in the low byte, on interface params.hid_rep_index. A stalled pipe
// means the device refuses that report and is answered as 0, not as an error; a foreign handle
// also gives 0.
int UsbTransport::get_report(DeviceHandle* dh, std::uint8_t report_id, std::uint8_t* buf,
                             std::size_t len) {
    UsbBackendHandle* h = backend_of(dh);
    if (!h) return 0;
    int r = h->control_transfer(0xA1, 0x01, static_cast<std::uint16_t>(0x0300 + report_id),
                                params.hid_rep_index, buf, static_cast<std::uint16_t>(len),
                                kControlTimeoutMs);
    if (r == LIBUSB_ERROR_PIPE) return 0;
    return libusb_result_map(r, "transport_get_report");
}

// Mirror of get_report using SET_REPORT (0x21, 0x09). buf loses its const because the backend call
// takes one mutable pointer for both directions.
int UsbTransport::set_report(DeviceHandle* dh, std::uint8_t report_id, const std::uint8_t* buf,
                             std::size_t len) {
    UsbBackendHandle* h = backend_of(dh);
    if (!h) return 0;
    int r = h->control_transfer(0x21, 0x09, static_cast<std::uint16_t>(0x0300 + report_id),
                                params.hid_rep_index, const_cast<std::uint8_t*>(buf),
                                static_cast<std::uint16_t>(len), kControlTimeoutMs);
    if (r == LIBUSB_ERROR_PIPE) return 0;
    return libusb_result_map(r, "transport_set_report");
}

// A foreign handle gives -1 here, unlike the report calls, which answer 0. index is cut to 8 bits
// and len to 16.
int UsbTransport::get_string(DeviceHandle* dh, int index, char* buf, std::size_t len) {
    UsbBackendHandle* h = backend_of(dh);
    if (!h) return -1;
    int r =
        h->get_string_ascii(static_cast<std::uint8_t>(index), reinterpret_cast<unsigned char*>(buf),
                            static_cast<std::uint16_t>(len));
    return libusb_result_map(r, "transport_get_string");
}

// The IN direction bit 0x80 is set on params.ep_in, so ep_in 1 reads endpoint 0x81. A negative
// timeout becomes 0, which libusb treats as no timeout. Success returns the byte count. On a stall
// the halt is cleared and the clear's own result is mapped, so a successful clear answers 0.
int UsbTransport::get_interrupt(DeviceHandle* dh, std::uint8_t* buf, std::size_t len,
                                int timeout_ms) {
    UsbBackendHandle* h = backend_of(dh);
    if (!h) return -1;
    auto ep = static_cast<std::uint8_t>(0x80 | params.ep_in);
    int transferred = 0;
    int r = h->interrupt_transfer(ep, buf, static_cast<int>(len), &transferred,
                                  timeout_ms < 0 ? 0u : static_cast<unsigned>(timeout_ms));
    if (r == LIBUSB_ERROR_PIPE)
        r = h->clear_halt(ep);
    else if (r == 0)
        r = transferred;
    return libusb_result_map(r, "transport_get_interrupt");
}

// Reports the version of the libusb library loaded at run time, next to a fixed API number.
void transport_add_vars(DriverVars& vars) {
    const libusb_version* v = libusb_get_version();
    vars.set_textf("driver.version.usb", "libusb-%u.%u.%u (API: 0x%x)", v->major, v->minor,
                   v->micro, 0x01000108u);
}

// ---------------------------------------------------------------------------
// libusb backend

namespace {

// Owns the libusb context and is shared by the backend and every device and handle made from it,
// so libusb_exit runs only after the last of them is destroyed.
struct LibusbContext {
    libusb_context* ctx = nullptr;
    ~LibusbContext() {
        if (ctx) libusb_exit(ctx);
    }
};

// Forwards each call to the matching libusb function on one open handle, and closes that handle on
// destruction.
class LibusbHandle : public UsbBackendHandle {
  public:
    LibusbHandle(libusb_device_handle* h, std::shared_ptr<LibusbContext> ctx)
        : h_(h), ctx_(std::move(ctx)) {}
    ~LibusbHandle() override { libusb_close(h_); }
    int get_string_ascii(std::uint8_t index, unsigned char* buf, int len) override {
        return libusb_get_string_descriptor_ascii(h_, index, buf, len);
    }
    int kernel_driver_active(int iface) override { return libusb_kernel_driver_active(h_, iface); }
    int set_auto_detach_kernel_driver(bool enable) override {
        return libusb_set_auto_detach_kernel_driver(h_, enable ? 1 : 0);
    }
    int claim_interface(int iface) override { return libusb_claim_interface(h_, iface); }
    int detach_kernel_driver(int iface) override { return libusb_detach_kernel_driver(h_, iface); }
    int control_transfer(std::uint8_t rt, std::uint8_t rq, std::uint16_t value, std::uint16_t index,
                         unsigned char* data, std::uint16_t length, unsigned timeout_ms) override {
        return libusb_control_transfer(h_, rt, rq, value, index, data, length, timeout_ms);
    }
    int interrupt_transfer(std::uint8_t ep, unsigned char* data, int length, int* transferred,
                           unsigned timeout_ms) override {
        return libusb_interrupt_transfer(h_, ep, data, length, transferred, timeout_ms);
    }
    int clear_halt(std::uint8_t ep) override { return libusb_clear_halt(h_, ep); }

  private:
    libusb_device_handle* h_;
    std::shared_ptr<LibusbContext> ctx_;  // outlives the handle
};

// Takes its own reference on the libusb device so it stays valid after the device list is freed,
// and drops that reference on destruction.
class LibusbDevice : public UsbBackendDevice {
  public:
    LibusbDevice(libusb_device* d, std::shared_ptr<LibusbContext> ctx)
        : d_(libusb_ref_device(d)), ctx_(std::move(ctx)) {}
    ~LibusbDevice() override { libusb_unref_device(d_); }
    int get_device_descriptor(UsbDeviceDescriptor& out) override {
        libusb_device_descriptor dd;
        int r = libusb_get_device_descriptor(d_, &dd);
        if (r != 0) return r;
        out.bDeviceClass = dd.bDeviceClass;
        out.idVendor = dd.idVendor;
        out.idProduct = dd.idProduct;
        out.bcdDevice = dd.bcdDevice;
        out.iManufacturer = dd.iManufacturer;
        out.iProduct = dd.iProduct;
        out.iSerialNumber = dd.iSerialNumber;
        return 0;
    }
    std::uint8_t bus_number() override { return libusb_get_bus_number(d_); }
    std::uint8_t device_address() override { return libusb_get_device_address(d_); }
    std::uint8_t port_number() override { return libusb_get_port_number(d_); }
    // On failure, out is left as it was and the libusb error is returned.
    int open(std::unique_ptr<UsbBackendHandle>& out) override {
        libusb_device_handle* h = nullptr;
        int r = libusb_open(d_, &h);
        if (r != 0) return r;
        out = std::make_unique<LibusbHandle>(h, ctx_);
        return 0;
    }
    // Only alternate setting 0 of the interface is examined. An interface index out of range or
    // without settings leaves extra empty but still returns true. The configuration descriptor is
    // freed before returning, so only the copy in extra survives.
    bool config_extra(std::uint8_t config_index, int iface,
                      std::vector<std::uint8_t>& extra) override {
        libusb_config_descriptor* cfg = nullptr;
        if (libusb_get_config_descriptor(d_, config_index, &cfg) != 0 || !cfg) return false;
        extra.clear();
        if (iface >= 0 && iface < cfg->bNumInterfaces && cfg->interface[iface].num_altsetting > 0) {
            const libusb_interface_descriptor& alt = cfg->interface[iface].altsetting[0];
            if (alt.extra && alt.extra_length > 0)
                extra.assign(alt.extra, alt.extra + alt.extra_length);
        }
        libusb_free_config_descriptor(cfg);
        return true;
    }
    int port_numbers(std::uint8_t* out, int max) override {
        return libusb_get_port_numbers(d_, out, max);
    }
    // Collects bInterfaceClass from every alternate setting of every interface, in descriptor
    // order, so one interface can add several entries.
    bool active_config_interface_classes(std::vector<std::uint8_t>& classes) override {
        libusb_config_descriptor* cfg = nullptr;
        if (libusb_get_active_config_descriptor(d_, &cfg) != 0 || !cfg) return false;
        classes.clear();
        for (int i = 0; i < cfg->bNumInterfaces; ++i)
            for (int a = 0; a < cfg->interface[i].num_altsetting; ++a)
                classes.push_back(cfg->interface[i].altsetting[a].bInterfaceClass);
        libusb_free_config_descriptor(cfg);
        return true;
    }

  private:
    libusb_device* d_;
    std::shared_ptr<LibusbContext> ctx_;
};

class LibusbBackend : public UsbBackend {
  public:
    // Calling again after a success does nothing. On failure, ctx is nulled so the discarded
    // LibusbContext skips libusb_exit, and ctx_ stays empty so a later call tries again.
    int init() override {
        if (ctx_) return 0;
        auto c = std::make_shared<LibusbContext>();
        int r = libusb_init(&c->ctx);
        if (r != 0) {
            c->ctx = nullptr;
            return r;
        }
        ctx_ = std::move(c);
        return 0;
    }
    // Answers LIBUSB_ERROR_OTHER before a successful init. The list is freed with unref set,
    // dropping the list's own references; each LibusbDevice already holds one, so the devices in
    // out stay valid. If building out throws, the list is still freed before rethrowing.
    long get_device_list(std::vector<std::unique_ptr<UsbBackendDevice>>& out) override {
        out.clear();
        if (!ctx_) return LIBUSB_ERROR_OTHER;
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(ctx_->ctx, &list);
        if (n < 0) return static_cast<long>(n);
        try {
            for (ssize_t i = 0; i < n; ++i)
                out.push_back(std::make_unique<LibusbDevice>(list[i], ctx_));
        } catch (...) {
            libusb_free_device_list(list, 1);
            throw;
        }
        libusb_free_device_list(list, 1);
        return static_cast<long>(n);
    }

  private:
    std::shared_ptr<LibusbContext> ctx_;
};

}  // namespace

std::unique_ptr<UsbBackend> make_libusb_backend() {
    return std::make_unique<LibusbBackend>();
}

// The production transport: UsbTransport over the libusb backend.
std::unique_ptr<CommDriver> make_libusb_transport() {
    return std::make_unique<UsbTransport>(make_libusb_backend());
}

}  // namespace ambrix_driver
