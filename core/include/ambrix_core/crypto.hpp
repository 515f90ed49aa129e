#pragma once

// Small crypto and encoding helpers over libsodium.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ambrix_core/error.hpp"

namespace ambrix_core::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;

inline ByteView as_bytes(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Initialises libsodium once for the process; safe to call from any thread,
// any number of times. Every function below calls it where it is needed.
Result<void> init();

// Fills `out` from the system's secure random source.
void random_bytes(std::span<std::uint8_t> out) noexcept;

Sha256Digest sha256(ByteView data) noexcept;
inline Sha256Digest sha256(std::string_view data) noexcept {
    return sha256(as_bytes(data));
}
// The digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(ByteView data);
inline std::string sha256_hex(std::string_view data) {
    return sha256_hex(as_bytes(data));
}

// Two lower-case hexadecimal digits per byte.
std::string hex_encode(ByteView data);

enum class Base64 {
    standard,           // "+/", "=" padding
    standard_unpadded,  // "+/", no padding
    url,                // "-_", "=" padding
    url_unpadded,       // "-_", no padding
};

std::string base64_encode(ByteView data, Base64 variant = Base64::standard);
// Strict: only the variant's alphabet, exactly the padding it requires, no
// white space, no non-zero trailing bits.
Result<Bytes> base64_decode(std::string_view text, Base64 variant = Base64::standard);

// RFC 4648 base32 ("A".."Z", "2".."7"), upper case, no padding; a last group
// of fewer than 5 bits is filled with zero bits.
std::string base32_encode(ByteView data);

enum class Base32Error {
    bad_char,       // a character outside the upper-case alphabet
    trailing_bits,  // more than 4 spare bits, or spare bits that are not zero
};

// The inverse of `base32_encode`; upper case only, no padding.
std::expected<Bytes, Base32Error> base32_decode(std::string_view text);

}  // namespace ambrix_core::crypto
