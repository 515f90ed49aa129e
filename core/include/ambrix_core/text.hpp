#pragma once

// Small text helpers: UTF-8 checks and
// trimming by the Unicode White_Space property.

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

}  // namespace ambrix_core::text
