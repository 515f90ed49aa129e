/*
 * Builds enrollment settings from the agent configuration; the agent version, Linux platform and
 * x86_64 architecture come from constants, not the configuration.
 */
#include "enroll/context.hpp"

#include <utility>

#include "ambrix_ipc/version.hpp"
#include "model/model.hpp"

namespace ambrix_agent::enroll {

Settings Settings::from_agent_config(const config::AgentConfig& cfg,
                                     std::optional<std::string> enroll_code,
                                     std::optional<std::string> cloud_url) {
    Settings s;
    // A given cloud_url wins over cfg.cloud_url, even when it is an empty string.
    s.cloud_url = cloud_url ? std::move(*cloud_url) : cfg.cloud_url;
    s.identity_path = cfg.identity_path;
    s.hostname = cfg.resolved_hostname();
    s.agent_version = std::string(ambrix_ipc::kAgentVersion);
    s.enroll_code = std::move(enroll_code);
    s.command_signing_public_key = cfg.command_signing_public_key;
    s.source = cfg.source;
    s.platform = model::kPlatformLinux;
    s.arch = model::kArchX86_64;
    return s;
}

}  // namespace ambrix_agent::enroll
