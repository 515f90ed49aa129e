#pragma once

// The cloud-side settings of the service and of an enrollment, derived from
// the configuration.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "enroll/context.hpp"

namespace ambrix_agent::shipper {

struct Config {
    std::string cloud_url{};
    std::filesystem::path identity_path{};
    std::string hostname{};
    std::string agent_version{};
    std::optional<std::string> enroll_code{};  // secret
    std::optional<std::string> command_signing_public_key{};
    config::SourceKind source = config::SourceKind::Unset;
    std::uint8_t platform = 0;
    std::uint8_t arch = 0;

    friend bool operator==(const Config&, const Config&) = default;

    // `cloud_url`, when given, replaces the configured address; the code is
    // kept as given. Never fails.
    static Config from_agent_config(const config::AgentConfig& cfg,
                                    std::optional<std::string> enroll_code,
                                    std::optional<std::string> cloud_url);
};

// The context the local endpoint enrolls with: the running configuration and
// the path of the file it was loaded from. Never fails.
enroll::EnrollContext enroll_context(const config::AgentConfig& cfg,
                                     const std::filesystem::path& config_path);

}  // namespace ambrix_agent::shipper
