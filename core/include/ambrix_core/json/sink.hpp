#pragma once

// Output sinks of the typed encoder: JSON text (compact or pretty) and generic
// values. Internal to the JSON core; wire types never use them directly.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ambrix_core/json/value.hpp"

namespace ambrix_core::json::detail {

class TextSink {
  public:
    explicit TextSink(bool pretty = false) : pretty_(pretty) {}

    void null();
    void boolean(bool b);
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    void f64(double v);  // non-finite as null
    void string(std::string_view s);
    void begin_object();
    void key(std::string_view k);
    void end_object();
    void begin_array();
    void end_array();
    // A generic value: objects in ascending key order, last duplicate wins.
    void value(const Value& v);

    std::string take() { return std::move(out_); }

  private:
    struct Level {
        bool array;
        bool empty;
    };
    void before_value();
    void newline_indent();

    std::string out_;
    bool pretty_;
    std::vector<Level> stack_;
};

class ValueSink {
  public:
    void null() { put(Value(nullptr)); }
    void boolean(bool b) { put(Value(b)); }
    void u64(std::uint64_t v) { put(Value(v)); }
    void i64(std::int64_t v) { put(Value(v)); }
    void f64(double v);
    void string(std::string_view s) { put(Value(s)); }
    void begin_object() { stack_.push_back(Value::object()); }
    void key(std::string_view k) { keys_.emplace_back(k); }
    void end_object() { close(); }
    void begin_array() { stack_.push_back(Value::array()); }
    void end_array() { close(); }
    void value(const Value& v) { put(v); }

    Value take() { return std::move(result_); }

  private:
    void put(Value v);
    void close();

    std::vector<Value> stack_;
    std::vector<std::string> keys_;
    Value result_;
};

// An object's members as the writers see them: ascending byte order of keys,
// the last of equal keys.
std::vector<const Member*> written_members(const Object& object);

// JSON string escaping: quote, backslash, \b \f \n \r \t, other controls as
// \u00xx; everything else, non-ASCII included, as UTF-8. Invalid UTF-8 is
// written as U+FFFD, so the text is always valid JSON.
void append_quoted(std::string& out, std::string_view s);
// Debug texts: Rust-style quoting and float layout.
void append_debug_string(std::string& out, std::string_view s);
void append_debug_float(std::string& out, double v);

}  // namespace ambrix_core::json::detail
