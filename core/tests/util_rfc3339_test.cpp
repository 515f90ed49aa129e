/*
 * Tests the RFC 3339 formatter and parser against fixed instants built by at(). Formatting writes
 * whole seconds in UTC with a Z suffix, rounding down even before 1970, and format_unix clamps to
 * the years 0000 through 9999. Parsing accepts upper or lower case T and Z, numeric offsets, one
 * or more fraction digits and a leap second 60. It refuses every other shape and any instant the
 * system clock cannot represent, with a fixed error message.
 */
#include <limits>

#include <gtest/gtest.h>

#include "ambrix_core/rfc3339.hpp"

namespace ambrix_core::rfc3339 {
namespace {

using namespace std::chrono;

constexpr std::int64_t kSample = 1767323045;  // 2026-01-02T03:04:05Z

// Builds a time point from whole seconds plus a nanosecond adjustment, which may be negative.
// duration_cast converts the sum to the clock's own tick and truncates toward zero if that tick is
// coarser than a nanosecond.
system_clock::time_point at(std::int64_t s, std::int64_t ns = 0) {
    return system_clock::time_point(
        duration_cast<system_clock::duration>(seconds(s) + nanoseconds(ns)));
}

TEST(UtilRfc3339, Format) {
    struct Case {
        system_clock::time_point t;
        std::string_view text;
    };
    const Case cases[] = {
        {at(0), "1970-01-01T00:00:00Z"},
        {at(kSample), "2026-01-02T03:04:05Z"},
        {at(kSample, 999'999'999), "2026-01-02T03:04:05Z"},  // fractions dropped, not rounded
        {at(1709208000), "2024-02-29T12:00:00Z"},
        {at(-1), "1969-12-31T23:59:59Z"},
        {at(0, -1), "1969-12-31T23:59:59Z"},  // before 1970 rounds down too
    };
    for (const auto& c : cases) EXPECT_EQ(format(c.t), c.text);

    EXPECT_EQ(format_unix(kSample), "2026-01-02T03:04:05Z");
    // 253402300799 is the last second of year 9999. The two extreme int64 values below show
    // format_unix clamping to the last and first representable seconds rather than printing a
    // five-digit or negative year.
    EXPECT_EQ(format_unix(253402300799), "9999-12-31T23:59:59Z");
    EXPECT_EQ(format_unix(std::numeric_limits<std::int64_t>::max()), "9999-12-31T23:59:59Z");
    EXPECT_EQ(format_unix(std::numeric_limits<std::int64_t>::min()), "0000-01-01T00:00:00Z");
}

// Offsets are subtracted to reach UTC. 04:04:05+01:00 minus one hour gives kSample, and so does
// 22:34:05-04:30 plus four and a half hours, which crosses into the next day. Fraction digits past
// the ninth are dropped, so .1234567891234 gives 123456789 ns.
TEST(UtilRfc3339, ParseAccepts) {
    struct Case {
        std::string_view text;
        system_clock::time_point t;
    };
    const Case cases[] = {
        {"2026-01-02T03:04:05Z", at(kSample)},
        {"2026-01-02t03:04:05z", at(kSample)},
        {"2026-01-02T04:04:05+01:00", at(kSample)},
        {"2026-01-01T22:34:05-04:30", at(kSample)},
        {"2026-01-02T03:04:05-00:00", at(kSample)},
        {"2026-01-02T03:04:05.5Z", at(kSample, 500'000'000)},
        {"2026-01-02T03:04:05.000000001Z", at(kSample, 1)},
        {"2026-01-02T03:04:05.1234567891234Z", at(kSample, 123'456'789)},
        {"2026-01-02T05:04:05.25+02:00", at(kSample, 250'000'000)},
        {"2024-02-29T12:00:00Z", at(1709208000)},
        {"1969-12-31T23:59:59Z", at(-1)},
        // A leap second is the instant after :59, with any offset or fraction.
        {"2016-12-31T23:59:60Z", at(1483228800)},
        {"2017-01-01T00:59:60+01:00", at(1483228800)},
        {"2016-12-31T23:59:60.5Z", at(1483228800, 500'000'000)},
        {"2015-06-30T23:59:60z", at(1435708800)},
        {"1969-12-31T23:59:60Z", at(0)},
    };
    for (const auto& c : cases) {
        const auto r = parse(c.text);
        // ASSERT rather than EXPECT, so a failed parse stops the test before *r is read from an
        // error result.
        ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
        EXPECT_EQ(*r, c.t) << c.text;
    }
    EXPECT_EQ(format(parse("2030-01-01T00:00:00Z").value()), "2030-01-01T00:00:00Z");
    // Formatting never writes a second 60.
    EXPECT_EQ(format(parse("2016-12-31T23:59:60Z").value()), "2017-01-01T00:00:00Z");
}

TEST(UtilRfc3339, ParseRefuses) {
    // Each string differs from a valid one in one respect. The faults are a missing part, a wrong
    // separator, an out-of-range field such as the impossible day 2025-02-29, a malformed offset,
    // or an extra character before or after.
    for (const std::string_view bad : {
             "",
             "2026-01-02",
             "2026-01-02T03:04:05",  // no offset
             "2026-01-02 03:04:05Z",
             "2026-1-02T03:04:05Z",
             "+026-01-02T03:04:05Z",
             "2026-02-30T00:00:00Z",
             "2025-02-29T00:00:00Z",
             "2026-13-01T00:00:00Z",
             "2026-00-01T00:00:00Z",
             "2026-01-02T24:00:00Z",
             "2026-01-02T03:60:00Z",
             "2026-12-31T23:59:61Z",
             "2016-12-31T23:60:00Z",
             "2026-01-02T03:04:05.Z",
             "2026-01-02T03:04:05,5Z",
             "2026-01-02T03:04:05+0100",
             "2026-01-02T03:04:05+01",
             "2026-01-02T03:04:05+24:00",
             "2026-01-02T03:04:05+01:60",
             "2026-01-02T03:04:05Z ",
             " 2026-01-02T03:04:05Z",
             "2026-01-02T03:04:05ZZ",
             "2026-01-02T03:04:05UTC",
         }) {
        EXPECT_FALSE(parse(bad)) << '"' << bad << '"';
    }
}

TEST(UtilRfc3339, ParseRefusesInstantsTheClockCannotHold) {
    // 2262-04-12 and 1677-09-20 are refused while 2262-04-10 and 1677-09-23 parse, so the clock's
    // limits fall inside those gaps, as they do for a signed 64-bit nanosecond count.
    for (const std::string_view far : {"9999-12-31T23:59:59Z", "2262-04-12T00:00:00Z",
                                       "1677-09-20T00:00:00Z", "0000-01-01T00:00:00Z"}) {
        const auto r = parse(far);
        ASSERT_FALSE(r) << far;
        // The message is compared exactly, so rewording the parser's error breaks this check.
        EXPECT_EQ(r.error().message(), "RFC 3339 date-time out of range");
    }
    EXPECT_TRUE(parse("2262-04-10T00:00:00Z"));
    EXPECT_TRUE(parse("1677-09-23T00:00:00Z"));
}

}  // namespace
}  // namespace ambrix_core::rfc3339
