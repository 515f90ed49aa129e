/*
 * Decodes UTF-8 one sequence at a time and builds on that decoder to validate, repair, trim and
 * escape text for printing or for JSON. shown, is_valid_utf8, utf8_lossy and trim advance by the
 * length decode_at returns, which is at least one, so they end even on bad input. Code points
 * covered by kUnsafe are the ones rewritten as escapes. Invalid bytes become a fixed three-byte
 * replacement sequence. The ASCII case helpers work byte by byte without decoding.
 */
#include "ambrix_core/text.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

namespace ambrix_core::text {
namespace {

using Decoded = Utf8Char;

// Inclusive code point range. kUnsafe must stay sorted by first and non-overlapping for the binary
// search in unsafe_to_show.
struct Range {
    char32_t first, last;
};

// General categories Cc, Cf, Zl and Zp of Unicode 15.0, in ascending order.
constexpr Range kUnsafe[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

// Reads the sequence starting at s[i], which must be in range; len is how many bytes the caller
// skips. On a short or bad continuation, len counts only the bytes accepted before it, so the next
// call reads the offending byte as a new lead. Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9 with
// len 2.
Decoded decode_at(std::string_view s, std::size_t i) noexcept {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need = 0;
    char32_t cp = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        // Narrowed second-byte bounds refuse overlong forms after E0 and F0, and values past
        // U+10FFFF after F4.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0, 1, false};
    }
    std::size_t j = 1;
    for (; j <= need; ++j) {
        if (i + j >= s.size()) return {0, j, false};
        const auto b = static_cast<std::uint8_t>(s[i + j]);
        const std::uint8_t l = j == 1 ? lo : 0x80;
        const std::uint8_t h = j == 1 ? hi : 0xBF;
        if (b < l || b > h) return {0, j, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

Utf8Char utf8_char_at(std::string_view s, std::size_t i) noexcept {
    return decode_at(s, i);
}

// upper_bound finds the first range starting after cp, so only the range before it can hold cp.
// Example: for 0x200C the search stops at {0x2028, ...}, and the previous range {0x200B, 0x200F}
// covers it, so the result is true.
bool unsafe_to_show(char32_t cp) noexcept {
    const auto* it = std::upper_bound(std::begin(kUnsafe), std::end(kUnsafe), cp,
                                      [](char32_t c, const Range& r) { return c < r.first; });
    return it != std::begin(kUnsafe) && cp <= std::prev(it)->last;
}

std::string shown(std::string_view s, bool keep_line_breaks) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto d = decode_at(s, i);
        if (!d.ok) {
            out += "\xEF\xBF\xBD";
        } else if (!unsafe_to_show(d.cp) || (keep_line_breaks && (d.cp == '\n' || d.cp == '\t'))) {
            out.append(s, i, d.len);
        } else if (d.cp < 0x20 || d.cp == 0x7f) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(d.cp));
        } else {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(d.cp));
        }
        i += d.len;
    }
    return out;
}

// Only text inside JSON strings is rewritten, so valid JSON stays valid and decodes to the same
// characters. Bytes outside strings are copied one at a time, and invalid UTF-8 inside a string is
// copied unchanged.
std::string json_unsafe_escaped(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    bool in_string = false;
    for (std::size_t i = 0; i < json.size();) {
        const char c = json[i];
        if (!in_string) {
            in_string = c == '"';
            out += c;
            ++i;
            continue;
        }
        // Taking the backslash and its follower together keeps an escaped quote from ending the
        // string. At the end of input only the backslash remains, and i then passes size.
        if (c == '\\') {  // an escape stays whole: the character after it is ASCII
            out.append(json, i, std::min<std::size_t>(2, json.size() - i));
            i += 2;
            continue;
        }
        if (c == '"') in_string = false;
        const auto d = decode_at(json, i);
        if (d.ok && unsafe_to_show(d.cp)) {
            if (d.cp > 0xFFFF) {
                const char32_t v = d.cp - 0x10000;
                out += fmt::format("\\u{:04x}\\u{:04x}", static_cast<unsigned>(0xD800 + (v >> 10)),
                                   static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
            } else {
                out += fmt::format("\\u{:04x}", static_cast<unsigned>(d.cp));
            }
        } else {
            out.append(json, i, d.len);
        }
        i += d.len;
    }
    return out;
}

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    const auto d = decode_at(s, i);
    return d.ok ? d.len : 0;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto d = decode_at(s, i);
        if (!d.ok) return false;
        i += d.len;
    }
    return true;
}

// One replacement stands for each failed step, which may span several bytes. E2 82 41 fails with
// len 2, giving one replacement followed by A.
std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto d = decode_at(s, i);
        if (d.ok)
            out.append(s.substr(i, d.len));
        else
            out.append("\xEF\xBF\xBD");
        i += d.len;
    }
    return out;
}

// begin marks the first non-white position and end the byte after the last one; invalid bytes
// count as non-white. The result views s, so it must not outlive s. Example: "  a b\n" gives begin
// 2, end 5, "a b".
std::string_view trim(std::string_view s) {
    std::size_t begin = s.size(), end = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto d = decode_at(s, i);
        if (!d.ok || !is_white_space(d.cp)) {
            if (begin == s.size()) begin = i;
            end = i + d.len;
        }
        i += d.len;
    }
    if (begin == s.size()) return s.substr(0, 0);
    return s.substr(begin, end - begin);
}

std::string to_ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::string to_ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace ambrix_core::text
