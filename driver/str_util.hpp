#pragma once
// Small text helpers shared by the driver.

#include <cstdarg>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ambrix_driver {

// printf into a std::string.
std::string strfmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vstrfmt(const char* fmt, va_list ap);

// Bounded append to a NUL-terminated buffer of `size` bytes. Fails (-1, errno
// ERANGE) when the text already there is longer than size - 1. Otherwise appends
// at most size - 2 - length characters in all and answers the length the whole
// text would have had, or -1 (ERANGE) when that exceeds 2147483646.
int snprintfcat(char* dst, std::size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Copies text into a fixed field of `size` (> 0) bytes, cut to size - 1 and NUL-terminated.
void copy_field(char* dst, std::size_t size, std::string_view src);

// Strip every trailing occurrence of c (of any character of set).
void str_rtrim(std::string& s, char c);
void str_rtrim_m(std::string& s, std::string_view set);

// ASCII case-insensitive comparisons.
int ci_compare(std::string_view a, std::string_view b);
bool ci_equal(std::string_view a, std::string_view b);
bool ci_starts_with(std::string_view s, std::string_view prefix);
struct CiLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return ci_compare(a, b) < 0; }
};

// Formats one number with a printf format from a mapping table ("%.0f",
// "%.2f" ...). Only formats holding exactly one floating conversion (or none)
// are used; any other format answers nothing instead of reading a missing or
// mistyped argument.
std::optional<std::string> format_double(const char* fmt, double value);

// A whole base-10 integer: optional blanks, optional sign, digits, optional
// blanks. Nothing for any other text or a number beyond 64 bits.
std::optional<long long> parse_decimal(std::string_view text);

}  // namespace ambrix_driver
