#pragma once

// Small text helpers: UTF-8 checks, trimming by the Unicode White_Space
// property, and ASCII case mapping.

#include <cstddef>
#include <string>
#include <string_view>

namespace ambrix_core::text {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Length of the well-formed UTF-8 sequence that starts at byte `i` of `s`
// (1 for ASCII), or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// `s` with every ill-formed sequence replaced by U+FFFD (maximal subparts,
// as the Unicode standard recommends).
std::string utf8_lossy(std::string_view s);

// `s` without leading and trailing White_Space characters. A byte that does
// not belong to a well-formed sequence counts as non-white space.
std::string_view trim(std::string_view s);

// ASCII case mapping: only A-Z and a-z change; every other byte (UTF-8
// sequences included) stays as it is, whatever the locale.
constexpr char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) noexcept {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string to_ascii_lower(std::string_view s);
std::string to_ascii_upper(std::string_view s);
// Equal when ASCII letter case is ignored.
bool ascii_iequal(std::string_view a, std::string_view b) noexcept;

}  // namespace ambrix_core::text
