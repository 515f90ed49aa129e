#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ambrix_driver {

// Puts a backslash before every '#', '\' and '"'. The result holds at most
// `limit` characters: encoding stops before a character (with its backslash)
// that would not fit.
std::string conf_encode(std::string_view text, std::size_t limit = 255);

}  // namespace ambrix_driver
