#pragma once

// Typed encoding, decoding and debug texts, driven by the declarations of
// describe.hpp. Supported member types: bool, every integer type (not char),
// double, std::string, std::filesystem::path, std::optional<T>,
// std::vector<T>, std::map<std::string, T>, Value and described types.

#include <expected>
#include <string>
#include <string_view>

#include "ambrix_core/json/describe.hpp"
#include "ambrix_core/json/error.hpp"
#include "ambrix_core/json/value.hpp"

namespace ambrix_core::json {

// Reads one JSON value from text, then the typed value from it. Errors carry
// the position of the fault: local wire lines report `error.message`, the
// configuration file and cloud bodies `error.to_string()`
// ("... at line {} column {}").
template <class T>
std::expected<T, Error> decode(std::string_view text);

// The same rules from an already parsed value; errors carry the position the
// value remembers (none for values built in code).
template <class T>
std::expected<T, Error> from_value(const Value& value);

// Compact text, records in declaration order, a tagged union's "t" first.
// Fails only for a path that is not valid UTF-8 or a failing custom codec.
template <class T>
std::expected<std::string, Error> encode(const T& value);

// Pretty text with the same layout as write_pretty, keys in declaration order.
template <class T>
std::expected<std::string, Error> encode_pretty(const T& value);

// The generic value holding the same keys and values as the compact text.
template <class T>
std::expected<Value, Error> to_value(const T& value);

// Rust-like debug text: "Name { a: 1, b: \"x\", c: None }", unit variants by
// name, Some(..)/None, [..] for lists, secrets as <redacted>.
template <class T>
std::string debug(const T& value);

// A numeric enumeration from its number, failing "unknown {Type}: {n}".
template <class E>
std::expected<E, Error> enum_from_number(std::underlying_type_t<E> number);

// The written name of a string enumeration member.
template <class E>
std::string_view enum_wire_name(E value);

}  // namespace ambrix_core::json

#include "ambrix_core/json/codec_impl.hpp"
