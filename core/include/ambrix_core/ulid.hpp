#pragma once

#include <chrono>
#include <string>

namespace ambrix_core::ulid {

// A fresh ULID: 26 Crockford base32 characters, the first 10 the
// millisecond Unix time, the other 16 holding 80 random bits.
std::string generate();

// The same with a given time; times before 1970 or past the 48-bit range are
// clamped to it.
std::string generate(std::chrono::system_clock::time_point at);

}  // namespace ambrix_core::ulid
