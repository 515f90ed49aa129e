#pragma once

// The enrollment connection string: "UPS1", the base32 text of the JSON
// object {"u":URL,"c":CODE}, then a two-character check (the first 10 bits
// of the SHA-256 digest of that JSON, in base32).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ambrix_core/json/json.hpp"

namespace ambrix_ipc::connect {

inline constexpr std::string_view PREFIX = "UPS1";
// Longest accepted string, white space removed.
inline constexpr std::size_t MAX_LEN = 512;
inline constexpr std::size_t MAX_CODE_LEN = 64;
inline constexpr std::size_t MAX_AUTHORITY_LEN = 255;

// The JSON carried in the body.
struct Payload {
    std::string u;
    std::string c;

    friend bool operator==(const Payload&, const Payload&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<Payload>("Payload",
                                                  ambrix_core::json::field("u", &Payload::u),
                                                  ambrix_core::json::field("c", &Payload::c));
    }
};

struct Decoded {
    std::string url;
    std::string code;
    // host_of(url): the authority, port included when written.
    std::string host;

    friend bool operator==(const Decoded&, const Decoded&) = default;
};

// Why decode refused a text. The kinds are checked in this order; the first
// that applies is reported. Callers choose what the user reads.
enum class DecodeError : std::uint8_t {
    TooLong = 1,
    BadPrefix = 2,
    TooShort = 3,
    BadChar = 4,
    TrailingBits = 5,
    BadCheck = 6,
    BadJson = 7,
    BadHost = 8,
    BadCode = 9,
};

// Never fails and validates neither value; decode does.
std::string encode(std::string_view url, std::string_view code);

// ASCII white space anywhere is ignored and lower-case letters count as
// upper case.
std::expected<Decoded, DecodeError> decode(std::string_view text);

// Whether `text` begins with PREFIX as decode reads it (white space ignored,
// any case): what was pasted is meant as a connection string, whole or not.
bool has_prefix(std::string_view text);

// The authority of an "https://" or "http://" URL (a view into `url`), or
// none when it is empty, longer than 255 bytes, holds an "@" or any byte
// outside printable ASCII.
std::optional<std::string_view> host_of(std::string_view url);
std::expected<std::string, DecodeError> validated_host(std::string_view url);

// 1 to 64 ASCII letters and digits.
std::expected<void, DecodeError> validate_code(std::string_view code);

// The first two base32 characters of the SHA-256 digest of `bytes`.
std::string check_of(std::string_view bytes);

// RFC 4648 base32, upper case, without padding.
std::string b32_encode(std::string_view bytes);

}  // namespace ambrix_ipc::connect
