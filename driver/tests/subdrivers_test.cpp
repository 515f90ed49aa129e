/*
 * Tests how the USB HID driver picks a subdriver for a device and what picking one changes. The
 * Claims fixture copies the core: it asks each subdriver in list order and takes the first that
 * claims. It then checks table coverage, shared vendor IDs, the messages logged for unsupported
 * devices, and the settings and USB parameters a claim writes into the one shared driver. Later
 * tests call the subdrivers' text formatters, open a real subdriver over a one-field descriptor to
 * read texts from the fake device, and run the APC and CyberPower descriptor fixups that raise
 * voltage limits.
 */
#include "subdrivers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "fake_comm.hpp"
#include "hid_builder.hpp"
#include "hid_ups.hpp"
#include "log_capture.hpp"

namespace ambrix_driver {
namespace {

using test::DescBuilder;
using test::FakeClock;
using test::FakeComm;
using test::LogCapture;

// Claims as the core makes them: the first subdriver in list order that claims wins.
struct Claims : ::testing::Test {
    // Every claim runs against the fixture's single drv, so a setting written by one claim stays
    // in place for the later picks in the same test; nullptr means no subdriver accepted the
    // device.
    const subdriver_t* pick(USBDevice& dev) {
        for (const subdriver_t* sd : subdriver_list())
            if (sd->claim(drv, dev)) return sd;
        return nullptr;
    }
    // Maps a refusal to the text "none" so that EXPECT_STREQ can compare the result without a null
    // check.
    const char* pick_name(std::uint16_t vid, std::uint16_t pid, const char* vendor = "ACME") {
        USBDevice dev = device(vid, pid, vendor);
        const subdriver_t* sd = pick(dev);
        return sd ? sd->name : "none";
    }
    // Product is always "UPS"; a null vendor leaves Vendor unset, which the tests use to reach
    // each formatter's fallback maker name and the vendor-text checks in claims.
    static USBDevice device(std::uint16_t vid, std::uint16_t pid, const char* vendor = "ACME") {
        USBDevice d;
        d.VendorID = vid;
        d.ProductID = pid;
        if (vendor) d.Vendor = vendor;
        d.Product = "UPS";
        return d;
    }

    FakeComm comm;
    FakeClock clock;
    // Members are built in declaration order, so comm and clock already exist when drv is built
    // from them.
    HidUps drv{comm, clock, subdriver_list()};
    // Gathers every message logged during the test; the tests clear lines between groups so each
    // contains() check sees only the picks that follow.
    LogCapture log;
};

// Builds a device for every row of every table, always with vendor text "ACME", and expects the
// subdriver that owns the table to win.
TEST_F(Claims, EveryListedIdGoesToItsSubdriver) {
    struct Table {
        std::span<const usb_device_id> ids;
        const subdriver_t& owner;
    } tables[] = {
        {apc_usb_device_table, apc_subdriver},
        {arduino_usb_device_table, arduino_subdriver},
        {belkin_usb_device_table, belkin_subdriver},
        {cps_usb_device_table, cps_subdriver},
        {delta_ups_usb_device_table, delta_ups_subdriver},
        {ever_usb_device_table, ever_subdriver},
        {idowell_usb_device_table, idowell_subdriver},
        {legrand_usb_device_table, legrand_subdriver},
        {liebert_usb_device_table, liebert_subdriver},
        {openups_usb_device_table, openups_subdriver},
        {powercom_usb_device_table, powercom_subdriver},
        {powervar_usb_device_table, powervar_subdriver},
        {salicru_usb_device_table, salicru_subdriver},
        {mge_usb_device_table, mge_subdriver},
        {tripplite_usb_device_table, tripplite_subdriver},
    };
    std::size_t rows = 0;
    for (const auto& t : tables) {
        for (const usb_device_id& id : t.ids) {
            ++rows;
            USBDevice dev = device(id.vendorID, id.productID);
            const subdriver_t* got = pick(dev);
            // 06DA:FFFF is in two tables: without "AEG" in its texts it falls through to the later
            // one.
            const subdriver_t* want = (id.vendorID == 0x06DA) ? &liebert_subdriver : &t.owner;
            EXPECT_EQ(got, want) << std::hex << id.vendorID << ":" << id.productID << " went to "
                                 << (got ? got->name : "none");
        }
    }
    // The 15 tables hold 108 rows between them, but the list has 16 entries: the extra entry comes
    // first, as "EXPLORE HID 0.2", and TrippLite comes last.
    EXPECT_EQ(rows, 108u);
    EXPECT_EQ(subdriver_list().size(), 16u);
    EXPECT_STREQ(subdriver_list()[0]->name, "EXPLORE HID 0.2");
    EXPECT_STREQ(subdriver_list()[15]->name, "TrippLite HID 0.85");
}

// Several subdrivers share a vendor ID: one may refuse a device and log a message, and a later
// subdriver may still claim it.
TEST_F(Claims, VendorOverlapsAndMessages) {
    // With "AEG" in the vendor text, or only in the product text as the next device shows,
    // 06DA:FFFF goes to MGE and not to Liebert.
    EXPECT_STREQ(pick_name(0x06DA, 0xFFFF, "AEG Power Solutions"), "MGE HID 1.46");
    USBDevice aeg = device(0x06DA, 0xFFFF, nullptr);
    aeg.Product = "PROTECT AEG B";
    EXPECT_EQ(pick(aeg), &mge_subdriver);
    EXPECT_STREQ(pick_name(0x06DA, 0x0001, "AEG"), "MGE HID 1.46");  // accepted on the vendor alone
    // No message is logged for any of the three AEG picks.
    EXPECT_TRUE(log.lines.empty());
    // Without "AEG", product 0001 is refused by every subdriver, and exactly one Liebert message
    // is logged.
    EXPECT_STREQ(pick_name(0x06DA, 0x0001), "none");
    EXPECT_TRUE(log.lines.size() == 1 && log.contains("This Liebert device (06da:0001)"));

    log.lines.clear();
    // The CyberPower message is logged, yet Ever still claims the device afterwards, so a refusal
    // message does not end the search.
    EXPECT_STREQ(pick_name(0x0483, 0xA113), "Ever HID 0.10");
    EXPECT_TRUE(
        log.contains("This CyberPower device (0483:a113) is not (or perhaps not yet) supported"));
    log.lines.clear();
    EXPECT_STREQ(pick_name(0x05DD, 0xA011), "TrippLite HID 0.85");
    EXPECT_TRUE(log.contains("This Delta device (05dd:a011)"));
    log.lines.clear();
    // Vendor 03F0 is divided by product ID between TrippLite and MGE.
    EXPECT_STREQ(pick_name(0x03F0, 0x0001), "TrippLite HID 0.85");
    EXPECT_STREQ(pick_name(0x03F0, 0x1FE5), "MGE HID 1.46");
    EXPECT_TRUE(log.lines.empty());  // vendor 03F0 never gets the Eaton message

    EXPECT_STREQ(pick_name(0x051D, 0x0001), "none");
    ASSERT_EQ(log.lines.size(), 1u);
    // The full message text: the IDs appear as four lower-case hex digits joined by a colon, and
    // the product ID is repeated in the request to report it.
    EXPECT_EQ(
        log.lines[0],
        "This APC device (051d:0001) is not (or perhaps not yet) supported\n"
        "by the USB HID driver. Please make sure you have an up-to-date version of the agent. If\n"
        "this does not fix the problem, please report product id 0001 and your results\n"
        "to the agent's maintainers.\n");

    log.lines.clear();
    EXPECT_STREQ(pick_name(0x09AE, 0x0001), "none");
    // Tripp Lite and Powercom refusals use a slash between the IDs and name the kind of driver the
    // device needs.
    EXPECT_EQ(log.lines, std::vector<std::string>{
                             "This Tripp Lite device (09ae/0001) is not supported by the USB HID "
                             "driver.\nIt needs a vendor-protocol driver instead.\n"});
    log.lines.clear();
    EXPECT_STREQ(pick_name(0x0D9F, 0x0002), "none");
    EXPECT_EQ(log.lines, std::vector<std::string>{
                             "This Powercom device (0d9f/0002) is not supported by the USB HID "
                             "driver.\nIt needs a serial-protocol driver instead.\n"});
    log.lines.clear();
    EXPECT_STREQ(pick_name(0x050D, 0x0218), "none");  // refused without a message
    EXPECT_STREQ(pick_name(0x047C, 0x0001), "none");
    // Only the Delta message appears for 05DD:0001; TrippLite neither claims it nor logs anything.
    EXPECT_STREQ(pick_name(0x05DD, 0x0001), "none");
    EXPECT_TRUE(log.contains("This Delta device (05dd:0001)"));
    EXPECT_FALSE(log.contains("TrippLite"));
    log.lines.clear();
    EXPECT_STREQ(pick_name(0x10AF, 0x0003), "none");
    EXPECT_TRUE(log.contains("This Liebert device (10af:0003)"));
    EXPECT_STREQ(pick_name(0x1234, 0x5678), "none");
}

// Claims write into drv.settings() and comm.params. Because the fixture keeps a single driver,
// each check sees the result of the most recent claim that touched that field.
TEST_F(Claims, SideEffectsOnDriverSettings) {
    DriverSettings& s = drv.settings();
    UsbParams& p = comm.params;

    // Only product 0001 switches PowerCOM to interrupt-only reads with 8-byte interrupt reports;
    // 00A2 leaves the flag off.
    EXPECT_STREQ(pick_name(0x0D9F, 0x00A2), "PowerCOM HID 0.7");
    EXPECT_FALSE(s.interrupt_only);
    EXPECT_STREQ(pick_name(0x0D9F, 0x0001), "PowerCOM HID 0.7");
    EXPECT_TRUE(s.interrupt_only);
    EXPECT_EQ(s.interrupt_size, 8u);

    EXPECT_STREQ(pick_name(0x051D, 0x0003), "APC HID 0.100");
    EXPECT_FALSE(s.use_interrupt_pipe);
    // The second claim finds the pipe already off and logs nothing new, so the message is counted
    // exactly once.
    pick_name(0x051D, 0x0003);  // the second claim finds it off already
    int disabled = 0;
    for (const auto& l : log.lines)
        disabled += l == "interrupt pipe disabled (this device is read by polling only)";
    EXPECT_EQ(disabled, 1);

    USBDevice apc = device(0x051D, 0x0002);
    apc.Product = "Back-UPS CS 650";
    pick(apc);
    // A "Back-UPS CS" product sets a report size limit; only a nonzero value is checked here.
    EXPECT_TRUE(s.max_report_size);
    apc.Product.reset();
    pick(apc);
    // With no Product text, the claim logs a null-product message instead of testing the name.
    EXPECT_TRUE(log.contains("device->Product is NULL"));

    EXPECT_STREQ(pick_name(0x2341, 0x8036), "Arduino HID 0.21");
    EXPECT_EQ(p.ep_in, 4);
    EXPECT_EQ(p.ep_out, 5);
    EXPECT_EQ(p.hid_rep_index, 2);
    // Powervar overwrites the report index of 2 that Arduino set just before, leaving 1.
    EXPECT_STREQ(pick_name(0x4234, 0x0002), "Powervar HID 0.20");
    EXPECT_EQ(p.hid_rep_index, 1);

    // Product 0005 leaves the battery-scale check off, while 0501 turns it on.
    pick_name(0x0764, 0x0005);
    EXPECT_FALSE(s.sub.cps.might_need_battery_scale);
    pick_name(0x0764, 0x0501);
    EXPECT_TRUE(s.sub.cps.might_need_battery_scale);

    pick_name(0x04D8, 0xD004);
    EXPECT_DOUBLE_EQ(s.sub.openups.vin_scale, 3.545);
    EXPECT_DOUBLE_EQ(s.sub.openups.cdischarge_scale, 1.6113);
    // Only the charge current scale is checked for D005; the D004 scales above are not reset
    // between the two picks.
    pick_name(0x04D8, 0xD005);
    EXPECT_DOUBLE_EQ(s.sub.openups.ccharge_scale, 0.1);

    pick_name(0x09AE, 0x1003);
    EXPECT_DOUBLE_EQ(s.sub.tripplite.battery_scale, 0.1);
    // A later claim overwrites the battery scale: 0.1 for product 1003, then 1.0 for product 1330.
    pick_name(0x09AE, 0x1330);
    EXPECT_DOUBLE_EQ(s.sub.tripplite.battery_scale, 1.0);
    pick_name(0x09AE, 0x3016);
    EXPECT_DOUBLE_EQ(s.sub.tripplite.io_voltage_scale, 100000.0);
    EXPECT_DOUBLE_EQ(s.sub.tripplite.io_current_scale, 0.01);
}

TEST_F(Claims, ManufacturerModelAndSerialTexts) {
    struct Case {
        const subdriver_t& sd;
        const char* mfr_without_vendor;
    } cases[] = {
        {mge_subdriver, "Eaton"},         {apc_subdriver, "APC"},
        {arduino_subdriver, "Arduino"},   {cps_subdriver, "CPS"},
        {ever_subdriver, "Ever"},         {idowell_subdriver, "iDowell"},
        {legrand_subdriver, "Legrand"},   {liebert_subdriver, "Liebert"},
        {openups_subdriver, "openUPS"},   {powercom_subdriver, "PowerCOM"},
        {powervar_subdriver, "Powervar"}, {salicru_subdriver, "Salicru"},
        {belkin_subdriver, "Belkin"},
    };
    // With no Vendor text, each formatter returns its fixed maker name. Once Vendor is set, that
    // text wins, and the serial is passed through unchanged.
    for (const auto& c : cases) {
        USBDevice d = device(0x0001, 0x0001, nullptr);
        EXPECT_EQ(c.sd.format_mfr(drv, d), c.mfr_without_vendor) << c.sd.name;
        d.Vendor = "Maker";
        EXPECT_EQ(c.sd.format_mfr(drv, d), "Maker") << c.sd.name;
        d.Serial = "S1";
        EXPECT_EQ(c.sd.format_serial(drv, d), "S1") << c.sd.name;
    }
    USBDevice t = device(0x09AE, 0x1003, nullptr);
    // TrippLite returns no value for either text when the device has no vendor or serial text.
    EXPECT_EQ(tripplite_subdriver.format_mfr(drv, t), std::nullopt);
    EXPECT_EQ(tripplite_subdriver.format_serial(drv, t), std::nullopt);

    // Leading spaces are trimmed from the vendor; an all-space vendor falls back to "Belkin", and
    // an empty product gives the model "unknown".
    USBDevice b = device(0x050D, 0x0980, "   Belkin Corp");
    EXPECT_EQ(belkin_subdriver.format_mfr(drv, b), "Belkin Corp");
    b.Vendor = "  ";
    EXPECT_EQ(belkin_subdriver.format_mfr(drv, b), "Belkin");
    b.Product = "";
    EXPECT_EQ(belkin_subdriver.format_model(drv, b), "unknown");

    // The APC model is the text before " FW:". The rest is stored as ups.firmware, and a trailing
    // " USB FW:" part goes to ups.firmware.aux. With no " FW:" neither variable is set, and
    // "FW:1.0" leaves an empty model.
    struct Apc {
        const char* product;
        const char* model;
        const char* fw;
        const char* aux;
    } apc[] = {
        {"Back-UPS RS 1500 FW:8.g9 .D USB FW:g9", "Back-UPS RS 1500", "8.g9 .D", "g9"},
        {"Back-UPS ES 700 FW:802.n2.I", "Back-UPS ES 700", "802.n2.I", nullptr},
        {"FW:1.0", "", "1.0", nullptr},
        {"Smart-UPS 750", "Smart-UPS 750", nullptr, nullptr},
    };
    for (const auto& c : apc) {
        // A fresh driver for each case keeps the firmware variables of one case out of the next.
        HidUps fresh(comm, clock, subdriver_list());
        USBDevice d = device(0x051D, 0x0002);
        d.Product = c.product;
        EXPECT_EQ(apc_subdriver.format_model(fresh, d), c.model) << c.product;
        auto fw = fresh.vars().get_info("ups.firmware");
        auto aux = fresh.vars().get_info("ups.firmware.aux");
        // Both sides are made optional strings, so an unset variable must meet a null expectation
        // and a set one must match its text.
        EXPECT_EQ(fw ? std::optional<std::string>(std::string(*fw)) : std::nullopt,
                  c.fw ? std::optional<std::string>(c.fw) : std::nullopt);
        EXPECT_EQ(aux ? std::optional<std::string>(std::string(*aux)) : std::nullopt,
                  c.aux ? std::optional<std::string>(c.aux) : std::nullopt);
    }
    USBDevice none = device(0x051D, 0x0002);
    none.Product.reset();
    EXPECT_EQ(apc_subdriver.format_model(drv, none), "unknown");
}

// Opening a real subdriver over a small descriptor, for the texts read from the device.
struct SubdriverOpen : test::CoreTest {
    // Replaces the fake bus with this one device and descriptor, puts the given subdriver first in
    // the list, and builds a new driver before running driver_init_device under FatalTrap. comm's
    // reports and strings are kept, so a test can reopen after changing them.
    void open_with(const subdriver_t& real, USBDevice dev, std::vector<std::uint8_t> rdesc) {
        comm.devices.clear();
        comm.devices.push_back({std::move(dev), std::move(rdesc)});
        list[0] = &real;
        drv = std::make_unique<HidUps>(comm, clock, list);
        FatalTrap trap;
        drv->driver_init_device();
    }
    // One application collection on usage page 0x84 holds a physical collection with a single
    // 8-bit feature field, range 0 to 255, in report 1. The byte the tests put there is read back
    // as a string index.
    static std::vector<std::uint8_t> string_field_descriptor(std::uint32_t usage) {
        DescBuilder b;
        b.usage_page(0x84).usage(0x04).collection(1).usage(0x24).collection(0);
        b.report_id(1).logical(0, 255).report_size(8).report_count(1).usage32(usage).feature();
        b.end_collection().end_collection();
        return b.bytes;
    }
};

// With no serial string on the device, Belkin reads the string at index 9 named by the field. It
// sets both ups.serial and the device's Serial to that text.
TEST_F(SubdriverOpen, BelkinSerialFromTheDeviceWhenTheStringIsMissing) {
    USBDevice d = test::synthetic_device();
    d.VendorID = 0x050D;
    d.ProductID = 0x0980;
    d.Serial.reset();
    comm.report({1, 9});
    comm.strings[9] = "BLK123";
    open_with(belkin_subdriver, d, string_field_descriptor(0x008400FF));
    EXPECT_EQ(var("ups.serial"), "BLK123");
    EXPECT_EQ(drv->device().Serial, "BLK123");
}

// The MGE model joins the product text and the device string. "ELLIPSE" is lower-cased, and the
// device's Product is rewritten to the joined text. The stored type differs between a known family
// and an unknown one.
TEST_F(SubdriverOpen, MgeModelNames) {
    USBDevice d = test::synthetic_device();
    d.VendorID = 0x0463;
    d.ProductID = 0xFFFF;
    d.Product = "Evolution";
    comm.report({1, 4});
    comm.strings[4] = "850";
    open_with(mge_subdriver, d, string_field_descriptor(0xFFFF00F0));
    EXPECT_EQ(var("ups.model"), "Evolution 850");
    EXPECT_EQ(drv->settings().sub.mge.mge_type, 0x302u);

    d.Product = "ELLIPSE";
    comm.strings[4] = "300";
    open_with(mge_subdriver, d, string_field_descriptor(0xFFFF00F0));
    EXPECT_EQ(var("ups.model"), "ellipse 300");
    EXPECT_EQ(drv->device().Product, "ellipse 300");

    d.Product = "Mystery";
    comm.strings[4] = "1000";
    open_with(mge_subdriver, d, string_field_descriptor(0xFFFF00F0));
    EXPECT_EQ(var("ups.model"), "Mystery 1000");
    EXPECT_EQ(drv->settings().sub.mge.mge_type, 0x200u);
}

// The field sits in a vendor collection; the model comes from string 3, and once that string is
// gone the model reads "Synthetic UPS" instead.
TEST_F(SubdriverOpen, DeltaModelNameFromTheDevice) {
    USBDevice d = test::synthetic_device();
    d.VendorID = 0x05DD;
    d.ProductID = 0x041B;
    DescBuilder b;
    b.usage_page(0x84).usage(0x04).collection(1).usage32(0xFFFF0010).collection(0x81);
    b.report_id(1).logical(0, 255).report_size(8).report_count(1).usage32(0xFFFF0075).feature();
    b.end_collection().end_collection();
    comm.report({1, 3});
    comm.strings[3] = "Amplon N-1K";
    open_with(delta_ups_subdriver, d, b.bytes);
    EXPECT_EQ(var("ups.model"), "Amplon N-1K");
    comm.strings.erase(3);
    open_with(delta_ups_subdriver, d, b.bytes);
    EXPECT_EQ(var("ups.model"), "Synthetic UPS");
}

// make() builds one 0x54 field, one 0x30 field and a config report holding 0x40 and 0x30. Each
// fixup returns how many changes it made.
TEST(DescriptorFixups, ApcAndCyberPowerVoltageRanges) {
    auto make = [](std::uint8_t high_id, std::uint8_t volt_id, std::uint8_t cfg_id,
                   std::int64_t high_max, std::int64_t volt_max) {
        DescBuilder b;
        b.usage_page(0x84).usage(0x04).collection(1);
        b.report_id(high_id).field(0xB0, 0x54, 8, 0, high_max);
        b.report_id(volt_id).field(0xB0, 0x30, 8, 0, volt_max);
        b.report_id(cfg_id).field(0xB0, 0x40, 8, 0, volt_max);
        b.report_id(cfg_id).field(0xB0, 0x30, 8, 0, volt_max);
        b.end_collection();
        return parse_report_desc(b.bytes);
    };
    FakeComm comm;
    FakeClock clock;
    HidUps drv(comm, clock, subdriver_list());
    USBDevice apc = Claims::device(0x051D, 0x0002);

    auto d = make(0x33, 0x31, 0x30, 140, 127);
    // With the high limit at 140 and the voltage limit at 127, the voltage field gets LogMax 280
    // (twice 140) and the config 0x40 field gets 255. A 100 limit or product 0003 changes nothing.
    ASSERT_EQ(apc_fix_report_desc(drv, apc, *d), 1);
    EXPECT_EQ(find_object_with_id_node(*d, 0x31, 0x00840030)->LogMax, 280);
    EXPECT_EQ(find_object_with_id_node(*d, 0x30, 0x00840040)->LogMax, 255);
    auto unchanged = make(0x33, 0x31, 0x30, 100, 127);
    EXPECT_EQ(apc_fix_report_desc(drv, apc, *unchanged), 0);
    USBDevice other_apc = Claims::device(0x051D, 0x0003);
    EXPECT_EQ(apc_fix_report_desc(drv, other_apc, *make(0x33, 0x31, 0x30, 140, 127)), 0);

    USBDevice cps = Claims::device(0x0764, 0x0601);
    auto c = make(0x10, 0x12, 0x0F, 127, 127);
    // Both CyberPower voltage fields go from 127 to 511; limits of 127 and 255, or product 0005,
    // leave them unchanged.
    ASSERT_EQ(cps_fix_report_desc(drv, cps, *c), 1);
    EXPECT_EQ(find_object_with_id_node(*c, 0x12, 0x00840030)->LogMax, 511);
    EXPECT_EQ(find_object_with_id_node(*c, 0x0F, 0x00840030)->LogMax, 511);
    EXPECT_EQ(cps_fix_report_desc(drv, cps, *make(0x10, 0x12, 0x0F, 127, 255)),
              0);  // limits differ
    USBDevice cps5 = Claims::device(0x0764, 0x0005);
    EXPECT_EQ(cps_fix_report_desc(drv, cps5, *make(0x10, 0x12, 0x0F, 127, 127)), 0);
}

}  // namespace
}  // namespace ambrix_driver
