/*
 * Drives HidUps through CoreTest's simulated transport and clock to check how a parsed UPS
 * descriptor becomes published variables, status text, writable values and commands. Each test
 * adjusts the device list, stored reports, status bits and mapping rows before open(), then
 * advances time with poll_at() and reads results with var(). The fake transport records report
 * reads, writes (as report id and bytes), opens, closes and interrupt reads, so tests can count
 * I/O. Polls no more than pollfreq (30 s) after the last full update are quick; the next one walks
 * every row.
 */
#include "hid_ups.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include "core_fixture.hpp"

namespace ambrix_driver {
namespace {

using test::CoreTest;
using test::DescBuilder;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;

// Open must select the subdriver, publish identity and driver variables, read each mapped field
// and build the status and command lists. Vendor and product ids appear as four hex digits.
TEST_F(CoreTest, OpenPublishesDeviceVariablesAndCommands) {
    open();
    EXPECT_TRUE(drv->connected());
    EXPECT_TRUE(drv->handlers_installed());
    EXPECT_TRUE(log.contains("Using subdriver: Synthetic HID 1.0"));
    EXPECT_EQ(var("ups.mfr"), "ACME");
    EXPECT_EQ(var("ups.model"), "Synthetic UPS");
    EXPECT_EQ(var("ups.serial"), "SN0042");
    EXPECT_EQ(var("ups.vendorid"), "0764");
    EXPECT_EQ(var("ups.productid"), "0501");
    EXPECT_EQ(var("driver.version.data"), "Synthetic HID 1.0");
    EXPECT_EQ(var("driver.parameter.pollfreq"), "30");
    EXPECT_THAT(var("driver.version.usb"), ::testing::StartsWith("libusb-"));

    EXPECT_EQ(var("battery.charge"), "87");
    EXPECT_EQ(var("battery.runtime"), "3600");
    EXPECT_EQ(var("ups.load"), "42");
    EXPECT_EQ(var("input.voltage"), "230.0");
    EXPECT_EQ(var("input.voltage.nominal"), "232");
    EXPECT_EQ(var("ups.temperature"), "24.9");
    EXPECT_EQ(var("battery.current"), "-11");
    EXPECT_EQ(var("ups.test.result"), "No test initiated");
    EXPECT_EQ(var("ups.status"), "OL CHRG");
    EXPECT_EQ(var("driver.state"), "<none>");
    EXPECT_FALSE(drv->vars().is_stale());

    // Driver-held values with their flags; an enumerated writable value lists its table.
    EXPECT_EQ(var("ups.delay.shutdown"), "20");
    // Driver-held values are checked through their tree nodes, which hold the flags and, for the
    // beeper, the enumeration.
    const VarNode* delay = drv->vars().tree().find("ups.delay.shutdown");
    EXPECT_EQ(delay->flags, VAR_FLAG_RW | VAR_FLAG_NUMBER);
    const VarNode* beeper = drv->vars().tree().find("ups.beeper.status");
    EXPECT_EQ(beeper->raw, "enabled");
    EXPECT_EQ(beeper->flags, VAR_FLAG_RW | VAR_FLAG_STRING);
    EXPECT_THAT(beeper->enums, ElementsAre("disabled", "enabled", "muted"));

    // Commands whose field exists, plus the ones built from the two delays.
    EXPECT_THAT(drv->vars().cmds(),
                ElementsAre("beeper.disable", "beeper.enable", "beeper.mute", "load.off",
                            "load.off.delay", "load.on", "load.on.delay", "shutdown.return",
                            "shutdown.stayoff", "shutdown.stop", "test.battery.start.quick"));
}

// find_var_info matches names without regard to case and yields the index of the row that supplies
// the variable. row_field(i) is the field a row is bound to, or null when the row is left out.
TEST_F(CoreTest, FirstRowWithAFieldSuppliesAVariable) {
    open();
    ASSERT_TRUE(drv->find_var_info("battery.charge"));
    EXPECT_EQ(*drv->find_var_info("BATTERY.CHARGE"), 1u);
    EXPECT_EQ(drv->row_field(0), nullptr);   // path not on this device
    EXPECT_EQ(drv->row_field(2), nullptr);   // disabled: an earlier row supplies the variable
    EXPECT_NE(drv->row_field(4), nullptr);   // the same field serves ups.load
    EXPECT_NE(drv->row_field(17), nullptr);  // BOOL and ups.alarm rows on one field both stay
    EXPECT_NE(drv->row_field(19), nullptr);
    EXPECT_FALSE(drv->find_var_info("test.battery.start.deep"));
}

// Until more than 30 s have passed since the last full update, polls refresh only quick-poll rows,
// so the new runtime and load appear only at 31.
TEST_F(CoreTest, QuickUpdatesUntilMoreThanPollfreqHasPassed) {
    open();
    comm.report({1, 50, 0x20, 0x1C, 43});  // charge 50 (quick-poll), runtime 7200
    poll_at(2);
    EXPECT_EQ(var("battery.charge"), "50");
    EXPECT_EQ(var("battery.runtime"), "3600");
    poll_at(30);  // exactly 30 s: still quick
    EXPECT_EQ(var("battery.runtime"), "3600");
    poll_at(31);
    EXPECT_EQ(var("battery.runtime"), "7200");
    EXPECT_EQ(var("ups.load"), "43");

    // Static rows are never read again; semi-static ones only after a write.
    comm.report({6, 0x2A, 0x01, 0x00, 0x10});
    comm.report({2, 0xE6, 0x00, 0x10, 0x27});  // nominal 100.00
    // This full update reads neither new report: battery.current and the nominal voltage keep the
    // values read at open.
    poll_at(62);
    EXPECT_EQ(var("battery.current"), "-11");
    EXPECT_EQ(var("input.voltage.nominal"), "232");
    ASSERT_EQ(drv->setvar("battery.current", "5"), STAT_SET_FAILED);  // not writable
    ASSERT_EQ(drv->instcmd("beeper.mute", std::nullopt), STAT_INSTCMD_HANDLED);
    poll_at(63);  // the write forces a full update at once
    EXPECT_EQ(var("input.voltage.nominal"), "100");
    // battery.current still keeps -11 because it is a static row, while the semi-static nominal is
    // re-read from the new report 2 (0x2710 = 10000, x 0.01 = 100).
    EXPECT_EQ(var("battery.current"), "-11");
}

TEST_F(CoreTest, ReportsAreReadOncePerWalk) {
    open();
    int before = comm.get_reports;
    poll_at(31);                              // a full walk over eight reports
    EXPECT_EQ(comm.get_reports - before, 7);  // report 7 feeds two rows, report 6 only a static row
}

struct StatusCase {
    std::vector<const char*> bits;  // status names mapped onto the eight PresentStatus fields
    // Bit i is the value of status field i; for example, 0x03 sets ACPresent and Discharging.
    std::uint8_t set;
    const char* status;
};

class StatusTokens : public CoreTest, public ::testing::WithParamInterface<StatusCase> {};

// Replaces the row table with one boolean row per named field, mapping 1 to the name and 0 to the
// name prefixed with '!'.
TEST_P(StatusTokens, Order) {
    const StatusCase& c = GetParam();
    static const char* const fields[] = {PS "ACPresent",        PS "Discharging",
                                         PS "Charging",         PS "BelowRemainingCapacityLimit",
                                         PS "ShutdownImminent", PS "NeedReplacement",
                                         PS "Overload",         PS "FullyCharged"};
    // Deques keep earlier elements in place as new ones are appended, so the c_str pointers and
    // table references stored in rows stay valid.
    std::deque<std::string> texts;
    std::deque<std::vector<lookup_row_t>> tables;
    std::deque<lookup_table_t> spans;
    rows.clear();
    for (std::size_t i = 0; i < c.bits.size(); ++i) {
        texts.push_back(c.bits[i]);
        texts.push_back(std::string("!") + c.bits[i]);
        tables.push_back({{1, texts[texts.size() - 2].c_str()}, {0, texts.back().c_str()}});
        spans.emplace_back(tables.back());
        rows.push_back(test::bool_row(fields[i], spans.back()));
    }
    // The bits are set before open so the first published status already reflects them.
    set_status_bits(c.set);
    open();
    EXPECT_EQ(var("ups.status"), c.status);
}

// Token order is fixed whatever the row order, so OB leads the boost case although online is the
// last field. Names match without regard to case and unknown names are dropped. With depleted set
// DISCHRG is absent, with fullycharged set CHRG is absent, and both timelimitexp and shutdownimm
// give LB.
INSTANTIATE_TEST_SUITE_P(
    CoreTest, StatusTokens,
    ::testing::Values(StatusCase{{"online", "dischrg"}, 0x03, "OL DISCHRG"},
                      StatusCase{{"online", "dischrg", "depleted"}, 0x06, "OB"},
                      StatusCase{{"online", "chrg", "fullycharged"}, 0x07, "OL"},
                      StatusCase{{"online", "timelimitexp"}, 0x02, "OB LB"},
                      StatusCase{{"online", "shutdownimm"}, 0x03, "OL LB"},
                      StatusCase{{"cal", "online", "dischrg", "chrg", "lowbatt", "overload",
                                  "replacebatt", "trim"},
                                 0xFF,
                                 "CAL OL DISCHRG CHRG LB OVER RB TRIM"},
                      StatusCase{
                          {"boost", "bypassman", "off", "online"}, 0x07, "OB BOOST BYPASS OFF"},
                      StatusCase{{"bypassauto", "ONLINE"}, 0x03, "OL BYPASS"},
                      StatusCase{{"online", "nosuchbit"}, 0x03, "OL"}));

// Alarm text is committed only by full updates, and a quick update does not re-read the fields
// that raised it. The full update at 62, 31 s after 31, clears it.
TEST_F(CoreTest, AlarmsFromFullUpdatesLastThroughQuickUpdates) {
    set_status_bits(0x01 | 0x20 | 0x40);  // online, replace battery, overload
    open();
    // The first update after opening is a quick one: no alarm committed yet.
    EXPECT_EQ(var("ups.status"), "OL OVER RB");
    poll_at(31);
    EXPECT_EQ(var("ups.alarm"), "Output overload! Replace battery!");
    EXPECT_EQ(var("ups.status"), "ALARM OL OVER RB");

    set_status_bits(0x01);
    poll_at(33);  // quick: the replace-battery and overload fields are not re-read
    EXPECT_EQ(var("ups.status"), "ALARM OL OVER RB");
    poll_at(62);
    EXPECT_EQ(var("ups.alarm"), "<none>");
    EXPECT_EQ(var("ups.status"), "OL");

    // ShutdownImminent gives both the alarm text and LB.
    set_status_bits(0x01 | 0x10);  // shutdown imminent
    poll_at(93);
    EXPECT_EQ(var("ups.alarm"), "Shutdown imminent!");
    EXPECT_EQ(var("ups.status"), "ALARM OL LB");
}

// Two extra quick-poll rows turn ShutdownImminent into vrange and NeedReplacement into frange, and
// input.transfer.reason follows them. With both bits set (0x30), the voltage reason wins.
TEST_F(CoreTest, TransferReason) {
    std::vector<lookup_row_t> vr = {{1, "vrange"}, {0, "!vrange"}},
                              fr = {{1, "frange"}, {0, "!frange"}};
    lookup_table_t vt{vr}, ft{fr};
    rows.push_back(test::bool_row(PS "ShutdownImminent", vt, WALK_QUICK_POLL));
    rows.push_back(test::bool_row(PS "NeedReplacement", ft, WALK_QUICK_POLL));
    set_status_bits(0x01 | 0x20);
    open();
    EXPECT_EQ(var("input.transfer.reason"), "input frequency out of range");
    set_status_bits(0x01 | 0x30);
    poll_at(2);
    EXPECT_EQ(var("input.transfer.reason"), "input voltage out of range");
    set_status_bits(0x01);
    poll_at(4);
    EXPECT_EQ(var("input.transfer.reason"), "<none>");
}

TEST_F(CoreTest, InterruptReportsUpdateMappedRows) {
    open();
    int reads = comm.get_reports;
    // Data byte 0x02 clears ACPresent and sets Discharging.
    comm.interrupts.push_back(std::vector<std::uint8_t>{3, 0x02});  // on battery, discharging
    poll_at(1);
    EXPECT_EQ(var("ups.status"), "OB DISCHRG");
    EXPECT_EQ(comm.get_reports, reads);  // report 3 came by interrupt, report 1 still fresh

    // A report whose fields no row maps changes nothing.
    comm.interrupts.push_back(std::vector<std::uint8_t>{0x42, 1});
    poll_at(1);
    EXPECT_EQ(var("ups.status"), "OB DISCHRG");

    // Polling only: no interrupt read at all.
    drv->settings().use_interrupt_pipe = false;
    // With the pipe off, the quick poll at 4 reads report 3 from the device again, which restores
    // the stored OL CHRG status.
    int ireads = comm.interrupt_reads;
    poll_at(4);
    EXPECT_EQ(comm.interrupt_reads, ireads);
    EXPECT_EQ(var("ups.status"), "OL CHRG");
}

TEST_F(CoreTest, ReconnectionIsSpacedAndMarksDataStale) {
    open();
    // A driver-held delay is changed to 60 so that the reopen can be seen to restore 20.
    drv->setvar("ups.delay.shutdown", "60");
    poll_at(31);  // full update: lastpoll = 31
    // A NO_DEVICE error from the interrupt read marks the driver disconnected.
    comm.interrupts.push_back(LIBUSB_ERROR_NO_DEVICE);
    poll_at(32);
    EXPECT_FALSE(drv->connected());
    EXPECT_EQ(var("driver.state"), "reconnect.trying");
    EXPECT_FALSE(drv->vars().is_stale());  // the last values are still served
    EXPECT_EQ(var("battery.charge"), "87");

    int opens = comm.opens;
    poll_at(32);  // less than 2 s after the last full update: nothing happens
    EXPECT_EQ(comm.opens, opens);

    // With the device gone the reopen attempt fails, the state becomes quiet and data is marked
    // stale. The next attempt waits until 35.
    comm.unplugged = true;
    poll_at(33);
    EXPECT_EQ(comm.opens, opens + 1);
    EXPECT_EQ(var("driver.state"), "quiet");
    EXPECT_TRUE(drv->vars().is_stale());
    poll_at(34);  // 2 s after the failed attempt
    EXPECT_EQ(comm.opens, opens + 1);

    comm.unplugged = false;
    // A new report 1 shows that data is read fresh after the reopen at 35.
    comm.report({1, 60, 0x10, 0x0E, 42});
    poll_at(35);
    EXPECT_EQ(comm.opens, opens + 2);
    EXPECT_TRUE(drv->connected());
    EXPECT_FALSE(drv->vars().is_stale());
    EXPECT_EQ(var("battery.charge"), "60");
    EXPECT_EQ(var("driver.state"), "reconnect.trying");  // kept after a successful reopen
    EXPECT_EQ(var("ups.delay.shutdown"), "20");  // the initial walk resets driver-held values
    EXPECT_EQ(comm.closes, 1);                   // the old handle was closed before reopening
}

// After a read failure disconnects the driver, a device whose serial changed is not accepted as
// the same unit, so the driver stays disconnected.
TEST_F(CoreTest, OnlyTheSameUnitIsReopened) {
    open();
    comm.fail_reads[1] = LIBUSB_ERROR_NO_DEVICE;
    poll_at(2);
    ASSERT_FALSE(drv->connected());
    comm.fail_reads.clear();
    comm.devices[0].info.Serial = "SN0043";
    poll_at(4);
    EXPECT_FALSE(drv->connected());
    EXPECT_EQ(var("driver.state"), "quiet");
}

// IO and BUSY errors from the interrupt pipe count as disconnection and are reopened at the next
// poll. The IO case logs a reconnect hint and the BUSY case a note about another driver, while
// TIMEOUT leaves the connection as is.
TEST_F(CoreTest, InterruptErrorsThatMeanDisconnection) {
    open();
    comm.interrupts.push_back(LIBUSB_ERROR_IO);
    poll_at(2);
    EXPECT_FALSE(drv->connected());
    log.lines.clear();
    poll_at(4);
    EXPECT_TRUE(drv->connected());
    EXPECT_TRUE(
        log.contains("Reconnecting. If you saw \"transport_get_interrupt: Input/Output Error\""));

    comm.interrupts.push_back(LIBUSB_ERROR_BUSY);
    poll_at(6);
    EXPECT_FALSE(drv->connected());
    EXPECT_TRUE(log.contains("Got disconnected by another driver"));
    log.lines.clear();
    poll_at(8);
    EXPECT_FALSE(log.contains("Reconnecting."));  // the count was reset by the last reopen

    comm.interrupts.push_back(LIBUSB_ERROR_TIMEOUT);  // other codes: no events
    poll_at(10);
    EXPECT_TRUE(drv->connected());
}

// A device whose descriptor yields no fields is passed over for the next one. With no device left,
// or when the first report read fails, driver_init_device must throw DriverFatal with the messages
// checked, while FatalTrap is held.
TEST_F(CoreTest, OpenFailures) {
    comm.devices.insert(comm.devices.begin(),
                        {test::synthetic_device(), {0x05, 0x84}});  // nothing to parse
    open();
    EXPECT_TRUE(drv->connected());

    comm.devices.clear();
    FatalTrap trap;
    HidUps none(comm, clock, list);
    try {
        none.driver_init_device();
        ADD_FAILURE();
    } catch (const DriverFatal& e) {
        EXPECT_EQ(e.message(), "No matching HID UPS found");
    }

    comm.devices.push_back({test::synthetic_device(), test::synthetic_ups_descriptor()});
    comm.fail_reads[1] = LIBUSB_ERROR_IO;
    HidUps broken(comm, clock, list);
    int closes = comm.closes;
    try {
        broken.driver_init_device();
        ADD_FAILURE();
    } catch (const DriverFatal& e) {
        EXPECT_EQ(e.message(), "Can't initialize data from HID UPS");
    }
    // Cleanup after a failed init still closes the device handle once.
    broken.driver_cleanup();
    EXPECT_EQ(comm.closes, closes + 1);
}

// ---------------------------------------------------------------------------
// Variable writes and instant commands

TEST_F(CoreTest, SetvarChecksTheVariableAndItsValue) {
    // Names are matched without regard to case, and comm.sets records each write as a report id
    // and its bytes.
    open();
    comm.sets.clear();
    EXPECT_EQ(drv->setvar("no.such.var", "1"), STAT_SET_FAILED);
    EXPECT_EQ(drv->setvar("battery.charge", "50"), STAT_SET_FAILED);  // not writable

    // A driver-held value is stored, never sent; it must be a whole number.
    EXPECT_EQ(drv->setvar("UPS.DELAY.SHUTDOWN", "45"), STAT_SET_HANDLED);
    EXPECT_EQ(var("ups.delay.shutdown"), "45");
    for (const char* bad : {"abc", "", "12x", "1.5", " "}) {
        EXPECT_EQ(drv->setvar("ups.delay.shutdown", bad), STAT_SET_FAILED) << bad;
        EXPECT_EQ(var("ups.delay.shutdown"), "45");
    }
    EXPECT_TRUE(comm.sets.empty());

    // A value through the row's table.
    EXPECT_EQ(drv->setvar("ups.beeper.status", "muted"), STAT_SET_HANDLED);
    ASSERT_EQ(comm.sets.size(), 1u);
    // muted is written as 3 into report 5; disabled and enabled are 1 and 2, as the command test
    // shows.
    EXPECT_EQ(comm.sets[0].second, (std::vector<std::uint8_t>{5, 3}));
    EXPECT_EQ(drv->setvar("ups.beeper.status", "Muted"),
              STAT_SET_FAILED);  // table texts match exactly

    // A plain number, scaled to the field's unit and range (0..655.35 V).
    EXPECT_EQ(drv->setvar("input.voltage.nominal", " 230 "), STAT_SET_HANDLED);
    ASSERT_EQ(comm.sets.size(), 2u);
    EXPECT_EQ(comm.sets[1].second,
              (std::vector<std::uint8_t>{2, 0xE6, 0x00, 0xD8, 0x59}));  // 23000
    // 230V has trailing text, 700 exceeds 655.35 and -1 is below 0, so none of them is sent.
    for (const char* bad : {"abc", "230V", "700", "-1"})
        EXPECT_EQ(drv->setvar("input.voltage.nominal", bad), STAT_SET_FAILED) << bad;
    EXPECT_EQ(comm.sets.size(), 2u);

    comm.fail_writes = true;
    EXPECT_EQ(drv->setvar("input.voltage.nominal", "220"), STAT_SET_FAILED);
}

TEST_F(CoreTest, InstantCommands) {
    open();
    comm.sets.clear();
    EXPECT_EQ(drv->instcmd("beeper.enable", std::nullopt), STAT_INSTCMD_HANDLED);
    EXPECT_EQ(comm.sets.back().second, (std::vector<std::uint8_t>{5, 2}));
    EXPECT_EQ(drv->instcmd("BEEPER.OFF", std::nullopt), STAT_INSTCMD_HANDLED);
    EXPECT_TRUE(log.contains("The 'beeper.off' command has been renamed to 'beeper.disable'"));
    EXPECT_EQ(comm.sets.back().second, (std::vector<std::uint8_t>{5, 1}));
    EXPECT_EQ(drv->instcmd("beeper.on", std::nullopt), STAT_INSTCMD_HANDLED);
    EXPECT_TRUE(log.contains("The 'beeper.on' command has been renamed to 'beeper.enable'"));
    EXPECT_EQ(comm.sets.back().second, (std::vector<std::uint8_t>{5, 2}));

    EXPECT_EQ(drv->instcmd("test.battery.start.quick", std::nullopt), STAT_INSTCMD_HANDLED);
    // The quick test writes 1 into Battery.Test and keeps Output.PercentLoad at 150 from the
    // stored report 7.
    EXPECT_EQ(comm.sets.back().second, (std::vector<std::uint8_t>{7, 1, 150}));
    EXPECT_EQ(drv->instcmd("shutdown.stop", std::nullopt), STAT_INSTCMD_HANDLED);
    // shutdown.stop writes -1 (0xFFFF) as DelayBeforeShutdown and keeps DelayBeforeStartup at 30
    // (0x001E).
    EXPECT_EQ(comm.sets.back().second, (std::vector<std::uint8_t>{4, 0xFF, 0xFF, 0x1E, 0x00}));

    std::size_t n = comm.sets.size();
    EXPECT_EQ(drv->instcmd("no.such.command", std::nullopt), STAT_INSTCMD_UNKNOWN);
    EXPECT_EQ(drv->instcmd("battery.charge", std::nullopt),
              STAT_INSTCMD_UNKNOWN);  // a variable, not a command
    EXPECT_EQ(drv->instcmd("test.battery.start.deep", std::nullopt),
              STAT_INSTCMD_UNKNOWN);  // no field here
    // A non-numeric argument makes the command unknown rather than failed.
    EXPECT_EQ(drv->instcmd("load.off.delay", "soon"), STAT_INSTCMD_UNKNOWN);
    EXPECT_EQ(comm.sets.size(), n);

    comm.fail_writes = true;
    EXPECT_EQ(drv->instcmd("beeper.mute", std::nullopt), STAT_INSTCMD_FAILED);
}

TEST_F(CoreTest, CommandsBuiltFromTheDelays) {
    open();
    comm.sets.clear();
    // Decodes report 4's two signed little-endian 16-bit fields, shutdown delay first and start
    // delay second.
    auto delays = [this](std::size_t i) {
        const auto& b = comm.sets.at(i).second;
        return std::pair<int, int>(static_cast<std::int16_t>(b[1] | b[2] << 8),
                                   static_cast<std::int16_t>(b[3] | b[4] << 8));
    };
    // load.off sets the shutdown delay to 0, and load.on sets the start delay to 0.
    EXPECT_EQ(drv->instcmd("load.off", std::nullopt), STAT_INSTCMD_HANDLED);
    EXPECT_EQ(delays(0).first, 0);
    EXPECT_EQ(drv->instcmd("load.on", std::nullopt), STAT_INSTCMD_HANDLED);
    EXPECT_EQ(delays(1).second, 0);

    // shutdown.return: start delay first, then after a pause the shutdown delay.
    comm.sets.clear();
    ASSERT_EQ(drv->setvar("ups.delay.start", "90"), STAT_SET_HANDLED);
    ASSERT_EQ(drv->setvar("ups.delay.shutdown", "45"), STAT_SET_HANDLED);
    EXPECT_EQ(drv->instcmd("shutdown.return", std::nullopt), STAT_INSTCMD_HANDLED);
    ASSERT_EQ(comm.sets.size(), 2u);
    EXPECT_EQ(delays(0).second, 90);
    EXPECT_EQ(delays(1).first, 45);
    // The clock records 125 ms of sleep between the two writes.
    EXPECT_EQ(clock.slept_ms, 125);

    comm.sets.clear();
    EXPECT_EQ(drv->instcmd("shutdown.stayoff", std::nullopt), STAT_INSTCMD_HANDLED);
    ASSERT_EQ(comm.sets.size(), 2u);
    // shutdown.stayoff writes -1 as the start delay instead of the stored one.
    EXPECT_EQ(delays(0).second, -1);
    EXPECT_EQ(delays(1).first, 45);

    // Without the driver-held start delay the start command uses its row's default.
    drv->vars().del_info("ups.delay.start");
    comm.sets.clear();
    EXPECT_EQ(drv->instcmd("shutdown.return", std::nullopt), STAT_INSTCMD_HANDLED);
    EXPECT_EQ(delays(0).second, 30);

    // A failed first write stops the sequence.
    comm.fail_writes = true;
    comm.sets.clear();
    EXPECT_EQ(drv->instcmd("shutdown.return", std::nullopt), STAT_INSTCMD_FAILED);
    EXPECT_TRUE(comm.sets.empty());
}

TEST_F(CoreTest, OwnRowTakesPrecedenceOverTheBuiltCommand) {
    // A table row for load.off writes 7 into DelayBeforeStartup, byte 3 of report 4, in place of
    // the built command. The RW row on Battery.Test maps 0 and 1 to no and yes.
    rows.push_back(test::cmd_row("load.off", "UPS.PowerSummary.DelayBeforeStartup", "7"));
    std::vector<lookup_row_t> yes_no = {{0, "no"}, {1, "yes"}};
    lookup_table_t yn{yes_no};
    rows.push_back({"ups.start.auto", ROW_RW, 0, "UPS.Battery.Test", "%s", 0, &yn});
    comm.report({7, 0, 150});
    open();
    comm.sets.clear();
    EXPECT_EQ(drv->instcmd("load.off", std::nullopt), STAT_INSTCMD_HANDLED);
    ASSERT_EQ(comm.sets.size(), 1u);
    EXPECT_EQ(comm.sets[0].second[3], 7);

    comm.sets.clear();
    EXPECT_EQ(var("ups.start.auto"), "no");
    // shutdown.return first sets ups.start.auto to yes, then sends the two delay writes: three
    // writes in all.
    EXPECT_EQ(drv->instcmd("shutdown.return", std::nullopt), STAT_INSTCMD_HANDLED);
    ASSERT_EQ(comm.sets.size(), 3u);
    EXPECT_EQ(comm.sets[0].first, 7);  // ups.start.auto set to yes first
    EXPECT_EQ(comm.sets[0].second[1], 1);
}

}  // namespace
}  // namespace ambrix_driver

namespace ambrix_driver {
namespace {

// Switches the driver to interrupt-only reading with 8-byte interrupts and returns 1.
int claim_interrupt_only(HidUps& drv, USBDevice&) {
    drv.settings().interrupt_only = true;
    drv.settings().interrupt_size = 8;
    return 1;
}

// With interrupt_only set, neither open nor polls make a get_report call, and values come only
// from interrupt reports. Data byte 0x05 sets ACPresent and Charging.
TEST_F(CoreTest, InterruptOnlyDevicesAreNeverPolled) {
    sd.claim = claim_interrupt_only;
    open();
    EXPECT_EQ(comm.get_reports, 0);
    EXPECT_EQ(var("ups.status"), "OB");          // nothing received yet
    EXPECT_EQ(var("battery.charge"), "<none>");  // a feature-only field: not found among the inputs

    comm.interrupts.push_back(std::vector<std::uint8_t>{3, 0x05});
    poll_at(1);
    EXPECT_EQ(var("ups.status"), "OL CHRG");
    EXPECT_EQ(comm.get_reports, 0);
}

// The same two-report descriptor is opened as product 0x1330 and then 0x1331 under vendor 0x09AE.
// Only for 0x1330 is report 0x54 left unread, so input.voltage stays unset, while frequency from
// report 0x55 is read for both.
TEST_F(CoreTest, ReportOf09ae1330IsNeverRead) {
    DescBuilder b;
    b.usage_page(0x84).usage(0x04).collection(1);
    b.report_id(0x54).field(0xB0, 0x30, 8, 0, 255);
    b.report_id(0x55).field(0xB0, 0x32, 8, 0, 255);
    b.end_collection();
    rows = {test::var_row("input.voltage", "UPS.Voltage", "%.0f"),
            test::var_row("input.frequency", "UPS.Frequency", "%.0f")};
    comm.report({0x54, 230});
    comm.report({0x55, 50});
    for (std::uint16_t pid : {0x1330, 0x1331}) {
        comm.devices.clear();
        USBDevice d = test::synthetic_device();
        d.VendorID = 0x09AE;
        d.ProductID = pid;
        comm.devices.push_back({d, b.bytes});
        open();
        EXPECT_EQ(var("input.voltage"), pid == 0x1330 ? "<none>" : "230") << std::hex << pid;
        EXPECT_EQ(var("input.frequency"), "50");
    }
}

}  // namespace
}  // namespace ambrix_driver
