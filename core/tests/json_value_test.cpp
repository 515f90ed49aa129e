/*
 * Tests the JSON layer through its public calls: parse, format_float, write_compact, write_pretty
 * and Value's accessors, editing and equality. A parse failure gives an Error with an exact
 * message and a Pos of line and column. A parsed Value records where it begins and ends, and
 * objects keep members in source order, duplicates included. The writers sort keys by byte and
 * keep the last duplicate. So text that is already sorted and compact comes back from parse then
 * write_compact byte for byte.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ambrix_core/json/value.hpp"

namespace json = ambrix_core::json;

namespace {

// One expected parse failure: the input text, the exact message, and the line and column parse
// must report.
struct ParseErrorCase {
    std::string text;
    std::string message;
    std::uint32_t line;
    std::uint32_t column;
};

TEST(JsonParse, SyntaxErrorsCarryReaderTextAndPosition) {
    const ParseErrorCase cases[] = {
        {"", "EOF while parsing a value", 1, 0},
        {"  \r\n ", "EOF while parsing a value", 2, 1},
        {"{", "EOF while parsing an object", 1, 1},
        {"{\"a\"", "EOF while parsing an object", 1, 4},
        {"[1", "EOF while parsing a list", 1, 2},
        {"[1,", "EOF while parsing a value", 1, 3},
        {"\"abc", "EOF while parsing a string", 1, 4},
        {"{\"a\":1} x", "trailing characters", 1, 9},
        {"{}{}", "trailing characters", 1, 3},
        {"x", "expected value", 1, 1},
        {"\n\n  @", "expected value", 3, 3},
        {"tru", "EOF while parsing a value", 1, 3},
        {"trux", "expected ident", 1, 4},
        {"nul1", "expected ident", 1, 4},
        {"\"a\\q\"", "invalid escape", 1, 4},
        {"\"\\u12G4\"", "invalid escape", 1, 6},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
        {"\"\\ud800\"", "unexpected end of hex escape", 1, 8},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
        {"\"\\udc00\"", "lone leading surrogate in hex escape", 1, 7},
        {"\"\xff\"", "invalid unicode code point", 1, 2},
        {"\"\xc0\xaf\"", "invalid unicode code point", 1, 2},          // overlong
        {"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 2},      // encoded surrogate
        {"\"\xf4\x90\x80\x80\"", "invalid unicode code point", 1, 2},  // above U+10FFFF
        {"\"\xe2\x82\"", "invalid unicode code point", 1, 2},          // truncated
        {"01", "invalid number", 1, 2},
        {"-x", "invalid number", 1, 2},
        {"-", "EOF while parsing a value", 1, 1},
        {"1.", "EOF while parsing a value", 1, 2},
        {"1.e5", "invalid number", 1, 3},
        {"1e+", "EOF while parsing a value", 1, 3},
        {"+1", "expected value", 1, 1},
        {"1e400", "number out of range", 1, 5},
        {"-1e400", "number out of range", 1, 6},
        {"[1,]", "trailing comma", 1, 4},
        {"{\"a\":1,}", "trailing comma", 1, 8},
        {"{\"a\":1,", "EOF while parsing a value", 1, 7},
        {"{1:2}", "key must be a string", 1, 2},
        {"{\"a\" 1}", "expected `:`", 1, 6},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
        {"[1 2]", "expected `,` or `]`", 1, 4},
    };
    // Every case must fail, and both message and position must match exactly; the input text is
    // streamed into the failure output to show which case broke.
    for (const auto& c : cases) {
        auto v = json::parse(c.text);
        ASSERT_FALSE(v.has_value()) << c.text;
        EXPECT_EQ(v.error().message, c.message) << c.text;
        EXPECT_EQ(v.error().pos, (json::Pos{c.line, c.column})) << c.text;
    }
}

TEST(JsonParse, ErrorTextAppendsPosition) {
    auto v = json::parse("[1,]");
    ASSERT_FALSE(v);
    // to_string appends " at line L column C" to the message.
    EXPECT_EQ(v.error().to_string(), "trailing comma at line 1 column 4");
    // An Error built with a value-initialised Pos prints only its message, with no position
    // suffix.
    EXPECT_EQ((json::Error{"missing field `t`", {}}).to_string(), "missing field `t`");
}

TEST(JsonParse, DepthLimit) {
    // Exactly kMaxDepth nested arrays must still parse; one level more must fail.
    std::string ok(json::kMaxDepth, '[');
    ok += std::string(json::kMaxDepth, ']');
    EXPECT_TRUE(json::parse(ok).has_value());

    std::string deep(json::kMaxDepth + 1, '[');
    deep += std::string(json::kMaxDepth + 1, ']');
    auto v = json::parse(deep);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, "recursion limit exceeded");

    std::string objects;
    // The object text is never closed, yet the depth error comes first: the limit trips as the
    // (kMaxDepth+1)th object opens, before the missing end would be met.
    for (std::size_t i = 0; i <= json::kMaxDepth; ++i) objects += "{\"a\":";
    EXPECT_EQ(json::parse(objects).error().message, "recursion limit exceeded");
}

TEST(JsonParse, IntegersStayApartFromFloats) {
    // The largest u64 reads as an unsigned integer, and as_i64 refuses it because it does not fit.
    auto u = json::parse("18446744073709551615");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->as_u64(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(u->as_i64());

    // The smallest i64 fits only the signed form, so as_u64 refuses it.
    auto i = json::parse("-9223372036854775808");
    ASSERT_TRUE(i);
    EXPECT_EQ(i->as_i64(), std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(i->as_u64());

    // Beyond 64 bits an integer reads as a float, as its written value says.
    for (const char* big : {"18446744073709551616", "-9223372036854775809"}) {
        auto f = json::parse(big);
        ASSERT_TRUE(f) << big;
        EXPECT_TRUE(f->is_float()) << big;
    }
    // A fraction or exponent makes a float even when the value is integral; "-0" has neither, so
    // it stays an integer and as_u64 gives 0.
    EXPECT_TRUE(json::parse("2.0")->is_float());
    EXPECT_TRUE(json::parse("2e0")->is_float());
    EXPECT_EQ(json::parse("-0")->as_u64(), 0u);
    EXPECT_EQ(*json::parse("1E2")->as_f64(), 100.0);

    // Underflow is not an error: -1e-400 becomes negative zero with its sign kept, unlike -1e400,
    // which fails as out of range.
    auto tiny = json::parse("-1e-400");
    ASSERT_TRUE(tiny);
    EXPECT_EQ(*tiny->as_f64(), 0.0);
    EXPECT_TRUE(std::signbit(*tiny->as_f64()));
    // A zero mantissa with a huge exponent is plain zero, not out of range.
    EXPECT_EQ(*json::parse("0.000e999999")->as_f64(), 0.0);
    // Subnormal values must come through exactly, not be flushed to zero.
    EXPECT_EQ(*json::parse("4e-320")->as_f64(), 4e-320);
}

TEST(JsonParse, StringsDecodeEscapesAndKeepUtf8) {
    auto v = json::parse(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00 é€😀")");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v->as_string(), "\"\\/\b\f\n\r\tAé😀 é€😀");
    EXPECT_EQ(*json::parse(R"("\u0000")")->as_string(), std::string(1, '\0'));
}

TEST(JsonParse, ObjectsKeepOrderDuplicatesAndPositions) {
    auto v = json::parse("{\"b\":1,\n \"a\":[true,null],\"b\":\"x\"}");
    ASSERT_TRUE(v);
    const json::Object& o = *v->as_object();
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o[0].key, "b");
    EXPECT_EQ(o[1].key, "a");
    EXPECT_EQ(o[2].key, "b");
    EXPECT_EQ(*v->find("b")->as_string(), "x");  // last duplicate wins
    EXPECT_EQ(o[1].key_end, (json::Pos{2, 4}));
    EXPECT_EQ(o[1].value.begin(), (json::Pos{2, 6}));
    EXPECT_EQ(o[1].value.end(), (json::Pos{2, 16}));
    EXPECT_EQ(v->begin(), (json::Pos{1, 1}));
    EXPECT_EQ(v->end(), (json::Pos{2, 25}));
}

TEST(JsonParse, WhitespaceAroundValue) {
    // Spaces, tabs and CR LF before or after the value are all skipped.
    for (const char* text : {" \t{}\r\n", "{}\n", "\r\n{} \t \r\n"}) {
        auto v = json::parse(text);
        ASSERT_TRUE(v) << text;
        EXPECT_TRUE(v->is_object());
    }
}

TEST(JsonFloat, LayoutFollowsExponentWindow) {
    // Integral values keep ".0". Values from 1e-5 up to 1e15 print as plain decimals; 1e-6 and
    // 1e16 switch to exponent form, with "+" on positive exponents and no padding zeros. 0.1+0.2
    // needs all 17 digits to read back as the same double.
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-1.5, "-1.5"},
        {0.25, "0.25"},
        {0.00001, "0.00001"},
        {0.000015, "0.000015"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {123.456, "123.456"},
        {100.0, "100.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {0.1 + 0.2, "0.30000000000000004"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-2.5e-10, "-2.5e-10"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(json::format_float(v), text) << text;
    // NaN and both infinities have no JSON form, so they print as null.
    EXPECT_EQ(json::format_float(std::nan("")), "null");
    EXPECT_EQ(json::format_float(-INFINITY), "null");
}

TEST(JsonWrite, GenericObjectsSortKeysAndKeepLastDuplicate) {
    auto v = json::parse(R"({"b":1,"a":{"z":null,"y":[]},"b":2,"B":true})");
    ASSERT_TRUE(v);
    // Keys are compared as bytes, so "B" (0x42) sorts before "a" and "b". The later "b":2 replaces
    // "b":1, and nested objects are sorted too.
    EXPECT_EQ(json::write_compact(*v), R"({"B":true,"a":{"y":[],"z":null},"b":2})");
    // Byte order: non-ASCII keys sort after ASCII ones.
    EXPECT_EQ(json::write_compact(*json::parse(R"({"é":1,"z":2,"_":3})")),
              R"({"_":3,"z":2,"é":1})");
}

TEST(JsonWrite, StringsEscapeOnlyWhatJsonRequires) {
    json::Value v(std::string("q\" b\\ / \b\f\n\r\t \x01\x1f\x7f é€😀"));
    EXPECT_EQ(json::write_compact(v), "\"q\\\" b\\\\ / \\b\\f\\n\\r\\t \\u0001\\u001f\x7f é€😀\"");
    // Bytes that are not UTF-8 never make invalid JSON.
    json::Value bad(
        std::string("a\xff"
                    "b\xe2\x82"));
    // Each invalid byte becomes U+FFFD (EF BF BD). The lone \xff gives one replacement and the
    // truncated \xe2\x82 gives two, one per byte.
    EXPECT_EQ(json::write_compact(bad),
              "\"a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xEF\xBF\xBD\"");
    EXPECT_TRUE(json::parse(json::write_compact(bad)).has_value());
}

TEST(JsonWrite, NumbersAndNonFinite) {
    // Both 64-bit extremes are written exactly. Value(-0) is the int literal 0, so it writes as
    // "0", not "-0.0".
    json::Value v(json::Array{json::Value(std::uint64_t{18446744073709551615u}),
                              json::Value(std::int64_t{-9223372036854775807 - 1}), json::Value(2.0),
                              json::Value(NAN), json::Value(INFINITY), json::Value(-0)});
    EXPECT_EQ(json::write_compact(v),
              "[18446744073709551615,-9223372036854775808,2.0,null,null,0]");
}

TEST(JsonWrite, PrettyLayout) {
    auto v = json::parse(R"({"b":[1,{"c":"x"}],"a":{},"e":[],"d":{"k":null}})");
    ASSERT_TRUE(v);
    // Pretty output indents two spaces per level, puts ": " after keys and sorts keys. Empty
    // containers stay as {} or [] on one line, and there is no final newline.
    EXPECT_EQ(json::write_pretty(*v),
              "{\n"
              "  \"a\": {},\n"
              "  \"b\": [\n"
              "    1,\n"
              "    {\n"
              "      \"c\": \"x\"\n"
              "    }\n"
              "  ],\n"
              "  \"d\": {\n"
              "    \"k\": null\n"
              "  },\n"
              "  \"e\": []\n"
              "}");
    // Empty containers and scalars at top level print on one line, exactly as in compact form.
    EXPECT_EQ(json::write_pretty(json::Value(json::Array{})), "[]");
    EXPECT_EQ(json::write_pretty(json::Value(3)), "3");
}

TEST(JsonWrite, RoundTrips) {
    const char* docs[] = {
        R"({"a":[1,-2,3.5,1e+16,"x\n",true,false,null],"b":{"c":{}}})",
        R"([18446744073709551615,-9223372036854775808,0.1,1.5e-7])",
        R"("é€😀 \u0001")",
        R"({})",
    };
    for (const char* doc : docs) {
        auto v = json::parse(doc);
        ASSERT_TRUE(v) << doc;
        std::string text = json::write_compact(*v);
        EXPECT_EQ(text, doc);
        // Pretty output must parse back to a Value equal to the original.
        EXPECT_EQ(*json::parse(json::write_pretty(*v)), *v) << doc;
    }
}

TEST(JsonValue, ObjectEditing) {
    json::Value v = json::Value::object();
    v.set("a", 1);
    v.set("b", "x");
    // Pushing straight onto the member vector makes a duplicate "a"; the Pos is left
    // value-initialised.
    v.as_object()->push_back(json::Member{"a", json::Value(2), {}});
    v.set("a", 3);  // replaces both earlier members
    EXPECT_EQ(json::write_compact(v), R"({"a":3,"b":"x"})");
    // set removed every member named "a" before storing its value, so two members remain.
    EXPECT_EQ(v.as_object()->size(), 2u);
    // erase reports true when it removed something and false when the key is absent.
    EXPECT_TRUE(v.erase("b"));
    EXPECT_FALSE(v.erase("b"));
    EXPECT_EQ(json::write_compact(v), R"({"a":3})");
    EXPECT_EQ(v.find("missing"), nullptr);

    // Objects compare as written: key order and overwritten duplicates do not count.
    EXPECT_EQ(*json::parse(R"({"a":1,"b":[{"x":1,"y":2}]})"),
              *json::parse(R"({"b":[{"y":2,"x":1}],"a":0,"a":1})"));
    EXPECT_NE(*json::parse(R"({"a":1})"), *json::parse(R"({"a":1,"b":1})"));
    EXPECT_NE(*json::parse("[1,2]"), *json::parse("[2,1]"));
    EXPECT_NE(json::Value(1), json::Value(1.0));
    EXPECT_EQ(json::Value(std::int64_t{5}), json::Value(std::uint64_t{5}));
}

}  // namespace
