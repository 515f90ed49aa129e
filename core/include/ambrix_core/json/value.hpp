#pragma once

// Generic JSON values: a strict reader, compact and pretty writers and the one
// float formatter every writer shares.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ambrix_core/json/error.hpp"

namespace ambrix_core::json {

class Value;
struct Member;

using Array = std::vector<Value>;
// Members in the order they were read or added; duplicate keys are kept.
using Object = std::vector<Member>;

enum class Kind : std::uint8_t { null, boolean, integer, floating, string, array, object };

class Value {
  public:
    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : data_(b) {}
    template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
        Value(I i) {
        if constexpr (std::is_signed_v<I>) {
            if (i < 0) {
                data_ = static_cast<std::int64_t>(i);
                return;
            }
        }
        data_ = static_cast<std::uint64_t>(i);
    }
    Value(double d) : data_(d) {}
    Value(const char* s) : data_(std::string(s)) {}
    // Other pointers would silently become booleans.
    Value(const void*) = delete;
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(Array a) : data_(std::move(a)) {}
    Value(Object o) : data_(std::move(o)) {}

    static Value array() { return Value(Array{}); }
    static Value object() { return Value(Object{}); }

    Kind kind() const;
    bool is_null() const { return kind() == Kind::null; }
    bool is_bool() const { return kind() == Kind::boolean; }
    bool is_integer() const { return kind() == Kind::integer; }
    bool is_float() const { return kind() == Kind::floating; }
    bool is_number() const { return is_integer() || is_float(); }
    bool is_string() const { return kind() == Kind::string; }
    bool is_array() const { return kind() == Kind::array; }
    bool is_object() const { return kind() == Kind::object; }

    // Typed access; empty/null when the value is of another kind or out of range.
    std::optional<bool> as_bool() const;
    std::optional<std::uint64_t> as_u64() const;  // integers from 0 to 2^64-1
    std::optional<std::int64_t> as_i64() const;   // integers from -2^63 to 2^63-1
    std::optional<double> as_f64() const;         // any number
    const std::string* as_string() const;
    const Array* as_array() const;
    Array* as_array();
    const Object* as_object() const;
    Object* as_object();

    // Object members by key; the last of duplicate keys wins, as in the writers.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // Sets a member of an object, replacing every earlier member with that key.
    // Does nothing on a value that is not an object.
    void set(std::string key, Value value);
    // Removes every member with that key; false when there was none.
    bool erase(std::string_view key);

    // Where the value stood in the text it was read from (line 0 when it was
    // built in code): `begin` is its first character, `end` its last.
    Pos begin() const { return begin_; }
    Pos end() const { return end_; }
    void set_position(Pos begin, Pos end) {
        begin_ = begin;
        end_ = end;
    }

    // Equality of what the writers produce: positions are ignored, and objects
    // compare by their keys in byte order, the last of duplicates counting.
    friend bool operator==(const Value& a, const Value& b);

  private:
    // Non-negative integers are kept as u64, negative ones as i64.
    std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array,
                 Object>
        data_{nullptr};
    Pos begin_{};
    Pos end_{};
};

struct Member {
    std::string key;
    Value value;
    Pos key_end{};  // last character of the key, when read from text
    friend bool operator==(const Member& a, const Member& b) {
        return a.key == b.key && a.value == b.value;
    }
};

// Reads exactly one JSON value (RFC 8259) surrounded by optional white space.
// Errors carry serde_json's wording and the position of the fault.
std::expected<Value, Error> parse(std::string_view text);

// Nesting deeper than this fails with "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 128;

// Generic objects are written with their keys in ascending byte order; of
// duplicate keys only the last is written. Non-finite floats are written as null.
std::string write_compact(const Value& value);
// Two-space indent, "key": value, empty containers as {} and [], no final newline.
std::string write_pretty(const Value& value);

// Shortest round-trip digits of a finite double, in fixed notation when the
// decimal exponent lies in -5..15 ("0.00001", "1.5", "100.0") and otherwise as
// "1e+16" / "1.5e-7"; zero is "0.0" or "-0.0". Non-finite values give "null".
std::string format_float(double value);

}  // namespace ambrix_core::json
