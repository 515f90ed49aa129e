#include "ambrix_core/text.hpp"

#include <gtest/gtest.h>

#include "ambrix_core/json/json.hpp"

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

// Every range of the categories Cc, Cf, Zl and Zp, at both ends and just outside, against
// neighbours of other categories (checked against the Unicode Character Database).
TEST(ConfigText, UnsafeToShowIsControlsFormatCharactersAndSeparators) {
    const char32_t unsafe[] = {
        0x0000,  0x001F,  0x007F,  0x0085,  0x009F,  0x00AD,  0x0600,  0x0605,  0x061C,
        0x06DD,  0x070F,  0x0890,  0x0891,  0x08E2,  0x180E,  0x200B,  0x200E,  0x200F,
        0x2028,  0x2029,  0x202A,  0x202E,  0x2060,  0x2064,  0x2066,  0x2069,  0x206F,
        0xFEFF,  0xFFF9,  0xFFFB,  0x110BD, 0x110CD, 0x13430, 0x1343F, 0x1BCA0, 0x1BCA3,
        0x1D173, 0x1D17A, 0xE0001, 0xE0020, 0xE007F,
    };
    const char32_t safe[] = {
        0x0020,  0x007E,  0x00A0,  0x00AC,  0x00AE,  0x00E9,  0x0606,   0x061B,  0x061D,  0x06DC,
        0x06DE,  0x070E,  0x0710,  0x088F,  0x0892,  0x08E1,  0x08E3,   0x180D,  0x180F,  0x200A,
        0x2010,  0x2027,  0x202F,  0x205F,  0x2065,  0x2070,  0xFEFE,   0xFF00,  0xFFF8,  0xFFFC,
        0xFFFD,  0x110BC, 0x110BE, 0x110CC, 0x110CE, 0x1342F, 0x13440,  0x1BC9F, 0x1BCA4, 0x1D172,
        0x1D17B, 0x1F600, 0xE0000, 0xE0002, 0xE001F, 0xE0080, 0x10FFFF,
    };
    for (const char32_t c : unsafe) EXPECT_TRUE(unsafe_to_show(c)) << std::hex << +c;
    for (const char32_t c : safe) EXPECT_FALSE(unsafe_to_show(c)) << std::hex << +c;
}

TEST(ConfigText, ShownEscapesWhatMayNotBeShown) {
    EXPECT_EQ(shown("plain \u00e9 \u2713"), "plain \u00e9 \u2713");
    EXPECT_EQ(shown("a\x1b[2Jb\x07"), "a\\x1b[2Jb\\x07");
    EXPECT_EQ(shown("l1\nl2\tx"), "l1\\x0al2\\x09x");
    EXPECT_EQ(shown("l1\nl2\tx\r", true), "l1\nl2\tx\\x0d");
    EXPECT_EQ(shown("\u2067abc\u2069\u200f\U000e0041"), "\\u{2067}abc\\u{2069}\\u{200f}\\u{e0041}");
    EXPECT_EQ(shown("\xff\xe2\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ConfigText, JsonUnsafeEscapedChangesOnlyWhatStandsRawInStrings) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {R"({"a":1})", R"({"a":1})"},
        {"{\"a\u202e\":\"x\u2028y\"}", R"({"a\u202e":"x\u2028y"})"},
        // Escapes stay as they are, an escaped quote does not end the string, and an escaped
        // backslash before the closing quote does not hide it.
        {"[\"q\\\"\u200e\",\"\\\\\",\"\u200f\\u00e9\"]", R"(["q\"\u200e","\\","\u200f\u00e9"])"},
        {"\"\U000e0001\u00e9\U0001f600\"", "\"\\udb40\\udc01\u00e9\U0001f600\""},
        {"\"\x7f\u0085\"", R"("\u007f\u0085")"},
    };
    for (const auto& c : cases) {
        const auto out = json_unsafe_escaped(c.in);
        EXPECT_EQ(out, c.out);
        auto before = json::parse(c.in);
        auto after = json::parse(out);
        ASSERT_TRUE(before && after) << out;
        EXPECT_EQ(*before, *after) << out;
    }
}

}  // namespace
}  // namespace ambrix_core::text
