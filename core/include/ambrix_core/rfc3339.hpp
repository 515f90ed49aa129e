#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "ambrix_core/error.hpp"

namespace ambrix_core::rfc3339 {

// UTC with whole seconds (rounded down) and "Z": "2026-01-02T03:04:05Z".
std::string format(std::chrono::system_clock::time_point t);
// The same from Unix seconds; values outside the years 0000 to 9999 are
// clamped to the first or last second of that range.
std::string format_unix(std::int64_t unix_seconds);

// "YYYY-MM-DDTHH:MM:SS", an optional fraction of any length (kept to the
// nanosecond, further digits dropped), then "Z" or "+hh:mm"/"-hh:mm"; "T" and
// "Z" may be lower case. Second 60 (a leap second) reads as the instant one
// second after :59. Anything else, an impossible date or time or an instant
// the clock cannot hold is refused.
Result<std::chrono::system_clock::time_point> parse(std::string_view text);

}  // namespace ambrix_core::rfc3339
