/*
 * Tests the flat reader interface (open, poll, close, listing, commands, writes and the USB scan)
 * against a scripted transport and a pretend clock. The Reader fixture installs a factory that
 * gives each open attempt its own copy of the fixture's FakeComm, counts attempts and closes, and
 * keeps a pointer to the live copy so tests can unplug it or queue interrupt errors. An extra
 * mapping row, "ups.power", routes through a converter that can be armed to call fatal_exit on a
 * chosen call, which lets tests fail the initial walk, a later update or a write. TearDown resets
 * the interface to an empty configuration so the one-open-per-process state does not leak between
 * tests.
 */
#include "reader_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include "core_fixture.hpp"
#include "fake_usb.hpp"
#include "str_util.hpp"

namespace ambrix_driver {
namespace {

using ::testing::ElementsAre;

// Counts down once per fatal_after_fun call; 0 fails the first call and 1 lets the first pass and
// fails the second. SetUp puts it back to -1 for every test.
int g_fatal_after = -1;  // converter calls left before it fails fatally; -1 never

// The post-decrement tests the old value, so with 1 the first call sees 1, leaves 0 and returns
// text, and the next call sees 0 and exits; a value of 42.0 formats as "42".
std::optional<std::string> fatal_after_fun(ConverterContext&, double v) {
    if (g_fatal_after >= 0 && g_fatal_after-- == 0) fatal_exit(1, "converter gave up");
    return strfmt("%.0f", v);
}
// The reverse direction always exits fatally, which is why writing "ups.power" ends in READER_IO.
std::optional<double> fatal_nuf(ConverterContext&, std::optional<std::string_view>) {
    fatal_exit(1, "no way back");
}
// The table's only row carries the two functions above, so every conversion through it reaches the
// fatal counter.
const lookup_row_t fatal_rows[] = {{0, nullptr, fatal_after_fun, fatal_nuf}};
const lookup_table_t fatal_conv{fatal_rows};

// The flat interface over the scripted transport: each open attempt gets a copy
// of the fixture's pretend bus.
class Reader : public test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        g_fatal_after = -1;
        // A read-write row polled on the quick walk, so both the initial walk and each update pass
        // through the armed converter.
        rows.push_back({"ups.power", ROW_RW, 0, "UPS.PowerSummary.PercentLoad", "%s",
                        WALK_QUICK_POLL, &fatal_conv});
        // Rebuilt after the append so the table includes the new row.
        table = mapping_table_t(rows);
        // Each attempt copies the pretend bus, hooks the shared close counter and records the new
        // transport as live; that pointer is only good while this transport lives.
        reader_reset_for_testing({[this] {
                                      auto c = std::make_unique<test::FakeComm>(comm);
                                      c->external_closes = &closes;
                                      live = c.get();
                                      ++attempts;
                                      return c;
                                  },
                                  &clock,
                                  list,
                                  {}});
    }
    void TearDown() override { reader_reset_for_testing({}); }

    // The code starts at -1 so a call that never writes it fails the check; a handle must come
    // back exactly when READER_OK is expected.
    reader_handle* open(const char* port, int expect) {
        int code = -1;
        reader_handle* h = reader_open(port, &code);
        EXPECT_EQ(code, expect) << (port ? port : "(none)");
        EXPECT_EQ(h != nullptr, expect == READER_OK);
        return h;
    }
    // Dereferenced without a check, so only valid while a reader is open; after a failed open the
    // accessor returns null.
    HidUps& driver() { return *reader_driver_for_testing(); }

    test::FakeComm* live = nullptr;
    int attempts = 0;
    int closes = 0;
};

TEST_F(Reader, OpensOncePerProcess) {
    reader_handle* h = open(nullptr, READER_OK);
    // A second open is refused before the factory runs, so the attempt count stays at 1.
    open(nullptr, READER_ALREADY_OPEN);
    EXPECT_EQ(attempts, 1);  // refused without touching the driver
    reader_close(h);
    EXPECT_EQ(closes, 1);
    // Closing does not make the interface reusable; only a reset does.
    open(nullptr, READER_ALREADY_OPEN);
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(reader_open(nullptr, nullptr), nullptr);  // the code pointer may be left out
}

TEST_F(Reader, PortFilters) {
    struct Case {
        const char* port;
        int code;
    } cases[] = {
        {nullptr, READER_OK},          {"", READER_OK},
        {"AUTO", READER_OK},           {"0764:0501", READER_OK},
        {"764:501", READER_OK},        {"0764:0502", READER_NOT_FOUND},
        {":0501", READER_NOT_FOUND},   {"0764:", READER_NOT_FOUND},
        {"12345:1", READER_NOT_FOUND}, {"sn0042", READER_OK},
        {"SN0041", READER_NOT_FOUND},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh interface, since a failed match spends it.
        reader_reset_for_testing(
            {[this] { return std::make_unique<test::FakeComm>(comm); }, &clock, list, {}});
        reader_handle* h = open(c.port, c.code);
        if (h) {
            reader_close(h);
        } else {
            open(nullptr, READER_ALREADY_OPEN);  // a filter mismatch leaves the process spent
        }
    }
    // A device without a serial number never matches a serial filter.
    comm.devices[0].info.Serial.reset();
    reader_reset_for_testing(
        {[this] { return std::make_unique<test::FakeComm>(comm); }, &clock, list, {}});
    // The same serial text that matched above fails once the device has no serial.
    open("SN0042", READER_NOT_FOUND);

    // Hex ids compare ignoring leading zeros and letter case; an empty or null side never matches,
    // which is why "0764:" and ":0501" are refused.
    EXPECT_TRUE(hex4_eq("0764", "764"));
    EXPECT_TRUE(hex4_eq("0000", "0"));
    EXPECT_TRUE(hex4_eq("051D", "51d"));
    EXPECT_FALSE(hex4_eq("0764", ""));
    EXPECT_FALSE(hex4_eq(nullptr, "0764"));
}

TEST_F(Reader, FailureWhileOpeningTheDeviceLeavesTheInterfaceFresh) {
    comm.devices.clear();
    test::LogCapture log;
    open(nullptr, READER_NOT_FOUND);
    EXPECT_TRUE(log.contains("reader_open: driver init failed: No matching HID UPS found"));

    // A fatal error in the first walk: the device it opened and claimed is released.
    comm.devices.push_back({test::synthetic_device(), test::synthetic_ups_descriptor()});
    // The very first converter call, during the initial walk, exits fatally.
    g_fatal_after = 0;
    open(nullptr, READER_NOT_FOUND);
    EXPECT_TRUE(log.contains("reader_open: driver init failed: converter gave up"));
    // The claimed transport was closed once and no driver is kept, so the next open succeeds.
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(reader_driver_for_testing(), nullptr);

    reader_handle* h = open(nullptr, READER_OK);
    reader_close(h);
}

TEST_F(Reader, FailureAfterTheDeviceWasInitialisedSpendsTheInterface) {
    // Unlike a failure during the first walk, this one comes after initialisation and leaves the
    // interface spent.
    g_fatal_after = 1;  // the initial walk passes, the first update fails
    open(nullptr, READER_NOT_FOUND);
    EXPECT_EQ(closes, 1);
    open(nullptr, READER_ALREADY_OPEN);
}

TEST_F(Reader, PollFillsTheRecord) {
    reader_handle* h = open(nullptr, READER_OK);
    reader_status st;
    // Filled with 0xAB so any field poll fails to write would show as garbage rather than zero.
    std::memset(&st, 0xAB, sizeof st);
    ASSERT_EQ(reader_poll(h, &st), READER_OK);
    EXPECT_EQ(st.status_flags, READER_STATUS_OL | READER_STATUS_CHRG);
    EXPECT_EQ(st.status_valid, 1);
    EXPECT_EQ(st.valid[0], 1);
    EXPECT_DOUBLE_EQ(st.values[0], 42);  // ups.load
    EXPECT_DOUBLE_EQ(st.values[1], 87);  // battery.charge
    EXPECT_DOUBLE_EQ(st.values[2], 3600);
    EXPECT_DOUBLE_EQ(st.values[3], 230);
    EXPECT_EQ(st.valid[4], 0);  // no output.voltage on this device
    // An invalid slot is zeroed, not left as the 0xAB filler.
    EXPECT_EQ(st.values[4], 0);
    EXPECT_DOUBLE_EQ(st.values[8], 24.9);  // ups.temperature, through the kelvin converter

    DriverVars& v = driver().vars();
    // Going by the order of these writes, slots 4 to 7: a leading number with trailing units
    // parses as 230.5, a leading space is skipped, "abc" is invalid, and "nan" still counts as
    // valid.
    v.set_info("output.voltage", "230.5 V");
    v.set_info("battery.voltage", " 13.6");
    v.set_info("input.frequency", "abc");
    v.set_info("output.frequency", "nan");
    ASSERT_EQ(reader_poll(h, &st), READER_OK);
    EXPECT_DOUBLE_EQ(st.values[4], 230.5);
    EXPECT_DOUBLE_EQ(st.values[5], 13.6);
    EXPECT_EQ(st.valid[6], 0);
    EXPECT_EQ(st.valid[7], 1);

    reader_close(h);
}

TEST_F(Reader, PollStatusAndStaleness) {
    reader_handle* h = open(nullptr, READER_OK);
    reader_status st;
    // Pretend alarm: present with an empty value still sets the alarm bit.
    driver().vars().set_info("ups.alarm", "");
    ASSERT_EQ(reader_poll(h, &st), READER_OK);
    EXPECT_TRUE(st.status_flags & READER_STATUS_ALARM);

    // Communication lost and a failed reopen: stale, all-zero record.
    live->unplugged = true;
    live->interrupts.push_back(LIBUSB_ERROR_NO_DEVICE);
    clock.t += 2;
    ASSERT_EQ(reader_poll(h, &st), READER_OK);  // disconnected; the last values still count
    clock.t += 2;
    std::memset(&st, 0xAB, sizeof st);
    ASSERT_EQ(reader_poll(h, &st), READER_STALE);
    reader_status zero{};
    // A stale poll zeroes the whole record, overwriting the 0xAB filler.
    EXPECT_EQ(std::memcmp(&st, &zero, sizeof st), 0);

    // Plugged back in, the next poll after 2 s succeeds again.
    live->unplugged = false;
    clock.t += 2;
    EXPECT_EQ(reader_poll(h, &st), READER_OK);
    reader_close(h);
}

TEST_F(Reader, PollNeedsAStatusOrACharge) {
    reader_handle* h = open(nullptr, READER_OK);
    reader_status st;
    clock.t += 31;
    ASSERT_EQ(reader_poll(h, &st), READER_OK);  // a full update at t
    live->interrupts.push_back(LIBUSB_ERROR_NO_DEVICE);
    clock.t += 1;
    ASSERT_EQ(reader_poll(h, &st), READER_OK);  // disconnected; within 2 s of t nothing is touched

    DriverVars& v = driver().vars();
    // With an empty status the flags stay invalid and zero, yet the poll succeeds because the
    // charge is valid.
    v.set_info("ups.status", "");
    EXPECT_EQ(reader_poll(h, &st), READER_OK);  // an empty status: the charge carries it
    EXPECT_EQ(st.status_valid, 0);
    EXPECT_EQ(st.status_flags, 0u);
    EXPECT_EQ(st.valid[1], 1);

    // Without status or charge the poll fails, but the other values are still written.
    v.del_info("battery.charge");
    EXPECT_EQ(reader_poll(h, &st), READER_IO);
    EXPECT_EQ(st.valid[0], 1);  // filled as far as it goes
    reader_close(h);
}

TEST(ReaderStatusFlags, Tokens) {
    EXPECT_EQ(parse_status_flags("ol chrg foo"), READER_STATUS_OL | READER_STATUS_CHRG);
    // Tokens match in any case, split on tabs too, and repeat harmlessly; unknown tokens such as
    // "foo" are ignored.
    EXPECT_EQ(parse_status_flags("OL\tOL"), READER_STATUS_OL);
    EXPECT_EQ(parse_status_flags("ALARM OB LB RB FSD HB BYPASS CAL OFF OVER TRIM BOOST DISCHRG"),
              0x7FDEu);
    EXPECT_EQ(parse_status_flags(""), 0u);
    EXPECT_EQ(parse_status_flags(nullptr), 0u);
    // 254 spaces plus "OB" is 256 characters; cutting at 255 leaves only "O", which is no flag.
    std::string long_status(254, ' ');
    long_status += "OB";  // only the first 255 characters count
    EXPECT_EQ(parse_status_flags(long_status.c_str()), 0u);
}

TEST_F(Reader, HandlesAreCheckedAgainstTheOpenOne) {
    reader_handle* h = open(nullptr, READER_OK);
    // Zeroed storage of handle size: handles are compared with the open one rather than inspected,
    // so this is rejected.
    alignas(8) unsigned char bogus_storage[128] = {};
    auto* bogus = reinterpret_cast<reader_handle*>(bogus_storage);
    reader_status st;
    EXPECT_EQ(reader_poll(nullptr, &st), READER_BAD_ARG);
    EXPECT_EQ(reader_poll(bogus, &st), READER_BAD_ARG);
    EXPECT_EQ(reader_poll(h, nullptr), READER_BAD_ARG);
    EXPECT_EQ(reader_instcmd(bogus, "beeper.enable"), READER_BAD_ARG);
    EXPECT_EQ(reader_setvar(h, "ups.delay.shutdown", nullptr), READER_BAD_ARG);
    char** cmds = nullptr;
    std::size_t n = 0;
    EXPECT_EQ(reader_list_instcmds(bogus, &cmds, &n), READER_BAD_ARG);
    // Sentinels prove a failed enumeration clears both outputs to null and zero; bad handles here
    // give READER_NOT_FOUND, not READER_BAD_ARG.
    reader_var* vars = reinterpret_cast<reader_var*>(1);
    n = 9;
    EXPECT_EQ(reader_enumerate_vars(bogus, &vars, &n), READER_NOT_FOUND);
    EXPECT_EQ(vars, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(reader_enumerate_vars(nullptr, &vars, &n), READER_NOT_FOUND);

    reader_close(bogus);  // not ours: left alone
    reader_close(nullptr);
    EXPECT_EQ(reader_poll(h, &st), READER_OK);
    reader_close(h);
    // After close the old pointer no longer matches the open handle.
    EXPECT_EQ(reader_poll(h, &st), READER_BAD_ARG);  // a closed handle is no longer the open one
    EXPECT_EQ(reader_enumerate_vars(h, &vars, &n), READER_NOT_FOUND);
    reader_close(h);  // closing twice does nothing
}

TEST_F(Reader, ListsVariablesAndCommands) {
    reader_handle* h = open(nullptr, READER_OK);
    // A 200-character value under a name that sorts first: it comes back cut to 127 characters.
    driver().vars().set_info("Aaa.first", std::string(200, 'x'));
    reader_var* vars = nullptr;
    std::size_t n = 0;
    ASSERT_EQ(reader_enumerate_vars(h, &vars, &n), READER_OK);
    ASSERT_GT(n, 10u);
    EXPECT_STREQ(vars[0].name, "Aaa.first");
    EXPECT_EQ(std::strlen(vars[0].value), 127u);
    // Names are strictly ascending by case-insensitive order, so the capitalised "Aaa.first" still
    // comes first.
    for (std::size_t i = 1; i < n; ++i) EXPECT_LT(ci_compare(vars[i - 1].name, vars[i].name), 0);
    bool seen_delay = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::string_view(vars[i].name) == "ups.delay.shutdown") {
            seen_delay = true;
            EXPECT_EQ(vars[i].rw, 1);
            EXPECT_EQ(vars[i].numeric, 1);
        }
        if (std::string_view(vars[i].name) == "battery.charge") {
            EXPECT_EQ(vars[i].numeric, 1);
        }
        if (std::string_view(vars[i].name) == "ups.beeper.status") {
            EXPECT_EQ(vars[i].rw, 1);
            EXPECT_EQ(vars[i].numeric, 0);
        }
    }
    EXPECT_TRUE(seen_delay);
    reader_free_vars(vars, n);

    char** cmds = nullptr;
    ASSERT_EQ(reader_list_instcmds(h, &cmds, &n), READER_OK);
    std::vector<std::string> names(cmds, cmds + n);
    EXPECT_EQ(names.front(), "beeper.disable");
    EXPECT_EQ(names.back(), "test.battery.start.quick");
    reader_free_instcmds(cmds, n);
    // Freeing a null list with a zero count is accepted.
    reader_free_instcmds(nullptr, 0);
    reader_close(h);
}

TEST_F(Reader, CommandAndWriteResults) {
    reader_handle* h = open(nullptr, READER_OK);
    EXPECT_EQ(reader_instcmd(h, "beeper.mute"), READER_OK);
    EXPECT_EQ(reader_instcmd(h, "no.such.command"), READER_BAD_ARG);
    EXPECT_EQ(reader_setvar(h, "ups.delay.shutdown", "60"), READER_OK);
    // A numeric variable refuses text that does not parse.
    EXPECT_EQ(reader_setvar(h, "ups.delay.shutdown", "abc"), READER_BAD_ARG);
    EXPECT_EQ(reader_setvar(h, "no.such.var", "1"), READER_BAD_ARG);
    EXPECT_EQ(reader_setvar(h, "ups.power", "1"), READER_IO);  // the converter fails fatally
    live->fail_writes = true;
    EXPECT_EQ(reader_instcmd(h, "beeper.mute"), READER_IO);
    // Answered as a bad argument, not an I/O error, even while writes fail.
    EXPECT_EQ(reader_setvar(h, "input.voltage.nominal", "230"), READER_BAD_ARG);
    reader_close(h);
}

TEST(ReaderScan, ListsHidCandidates) {
    std::vector<test::FakeUsbDevice> devs(6);
    // Of these six devices four are listed: class 0 is taken without reading its interfaces, class
    // 3 is HID, and a device of another class needs a HID interface; no HID interface or an
    // unreadable configuration drops it.
    devs[0].desc.bDeviceClass = 0;  // class per interface: listed without looking
    devs[0].interface_classes = std::vector<std::uint8_t>{8};
    devs[1].desc.bDeviceClass = 3;
    devs[1].ports.clear();
    devs[1].bus = 4;
    devs[2].desc.bDeviceClass = 0xEF;  // another class with a HID interface
    devs[2].interface_classes = std::vector<std::uint8_t>{1, 3};
    devs[2].ports = {1, 4, 2};
    devs[3].desc.bDeviceClass = 0xEF;  // no HID interface
    devs[3].interface_classes = std::vector<std::uint8_t>{1, 2};
    devs[4].desc.bDeviceClass = 9;  // configuration unreadable
    devs[4].interface_classes.reset();
    // Failing to open the device still lists it, with empty strings for its texts.
    devs[5].open_result = LIBUSB_ERROR_ACCESS;  // listed with empty strings
    devs[5].desc.idProduct = 0xABCD;
    test::FakeUsbBackend backend(devs);

    reader_device* list = nullptr;
    std::size_t n = 0;
    ASSERT_EQ(reader_scan_with(backend, &list, &n), READER_OK);
    ASSERT_EQ(n, 4u);
    EXPECT_STREQ(list[0].vendor_id, "051d");
    EXPECT_STREQ(list[0].product_id, "0002");
    EXPECT_STREQ(list[0].path, "bus-1/port-2");
    EXPECT_STREQ(list[0].manufacturer, "ACME");
    EXPECT_STREQ(list[0].product, "Smart UPS");
    EXPECT_STREQ(list[0].serial, "SN1");
    // Without ports the path is just the bus; several ports join with dots, as in "port-1.4.2".
    EXPECT_STREQ(list[1].path, "bus-4");
    EXPECT_STREQ(list[2].path, "bus-1/port-1.4.2");
    EXPECT_STREQ(list[3].product_id, "abcd");
    EXPECT_STREQ(list[3].manufacturer, "");
    reader_free_scan(list);

    // A null list pointer is a bad argument; a failed listing or failed library init reports
    // READER_NOT_OPEN.
    EXPECT_EQ(reader_scan_with(backend, nullptr, &n), READER_BAD_ARG);
    backend.list_result = LIBUSB_ERROR_NO_MEM;
    EXPECT_EQ(reader_scan_with(backend, &list, &n), READER_NOT_OPEN);
    backend.init_result = LIBUSB_ERROR_OTHER;
    EXPECT_EQ(reader_scan_with(backend, &list, &n), READER_NOT_OPEN);

    std::vector<test::FakeUsbDevice> none;
    test::FakeUsbBackend empty(none);
    // Sentinel again: an empty scan returns a null list and a zero count.
    list = reinterpret_cast<reader_device*>(1);
    EXPECT_EQ(reader_scan_with(empty, &list, &n), READER_OK);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(n, 0u);
}

}  // namespace
}  // namespace ambrix_driver
