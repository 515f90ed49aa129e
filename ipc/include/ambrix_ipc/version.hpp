#pragma once

#include <string_view>

namespace ambrix_ipc {

// The agent's version: printed by the command line, reported on the local
// endpoint and sent to the cloud.
inline constexpr std::string_view kAgentVersion = "0.4.3";

// Version of the local endpoint protocol.
inline constexpr unsigned kProtocolVersion = 1;

}  // namespace ambrix_ipc
