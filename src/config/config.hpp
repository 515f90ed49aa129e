#pragma once

// The agent's configuration: the records held in config.json, their defaults
// and JSON form, loading with the UPS_ environment overrides, the resolved
// defaults and the SNMP checks. Merge-writes of the file are in persist.hpp.
//
// Every record here is described for the JSON core, so json::decode,
// json::from_value, json::encode and json::to_value work on them directly:
//   json::decode<AgentConfig>(text)             the file's reader
//   json::decode<std::vector<SnmpTarget>>(text) the UPS_SNMP_TARGETS reader
//   json::encode(cfg)                           the compact writer
// Errors of the reader are json::Error (to_string() adds the position).

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrix_core/error.hpp"
#include "ambrix_core/json/json.hpp"
#include "ambrix_ipc/brand.hpp"
#include "shutdown/decision.hpp"

namespace ambrix_agent::config {

namespace json = ambrix_core::json;
using ambrix_core::Error;
using ambrix_core::Result;

// ---------------------------------------------------------------- enumerations

enum class SourceKind : std::uint8_t { Unset, Mock, Usb, Snmp };
enum class SnmpVersion : std::uint8_t { V2c, V3 };
enum class SnmpSecurityLevel : std::uint8_t { NoAuthNoPriv, AuthNoPriv, AuthPriv };
enum class SnmpAuthProto : std::uint8_t { Md5, Sha, Sha256 };
enum class SnmpPrivProto : std::uint8_t { Des, Aes };

constexpr auto json_type(json::of<SourceKind>) {
    return json::string_enum<SourceKind>("SourceKind", {{SourceKind::Unset, "unset", "Unset"},
                                                        {SourceKind::Mock, "mock", "Mock"},
                                                        {SourceKind::Usb, "usb", "Usb"},
                                                        {SourceKind::Snmp, "snmp", "Snmp"}});
}
constexpr auto json_type(json::of<SnmpVersion>) {
    return json::string_enum<SnmpVersion>(
        "SnmpVersion",
        {{SnmpVersion::V2c, "2c", "V2c", {"2", "v2c"}}, {SnmpVersion::V3, "3", "V3", {"v3"}}});
}
constexpr auto json_type(json::of<SnmpSecurityLevel>) {
    return json::string_enum<SnmpSecurityLevel>(
        "SnmpSecurityLevel",
        {{SnmpSecurityLevel::NoAuthNoPriv, "noauthnopriv", "NoAuthNoPriv", {"no_auth_no_priv"}},
         {SnmpSecurityLevel::AuthNoPriv, "authnopriv", "AuthNoPriv", {"auth_no_priv"}},
         {SnmpSecurityLevel::AuthPriv, "authpriv", "AuthPriv", {"auth_priv"}}});
}
constexpr auto json_type(json::of<SnmpAuthProto>) {
    return json::string_enum<SnmpAuthProto>("SnmpAuthProto",
                                            {{SnmpAuthProto::Md5, "md5", "Md5"},
                                             {SnmpAuthProto::Sha, "sha", "Sha"},
                                             {SnmpAuthProto::Sha256, "sha256", "Sha256"}});
}
constexpr auto json_type(json::of<SnmpPrivProto>) {
    return json::string_enum<SnmpPrivProto>(
        "SnmpPrivProto", {{SnmpPrivProto::Des, "des", "Des"}, {SnmpPrivProto::Aes, "aes", "Aes"}});
}

// The written name: "unset", "mock", "usb" or "snmp".
std::string_view name_of(SourceKind kind);

// The source named by an environment value: trimmed, ASCII case ignored,
// one of "unset", "mock", "usb", "snmp"; anything else gives none.
std::optional<SourceKind> parse_source_kind(std::string_view text);

// The values the command line's --source offers, in order, with their help.
struct SourceKindValue {
    SourceKind kind;
    std::string_view name;
    std::string_view help;
};
inline constexpr std::array<SourceKindValue, 3> kSourceKindCliValues{{
    {SourceKind::Mock, "mock", "Hardware-free simulator, for demos"},
    {SourceKind::Usb, "usb", "USB (HID) UPS attached to this machine"},
    {SourceKind::Snmp, "snmp", "Networked UPS polled over SNMP"},
}};

// ---------------------------------------------------------------- records

// SNMPv3 user-based security settings of a target. The keys are secrets.
struct SnmpV3 {
    std::string user;
    SnmpSecurityLevel security_level = SnmpSecurityLevel::NoAuthNoPriv;
    std::optional<SnmpAuthProto> auth_proto;
    std::optional<std::string> auth_key;
    std::optional<SnmpPrivProto> priv_proto;
    std::optional<std::string> priv_key;

    friend bool operator==(const SnmpV3&, const SnmpV3&) = default;

    static constexpr auto json_type() {
        return json::record<SnmpV3>(
            "SnmpV3", json::field("user", &SnmpV3::user),
            json::field("security_level", &SnmpV3::security_level).or_default(),
            json::field("auth_proto", &SnmpV3::auth_proto),
            json::field("auth_key", &SnmpV3::auth_key).redacted(),
            json::field("priv_proto", &SnmpV3::priv_proto),
            json::field("priv_key", &SnmpV3::priv_key).redacted());
    }
};

// One SNMP agent to poll. The community is a secret.
struct SnmpTarget {
    std::string host;
    std::uint16_t port = 161;
    SnmpVersion version = SnmpVersion::V2c;
    std::optional<std::string> community;
    std::optional<SnmpV3> v3;
    std::optional<std::string> name;

    friend bool operator==(const SnmpTarget&, const SnmpTarget&) = default;

    static constexpr auto json_type() {
        return json::record<SnmpTarget>("SnmpTarget", json::field("host", &SnmpTarget::host),
                                        json::field("port", &SnmpTarget::port).or_default(),
                                        json::field("version", &SnmpTarget::version).or_default(),
                                        json::field("community", &SnmpTarget::community).redacted(),
                                        json::field("v3", &SnmpTarget::v3),
                                        json::field("name", &SnmpTarget::name));
    }
};

// Sent to a target that configures no community, unless the SNMP section
// names another.
inline constexpr std::string_view kDefaultCommunity = "gorvin";

struct SnmpConfig {
    std::vector<SnmpTarget> targets;
    // The community of targets without one; none means kDefaultCommunity. A
    // secret, like the targets' own. Left out of the written text when none,
    // so files and fingerprints without it stay as they were.
    std::optional<std::string> default_community;

    friend bool operator==(const SnmpConfig&, const SnmpConfig&) = default;

    // An empty list fails; otherwise validate_targets().
    Result<void> validate() const;
    // The per-target checks a start makes, in list order; the first failure is
    // returned. The port and what the host holds are not looked at.
    Result<void> validate_targets() const;
    // What an edit must pass: validate_targets() with, per target, the rules of
    // check_values() after the host check.
    Result<void> validate_edited_targets() const;
    // Only what no source may hold: a host with a NUL character, port 0.
    Result<void> check_values() const;

    // default_community, else kDefaultCommunity.
    std::string resolved_default_community() const;
    // The target's community (an empty one stays empty), else
    // resolved_default_community().
    std::string community_for(const SnmpTarget& target) const;

    static constexpr auto json_type() {
        return json::record<SnmpConfig>(
                   "SnmpConfig", json::field("targets", &SnmpConfig::targets),
                   json::field("default_community", &SnmpConfig::default_community)
                       .redacted()
                       .omit_if_none())
            .defaults();
    }
};

// Why no source can ever read `target` (a host with a NUL character, port 0),
// or none. The SNMP source leaves such a target out; edits refuse it.
std::optional<std::string> never_readable(const SnmpTarget& target);

// Looks up one environment variable: its value, or none when it is unset or
// not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment as an EnvLookup.
EnvLookup process_env();

using shutdown::decide::ShutdownSettings;

struct AgentConfig {
    std::string cloud_url;
    std::filesystem::path identity_path = "/etc/ambrix/identity.json";
    SourceKind source = SourceKind::Unset;
    std::string log_level = "info";
    std::optional<std::filesystem::path> log_dir;
    std::optional<std::string> hostname;
    std::optional<std::string> command_signing_public_key;
    std::optional<std::filesystem::path> buffer_path;
    std::uint64_t max_events = 10000;
    std::uint64_t max_samples = 5000;
    bool ipc_enabled = true;
    std::optional<std::filesystem::path> ipc_socket_path;
    SnmpConfig snmp;
    std::optional<ambrix_ipc::branding::Brand> branding;
    ShutdownSettings shutdown;

    friend bool operator==(const AgentConfig&, const AgentConfig&) = default;

    // Loads `path` (default platform_config_path()) and applies the process
    // environment. A file whose status cannot be queried gives the defaults.
    static Result<AgentConfig> load(const std::optional<std::filesystem::path>& path);
    // The same with any environment lookup.
    static Result<AgentConfig> load_with_env(const std::optional<std::filesystem::path>& path,
                                             const EnvLookup& env);

    // Refuses values that would corrupt the file, a log line or an answer:
    // check_values() of the SNMP section, a mains device id holding a NUL
    // character or a line break. Edits run it; a load only warns of such a
    // mains device id (a file that started before still starts).
    Result<void> check_values() const;

    // log_dir, else "/var/log/ambrix".
    std::filesystem::path resolved_log_dir() const;
    // buffer_path, else "/etc/ambrix/buffer.db".
    std::filesystem::path resolved_buffer_path() const;
    // hostname unchanged, else the kernel's node name (lossy UTF-8, trimmed),
    // else "unknown".
    std::string resolved_hostname() const;

    // Merge-writes `cloud_url` and `source` into the file (persist_merge).
    static Result<void> persist_enrollment(const std::filesystem::path& path,
                                           std::string_view cloud_url, SourceKind source);

    static constexpr auto json_type() {
        return json::record<AgentConfig>(
                   "AgentConfig", json::field("cloud_url", &AgentConfig::cloud_url),
                   json::field("identity_path", &AgentConfig::identity_path),
                   json::field("source", &AgentConfig::source),
                   json::field("log_level", &AgentConfig::log_level),
                   json::field("log_dir", &AgentConfig::log_dir),
                   json::field("hostname", &AgentConfig::hostname),
                   json::field("command_signing_public_key",
                               &AgentConfig::command_signing_public_key),
                   json::field("buffer_path", &AgentConfig::buffer_path),
                   json::field("max_events", &AgentConfig::max_events),
                   json::field("max_samples", &AgentConfig::max_samples),
                   json::field("ipc_enabled", &AgentConfig::ipc_enabled),
                   json::field("ipc_socket_path", &AgentConfig::ipc_socket_path),
                   json::field("snmp", &AgentConfig::snmp),
                   json::field("branding", &AgentConfig::branding),
                   json::field("shutdown", &AgentConfig::shutdown))
            .defaults();
    }
};

// "/etc/ambrix/config.json".
std::filesystem::path platform_config_path();

// The largest config.json the loader reads.
inline constexpr std::size_t kMaxConfigFileSize = 1024 * 1024;
// Why a write that would make the file larger than that is refused.
std::string too_large_text();

// What the loader makes of `text` as the content of the file at `path` (after
// read_config_text, so a byte-order mark is not removed), with its refusals
// and their texts: the size cap, UTF-8, the reading rules of the records. No
// environment is applied.
Result<AgentConfig> decode_config_file(std::string_view text, const std::filesystem::path& path);

// The checks a start makes of the configuration loaded from `path` beyond the
// loader's: with the snmp source, SnmpConfig::validate() under "invalid SNMP
// config". A mains device id that edits refuse is only logged as a warning.
Result<void> check_start(const AgentConfig& cfg, const std::filesystem::path& path);

// decode_config_file(), then check_start(): whether the next start accepts a
// file holding `text`.
Result<AgentConfig> check_next_start(std::string_view text, const std::filesystem::path& path);

// The file's text without one leading UTF-8 byte-order mark. Fails with
// "reading config file {path}" over the system's error, also for content
// that is not valid UTF-8.
Result<std::string> read_config_text(const std::filesystem::path& path);

// Applies the UPS_ overrides to `cfg`, in their fixed order. Refused values
// never fail: UPS_SOURCE and UPS_SNMP_TARGETS log a warning, the two caps are
// dropped silently.
void apply_env(AgentConfig& cfg, const EnvLookup& env);

// The host name from a kernel node name: lossy UTF-8, trimmed, "unknown"
// when nothing is left.
std::string hostname_from_node_name(std::string_view node_name);

}  // namespace ambrix_agent::config
