// Vendor subdrivers through the whole core: claim, open, initial walk and polls
// over the scripted transport, then writes and commands down to the report bytes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fake_comm.hpp"
#include "hid_ups.hpp"
#include "log_capture.hpp"
#include "subdrivers.hpp"
#include "vendor_descriptors.hpp"

namespace ambrix_driver {
namespace {

using test::FakeClock;
using test::FakeComm;
using test::LogCapture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Bytes = std::vector<std::uint8_t>;
using Sent = std::pair<std::uint8_t, Bytes>;

// One unit on the scripted bus, served by the built-in subdriver list.
class VendorPoll : public ::testing::Test {
  protected:
    void open(USBDevice dev, Bytes rdesc) {
        comm.devices.push_back({std::move(dev), std::move(rdesc)});
        drv = std::make_unique<HidUps>(comm, clock, subdriver_list());
        FatalTrap trap;
        drv->driver_make_var_table();
        drv->driver_init_device();
        drv->driver_init_info();
        drv->driver_update_info();
    }
    void poll_at(std::time_t seconds) {
        clock.t = start + seconds;
        FatalTrap trap;
        drv->driver_update_info();
    }
    std::string var(const char* name) const {
        auto v = drv->vars().get_info(name);
        return v ? std::string(*v) : std::string("<none>");
    }
    const VarNode& node(const char* name) const {
        const VarNode* n = drv->vars().tree().find(name);
        if (!n) throw std::runtime_error(std::string("no variable ") + name);
        return *n;
    }

    FakeComm comm;
    FakeClock clock;
    LogCapture log;
    std::time_t start = clock.t;
    std::unique_ptr<HidUps> drv;
};

// ---------------------------------------------------------------------------
// MGE / Eaton

class MgePoll : public VendorPoll {
  protected:
    void SetUp() override {
        comm.report({1, 95, 0x08, 0x07, 42});       // charge 95, runtime 1800, load 42
        comm.report({2, 0xB4, 0x0A, 24});           // battery 27.40 V, nominal 24 V
        comm.report({3, 5, 0xFA, 0x00});            // model name in string 5, country 250
        comm.report({4, 0xFF, 0xFF, 0xFF, 0xFF});   // no timer running
        comm.report({5, 2});                        // beeper enabled
        comm.report({6, 0x05});                     // AC present, charging
        comm.report({7, 1, 4});                     // battery monitoring on, resting
        comm.report({8, 6});                        // no test initiated
        comm.report({9, 0xE6, 0x00});               // input 230 V
        comm.report({10, 0xE6, 0x00, 0});           // output 230 V, normal sensitivity
        comm.report({11, 0xE6, 0x00, 0xE8, 0x03});  // nominal 230 V, 1000 VA
    }
    void open_mge(const char* product, const char* model) {
        comm.strings[5] = model;
        USBDevice d;
        d.VendorID = 0x0463;
        d.ProductID = 0xFFFF;
        d.Vendor = "EATON";
        d.Product = product;
        d.Serial = "AV1234";
        d.Bus = "001";
        d.Device = "003";
        open(std::move(d), test::mge_ups_descriptor());
    }
};

TEST_F(MgePoll, OpenQuickPollAndFullPoll) {
    open_mge("Evolution", "650");
    EXPECT_TRUE(log.contains("Using subdriver: MGE HID 1.46"));
    EXPECT_EQ(var("driver.version.data"), "MGE HID 1.46");
    EXPECT_EQ(var("ups.mfr"), "EATON");
    EXPECT_EQ(var("ups.model"), "Evolution 650");
    EXPECT_EQ(var("ups.serial"), "AV1234");
    EXPECT_EQ(var("ups.vendorid"), "0463");
    EXPECT_EQ(var("ups.productid"), "ffff");
    EXPECT_EQ(drv->settings().sub.mge.mge_type, 0x301u);

    EXPECT_EQ(var("battery.charge"), "95");
    EXPECT_EQ(var("battery.runtime"), "1800");
    EXPECT_EQ(var("ups.load"), "42");
    EXPECT_EQ(var("input.voltage"), "230.0");
    EXPECT_EQ(var("output.voltage"), "230.0");
    EXPECT_EQ(var("ups.test.result"), "No test initiated");
    EXPECT_EQ(var("ups.beeper.status"), "enabled");
    EXPECT_EQ(var("ups.timer.shutdown"), "-1");
    EXPECT_EQ(var("ups.delay.shutdown"), "20");
    EXPECT_EQ(var("ups.delay.start"), "30");
    // This model class publishes its pack voltage, and its nominal is always 12 V.
    EXPECT_EQ(var("battery.voltage"), "27.4");
    EXPECT_EQ(var("battery.voltage.nominal"), "12");
    // The country code is kept for the converters, never published.
    EXPECT_EQ(var("device.country"), "<none>");
    EXPECT_EQ(drv->settings().sub.mge.country_code, 250);
    // No active power field: computed from load, nominal power and a 0.8 power factor.
    EXPECT_EQ(var("ups.power.nominal"), "1000");
    EXPECT_EQ(var("ups.realpower"), "336");

    const VarNode& sens = node("input.sensitivity");
    EXPECT_EQ(sens.raw, "normal");
    EXPECT_EQ(sens.flags, VAR_FLAG_RW | VAR_FLAG_STRING);
    EXPECT_EQ(sens.aux, 10);
    const VarNode& nominal = node("output.voltage.nominal");
    EXPECT_EQ(nominal.raw, "230");
    EXPECT_EQ(nominal.aux, 3);
    EXPECT_THAT(nominal.enums, ElementsAre("200", "208", "220", "230", "240"));

    // Monitoring on: the charger mode decides, and "resting" is neither charging
    // nor discharging whatever the Charging bit says.
    EXPECT_EQ(var("battery.charger.status"), "resting");
    EXPECT_EQ(var("ups.status"), "OL");
    EXPECT_EQ(var("ups.alarm"), "<none>");
    EXPECT_FALSE(drv->vars().is_stale());

    EXPECT_THAT(
        drv->vars().cmds(),
        ElementsAre("beeper.disable", "beeper.enable", "beeper.mute", "beeper.off", "beeper.on",
                    "load.off", "load.off.delay", "load.on", "load.on.delay", "shutdown.return",
                    "shutdown.stayoff", "shutdown.stop", "test.battery.start.deep",
                    "test.battery.start.quick", "test.battery.stop"));

    // Power fails: a quick poll reads the status, the charger mode and the timers only.
    comm.report({1, 30, 0x2C, 0x01, 50});
    comm.report({4, 0x78, 0x00, 0xFF, 0xFF});  // shutdown in 120 s
    comm.report({6, 0x0A});                    // discharging, below the capacity limit
    comm.report({7, 1, 2});                    // charger: discharging
    poll_at(2);
    EXPECT_EQ(var("ups.status"), "OB DISCHRG LB");
    EXPECT_EQ(var("battery.charger.status"), "discharging");
    EXPECT_EQ(var("ups.timer.shutdown"), "120");
    EXPECT_EQ(var("battery.charge"), "95");
    EXPECT_EQ(var("ups.load"), "42");
    EXPECT_EQ(var("ups.alarm"), "<none>");

    // The full poll reads the rest, rebuilds the alarms and leaves static rows alone.
    comm.report({6, 0x5A});                     // + battery to replace, emergency stop
    comm.report({11, 0xE6, 0x00, 0xD0, 0x07});  // 2000 VA now
    poll_at(31);
    EXPECT_EQ(var("battery.charge"), "30");
    EXPECT_EQ(var("battery.runtime"), "300");
    EXPECT_EQ(var("ups.load"), "50");
    EXPECT_EQ(var("ups.power.nominal"), "1000");
    EXPECT_EQ(var("ups.realpower"), "400");
    EXPECT_EQ(var("ups.alarm"), "Emergency stop! Replace battery!");
    EXPECT_EQ(var("ups.status"), "ALARM OB DISCHRG LB RB");
}

TEST_F(MgePoll, WritesAndCommandsSendTheWholeReport) {
    open_mge("Evolution", "650");
    ASSERT_TRUE(comm.sets.empty());

    EXPECT_EQ(drv->setvar("input.sensitivity", "high"), STAT_SET_HANDLED);
    EXPECT_THAT(comm.sets, ElementsAre(Sent{10, {10, 0xE6, 0x00, 1}}));
    EXPECT_EQ(drv->setvar("input.sensitivity", "medium"), STAT_SET_FAILED);  // not in its table
    EXPECT_EQ(drv->setvar("ups.load", "10"), STAT_SET_FAILED);               // read-only
    EXPECT_EQ(comm.sets.size(), 1u);

    // No start-auto variable: the start delay, a pause, then the shutdown delay.
    comm.sets.clear();
    EXPECT_EQ(drv->instcmd("shutdown.return", std::nullopt), STAT_INSTCMD_HANDLED);
    EXPECT_THAT(comm.sets,
                ElementsAre(Sent{4, {4, 0xFF, 0xFF, 30, 0}}, Sent{4, {4, 20, 0, 30, 0}}));
    EXPECT_EQ(clock.slept_ms, 125);
}

struct ModelClass {
    const char* product;
    const char* model;
    std::uint32_t type;
    const char* model_text;
    const char* battery_voltage;
    const char* battery_nominal;
    std::vector<const char*> output_voltages;
};

class MgeModelClass : public MgePoll, public ::testing::WithParamInterface<ModelClass> {};

// The model class found while opening shapes what the initial walk publishes.
TEST_P(MgeModelClass, DecidesConvertedRows) {
    const ModelClass& c = GetParam();
    open_mge(c.product, c.model);
    EXPECT_EQ(drv->settings().sub.mge.mge_type, c.type);
    EXPECT_EQ(var("ups.model"), c.model_text);
    EXPECT_EQ(var("battery.voltage"), c.battery_voltage);
    EXPECT_EQ(var("battery.voltage.nominal"), c.battery_nominal);
    EXPECT_THAT(node("output.voltage.nominal").enums, ElementsAreArray(c.output_voltages));
}

INSTANTIATE_TEST_SUITE_P(Models, MgeModelClass,
                         ::testing::Values(ModelClass{"Evolution",
                                                      "650",
                                                      0x301,
                                                      "Evolution 650",
                                                      "27.4",
                                                      "12",
                                                      {"200", "208", "220", "230", "240"}},
                                           ModelClass{"Evolution",
                                                      "1500",
                                                      0x200,
                                                      "Pulsar Evolution 1500",
                                                      "<none>",
                                                      "<none>",
                                                      {"200", "208", "220", "230", "240"}},
                                           ModelClass{"Protection Station",
                                                      "500",
                                                      0x100,
                                                      "Protection Station 500",
                                                      "<none>",
                                                      "<none>",
                                                      {"220", "230", "240"}},
                                           ModelClass{"Eaton 5P",
                                                      "650",
                                                      0x500,
                                                      "5P 650",
                                                      "27.4",
                                                      "24",
                                                      {"200", "208", "220", "230", "240"}}));

// ---------------------------------------------------------------------------
// PowerCOM

class PowercomPoll : public VendorPoll {
  protected:
    void SetUp() override {
        comm.report({1, 100, 0x58, 0x02, 20});         // charge 100, runtime 600, low 20
        comm.report({2, 6, 0xB1, 0x56});               // chemistry in string 6, made 2023/05/17
        comm.report({3, 1});                           // beeper enabled
        comm.report({4, 0x02, 0x1E, 0x00, 0x02});      // shutdown 2 min 30 s, start 2 min
        comm.report({5, 0x00, 0x00});                  // second shutdown timer idle
        comm.report({6, 0x03});                        // AC present, charging
        comm.report({7, 0xE5, 0x00, 50, 0xE6, 0x00});  // 229 V, 50 Hz, nominal 230 V
        comm.report({8, 35});                          // load 35
        comm.report({9, 6});                           // no test initiated
        comm.report({10, 57, 0x00, 0x08});             // output 57 x 4 V; trimming
        comm.strings[6] = "PbAc";
        USBDevice d;
        d.VendorID = 0x0D9F;
        d.ProductID = 0x0004;
        d.Vendor = "POWERCOM Co.,LTD";
        d.Product = "HID UPS Battery";
        d.Serial = "PC0001";
        d.Bus = "002";
        d.Device = "004";
        open(std::move(d), test::powercom_ups_descriptor());
    }
};

TEST_F(PowercomPoll, OpenQuickPollAndFullPoll) {
    EXPECT_TRUE(log.contains("Using subdriver: PowerCOM HID 0.7"));
    EXPECT_EQ(var("ups.mfr"), "POWERCOM Co.,LTD");
    EXPECT_EQ(var("ups.model"), "HID UPS Battery");
    EXPECT_EQ(var("ups.productid"), "0004");
    EXPECT_FALSE(drv->settings().interrupt_only);

    EXPECT_EQ(var("battery.charge"), "100");
    EXPECT_EQ(var("battery.runtime"), "600");
    EXPECT_EQ(var("battery.charge.low"), "20");
    EXPECT_EQ(var("battery.type"), "PbAc");
    EXPECT_EQ(var("ups.date"), "2023/05/17");
    EXPECT_EQ(var("ups.beeper.status"), "enabled");
    EXPECT_EQ(var("ups.load"), "35");
    EXPECT_EQ(var("input.voltage"), "229.0");
    EXPECT_EQ(var("input.frequency"), "50.0");
    EXPECT_EQ(var("input.voltage.nominal"), "230");
    EXPECT_EQ(var("output.voltage"), "228");
    // Vendor timer encodings: minutes low and seconds high; start minutes high byte first.
    EXPECT_EQ(var("ups.timer.shutdown"), "150");
    EXPECT_EQ(var("ups.timer.start"), "120");
    EXPECT_EQ(var("ups.delay.shutdown"), "20");
    EXPECT_EQ(var("ups.delay.start"), "60");
    EXPECT_EQ(node("ups.delay.shutdown").flags, VAR_FLAG_RW | VAR_FLAG_NUMBER);
    EXPECT_EQ(var("ups.status"), "OL CHRG TRIM");

    // Commands with their own rows, plus load.on built from load.on.delay.
    EXPECT_THAT(drv->vars().cmds(),
                ElementsAre("beeper.disable", "beeper.enable", "beeper.toggle", "load.off",
                            "load.on", "load.on.delay", "shutdown.return", "shutdown.stayoff",
                            "test.battery.start.quick"));

    // Quick poll: only the vendor status bytes and the shutdown timer are read.
    comm.report({1, 90, 0x2C, 0x01, 20});
    comm.report({4, 0x01, 0x0A, 0x00, 0x02});  // 1 min 10 s left
    comm.report({10, 57, 0x04, 0x18});         // battery test; boosting instead of trimming
    poll_at(2);
    EXPECT_EQ(var("ups.status"), "CAL OL CHRG BOOST");
    EXPECT_EQ(var("ups.timer.shutdown"), "70");
    EXPECT_EQ(var("battery.charge"), "100");

    // Full poll: power lost; the vendor byte's alarms follow the status bits.
    comm.report({6, 0x0C});             // discharging, below the capacity limit
    comm.report({10, 55, 0x12, 0x03});  // replace battery, shutdown imminent; on battery, low
    poll_at(31);
    EXPECT_EQ(var("battery.charge"), "90");
    EXPECT_EQ(var("battery.runtime"), "300");
    EXPECT_EQ(var("output.voltage"), "220");
    EXPECT_EQ(var("ups.alarm"), "Replace battery! Shutdown imminent!");
    EXPECT_EQ(var("ups.status"), "ALARM OB DISCHRG LB RB");
}

TEST_F(PowercomPoll, TimerCommandsEncodeTheHeldDelays) {
    // Its own row, no argument: the held shutdown delay (20 s) with the restart bit.
    EXPECT_EQ(drv->instcmd("shutdown.return", std::nullopt), STAT_INSTCMD_HANDLED);
    EXPECT_THAT(comm.sets, ElementsAre(Sent{4, {4, 0x00, 0x54, 0x00, 0x02}}));
    EXPECT_EQ(clock.slept_ms, 0);

    // A held delay is written without touching the unit, then used by the next command.
    comm.sets.clear();
    EXPECT_EQ(drv->setvar("ups.delay.shutdown", "90"), STAT_SET_HANDLED);
    EXPECT_TRUE(comm.sets.empty());
    EXPECT_EQ(drv->instcmd("shutdown.stayoff", std::nullopt), STAT_INSTCMD_HANDLED);
    EXPECT_EQ(drv->instcmd("load.off", std::nullopt), STAT_INSTCMD_HANDLED);  // 0 s counts as 1
    EXPECT_EQ(drv->instcmd("load.on.delay", std::nullopt), STAT_INSTCMD_HANDLED);  // 60 s
    EXPECT_THAT(comm.sets,
                ElementsAre(Sent{4, {4, 0x01, 0x9E, 0x00, 0x02}}, Sent{5, {5, 0x00, 0x81}},
                            Sent{4, {4, 0x01, 0x9E, 0x00, 0x01}}));

    // Delays the timer cannot hold are refused and nothing reaches the unit.
    comm.sets.clear();
    EXPECT_EQ(drv->setvar("ups.delay.shutdown", "soon"), STAT_SET_FAILED);
    EXPECT_EQ(var("ups.delay.shutdown"), "90");
    EXPECT_EQ(drv->setvar("ups.delay.shutdown", "70000"), STAT_SET_HANDLED);
    EXPECT_EQ(drv->instcmd("shutdown.stayoff", std::nullopt), STAT_INSTCMD_UNKNOWN);
    EXPECT_TRUE(log.contains("powercom_stayoff_nuf: value = 70000 is not in uint16_t range"));
    EXPECT_TRUE(comm.sets.empty());
}

}  // namespace
}  // namespace ambrix_driver
