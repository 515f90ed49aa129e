/*
 * Text helpers for the driver: printf-style formatting into std::string (strfmt over vstrfmt),
 * bounded appends and copies into fixed char buffers, and ASCII case-insensitive comparison, which
 * CiLess uses for ordered lookups. format_double refuses any format it cannot show takes exactly
 * one double. parse_decimal accepts only a whole base-10 integer.
 */
#include "str_util.hpp"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ambrix_core/text.hpp"

namespace ambrix_driver {

// Formats into a 256-byte stack buffer first. If the result is longer, the returned length sizes a
// heap buffer for a second pass; for example, 300 characters gives 301 bytes. Each pass uses its
// own va_copy, because a va_list cannot be reused after vsnprintf. An encoding error gives an
// empty string.
std::string vstrfmt(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    char small[256];
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return std::string();
    if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, n);
    std::vector<char> big(static_cast<std::size_t>(n) + 1);
    va_copy(copy, ap);
    std::vsnprintf(big.data(), big.size(), fmt, copy);
    va_end(copy);
    return std::string(big.data(), n);
}

std::string strfmt(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vstrfmt(fmt, ap);
    va_end(ap);
    return s;
}

int snprintfcat(char* dst, std::size_t size, const char* fmt, ...) {
    std::size_t len = strnlen(dst, size);
    // size == 0 or a buffer with no NUL in its first size bytes is refused, because room below
    // would underflow.
    if (size == 0 || len > size - 1) {
        errno = ERANGE;
        return -1;
    }
    // vsnprintf writes at most room - 1 characters plus a NUL. With size 8 holding "abc",
    // appending "defgh" stores "def" and returns 8.
    std::size_t room = size - 1 - len;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(dst + len, room, fmt, ap);
    va_end(ap);
    dst[size - 1] = '\0';
    if (n < 0) return -1;
    long long total = static_cast<long long>(len) + n;
    if (total > INT_MAX - 1) {
        errno = ERANGE;
        return -1;
    }
    return static_cast<int>(total);
}

void copy_field(char* dst, std::size_t size, std::string_view src) {
    // size must be at least 1, or size - 1 wraps. Copying "abcdef" with size 5 stores "abcd".
    std::size_t n = src.size() < size - 1 ? src.size() : size - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

void str_rtrim(std::string& s, char c) {
    while (!s.empty() && s.back() == c) s.pop_back();
}

void str_rtrim_m(std::string& s, std::string_view set) {
    while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.pop_back();
}

// Compares bytes as unsigned after ASCII lowering, and a shorter common prefix sorts first. "abc"
// against "ABCD" gives -1, which keeps CiLess a strict ordering.
int ci_compare(std::string_view a, std::string_view b) {
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(ambrix_core::text::ascii_lower(a[i]));
        const auto y = static_cast<unsigned char>(ambrix_core::text::ascii_lower(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool ci_equal(std::string_view a, std::string_view b) {
    return ambrix_core::text::ascii_iequal(a, b);
}

bool ci_starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && ci_equal(s.substr(0, prefix.size()), prefix);
}

std::optional<std::string> format_double(const char* fmt, double value) {
    if (fmt == nullptr) return std::nullopt;
    int conversions = 0;
    // Walks every conversion: "%%" is skipped, then flags, width digits, an optional precision and
    // one optional 'l' are passed over. Anything else, including '*' or an integer conversion,
    // must fail the floating-letter check at the next step.
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        while (*p && std::strchr("-+ #0", *p)) ++p;
        while (*p >= '0' && *p <= '9') ++p;
        if (*p == '.') {
            ++p;
            while (*p >= '0' && *p <= '9') ++p;
        }
        if (*p == 'l') ++p;
        // A '%' at the very end stops here on the NUL, so the scan never reads past the string.
        if (!*p || !std::strchr("fFeEgGaA", *p)) return std::nullopt;
        ++conversions;
    }
    if (conversions > 1) return std::nullopt;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // No conversion: the format text itself is the answer, returned unchanged, "%%" included.
    if (conversions == 0) return strfmt("%s", fmt);
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, fmt, value);
#pragma GCC diagnostic pop
    if (n < 0) return std::nullopt;
    // Output longer than the 511 characters the buffer holds is cut to what was stored.
    return std::string(buf, static_cast<std::size_t>(n) < sizeof buf ? n : sizeof buf - 1);
}

std::optional<long long> parse_decimal(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    std::size_t b = text.find_first_not_of(blanks);
    if (b == std::string_view::npos) return std::nullopt;
    text = text.substr(b, text.find_last_not_of(blanks) - b + 1);
    // from_chars takes no leading '+', so it is stripped here. "-5" is left to from_chars, "+-5"
    // is refused, and "  +42 \n" gives 42. A value out of long long range comes back as an error
    // code and gives nothing.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;  // one sign only
    }
    long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace ambrix_driver
