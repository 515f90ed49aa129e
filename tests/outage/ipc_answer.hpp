#pragma once

// A shutdown answer sent through the protocol library's one-shot client, as a
// local program other than the command line would send it.

#include <cstdint>
#include <string>

namespace outage {

// "ok", or the failure as text.
std::string send_ignore(std::uint64_t episode);

}  // namespace outage
