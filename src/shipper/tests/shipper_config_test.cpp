/*
 * Checks that the shipper's Config and the enroll context are built from an agent configuration.
 * `from_agent_config` copies the cloud settings and then applies an optional enroll code and an
 * optional cloud URL override, while `enroll_context` also carries the given config file path.
 */
#include <gtest/gtest.h>

#include "shipper/config.hpp"

namespace ambrix_agent::shipper {
namespace {

config::AgentConfig sample_config() {
    config::AgentConfig cfg;
    cfg.cloud_url = "https://cloud.example.com";
    cfg.identity_path = "/var/lib/ambrix/identity.json";
    cfg.hostname = "rack-7";
    cfg.command_signing_public_key = "cHVia2V5";
    cfg.source = config::SourceKind::Snmp;
    return cfg;
}

TEST(ShipperConfig, DerivesTheCloudSettingsFromTheConfiguration) {
    // With both overrides absent, `enroll_code` stays empty and the configured cloud URL is kept.
    Config plain = Config::from_agent_config(sample_config(), std::nullopt, std::nullopt);
    Config want{"https://cloud.example.com",
                "/var/lib/ambrix/identity.json",
                "rack-7",
                "0.4.3",
                std::nullopt,
                "cHVia2V5",
                config::SourceKind::Snmp,
                2,
                1};
    EXPECT_EQ(plain, want);

    // Only the cloud URL and the enroll code change, so the test reuses `want` with just those two
    // fields set.
    Config overridden = Config::from_agent_config(sample_config(), std::string("CODE9"),
                                                  std::string("https://other.example.com"));
    want.cloud_url = "https://other.example.com";
    want.enroll_code = "CODE9";
    EXPECT_EQ(overridden, want);
}

TEST(ShipperConfig, EnrollContextCarriesTheRunningConfiguration) {
    auto ctx = enroll_context(sample_config(), "/etc/ambrix/config.json");
    EXPECT_EQ(ctx, (enroll::EnrollContext{"/var/lib/ambrix/identity.json",
                                          "/etc/ambrix/config.json", "https://cloud.example.com",
                                          "rack-7", "0.4.3", 2, 1, config::SourceKind::Snmp}));

    config::AgentConfig unnamed;  // no configured host name: the system's
    // The comparison is against the same `resolved_hostname()` call rather than a fixed name,
    // because the result depends on the machine running the test.
    EXPECT_EQ(enroll_context(unnamed, "c.json").hostname, unnamed.resolved_hostname());
}

}  // namespace
}  // namespace ambrix_agent::shipper
