// APC, CyberPower, Legrand and Salicru value tables and converters.

#include <gtest/gtest.h>

#include "apc_hid.hpp"
#include "cps_hid.hpp"
#include "legrand_hid.hpp"
#include "tables_support.hpp"

namespace ambrix_driver {
namespace {

using testing::FakeContext;
using testing::read_through;
using testing::write_through;

// Cause 0 clears both bits, causes 1 and 9 set only vrange, cause 7 sets only frange, and cause 3
// leaves both bits as they were, so both reads give nothing.
TEST(Apc, LineFailCauseSetsRangeBitsOnlyForKnownCauses) {
    FakeContext ctx;
    struct Case {
        double cause;
        std::optional<std::string> vrange, frange;
    };
    const Case cases[] = {
        {0, "!vrange", "!frange"},   {1, "vrange", std::nullopt},     {9, "vrange", std::nullopt},
        {7, std::nullopt, "frange"}, {3, std::nullopt, std::nullopt},  // bits unchanged
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_through(ctx, apc_linefailcause_vrange_info, c.cause), c.vrange) << c.cause;
        EXPECT_EQ(read_through(ctx, apc_linefailcause_frange_info, c.cause), c.frange) << c.cause;
    }
}

// Values 8 and 16 clear the off bit and 0 sets it; 24 matches neither and gives nothing.
TEST(Apc, StatusFlagDrivesTheOffBit) {
    FakeContext ctx;
    EXPECT_EQ(read_through(ctx, apcstatusflag_info, 8), "!off");
    EXPECT_EQ(read_through(ctx, apcstatusflag_info, 16), "!off");
    EXPECT_EQ(read_through(ctx, apcstatusflag_info, 0), "off");
    EXPECT_EQ(read_through(ctx, apcstatusflag_info, 24), std::nullopt);
}

// The value holds month, day and a two-digit year as hex digits. Years below 70 read as 20xx and
// 70 and up as 19xx, so 0x063169 gives 2069/06/31 and 0x010170 gives 1970/01/01. Reading checks no
// day range, and zero reads as "not set".
TEST(Apc, BcdDateBothWays) {
    const std::pair<double, const char*> reads[] = {
        {0x121523, "2023/12/15"}, {0x010199, "1999/01/01"}, {0x063169, "2069/06/31"},
        {0x010170, "1970/01/01"}, {0, "not set"},
    };
    for (const auto& [value, text] : reads) {
        FakeContext ctx;
        EXPECT_EQ(read_through(ctx, apc_date_conversion, value), text);
    }
    // A write gives 0 for any year outside 1970 to 2069, any month above 12, any day above 31, or
    // text that is not a date.
    const std::pair<const char*, double> writes[] = {
        {"2023/12/15", 0x121523},
        {"1999/01/01", 0x010199},
        {"2070/01/01", 0},  // would read back as 1970
        {"1950/01/01", 0},  // would read back as 2050
        {"2023/13/01", 0},
        {"2023/12/32", 0},
        {"soon", 0},
    };
    for (const auto& [text, value] : writes) {
        FakeContext ctx;
        EXPECT_EQ(write_through(ctx, apc_date_conversion, text), value) << text;
    }
}

// Unknown text such as "extreme" writes nothing.
TEST(Apc, SensitivityRoundTrips) {
    FakeContext ctx;
    EXPECT_EQ(read_through(ctx, apc_sensitivity_info, 1), "medium");
    EXPECT_EQ(write_through(ctx, apc_sensitivity_info, "high"), 2);
    EXPECT_EQ(write_through(ctx, apc_sensitivity_info, "extreme"), std::nullopt);
}

// Readings above 100 are clamped: 140 reads as "100".
TEST(Cps, BatteryChargeIsCappedAtFull) {
    FakeContext ctx;
    EXPECT_EQ(read_through(ctx, cps_battcharge, 87), "87");
    EXPECT_EQ(read_through(ctx, cps_battcharge, 100), "100");
    EXPECT_EQ(read_through(ctx, cps_battcharge, 140), "100");
}

// A nominal that is missing, zero or not a number leaves the reading as it is and the choice
// undecided. Against a nominal of 12, a reading of 24 is scaled by 2/3 to 16.0. The scale is then
// fixed, so 27 gives 18.0 even with a nominal of 24, and the log line appears once.
TEST(Cps, BatteryScaleIsDecidedOnceAgainstTheNominal) {
    FakeContext ctx;
    ctx.st.cps.might_need_battery_scale = true;
    // Nominal not known yet (missing, zero or not a number): reading unchanged, decide later.
    EXPECT_EQ(read_through(ctx, cps_battvolt, 24), "24.0");
    ctx.vars["battery.voltage.nominal"] = "0";
    EXPECT_EQ(read_through(ctx, cps_battvolt, 24), "24.0");
    ctx.vars["battery.voltage.nominal"] = "unknown";
    EXPECT_EQ(read_through(ctx, cps_battvolt, 24), "24.0");
    EXPECT_FALSE(ctx.st.cps.battery_scale_decided);

    ctx.vars["battery.voltage.nominal"] = "12";
    EXPECT_EQ(read_through(ctx, cps_battvolt, 24), "16.0");
    EXPECT_EQ(ctx.logs, std::vector<std::string>{
                            "cps_adjust_battery_scale: battery readings will be scaled by 2/3"});
    // From then on every reading is scaled, whatever the nominal says.
    ctx.vars["battery.voltage.nominal"] = "24";
    EXPECT_EQ(read_through(ctx, cps_battvolt, 27), "18.0");
    EXPECT_EQ(ctx.logs.size(), 1u);
}

// 13.6 is plausible against 12, so the scale stays 1 and is decided at once; 24 is then left
// unscaled.
TEST(Cps, PlausibleReadingKeepsScaleOne) {
    FakeContext ctx;
    ctx.st.cps.might_need_battery_scale = true;
    ctx.vars["battery.voltage.nominal"] = "12";
    EXPECT_EQ(read_through(ctx, cps_battvolt, 13.6), "13.6");
    EXPECT_TRUE(ctx.st.cps.battery_scale_decided);
    EXPECT_EQ(read_through(ctx, cps_battvolt, 24), "24.0");  // decided: no second look
}

// With might_need_battery_scale off, the nominal is never compared and nothing is decided.
TEST(Cps, WithoutTheFixupNoScaleIsChecked) {
    FakeContext ctx;
    ctx.vars["battery.voltage.nominal"] = "12";
    EXPECT_EQ(read_through(ctx, cps_battvolt, 24), "24.0");
    EXPECT_FALSE(ctx.st.cps.battery_scale_decided);
}

// Each table multiplies by its named factor: 2.3e-5 times 1e7 gives 230, and 26.4 times 10 gives
// 264.
TEST(Legrand, ExponentFactors) {
    FakeContext ctx;
    EXPECT_EQ(read_through(ctx, legrand_times10M_info, 2.3e-5), "230.0");
    EXPECT_EQ(read_through(ctx, legrand_times1M_info, 2.3e-4), "230.0");
    EXPECT_EQ(read_through(ctx, legrand_times100k_info, 1.36e-4), "13.6");
    EXPECT_EQ(read_through(ctx, legrand_times10_info, 26.4), "264.0");
}

}  // namespace
}  // namespace ambrix_driver
