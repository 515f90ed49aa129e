/*
 * Decides whether an enumerated USB device is one the driver should take. ExactMatcher compares
 * the ids and the vendor, product and serial strings against a recorded device. RegexMatcher
 * checks eight device fields, each against an optional POSIX pattern that must cover the whole
 * trimmed text. is_usb_device_supported looks the ids up in a subdriver's table. Regex owns a
 * regex_t and hands it over on move, so each compiled pattern is freed once. The factory functions
 * build a matcher into a caller's unique_ptr slot, emptying the slot first, and report allocation
 * failure as -1 rather than letting it throw.
 */
#include "usb_match.hpp"

#include <cstdio>
#include <new>
#include <string_view>

namespace ambrix_driver {

// Clamps std::string::compare to -1, 0 or 1. Two missing strings are equal, and a missing string
// is never equal to any present one, not even an empty one.
int strcmp_null(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a && !b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    int c = a->compare(*b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Snapshots the device's ids and its three descriptor strings; bus, device and bus port are not
// kept, so they play no part in an exact match.
ExactMatcher::ExactMatcher(const USBDevice& dev)
    : vendor_id_(dev.VendorID),
      product_id_(dev.ProductID),
      vendor_(dev.Vendor),
      product_(dev.Product),
      serial_(dev.Serial) {}

// Ids are checked first as the cheap test. Every string must then agree, presence included: a
// recorded serial of none rejects a device that reports any serial.
int ExactMatcher::match(USBDevice& dev) {
    if (dev.VendorID != vendor_id_ || dev.ProductID != product_id_) return 0;
    if (strcmp_null(dev.Vendor, vendor_) != 0) return 0;
    if (strcmp_null(dev.Product, product_) != 0) return 0;
    if (strcmp_null(dev.Serial, serial_) != 0) return 0;
    return 1;
}

Regex::~Regex() {
    if (compiled_) regfree(&re_);
}

// The regex_t is copied bitwise and the source's flag is cleared, so only the new owner calls
// regfree.
Regex::Regex(Regex&& o) noexcept : re_(o.re_), compiled_(o.compiled_) {
    o.compiled_ = false;
}

Regex& Regex::operator=(Regex&& o) noexcept {
    if (this != &o) {
        if (compiled_) regfree(&re_);
        re_ = o.re_;
        compiled_ = o.compiled_;
        o.compiled_ = false;
    }
    return *this;
}

// Any earlier pattern is freed before recompiling, so a failed compile leaves the object empty
// rather than holding the old pattern.
int Regex::compile(const char* text, int flags) {
    if (compiled_) {
        regfree(&re_);
        compiled_ = false;
    }
    // A null text is not an error: the Regex stays empty and later matches everything.
    if (!text) return 0;
    if (regcomp(&re_, text, flags) != 0) return -2;
    compiled_ = true;
    return 0;
}

int compile_regex(Regex& out, const char* text, int flags) {
    try {
        return out.compile(text, flags);
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int match_regex(const Regex& re, const std::optional<std::string>& text) {
    if (re.empty()) return 1;
    // A missing string is matched as empty text, so a pattern like "^$" accepts devices lacking
    // that descriptor.
    std::string_view s = text ? std::string_view(*text) : std::string_view();
    constexpr std::string_view blanks = " \t\n";
    // Leading and trailing spaces, tabs and newlines are dropped before matching. A text made only
    // of these becomes empty.
    std::size_t b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) {
        s = std::string_view();
    } else {
        std::size_t e = s.find_last_not_of(blanks);
        s = s.substr(b, e - b + 1);
    }
    std::string subject(s);
    regmatch_t m[1];
    if (regexec(re.get(), subject.c_str(), 1, m, 0) != 0) return 0;
    // Only a match covering the whole subject counts. For example, pattern "05" against "0501"
    // matches at offsets 0 to 2, but rm_eo 2 differs from the size 4, so the answer is 0.
    return (m[0].rm_so == 0 && static_cast<std::size_t>(m[0].rm_eo) == subject.size()) ? 1 : 0;
}

int match_regex_hex(const Regex& re, int n) {
    char buf[16];
    // Ids are matched as four lowercase hex digits, e.g. 0x051D becomes "051d". An uppercase
    // pattern therefore needs REG_ICASE in the flags.
    std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(n));
    return match_regex(re, std::string(buf));
}

int RegexMatcher::match(USBDevice& dev) {
    if (!match_regex_hex(patterns[0], dev.VendorID)) return 0;
    if (!match_regex_hex(patterns[1], dev.ProductID)) return 0;
    if (!match_regex(patterns[2], dev.Vendor)) return 0;
    if (!match_regex(patterns[3], dev.Product)) return 0;
    if (!match_regex(patterns[4], dev.Serial)) return 0;
    if (!match_regex(patterns[5], dev.Bus)) return 0;
    if (!match_regex(patterns[6], dev.Device)) return 0;
    if (!match_regex(patterns[7], dev.BusPort)) return 0;
    return 1;
}

int usb_new_exact_matcher(std::unique_ptr<ExactMatcher>& slot, const USBDevice& dev) {
    try {
        slot.reset();
        slot = std::make_unique<ExactMatcher>(dev);
        return 0;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int usb_new_regex_matcher(std::unique_ptr<RegexMatcher>& slot,
                          const std::array<const char*, 8>& texts, int cflags) {
    try {
        // The slot is emptied before building, so on any failure the caller is left with no
        // matcher rather than the old one.
        slot.reset();
        auto m = std::make_unique<RegexMatcher>();
        for (std::size_t i = 0; i < texts.size(); ++i) {
            int r = compile_regex(m->patterns[i], texts[i], cflags);
            if (r == -1) return -1;
            // A compile error (-2) is reported as the 1-based pattern position. A bad product id
            // pattern at index 1 gives 2.
            if (r != 0) return static_cast<int>(i) + 1;
        }
        slot = std::move(m);
        return 0;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

SupportLevel is_usb_device_supported(std::span<const usb_device_id> table, USBDevice& dev,
                                     DriverSettings& settings) {
    bool vendor_seen = false;
    for (const auto& row : table) {
        if (row.vendorID != dev.VendorID) continue;
        vendor_seen = true;
        if (row.productID != dev.ProductID) continue;
        // Only the first row with both ids matching runs its fix-up; later duplicate rows are
        // never reached.
        if (row.fixup) row.fixup(dev, settings);
        return SUPPORTED;
    }
    // vendor_seen stays set even after rows whose product differs, so any row with the vendor
    // alone yields POSSIBLY_SUPPORTED.
    return vendor_seen ? POSSIBLY_SUPPORTED : NOT_SUPPORTED;
}

}  // namespace ambrix_driver
