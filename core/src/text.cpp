#include "ambrix_core/text.hpp"

#include <cstdint>

namespace ambrix_core::text {
namespace {

struct Decoded {
    char32_t cp;      // valid only when ok
    std::size_t len;  // bytes consumed: the sequence, or the maximal ill-formed subpart
    bool ok;
};

Decoded decode_at(std::string_view s, std::size_t i) {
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
