#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "config/config.hpp"

namespace ambrix_agent::enroll {

// What an enrollment through the local endpoint needs of the configuration
// the service runs with (built by shipper::enroll_context).
struct EnrollContext {
    std::filesystem::path identity_path{};
    std::filesystem::path config_path{};
    std::string cloud_url{};  // the configured address
    std::string hostname{};
    std::string agent_version{};
    std::uint8_t platform = 0;
    std::uint8_t arch = 0;
    config::SourceKind source = config::SourceKind::Unset;

    friend bool operator==(const EnrollContext&, const EnrollContext&) = default;
};

}  // namespace ambrix_agent::enroll
