/*
 * Builds an enrollment context by deriving the same Settings the shipper uses from the agent
 * configuration, then copying the fields enrollment needs next to the configuration file's path.
 */
#include "shipper/config.hpp"

namespace ambrix_agent::shipper {

enroll::EnrollContext enroll_context(const config::AgentConfig& cfg,
                                     const std::filesystem::path& config_path) {
    // Both optional arguments are left empty, so only the configuration feeds the settings.
    Config c = Config::from_agent_config(cfg, std::nullopt, std::nullopt);
    // Brace initialization is positional, so this order must match EnrollContext's member order.
    return enroll::EnrollContext{c.identity_path, config_path, c.cloud_url, c.hostname,
                                 c.agent_version, c.platform,  c.arch,      c.source};
}

}  // namespace ambrix_agent::shipper
