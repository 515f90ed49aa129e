/*
 * Parses JSON text into a Value tree, with serde_json's error messages and line/column positions.
 * parse builds a Parser over the text and calls parse_document, which reads one value and then
 * allows only whitespace after it. Each parse_* method advances the shared cursor i_; on failure
 * it stores a single error in err_ through fail and returns false, which callers pass straight up.
 * Only skip_ws advances line_ and line_start_; raw newlines can appear only in whitespace, since
 * strings reject control characters. Arrays and objects may nest only up to kMaxDepth.
 */
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>

#include "ambrix_core/json/value.hpp"
#include "ambrix_core/text.hpp"

namespace ambrix_core::json {
namespace {

// Recursive-descent reader with serde_json's error texts. Positions follow
// serde_json too: a fault at byte i is reported at the column of that byte
// (1-based), end of input at the last byte read (column 0 on an empty line).
class Parser {
  public:
    explicit Parser(std::string_view text) : s_(text) {}

    std::expected<Value, Error> parse_document() {
        Value v;
        if (!parse_value(v, 0)) return std::unexpected(std::move(err_));
        skip_ws();
        if (i_ < s_.size()) {
            fail_at("trailing characters", i_);
            return std::unexpected(std::move(err_));
        }
        return v;
    }

  private:
    std::string_view s_;
    std::size_t i_ = 0;
    std::uint32_t line_ = 1;
    std::size_t line_start_ = 0;
    Error err_;

    // Position just after byte `index`, as long as it lies on the current line.
    Pos pos_after(std::size_t index) const {
        // E.g. with line_start_ 10, byte 12 gets column 3, its 1-based place on the line.
        return Pos{line_, static_cast<std::uint32_t>(index + 1 - line_start_)};
    }
    // The column of the last byte of input; e.g. input "[1," on one line ends at column 3.
    Pos pos_end() const { return Pos{line_, static_cast<std::uint32_t>(s_.size() - line_start_)}; }

    bool fail(std::string message, Pos pos) {
        err_ = Error{std::move(message), pos};
        return false;
    }
    bool fail_at(std::string message, std::size_t index) {
        // A newline at the fault has not yet been counted by skip_ws, so serde_json reports it as
        // column 0 of the next line.
        if (index < s_.size() && s_[index] == '\n')
            return fail(std::move(message), Pos{line_ + 1, 0});
        return fail(std::move(message), pos_after(index));
    }
    bool fail_eof(std::string message) { return fail(std::move(message), pos_end()); }

    void skip_ws() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == '\n') {
                ++line_;
                line_start_ = i_ + 1;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                return;
            }
            ++i_;
        }
    }

    bool parse_value(Value& out, std::size_t depth) {
        skip_ws();
        if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
        std::size_t start = i_;
        // The start position is taken before the value is read; the end, set below, is the last
        // byte consumed.
        Pos begin = pos_after(start);
        bool ok = true;
        switch (s_[i_]) {
            case 'n':
                // The comma expression stores the literal and yields true, so ok reflects only
                // whether the word matched.
                ok = parse_literal("null") && (out = Value(nullptr), true);
                break;
            case 't':
                ok = parse_literal("true") && (out = Value(true), true);
                break;
            case 'f':
                ok = parse_literal("false") && (out = Value(false), true);
                break;
            case '"': {
                std::string str;
                ok = parse_string(str);
                if (ok) out = Value(std::move(str));
                break;
            }
            case '[':
                ok = parse_array(out, depth);
                break;
            case '{':
                ok = parse_object(out, depth);
                break;
            default:
                if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) {
                    ok = parse_number(out);
                } else {
                    return fail_at("expected value", i_);
                }
        }
        if (!ok) return false;
        out.set_position(begin, pos_after(i_ - 1));
        return true;
    }

    bool parse_literal(std::string_view word) {
        for (char expected : word) {
            if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
            if (s_[i_] != expected) return fail_at("expected ident", i_);
            ++i_;
        }
        return true;
    }

    bool parse_array(Value& out, std::size_t depth) {
        // Depth is checked before the bracket is consumed, so the error points at the bracket.
        if (depth >= kMaxDepth) return fail_at("recursion limit exceeded", i_);
        ++i_;
        Array items;
        skip_ws();
        if (i_ >= s_.size()) return fail_eof("EOF while parsing a list");
        if (s_[i_] == ']') {
            ++i_;
            out = Value(std::move(items));
            return true;
        }
        while (true) {
            Value item;
            if (!parse_value(item, depth + 1)) return false;
            items.push_back(std::move(item));
            skip_ws();
            if (i_ >= s_.size()) return fail_eof("EOF while parsing a list");
            char c = s_[i_];
            if (c == ']') {
                ++i_;
                break;
            }
            if (c != ',') return fail_at("expected `,` or `]`", i_);
            ++i_;
            skip_ws();
            // A comma directly before ] is an error; any other next character is left for
            // parse_value, which also reports end of input.
            if (i_ < s_.size() && s_[i_] == ']') return fail_at("trailing comma", i_);
        }
        out = Value(std::move(items));
        return true;
    }

    bool parse_object(Value& out, std::size_t depth) {
        if (depth >= kMaxDepth) return fail_at("recursion limit exceeded", i_);
        ++i_;
        Object members;
        skip_ws();
        if (i_ >= s_.size()) return fail_eof("EOF while parsing an object");
        if (s_[i_] == '}') {
            ++i_;
            out = Value(std::move(members));
            return true;
        }
        while (true) {
            // On the first pass the empty-input check above guarantees a byte here; on later
            // passes the check after the comma does.
            if (s_[i_] != '"') return fail_at("key must be a string", i_);
            Member m;
            if (!parse_string(m.key)) return false;
            // The key's end is the column of its closing quote.
            m.key_end = pos_after(i_ - 1);
            skip_ws();
            if (i_ >= s_.size()) return fail_eof("EOF while parsing an object");
            if (s_[i_] != ':') return fail_at("expected `:`", i_);
            ++i_;
            if (!parse_value(m.value, depth + 1)) return false;
            members.push_back(std::move(m));
            skip_ws();
            if (i_ >= s_.size()) return fail_eof("EOF while parsing an object");
            char c = s_[i_];
            if (c == '}') {
                ++i_;
                break;
            }
            if (c != ',') return fail_at("expected `,` or `}`", i_);
            ++i_;
            skip_ws();
            // End of input after a comma is reported as a missing value, in serde_json's wording.
            if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
            if (s_[i_] == '}') return fail_at("trailing comma", i_);
        }
        out = Value(std::move(members));
        return true;
    }

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Reads the four hex digits after "\u"; i_ is at the first digit.
    bool parse_hex4(std::uint32_t& code) {
        // E.g. the digits "00e9" give 0xE9.
        code = 0;
        for (int k = 0; k < 4; ++k) {
            if (i_ >= s_.size()) return fail_eof("EOF while parsing a string");
            int d = hex_digit(s_[i_]);
            if (d < 0) return fail_at("invalid escape", i_);
            code = code * 16 + static_cast<std::uint32_t>(d);
            ++i_;
        }
        return true;
    }

    // E.g. 0xE9 is under 0x800, so it becomes the two bytes 0xC3 0xA9.
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    bool parse_escape(std::string& out) {
        // i_ is at the character after the backslash.
        if (i_ >= s_.size()) return fail_eof("EOF while parsing a string");
        char c = s_[i_];
        switch (c) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                ++i_;
                std::uint32_t cp = 0;
                if (!parse_hex4(cp)) return false;
                // A low surrogate with no high surrogate before it; the error points at the last
                // hex digit.
                if (cp >= 0xDC00 && cp <= 0xDFFF)
                    return fail_at("lone leading surrogate in hex escape", i_ - 1);
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (i_ >= s_.size()) return fail_eof("EOF while parsing a string");
                    if (s_[i_] != '\\') return fail_at("unexpected end of hex escape", i_);
                    ++i_;
                    if (i_ >= s_.size()) return fail_eof("EOF while parsing a string");
                    if (s_[i_] != 'u') return fail_at("unexpected end of hex escape", i_);
                    ++i_;
                    std::uint32_t low = 0;
                    if (!parse_hex4(low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF)
                        return fail_at("lone leading surrogate in hex escape", i_ - 1);
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
                // Returns early because parse_hex4 has already moved past the digits; the ++i_
                // below is for the one-character escapes.
                return true;
            }
            default:
                return fail_at("invalid escape", i_);
        }
        ++i_;
        return true;
    }

    bool parse_string(std::string& out) {
        ++i_;  // opening quote
        while (true) {
            std::size_t run = i_;
            while (i_ < s_.size()) {
                unsigned char c = static_cast<unsigned char>(s_[i_]);
                // Plain ASCII runs are copied in one piece; the scan stops at a quote, a
                // backslash, a control byte or a non-ASCII byte.
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++i_;
            }
            out.append(s_.substr(run, i_ - run));
            if (i_ >= s_.size()) return fail_eof("EOF while parsing a string");
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c == '\\') {
                ++i_;
                if (!parse_escape(out)) return false;
            } else if (c < 0x20) {
                return fail_at("control character (\\u0000-\\u001F) found while parsing a string",
                               i_);
            } else {
                // A non-ASCII byte must start a valid UTF-8 sequence, whose bytes are copied
                // unchanged; a length of 0 marks an invalid sequence.
                std::size_t n = text::utf8_sequence_length(s_, i_);
                if (n == 0) return fail_at("invalid unicode code point", i_);
                out.append(s_.substr(i_, n));
                i_ += n;
            }
        }
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    bool parse_number(Value& out) {
        std::size_t start = i_;
        bool negative = false;
        if (s_[i_] == '-') {
            negative = true;
            ++i_;
        }
        auto need_digit = [&]() {
            if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
            if (!is_digit(s_[i_])) return fail_at("invalid number", i_);
            return true;
        };
        if (!need_digit()) return false;
        std::size_t int_start = i_;
        if (s_[i_] == '0') {
            ++i_;
            // A leading zero may not be followed by another digit, so "01" is invalid while "0.1"
            // is not.
            if (i_ < s_.size() && is_digit(s_[i_])) return fail_at("invalid number", i_);
        } else {
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        }
        std::size_t int_end = i_;
        bool is_float = false;
        std::size_t frac_start = i_, frac_end = i_;
        if (i_ < s_.size() && s_[i_] == '.') {
            is_float = true;
            ++i_;
            if (!need_digit()) return false;
            frac_start = i_;
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
            frac_end = i_;
        }
        long long exponent = 0;
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            is_float = true;
            ++i_;
            bool exp_negative = false;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) {
                exp_negative = s_[i_] == '-';
                ++i_;
            }
            if (!need_digit()) return false;
            while (i_ < s_.size() && is_digit(s_[i_])) {
                // The exponent stops growing past 100000 so it cannot overflow; it is only used
                // below to tell overflow from underflow.
                if (exponent < 100000) exponent = exponent * 10 + (s_[i_] - '0');
                ++i_;
            }
            if (exp_negative) exponent = -exponent;
        }
        const char* first = s_.data() + start;
        const char* last = s_.data() + i_;
        if (!is_float) {
            // An integer that fits 64 bits stays an integer; a larger one
            // becomes a float.
            std::uint64_t magnitude = 0;
            auto r = std::from_chars(s_.data() + int_start, s_.data() + int_end, magnitude);
            if (r.ec == std::errc()) {
                if (!negative) {
                    out = Value(magnitude);
                    return true;
                }
                if (magnitude == 0) {
                    out = Value(std::uint64_t{0});
                    return true;
                }
                // "-0" becomes unsigned 0. A magnitude up to INT64_MAX + 1 is negated in unsigned
                // arithmetic, so "-9223372036854775808" gives INT64_MIN. Larger magnitudes, or
                // ones too big for u64, fall through to the double path.
                if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                    out = Value(static_cast<std::int64_t>(0 - magnitude));
                    return true;
                }
            }
        }
        double d = 0;
        // The whole text, sign included, is read as a double.
        auto r = std::from_chars(first, last, d);
        if (r.ec == std::errc::result_out_of_range) {
            // Overflow is an error; underflow reads as zero.
            long long magnitude10 = exponent;
            std::size_t k = int_start;
            while (k < int_end && s_[k] == '0') ++k;
            if (k < int_end) {
                magnitude10 += static_cast<long long>(int_end - k);
            } else {
                std::size_t z = frac_start;
                while (z < frac_end && s_[z] == '0') ++z;
                magnitude10 -= static_cast<long long>(z - frac_start);
            }
            if (magnitude10 > 0) return fail("number out of range", pos_after(i_ - 1));
            // The sign of an underflowed value is kept.
            d = negative ? -0.0 : 0.0;
        } else if (r.ec != std::errc() || r.ptr != last) {
            // Any other failure, or text left unread, is reported at the number's first byte.
            return fail_at("invalid number", start);
        }
        out = Value(d);
        return true;
    }
};

}  // namespace

std::expected<Value, Error> parse(std::string_view text) {
    return Parser(text).parse_document();
}

}  // namespace ambrix_core::json
