/*
 * Turns the stored agent configuration into the editor's wire view and turns wire patches back
 * into a validated configuration plus a merged top-level object for a later write. read_stored
 * loads and parses the file and fingerprints the editable sections. view_of and apply_patch both
 * work from that Stored. apply_patch refuses any patch whose fingerprint differs, rebuilds the
 * target list through target_from_patch and resolve_secret, runs the validations in a fixed order,
 * and checks that the merged file fits the loader's size cap and passes the next-start check.
 * resolve_probe_target resolves one target along the same path. Every refusal is a PatchError,
 * which user_message renders as a sentence.
 */
#include "config_patch/config_patch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "ambrix_core/files.hpp"
#include "ambrix_core/text.hpp"

namespace ambrix_agent::config_patch {

namespace fs = std::filesystem;
using config::SnmpAuthProto;
using config::SnmpPrivProto;
using config::SnmpSecurityLevel;
using config::SnmpV3;
using config::SnmpVersion;
using config::SourceKind;

namespace {

// Used both for a stale fingerprint and for an unknown target index, since an index past the
// stored list also means the caller's view is out of date.
constexpr std::string_view kStaleText =
    "The configuration has changed since you opened it. Reload it and try again.";

// ------------------------------------------------ enumerations, both directions

wire::SourceChoice to_wire(SourceKind k) {
    // Any value the switch does not return for, Unset included, falls through to Unconfigured.
    switch (k) {
        case SourceKind::Mock:
            return wire::SourceChoice::Mock;
        case SourceKind::Usb:
            return wire::SourceChoice::Usb;
        case SourceKind::Snmp:
            return wire::SourceChoice::Snmp;
        case SourceKind::Unset:
            break;
    }
    return wire::SourceChoice::Unconfigured;
}
// The inverse: Unconfigured, and any value not matched, gives Unset.
SourceKind from_wire(wire::SourceChoice c) {
    switch (c) {
        case wire::SourceChoice::Mock:
            return SourceKind::Mock;
        case wire::SourceChoice::Usb:
            return SourceKind::Usb;
        case wire::SourceChoice::Snmp:
            return SourceKind::Snmp;
        case wire::SourceChoice::Unconfigured:
            break;
    }
    return SourceKind::Unset;
}

wire::SnmpVersionChoice to_wire(SnmpVersion v) {
    // Two-way only: every version other than V3 maps to V2c.
    return v == SnmpVersion::V3 ? wire::SnmpVersionChoice::V3 : wire::SnmpVersionChoice::V2c;
}
SnmpVersion from_wire(wire::SnmpVersionChoice v) {
    return v == wire::SnmpVersionChoice::V3 ? SnmpVersion::V3 : SnmpVersion::V2c;
}

wire::SecurityLevel to_wire(SnmpSecurityLevel l) {
    // NoAuthNoPriv is the fallback for any level not listed.
    switch (l) {
        case SnmpSecurityLevel::AuthNoPriv:
            return wire::SecurityLevel::AuthNoPriv;
        case SnmpSecurityLevel::AuthPriv:
            return wire::SecurityLevel::AuthPriv;
        case SnmpSecurityLevel::NoAuthNoPriv:
            break;
    }
    return wire::SecurityLevel::NoAuthNoPriv;
}
SnmpSecurityLevel from_wire(wire::SecurityLevel l) {
    switch (l) {
        case wire::SecurityLevel::AuthNoPriv:
            return SnmpSecurityLevel::AuthNoPriv;
        case wire::SecurityLevel::AuthPriv:
            return SnmpSecurityLevel::AuthPriv;
        case wire::SecurityLevel::NoAuthNoPriv:
            break;
    }
    return SnmpSecurityLevel::NoAuthNoPriv;
}

wire::AuthProto to_wire(SnmpAuthProto p) {
    // Md5 is the fallback for any protocol not listed.
    switch (p) {
        case SnmpAuthProto::Sha:
            return wire::AuthProto::Sha;
        case SnmpAuthProto::Sha256:
            return wire::AuthProto::Sha256;
        case SnmpAuthProto::Md5:
            break;
    }
    return wire::AuthProto::Md5;
}
SnmpAuthProto from_wire(wire::AuthProto p) {
    switch (p) {
        case wire::AuthProto::Sha:
            return SnmpAuthProto::Sha;
        case wire::AuthProto::Sha256:
            return SnmpAuthProto::Sha256;
        case wire::AuthProto::Md5:
            break;
    }
    return SnmpAuthProto::Md5;
}

wire::PrivProto to_wire(SnmpPrivProto p) {
    // Anything other than Aes becomes Des.
    return p == SnmpPrivProto::Aes ? wire::PrivProto::Aes : wire::PrivProto::Des;
}
SnmpPrivProto from_wire(wire::PrivProto p) {
    return p == wire::PrivProto::Aes ? SnmpPrivProto::Aes : SnmpPrivProto::Des;
}

// Lifts the matching to_wire overload over an optional: empty stays empty, and the result type
// follows from that overload.
template <class T>
auto map_opt(const std::optional<T>& v) -> std::optional<decltype(to_wire(*v))> {
    if (!v) return std::nullopt;
    return to_wire(*v);
}
// Same lifting for from_wire.
template <class T>
auto unmap_opt(const std::optional<T>& v) -> std::optional<decltype(from_wire(*v))> {
    if (!v) return std::nullopt;
    return from_wire(*v);
}

// ------------------------------------------------ generic values

json::Value generic(const auto& record) {
    // The sections are made of texts, numbers and enumerations: no conversion fails.
    auto v = json::to_value(record);
    // A failed conversion would give a default-constructed Value instead of an error.
    return v ? std::move(*v) : json::Value();
}

PatchError unreadable(const fs::path& path, std::string reason) {
    return FileUnreadable{path.string(), std::move(reason)};
}

// Compares exactly the four fields a shutdown patch carries, so the result tells whether applying
// it changes anything.
bool same_settings(const config::ShutdownSettings& a, const wire::ShutdownPatch& b) {
    return a.enabled == b.enabled && a.mains_device_id == b.mains_device_id &&
           a.max_on_battery_min == b.max_on_battery_min && a.countdown_s == b.countdown_s;
}

// The refusal of a result whose file the loader would not read.
PatchError too_large(const fs::path& path) {
    // Uses the loader's own too-large text, so this refusal reads the same as the loader's.
    return WriteFailed{path.string(), config::too_large_text()};
}

// A validation text "field: message" as the refusal of that field.
PatchError invalid_field(const std::string& text) {
    // Splits at the first ": ", e.g. "snmp.targets[2].port: out of range" gives field
    // "snmp.targets[2].port" and message "out of range"; text without the separator is charged to
    // snmp.targets as a whole.
    const auto sep = text.find(": ");
    if (sep == std::string::npos) return InvalidField{"snmp.targets", text};
    return InvalidField{text.substr(0, sep), text.substr(sep + 2)};
}

}  // namespace

std::string PatchError::user_message() const {
    struct Visitor {
        std::string operator()(const StaleFingerprint&) const { return std::string(kStaleText); }
        std::string operator()(const UnknownTarget&) const { return std::string(kStaleText); }
        std::string operator()(const InvalidField& e) const {
            return fmt::format("Configuration not saved: {}: {}.", e.field, e.message);
        }
        std::string operator()(const FileUnreadable& e) const {
            return fmt::format("Configuration cannot be read: {} ({}).", e.path, e.reason);
        }
        std::string operator()(const WriteFailed& e) const {
            return fmt::format("Configuration not saved: {}: {}. Nothing has changed.", e.path,
                               e.error);
        }
    };
    // The cast hands std::visit the base variant; the Visitor needs an overload for each of the
    // five alternatives or this does not compile.
    return std::visit(Visitor{}, static_cast<const PatchError::variant&>(*this));
}

// Only shutdown, snmp and the source name feed the fingerprint, so edits to other top-level keys
// of the file leave it unchanged.
std::string fingerprint_of(const AgentConfig& cfg) {
    json::Value sections = json::Value::object();
    sections.set("shutdown", generic(cfg.shutdown));
    sections.set("snmp", generic(cfg.snmp));
    sections.set("source", json::Value(config::name_of(cfg.source)));
    // The generic writer orders keys by byte value and writes no white space,
    // so only the parsed values count.
    return wire::fingerprint(json::write_compact(sections));
}

PatchResult<Stored> read_stored(const fs::path& path) {
    Stored stored;
    struct stat st {};
    // Any stat failure, not only a missing file, skips reading and leaves the default config with
    // an empty raw object.
    if (::stat(path.c_str(), &st) == 0) {
        auto content = ambrix_core::files::read_file(path);
        if (!content) {
            const auto& e = content.error();
            return std::unexpected(
                unreadable(path, e.os_error() != 0 ? std::system_category().message(e.os_error())
                                                   : e.to_string()));
        }
        // UTF-8 is checked before parsing, so a file with invalid bytes is refused with this
        // reason and not a parse error.
        if (!ambrix_core::text::is_valid_utf8(*content))
            return std::unexpected(unreadable(path, "stream did not contain valid UTF-8"));
        auto parsed = json::parse(*content);
        if (!parsed) return std::unexpected(unreadable(path, parsed.error().to_string()));
        // The top level must be an object; it is kept as raw so keys outside the edited sections
        // survive the merge.
        auto* object = parsed->as_object();
        if (object == nullptr)
            return std::unexpected(unreadable(path, "the file is not a JSON object"));
        auto cfg = json::from_value<AgentConfig>(*parsed);
        if (!cfg) return std::unexpected(unreadable(path, cfg.error().to_string()));
        stored.config = std::move(*cfg);
        stored.raw = std::move(*object);
    }
    stored.path = path;
    // A fingerprint is computed even without a file, so the first patch against the defaults must
    // carry this value.
    stored.fingerprint = fingerprint_of(stored.config);
    return stored;
}

wire::ConfigView view_of(const Stored& stored) {
    const auto& cfg = stored.config;
    wire::ConfigView view;
    view.based_on = stored.fingerprint;
    view.source = to_wire(cfg.source);
    // Targets stay in stored order, so an index in the view is the index a patch's from field
    // names.
    for (const auto& t : cfg.snmp.targets) {
        wire::SnmpTargetView tv;
        tv.host = t.host;
        tv.port = t.port;
        tv.version = to_wire(t.version);
        tv.name = t.name;
        // Secrets never leave in the view: only whether each one has a value.
        tv.community_set = t.community.has_value();
        if (t.v3) {
            tv.v3 = wire::SnmpV3View{
                .user = t.v3->user,
                .security_level = to_wire(t.v3->security_level),
                .auth_proto = map_opt(t.v3->auth_proto),
                .auth_key_set = t.v3->auth_key.has_value(),
                .priv_proto = map_opt(t.v3->priv_proto),
                .priv_key_set = t.v3->priv_key.has_value(),
            };
        }
        view.snmp_targets.push_back(std::move(tv));
    }
    view.shutdown = wire::ShutdownView{
        .enabled = cfg.shutdown.enabled,
        .mains_device_id = cfg.shutdown.mains_device_id,
        .max_on_battery_min = cfg.shutdown.max_on_battery_min,
        .countdown_s = cfg.shutdown.countdown_s,
    };
    return view;
}

PatchResult<std::optional<std::string>> resolve_secret(const wire::SecretPatch& patch,
                                                       const std::optional<std::string>& current,
                                                       std::string_view field) {
    // Keep passes the current value through, even when it is empty; Clear gives no value.
    if (std::holds_alternative<wire::Keep>(patch)) return current;
    if (std::holds_alternative<wire::Clear>(patch)) return std::optional<std::string>();
    const auto& value = std::get<wire::Set>(patch).value;
    // An empty Set is refused, so removing a secret takes an explicit Clear.
    if (value.empty())
        return std::unexpected(InvalidField{
            std::string(field), "an empty value does not delete a secret: remove it explicitly"});
    return std::optional<std::string>(value);
}

PatchResult<SnmpTarget> target_from_patch(const std::vector<SnmpTarget>& stored,
                                          const wire::SnmpTargetPatch& entry,
                                          std::size_t position) {
    // Without from there is no base, so every Keep resolves to no secret.
    const SnmpTarget* base = nullptr;
    if (entry.from) {
        // from indexes the stored list, not the list being built; past its end means the view was
        // stale.
        if (*entry.from >= stored.size()) return std::unexpected(UnknownTarget{*entry.from});
        base = &stored[*entry.from];
    }

    SnmpTarget t;
    // position only names the field in a refusal, e.g. snmp.targets[1].community.
    auto community = resolve_secret(entry.community, base ? base->community : std::nullopt,
                                    fmt::format("snmp.targets[{}].community", position));
    if (!community) return std::unexpected(std::move(community.error()));
    t.community = std::move(*community);

    // An entry without v3 drops any stored v3 block; v3 secrets can be kept only if the base
    // target had a v3 block.
    if (entry.v3) {
        const SnmpV3* base_v3 = base && base->v3 ? &*base->v3 : nullptr;
        SnmpV3 v3;
        v3.user = entry.v3->user;
        v3.security_level = from_wire(entry.v3->security_level);
        v3.auth_proto = unmap_opt(entry.v3->auth_proto);
        v3.priv_proto = unmap_opt(entry.v3->priv_proto);
        auto auth = resolve_secret(entry.v3->auth_key, base_v3 ? base_v3->auth_key : std::nullopt,
                                   fmt::format("snmp.targets[{}].v3.auth_key", position));
        if (!auth) return std::unexpected(std::move(auth.error()));
        v3.auth_key = std::move(*auth);
        auto priv = resolve_secret(entry.v3->priv_key, base_v3 ? base_v3->priv_key : std::nullopt,
                                   fmt::format("snmp.targets[{}].v3.priv_key", position));
        if (!priv) return std::unexpected(std::move(priv.error()));
        v3.priv_key = std::move(*priv);
        t.v3 = std::move(v3);
    }

    // Host, port, name and version always come from the entry, never from the base target.
    t.host = entry.host;
    t.port = entry.port;
    t.name = entry.name;
    t.version = from_wire(entry.version);
    return t;
}

std::vector<std::string> warnings_for(const AgentConfig& cfg, ApplyMode mode, bool sources_touched,
                                      bool shutdown_changed, const EnvLookup& env) {
    std::vector<std::string> out;
    // The restart note appears only when sources were touched and the mode is AtRestart.
    if (mode == ApplyMode::AtRestart && sources_touched)
        out.emplace_back("Saved. It will take effect when the service is restarted.");
    if (shutdown_changed && !cfg.shutdown.enabled)
        out.emplace_back(
            "Saved. The automatic shutdown is off: when mains power fails this computer will "
            "not be shut down.");
    for (const auto* name : {"UPS_SOURCE", "UPS_SNMP_TARGETS"})
        if (env(name))
            out.push_back(
                fmt::format("Saved, but the environment variable {} takes precedence "
                            "over this file: at the next start that one wins.",
                            name));
    const auto& targets = cfg.snmp.targets;
    // Only a non-empty SNMP target list made entirely of v3 targets gets this note.
    if (cfg.source == SourceKind::Snmp && !targets.empty() &&
        std::all_of(targets.begin(), targets.end(),
                    [](const SnmpTarget& t) { return t.version == SnmpVersion::V3; }))
        out.emplace_back("Saved. This agent cannot query SNMPv3 targets yet: no UPS will be read.");
    return out;
}

PatchResult<Applied> apply_patch(const Stored& stored, const wire::ConfigPatch& patch,
                                 const EnvLookup& env) {
    // The fingerprint is checked before anything else, so a stale patch is refused even if it is
    // also invalid.
    if (patch.based_on != stored.fingerprint)
        return std::unexpected(StaleFingerprint{stored.fingerprint, patch.based_on});

    Applied applied;
    AgentConfig& cfg = applied.config;
    // Starts from the stored config, so every section the patch leaves out keeps its stored value.
    cfg = stored.config;

    if (patch.source) cfg.source = from_wire(*patch.source);

    if (patch.snmp_targets) {
        std::vector<SnmpTarget> targets;
        targets.reserve(patch.snmp_targets->size());
        // Entries may copy a stored target's secrets many times over: once the targets
        // alone (written without white space) exceed what the loader reads, the file
        // would too, so building stops there.
        std::size_t written = 0;
        for (std::size_t i = 0; i < patch.snmp_targets->size(); ++i) {
            auto t = target_from_patch(stored.config.snmp.targets, (*patch.snmp_targets)[i], i);
            if (!t) return std::unexpected(std::move(t.error()));
            // The sum leaves out the separators between targets and the pretty layout, so it
            // undercounts; the full size check below still applies.
            written += json::write_compact(generic(*t)).size();
            if (written > config::kMaxConfigFileSize)
                return std::unexpected(too_large(stored.path));
            targets.push_back(std::move(*t));
        }
        cfg.snmp.targets = std::move(targets);
    }
    // Set whenever either field is present, even if it repeats the stored values.
    applied.sources_touched = patch.source.has_value() || patch.snmp_targets.has_value();

    if (patch.shutdown) {
        const auto& s = *patch.shutdown;
        // Stays false when the patch carries no shutdown settings or the same ones.
        applied.shutdown_changed = !same_settings(stored.config.shutdown, s);
        cfg.shutdown.enabled = s.enabled;
        cfg.shutdown.mains_device_id = s.mains_device_id;
        cfg.shutdown.max_on_battery_min = s.max_on_battery_min;
        cfg.shutdown.countdown_s = s.countdown_s;
    }

    // Checks run in this order and the first failure decides the refusal.
    if (auto valid = cfg.snmp.validate_edited_targets(); !valid)
        return std::unexpected(invalid_field(valid.error().message()));
    if (cfg.source == SourceKind::Snmp && cfg.snmp.targets.empty())
        return std::unexpected(
            InvalidField{"snmp.targets", "with the snmp source at least one target is needed"});
    if (cfg.source == SourceKind::Unset)
        return std::unexpected(InvalidField{"source", "choose a source: USB or SNMP"});
    // A device id of only white space counts as missing.
    if (cfg.shutdown.enabled && (!cfg.shutdown.mains_device_id ||
                                 ambrix_core::text::trim(*cfg.shutdown.mains_device_id).empty()))
        return std::unexpected(InvalidField{
            "shutdown.mains_device_id",
            "to turn the automatic shutdown on you must say which UPS powers this computer"});
    if (auto valid = cfg.check_values(); !valid)
        return std::unexpected(invalid_field(valid.error().message()));
    // Inclusive bounds: 10 and 300 seconds are accepted, 9 and 301 refused.
    if (cfg.shutdown.countdown_s < 10 || cfg.shutdown.countdown_s > 300)
        return std::unexpected(
            InvalidField{"shutdown.countdown_s",
                         fmt::format("the countdown must be between {} and {} seconds", 10, 300)});
    // Inclusive bounds: 1 to 120 minutes.
    if (cfg.shutdown.max_on_battery_min < 1 || cfg.shutdown.max_on_battery_min > 120)
        return std::unexpected(InvalidField{
            "shutdown.max_on_battery_min",
            fmt::format("the cap on minutes spent on battery must be between {} and {}", 1, 120)});

    // Built from the raw object, so unknown keys stay while source, snmp and shutdown are replaced
    // whole.
    json::Value update(stored.raw);
    update.set("source", json::Value(config::name_of(cfg.source)));
    auto snmp = json::to_value(cfg.snmp);
    if (!snmp) return std::unexpected(InvalidField{"snmp", snmp.error().message});
    update.set("snmp", std::move(*snmp));
    auto shutdown = json::to_value(cfg.shutdown);
    if (!shutdown) return std::unexpected(InvalidField{"shutdown", shutdown.error().message});
    update.set("shutdown", std::move(*shutdown));
    // The file as the merge-write will leave it must be one the next start takes.
    const std::string text = json::write_pretty(update);
    // Both the size and the next-start check run on the pretty text, the form the file will have.
    if (text.size() > config::kMaxConfigFileSize) return std::unexpected(too_large(stored.path));
    if (auto next = config::check_next_start(text, stored.path); !next)
        return std::unexpected(WriteFailed{
            stored.path.string(),
            fmt::format("the next start would refuse the new file: {}", next.error().to_string())});
    applied.update = std::move(*update.as_object());

    // USB before or after counts, e.g. switching USB to SNMP or editing targets while on USB gives
    // AtRestart; a shutdown-only patch stays Live because sources_touched is false.
    const bool usb_involved =
        stored.config.source == SourceKind::Usb || cfg.source == SourceKind::Usb;
    applied.mode = applied.sources_touched && usb_involved ? ApplyMode::AtRestart : ApplyMode::Live;
    applied.warnings =
        warnings_for(cfg, applied.mode, applied.sources_touched, applied.shutdown_changed, env);
    return applied;
}

PatchResult<SnmpTarget> resolve_probe_target(const Stored& stored,
                                             const wire::SnmpTargetPatch& entry,
                                             std::string_view based_on) {
    // The same fingerprint rule as apply_patch, so a probe cannot use secrets from a changed file.
    if (based_on != stored.fingerprint)
        return std::unexpected(StaleFingerprint{stored.fingerprint, std::string(based_on)});
    // Position 0 makes refusals name snmp.targets[0] whatever slot the target is meant for.
    auto target = target_from_patch(stored.config.snmp.targets, entry, 0);
    if (!target) return target;
    // Only check_values runs, on a one-target SnmpConfig; the list-level checks of apply_patch do
    // not.
    if (auto valid = config::SnmpConfig{{*target}, std::nullopt}.check_values(); !valid)
        return std::unexpected(invalid_field(valid.error().message()));
    return target;
}

}  // namespace ambrix_agent::config_patch
