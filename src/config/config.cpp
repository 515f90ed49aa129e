/*
 * Loads and checks the agent's configuration. load_with_env reads the file if it exists
 * (read_config_text, then decode_config_file) and then applies the UPS_ environment overrides
 * through apply_env. The SNMP target checks come in two strengths built on check_targets: a start
 * passes values=false, and an edit passes values=true, which adds never_readable per target.
 * check_start and check_next_start repeat what a service start would accept, so a new file's text
 * can be tested before it is written.
 */
#include "config/config.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "ambrix_core/files.hpp"
#include "ambrix_core/log.hpp"
#include "ambrix_core/text.hpp"

namespace ambrix_agent::config {

namespace text = ambrix_core::text;

namespace fs = std::filesystem;
namespace log = ambrix_core::log;

namespace {

constexpr std::string_view kLogTarget = "ambrix_agent::config";
// A UTF-8 byte-order mark; read_config_text drops it only after the UTF-8 check, which it passes.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// One optional "+" and one or more ASCII digits that fit 64 bits; nothing else.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view s) {
    // Only one sign is removed, so "++5" fails on the second '+', and a lone "+" is empty and
    // gives none.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Refuses before multiplying so n never wraps. With n = 1844674407370955161, digit 5 gives
        // the bound 1844674407370955161 and is accepted (the maximum), but digit 6 gives the bound
        // 1844674407370955160 and is refused.
        if (n > (kMax - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

}  // namespace

std::string_view name_of(SourceKind kind) {
    return json::enum_wire_name(kind);
}

std::optional<SourceKind> parse_source_kind(std::string_view text) {
    const auto trimmed = text::trim(text);
    if (trimmed.empty()) return std::nullopt;
    const std::string lower = text::to_ascii_lower(trimmed);
    // Unset is listed too, so "unset" is accepted here although the command line does not offer
    // it. For example, " SNMP " trims and lowercases to "snmp".
    for (const auto kind : {SourceKind::Unset, SourceKind::Mock, SourceKind::Usb, SourceKind::Snmp})
        if (lower == name_of(kind)) return kind;
    return std::nullopt;
}

EnvLookup process_env() {
    return [](std::string_view name) -> std::optional<std::string> {
        const char* v = std::getenv(std::string(name).c_str());
        if (v == nullptr) return std::nullopt;
        std::string value(v);
        // A value that is not valid UTF-8 counts as unset, so the override is skipped rather than
        // failing the load.
        if (!text::is_valid_utf8(value)) return std::nullopt;
        return value;
    };
}

Result<void> SnmpConfig::validate() const {
    if (targets.empty())
        return std::unexpected(
            Error("source=snmp but snmp.targets is empty; configure at least one SNMP target"));
    return validate_targets();
}

std::optional<std::string> never_readable(const SnmpTarget& target) {
    // NUL is checked before the port, so a target with both faults reports only the host.
    if (target.host.find('\0') != std::string::npos) return "host must not contain a NUL character";
    if (target.port == 0) return "port must be between 1 and 65535";
    return std::nullopt;
}

namespace {

std::optional<std::string> target_value_error(const SnmpTarget& t, std::size_t i) {
    auto why = never_readable(t);
    if (!why) return std::nullopt;
    return fmt::format("snmp.targets[{}]: {}", i, *why);
}

bool mains_device_id_unsafe(const ShutdownSettings& s) {
    return s.mains_device_id &&
           s.mains_device_id->find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos;
}

// The start's per-target checks; with `values`, also what no source can read.
Result<void> check_targets(const std::vector<SnmpTarget>& targets, bool values) {
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const auto& t = targets[i];
        if (text::trim(t.host).empty())
            return std::unexpected(Error(fmt::format("snmp.targets[{}]: host is empty", i)));
        if (values)
            if (auto e = target_value_error(t, i)) return std::unexpected(Error(*e));
        // A v2c target needs nothing more. A v3 target is checked for its block, its user, then
        // the keys its level demands.
        if (t.version != SnmpVersion::V3) continue;
        if (!t.v3)
            return std::unexpected(
                Error(fmt::format("snmp.targets[{}]: version 3 requires a `v3` block", i)));
        const auto& v3 = *t.v3;
        if (text::trim(v3.user).empty())
            return std::unexpected(Error(fmt::format("snmp.targets[{}].v3: user is empty", i)));
        const bool needs_auth = v3.security_level == SnmpSecurityLevel::AuthNoPriv ||
                                v3.security_level == SnmpSecurityLevel::AuthPriv;
        // AuthPriv also passes through here, so it needs the auth pair as well as the priv pair
        // checked below.
        if (needs_auth && (!v3.auth_proto || !v3.auth_key))
            return std::unexpected(Error(fmt::format(
                "snmp.targets[{}].v3: security_level requires auth_proto + auth_key", i)));
        if (v3.security_level == SnmpSecurityLevel::AuthPriv && (!v3.priv_proto || !v3.priv_key))
            return std::unexpected(Error(
                fmt::format("snmp.targets[{}].v3: authpriv requires priv_proto + priv_key", i)));
    }
    return {};
}

}  // namespace

Result<void> SnmpConfig::check_values() const {
    for (std::size_t i = 0; i < targets.size(); ++i)
        if (auto e = target_value_error(targets[i], i)) return std::unexpected(Error(*e));
    return {};
}

Result<void> AgentConfig::check_values() const {
    // SNMP target values are checked before the mains id, and the first failure is returned
    // unchanged.
    if (auto checked = snmp.check_values(); !checked) return checked;
    if (mains_device_id_unsafe(shutdown))
        return std::unexpected(
            Error("shutdown.mains_device_id: must not contain a NUL character or a line break"));
    return {};
}

Result<void> SnmpConfig::validate_targets() const {
    return check_targets(targets, false);
}

Result<void> SnmpConfig::validate_edited_targets() const {
    return check_targets(targets, true);
}

std::string SnmpConfig::resolved_default_community() const {
    return default_community ? *default_community : std::string(kDefaultCommunity);
}

std::string SnmpConfig::community_for(const SnmpTarget& target) const {
    // A present but empty community is returned as it is; only an absent one falls back to the
    // default.
    return target.community ? *target.community : resolved_default_community();
}

fs::path platform_config_path() {
    return fs::path("/etc/ambrix") / "config.json";
}

Result<std::string> read_config_text(const fs::path& path) {
    const auto context = fmt::format("reading config file {}", path.string());
    auto content = ambrix_core::files::read_file(path, kMaxConfigFileSize);
    if (!content) {
        const auto& e = content.error();
        // An operating system failure is reported through errno; other failures, such as the size
        // cap, keep their own error under the same context.
        if (e.os_error() != 0) return std::unexpected(Error::from_errno(context, e.os_error()));
        return std::unexpected(std::move(content.error()).context(context));
    }
    if (!text::is_valid_utf8(*content))
        return std::unexpected(Error(context, {"stream did not contain valid UTF-8"}));
    std::string text = std::move(*content);
    if (text.starts_with(kBom)) text.erase(0, kBom.size());
    return text;
}

std::string too_large_text() {
    return fmt::format("the new file would be larger than {} bytes, the most the agent loads",
                       kMaxConfigFileSize);
}

Result<AgentConfig> decode_config_file(std::string_view text, const fs::path& path) {
    const auto context = fmt::format("reading config file {}", path.string());
    // The cap is checked again because callers may pass text that never went through
    // read_config_text.
    if (text.size() > kMaxConfigFileSize)
        return std::unexpected(
            Error(context, {fmt::format("larger than {} bytes", kMaxConfigFileSize)}));
    if (!text::is_valid_utf8(text))
        return std::unexpected(Error(context, {"stream did not contain valid UTF-8"}));
    auto decoded = json::decode<AgentConfig>(text);
    if (!decoded)
        return std::unexpected(Error(fmt::format("parsing config file {} as JSON", path.string()),
                                     {decoded.error().to_string()}));
    return std::move(*decoded);
}

Result<void> check_start(const AgentConfig& cfg, const fs::path& path) {
    // Edits refuse such an id; a file that holds one still starts.
    if (mains_device_id_unsafe(cfg.shutdown))
        log::warn(kLogTarget,
                  "shutdown.mains_device_id holds a NUL character or a line break; every edit of "
                  "the configuration through the endpoint is refused until it is replaced",
                  {{"path", path.string()}});
    // Targets are validated only when SNMP is the chosen source, so an unused SNMP section may
    // hold an empty or incomplete list.
    if (cfg.source == SourceKind::Snmp) {
        if (auto valid = cfg.snmp.validate(); !valid)
            return std::unexpected(std::move(valid.error()).context("invalid SNMP config"));
    }
    return {};
}

Result<AgentConfig> check_next_start(std::string_view text, const fs::path& path) {
    auto cfg = decode_config_file(text, path);
    if (!cfg) return cfg;
    // The void error is rewrapped because the return type carries the decoded config.
    if (auto started = check_start(*cfg, path); !started) return std::unexpected(started.error());
    return cfg;
}

Result<AgentConfig> AgentConfig::load(const std::optional<fs::path>& path) {
    return load_with_env(path, process_env());
}

Result<AgentConfig> AgentConfig::load_with_env(const std::optional<fs::path>& path,
                                               const EnvLookup& env) {
    const fs::path file = path ? *path : platform_config_path();
    AgentConfig cfg;
    struct stat st {};
    // Any stat failure, not only a missing file, leaves the defaults, and the environment is still
    // applied. A file that exists but cannot be read or decoded fails the load.
    if (::stat(file.c_str(), &st) == 0) {
        auto text = read_config_text(file);
        if (!text) return std::unexpected(std::move(text.error()));
        auto decoded = decode_config_file(*text, file);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        cfg = std::move(*decoded);
    }
    // Overrides are applied last, so each set variable wins over the file.
    apply_env(cfg, env);
    return cfg;
}

void apply_env(AgentConfig& cfg, const EnvLookup& env) {
    if (auto v = env("UPS_CLOUD_URL")) cfg.cloud_url = std::move(*v);
    if (auto v = env("UPS_IDENTITY_PATH")) cfg.identity_path = fs::path(std::move(*v));
    if (auto v = env("UPS_SOURCE")) {
        if (auto kind = parse_source_kind(*v))
            cfg.source = *kind;
        else
            log::warn(kLogTarget, "ignoring unknown UPS_SOURCE", {{"value", *v}});
    }
    if (auto v = env("UPS_LOG_LEVEL")) cfg.log_level = std::move(*v);
    if (auto v = env("UPS_LOG_DIR")) cfg.log_dir = fs::path(std::move(*v));
    if (auto v = env("UPS_HOSTNAME")) cfg.hostname = std::move(*v);
    if (auto v = env("UPS_COMMAND_PUBKEY")) cfg.command_signing_public_key = std::move(*v);
    if (auto v = env("UPS_BUFFER_PATH")) cfg.buffer_path = fs::path(std::move(*v));
    if (auto v = env("UPS_MAX_EVENTS"))
        if (auto n = parse_unsigned_decimal(*v)) cfg.max_events = *n;
    if (auto v = env("UPS_MAX_SAMPLES"))
        if (auto n = parse_unsigned_decimal(*v)) cfg.max_samples = *n;
    if (auto v = env("UPS_SNMP_TARGETS")) {
        auto targets = json::decode<std::vector<SnmpTarget>>(*v);
        std::optional<std::string> error;
        if (!targets) {
            error = targets.error().to_string();
        } else if (auto checked = SnmpConfig{*targets, std::nullopt}.check_values(); !checked) {
            error = checked.error().message();
        }
        if (error)
            log::warn(kLogTarget, "ignoring malformed UPS_SNMP_TARGETS", {{"error", *error}});
        else
            cfg.snmp.targets = std::move(*targets);
    }
}

fs::path AgentConfig::resolved_log_dir() const {
    return log_dir ? *log_dir : fs::path("/var/log/ambrix");
}

fs::path AgentConfig::resolved_buffer_path() const {
    return buffer_path ? *buffer_path : fs::path("/etc/ambrix") / "buffer.db";
}

std::string hostname_from_node_name(std::string_view node_name) {
    const auto lossy = text::utf8_lossy(node_name);
    const auto trimmed = text::trim(lossy);
    // Bytes that are not UTF-8 were already replaced by utf8_lossy, so only a blank name falls
    // back.
    if (trimmed.empty()) return "unknown";
    return std::string(trimmed);
}

std::string AgentConfig::resolved_hostname() const {
    // A configured hostname is returned as it is, even if it is empty or padded.
    if (hostname) return *hostname;
    struct utsname u {};
    // A failing uname goes through the same fallback as an empty node name and gives "unknown".
    if (::uname(&u) != 0) return hostname_from_node_name("");
    return hostname_from_node_name(u.nodename);
}

}  // namespace ambrix_agent::config
