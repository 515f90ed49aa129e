#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "config/config.hpp"

namespace ambrix_agent::enroll {

// The settings of the cloud side and of an enrollment, derived from the
// configuration (the service's shipper::Config).
struct Settings {
    std::string cloud_url{};
    std::filesystem::path identity_path{};
    std::string hostname{};
    std::string agent_version{};
    std::optional<std::string> enroll_code{};  // secret
    std::optional<std::string> command_signing_public_key{};
    config::SourceKind source = config::SourceKind::Unset;
    std::uint8_t platform = 0;
    std::uint8_t arch = 0;

    friend bool operator==(const Settings&, const Settings&) = default;

    // `cloud_url`, when given, replaces the configured address; the code is
    // kept as given. Never fails.
    static Settings from_agent_config(const config::AgentConfig& cfg,
                                      std::optional<std::string> enroll_code,
                                      std::optional<std::string> cloud_url);
};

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
