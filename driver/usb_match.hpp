#pragma once
// Device descriptions, device matchers (exact and POSIX regular expression) and
// the look-up of a device in a subdriver's table of USB ids.

#include <regex.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace ambrix_driver {

// One enumerated USB device, as the transport fills it.
struct USBDevice {
    std::uint16_t VendorID = 0;
    std::uint16_t ProductID = 0;
    std::optional<std::string> Vendor;
    std::optional<std::string> Product;
    std::optional<std::string> Serial;
    std::string Bus;
    std::uint16_t bcdDevice = 0;
    std::optional<std::string> Device;
    std::optional<std::string> BusPort;
};

// A link of a matcher chain. match answers 1 (match), 0 (no match), -1 (an
// error that ends the driver) or -2 (an error that skips the device).
class UsbMatcher {
  public:
    virtual ~UsbMatcher() = default;
    virtual int match(USBDevice& dev) = 0;
    UsbMatcher* next = nullptr;  // not owned
};

// Equal when both are none; none sorts before any text; texts compare exactly.
int strcmp_null(const std::optional<std::string>& a, const std::optional<std::string>& b);

class ExactMatcher : public UsbMatcher {
  public:
    explicit ExactMatcher(const USBDevice& dev);
    int match(USBDevice& dev) override;

  private:
    std::uint16_t vendor_id_, product_id_;
    std::optional<std::string> vendor_, product_, serial_;
};

// A compiled POSIX pattern; empty when no text was given (matches anything).
class Regex {
  public:
    Regex() = default;
    ~Regex();
    Regex(Regex&& o) noexcept;
    Regex& operator=(Regex&& o) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    bool empty() const { return !compiled_; }
    const regex_t* get() const { return compiled_ ? &re_ : nullptr; }
    // 0 (also when text is none: no pattern), -2 when it does not compile.
    int compile(const char* text, int flags);

  private:
    regex_t re_{};
    bool compiled_ = false;
};

int compile_regex(Regex& out, const char* text, int flags);
// 1 when the whole text (trimmed of blanks, tabs and newlines; none counts as
// empty) matches; an empty pattern matches everything.
int match_regex(const Regex& re, const std::optional<std::string>& text);
int match_regex_hex(const Regex& re, int n);

class RegexMatcher : public UsbMatcher {
  public:
    // Order: vendor id, product id, vendor, product, serial, bus, device, bus port.
    std::array<Regex, 8> patterns;
    int match(USBDevice& dev) override;
};

// Put a new matcher into the caller's slot (releasing what the slot held).
// Exact: 0, or -1 when out of memory. Regex: 0; -1 out of memory; 1 to 8 for the
// pattern (counted from 1) that does not compile.
int usb_new_exact_matcher(std::unique_ptr<ExactMatcher>& slot, const USBDevice& dev);
int usb_new_regex_matcher(std::unique_ptr<RegexMatcher>& slot,
                          const std::array<const char*, 8>& texts, int cflags);

// Support levels of a device in an id table.
enum SupportLevel : int { NOT_SUPPORTED = 0, POSSIBLY_SUPPORTED = 1, SUPPORTED = 2 };

struct DriverSettings;  // the driver-wide values a fix-up may change (hid_access.hpp)

// A row of a subdriver's USB id table. Ids compare exactly.
struct usb_device_id {
    std::uint16_t vendorID;
    std::uint16_t productID;
    void (*fixup)(USBDevice& dev, DriverSettings& settings);
};

// SUPPORTED (after calling the row's fix-up) at the first row with the device's
// vendor and product; POSSIBLY_SUPPORTED when only the vendor is listed.
SupportLevel is_usb_device_supported(std::span<const usb_device_id> table, USBDevice& dev,
                                     DriverSettings& settings);

}  // namespace ambrix_driver
