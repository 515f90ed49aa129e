#pragma once

// The cloud-side settings of the service and of an enrollment, derived from
// the configuration.

#include <filesystem>

#include "config/config.hpp"
#include "enroll/context.hpp"

namespace ambrix_agent::shipper {

// The enrollment reads the same settings, so they live beside it.
using Config = enroll::Settings;

// The context the local endpoint enrolls with: the running configuration and
// the path of the file it was loaded from. Never fails.
enroll::EnrollContext enroll_context(const config::AgentConfig& cfg,
                                     const std::filesystem::path& config_path);

}  // namespace ambrix_agent::shipper
