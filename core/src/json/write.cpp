/*
 * Turns Value trees into JSON text and supplies the number and string formatting used for that
 * output and for debug output. TextSink receives a stream of events (scalars, the start and end of
 * arrays and objects, and keys). It writes separators and, when pretty, newlines with two-space
 * indentation, keeping one Level per open container. value() walks a Value and emits those events,
 * writing object members in key order. Doubles go through decompose, which finds the shortest
 * round-trip digits, and layout, which chooses fixed or exponent notation. ValueSink builds a
 * Value back up using a stack of open containers and pending keys.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "ambrix_core/json/sink.hpp"
#include "ambrix_core/json/value.hpp"
#include "ambrix_core/text.hpp"

namespace ambrix_core::json {
namespace {

// Written in place of each byte that does not begin a valid UTF-8 sequence; scanning then resumes
// at the next byte.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A finite non-zero double as d1.d2...dn x 10^exp with the shortest digits
// that read back to the same value.
struct Decimal {
    bool negative = false;
    std::string digits;
    int exp = 0;
};

Decimal decompose(double v) {
    char buf[64];
    // Scientific format without a precision gives the shortest digits that round-trip. For
    // example, 1234.5 becomes "1.2345e+03", so digits is "12345" and exp is 3. The value must be
    // finite and non-zero, which callers check first.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
    Decimal d;
    std::size_t i = 0;
    if (t[i] == '-') {
        d.negative = true;
        ++i;
    }
    std::size_t e = t.find('e');
    for (; i < e; ++i) {
        if (t[i] != '.') d.digits += t[i];
    }
    int exp = 0;
    std::string_view ex = t.substr(e + 1);
    bool neg = ex.front() == '-';
    if (ex.front() == '-' || ex.front() == '+') ex.remove_prefix(1);
    std::from_chars(ex.data(), ex.data() + ex.size(), exp);
    d.exp = neg ? -exp : exp;
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    return d;
}

// Fixed notation for exponents in [lo, hi], otherwise d.ddd e [sign] exp.
void layout(std::string& out, const Decimal& d, int lo, int hi, bool plus_sign) {
    if (d.negative) out += '-';
    const int n = static_cast<int>(d.digits.size());
    const int e = d.exp;
    // Fixed notation has three shapes. Exp -3 with digits "15" gives 0.0015. Exp 3 with "12345"
    // puts the point inside the digits, giving 1234.5. Exp 5 with "15" pads with zeros to 150000.0
    // and always keeps a fractional part.
    if (e >= lo && e <= hi) {
        if (e < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-e - 1), '0');
            out += d.digits;
        } else if (e <= n - 2) {
            out.append(d.digits, 0, static_cast<std::size_t>(e + 1));
            out += '.';
            out.append(d.digits, static_cast<std::size_t>(e + 1));
        } else {
            out += d.digits;
            out.append(static_cast<std::size_t>(e - n + 1), '0');
            out += ".0";
        }
        return;
    }
    // Exponent form puts the point after the first digit and omits it for a single digit. Digits
    // "15" with exp 20 give 1.5e+20 when plus_sign is set and 1.5e20 otherwise; exp -7 gives
    // 1.5e-7.
    out += d.digits[0];
    if (n > 1) {
        out += '.';
        out.append(d.digits, 1);
    }
    out += 'e';
    if (e < 0)
        out += '-';
    else if (plus_sign)
        out += '+';
    out += std::to_string(e < 0 ? -e : e);
}

void append_float(std::string& out, double v) {
    // JSON has no NaN or infinity, so such values are written as null.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    if (v == 0) {
        // Zero is handled here because decompose needs a non-zero value; the sign of negative zero
        // is kept.
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    // Exponents -5 through 15 print in fixed notation, so 1e-5 gives 0.00001 and 1e15 gives
    // 1000000000000000.0, while 1e16 prints as 1e+16.
    layout(out, decompose(v), -5, 15, true);
}

void append_u64(std::string& out, std::uint64_t v) {
    // 24 bytes hold the longest 64-bit decimal: 20 digits, or 19 digits with a minus sign.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

std::string format_float(double value) {
    std::string out;
    append_float(out, value);
    return out;
}

std::string write_compact(const Value& value) {
    detail::TextSink sink(false);
    sink.value(value);
    return sink.take();
}

std::string write_pretty(const Value& value) {
    detail::TextSink sink(true);
    sink.value(value);
    return sink.take();
}

namespace detail {

void append_quoted(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    // Runs of ASCII with no control, quote or backslash are copied with one append rather than
    // byte by byte.
    while (i < s.size()) {
        std::size_t run = i;
        while (i < s.size()) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
            ++i;
        }
        out.append(s, run, i - run);
        if (i >= s.size()) break;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t n = text::utf8_sequence_length(s, i);
            if (n == 0) {
                out += kReplacement;
                ++i;
            } else {
                out.append(s, i, n);
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
        ++i;
    }
    out += '"';
}

void append_debug_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t n = text::utf8_sequence_length(s, i);
            if (n == 0) {
                out += kReplacement;
                ++i;
            } else {
                out.append(s, i, n);
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >= 0x10) out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                    out += '}';
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

void append_debug_float(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    if (v == 0) {
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    // Decimal from 1e-4 up to 1e16, scientific outside, as Rust's Debug.
    layout(out, decompose(v), -4, 15, false);
}

void TextSink::newline_indent() {
    out_ += '\n';
    // Indents two spaces per open container. Callers push or pop the level first so the new line
    // lands at the right depth.
    out_.append(2 * stack_.size(), ' ');
}

void TextSink::before_value() {
    // Only array elements need a separator here. Inside an object, key() has already written it,
    // and a top-level value needs none.
    if (stack_.empty() || !stack_.back().array) return;
    Level& top = stack_.back();
    if (!top.empty) out_ += ',';
    top.empty = false;
    if (pretty_) newline_indent();
}

void TextSink::null() {
    before_value();
    out_ += "null";
}

void TextSink::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void TextSink::u64(std::uint64_t v) {
    before_value();
    append_u64(out_, v);
}

void TextSink::i64(std::int64_t v) {
    before_value();
    append_i64(out_, v);
}

void TextSink::f64(double v) {
    before_value();
    append_float(out_, v);
}

void TextSink::string(std::string_view s) {
    before_value();
    append_quoted(out_, s);
}

void TextSink::begin_object() {
    before_value();
    out_ += '{';
    stack_.push_back(Level{false, true});
}

void TextSink::key(std::string_view k) {
    // Must be called inside an object. The comma and, for pretty output, the newline go before the
    // key.
    Level& top = stack_.back();
    if (!top.empty) out_ += ',';
    top.empty = false;
    if (pretty_) newline_indent();
    append_quoted(out_, k);
    out_ += pretty_ ? ": " : ":";
}

void TextSink::end_object() {
    // Emptiness is read before the pop, and the pop comes before newline_indent so the closing
    // brace lines up with its opening line. An empty object prints as {} even when pretty.
    bool empty = stack_.back().empty;
    stack_.pop_back();
    if (pretty_ && !empty) newline_indent();
    out_ += '}';
}

void TextSink::begin_array() {
    before_value();
    out_ += '[';
    stack_.push_back(Level{true, true});
}

void TextSink::end_array() {
    bool empty = stack_.back().empty;
    stack_.pop_back();
    if (pretty_ && !empty) newline_indent();
    out_ += ']';
}

void TextSink::value(const Value& v) {
    switch (v.kind()) {
        case Kind::null:
            null();
            return;
        case Kind::boolean:
            boolean(*v.as_bool());
            return;
        case Kind::integer:
            // An integer is written as unsigned when it holds that alternative and as signed
            // otherwise, so as_i64 always has a value here.
            if (auto u = v.as_u64())
                u64(*u);
            else
                i64(*v.as_i64());
            return;
        case Kind::floating:
            f64(*v.as_f64());
            return;
        case Kind::string:
            string(*v.as_string());
            return;
        case Kind::array:
            begin_array();
            for (const Value& item : *v.as_array()) value(item);
            end_array();
            return;
        case Kind::object:
            begin_object();
            // Members go out in key order, keeping only the last of any duplicate key.
            for (const Member* m : written_members(*v.as_object())) {
                key(m->key);
                value(m->value);
            }
            end_object();
            return;
    }
}

void ValueSink::f64(double v) {
    // Non-finite doubles become null, as in the text writer.
    if (std::isfinite(v))
        put(Value(v));
    else
        put(Value(nullptr));
}

void ValueSink::put(Value v) {
    if (stack_.empty()) {
        result_ = std::move(v);
        return;
    }
    Value& top = stack_.back();
    if (Array* a = top.as_array()) {
        a->push_back(std::move(v));
        return;
    }
    // Inside an object, the value pairs with the most recently pushed pending key, which is then
    // consumed.
    top.as_object()->push_back(Member{std::move(keys_.back()), std::move(v), {}});
    keys_.pop_back();
}

void ValueSink::close() {
    // The finished container is moved off the stack and placed into its parent, or becomes the
    // result; the stack must not be empty.
    Value v = std::move(stack_.back());
    stack_.pop_back();
    put(std::move(v));
}

}  // namespace detail
}  // namespace ambrix_core::json
