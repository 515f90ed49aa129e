/*
 * Builds 26-character Crockford base32 identifiers from a 48-bit millisecond time followed by 80
 * random bits. The time leads in big-endian order and the alphabet is in ascending ASCII order, so
 * identifiers sort by their millisecond.
 */
#include "ambrix_core/ulid.hpp"

#include <array>
#include <cstdint>
#include <string_view>

#include "ambrix_core/crypto.hpp"

namespace ambrix_core::ulid {

namespace {

constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::int64_t kMaxMillis = (std::int64_t{1} << 48) - 1;

}  // namespace

std::string generate() {
    return generate(std::chrono::system_clock::now());
}

std::string generate(std::chrono::system_clock::time_point at) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    // Times before the epoch become 0, and times past 48 bits become kMaxMillis, so the six time
    // bytes never wrap.
    if (ms < 0) ms = 0;
    if (ms > kMaxMillis) ms = kMaxMillis;

    // 16 bytes: 6 of time (big-endian), 10 random.
    std::array<std::uint8_t, 16> raw{};
    for (int i = 0; i < 6; ++i) raw[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
    crypto::random_bytes(std::span(raw).subspan(6));

    // 128 bits in 26 characters: the first character carries the top 3 bits.
    std::string out(26, '0');
    unsigned __int128 value = 0;
    for (const auto b : raw) value = (value << 8) | b;
    // Each step takes the low 5 bits and fills the string from the right; 26 steps cover 130 bits.
    for (int i = 25; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = kCrockford[static_cast<std::size_t>(value & 0x1f)];
        value >>= 5;
    }
    return out;
}

}  // namespace ambrix_core::ulid
