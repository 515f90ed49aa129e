// Canonical bytes and the strict signature check of downlink commands.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sodium.h>

#include <array>

#include "ambrix_core/crypto.hpp"
#include "ambrix_core/rfc3339.hpp"
#include "command/verify.hpp"

namespace ambrix_agent::command::verify {
namespace {

namespace crypto = ambrix_core::crypto;
namespace json = ambrix_core::json;
using namespace std::chrono_literals;

// Tests the strict Ed25519 check and the command verification built on it. It runs signature_valid
// against published vectors and altered signatures, checks the exact output of canonical_bytes,
// and walks verify's ordered checks with the VerifyError each failure yields. Signer derives a
// fixed key pair from a constant seed and signs canonical_bytes of a command, so the tests sign
// the same bytes the code under test rebuilds. command supplies a baseline command that each case
// changes, and at parses the timestamps used as the current time.
crypto::Bytes unhex(std::string_view hex) {
    crypto::Bytes out;
    // Reads two hex digits at a time; the i + 1 < size bound drops a trailing odd digit rather
    // than reading past the end, and an empty string gives empty bytes, as the first vector's
    // message needs.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// One test vector, every field hex text; the secret is the 32-byte seed and the signature is R
// followed by S, 64 bytes in all.
struct Vector {
    const char* secret;
    const char* public_key;
    const char* message;
    const char* signature;
};

// RFC 8032, section 7.1, tests 1 to 3.
const Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// Copies raw bytes into a std::string so a binary message can be passed where signature_valid
// takes a string_view.
std::string as_text(const crypto::Bytes& b) {
    return std::string(b.begin(), b.end());
}

// Each vector must verify, its seed must derive the vector's public key, and any single flipped
// signature bit or any extra message byte must make it fail.
TEST(Ed25519, Rfc8032VectorsVerifyAndTamperingFails) {
    for (const Vector& v : kRfc8032) {
        auto pk = unhex(v.public_key), sig = unhex(v.signature);
        std::string msg = as_text(unhex(v.message));
        EXPECT_TRUE(signature_valid(pk, msg, sig)) << v.public_key;

        // The signature is deterministic: the seed signs to the same bytes.
        std::array<std::uint8_t, 32> derived{};
        std::array<std::uint8_t, 64> sk{};
        // crypto_sign_seed_keypair writes the 32-byte public key into derived and the 64-byte
        // secret key into sk; comparing derived to pk ties the vector's key to its seed.
        ASSERT_EQ(crypto_sign_seed_keypair(derived.data(), sk.data(), unhex(v.secret).data()), 0);
        EXPECT_EQ(crypto::Bytes(derived.begin(), derived.end()), pk);

        // Bits 0 to 255 lie in R and 256 to 511 in S, so both halves get altered; for bit 100 the
        // byte is 100 / 8 = 12 and the mask is 1 << 4 = 0x10.
        for (std::size_t bit : {0u, 100u, 255u, 256u, 511u}) {
            auto flipped = sig;
            flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            EXPECT_FALSE(signature_valid(pk, msg, flipped)) << "signature bit " << bit;
        }
        // The unchanged signature over a message one byte longer must fail, so the message itself
        // is bound.
        EXPECT_FALSE(signature_valid(pk, msg + "x", sig));
    }
}

// L, the order of the base point, little-endian.
const std::array<std::uint8_t, 32> kL = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

TEST(Ed25519, NonCanonicalSAndSmallOrderPointsAreRefused) {
    const Vector& v = kRfc8032[0];
    auto pk = unhex(v.public_key), sig = unhex(v.signature);
    // S + L is the same scalar modulo L; a lax verifier accepts it.
    auto high = sig;
    // Adds L to the S half, bytes 32 to 63, byte by byte with carry in little-endian order; S is
    // below L, so the sum stays under 2^253 and no carry leaves the last byte.
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        unsigned sum = high[32 + i] + kL[i] + carry;
        high[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    EXPECT_FALSE(signature_valid(pk, "", high));

    // The identity point as key, with R the identity and S 0: valid under the
    // cofactored equation, refused by the strict check.
    crypto::Bytes identity(32, 0);
    // Little-endian y = 1 with the sign bit clear is the identity's encoding; trivial reuses it as
    // R and leaves the 32 S bytes zero.
    identity[0] = 1;
    crypto::Bytes trivial(64, 0);
    trivial[0] = 1;
    // With the identity as key the cofactored equation holds whatever the message, so both an
    // empty and a non-empty message must be refused.
    EXPECT_FALSE(signature_valid(identity, "", trivial));
    EXPECT_FALSE(signature_valid(identity, "anything", trivial));
    // A small-order R with the real key.
    auto small_r = sig;
    // Replaces only R, the first 32 bytes, with the identity and keeps the vector's real S.
    std::copy(identity.begin(), identity.end(), small_r.begin());
    EXPECT_FALSE(signature_valid(pk, "", small_r));
}

// ---------------------------------------------------------------- commands

class Signer {
  public:
    // A seed of 32 bytes of 7 gives the same key pair in every run, so signatures made here are
    // repeatable.
    Signer() {
        std::array<std::uint8_t, 32> seed{};
        seed.fill(7);
        crypto_sign_seed_keypair(pk_.data(), sk_.data(), seed.data());
    }
    // Returned as base64 text, the form verify decodes after trimming.
    std::string public_key() const { return crypto::base64_encode(pk_); }
    // Signs canonical_bytes for the given agent id, so verifying with any other agent id rebuilds
    // different bytes and fails.
    std::string sign(const model::Command& c, std::string_view agent_id) const {
        std::string msg = canonical_bytes(c, agent_id);
        std::array<std::uint8_t, 64> sig{};
        crypto_sign_detached(sig.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                             sk_.data());
        return crypto::base64_encode(sig);
    }

  private:
    // Raw 32-byte public key; sk_ is libsodium's 64-byte secret key, derived from the same seed.
    std::array<std::uint8_t, 32> pk_{};
    std::array<std::uint8_t, 64> sk_{};
};

// params_json goes through json::parse and is dereferenced, so it must be valid JSON; the default
// "null" gives null params.
model::Command command(std::string params_json = "null") {
    model::Command c;
    c.command_id = "c1";
    c.device_uid = "d1";
    c.type = 4;
    c.params = *json::parse(params_json);
    c.not_after = "2030-01-01T00:00:00Z";
    return c;
}

// Dereferences the parse result, so every text passed in must be a complete timestamp with a zone.
std::chrono::system_clock::time_point at(std::string_view text) {
    return *ambrix_core::rfc3339::parse(text);
}

TEST(CanonicalBytes, WorkedExampleAndParamsForms) {
    auto c = command(R"({"b": 2, "a": [true, null, 1.5]})");
    std::string bytes = canonical_bytes(c, "ag");
    // Fields appear in a fixed order with no blanks, and the params members come out sorted
    // although the source lists b first.
    EXPECT_EQ(bytes, R"({"command_id":"c1","agent_id":"ag","device_uid":"d1","type":4,)"
                     R"("params":{"a":[true,null,1.5],"b":2},"not_after":"2030-01-01T00:00:00Z"})");
    EXPECT_EQ(bytes.size(), 134u);

    struct Case {
        const char* params;
        const char* written;
    };
    const Case cases[] = {
        {"null", "null"},
        {R"({"k":1,"k":2})", R"({"k":2})"},
        {"[1e2, 1E+16, 1.5e-7, 0.00001, -0.0, 0, -7, 18446744073709551615, 1e-6, 100.0]",
         "[100.0,1e+16,1.5e-7,0.00001,-0.0,0,-7,18446744073709551615,1e-6,100.0]"},
        {"18446744073709551616", "1.8446744073709552e+19"},
        {R"({"\u00e9":"tab\there","\u0001":"q\"\\"})",
         "{\"\\u0001\":\"q\\\"\\\\\",\"\xC3\xA9\":\"tab\\there\"}"},
    };
    for (const Case& k : cases) {
        auto bytes = canonical_bytes(command(k.params), "ag");
        // Matching with the following comma makes the whole params value count, not just a prefix
        // of it.
        EXPECT_THAT(bytes, ::testing::HasSubstr(std::string("\"params\":") + k.written + ","))
            << k.params;
    }
    // not_after goes in as received, blanks included; the agent id is the caller's.
    auto blanks = command();
    // not_after is signed as received, so surrounding blanks change the signed bytes even though
    // verify trims them before parsing.
    blanks.not_after = " 2030-01-01T00:00:00Z ";
    EXPECT_THAT(canonical_bytes(blanks, "other"),
                ::testing::EndsWith(R"("not_after":" 2030-01-01T00:00:00Z "})"));
    EXPECT_THAT(canonical_bytes(blanks, "other"), ::testing::HasSubstr(R"("agent_id":"other")"));
}

TEST(VerifyCommand, ChecksInOrderWithTheirErrors) {
    Signer signer;
    const auto now = at("2029-06-01T00:00:00Z");
    auto c = command(R"({"b":2})");
    c.signature = signer.sign(c, "ag");
    const std::optional<std::string> key = signer.public_key();

    EXPECT_TRUE(verify(c, "ag", key, now));
    // verify trims blanks and line ends around the key before decoding it.
    EXPECT_TRUE(verify(c, "ag", "  \t" + *key + "\n", now));  // blanks around the key
    // An absent key is reported before the signature is decoded.
    EXPECT_EQ(verify(c, "ag", std::nullopt, now).error(), VerifyError::NoPublicKey);

    // Another agent id, or any change of a signed field, breaks the signature.
    EXPECT_EQ(verify(c, "ag2", key, now).error(), VerifyError::SignatureMismatch);
    auto changed = c;
    changed.params = *json::parse(R"({"b":3})");
    EXPECT_EQ(verify(changed, "ag", key, now).error(), VerifyError::SignatureMismatch);
    // The parsed form is signed: member order and number spelling do not matter.
    auto respelled = c;
    // Blanks in the source vanish once parsed, so the canonical bytes, and with them the
    // signature, stay the same.
    respelled.params = *json::parse(R"( { "b" : 2 } )");
    EXPECT_TRUE(verify(respelled, "ag", key, now));

    std::string line_break = *key;
    // A line break inside the key is not trimmed away and makes base64 decoding fail.
    line_break.insert(10, "\n");
    crypto::Bytes y2(32, 0);
    y2[0] = 2;                       // y = 2 is not the y of any curve point
    crypto::Bytes order2(32, 0xff);  // (0, -1): on the curve, of order 2
    order2[0] = 0xec;
    order2[31] = 0x7f;
    crypto::Bytes identity(32, 0);
    identity[0] = 1;
    struct KeyCase {
        std::string key;
        VerifyError expected;
    };
    // Keys that fail decoding, are not 32 bytes, or do not decompress give BadPublicKey; identity
    // and order2 decompress, pass is_curve_point, and fail only at the strict check as
    // SignatureMismatch.
    const KeyCase keys[] = {
        {line_break, VerifyError::BadPublicKey},
        {"", VerifyError::BadPublicKey},
        {"not base64!", VerifyError::BadPublicKey},
        {key->substr(0, key->size() - 1), VerifyError::BadPublicKey},  // padding missing
        {crypto::base64_encode(crypto::Bytes(31, 1)), VerifyError::BadPublicKey},
        {crypto::base64_encode(crypto::Bytes(33, 1)), VerifyError::BadPublicKey},
        {crypto::base64_encode(y2), VerifyError::BadPublicKey},
        {crypto::base64_encode(identity), VerifyError::SignatureMismatch},
        {crypto::base64_encode(order2), VerifyError::SignatureMismatch},
    };
    for (const KeyCase& k : keys) {
        auto r = verify(c, "ag", k.key, now);
        // ASSERT_FALSE stops the iteration before r.error() is read on a success.
        ASSERT_FALSE(r) << k.key;
        EXPECT_EQ(r.error(), k.expected) << k.key;
    }

    auto padded = c;
    // Blanks and CRLF around the signature are trimmed before decoding.
    padded.signature = " " + c.signature + "\r\n";
    EXPECT_TRUE(verify(padded, "ag", key, now));

    struct SigCase {
        std::string signature;
        VerifyError expected;
    };
    // raw is the decoded 64-byte signature; re-encoding it in the URL-safe unpadded form must be
    // refused, while flipping bit 4 of byte 5 in R still decodes to 64 bytes and fails only at
    // verification.
    auto raw = *crypto::base64_decode(c.signature);
    auto flipped = raw;
    flipped[5] ^= 0x10;
    const SigCase sigs[] = {
        {"", VerifyError::BadSignature},
        {"%%%", VerifyError::BadSignature},
        {crypto::base64_encode(crypto::Bytes(63, 0)), VerifyError::BadSignature},
        {crypto::base64_encode(crypto::Bytes(65, 0)), VerifyError::BadSignature},
        {crypto::base64_encode(raw, crypto::Base64::url_unpadded), VerifyError::BadSignature},
        {crypto::base64_encode(flipped), VerifyError::SignatureMismatch},
    };
    for (const SigCase& s : sigs) {
        auto bad = c;
        bad.signature = s.signature;
        auto r = verify(bad, "ag", key, now);
        ASSERT_FALSE(r) << s.signature;
        EXPECT_EQ(r.error(), s.expected) << s.signature;
    }
}

TEST(VerifyCommand, NotAfterIsCheckedAfterTheSignature) {
    Signer signer;
    const std::optional<std::string> key = signer.public_key();
    auto signed_with = [&](std::string not_after) {
        auto c = command();
        c.not_after = std::move(not_after);
        c.signature = signer.sign(c, "ag");
        return c;
    };
    auto c = signed_with("2030-01-01T00:00:00Z");
    // Expiry needs now strictly past not_after, so equal times pass and one nanosecond later
    // fails.
    EXPECT_TRUE(verify(c, "ag", key, at("2030-01-01T00:00:00Z")));  // equal is still valid
    EXPECT_EQ(verify(c, "ag", key, at("2030-01-01T00:00:00Z") + 1ns).error(),
              VerifyError::CommandExpired);
    // 02:00:00.5+02:00 is 00:00:00.5Z; the blanks are signed but trimmed before parsing, so the
    // offset is honoured down to the nanosecond.
    auto offset = signed_with(" 2030-01-01T02:00:00.5+02:00 ");
    EXPECT_TRUE(verify(offset, "ag", key, at("2030-01-01T00:00:00.5Z")));
    EXPECT_EQ(verify(offset, "ag", key, at("2030-01-01T00:00:00.500000001Z")).error(),
              VerifyError::CommandExpired);
    // Each bad value is validly signed, so parsing is the only check left to fail: empty text,
    // words, a date alone, an impossible date and a missing zone.
    for (const char* bad :
         {"", "tomorrow", "2030-01-01", "2030-02-30T00:00:00Z", "2030-01-01T00:00:00"}) {
        auto b = signed_with(bad);
        EXPECT_EQ(verify(b, "ag", key, at("2020-01-01T00:00:00Z")).error(),
                  VerifyError::BadNotAfter)
            << bad;
    }
    // An expired command with a bad signature is a signature failure.
    auto expired = signed_with("2000-01-01T00:00:00Z");
    // An all-zero 64-byte signature passes the length check and fails at verification, before the
    // past not_after is looked at.
    expired.signature = crypto::base64_encode(crypto::Bytes(64, 0));
    EXPECT_EQ(verify(expired, "ag", key, at("2020-01-01T00:00:00Z")).error(),
              VerifyError::SignatureMismatch);
}

TEST(VerifyCommand, ReasonTexts) {
    // Pins each error's fixed text, one per VerifyError value.
    EXPECT_EQ(reason_text(VerifyError::NoPublicKey), "no command signing public key configured");
    EXPECT_EQ(reason_text(VerifyError::BadPublicKey), "malformed signing public key");
    EXPECT_EQ(reason_text(VerifyError::BadSignature), "malformed signature");
    EXPECT_EQ(reason_text(VerifyError::SignatureMismatch), "signature verification failed");
    EXPECT_EQ(reason_text(VerifyError::BadNotAfter), "malformed not_after timestamp");
    EXPECT_EQ(reason_text(VerifyError::CommandExpired), "command expired (past not_after)");
}

}  // namespace
}  // namespace ambrix_agent::command::verify
