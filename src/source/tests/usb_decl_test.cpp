// The USB source's pure pieces: which scan entry is a UPS, its declaration,
// and the snapshot of one poll.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ambrix_driver/reader.hpp"
#include "source/usb.hpp"

namespace ambrix_agent::source::usb {
namespace {

// The aggregate order is vendor id, product id, path, serial, manufacturer, product. The
// manufacturer is always "ACME", which later appears as the declaration's vendor.
ReaderDevice dev(std::string vid, std::string pid, std::string product, std::string serial = "",
                 std::string path = "bus-1/port-1") {
    return {std::move(vid),    std::move(pid), std::move(path),
            std::move(serial), "ACME",         std::move(product)};
}

TEST(UsbCandidate, KnownVendorFirstThenProductString) {
    // A listed vendor id in capitals wins over an earlier device with a product.
    EXPECT_EQ(choose_candidate({dev("1234", "0001", "Keyboard"), dev("051D", "0002", "")}), 1u);
    // No listed vendor: the first with a product string that is not blank.
    EXPECT_EQ(choose_candidate({dev("1234", "0001", ""), dev("1234", "0002", " \t"),
                                dev("1234", "0003", "Some UPS"), dev("1234", "0004", "Other")}),
              2u);
    // No listed vendor and only empty or blank products give no candidate.
    EXPECT_FALSE(choose_candidate({dev("1234", "0001", ""), dev("abcd", "0002", "  ")}));
    EXPECT_FALSE(choose_candidate({}));
    // Each listed vendor id must win over an earlier device that has a product string.
    for (const char* vid : {"0463", "051d", "0764", "09ae", "10af", "0d9f", "06da", "0665", "0925"})
        EXPECT_EQ(choose_candidate({dev("1234", "1", "x"), dev(vid, "1", "")}), 1u) << vid;
    // "764" lacks the leading zero and does not match "0764"; no padding is applied.
    EXPECT_FALSE(choose_candidate({dev("764", "0501", "")}));  // exact text only
}

TEST(UsbDecl, SerialRulesAndBothUidForms) {
    struct Case {
        const char* serial;
        bool usable;
    };
    // Each rejection has a reason. Placeholders match in any case. Fewer than 3 characters remain
    // after trimming ("  ab  " becomes "ab"). One character is repeated, including a two-byte one.
    // "#*#*" has no ASCII letter or digit. " 0000 0000 " passes because the inner space breaks the
    // repetition.
    const Case cases[] = {
        {"00000000", false},
        {"ffffffff", false},
        {"FFFFFFFF", false},
        {"FfFfFfFf", false},
        {"000000000000", false},
        {"N/A", false},
        {"None", false},
        {"NULL", false},
        {"blank", false},
        {"Serial", false},
        {"UNKNOWN", false},
        {"default", false},
        {"Unspecified", false},
        {"----", false},
        {"aaaa", false},
        {"  ab  ", false},
        {"#*#*", false},
        {"", false},
        {"\xC3\xA9\xC3\xA9\xC3\xA9", false},  // one non-ASCII character repeated
        {" 0000 0000 ", true},
        {"AB1", true},
        {"EMU0001", true},
        {"1111-2", true},
    };
    for (const Case& c : cases) EXPECT_EQ(serial_usable(c.serial), c.usable) << c.serial;

    // With a usable serial, the uid uses the trimmed serial and identity method 1, while
    // serial_raw and model keep their surrounding spaces.
    auto by_serial = decl_from_device(dev("0764", "0501", " Emulated UPS ", " 0000 0000 "));
    EXPECT_EQ(by_serial.device_uid, "usb:serial:0000 0000");
    EXPECT_EQ(by_serial.identity_method, 1);
    EXPECT_EQ(by_serial.source, 1);
    EXPECT_EQ(by_serial.serial_raw, " 0000 0000 ");  // untrimmed
    EXPECT_EQ(by_serial.model, " Emulated UPS ");
    EXPECT_EQ(by_serial.vendor, "ACME");
    EXPECT_EQ(by_serial.vid_pid, "0764:0501");
    EXPECT_EQ(by_serial.port_path, "bus-1/port-1");
    EXPECT_FALSE(by_serial.ip);
    EXPECT_FALSE(by_serial.sysname);
    EXPECT_FALSE(by_serial.capabilities);
    EXPECT_FALSE(by_serial.metric_caps);

    // A placeholder serial falls back to the vid:pid:path uid with identity method 2. serial_raw
    // still records the placeholder, and a blank product leaves model absent.
    auto by_port = decl_from_device(dev("0764", "0501", "  ", "00000000", "bus-2/port-1.3"));
    EXPECT_EQ(by_port.device_uid, "usb:0764:0501:bus-2/port-1.3");
    EXPECT_EQ(by_port.identity_method, 2);
    EXPECT_EQ(by_port.serial_raw, "00000000");
    EXPECT_FALSE(by_port.model);

    // An empty path is still appended, so the uid ends in a colon. Empty path and serial leave
    // their optional fields absent.
    auto no_path = decl_from_device(dev("0764", "0501", "x", "", ""));
    EXPECT_EQ(no_path.device_uid, "usb:0764:0501:");
    EXPECT_FALSE(no_path.port_path);
    EXPECT_FALSE(no_path.serial_raw);
}

TEST(UsbSnapshot, StatusBitsMoveAndRuntimeRoundsAndSaturates) {
    using namespace ambrix_driver;
    EXPECT_EQ(remap_status(READER_STATUS_OL | READER_STATUS_CHRG), status::OL | status::CHRG);
    // Driver bits with no snapshot counterpart are dropped, so these five together give 0.
    EXPECT_EQ(remap_status(READER_STATUS_HB | READER_STATUS_CAL | READER_STATUS_TRIM |
                           READER_STATUS_BOOST | READER_STATUS_FSD),
              0u);
    EXPECT_EQ(remap_status(READER_STATUS_RB), status::RB);
    EXPECT_EQ(remap_status(READER_STATUS_OVER), status::OVER);
    EXPECT_EQ(remap_status(READER_STATUS_OFF), status::OFF);
    EXPECT_EQ(remap_status(READER_STATUS_ALARM), status::ALARM);
    // 0x7FFF includes every mapped driver bit and gives all ten snapshot bits, 0x3FF, with nothing
    // above bit 9.
    EXPECT_EQ(remap_status(0x7FFF), 0x3FFu);

    // Rounding is half away from zero, so 2.5 gives 3 and 2.4999 gives 2. Negatives and NaN give
    // 0. Anything that rounds to 4294967295 or above, including infinity, saturates there.
    EXPECT_EQ(runtime_seconds(2.5), 3u);
    EXPECT_EQ(runtime_seconds(2.4999), 2u);
    EXPECT_EQ(runtime_seconds(-0.4), 0u);
    EXPECT_EQ(runtime_seconds(-7), 0u);
    EXPECT_EQ(runtime_seconds(std::numeric_limits<double>::quiet_NaN()), 0u);
    EXPECT_EQ(runtime_seconds(4294967294.6), 4294967295u);
    EXPECT_EQ(runtime_seconds(1e300), 4294967295u);
    EXPECT_EQ(runtime_seconds(std::numeric_limits<double>::infinity()), 4294967295u);
}

TEST(UsbSnapshot, FieldsAndExtrasFromThePoll) {
    ReaderStatus st;
    st.status_flags = ambrix_driver::READER_STATUS_OB | ambrix_driver::READER_STATUS_DISCHRG;
    st.status_valid = true;
    st.battery_charge = 64;
    st.battery_runtime_s = 1799.5;
    st.input_voltage = 0;
    // The fourth flag marks a variable as numeric, as the outcomes below show. Numeric values that
    // parse become floats; " 42 " is not numeric and stays text with its spaces.
    const std::vector<ReaderVar> vars = {
        {"battery.charge", "64", false, true},
        {"battery.charge.low", " 20 ", true, true},
        {"ups.mfr", "ACME", false, false},
        {"ups.status", "OB DISCHRG", false, false},
        {"ups.load", "12", false, true},
        {"ups.temperature", "31", false, true},
        {"ups.delay.shutdown", "20 s", true, true},
        {"ups.weird", "-inf", false, true},
        {"ups.nan", "NaN", false, true},
        {"ups.text", " 42 ", false, false},
        {"ups.plus", "+1.5e3", false, true},
        {"ups.hex", "0x10", false, true},
        {"ups.nanp", "nan(1)", false, true},
    };
    // Fields come only from ReaderStatus. Variables named like fields are skipped, so the
    // "ups.load" variable does not fill load_pct.
    Snapshot s = snapshot_from(st, &vars);
    EXPECT_EQ(s.status_flags, status::OB | status::DISCHRG);
    EXPECT_EQ(s.battery_charge, 64.0);
    // 1799.5 seconds rounds up to 1800.
    EXPECT_EQ(s.battery_runtime_s, 1800u);
    EXPECT_EQ(s.input_voltage, 0.0);
    EXPECT_FALSE(s.load_pct);
    // snapshot_from never sets status_raw, even when "ups.status" is present.
    EXPECT_FALSE(s.status_raw);
    EXPECT_EQ(s.extra.at("battery.charge.low"), json::Value(20.0));
    EXPECT_TRUE(s.extra.at("battery.charge.low").is_float());
    EXPECT_EQ(s.extra.at("ups.mfr"), json::Value("ACME"));
    EXPECT_EQ(s.extra.at("ups.delay.shutdown"), json::Value("20 s"));
    // "-inf" and "NaN" parse as numbers but are not finite, so they become null.
    EXPECT_TRUE(s.extra.at("ups.weird").is_null());
    EXPECT_TRUE(s.extra.at("ups.nan").is_null());
    EXPECT_EQ(s.extra.at("ups.text"), json::Value(" 42 "));
    // A leading plus sign and an exponent are accepted: "+1.5e3" gives 1500.
    EXPECT_EQ(s.extra.at("ups.plus"), json::Value(1500.0));
    // Hexadecimal and "nan(1)" fail parse_float's character check, so they are kept as their
    // original text.
    EXPECT_EQ(s.extra.at("ups.hex"), json::Value("0x10"));
    EXPECT_EQ(s.extra.at("ups.nanp"), json::Value("nan(1)"));
    for (const char* taken : {"battery.charge", "ups.status", "ups.load", "ups.temperature"})
        EXPECT_FALSE(s.extra.contains(taken)) << taken;

    // With no variable list, the snapshot has no extras.
    EXPECT_TRUE(snapshot_from(st, nullptr).extra.empty());
}

}  // namespace
}  // namespace ambrix_agent::source::usb
