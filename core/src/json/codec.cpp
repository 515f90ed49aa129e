/*
 * Builds the JSON decoder's errors, each a message in serde_json's wording plus a position in the
 * input. Type and value errors describe the offending Value and point at its end. Field, variant
 * and number errors take their position from the caller. The remaining errors carry a default Pos,
 * and with_position fills it from a value only when the error has none yet.
 */
#include <charconv>
#include <string>

#include "ambrix_core/json/codec.hpp"

namespace ambrix_core::json::detail {
namespace {

// serde's description of an unexpected value, in serde_json's wording.
std::string unexpected_text(const Value& v) {
    std::string out;
    switch (v.kind()) {
        case Kind::null:
            return "null";
        case Kind::boolean:
            return *v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Kind::integer:
            out = "integer `";
            // A value readable as u64 is printed as unsigned; otherwise its i64 form is printed.
            if (auto u = v.as_u64())
                out += std::to_string(*u);
            else
                out += std::to_string(*v.as_i64());
            out += '`';
            return out;
        case Kind::floating:
            out = "floating point `";
            append_debug_float(out, *v.as_f64());
            out += '`';
            return out;
        case Kind::string:
            out = "string ";
            append_debug_string(out, *v.as_string());
            return out;
        case Kind::array:
            return "sequence";
        case Kind::object:
            return "map";
    }
    // Reached only for a kind outside the cases above, giving an empty description.
    return out;
}

}  // namespace

Error invalid_type(const Value& got, std::string_view expected) {
    return Error{"invalid type: " + unexpected_text(got) + ", expected " + std::string(expected),
                 got.end()};
}

Error invalid_integer(const Value& got, std::string_view expected) {
    return Error{"invalid value: " + unexpected_text(got) + ", expected " + std::string(expected),
                 got.end()};
}

Error missing_field(std::string_view key, Pos pos) {
    return Error{"missing field `" + std::string(key) + "`", pos};
}

Error duplicate_field(std::string_view key, Pos pos) {
    return Error{"duplicate field `" + std::string(key) + "`", pos};
}

// E.g. got "x" with expected {"a","b","c"} gives "unknown variant `x`, expected one of `a`, `b`,
// `c`"; with {"a","b"} it gives "expected `a` or `b`".
Error unknown_variant(std::string_view got, std::span<const std::string_view> expected, Pos pos) {
    std::string m = "unknown variant `" + std::string(got) + "`, ";
    auto quoted = [](std::string_view s) { return "`" + std::string(s) + "`"; };
    if (expected.empty()) {
        m += "there are no variants";
    } else if (expected.size() == 1) {
        m += "expected " + quoted(expected[0]);
    } else if (expected.size() == 2) {
        m += "expected " + quoted(expected[0]) + " or " + quoted(expected[1]);
    } else {
        m += "expected one of ";
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (i > 0) m += ", ";
            m += quoted(expected[i]);
        }
    }
    return Error{std::move(m), pos};
}

Error unknown_number(std::string_view type, std::uint64_t number, Pos pos) {
    return Error{"unknown " + std::string(type) + ": " + std::to_string(number), pos};
}

Error expected_value(const Value& got) {
    // Unlike the type errors, this points at where the value begins.
    return Error{"expected value", got.begin()};
}

Error unknown_enum_value(std::string_view type, std::uint64_t number) {
    // Passes a default Pos, for errors raised away from any parsed value.
    return unknown_number(type, number, Pos{});
}

Error invalid_utf8_path() {
    return Error{"path contains invalid UTF-8 characters", Pos{}};
}

Error with_position(Error e, const Value& at) {
    // An existing position is kept, so the first, innermost position recorded wins.
    if (!e.has_position()) e.pos = at.end();
    return e;
}

void append_debug_integer(std::string& out, std::uint64_t v) {
    out += std::to_string(v);
}
void append_debug_integer(std::string& out, std::int64_t v) {
    out += std::to_string(v);
}

}  // namespace ambrix_core::json::detail
