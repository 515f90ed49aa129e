#pragma once

// Small text helpers: UTF-8 checks, trimming by the Unicode White_Space
// property, ASCII case mapping, and the one rule for what text from outside
// may not reach a terminal or a log line as it is.

#include <cstddef>
#include <string>
#include <string_view>

namespace ambrix_core::text {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Length of the well-formed UTF-8 sequence that starts at byte `i` of `s`
// (1 for ASCII), or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// One character of UTF-8 text: its code point when `ok`, else the length of
// the maximal ill-formed subpart that starts there.
struct Utf8Char {
    char32_t cp = 0;
    std::size_t len = 1;
    bool ok = false;
};
// The character that starts at byte `i` of `s` (i < s.size()).
Utf8Char utf8_char_at(std::string_view s, std::size_t i) noexcept;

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

// True for the characters that must not be shown as they are: they move the
// cursor, break a line, drive a terminal, change the direction of the text
// around them or cannot be seen. These are the Unicode general categories Cc
// (C0 and C1 controls, DEL), Cf (format characters: bidirectional controls,
// zero-width characters, the byte-order mark, tags ...), Zl and Zp (the line
// and paragraph separators), as of Unicode 15.0.
bool unsafe_to_show(char32_t cp) noexcept;

// `s` for a terminal: every character that unsafe_to_show() refuses written as
// a visible escape (\x1b for C0 controls and DEL, \u{9b} or \u{202e} for the
// others), ill-formed UTF-8 as U+FFFD. With `keep_line_breaks` a line feed and
// a tab stay as they are.
std::string shown(std::string_view s, bool keep_line_breaks = false);

// Valid JSON text with every character that unsafe_to_show() refuses and that
// stands raw inside a string written as a \u escape (a surrogate pair beyond
// U+FFFF). The value it reads back as is the same; JSON outside strings holds
// none of them.
std::string json_unsafe_escaped(std::string_view json);

}  // namespace ambrix_core::text
