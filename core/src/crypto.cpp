/*
 * Wraps libsodium for start-up, random bytes, SHA-256 and base64, and does hex and unpadded base32
 * (A-Z, 2-7) by hand. init() runs sodium_init once per process. random_bytes calls init() itself;
 * sha256 and the base64 functions do not. sha256 and base64_encode pass their input through
 * data_of, so empty input never reaches libsodium as a null pointer.
 */
#include "ambrix_core/crypto.hpp"

#include <sodium.h>

namespace ambrix_core::crypto {

namespace {

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int sodium_variant(Base64 v) {
    switch (v) {
        case Base64::standard:
            return sodium_base64_VARIANT_ORIGINAL;
        case Base64::standard_unpadded:
            return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
        case Base64::url:
            return sodium_base64_VARIANT_URLSAFE;
        case Base64::url_unpadded:
            return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    }
    // Reached only for a value outside the four enumerators.
    return sodium_base64_VARIANT_ORIGINAL;
}

// libsodium declares its input pointers non-null even for zero lengths, and an
// empty span or vector may hold a null pointer.
const std::uint8_t* data_of(ByteView v) {
    static constexpr std::uint8_t kNone = 0;
    // The length passed with this pointer is 0, so the byte is never read.
    return v.empty() ? &kNone : v.data();
}

}  // namespace

Result<void> init() {
    // sodium_init is itself thread-safe; the static only saves repeated calls.
    static const int rc = sodium_init();
    if (rc < 0) return std::unexpected(Error("initialising libsodium"));
    return {};
}

void random_bytes(std::span<std::uint8_t> out) noexcept {
    // Empty output returns before init(), so nothing touches libsodium.
    if (out.empty()) return;
    (void)init();
    randombytes_buf(out.data(), out.size());
}

Sha256Digest sha256(ByteView data) noexcept {
    Sha256Digest digest{};
    crypto_hash_sha256(digest.data(), data_of(data), data.size());
    return digest;
}

std::string sha256_hex(ByteView data) {
    return hex_encode(sha256(data));
}

std::string hex_encode(ByteView data) {
    static constexpr std::string_view kDigits = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (const auto b : data) {
        // High nibble first: 0xA5 becomes "a5".
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0f];
    }
    return out;
}

std::string base64_encode(ByteView data, Base64 variant) {
    const int v = sodium_variant(variant);
    std::string out(sodium_base64_encoded_len(data.size(), v), '\0');
    sodium_bin2base64(out.data(), out.size(), data_of(data), data.size(), v);
    // The reported length counts the NUL; three bytes in the standard variant give 5, so four
    // characters are kept.
    out.resize(out.size() - 1);  // the encoder's terminating NUL
    return out;
}

Result<Bytes> base64_decode(std::string_view text, Base64 variant) {
    if (text.empty()) return Bytes{};  // the encoding of no bytes in every variant
    // Each four characters yield at most three bytes, and the +3 covers a short final group in the
    // unpadded variants; len then gives the real size.
    Bytes out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    // No `ignore` set and no end pointer: libsodium then refuses anything
    // but one complete, canonical encoding of the whole text.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_variant(variant)) != 0) {
        return std::unexpected(Error("invalid base64"));
    }
    out.resize(len);
    return out;
}

std::string base32_encode(ByteView data) {
    std::string out;
    // Rounds bits / 5 up: two bytes are 16 bits, giving 4 characters.
    out.reserve((data.size() * 8 + 4) / 5);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const auto b : data) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out += kBase32Alphabet[(buffer >> bits) & 0x1f];
        }
    }
    // Leftover bits are left-aligned and zero-filled: one byte leaves 3 bits after one character,
    // shifted left by 2.
    if (bits > 0) out += kBase32Alphabet[(buffer << (5 - bits)) & 0x1f];
    return out;
}

std::expected<Bytes, Base32Error> base32_decode(std::string_view text) {
    Bytes out;
    out.reserve(text.size() * 5 / 8);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
        std::uint32_t value;
        // Lower-case letters and '=' padding fall through to bad_char.
        if (c >= 'A' && c <= 'Z') {
            value = static_cast<std::uint32_t>(c - 'A');
        } else if (c >= '2' && c <= '7') {
            value = static_cast<std::uint32_t>(c - '2' + 26);
        } else {
            return std::unexpected(Base32Error::bad_char);
        }
        buffer = ((buffer << 5) | value) & 0xfff;  // never more than 12 bits are waiting
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(buffer >> bits));
        }
    }
    // Accepts only canonical text: under 5 leftover bits, all zero. "MY" leaves 2 zero bits,
    // giving one byte. A lone character leaves 5 bits and fails. Empty text gives no bytes.
    if (bits > 4 || (buffer & ((1u << bits) - 1)) != 0) {
        return std::unexpected(Base32Error::trailing_bits);
    }
    return out;
}

}  // namespace ambrix_core::crypto
