/*
 * Tests the typed reader wrapper. Numeric error codes map to kinds and texts, and fixed-width char
 * fields become UTF-8 strings. A reader opened over a fake comm then polls, lists, sets and fails
 * after its handle is closed. The Typed fixture resets the reader with a factory that counts
 * attempts and builds each comm from the fixture's fake, plus the fixture clock and list. TearDown
 * resets again so one test's open state does not reach the next.
 */
#include "ambrix_driver/usb_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "core_fixture.hpp"
#include "reader_env.hpp"

namespace ambrix_agent::usb_reader {
namespace {

using ambrix_driver::reader_reset_for_testing;
using Kind = ReaderError::Kind;

// Codes 2 to 8 each have their own kind and text. 0 and 9 fall to Unknown, but code() still
// returns the raw number.
TEST(ReaderErrorTexts, EveryCode) {
    struct Case {
        int code;
        Kind kind;
        const char* text;
    } cases[] = {
        {2, Kind::NotFound, "no matching HID UPS found"},
        {3, Kind::OpenFailed, "device present but could not be opened"},
        {4, Kind::Io, "I/O error talking to the device"},
        {5, Kind::Parse, "HID parse error"},
        {6, Kind::BadArgument, "bad argument"},
        {7, Kind::AlreadyOpen, "reader already open / re-open forbidden in-process"},
        {8, Kind::Stale, "stale data (comm lost); values are last-known"},
        {9, Kind::Unknown, "unknown reader error"},
        {0, Kind::Unknown, "unknown reader error"},
    };
    for (const auto& c : cases) {
        ReaderError e = ReaderError::from_code(c.code);
        EXPECT_EQ(e.kind(), c.kind) << c.code;
        EXPECT_EQ(e.code(), c.code);
        std::ostringstream os;
        os << e;
        EXPECT_EQ(os.str(), c.text);
    }
    // Two unknown codes compare unequal, so equality takes the raw code into account, not only the
    // kind.
    EXPECT_FALSE(ReaderError::from_code(9) == ReaderError::from_code(10));
}

TEST(FieldToString, StopsAtNulAndReplacesInvalidUtf8) {
    // With no terminator the whole given width is used, and nothing past size is read.
    const char full[5] = {'a', 'b', 'c', 'd', 'e'};  // no terminator: the whole width
    EXPECT_EQ(field_to_string(full, sizeof full), "abcde");
    const char part[8] = "ab\0cd";
    EXPECT_EQ(field_to_string(part, sizeof part), "ab");
    // The lone 0xE9 byte is not valid UTF-8 and becomes the replacement character U+FFFD, encoded
    // EF BF BD. The bytes around it are kept.
    const char latin1[] = "caf\xE9 ok";
    EXPECT_EQ(field_to_string(latin1, sizeof latin1), "caf\xEF\xBF\xBD ok");
    // Valid two-byte sequences pass through unchanged.
    const char utf8[] = "\xC3\xA9t\xC3\xA9";
    EXPECT_EQ(field_to_string(utf8, sizeof utf8), "\xC3\xA9t\xC3\xA9");
    const char cut[] = "x\xE2\x82";  // a sequence cut short is one replacement
    EXPECT_EQ(field_to_string(cut, sizeof cut), "x\xEF\xBF\xBD");
}

class Typed : public ambrix_driver::test::CoreTest {
  protected:
    // The mapping table is built from the fixture rows before the reader is reset, so the reader
    // sees it on the first open.
    void SetUp() override {
        CoreTest::SetUp();
        table = ambrix_driver::mapping_table_t(rows);
        reader_reset_for_testing({[this] {
                                      ++attempts;
                                      // Each attempt builds a new FakeComm from comm, so edits to
                                      // comm before an open, such as clearing devices, reach that
                                      // open.
                                      return std::make_unique<ambrix_driver::test::FakeComm>(comm);
                                  },
                                  &clock,
                                  list,
                                  {}});
    }
    // Resetting with an empty state drops the factory, so the next fixture starts from nothing.
    void TearDown() override { reader_reset_for_testing({}); }
    int attempts = 0;
};

TEST_F(Typed, OpenPollAndLists) {
    // The six-character view holds an embedded NUL, so the selector is refused as BadArgument.
    EXPECT_EQ(UsbReader::open(std::string_view("auto\0x", 6)).error().kind(), Kind::BadArgument);
    EXPECT_EQ(attempts, 0);  // refused before any flat call

    // No selector picks the default device. A second open while this reader is live is refused as
    // AlreadyOpen.
    auto reader = UsbReader::open(std::nullopt);
    ASSERT_TRUE(reader);
    EXPECT_EQ(UsbReader::open("auto").error().kind(), Kind::AlreadyOpen);

    // Poll values are optionals. Output voltage is absent from the fake's data, so it stays
    // nullopt rather than zero.
    auto st = reader->poll();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->status_valid);
    EXPECT_EQ(st->status_flags,
              ambrix_driver::READER_STATUS_OL | ambrix_driver::READER_STATUS_CHRG);
    EXPECT_EQ(st->battery_charge, 87.0);
    EXPECT_EQ(st->input_voltage, 230.0);
    EXPECT_EQ(st->output_voltage, std::nullopt);

    auto vars = reader->list_vars();
    ASSERT_TRUE(vars);
    // Variables are found by name. The shutdown delay is reported writable and numeric, with its
    // text value.
    auto delay = std::find_if(vars->begin(), vars->end(),
                              [](const ReaderVar& v) { return v.name == "ups.delay.shutdown"; });
    ASSERT_NE(delay, vars->end());
    EXPECT_EQ(delay->value, "20");
    EXPECT_TRUE(delay->rw);
    EXPECT_TRUE(delay->numeric);

    auto cmds = reader->list_instcmds();
    ASSERT_TRUE(cmds);
    EXPECT_THAT(*cmds, ::testing::Contains("beeper.mute"));

    // A numeric variable accepts "60" but refuses "abc". A name containing a NUL is refused before
    // any lookup.
    EXPECT_TRUE(reader->set_var("ups.delay.shutdown", "60"));
    EXPECT_EQ(reader->set_var("ups.delay.shutdown", "abc").error().kind(), Kind::BadArgument);
    EXPECT_EQ(reader->set_var(std::string_view("ups.delay\0x", 11), "1").error().kind(),
              Kind::BadArgument);

    // Closing through the flat call leaves the wrapper holding a dead handle. Poll then gives
    // BadArgument while list_vars gives NotFound, so callers must not assume one kind for a closed
    // reader.
    ambrix_driver::reader_close(reader->handle());
    EXPECT_EQ(reader->poll().error().kind(), Kind::BadArgument);
    EXPECT_EQ(reader->list_vars().error().kind(), Kind::NotFound);
}

TEST_F(Typed, OpenErrors) {
    // With no devices the open is NotFound.
    comm.devices.clear();
    EXPECT_EQ(UsbReader::open(std::nullopt).error().kind(), Kind::NotFound);
    comm.devices.push_back(
        {ambrix_driver::test::synthetic_device(), ambrix_driver::test::synthetic_ups_descriptor()});
    // A device is present but the selector names other ids, so this open is also NotFound.
    EXPECT_EQ(UsbReader::open("0764:0502").error().kind(), Kind::NotFound);
    // The default open is refused as AlreadyOpen, although no earlier call in this test returned a
    // reader.
    EXPECT_EQ(UsbReader::open(std::nullopt).error().kind(), Kind::AlreadyOpen);
}

}  // namespace
}  // namespace ambrix_agent::usb_reader
