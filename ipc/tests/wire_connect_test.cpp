/*
 * Checks the connect-string format end to end: a fixed prefix, then the base32 text of a small
 * JSON payload holding a URL and a code, then a two-character check over the payload bytes. The
 * tests cover exact outputs, round trips through decode, how white space and letter case are read,
 * the 512-character limit, and one refusal case for each DecodeError kind. They also cover the
 * helpers decode relies on: host_of and validated_host for the URL, validate_code for the code,
 * and has_prefix for the prefix. The refusal tables also fix the order in which decode applies its
 * checks.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ambrix_core/text.hpp"
#include "ambrix_ipc/connect.hpp"

namespace ambrix_ipc {
namespace {

using namespace connect;

// A string over arbitrary payload bytes, with a correct check.
std::string wrap(const std::string& j) {
    // Encodes any payload bytes instead of a URL and code, so tests can reach the JSON and field
    // checks. The check is taken over the raw payload, not the base32 text, so these strings pass
    // every check that comes before the JSON one.
    return std::string(PREFIX) + b32_encode(j) + check_of(j);
}

// The base32 here uses A–Z and 2–7 with no '=' padding, so one byte gives two characters and six
// bytes give ten. The check is two characters long.
TEST(WireConnect, KnownBytes) {
    EXPECT_EQ(check_of("abc"), "XJ");
    EXPECT_EQ(b32_encode(""), "");
    EXPECT_EQ(b32_encode("f"), "MY");
    EXPECT_EQ(b32_encode("foobar"), "MZXW6YTBOI");
    EXPECT_EQ(encode("https://cloud.example.com", "ABC123"),
              "UPS1PMRHKIR2EJUHI5DQOM5C6L3DNRXXKZBOMV4GC3LQNRSS4Y3PNURCYITDEI5CEQKCIMYTEMZCPUW2");
    EXPECT_EQ(encode("http://10.0.0.5:8080/api", "k9"),
              "UPS1PMRHKIR2EJUHI5DQHIXS6MJQFYYC4MBOGU5DQMBYGAXWC4DJEIWCEYZCHIRGWOJCPUAN");
}

// Covers a port, a query and a fragment cut from the host, bracketed IPv6, quotes and a backslash
// that the JSON must escape, a non-ASCII byte pair, and a 64-character code, the longest
// validate_code accepts.
TEST(WireConnect, EncodeThenDecodeGivesUrlCodeAndHost) {
    struct Case {
        std::string url;
        std::string code;
        std::string host;
    };
    const std::vector<Case> cases = {
        {"https://cloud.example.com", "ABC123", "cloud.example.com"},
        {"http://10.0.0.5:8080/api?x=1", "k9", "10.0.0.5:8080"},
        {"https://[2001:db8::1]:8443#frag", "z", "[2001:db8::1]:8443"},
        {"https://h/p\"quoted\"\\back/é", "AbC", "h"},
        {"https://h", std::string(64, '7'), "h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::string s = encode(c.url, c.code);
        EXPECT_TRUE(s.starts_with("UPS1"));
        // Everything after the four-character prefix, the check included, stays inside the base32
        // alphabet.
        EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 4), std::string::npos);
        auto d = decode(s);
        ASSERT_TRUE(d.has_value()) << int(d.error());
        // Decoded also carries the host found in the URL, so a round trip checks host extraction
        // as well.
        EXPECT_EQ(*d, (Decoded{c.url, c.code, c.host}));
    }
}

TEST(WireConnect, WhiteSpaceAndLowerCaseAreIgnored) {
    // One valid string is turned into several spellings, and each must decode to the same URL and
    // code.
    const std::string s = encode("https://cloud.example.com", "ABC123");
    const std::string lower = ambrix_core::text::to_ascii_lower(s);
    std::string grouped;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A separator goes in before every eighth character: CRLF at multiples of 32, a tab at the
        // other multiples of 16, and a space otherwise. For example, i=8 gets a space, 16 a tab,
        // 24 a space and 32 a CRLF.
        if (i > 0 && i % 8 == 0) grouped += (i % 32 == 0) ? "\r\n" : (i % 16 == 0 ? "\t" : " ");
        grouped += s[i];
    }
    // Space, tab, CR, LF and form feed are dropped anywhere in the string, including inside the
    // prefix and at both ends.
    for (const std::string& variant : {lower, grouped, "  " + s + "\n", "\f" + lower + " "}) {
        SCOPED_TRACE(variant);
        auto d = decode(variant);
        ASSERT_TRUE(d.has_value()) << int(d.error());
        EXPECT_EQ(d->url, "https://cloud.example.com");
        EXPECT_EQ(d->code, "ABC123");
    }
    // The vertical tab is not white space here.
    auto vt = decode(s.substr(0, 10) + "\v" + s.substr(10));
    ASSERT_FALSE(vt.has_value());
    // Since it is kept, the character reaches the alphabet check and fails there instead of being
    // skipped.
    EXPECT_EQ(vt.error(), DecodeError::BadChar);
}

// The payload is {"u":"…","c":"…"}, which adds 15 bytes, so 301 becomes 316. That gives
// ceil(316·8/5)=506 body characters, plus 4 for the prefix and 2 for the check, for 512 in all.
TEST(WireConnect, LongestAcceptedStringIs512Characters) {
    // 301 bytes of URL and code together give a 316-byte payload and 512 characters.
    const std::string code(64, 'a');
    const std::string url = "https://h/" + std::string(301 - 64 - 10, 'p');
    const std::string s = encode(url, code);
    ASSERT_EQ(s.size(), 512u);
    EXPECT_TRUE(decode(s).has_value());
    // One more byte makes a 317-byte payload, so 508 body characters and 514 in all. Decode
    // refuses it as TooLong even though the encoding is otherwise valid.
    const std::string longer = encode(url + "p", code);
    ASSERT_EQ(longer.size(), 514u);
    EXPECT_EQ(decode(longer).error(), DecodeError::TooLong);
}

// Each case trips exactly one check. Where two faults could apply, the expected kind shows which
// check runs first: length before prefix and characters, characters before the check, and the URL
// before the code.
TEST(WireConnect, EachRefusalKind) {
    const std::string good = encode("https://cloud.example.com", "ABC123");
    auto with_body_char = [&](char c) {
        std::string s = good;
        // Index 10 lies inside the body, past the four prefix characters and before the two check
        // characters.
        s[10] = c;
        return s;
    };
    std::string bad_check = good;
    // Only the last check character changes, and the new value always differs from the old one.
    bad_check.back() = bad_check.back() == 'A' ? 'B' : 'A';

    struct Case {
        std::string text;
        DecodeError kind;
    };
    const std::vector<Case> cases = {
        {std::string(513, 'A'), DecodeError::TooLong},
        {std::string(513, '!'), DecodeError::TooLong},
        {"UPS1" + std::string(600, '0'), DecodeError::TooLong},
        {"", DecodeError::BadPrefix},
        {"UPS", DecodeError::BadPrefix},
        {"  \n", DecodeError::BadPrefix},
        {"UPS2" + good.substr(4), DecodeError::BadPrefix},
        {"XUPS1AAAAAA", DecodeError::BadPrefix},
        {"UPS1", DecodeError::TooShort},
        {"ups1AAA", DecodeError::TooShort},
        {with_body_char('0'), DecodeError::BadChar},
        {with_body_char('1'), DecodeError::BadChar},
        {with_body_char('8'), DecodeError::BadChar},
        {with_body_char('9'), DecodeError::BadChar},
        {with_body_char('='), DecodeError::BadChar},
        {with_body_char('-'), DecodeError::BadChar},
        // A three-byte character at the end straddles body and check.
        {good.substr(0, good.size() - 2) + "\xE2\x82\xAC", DecodeError::BadChar},
        // A two-byte character as the whole check: the body decodes, the check differs.
        {good.substr(0, good.size() - 2) + "\xC3\xA9", DecodeError::BadCheck},
        // A bad character wins over a bad check.
        {with_body_char('0').substr(0, good.size() - 2) + "ZZ", DecodeError::BadChar},
        // Body lengths of 1, 3 and 6 modulo 8 leave too many spare bits.
        {"UPS1AAAAA", DecodeError::TrailingBits},
        {"UPS1AAAAAAAA", DecodeError::TrailingBits},
        {"UPS1AAAAAAAAAAA", DecodeError::TrailingBits},
        // Two characters give one byte and two spare bits, which must be zero.
        {"UPS1ABAA", DecodeError::TrailingBits},
        {bad_check, DecodeError::BadCheck},
        {wrap("nope"), DecodeError::BadJson},
        {wrap(R"({"u":"https://h"})"), DecodeError::BadJson},
        {wrap(R"({"u":"https://h","c":5})"), DecodeError::BadJson},
        {wrap(R"({"u":"https://h","u":"https://h","c":"a"})"), DecodeError::BadJson},
        {wrap(R"({"u":"https://h","c":"a"}x)"), DecodeError::BadJson},
        {wrap("{\"u\":\"https://h/\xff\",\"c\":\"a\"}"), DecodeError::BadJson},
        {encode("ftp://h", "abc"), DecodeError::BadHost},
        {encode("HTTPS://h", "abc"), DecodeError::BadHost},
        {encode("https://user@h", "abc"), DecodeError::BadHost},
        {encode("https://h", ""), DecodeError::BadCode},
        {encode("https://h", "a-b"), DecodeError::BadCode},
        {encode("https://h", std::string(65, 'a')), DecodeError::BadCode},
        // The URL is judged before the code.
        {encode("https://", "a-b"), DecodeError::BadHost},
    };
    // Every refusal must name its exact kind, not merely fail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto d = decode(c.text);
        ASSERT_FALSE(d.has_value());
        EXPECT_EQ(d.error(), c.kind);
    }

    // Members in any order, white space around the object, unknown members: still a payload.
    auto d = decode(wrap(" {\"x\":[1],\"c\":\"K1\",\"u\":\"https://h:1\"}\n"));
    ASSERT_TRUE(d.has_value()) << int(d.error());
    EXPECT_EQ(*d, (Decoded{"https://h:1", "K1", "h:1"}));
}

TEST(WireConnect, HostOf) {
    struct Case {
        std::string url;
        std::optional<std::string> host;
    };
    const std::vector<Case> cases = {
        {"https://cloud.example.com:8443/v1/x", "cloud.example.com:8443"},
        {"http://h", "h"},
        {"https://h?q=1", "h"},
        {"https://h#top", "h"},
        {"https://h:99999", "h:99999"},
        {"https://" + std::string(255, 'a'), std::string(255, 'a')},
        {"https://" + std::string(256, 'a'), std::nullopt},
        {"https://user@h", std::nullopt},
        {"https://user:pw@h/x", std::nullopt},
        {"ftp://h", std::nullopt},
        {"HTTPS://h", std::nullopt},
        {"Http://h", std::nullopt},
        {"https://", std::nullopt},
        {"https:///path", std::nullopt},
        {"https://?x", std::nullopt},
        {"https://h st", std::nullopt},
        {"https://h\x7f", std::nullopt},
        {"https://h\xc3\xa9", std::nullopt},
        {"https://h\t/x", std::nullopt},
        {"h", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto host = host_of(c.url);
        // Presence is compared first, so a case that wrongly yields or drops a host fails even
        // when no values can be compared.
        EXPECT_EQ(host.has_value(), c.host.has_value());
        if (host && c.host) {
            EXPECT_EQ(*host, *c.host);
        }
        // validated_host must agree with host_of on every URL and report every refusal as BadHost.
        const auto owned = validated_host(c.url);
        if (c.host)
            EXPECT_EQ(owned.value_or(""), *c.host);
        else
            EXPECT_EQ(owned.error(), DecodeError::BadHost);
    }
}

// has_prefix reads only the prefix, skipping white space and folding case just as decode does.
// Text after the prefix, even invalid text, does not matter.
TEST(WireConnect, HasPrefixReadsThePrefixAsDecodeDoes) {
    for (const std::string_view yes : {"UPS1", "ups1XYZ", " u P\ts\n1 ABC", "UPS1!!"}) {
        EXPECT_TRUE(has_prefix(yes)) << yes;
    }
    for (const std::string_view no : {"", "UPS", "UPS2ABC", "CODE1", "xUPS1", "U-PS1"}) {
        EXPECT_FALSE(has_prefix(no)) << no;
    }
}

// A code is 1 to 64 ASCII letters or digits. Underscore, hyphen, space and non-ASCII bytes are
// refused as BadCode.
TEST(WireConnect, ValidateCode) {
    for (const std::string& ok : {std::string("a"), std::string("Zz09"), std::string(64, 'Q')}) {
        EXPECT_TRUE(validate_code(ok).has_value()) << ok;
    }
    for (const std::string& bad : {std::string(), std::string(65, 'Q'), std::string("a-b"),
                                   std::string("a b"), std::string("é"), std::string("a_b")}) {
        auto r = validate_code(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error(), DecodeError::BadCode);
    }
}

}  // namespace
}  // namespace ambrix_ipc
