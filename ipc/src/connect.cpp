/*
 * Encodes and decodes a connect string: PREFIX, then the base32 of a compact JSON object holding
 * the URL and code, then a two-character base32 check taken from the SHA-256 of that JSON. decode
 * tolerates whitespace and lower case, then checks length, prefix, minimum size, base32, the
 * check, JSON shape, URL host and code in that order, and returns the first failure as a
 * DecodeError. encode and decode share check_of and the same JSON field names.
 */
#include "ambrix_ipc/connect.hpp"

#include "ambrix_core/crypto.hpp"
#include "ambrix_core/text.hpp"

namespace ambrix_ipc::connect {

namespace crypto = ambrix_core::crypto;
namespace json = ambrix_core::json;
namespace text = ambrix_core::text;

namespace {

constexpr std::size_t kCheckLen = 2;

// Whitespace skipped when reading a connect string; vertical tab is not in this set.
bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// True for a UTF-8 continuation byte, whose top two bits are 10.
bool is_continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

std::string_view as_text(const crypto::Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// {"u":URL,"c":CODE}, compact, escaped as JSON strings require.
std::string payload_json(std::string_view url, std::string_view code) {
    std::string out = "{\"u\":";
    out += json::write_compact(json::Value(url));
    out += ",\"c\":";
    out += json::write_compact(json::Value(code));
    out += '}';
    return out;
}

}  // namespace

std::string b32_encode(std::string_view bytes) {
    return crypto::base32_encode(crypto::as_bytes(bytes));
}

// Takes the first two characters of the base32 form of the 32-byte digest.
std::string check_of(std::string_view bytes) {
    const auto digest = crypto::sha256(bytes);
    return crypto::base32_encode(digest).substr(0, kCheckLen);
}

// The check is computed over the JSON text, not over its base32 body, and decode verifies it the
// same way.
std::string encode(std::string_view url, std::string_view code) {
    const std::string j = payload_json(url, code);
    std::string out(PREFIX);
    out += b32_encode(j);
    out += check_of(j);
    return out;
}

std::optional<std::string_view> host_of(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("https://")) {
        rest = url.substr(8);
    } else if (url.starts_with("http://")) {
        rest = url.substr(7);
    } else {
        return std::nullopt;
    }
    const auto end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    if (authority.empty() || authority.size() > MAX_AUTHORITY_LEN) return std::nullopt;
    for (const char c : authority) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '@' || b < 33 || b > 126) return std::nullopt;
    }
    return authority;
}

std::expected<std::string, DecodeError> validated_host(std::string_view url) {
    const auto host = host_of(url);
    if (!host) return std::unexpected(DecodeError::BadHost);
    return std::string(*host);
}

std::expected<void, DecodeError> validate_code(std::string_view code) {
    if (code.empty() || code.size() > MAX_CODE_LEN) return std::unexpected(DecodeError::BadCode);
    for (const char c : code) {
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum) return std::unexpected(DecodeError::BadCode);
    }
    return {};
}

// Skips whitespace and compares case-insensitively; it returns true as soon as the whole prefix
// has matched, and false if the text ends first, without looking at what follows.
bool has_prefix(std::string_view text) {
    std::size_t matched = 0;
    for (const char c : text) {
        if (is_ascii_space(c)) continue;
        if (text::ascii_upper(c) != PREFIX[matched]) return false;
        if (++matched == PREFIX.size()) return true;
    }
    return false;
}

std::expected<Decoded, DecodeError> decode(std::string_view text) {
    std::string s;
    s.reserve(text.size() < MAX_LEN + 1 ? text.size() : MAX_LEN + 1);
    for (const char c : text) {
        if (is_ascii_space(c)) continue;
        // Collection stops one character past MAX_LEN, so overlong input is rejected without
        // copying all of it.
        if (s.size() > MAX_LEN) break;  // too long already; the rest cannot matter
        s += text::ascii_upper(c);
    }
    const std::size_t len = s.size();
    if (len > MAX_LEN) return std::unexpected(DecodeError::TooLong);
    if (len < PREFIX.size() || !s.starts_with(PREFIX))
        return std::unexpected(DecodeError::BadPrefix);
    // At least two body characters must sit between the prefix and the check.
    if (len < PREFIX.size() + 2 + kCheckLen) return std::unexpected(DecodeError::TooShort);

    const std::size_t check_at = len - kCheckLen;
    // A character straddling body and check is no base32 character either.
    if (is_continuation_byte(s[check_at])) return std::unexpected(DecodeError::BadChar);
    const std::string_view body =
        std::string_view(s).substr(PREFIX.size(), check_at - PREFIX.size());
    const std::string_view check = std::string_view(s).substr(check_at);

    // A bad base32 character maps to BadChar; every other base32 failure maps to TrailingBits.
    auto bytes = crypto::base32_decode(body);
    if (!bytes) {
        return std::unexpected(bytes.error() == crypto::Base32Error::bad_char
                                   ? DecodeError::BadChar
                                   : DecodeError::TrailingBits);
    }
    const std::string_view j = as_text(*bytes);
    // Any altered body character that is still valid base32 surfaces here as BadCheck.
    if (check_of(j) != check) return std::unexpected(DecodeError::BadCheck);

    auto payload = json::decode<Payload>(j);
    if (!payload) return std::unexpected(DecodeError::BadJson);
    // The validated host is returned alongside the URL and code, so callers need not parse the URL
    // again.
    auto host = validated_host(payload->u);
    if (!host) return std::unexpected(host.error());
    if (auto code = validate_code(payload->c); !code) return std::unexpected(code.error());
    return Decoded{std::move(payload->u), std::move(payload->c), std::move(*host)};
}

}  // namespace ambrix_ipc::connect
