// Belkin/Liebert, Delta and Tripp Lite converters.

#include <gtest/gtest.h>

#include "belkin_hid.hpp"
#include "delta_ups_hid.hpp"
#include "tables_support.hpp"
#include "tripplite_hid.hpp"

namespace ambrix_driver {
namespace {

using testing::FakeContext;
using testing::read_through;

// One case: a conversion table, the raw word fed to it, and the status text it should give.
struct StatusCase {
    const lookup_table_t* table;
    double word;
    const char* text;
};

// Each conversion tests its own bit of the same word. 0x0041 sets overheat and clears online,
// overload, commfault and awaitingpower, while 0x0000 gives online. The Liebert entries map 1, 2
// and 0 to their flags.
TEST(Belkin, StatusWordsSetAndClearTheirBits) {
    const StatusCase cases[] = {
        // Power status 0x0041: on battery and overheated.
        {&belkin_online_conversion, 0x0041, "!online"},
        {&belkin_overheat_conversion, 0x0041, "overheat"},
        {&belkin_overload_conversion, 0x0041, "!overload"},
        {&belkin_commfault_conversion, 0x0041, "!commfault"},
        {&belkin_awaitingpower_conversion, 0x0041, "!awaitingpower"},
        {&belkin_online_conversion, 0x0000, "online"},
        {&belkin_overload_conversion, 0x0010, "overload"},
        {&belkin_commfault_conversion, 0x0080, "commfault"},
        {&belkin_awaitingpower_conversion, 0x2000, "awaitingpower"},
        // Battery status 0x0044: low and depleted.
        {&belkin_lowbatt_conversion, 0x0044, "lowbatt"},
        {&belkin_depleted_conversion, 0x0044, "depleted"},
        {&belkin_replacebatt_conversion, 0x0044, "!replacebatt"},
        {&belkin_replacebatt_conversion, 0x0080, "replacebatt"},
        {&liebert_online_info, 1, "online"},
        {&liebert_online_info, 0, "!online"},
        {&liebert_shutdownimm_info, 2, "shutdownimm"},
        {&liebert_replacebatt_info, 0, "!replacebatt"},
    };
    for (const auto& c : cases) {
        FakeContext ctx;
        EXPECT_EQ(read_through(ctx, *c.table, c.word), c.text) << c.word << " " << c.text;
    }
}

// Codes 0 to 5 name their type, and 6 and 15 read as "online". 0x52 reads as "line-interactive",
// the same as 2, and as firmware "5". Unknown sensitivity 9 reads as "normal".
TEST(Belkin, DeviceWords) {
    FakeContext ctx;
    const std::pair<double, const char*> types[] = {
        {0, "online"},        {1, "offline"},        {2, "line-interactive"},
        {3, "simple online"}, {4, "simple offline"}, {5, "simple line-interactive"},
        {6, "online"},        {15, "online"},        {0x52, "line-interactive"},
    };
    for (const auto& [v, text] : types)
        EXPECT_EQ(read_through(ctx, belkin_upstype_conversion, v), text);
    EXPECT_EQ(read_through(ctx, belkin_sensitivity_conversion, 0), "normal");
    EXPECT_EQ(read_through(ctx, belkin_sensitivity_conversion, 1), "reduced");
    EXPECT_EQ(read_through(ctx, belkin_sensitivity_conversion, 2), "low");
    EXPECT_EQ(read_through(ctx, belkin_sensitivity_conversion, 9), "normal");
    EXPECT_EQ(read_through(ctx, belkin_firmware_conversion, 0x52), "5");
    EXPECT_EQ(read_through(ctx, belkin_test_info, 0), "No test initiated");
}

// The first reading learns the multiplier: 2.3e-5 needs 1e7 to reach 230. The multiplier is then
// kept, so 0.5 gives 5000000.0 with a warning and no correction.
TEST(Liebert, LineVoltageExponentIsLearnedAndKept) {
    FakeContext ctx;
    EXPECT_EQ(read_through(ctx, liebert_line_voltage_info, 2.3e-5), "230.0");
    EXPECT_EQ(ctx.st.liebert.line_voltage_mult, 1e7);
    EXPECT_TRUE(ctx.logs.empty());
    EXPECT_EQ(read_through(ctx, liebert_line_voltage_info, 0.5), "5000000.0");
    EXPECT_EQ(ctx.logs,
              std::vector<std::string>{"LineVoltage exponent looks wrong, but not correcting."});
}

// A millivolt-sized reading of 0.0023 learns 1e5, and the next reading, 0.0121, is scaled the same
// way to 1210.0.
TEST(Liebert, MilliVoltExponent) {
    FakeContext ctx;
    EXPECT_EQ(read_through(ctx, liebert_line_voltage_info, 0.0023), "230.0");
    EXPECT_EQ(ctx.st.liebert.line_voltage_mult, 1e5);
    EXPECT_EQ(read_through(ctx, liebert_line_voltage_info, 0.0121), "1210.0");
}

TEST(Liebert, ConfigVoltageSetsBothMultipliers) {
    FakeContext ctx;
    EXPECT_EQ(read_through(ctx, liebert_config_voltage_info, 1.0005e-7), "10.0");
    EXPECT_EQ(ctx.st.liebert.config_voltage_mult, 1e8);
    EXPECT_EQ(ctx.st.liebert.line_voltage_mult, 1e7);
    EXPECT_EQ(read_through(ctx, liebert_line_voltage_info, 13.5), "135000000");  // cut to 9

    FakeContext other;
    EXPECT_EQ(read_through(other, liebert_config_voltage_info, 0.5), "0.5");
    EXPECT_EQ(other.logs,
              std::vector<std::string>{"ConfigVoltage exponent looks wrong, but not correcting."});
    EXPECT_EQ(read_through(other, liebert_config_voltage_info, 24), "24.0");
}

// 0x13 reads as offline; 0x07 and 0x0F give no text.
TEST(Delta, TypeCodesUseTheirLowBits) {
    const std::pair<double, std::optional<std::string>> cases[] = {
        {0x00, "online"},      {0x01, "offline"},          {0x02, "line-interactive"},
        {0x13, "offline"},     {0x04, "line-interactive"}, {0x05, "3-phase"},
        {0x06, "split-phase"}, {0x07, std::nullopt},       {0x0F, std::nullopt},
    };
    for (const auto& [v, text] : cases) {
        FakeContext ctx;
        EXPECT_EQ(read_through(ctx, delta_ups_type_info, v), text) << v;
    }
    FakeContext ctx;
    EXPECT_EQ(read_through(ctx, delta_ups_output_source_info, 8), "on eco");
    EXPECT_EQ(read_through(ctx, delta_ups_sensitivity_info, 1), "reduced");
}

// With all scales at 1, 230 reads as 230.0. The SMART1500LCDT scales make 0.0023 read 230.0, 5998
// read 60.0 and 250 read 2.5; a battery scale of 0.1 turns 136 into 13.6.
TEST(Tripplite, ScalesFromTheModelFixup) {
    FakeContext ctx;
    EXPECT_EQ(read_through(ctx, tripplite_iovolt, 230), "230.0");
    ctx.st.tripplite = {100000.0, 100000.0, 0.01, 0.01};  // SMART1500LCDT
    EXPECT_EQ(read_through(ctx, tripplite_iovolt, 0.0023), "230.0");
    EXPECT_EQ(read_through(ctx, tripplite_battvolt, 0.000136), "13.6");
    EXPECT_EQ(read_through(ctx, tripplite_iofreq, 5998), "60.0");
    EXPECT_EQ(read_through(ctx, tripplite_ioamp, 250), "2.5");
    ctx.st.tripplite.battery_scale = 0.1;
    EXPECT_EQ(read_through(ctx, tripplite_battvolt, 136), "13.6");
    // The 8-byte text buffer holds at most seven characters.
    ctx.st.tripplite.io_voltage_scale = 1;
    EXPECT_EQ(read_through(ctx, tripplite_iovolt, 12345678), "1234567");
}

// For products 1003 and 2005 the chemistry is "unknown" and no string is read; product 3016 reads
// string 3.
TEST(Tripplite, ChemistryIsNotReadOnTwoModels) {
    for (const char* product : {"1003", "2005"}) {
        FakeContext ctx;
        ctx.vars["ups.productid"] = product;
        ctx.strings[3] = "PbAc";
        EXPECT_EQ(read_through(ctx, tripplite_chemistry, 3), "unknown");
        EXPECT_TRUE(ctx.string_reads.empty());
    }
    FakeContext ctx;
    ctx.vars["ups.productid"] = "3016";
    ctx.strings[3] = "PbAc";
    EXPECT_EQ(read_through(ctx, tripplite_chemistry, 3), "PbAc");
}

}  // namespace
}  // namespace ambrix_driver
