#pragma once

#include <cstdint>
#include <string>

namespace ambrix_core::json {

// A position in a JSON text: 1-based line, column counted in bytes from the
// start of the line. Line 0 means "no position" (values built in code).
struct Pos {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    friend bool operator==(const Pos&, const Pos&) = default;
};

// A reading or writing failure. `message` is the bare text, for example
// "missing field `t`" or "invalid type: null, expected u64"; `to_string()`
// appends " at line {} column {}" when the error has a position.
struct Error {
    std::string message;
    Pos pos{};

    bool has_position() const { return pos.line != 0; }
    std::string to_string() const;
    friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace ambrix_core::json
