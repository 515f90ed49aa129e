/*
 * Tests the USB device matchers and the supported-device table. An exact matcher is built from one
 * device, and a regex matcher is built from eight optional patterns. The regex helpers both rest
 * on are tested directly. The id-table lookup runs an entry's fixup when the device matches it.
 * The device() helper fixes every text field, so each test only varies ids or one field.
 */
#include "usb_match.hpp"

#include <gtest/gtest.h>

#include "hid_access.hpp"

namespace ambrix_driver {
namespace {

// Builds a device with fixed vendor, product, bus and device texts. Serial keeps its default,
// which the exact-matcher test relies on when it adds a serial.
USBDevice device(std::uint16_t vid, std::uint16_t pid) {
    USBDevice d;
    d.VendorID = vid;
    d.ProductID = pid;
    d.Vendor = "ACME";
    d.Product = "UPS 1000";
    d.Bus = "001";
    d.Device = "004";
    return d;
}

TEST(UsbMatch, ExactMatcherComparesIdsAndTextsIncludingNone) {
    USBDevice dev = device(0x0764, 0x0501);
    std::unique_ptr<ExactMatcher> slot;
    ASSERT_EQ(usb_new_exact_matcher(slot, dev), 0);
    EXPECT_EQ(slot->match(dev), 1);

    USBDevice other = dev;
    other.Serial = "X1";  // the matcher was built without a serial
    EXPECT_EQ(slot->match(other), 0);
    other = dev;
    other.Product = "ups 1000";  // case counts
    EXPECT_EQ(slot->match(other), 0);
    other = dev;
    other.ProductID = 0x0601;
    EXPECT_EQ(slot->match(other), 0);
    other = dev;
    other.Bus = "002";  // not compared
    EXPECT_EQ(slot->match(other), 1);

    // strcmp_null orders an absent text before any present one, so nullopt never equals an empty
    // string.
    EXPECT_EQ(strcmp_null(std::nullopt, std::nullopt), 0);
    EXPECT_LT(strcmp_null(std::nullopt, std::string()), 0);
    EXPECT_GT(strcmp_null(std::string("a"), std::nullopt), 0);
}

TEST(UsbMatch, RegexMustMatchTheWholeTrimmedText) {
    Regex re;
    ASSERT_EQ(compile_regex(re, "ab", REG_EXTENDED | REG_ICASE), 0);
    // Both "abc" and "xab" fail: a match inside the text is not enough, and the pattern must cover
    // all of it. Leading and trailing whitespace is trimmed first, and REG_ICASE lets "AB" pass.
    EXPECT_EQ(match_regex(re, std::string("abc")), 0);
    EXPECT_EQ(match_regex(re, std::string("xab")), 0);
    EXPECT_EQ(match_regex(re, std::string("  AB\t\n")), 1);
    // A missing text fails a given pattern. A regex compiled from a null pattern instead accepts a
    // missing text.
    EXPECT_EQ(match_regex(re, std::nullopt), 0);

    Regex none;
    ASSERT_EQ(compile_regex(none, nullptr, REG_EXTENDED), 0);
    EXPECT_EQ(match_regex(none, std::nullopt), 1);

    Regex hex;
    ASSERT_EQ(compile_regex(hex, "0?764", REG_EXTENDED | REG_ICASE), 0);
    // The number's hexadecimal text is matched whole, so 0x0764 passes "0?764" but 0x7640 fails.
    EXPECT_EQ(match_regex_hex(hex, 0x0764), 1);
    EXPECT_EQ(match_regex_hex(hex, 0x7640), 0);

    Regex bad;
    // A pattern that does not compile gives -2.
    EXPECT_EQ(compile_regex(bad, "(", REG_EXTENDED), -2);
}

TEST(UsbMatch, RegexMatcherChecksEachCriterion) {
    std::unique_ptr<RegexMatcher> slot;
    // All eight patterns null: no criterion is checked and every device matches.
    ASSERT_EQ(usb_new_regex_matcher(
                  slot, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
                  REG_EXTENDED | REG_ICASE),
              0);
    USBDevice any = device(1, 2);
    EXPECT_EQ(slot->match(any), 1);  // nothing given: every device

    // The first pattern is checked against the vendor id: other differs from cps only there and
    // fails. "acme" still passes against "ACME" because of REG_ICASE.
    ASSERT_EQ(usb_new_regex_matcher(
                  slot, {"0764", nullptr, "acme", nullptr, nullptr, "001", nullptr, nullptr},
                  REG_EXTENDED | REG_ICASE),
              0);
    USBDevice cps = device(0x0764, 5), other = device(0x0765, 5);
    EXPECT_EQ(slot->match(cps), 1);
    EXPECT_EQ(slot->match(other), 0);

    // One bad pattern in the fourth slot makes the whole call fail with 4. The slot is then left
    // empty even though it held the previous matcher.
    EXPECT_EQ(usb_new_regex_matcher(
                  slot, {nullptr, nullptr, nullptr, "[", nullptr, nullptr, nullptr, nullptr},
                  REG_EXTENDED),
              4);
    EXPECT_FALSE(slot);
}

// Counts fixup calls, so the test can show the fixup runs only on an exact vendor and product hit.
int fixups = 0;
void count_fixup(USBDevice&, DriverSettings& s) {
    ++fixups;
    s.max_report_size = true;
}

TEST(UsbMatch, IdTableLookup) {
    // The last entry's 0xFFFF is compared like any other product id.
    const usb_device_id table[] = {
        {0x051d, 0x0002, count_fixup}, {0x051d, 0x0003, nullptr}, {0x0764, 0xFFFF, nullptr}};
    DriverSettings s;
    fixups = 0;
    USBDevice d = device(0x051d, 0x0001);
    // A known vendor with an unlisted product is POSSIBLY_SUPPORTED, and no fixup runs.
    EXPECT_EQ(is_usb_device_supported(table, d, s), POSSIBLY_SUPPORTED);
    EXPECT_EQ(fixups, 0);
    d = device(0x051d, 0x0002);
    EXPECT_EQ(is_usb_device_supported(table, d, s), SUPPORTED);
    EXPECT_EQ(fixups, 1);
    EXPECT_TRUE(s.max_report_size);
    d = device(0x0764, 0x0001);  // 0xFFFF is an ordinary product id
    EXPECT_EQ(is_usb_device_supported(table, d, s), POSSIBLY_SUPPORTED);
    d = device(0x0765, 0xFFFF);
    // An unknown vendor is NOT_SUPPORTED whatever the product id.
    EXPECT_EQ(is_usb_device_supported(table, d, s), NOT_SUPPORTED);
}

}  // namespace
}  // namespace ambrix_driver
