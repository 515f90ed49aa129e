#include "shipper/config.hpp"

#include <utility>

#include "ambrix_ipc/version.hpp"
#include "model/model.hpp"

namespace ambrix_agent::shipper {

Config Config::from_agent_config(const config::AgentConfig& cfg,
                                 std::optional<std::string> enroll_code,
                                 std::optional<std::string> cloud_url) {
    Config c;
    c.cloud_url = cloud_url ? std::move(*cloud_url) : cfg.cloud_url;
    c.identity_path = cfg.identity_path;
    c.hostname = cfg.resolved_hostname();
    c.agent_version = std::string(ambrix_ipc::kAgentVersion);
    c.enroll_code = std::move(enroll_code);
    c.command_signing_public_key = cfg.command_signing_public_key;
    c.source = cfg.source;
    c.platform = model::kPlatformLinux;
    c.arch = model::kArchX86_64;
    return c;
}

enroll::EnrollContext enroll_context(const config::AgentConfig& cfg,
                                     const std::filesystem::path& config_path) {
    Config c = Config::from_agent_config(cfg, std::nullopt, std::nullopt);
    return enroll::EnrollContext{c.identity_path, config_path, c.cloud_url, c.hostname,
                                 c.agent_version, c.platform,  c.arch,      c.source};
}

}  // namespace ambrix_agent::shipper
