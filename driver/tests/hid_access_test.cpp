/*
 * Tests the HID access layer against the synthetic UPS descriptor. It covers value reads with
 * unit, range and sign handling, report caching by age, failed reads, fixed-size requests, writes
 * that keep neighbouring fields, interrupt events, strings, path text and unit exponents. The Ups
 * fixture parses the descriptor, makes a report buffer and binds both with FakeComm, settings and
 * FakeClock in a HidContext. Each test looks items up by path through kUtab and passes them to the
 * read and write calls. SetUp scripts feature reports 1 to 8, and tests change them or the
 * settings before the calls they check.
 */
#include "hid_access.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_comm.hpp"
#include "hid_builder.hpp"
#include "log_capture.hpp"
#include "usage_tables.hpp"

namespace ambrix_driver {
namespace {

using test::FakeClock;
using test::FakeComm;

// Only the standard usage names are loaded, so paths use standard names or hexadecimal usages.
const usage_table_t* const kTables[] = {&hid_usage_lkp};
const usage_tables_t kUtab{kTables};

// The synthetic UPS with its report buffer, over the scripted transport.
struct Ups : ::testing::Test {
    void SetUp() override {
        desc = parse_report_desc(test::synthetic_ups_descriptor());
        ASSERT_TRUE(desc);
        reports = new_report_buffer(*desc);
        ASSERT_TRUE(reports);
        // ctx holds pointers to fixture members, so everything it refers to lives exactly as long
        // as the test.
        ctx = HidContext{&comm, desc.get(), reports.get(), &settings, &clock};
        comm.report({1, 87, 0x10, 0x0E, 42});      // charge 87 %, runtime 3600 s, load 42 %
        comm.report({2, 0xE6, 0x00, 0x9C, 0x5A});  // 230 V, 23196 x 0.01
        comm.report({3, 0x05});                    // ACPresent, Charging
        comm.report({4, 0x14, 0x00, 0xFF, 0xFF});  // shutdown delay 20, startup -1
        comm.report({5, 2});                       // beeper enabled
        comm.report({6, 0x7A, 0x0B, 0x50, 0xFF});  // 2938 K; current: 0xFF5 = -11
        comm.report({7, 6, 150});                  // test 6; output load 150 of 200
        comm.report({8, 0xE5, 0x00, 0x07});        // 229 V
        // A live handle; calls given a null handle would take FakeComm's no-device branches
        // instead.
        handle = std::make_unique<FakeComm::Handle>(comm);
    }

    // Starts from a sentinel so a failed read stays visible, and reads with an age of 2 seconds,
    // which the caching test relies on. Any answer other than want fails the expectation, with the
    // path in the message.
    double read(const char* path, int want = 1) {
        double v = -12345;
        EXPECT_EQ(hid_get_data_value(ctx, handle.get(), hid_get_item_data(ctx, path, kUtab), v, 2),
                  want)
            << path;
        return v;
    }

    FakeComm comm;
    FakeClock clock;
    DriverSettings settings;
    std::unique_ptr<HIDDesc> desc;
    std::unique_ptr<ReportBuffer> reports;
    HidContext ctx;
    std::unique_ptr<FakeComm::Handle> handle;
};

TEST_F(Ups, ValuesWithUnitsRangesAndSigns) {
    EXPECT_DOUBLE_EQ(read("UPS.PowerSummary.RemainingCapacity"), 87);
    EXPECT_DOUBLE_EQ(read("UPS.PowerSummary.RunTimeToEmpty"), 3600);
    EXPECT_DOUBLE_EQ(read("UPS.Input.Voltage"), 230);            // volt, exponent 7: unchanged
    EXPECT_NEAR(read("UPS.Input.ConfigVoltage"), 231.96, 1e-9);  // volt, exponent 5: x 0.01
    EXPECT_DOUBLE_EQ(read("UPS.Battery.Temperature"), 2938);
    EXPECT_DOUBLE_EQ(read("UPS.Battery.AverageCurrent"), -11);
    // Traced: 150 of logical 0..200 maps to 150 × 100 / 200 = 75.
    EXPECT_DOUBLE_EQ(read("UPS.Output.PercentLoad"), 75);  // physical 0..100 over logical 0..200
    EXPECT_DOUBLE_EQ(read("UPS.PowerSummary.DelayBeforeStartup"), -1);
    EXPECT_DOUBLE_EQ(read("UPS.PowerSummary.PresentStatus.Charging"), 1);
    EXPECT_DOUBLE_EQ(read("UPS.PowerSummary.PresentStatus.Discharging"), 0);

    // Physical limits given as 0 and 0 leave the value unscaled.
    HIDData item = *hid_get_item_data(ctx, "UPS.Output.PercentLoad", kUtab);
    item.PhyMin = item.PhyMax = 0;
    double v = 0;
    ASSERT_EQ(hid_get_data_value(ctx, handle.get(), &item, v, 2), 1);
    EXPECT_DOUBLE_EQ(v, 150);

    // A path the descriptor lacks yields no item, and reading a null item answers 0.
    EXPECT_FALSE(hid_get_item_data(ctx, "UPS.Output.Frequency", kUtab));
    EXPECT_EQ(hid_get_data_value(ctx, handle.get(), nullptr, v, 2), 0);
}

TEST_F(Ups, ReportsAreCachedForTheirAge) {
    read("UPS.PowerSummary.RemainingCapacity");
    read("UPS.PowerSummary.RunTimeToEmpty");
    read("UPS.PowerSummary.PercentLoad");
    // Report 1 holds all three fields, so after the first read the other two come from the buffer.
    EXPECT_EQ(comm.get_reports, 1);  // one transfer for the three fields of report 1

    comm.report({1, 50, 0, 0, 0});
    clock.t += 1;
    // The report was filled at t and is read at t+1 with age 2; t+2 is still ahead, so the
    // scripted 50 is not fetched.
    EXPECT_DOUBLE_EQ(read("UPS.PowerSummary.RemainingCapacity"), 87);  // still fresh
    clock.t += 1;
    EXPECT_DOUBLE_EQ(read("UPS.PowerSummary.RemainingCapacity"),
                     50);  // fill time + age no longer ahead
    EXPECT_EQ(comm.get_reports, 2);

    // A successful write makes every report old at once.
    read("UPS.Input.Voltage");
    // The successful write invalidates all reports, so each of the next two reads fetches again.
    ASSERT_EQ(hid_set_data_value(
                  ctx, handle.get(),
                  hid_get_item_data(ctx, "UPS.PowerSummary.DelayBeforeShutdown", kUtab), 30),
              1);
    int before = comm.get_reports;
    read("UPS.Input.Voltage");
    read("UPS.PowerSummary.RemainingCapacity");
    EXPECT_EQ(comm.get_reports, before + 2);

    // With interrupt-only reading nothing is requested.
    settings.interrupt_only = true;
    clock.t += 100;
    before = comm.get_reports;
    double v;
    EXPECT_EQ(hid_get_data_value(ctx, handle.get(), &desc->items[0], v, 2), 1);
    EXPECT_EQ(comm.get_reports, before);
}

TEST_F(Ups, FailedReadsAnswerTheTransportResult) {
    // The transport's result comes back unchanged, whether it is a negative error or 0.
    comm.fail_reads[1] = -4;
    read("UPS.PowerSummary.RemainingCapacity", -4);
    comm.fail_reads[1] = 0;
    read("UPS.PowerSummary.RemainingCapacity", 0);
    comm.fail_reads.clear();
    EXPECT_DOUBLE_EQ(read("UPS.PowerSummary.RemainingCapacity"), 87);
}

TEST_F(Ups, FixedSizeRequestsFitTheirBuffer) {
    // With max_report_size, requests ask for a fixed 8 bytes instead of the report's own length.
    // The value still comes from its place after the id byte.
    settings.max_report_size = true;
    comm.report({5, 3, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});  // an 8-byte answer to a 2-byte report
    EXPECT_DOUBLE_EQ(read("UPS.PowerSummary.AudibleAlarmControl"), 3);
    EXPECT_EQ(comm.requested_lengths.back(), 8u);
}

TEST_F(Ups, WritesConvertAndKeepOtherFields) {
    read("UPS.PowerSummary.DelayBeforeStartup");  // fills report 4
    // 300 is 0x012C, written little-endian as 0x2C, 0x01. Bytes 3 and 4 keep the -1 read earlier,
    // which is why report 4 had to be in the buffer first.
    ASSERT_EQ(hid_set_data_value(
                  ctx, handle.get(),
                  hid_get_item_data(ctx, "UPS.PowerSummary.DelayBeforeShutdown", kUtab), 300),
              1);
    ASSERT_EQ(comm.sets.size(), 1u);
    EXPECT_EQ(comm.sets[0].first, 4);
    EXPECT_EQ(comm.sets[0].second, (std::vector<std::uint8_t>{4, 0x2C, 0x01, 0xFF, 0xFF}));

    // Physical to logical: 60 % of 0..100 is 120 of 0..200; out of range clamps.
    ASSERT_EQ(hid_set_data_value(ctx, handle.get(),
                                 hid_get_item_data(ctx, "UPS.Output.PercentLoad", kUtab), 60),
              1);
    EXPECT_EQ(comm.sets.back().second[2], 120);
    ASSERT_EQ(hid_set_data_value(ctx, handle.get(),
                                 hid_get_item_data(ctx, "UPS.Output.PercentLoad", kUtab), 900),
              1);
    EXPECT_EQ(comm.sets.back().second[2], 200);

    // The unit scale is divided out: 231.5 V in units of 0.01 V.
    ASSERT_EQ(hid_set_data_value(ctx, handle.get(),
                                 hid_get_item_data(ctx, "UPS.Input.ConfigVoltage", kUtab), 231.5),
              1);
    // Traced: 231.5 / 0.01 = 23150, which is 0x5A6E across bytes 3 and 4.
    EXPECT_EQ(comm.sets.back().second[3] | (comm.sets.back().second[4] << 8), 23150);

    // A constant field is never written; a failed write answers 0 or less.
    std::size_t n = comm.sets.size();
    EXPECT_EQ(hid_set_data_value(ctx, handle.get(), &desc->items.back(), 1), 0);
    EXPECT_EQ(comm.sets.size(), n);
    comm.fail_writes = true;
    EXPECT_LE(hid_set_data_value(ctx, handle.get(), &desc->items[19], 5), 0);
}

TEST_F(Ups, InterruptReportsFillTheirBufferAndListInputFields) {
    // Interrupt transfers are read with this size; the scripted reply carries report 3 with one
    // changed byte.
    settings.interrupt_size = 8;
    comm.interrupts.push_back(std::vector<std::uint8_t>{3, 0x02});  // Discharging
    std::vector<HIDData*> events;
    // Report 3's input fields are listed from items[3] to items[10], eight in all. The report's
    // buffer takes the new bytes stamped with the current time.
    ASSERT_EQ(hid_get_events(ctx, handle.get(), events, 32), 8);
    EXPECT_EQ(events[0], &desc->items[3]);
    EXPECT_EQ(events[7], &desc->items[10]);
    EXPECT_EQ(reports->find(3)->data[1], 0x02);
    EXPECT_EQ(reports->find(3)->ts, clock.t);

    ASSERT_EQ(hid_get_events(ctx, handle.get(), events, 32), 0);  // time-out

    comm.interrupts.push_back(std::vector<std::uint8_t>{3, 0x01});
    // The limit of 3 cuts the list short even though report 3 has eight fields.
    ASSERT_EQ(hid_get_events(ctx, handle.get(), events, 3), 3);  // capacity reached

    // A report no field uses: nothing listed, no buffer touched.
    auto before = *reports;
    comm.interrupts.push_back(std::vector<std::uint8_t>{0x42, 1, 2, 3});
    EXPECT_EQ(hid_get_events(ctx, handle.get(), events, 32), 0);
    for (int id = 0; id < 256; ++id) EXPECT_EQ(reports->reports[id].data, before.reports[id].data);

    // An int entry is a transport error and is returned unchanged.
    comm.interrupts.push_back(-4);
    EXPECT_EQ(hid_get_events(ctx, handle.get(), events, 32), -4);
}

TEST_F(Ups, StringsByIndexAndByField) {
    comm.strings[5] = "Sulfuric\n\n";
    comm.strings[7] = "ACME";
    comm.report({8, 0xE5, 0x00, 0x07});
    // Trailing newlines are stripped; with a length of 4, the transport gives three characters.
    EXPECT_EQ(hid_get_index_string(ctx, handle.get(), 5, 64), "Sulfuric");
    EXPECT_EQ(hid_get_index_string(ctx, handle.get(), 5, 4), "Sul");
    // For an index with no string, the transport answers 0 and the result is empty rather than
    // absent, unlike index 256 below.
    EXPECT_EQ(hid_get_index_string(ctx, handle.get(), 6, 64), "");
    EXPECT_EQ(hid_get_index_string(ctx, handle.get(), 256, 64), std::nullopt);
    // The field's value in report 8 is used as a string index, here one whose string is ACME.
    EXPECT_EQ(hid_get_item_string(ctx, handle.get(), "UPS.Output.iManufacturer", 64, kUtab),
              "ACME");
    EXPECT_EQ(hid_get_item_string(ctx, handle.get(), "UPS.Output.iProduct", 64, kUtab), "");
}

TEST(HidPathText, BothWays) {
    static const usage_name_row_t vendor_rows[] = {{"APCGeneralCollection", 0xFF860005}};
    static const usage_table_t vendor{vendor_rows};
    const usage_table_t* const tables[] = {&vendor, &hid_usage_lkp};
    usage_tables_t utab{tables};

    HIDPath p;
    // Names match regardless of case, "ffff0057" is read as a raw hexadecimal usage, and "[2]"
    // becomes the index node 0x00FF0002.
    ASSERT_EQ(string_to_path("ups.powersummary.ffff0057.[2]", p, utab), 4);
    EXPECT_EQ(p.Node[0], 0x00840004u);
    EXPECT_EQ(p.Node[1], 0x00840024u);
    EXPECT_EQ(p.Node[2], 0xFFFF0057u);
    EXPECT_EQ(p.Node[3], 0x00FF0002u);
    HIDData item;
    item.Path = p;
    // Printing gives back canonical names, with raw and index nodes in the same forms as they were
    // parsed.
    EXPECT_EQ(hid_get_data_item(item, utab), "UPS.PowerSummary.ffff0057.[2]");

    ASSERT_EQ(string_to_path("UPS.12", p, utab), 2);
    EXPECT_EQ(p.Node[1], 0x12u);  // hexadecimal, not an index
    // Vendor names come from the first table. An unknown name is skipped, so these four tokens
    // give three nodes.
    ASSERT_EQ(string_to_path("UPS.APCGeneralCollection.NoSuchName.Voltage", p, utab), 3);
    EXPECT_EQ(p.Node[1], 0xFF860005u);
    EXPECT_EQ(p.Node[2], 0x00840030u);
    // A lone unknown name gives zero nodes.
    EXPECT_EQ(string_to_path("NoSuchName", p, utab), 0);

    // FatalTrap turns the fatal exit into a DriverFatal exception, so the overlong path of eleven
    // nodes can be caught here.
    FatalTrap trap;
    try {
        string_to_path("UPS.UPS.UPS.UPS.UPS.UPS.UPS.UPS.UPS.UPS.UPS", p, utab);
        ADD_FAILURE() << "no fatal error";
    } catch (const DriverFatal& e) {
        EXPECT_EQ(e.message(), "Error: string_to_path(): length exceeded");
    }
}

TEST(HidUnits, ExponentCorrection) {
    HIDData v;
    v.Unit = 0x00F0D121;
    v.UnitExp = 7;
    // The same exponent field gives different results for different unit codes: 7 gives 0 for the
    // first code, 5 gives -2 for the second, and 5 stays 5 for the third.
    EXPECT_EQ(get_unit_expo(v), 0);
    v.Unit = 0x0000D121;
    v.UnitExp = 5;
    EXPECT_EQ(get_unit_expo(v), -2);
    v.Unit = 0x00010001;
    EXPECT_EQ(get_unit_expo(v), 5);
    // Computes 10 to the power -2.
    EXPECT_DOUBLE_EQ(exponent(10, -2), 0.01);
    // With the fields set here, HIDDataType answers "Unknown".
    EXPECT_STREQ(HIDDataType(v), "Unknown");
}

}  // namespace
}  // namespace ambrix_driver
