// openUPS converters (the other small subdrivers use only the generic tables).

#include <gtest/gtest.h>

#include "openups_hid.hpp"
#include "tables_support.hpp"

namespace ambrix_driver {
namespace {

using testing::FakeContext;
using testing::read_through;

// Each case runs a fresh FakeContext through the temperature converter. Readings below the table's
// first point read "-40" and readings above its last read "125". Readings in between come out
// interpolated, e.g. 5.3 gives "26.91".
TEST(Openups, ThermistorToCelsius) {
    const std::pair<double, const char*> cases[] = {
        {5.12, "25"},  // exact table entry 13
        {0.49, "-40"},    {0.2, "-40"}, {-3, "-40"},
        {9.72, "125"},    {20, "125"},  {5.3, "26.91"},  // between 512 and 559
        {9.71, "124.17"},                                // last interval, 966..972
        {0.50, "-39.67"},                                // first interval, 49..64
    };
    for (const auto& [value, text] : cases) {
        // A new context for each case keeps one reading's state out of the next.
        FakeContext ctx;
        EXPECT_EQ(read_through(ctx, openups_temperature_info, value), text) << value;
    }
}

// Before ctx.st.openups is set, vin reads back unscaled (120 gives "120.00"). After that, each
// converter multiplies by its own slot: vin 120 × 0.1 = 12.00, vout 121 × 0.1 = 12.10, ccharge 10
// × 0.08274 = 0.827, cdischarge 2 × 1.6113 = 3.223.
TEST(Openups, ScalesComeFromTheDeviceFixup) {
    FakeContext ctx;
    EXPECT_EQ(read_through(ctx, openups_vin_info, 120), "120.00");
    ctx.st.openups = {0.1, 0.1, 0.1, 0.1};
    EXPECT_EQ(read_through(ctx, openups_vin_info, 120), "12.00");
    EXPECT_EQ(read_through(ctx, openups_vout_info, 121), "12.10");
    ctx.st.openups = {3.545, 2.571, 0.08274, 1.6113};
    EXPECT_EQ(read_through(ctx, openups_ccharge_info, 10), "0.827");
    EXPECT_EQ(read_through(ctx, openups_cdischarge_info, 2), "3.223");
}

// Each flag table maps 1 to its name and 0 to the "!" form. The off table is the exception and is
// inverted, so 1 reads "!off".
TEST(Openups, StatusFlags) {
    FakeContext ctx;
    const std::tuple<const lookup_table_t*, const char*, const char*> cases[] = {
        {&openups_charging_info, "chrg", "!chrg"},
        {&openups_discharging_info, "dischrg", "!dischrg"},
        {&openups_online_info, "online", "!online"},
        {&openups_nobattery_info, "nobattery", "!nobattery"},
        {&openups_off_info, "!off", "off"},
    };
    for (const auto& [table, set, clear] : cases) {
        EXPECT_EQ(read_through(ctx, *table, 1), set);
        EXPECT_EQ(read_through(ctx, *table, 0), clear);
    }
}

}  // namespace
}  // namespace ambrix_driver
