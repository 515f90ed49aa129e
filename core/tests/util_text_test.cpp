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

}  // namespace
}  // namespace ambrix_core::text
