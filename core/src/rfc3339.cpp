/*
 * Formats and parses RFC 3339 UTC date-times. Formatting floors a time to whole seconds and uses
 * the date library to split it into a calendar day and a time of day, always ending in Z. Parsing
 * reads fixed-position fields, an optional fraction and a Z or ±hh:mm offset, checks the calendar,
 * and converts the result to a system_clock time point.
 */
#include "ambrix_core/rfc3339.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <date/date.h>
#include <fmt/format.h>

namespace ambrix_core::rfc3339 {

namespace {

using std::chrono::seconds;

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr std::int64_t kMinSeconds = -62167219200;
constexpr std::int64_t kMaxSeconds = 253402300799;

std::string format_seconds(std::int64_t s) {
    const date::sys_seconds tp{seconds(s)};
    // Flooring to days keeps times before 1970 right: -1 gives 1969-12-31T23:59:59Z.
    const auto day = date::floor<date::days>(tp);
    const date::year_month_day ymd{day};
    const date::hh_mm_ss hms{tp - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// `n` digits at `pos`, or nothing.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (!is_digit(s[i])) return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

bool char_at(std::string_view s, std::size_t pos, char c) {
    return pos < s.size() && s[pos] == c;
}

Error malformed() {
    return Error("not an RFC 3339 date-time");
}

}  // namespace

std::string format(std::chrono::system_clock::time_point t) {
    // The fraction is dropped, and floor rounds pre-epoch times down rather than toward zero.
    return format_seconds(std::chrono::floor<seconds>(t).time_since_epoch().count());
}

std::string format_unix(std::int64_t unix_seconds) {
    // Clamping keeps the year at four digits; anything later prints as 9999-12-31T23:59:59Z.
    return format_seconds(std::clamp(unix_seconds, kMinSeconds, kMaxSeconds));
}

Result<std::chrono::system_clock::time_point> parse(std::string_view s) {
    // Fields sit at fixed offsets, so a month or day written with one digit fails.
    const auto year = digits(s, 0, 4);
    const auto month = digits(s, 5, 2);
    const auto day = digits(s, 8, 2);
    const auto hour = digits(s, 11, 2);
    const auto minute = digits(s, 14, 2);
    const auto second = digits(s, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second || !char_at(s, 4, '-') ||
        !char_at(s, 7, '-') || !(char_at(s, 10, 'T') || char_at(s, 10, 't')) ||
        !char_at(s, 13, ':') || !char_at(s, 16, ':')) {
        return std::unexpected(malformed());
    }

    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (char_at(s, pos, '.')) {
        ++pos;
        const std::size_t start = pos;
        // Each digit adds its place value in nanoseconds, so .5 gives 500000000. Past the ninth
        // digit scale is zero, so extra digits are accepted and ignored.
        std::int64_t scale = 100'000'000;
        while (pos < s.size() && is_digit(s[pos])) {
            nanos += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        // A dot must be followed by at least one digit.
        if (pos == start) return std::unexpected(malformed());
    }

    int offset_minutes = 0;
    if (char_at(s, pos, 'Z') || char_at(s, pos, 'z')) {
        ++pos;
    } else if (char_at(s, pos, '+') || char_at(s, pos, '-')) {
        const int sign = s[pos] == '-' ? -1 : 1;
        const auto oh = digits(s, pos + 1, 2);
        const auto om = digits(s, pos + 4, 2);
        if (!oh || !om || !char_at(s, pos + 3, ':') || *oh > 23 || *om > 59) {
            return std::unexpected(malformed());
        }
        // +05:30 gives 330 minutes, which is subtracted below to turn local time into UTC.
        offset_minutes = sign * (*oh * 60 + *om);
        pos += 6;
    } else {
        return std::unexpected(malformed());
    }
    // Anything after the offset rejects the string.
    if (pos != s.size()) return std::unexpected(malformed());

    const date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                                   date::day{static_cast<unsigned>(*day)}};
    // Second 60 is a leap second: it reads as the instant one second after :59 (the next
    // minute's :00), which is where a clock without leap seconds puts it.
    if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) {
        return std::unexpected(malformed());
    }

    // Days since the epoch times 86400, plus the time of day, minus the offset:
    // 1970-01-01T05:30:00+05:30 gives 0.
    const std::int64_t secs = date::sys_days{ymd}.time_since_epoch().count() * std::int64_t{86400} +
                              *hour * 3600 + *minute * 60 + *second - offset_minutes * 60;
    // The clock counts nanoseconds in 64 bits: roughly the years 1678 to 2261.
    constexpr std::int64_t kClockLimit =
        std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    if (secs < -kClockLimit || secs > kClockLimit) {
        return std::unexpected(Error("RFC 3339 date-time out of range"));
    }
    using Clock = std::chrono::system_clock;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        seconds(secs) + std::chrono::nanoseconds(nanos)));
}

}  // namespace ambrix_core::rfc3339
