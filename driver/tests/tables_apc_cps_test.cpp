// APC, CyberPower, Legrand and Salicru value tables and converters.

#include <gtest/gtest.h>

#include "apc_hid.hpp"
#include "tables_support.hpp"

namespace ambrix_driver {
namespace {

using testing::FakeContext;
using testing::read_through;
using testing::write_through;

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

TEST(Apc, StatusFlagDrivesTheOffBit) {
    FakeContext ctx;
    EXPECT_EQ(read_through(ctx, apcstatusflag_info, 8), "!off");
    EXPECT_EQ(read_through(ctx, apcstatusflag_info, 16), "!off");
    EXPECT_EQ(read_through(ctx, apcstatusflag_info, 0), "off");
    EXPECT_EQ(read_through(ctx, apcstatusflag_info, 24), std::nullopt);
}

TEST(Apc, BcdDateBothWays) {
    const std::pair<double, const char*> reads[] = {
        {0x121523, "2023/12/15"}, {0x010199, "1999/01/01"}, {0x063169, "2069/06/31"},
        {0x010170, "1970/01/01"}, {0, "not set"},
    };
    for (const auto& [value, text] : reads) {
        FakeContext ctx;
        EXPECT_EQ(read_through(ctx, apc_date_conversion, value), text);
    }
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

TEST(Apc, SensitivityRoundTrips) {
    FakeContext ctx;
    EXPECT_EQ(read_through(ctx, apc_sensitivity_info, 1), "medium");
    EXPECT_EQ(write_through(ctx, apc_sensitivity_info, "high"), 2);
    EXPECT_EQ(write_through(ctx, apc_sensitivity_info, "extreme"), std::nullopt);
}

}  // namespace
}  // namespace ambrix_driver
