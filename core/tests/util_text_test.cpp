#include "ambrix_core/text.hpp"

#include <gtest/gtest.h>

namespace ambrix_core::text {
namespace {

TEST(ConfigText, Utf8Validity) {
    struct Case {
        std::string_view in;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"caf\xC3\xA9", true},
        {"\xF0\x9F\x94\x8B", true},   // U+1F50B
        {"\xC0\xAF", false},          // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xED\xBF\xBF", false},      // last surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xE2\x82", false},          // truncated
        {"\xC3", false},              // truncated at the end
        {"\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
}

TEST(ConfigText, LossyReplacesEachIllFormedSubpart) {
    EXPECT_EQ(utf8_lossy("ok"), "ok");
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A truncated three-byte sequence is one maximal subpart: one replacement.
    EXPECT_EQ(utf8_lossy("\xE2\x82x"), "\xEF\xBF\xBDx");
}

TEST(ConfigText, TrimUsesUnicodeWhiteSpace) {
    EXPECT_EQ(trim("  a b \t\n"), "a b");
    EXPECT_EQ(trim("\xE3\x80\x80x\xC2\xA0"), "x");      // U+3000 and U+00A0
    EXPECT_EQ(trim(" \xE2\x80\x8B "), "\xE2\x80\x8B");  // U+200B is not White_Space
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim(" \xFF "), "\xFF");
}

TEST(ConfigText, AsciiCaseLeavesOtherBytesAlone) {
    // The bytes around the letters: '@' and '[' below 'A'..'Z', '`' and '{' beside
    // 'a'..'z', and UTF-8 (é, É) that a locale-aware mapping might touch.
    const std::string mixed = "@AZ[`az{ \xC3\xA9\xC3\x89 0-9";
    EXPECT_EQ(to_ascii_lower(mixed), "@az[`az{ \xC3\xA9\xC3\x89 0-9");
    EXPECT_EQ(to_ascii_upper(mixed), "@AZ[`AZ{ \xC3\xA9\xC3\x89 0-9");
    static_assert(ascii_lower('Q') == 'q' && ascii_upper('q') == 'Q' &&
                  ascii_lower('\xC9') == '\xC9');

    struct Case {
        std::string_view a, b;
        bool equal;
    } cases[] = {
        {"localhost", "LocalHost", true},
        {"", "", true},
        {"abc", "abcd", false},
        {"@", "`", false},
        {"[", "{", false},
        {"\xC3\xA9", "\xC3\x89", false},
        {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
        {std::string_view("a\0b", 3), std::string_view("A\0C", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(ascii_iequal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace ambrix_core::text
