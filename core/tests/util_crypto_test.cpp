/*
 * Checks the byte-encoding helpers against fixed expected outputs: SHA-256 digests and their hex
 * text, Base64 in four variants, and unpadded Base32. Each encoder is paired with its decoder, so
 * one case proves both directions. Separate tables hold inputs the decoders must refuse, along
 * with the error each must give. A last case round-trips random data of every length from 0 to 70
 * bytes, which reaches each remainder a 3-byte or 5-byte group can leave.
 */
#include <gtest/gtest.h>

#include "ambrix_core/crypto.hpp"

namespace ambrix_core::crypto {
namespace {

// Copies decoded bytes into a string so they compare directly with the string_view inputs of the
// tables.
std::string as_text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// The million-byte input makes the hash run over many blocks. sha256 returns raw bytes, so its
// first byte is checked against the first hex pair of the digest above. hex_encode must keep
// leading zeros and write lower case.
TEST(UtilCrypto, Sha256KnownVectors) {
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex(std::string(1'000'000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(sha256("abc")[0], 0xba);
    const std::uint8_t raw[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(hex_encode(raw), "000fa0ff");
}

TEST(UtilCrypto, Base64Vectors) {
    struct Case {
        std::string_view data, standard, url_unpadded;
    };
    // Each row holds the input, its standard padded text and its URL-safe unpadded text. The last
    // row's bytes land on the two characters where the alphabets differ.
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff", "+/8=", "-_8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(as_bytes(c.data)), c.standard);
        EXPECT_EQ(base64_encode(as_bytes(c.data), Base64::url_unpadded), c.url_unpadded);
        EXPECT_EQ(as_text(base64_decode(c.standard).value()), c.data);
        EXPECT_EQ(as_text(base64_decode(c.url_unpadded, Base64::url_unpadded).value()), c.data);
    }
    // The other two variants are checked once each, showing that padding and alphabet are chosen
    // independently.
    EXPECT_EQ(base64_encode(as_bytes("\xfb\xff"), Base64::url), "-_8=");
    EXPECT_EQ(base64_encode(as_bytes("\xfb\xff"), Base64::standard_unpadded), "+/8");
}

TEST(UtilCrypto, Base64DecodeIsStrict) {
    struct Case {
        std::string_view text;
        Base64 variant;
    };
    // "Zh==" and "Zh" differ from "Zg" only in spare bits. One byte fills 8 of the 12 bits two
    // characters carry, and the other 4 must be zero. Every case must fail with the same message,
    // whatever the reason.
    const Case cases[] = {
        {"Zg", Base64::standard},        // padding missing
        {"Zg=", Base64::standard},       // padding short
        {"Zm9v====", Base64::standard},  // padding where none belongs
        {"Zh==", Base64::standard},      // non-zero trailing bits
        {" Zm9v", Base64::standard},     // white space
        {"Zm9v\n", Base64::standard},   {"Zm 9v", Base64::standard},    {"Zm9v!", Base64::standard},
        {"Z", Base64::standard},        {"-_8=", Base64::standard},      // other alphabet
        {"+/8=", Base64::url},          {"Zg==", Base64::url_unpadded},  // padding refused
        {"Zh", Base64::url_unpadded},
    };
    for (const auto& c : cases) {
        const auto r = base64_decode(c.text, c.variant);
        // The variant is printed as its number so a failure names which one refused.
        ASSERT_FALSE(r) << '"' << c.text << "\" variant " << static_cast<int>(c.variant);
        EXPECT_EQ(r.error().message(), "invalid base64");
    }
}

TEST(UtilCrypto, Base32VectorsAndErrors) {
    struct Case {
        std::string_view data, text;
    };
    // One byte needs 8 bits, so 2 characters (10 bits). Two bytes take 4 characters (20 bits),
    // three take 5, four take 7, and five fill exactly 8.
    const Case cases[] = {
        {"", ""},
        {"f", "MY"},
        {"fo", "MZXQ"},
        {"foo", "MZXW6"},
        {"foob", "MZXW6YQ"},
        {"fooba", "MZXW6YTB"},
        {"foobar", "MZXW6YTBOI"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base32_encode(as_bytes(c.data)), c.text);
        EXPECT_EQ(as_text(base32_decode(c.text).value()), c.data);
    }
    // The two-character check of "abc" in a connection string.
    EXPECT_EQ(base32_encode(sha256("abc")).substr(0, 2), "XJ");

    struct Bad {
        std::string_view text;
        Base32Error error;
    };
    // Lower case, padding, digits outside the alphabet and non-ASCII bytes are bad_char. The rest
    // leave too many or non-zero spare bits: "M" holds only 5 bits, short of a byte, and
    // "MZXW6YTBO" is eight full characters plus one such lone character.
    const Bad bad[] = {
        {"my", Base32Error::bad_char},
        {"MY======", Base32Error::bad_char},
        {"M1", Base32Error::bad_char},
        {"M8", Base32Error::bad_char},
        {"M\xc3\x89", Base32Error::bad_char},
        {"M", Base32Error::trailing_bits},
        {"MZ", Base32Error::trailing_bits},   // spare bits not zero
        {"MZX", Base32Error::trailing_bits},  // 7 spare bits
        {"MZXW6YTBO", Base32Error::trailing_bits},
    };
    for (const auto& b : bad) {
        const auto r = base32_decode(b.text);
        ASSERT_FALSE(r) << b.text;
        EXPECT_EQ(r.error(), b.error) << b.text;
    }
}

// Lengths 0 to 70 pass through every remainder of 3 and of 5, so each padding and trailing-bits
// path is hit in all four Base64 variants and in Base32.
TEST(UtilCrypto, RoundTripsAllLengths) {
    for (std::size_t n = 0; n <= 70; ++n) {
        Bytes data(n);
        random_bytes(data);
        EXPECT_EQ(base32_decode(base32_encode(data)).value(), data) << n;
        for (const auto v :
             {Base64::standard, Base64::standard_unpadded, Base64::url, Base64::url_unpadded}) {
            EXPECT_EQ(base64_decode(base64_encode(data, v), v).value(), data) << n;
        }
    }
}

}  // namespace
}  // namespace ambrix_core::crypto
