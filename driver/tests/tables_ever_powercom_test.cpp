// Ever report decoders and PowerCOM status and timer converters.

#include <gtest/gtest.h>

#include "ever_hid.hpp"
#include "powercom_hid.hpp"
#include "tables_support.hpp"

namespace ambrix_driver {
namespace {

using testing::FakeContext;
using testing::read_through;
using testing::write_through;

using Bytes = std::vector<std::uint8_t>;

// The first data byte of report 0x4A is the work mode. The same report drives both converters, so
// each case checks both of them.
TEST(Ever, WorkmodeAndOnOffFromReport4A) {
    // Only modes 4 and 8 read as not off. Mode 3 has no name and gives "UNKNOWN". A report holding
    // only its id, or no report at all, gives no value from either converter.
    const std::tuple<Bytes, std::optional<std::string>, std::optional<std::string>> cases[] = {
        {{0x4A, 2}, "STOP", "off"},           {{0x4A, 4}, "ONLINE", "!off"},
        {{0x4A, 8}, "ONBATTERY", "!off"},     {{0x4A, 16}, "WATCH", "off"},
        {{0x4A, 64}, "EMERGENCY", "off"},     {{0x4A, 3}, "UNKNOWN", "off"},
        {{0x4A}, std::nullopt, std::nullopt},  // too short
        {{}, std::nullopt, std::nullopt},      // no such report
    };
    for (const auto& [bytes, mode, off] : cases) {
        FakeContext ctx;
        // An empty byte list stands for a missing report, so nothing is stored for that case.
        if (!bytes.empty()) ctx.reports[0x4A] = bytes;
        EXPECT_EQ(read_through(ctx, ever_workmode, 0), mode);
        EXPECT_EQ(read_through(ctx, ever_on_off_info, 0), off);
    }
}

TEST(Ever, MessagesAndAlarmsNameTheSetBits) {
    FakeContext ctx;
    // The two data bytes of report 0x4B are bit fields. Set bits become their names, joined by
    // single spaces in a fixed order.
    ctx.reports[0x4B] = {0x4B, 0x0C, 0x22};
    EXPECT_EQ(read_through(ctx, ever_messages, 0), "BOOST BUCK NEED_REPLACMENT MAINS_OUT_OF_RANGE");
    ctx.reports[0x4B] = {0x4B, 0x00, 0x04};
    EXPECT_EQ(read_through(ctx, ever_messages, 0), "OVERHEAT");  // either bit of 0x0C
    ctx.reports[0x4B] = {0x4B, 0xFC, 0x3F};
    // Every named bit set at once gives eleven names, which pins the full order of the list.
    EXPECT_EQ(read_through(ctx, ever_messages, 0),
              "BOOST BUCK BOOST_BLOCKED BUCK_BLOCKED CHARGING FAN_ON EPO_BLOCKED "
              "NEED_REPLACMENT OVERHEAT WAITING_FOR_MIN_CHARGE MAINS_OUT_OF_RANGE");
    ctx.reports[0x4B] = {0x4B, 0x00, 0x00};
    EXPECT_EQ(read_through(ctx, ever_messages, 0), "");
    ctx.reports[0x4B] = {0x4B, 0x04};
    EXPECT_EQ(read_through(ctx, ever_messages, 0), std::nullopt);  // byte 2 missing

    // Report 0x4C is decoded the same way into alarm names. With no report at all the result is no
    // value, not an empty text.
    ctx.reports[0x4C] = {0x4C, 0x83, 0x01};
    EXPECT_EQ(read_through(ctx, ever_alarms, 0),
              "OVERLOAD SHORT-CIRCUIT NO_INETERNAL_COMM CRITICAL_BATT_VOLTAGE");
    FakeContext none;
    EXPECT_EQ(read_through(none, ever_alarms, 0), std::nullopt);
}

TEST(Ever, AddressRowsTakeTheirReportsInTurn) {
    // ever_ip_address reads a different report on each call, cycling through 0xD3, 0xE6, 0xE7 and
    // 0xE8, so consecutive calls fill consecutive rows of one walk.
    FakeContext ctx;
    ctx.reports[0xD3] = {0xD3, 192, 168, 1, 10};
    ctx.reports[0xE6] = {0xE6, 192, 168, 1, 20};
    ctx.reports[0xE7] = {0xE7, 255, 255, 255, 0};
    // 0xE8 missing: the gateway row gets the empty text, and the turn still moves on.
    EXPECT_EQ(read_through(ctx, ever_ip_address, 0), "192.168.1.10");
    EXPECT_EQ(read_through(ctx, ever_ip_address, 0), "192.168.1.20");
    EXPECT_EQ(read_through(ctx, ever_ip_address, 0), "255.255.255.0");
    EXPECT_EQ(read_through(ctx, ever_ip_address, 0), "");
    // The fifth call is back on 0xD3, which shows the cycle has length four.
    EXPECT_EQ(read_through(ctx, ever_ip_address, 0), "192.168.1.10");  // next walk
}

TEST(Ever, MacAddress) {
    FakeContext ctx;
    // Each data byte prints as two lowercase hex digits, joined by colons. A missing report gives
    // the empty text rather than no value.
    ctx.reports[0xD2] = {0xD2, 0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    EXPECT_EQ(read_through(ctx, ever_mac_address, 0), "00:1a:2b:3c:4d:5e");
    FakeContext none;
    EXPECT_EQ(read_through(none, ever_mac_address, 0), "");
}

TEST(Ever, LongReportsStayWithinTheTextBuffer) {
    FakeContext ctx;
    // A report of 64 data bytes, all 255, longer than either text can hold.
    Bytes big(1 + 64, 255);
    big[0] = 0xD2;
    ctx.reports[0xD2] = big;
    auto mac = read_through(ctx, ever_mac_address, 0);
    ASSERT_TRUE(mac);
    // 33 two-digit elements plus 32 colons make 98 characters, so the text is cut at a whole
    // element.
    EXPECT_EQ(mac->size(), 98u);  // 33 whole "ff" elements
    EXPECT_EQ(mac->substr(0, 6), "ff:ff:");
    EXPECT_EQ(mac->back(), 'f');

    big[0] = 0xD3;
    ctx.reports[0xD3] = big;
    auto ip = read_through(ctx, ever_ip_address, 0);
    ASSERT_TRUE(ip);
    // 25 three-digit elements plus 24 dots make 99 characters, again cut at a whole element.
    EXPECT_EQ(ip->size(), 99u);  // 25 whole "255" elements
    EXPECT_EQ(ip->back(), '5');
}

TEST(Ever, PacketCounters) {
    // ever_packets also cycles, through reports 0xD7 to 0xDA. Each counter is four little-endian
    // data bytes, so 0x10, 0x27, 0, 0 is 0x2710, which is 10000.
    FakeContext ctx;
    ctx.reports[0xD7] = {0xD7, 0x10, 0x27, 0x00, 0x00};        // 10000
    // Fewer than four data bytes give the empty text, and the cycle still moves on to the next
    // report.
    ctx.reports[0xD8] = {0xD8, 0x01, 0x02};                    // too short
    ctx.reports[0xD9] = {0xD9, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};  // counters never go negative
    ctx.reports[0xDA] = {0xDA, 0x05, 0x00, 0x00};              // 4 bytes: too short
    EXPECT_EQ(read_through(ctx, ever_packets, 0), "10000");
    EXPECT_EQ(read_through(ctx, ever_packets, 0), "");
    // The counter is read as unsigned, so all bits set gives 4294967295. The fifth data byte is
    // ignored.
    EXPECT_EQ(read_through(ctx, ever_packets, 0), "4294967295");
    EXPECT_EQ(read_through(ctx, ever_packets, 0), "");
    EXPECT_EQ(read_through(ctx, ever_packets, 0), "10000");
}

TEST(Ever, VersionTexts) {
    FakeContext ctx;
    // The high byte's two hex digits become major and minor. The low byte prints in decimal with
    // at least two digits. So 0x1203 gives 1, 2 and 03, and 0xAB64 gives A, B and 100.
    EXPECT_EQ(read_through(ctx, ever_format_version, 0x1203), "v1.2b03");
    EXPECT_EQ(read_through(ctx, ever_format_version, 0xAB64), "vA.Bb100");
    // The high byte picks a revision letter, from 1 for A up to 0x1A for Z, and 0 prints as "0".
    // The low byte prints as two decimal digits, so 0x10 gives 16.
    EXPECT_EQ(read_through(ctx, ever_format_hardware, 0x0105), "rev.Av05");
    EXPECT_EQ(read_through(ctx, ever_format_hardware, 0x0007), "rev.0v07");
    EXPECT_EQ(read_through(ctx, ever_format_hardware, 0x1A10), "rev.Zv16");
    EXPECT_EQ(read_through(ctx, ever_format_hardware, 0x1B10), std::nullopt);  // past "Z"
    EXPECT_EQ(read_through(ctx, ever_format_hardware, 0xFF10), std::nullopt);
}

TEST(Powercom, StatusBits) {
    struct Case {
        const lookup_table_t* table;
        double value;
        const char* text;
    };
    // Each converter tests its own bits of the raw value. 0x18 reads as boost but 0x08 alone does
    // not. Trim needs 0x08 without 0x10. Online is inverted, so 0x01 reads "!online".
    const Case cases[] = {
        {&powercom_boost_conversion, 0x18, "boost"},
        {&powercom_trim_conversion, 0x18, "!trim"},
        {&powercom_boost_conversion, 0x08, "!boost"},
        {&powercom_trim_conversion, 0x08, "trim"},
        {&powercom_trim_conversion, 0x10, "!trim"},
        {&powercom_online_conversion, 0x01, "!online"},
        {&powercom_online_conversion, 0x00, "online"},
        {&powercom_lowbatt_conversion, 0x02, "lowbatt"},
        {&powercom_overload_conversion, 0x20, "overload"},
        {&powercom_upsfail_conversion, 0x01, "fanfail"},
        {&powercom_replacebatt_conversion, 0x00, "!replacebatt"},
        {&powercom_test_conversion, 0x04, "cal"},
        {&powercom_shutdownimm_conversion, 0x10, "shutdownimm"},
    };
    for (const auto& c : cases) {
        // A fresh context per case, so no state carries between converters.
        FakeContext ctx;
        EXPECT_EQ(read_through(ctx, *c.table, c.value), c.text) << c.value << " " << c.text;
    }
    FakeContext ctx;
    EXPECT_EQ(read_through(ctx, powercom_voltage_conversion, 57.5), "230");
    EXPECT_EQ(read_through(ctx, powercom_beeper_info, 2), "disabled");
}

TEST(Powercom, TimerReads) {
    FakeContext ctx;
    // The raw word holds seconds in its high byte and minutes in its low byte. So 0x0502 is 5 s
    // plus 2 min, which is 125.
    EXPECT_EQ(read_through(ctx, powercom_shutdown_info, 0x1400), "20");   // 0 min 20 s
    EXPECT_EQ(read_through(ctx, powercom_shutdown_info, 0x0502), "125");  // 2 min 5 s
    // The start-up delay is minutes with its bytes swapped. 0x0200 swaps to 2 minutes (120 s), and
    // 0x0001 swaps to 256 minutes (15360 s).
    EXPECT_EQ(read_through(ctx, powercom_startup_info, 0x0200), "120");
    EXPECT_EQ(read_through(ctx, powercom_startup_info, 0x0001), "15360");
}

TEST(Powercom, TimerWrites) {
    struct Case {
        const lookup_table_t* table;
        std::optional<std::string_view> text;
        std::optional<double> value;
    };
    // Writes pack the same seconds-high, minutes-low layout and add a flag bit to the high byte:
    // 0x40 for shutdown and 0x80 for stay-off. So "20" gives 0x14 | 0x40, which is 0x5400.
    const Case cases[] = {
        {&powercom_shutdown_info, "20", 0x5400},
        {&powercom_shutdown_info, "125", 0x4502},
        {&powercom_shutdown_info, "0", 0x4100},  // zero counts as one second
        {&powercom_stayoff_info, "0", 0x8100},
        {&powercom_stayoff_info, "20", 0x9400},
        {&powercom_shutdown_info, "15359", 0x7BFF},        // 255 min 59 s, the longest delay
        {&powercom_shutdown_info, "15360", std::nullopt},  // minutes would spill over
        {&powercom_stayoff_info, "65535", std::nullopt},
        {&powercom_stayoff_info, "70000", std::nullopt},
        {&powercom_shutdown_info, "-1", std::nullopt},
        {&powercom_shutdown_info, "soon", std::nullopt},
        {&powercom_startup_info, "120", 0x0200},
        {&powercom_startup_info, "59", 0x0000},
        {&powercom_startup_info, "15360", 0x0001},
        {&powercom_startup_info, "3932160", std::nullopt},  // 65536 minutes
        {&powercom_startup_info, "", std::nullopt},
    };
    for (const auto& c : cases) {
        FakeContext ctx;
        EXPECT_EQ(write_through(ctx, *c.table, c.text), c.value) << *c.text;
    }
}

// With no argument, the delay is taken from a held variable. Shutdown and stay-off read
// ups.delay.shutdown, and start-up reads ups.delay.start.
TEST(Powercom, WriteWithoutArgumentUsesTheHeldDelay) {
    FakeContext ctx;
    // Nothing held yet: refused rather than read as 0.
    EXPECT_EQ(write_through(ctx, powercom_shutdown_info, std::nullopt), std::nullopt);
    EXPECT_EQ(write_through(ctx, powercom_startup_info, std::nullopt), std::nullopt);
    ctx.vars["ups.delay.shutdown"] = "20";
    ctx.vars["ups.delay.start"] = "180";
    EXPECT_EQ(write_through(ctx, powercom_shutdown_info, std::nullopt), 0x5400);
    EXPECT_EQ(write_through(ctx, powercom_stayoff_info, std::nullopt), 0x9400);
    // "180" is three minutes, which becomes 0x0300 after the byte swap.
    EXPECT_EQ(write_through(ctx, powercom_startup_info, std::nullopt), 0x0300);
    // A held text that is not a number is refused too.
    ctx.vars["ups.delay.shutdown"] = "later";
    EXPECT_EQ(write_through(ctx, powercom_shutdown_info, std::nullopt), std::nullopt);
}

TEST(Powercom, RangeMessages) {
    FakeContext ctx;
    // The return values are ignored here. Each refusal is checked through its log line, in call
    // order.
    write_through(ctx, powercom_stayoff_info, "70000");
    write_through(ctx, powercom_shutdown_info, "20000");
    EXPECT_EQ(ctx.logs, (std::vector<std::string>{
                            "powercom_stayoff_nuf: value = 70000 is not in uint16_t range",
                            "powercom_shutdown_nuf: value = 20000 is too long for the shutdown "
                            "timer"}));
}

}  // namespace
}  // namespace ambrix_driver
