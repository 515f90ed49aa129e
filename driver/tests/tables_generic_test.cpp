// Built-in converters and the generic value tables shared by the subdrivers.

#include <gtest/gtest.h>

#include "str_util.hpp"
#include "tables_support.hpp"
#include "usage_tables.hpp"

namespace ambrix_driver {
namespace {

using testing::FakeContext;
using testing::read_through;
using testing::write_through;

// One expected read: the converter table, the raw value, and the text it should give, or nullopt
// for no value.
struct ReadCase {
    const lookup_table_t* table;
    double value;
    std::optional<std::string> text;
};

TEST(BuiltinConverters, ReadValues) {
    const ReadCase cases[] = {
        {&kelvin_celsius_conversion, 298.15, "25.0"},
        {&kelvin_celsius_conversion, 273, "-0.1"},
        {&kelvin_celsius_conversion, 373, "99.9"},
        {&kelvin_celsius_conversion, 25, "25.0"},    // already Celsius
        {&kelvin_celsius_conversion, 374, "374.0"},  // outside the Kelvin window
        {&divide_by_10_conversion, 2305, "230.5"},
        {&divide_by_100_conversion, 5001, "50.0"},
        {&date_conversion, 0, "not set"},
        {&date_conversion, (2023 - 1980) * 512 + 12 * 32 + 15, "2023/12/15"},
        {&date_conversion, 1 * 32 + 1, "1980/01/01"},
    };
    for (const auto& c : cases) {
        FakeContext ctx;
        EXPECT_EQ(read_through(ctx, *c.table, c.value), c.text) << c.value;
    }
}

TEST(BuiltinConverters, DateTextsPackOrGiveZero) {
    // Writes pack the same form. 2107 is the last year because 127 is the largest seven-bit count.
    // Any text that is out of range or unparsable packs to 0.
    const std::pair<const char*, double> cases[] = {
        {"2023/12/15", (2023 - 1980) * 512 + 12 * 32 + 15},
        {"2107/12/31", 127 * 512 + 12 * 32 + 31},
        {"2108/01/01", 0},  // year does not fit seven bits
        {"2020/13/01", 0},
        {"2020/01/32", 0},
        {"1979/06/01", 0},  // before the epoch of the packed form
        {"2020/-1/05", 0},
        {"yesterday", 0},
    };
    for (const auto& [text, value] : cases) {
        FakeContext ctx;
        EXPECT_EQ(write_through(ctx, date_conversion, text), value) << text;
    }
}

TEST(BuiltinConverters, StringIdReadsTheDescriptorCutToItsBuffer) {
    FakeContext ctx;
    ctx.strings[5] = "PbAc";
    // Descriptors are cut to 19 characters, as if copied into a 20-byte buffer with its
    // terminator.
    ctx.strings[6] = "a string far longer than twenty bytes";
    EXPECT_EQ(read_through(ctx, stringid_conversion, 5), "PbAc");
    EXPECT_EQ(read_through(ctx, stringid_conversion, 6), "a string far longer");
    EXPECT_EQ(read_through(ctx, stringid_conversion, 7), std::nullopt);  // unreadable
    // Cleared so that the check below sees only transfers caused by the two impossible indexes.
    ctx.string_reads.clear();
    EXPECT_EQ(read_through(ctx, stringid_conversion, 300), std::nullopt);
    EXPECT_EQ(read_through(ctx, stringid_conversion, -1), std::nullopt);
    EXPECT_TRUE(ctx.string_reads.empty());  // no transfer for an impossible index
}

TEST(GenericTables, StatusTablesNameTheirBits) {
    FakeContext ctx;
    EXPECT_EQ(read_through(ctx, online_info, 1), "online");
    EXPECT_EQ(read_through(ctx, online_info, 0), "!online");
    // Inverted senses: the field reports presence or goodness.
    EXPECT_EQ(read_through(ctx, nobattery_info, 1), "!nobattery");
    EXPECT_EQ(read_through(ctx, nobattery_info, 0), "nobattery");
    EXPECT_EQ(read_through(ctx, off_info, 1), "!off");
    EXPECT_EQ(read_through(ctx, off_info, 0), "off");
    EXPECT_EQ(read_through(ctx, beeper_info, 0), std::nullopt);
    EXPECT_EQ(read_through(ctx, test_read_info, 7), "Test scheduled");
    // Writes map a text to its value by exact match only.
    EXPECT_EQ(write_through(ctx, yes_no_info, "yes"), 1);
    EXPECT_EQ(write_through(ctx, yes_no_info, "Yes"), std::nullopt);  // case matters
}

TEST(Helpers, FormatBoundedCutsLikeAFixedBuffer) {
    // format_bounded keeps at most size - 1 characters. With size 8, "123456.7" loses its last
    // character. With size 1, nothing is left.
    EXPECT_EQ(format_bounded(8, "%.1f", 1234.5), "1234.5");
    EXPECT_EQ(format_bounded(8, "%.1f", 123456.7), "123456.");
    EXPECT_EQ(format_bounded(1, "%d", 5), "");
}

TEST(Helpers, VarNumberNeedsAPresentNumericText) {
    FakeContext ctx;
    ctx.vars["a"] = "12.5";
    ctx.vars["b"] = "";
    ctx.vars["c"] = "n/a";
    EXPECT_EQ(var_number(ctx, "a"), 12.5);
    EXPECT_EQ(var_number(ctx, "b"), std::nullopt);
    EXPECT_EQ(var_number(ctx, "c"), std::nullopt);
    EXPECT_EQ(var_number(ctx, "missing"), std::nullopt);
    // parse_decimal allows spaces around the number and one optional sign. It rejects trailing
    // characters and the empty text.
    EXPECT_EQ(parse_decimal(" 42 "), 42);
    EXPECT_EQ(parse_decimal("-7"), -7);
    EXPECT_EQ(parse_decimal("4x"), std::nullopt);
    EXPECT_EQ(parse_decimal(""), std::nullopt);
    EXPECT_EQ(parse_decimal("+-5"), std::nullopt);  // one sign only
}

}  // namespace
}  // namespace ambrix_driver
