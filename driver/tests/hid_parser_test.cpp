/*
 * Checks the HID report descriptor parser against byte streams built with DescBuilder: the
 * synthetic UPS descriptor and small hand-made ones. Each test parses bytes into a HIDDesc and
 * compares the kept items with expected values: path text, report type and id, bit offset, size,
 * logical and physical ranges and units. It also compares the per-id report lengths in replen,
 * which count data bytes without the id byte. Other tests read and write fields in raw report
 * buffers through GetValue and SetValue, look items up by path or by report id and usage, and
 * check that the limits on path depth, usage count, item count and descriptor size are each logged
 * once and held.
 */
#include "hid_parser.hpp"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hid_access.hpp"
#include "hid_builder.hpp"
#include "log_capture.hpp"
#include "usage_tables.hpp"

namespace ambrix_driver {
namespace {

using test::DescBuilder;
using test::LogCapture;

// Path names are resolved through this one usage table only; kUtab is passed to every name-to-path
// and path-to-name call below.
const usage_table_t* const kTables[] = {&hid_usage_lkp};
const usage_tables_t kUtab{kTables};

// A null result is what the tests expect when no field could be kept, including for empty or
// truncated input.
std::unique_ptr<HIDDesc> parse(const std::vector<std::uint8_t>& bytes) {
    return parse_report_desc(bytes);
}

// Counts captured log lines that contain text anywhere, so a test can require a message exactly
// once per parse rather than merely present.
std::size_t lines_with(const LogCapture& log, std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(log.lines.begin(), log.lines.end(),
                      [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// Items must come out in descriptor order, one per usage, with offsets in bits from the first data
// byte. Report 3 repeats its eight status bits as input and feature items, and each type counts
// from bit 0. The 4-bit padding in report 6 yields no item but pushes AverageCurrent to bit 20.
// Report 7 spans two collections, so Output.PercentLoad follows Battery.Test at bit 8.
TEST(HidParser, SyntheticUpsFieldsAndReportLengths) {
    auto desc = parse(test::synthetic_ups_descriptor());
    ASSERT_TRUE(desc);

    struct Row {
        const char* path;
        std::uint8_t type, id;
        std::uint32_t offset;
        std::uint8_t size;
        std::int64_t lo, hi;
    };
    const Row expected[] = {
        {"UPS.PowerSummary.RemainingCapacity", ITEM_FEATURE, 1, 0, 8, 0, 100},
        {"UPS.PowerSummary.RunTimeToEmpty", ITEM_FEATURE, 1, 8, 16, 0, 65535},
        {"UPS.PowerSummary.PercentLoad", ITEM_FEATURE, 1, 24, 8, 0, 255},
        {"UPS.PowerSummary.PresentStatus.ACPresent", ITEM_INPUT, 3, 0, 1, 0, 1},
        {"UPS.PowerSummary.PresentStatus.Discharging", ITEM_INPUT, 3, 1, 1, 0, 1},
        {"UPS.PowerSummary.PresentStatus.Charging", ITEM_INPUT, 3, 2, 1, 0, 1},
        {"UPS.PowerSummary.PresentStatus.BelowRemainingCapacityLimit", ITEM_INPUT, 3, 3, 1, 0, 1},
        {"UPS.PowerSummary.PresentStatus.ShutdownImminent", ITEM_INPUT, 3, 4, 1, 0, 1},
        {"UPS.PowerSummary.PresentStatus.NeedReplacement", ITEM_INPUT, 3, 5, 1, 0, 1},
        {"UPS.PowerSummary.PresentStatus.Overload", ITEM_INPUT, 3, 6, 1, 0, 1},
        {"UPS.PowerSummary.PresentStatus.FullyCharged", ITEM_INPUT, 3, 7, 1, 0, 1},
        {"UPS.PowerSummary.PresentStatus.ACPresent", ITEM_FEATURE, 3, 0, 1, 0,
         1},  // own offsets per type
        {"UPS.PowerSummary.PresentStatus.Discharging", ITEM_FEATURE, 3, 1, 1, 0, 1},
        {"UPS.PowerSummary.PresentStatus.Charging", ITEM_FEATURE, 3, 2, 1, 0, 1},
        {"UPS.PowerSummary.PresentStatus.BelowRemainingCapacityLimit", ITEM_FEATURE, 3, 3, 1, 0, 1},
        {"UPS.PowerSummary.PresentStatus.ShutdownImminent", ITEM_FEATURE, 3, 4, 1, 0, 1},
        {"UPS.PowerSummary.PresentStatus.NeedReplacement", ITEM_FEATURE, 3, 5, 1, 0, 1},
        {"UPS.PowerSummary.PresentStatus.Overload", ITEM_FEATURE, 3, 6, 1, 0, 1},
        {"UPS.PowerSummary.PresentStatus.FullyCharged", ITEM_FEATURE, 3, 7, 1, 0, 1},
        {"UPS.PowerSummary.DelayBeforeShutdown", ITEM_FEATURE, 4, 0, 16, -1, 32767},
        {"UPS.PowerSummary.DelayBeforeStartup", ITEM_FEATURE, 4, 16, 16, -1, 32767},
        {"UPS.PowerSummary.AudibleAlarmControl", ITEM_FEATURE, 5, 0, 8, 1, 3},
        {"UPS.Input.Voltage", ITEM_FEATURE, 2, 0, 16, 0, 65535},
        {"UPS.Input.ConfigVoltage", ITEM_FEATURE, 2, 16, 16, 0, 65535},
        {"UPS.Battery.Temperature", ITEM_FEATURE, 6, 0, 16, 0, 65535},
        {"UPS.Battery.AverageCurrent", ITEM_FEATURE, 6, 20, 12, -2048,
         2047},  // after 4 padding bits
        {"UPS.Battery.Test", ITEM_FEATURE, 7, 0, 8, 0, 7},
        {"UPS.Output.PercentLoad", ITEM_FEATURE, 7, 8, 8, 0, 200},
        {"UPS.Output.Voltage", ITEM_FEATURE, 8, 0, 16, 0, 65535},
        {"UPS.Output.iManufacturer", ITEM_FEATURE, 8, 16, 8, 0, 255},
    };
    // The count is checked first so the indexed loop below never reads past items.
    ASSERT_EQ(desc->items.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const HIDData& it = desc->items[i];
        const Row& e = expected[i];
        SCOPED_TRACE(e.path);
        EXPECT_EQ(hid_get_data_item(it, kUtab), e.path);
        EXPECT_EQ(it.Type, e.type);
        EXPECT_EQ(it.ReportID, e.id);
        EXPECT_EQ(it.Offset, e.offset);
        EXPECT_EQ(it.Size, e.size);
        EXPECT_EQ(it.LogMin, e.lo);
        EXPECT_EQ(it.LogMax, e.hi);
    }
    // Items 22, 23 and 27 are Input.Voltage, Input.ConfigVoltage and Output.PercentLoad; the last
    // item keeps the constant bit 0x01 given to its feature item.
    EXPECT_EQ(desc->items.back().Attribute, 1);
    EXPECT_EQ(desc->items[22].Unit, test::kUnitVolt);
    EXPECT_EQ(desc->items[22].UnitExp, 7);
    EXPECT_EQ(desc->items[23].UnitExp, 5);
    EXPECT_TRUE(desc->items[27].have_PhyMin && desc->items[27].have_PhyMax);
    EXPECT_EQ(desc->items[27].PhyMax, 100);

    // replen is indexed by report id and holds data bytes without the id byte. For example, report
    // 6 is 16 + 4 + 12 = 32 bits, which is 4 bytes, and report 8 is 16 + 8 = 24 bits, which is 3
    // bytes. No field uses id 0, so its length is 0.
    const std::size_t replen[] = {0, 4, 4, 1, 4, 1, 4, 2, 3};
    for (std::size_t id = 0; id < std::size(replen); ++id)
        EXPECT_EQ(desc->replen[id], replen[id]) << id;
}

// With report count 3 but one usage, only the first 8-bit field becomes an item. The other two
// still take 16 bits, so the next item starts at bit 24 and report 2 is 4 data bytes.
TEST(HidParser, ReportCountWithOneUsageGivesOneItemAndSkipsTheOtherFields) {
    DescBuilder b;
    b.usage_page(0x84).usage(0x04).collection(1).report_id(2);
    b.usage(0x30).logical(0, 255).report_size(8).report_count(3).feature();
    b.usage(0x31).report_count(1).feature();
    b.end_collection();
    auto desc = parse(b.bytes);
    ASSERT_TRUE(desc);
    ASSERT_EQ(desc->items.size(), 2u);
    EXPECT_EQ(desc->items[0].Offset, 0u);
    EXPECT_EQ(desc->items[1].Offset, 24u);
    EXPECT_EQ(desc->replen[2], 4u);
}

// Each global item is written raw so that sign handling can be checked by data size.
TEST(HidParser, GlobalItemDecoding) {
    LogCapture log;
    DescBuilder b;
    b.usage_page(0x84).usage(0x04).collection(1).report_id(9);
    b.raw(0x14, 0, 1).raw(0x24, 0xFF, 1);  // LogMax 0xFF in one byte reads as -1 first
    // A unit exponent is a 4-bit signed value, so 0x0E reads as 14 - 16 = -2 while 0x07 stays 7.
    b.unit_exponent(0x0E).report_size(8).report_count(1).usage(0x30).feature();
    b.unit_exponent(0x07).usage(0x31).feature();
    // One-byte physical values are read signed: 0xFF gives -1 and 0x7F gives 127.
    b.raw(0x34, 0xFF, 1).raw(0x44, 0x7F, 1).usage(0x32).feature();
    b.raw(0x14, 0, 0).usage(0x33).feature();  // 0-byte Logical Minimum gives 0
    b.end_collection();
    auto desc = parse(b.bytes);
    ASSERT_TRUE(desc);
    ASSERT_EQ(desc->items.size(), 4u);
    EXPECT_EQ(desc->items[0].LogMax, 255);
    // The warning names the report id in hex, here 9 as 0x09.
    EXPECT_TRUE(
        log.contains("HIDParse: LogMax is less than LogMin. Vendor HID report descriptor may be "
                     "incorrect; interpreting LogMax -1 as 255 in ReportID: 0x09"));
    EXPECT_EQ(desc->items[0].UnitExp, -2);
    EXPECT_EQ(desc->items[1].UnitExp, 7);
    EXPECT_EQ(desc->items[2].PhyMin, -1);
    EXPECT_EQ(desc->items[2].PhyMax, 127);
    EXPECT_EQ(desc->items[3].LogMin, 0);
}

// A collection type with the high bit set adds a bracketed index node after the collection's
// usage. The long item (prefix 0xFE, then data size, long tag and data) must be stepped over whole
// so that the following items parse normally.
TEST(HidParser, VendorCollectionsAddAnIndexNodeAndLongItemsAreSkipped) {
    DescBuilder b;
    b.usage_page(0x84).usage(0x04).collection(1);
    b.usage(0x1E).collection(0x84);  // Flow, vendor-typed collection 4
    b.bytes.insert(b.bytes.end(), {0xFE, 0x02, 0x10, 0xAA, 0xBB});  // long item with 2 data bytes
    b.report_id(1).usage(0x43).logical(0, 10000).report_size(16).report_count(1).feature();
    b.end_collection();
    // After the vendor collection closes, report id 1 and count 1 still hold, so this 8-bit field
    // lands at bit 16, right after the 16-bit one.
    b.usage(0x40).report_size(8).logical(0, 255).feature();
    b.end_collection();
    auto desc = parse(b.bytes);
    ASSERT_TRUE(desc);
    ASSERT_EQ(desc->items.size(), 2u);
    EXPECT_EQ(hid_get_data_item(desc->items[0], kUtab), "UPS.Flow.[4].ConfigApparentPower");
    EXPECT_EQ(hid_get_data_item(desc->items[1], kUtab), "UPS.ConfigVoltage");
    EXPECT_EQ(desc->items[1].Offset, 16u);
}

TEST(HidParser, OffsetsAreWideEnoughForLongReports) {
    // 40 bytes of report before the field: an 8-bit counter would wrap.
    DescBuilder b;
    b.usage_page(0x84).usage(0x04).collection(1).report_id(1);
    // This constant feature item has no usage, so it makes no item but takes 40 x 8 = 320 bits.
    b.logical(0, 255).report_size(8).report_count(40).feature(0x03);
    b.usage(0x30).logical(0, 65535).report_size(16).report_count(1).feature();
    b.usage(0x31).logical(0, 1).report_size(72).report_count(1).feature();  // wider than 64 bits
    b.end_collection();
    auto desc = parse(b.bytes);
    ASSERT_TRUE(desc);
    ASSERT_EQ(desc->items.size(), 2u);
    EXPECT_EQ(desc->items[0].Offset, 320u);
    EXPECT_EQ(desc->items[1].Offset, 336u);
    // The report is 320 + 16 + 72 = 408 bits, which is 51 data bytes; buf below holds the id byte
    // plus those 51.
    EXPECT_EQ(desc->replen[1], 51u);

    std::vector<std::uint8_t> buf(52, 0);
    buf[0] = 1;
    // Bit 320 is data byte 40, which is buf[41] after the id byte. Values are little-endian, so
    // 0x34 then 0x12 read as 0x1234.
    buf[41] = 0x34;
    buf[42] = 0x12;
    // Item 1 starts at bit 336, which is buf[43]; with range 0..1 the byte 0x01 reads as 1.
    buf[43] = 0x01;
    EXPECT_EQ(GetValue(buf, desc->items[0]), 0x1234);
    EXPECT_EQ(GetValue(buf, desc->items[1]), 1);
    SetValue(desc->items[0], buf, 0xBEEF);
    EXPECT_EQ(buf[41], 0xEF);
    EXPECT_EQ(buf[42], 0xBE);
    SetValue(desc->items[1], buf, -1);  // at most 64 bits written
    // Bits 336..399 end in buf[50], so the last byte of the 72-bit field, buf[51], keeps its 0.
    EXPECT_EQ(buf[51], 0x00);
    EXPECT_EQ(buf[50], 0xFF);
}

// Each case puts one 8-bit field in buf[1], after the id byte, and checks the signed read and the
// clamping against its logical range. With a negative minimum, 0xFF reads as -1 and 0x80 as -128.
// With 0..100, 0xFF is held at the maximum, 100. The -1..1 case expects 0x03 to read as -1.
TEST(HidParser, GetValueSignAndClamping) {
    struct Case {
        std::int64_t lo, hi;
        std::uint8_t byte;
        std::int64_t want;
    } cases[] = {
        {-128, 127, 0xFF, -1}, {-128, 127, 0x80, -128}, {-128, 127, 0x7F, 127}, {0, 100, 0xFF, 100},
        {0, 100, 0x32, 50},    {0, 0, 0xFF, 0},         {-1, 1, 0x03, -1},      {0, 255, 0xFF, 255},
    };
    for (const auto& c : cases) {
        HIDData item;
        item.Size = 8;
        item.LogMin = c.lo;
        item.LogMax = c.hi;
        std::uint8_t buf[2] = {0, c.byte};
        EXPECT_EQ(GetValue(buf, item), c.want) << c.lo << ".." << c.hi << " byte " << int(c.byte);
    }
}

TEST(HidParser, SetValueLeavesNeighbouringBitsAlone) {
    auto desc = parse(test::synthetic_ups_descriptor());
    ASSERT_TRUE(desc);
    // AverageCurrent's bits 20..31 are the high nibble of buf[3] and all of buf[4]. The low nibble
    // of buf[3] (the padding) and buf[1..2] (the temperature) must therefore survive both writes.
    const HIDData& current = desc->items[25];  // 12 bits at offset 20 of report 6
    std::vector<std::uint8_t> buf = {6, 0xAA, 0xBB, 0xFF, 0xFF};
    // -3 goes in as a 12-bit two's complement value and must read back as -3 under the -2048..2047
    // range.
    SetValue(current, buf, -3);
    EXPECT_EQ(buf[1], 0xAA);
    EXPECT_EQ(buf[2], 0xBB);
    EXPECT_EQ(buf[3] & 0x0F, 0x0F);  // padding bits untouched
    EXPECT_EQ(GetValue(buf, current), -3);
    SetValue(current, buf, 2047);
    EXPECT_EQ(GetValue(buf, current), 2047);
}

TEST(HidParser, FindObjects) {
    auto desc = parse(test::synthetic_ups_descriptor());
    ASSERT_TRUE(desc);
    HIDPath p;
    // string_to_path returns the node count. find_object_with_path returns the first item of the
    // given type that lies under that path, so UPS.PowerSummary finds RemainingCapacity.
    ASSERT_EQ(string_to_path("UPS.PowerSummary", p, kUtab), 2);
    HIDData* first = find_object_with_path(*desc, p, ITEM_FEATURE);
    ASSERT_TRUE(first);
    EXPECT_EQ(first, &desc->items[0]);
    ASSERT_EQ(string_to_path("UPS.PowerSummary.PresentStatus", p, kUtab), 3);
    EXPECT_EQ(find_object_with_path(*desc, p, ITEM_INPUT), &desc->items[3]);
    EXPECT_EQ(find_object_with_path(*desc, p, ITEM_OUTPUT), nullptr);

    // find_object_with_id_node pairs a report id with a usage, with the page in the high 16 bits
    // and the id in the low 16. Report 8 finds Output.Voltage (item 28) rather than Input.Voltage
    // in report 2. PercentLoad is not in report 2, so that lookup is null.
    EXPECT_EQ(find_object_with_id_node(*desc, 2, 0x00840040), &desc->items[23]);
    EXPECT_EQ(find_object_with_id_node(*desc, 8, 0x00840030), &desc->items[28]);
    EXPECT_EQ(find_object_with_id_node(*desc, 2, 0x00840035), nullptr);
}

// A constant input item with no usage makes no item, so this descriptor yields null, as does an
// empty stream or a lone truncated feature prefix.
TEST(HidParser, NothingFoundGivesNoDescriptor) {
    DescBuilder b;
    b.usage_page(0x84)
        .usage(0x04)
        .collection(1)
        .report_size(8)
        .report_count(2)
        .input(0x03)
        .end_collection();
    EXPECT_FALSE(parse(b.bytes));
    EXPECT_FALSE(parse({}));
    EXPECT_FALSE(parse({0xB1}));  // a main item without a report count
}

// Three limits are tested in one descriptor: path depth, usage stack size and item count. Each
// must be logged once, and items past each limit are dropped while their bits still count.
TEST(HidParser, LimitsAreLoggedAndHeld) {
    LogCapture log;
    DescBuilder b;
    b.usage_page(0x84).logical(0, 1).report_size(1).report_count(1);
    for (int i = 0; i < 11; ++i) b.usage(0x04).collection(0);  // eleven nested collections
    b.usage(0x30).feature();                                   // a twelve-node path
    for (int i = 0; i < 11; ++i) b.end_collection();
    for (int i = 0; i < 60; ++i) b.usage(0x30);  // overfills the usage stack
    // The five fields take one stacked usage each, at bits 1..5, because the too-deep one-bit
    // field already took bit 0.
    b.report_count(5).feature();
    b.report_count(1);
    // Each of these adds one item until kMaxItems is reached; the rest are dropped with a single
    // error line.
    for (int i = 0; i < 600; ++i) b.usage(0x31).feature();
    auto desc = parse(b.bytes);
    ASSERT_TRUE(desc);
    EXPECT_EQ(desc->items.size(), kMaxItems);
    EXPECT_EQ(lines_with(log, "HIDParse: HID path too long"), 1u);
    EXPECT_EQ(lines_with(log, "HIDParse: HID Usage too high"), 1u);
    EXPECT_TRUE(log.contains("ERROR in parse_report_desc: Too many HID objects"));
    EXPECT_EQ(desc->items[0].Path.Size, 1u);  // the over-deep field is left out
    EXPECT_EQ(desc->items[4].Offset, 5u);     // after the left-out field
    EXPECT_EQ(desc->items[5].Offset, 6u);
}

// Ten nested collections around `inputs` Input items of 255 fields each (all
// too deep to be kept), then one ordinary feature field, padded with ignored
// one-byte items to `size` bytes when given.
std::vector<std::uint8_t> deep_descriptor(int inputs, std::size_t size = 0) {
    DescBuilder b;
    b.usage_page(0x84);
    // Ten collections plus the field usage make an 11-node path.
    for (int i = 0; i < 10; ++i) b.usage(0x04).collection(0);
    b.logical(0, 1).report_size(1).report_count(255).usage(0x30);
    // Every Input item reuses the single usage, and the test expects no usage-stack warning from
    // these 255-field items, only the path one.
    for (int i = 0; i < inputs; ++i) b.input();
    for (int i = 0; i < 10; ++i) b.end_collection();
    b.usage(0x04).collection(0);
    b.usage(0x30).logical(0, 255).report_size(8).report_count(1).feature();
    b.end_collection();
    while (b.bytes.size() < size) b.raw(0xD0, 0, 0);  // a reserved main item tag
    return b.bytes;
}

// replen[0] follows the input fields even though none is kept. For example, 5 x 255 = 1275 bits
// round up to 160 bytes, and 40 x 255 bits are exactly 1275 bytes. The size warning appears only
// once the stream passes kMaxReportDescSize, and the parse still finishes.
TEST(HidParser, EachExceededLimitIsLoggedOncePerParse) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::size_t too_big;
        std::size_t replen;
    } cases[] = {
        {"five inputs", deep_descriptor(5), 0, 160},
        // As long as the transport reads: within the limit.
        {"6144 bytes", deep_descriptor(40, kMaxReportDescSize), 0, 1275},
        {"6145 bytes", deep_descriptor(40, kMaxReportDescSize + 1), 1, 1275},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.too_big == 0) {
            // Confirms that the within-limit cases really fit, since the padding only grows the
            // stream up to the requested size.
            ASSERT_LE(c.bytes.size(), kMaxReportDescSize);
        }
        LogCapture log;
        auto desc = parse(c.bytes);
        ASSERT_TRUE(desc);
        EXPECT_EQ(lines_with(log, "HIDParse: HID path too long"), 1u);
        EXPECT_EQ(lines_with(log, "HIDParse: Report descriptor too big"), c.too_big);
        EXPECT_EQ(lines_with(log, "HIDParse: HID Usage too high"), 0u);
        // The parse itself is as before: only the shallow field is kept, and the
        // report spans every field read.
        ASSERT_EQ(desc->items.size(), 1u);
        EXPECT_EQ(desc->items[0].Path.Size, 2u);
        EXPECT_EQ(desc->items[0].Offset, 0u);
        EXPECT_EQ(desc->replen[0], c.replen);
    }
}

// Without report ids all fields fall in report 0, and offsets are kept per type. The two features
// sit at bits 0 and 16 and the input again at bit 0. replen[0] covers the 24 feature bits, which
// is 3 bytes.
TEST(HidParser, DescriptorWithoutReportIdsAccumulatesOffsets) {
    DescBuilder b;
    b.usage_page(0x84).usage(0x04).collection(1);
    b.field(0xB0, 0x30, 16, 0, 65535).field(0xB0, 0x32, 8, 0, 255).field(0x80, 0x35, 8, 0, 100);
    b.end_collection();
    auto desc = parse(b.bytes);
    ASSERT_TRUE(desc);
    ASSERT_EQ(desc->items.size(), 3u);
    EXPECT_EQ(desc->items[1].Offset, 16u);
    EXPECT_EQ(desc->items[2].Offset, 0u);
    EXPECT_EQ(desc->replen[0], 3u);
}

}  // namespace
}  // namespace ambrix_driver
