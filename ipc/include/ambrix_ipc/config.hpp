/*
 * Carries the editable configuration between the agent and local clients, in both directions. A
 * client reads a ConfigView, which reports each stored secret only as an *_set flag. It edits the
 * values and answers with a ConfigPatch that echoes the view's based_on, names stored targets by
 * their position and says per secret whether to keep, clear or set it. Each struct and enumeration
 * states its wire shape through an ambrix_core::json record, tagged variant or numeric_enum
 * descriptor next to it, so changing a member means changing that descriptor too.
 */
#pragma once

// The editable configuration as local clients see it (views, never holding a
// secret) and change it (patches, each secret as a keep/clear/set
// instruction), the SNMP probe result, the numeric enumerations these carry
// on the wire, and the configuration fingerprint.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ambrix_core/json/json.hpp"

namespace ambrix_ipc::config {

// ---------------------------------------------------------------- enumerations
// Each is written as its member's number; no member has the number 0.

enum class SourceChoice : std::uint8_t { Mock = 1, Usb = 2, Snmp = 3, Unconfigured = 4 };
// Pairs each member with its name for the codec, while the wire carries the number, e.g. Snmp as
// 3. Renumbering a member therefore changes what stored or peer messages mean.
constexpr auto json_type(ambrix_core::json::of<SourceChoice>) {
    return ambrix_core::json::numeric_enum<SourceChoice>(
        "SourceChoice", {{SourceChoice::Mock, "Mock"},
                         {SourceChoice::Usb, "Usb"},
                         {SourceChoice::Snmp, "Snmp"},
                         {SourceChoice::Unconfigured, "Unconfigured"}});
}

// Selects which of a target's credential parts applies: the community for V2c, the v3 section for
// V3.
enum class SnmpVersionChoice : std::uint8_t { V2c = 1, V3 = 2 };
constexpr auto json_type(ambrix_core::json::of<SnmpVersionChoice>) {
    return ambrix_core::json::numeric_enum<SnmpVersionChoice>(
        "SnmpVersionChoice", {{SnmpVersionChoice::V2c, "V2c"}, {SnmpVersionChoice::V3, "V3"}});
}

// The numbers rise with protection, from 1 for neither authentication nor privacy to 3 for both.
enum class SecurityLevel : std::uint8_t { NoAuthNoPriv = 1, AuthNoPriv = 2, AuthPriv = 3 };
constexpr auto json_type(ambrix_core::json::of<SecurityLevel>) {
    return ambrix_core::json::numeric_enum<SecurityLevel>(
        "SecurityLevel", {{SecurityLevel::NoAuthNoPriv, "NoAuthNoPriv"},
                          {SecurityLevel::AuthNoPriv, "AuthNoPriv"},
                          {SecurityLevel::AuthPriv, "AuthPriv"}});
}

enum class AuthProto : std::uint8_t { Md5 = 1, Sha = 2, Sha256 = 3 };
constexpr auto json_type(ambrix_core::json::of<AuthProto>) {
    return ambrix_core::json::numeric_enum<AuthProto>(
        "AuthProto",
        {{AuthProto::Md5, "Md5"}, {AuthProto::Sha, "Sha"}, {AuthProto::Sha256, "Sha256"}});
}

enum class PrivProto : std::uint8_t { Des = 1, Aes = 2 };
constexpr auto json_type(ambrix_core::json::of<PrivProto>) {
    return ambrix_core::json::numeric_enum<PrivProto>(
        "PrivProto", {{PrivProto::Des, "Des"}, {PrivProto::Aes, "Aes"}});
}

// A probe's verdict on one host:port; SnmpProbeResult starts at NoResponse until a probe sets
// another outcome.
enum class ProbeOutcome : std::uint8_t {
    Reachable = 1,
    NoResponse = 2,
    AuthRefused = 3,
    NotAUps = 4,
    Unresolved = 5,
    VersionUnsupported = 6,
};
constexpr auto json_type(ambrix_core::json::of<ProbeOutcome>) {
    return ambrix_core::json::numeric_enum<ProbeOutcome>(
        "ProbeOutcome", {{ProbeOutcome::Reachable, "Reachable"},
                         {ProbeOutcome::NoResponse, "NoResponse"},
                         {ProbeOutcome::AuthRefused, "AuthRefused"},
                         {ProbeOutcome::NotAUps, "NotAUps"},
                         {ProbeOutcome::Unresolved, "Unresolved"},
                         {ProbeOutcome::VersionUnsupported, "VersionUnsupported"}});
}

// ---------------------------------------------------------------- views

struct SnmpV3View {
    // The v3 user name is shown in the clear; only the two keys are hidden behind flags.
    std::string user;
    SecurityLevel security_level = SecurityLevel::NoAuthNoPriv;
    std::optional<AuthProto> auth_proto;
    // Whether a stored authentication key exists; the key itself never enters a view, and
    // SnmpV3Patch::auth_key decides its fate.
    bool auth_key_set = false;
    std::optional<PrivProto> priv_proto;
    bool priv_key_set = false;

    friend bool operator==(const SnmpV3View&, const SnmpV3View&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<SnmpV3View>(
            "SnmpV3View", ambrix_core::json::field("user", &SnmpV3View::user),
            ambrix_core::json::field("security_level", &SnmpV3View::security_level),
            ambrix_core::json::field("auth_proto", &SnmpV3View::auth_proto),
            ambrix_core::json::field("auth_key_set", &SnmpV3View::auth_key_set),
            ambrix_core::json::field("priv_proto", &SnmpV3View::priv_proto),
            ambrix_core::json::field("priv_key_set", &SnmpV3View::priv_key_set));
    }
};

// One stored SNMP target as shown to clients, in the stored position that patches refer to.
struct SnmpTargetView {
    std::string host;
    std::uint16_t port = 0;
    SnmpVersionChoice version = SnmpVersionChoice::V2c;
    std::optional<std::string> name;
    // Reports only that a community string is stored, never its text.
    bool community_set = false;
    std::optional<SnmpV3View> v3;

    friend bool operator==(const SnmpTargetView&, const SnmpTargetView&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<SnmpTargetView>(
            "SnmpTargetView", ambrix_core::json::field("host", &SnmpTargetView::host),
            ambrix_core::json::field("port", &SnmpTargetView::port),
            ambrix_core::json::field("version", &SnmpTargetView::version),
            ambrix_core::json::field("name", &SnmpTargetView::name),
            ambrix_core::json::field("community_set", &SnmpTargetView::community_set),
            ambrix_core::json::field("v3", &SnmpTargetView::v3));
    }
};

// A missing key reads as false, none or 0 (not the settings' own defaults;
// see form::view_shutdown).
struct ShutdownView {
    bool enabled = false;
    std::optional<std::string> mains_device_id;
    std::uint32_t max_on_battery_min = 0;
    std::uint32_t countdown_s = 0;

    friend bool operator==(const ShutdownView&, const ShutdownView&) = default;

    // `.defaults()` lets a record with missing members still read, falling back to the member
    // initializers below.
    static constexpr auto json_type() {
        return ambrix_core::json::record<ShutdownView>(
                   "ShutdownView", ambrix_core::json::field("enabled", &ShutdownView::enabled),
                   ambrix_core::json::field("mains_device_id", &ShutdownView::mains_device_id),
                   ambrix_core::json::field("max_on_battery_min",
                                            &ShutdownView::max_on_battery_min),
                   ambrix_core::json::field("countdown_s", &ShutdownView::countdown_s))
            .defaults();
    }
};

// A read-only picture of the stored configuration; its based_on travels back in ConfigPatch to tie
// an edit to this picture.
struct ConfigView {
    // Fingerprint of the stored configuration the view was built from.
    std::string based_on;
    SourceChoice source = SourceChoice::Unconfigured;
    // Stored order; a patch names a target by its position here.
    std::vector<SnmpTargetView> snmp_targets;
    ShutdownView shutdown;

    friend bool operator==(const ConfigView&, const ConfigView&) = default;

    // Only `shutdown` is marked or_default, so a view lacking that member reads with an all-zero
    // ShutdownView, which form::view_shutdown turns into the agent's defaults.
    static constexpr auto json_type() {
        return ambrix_core::json::record<ConfigView>(
            "ConfigView", ambrix_core::json::field("based_on", &ConfigView::based_on),
            ambrix_core::json::field("source", &ConfigView::source),
            ambrix_core::json::field("snmp_targets", &ConfigView::snmp_targets),
            ambrix_core::json::field("shutdown", &ConfigView::shutdown).or_default());
    }
};

// ---------------------------------------------------------------- probe result

struct SnmpProbeResult {
    // Vendor, model and sysname stay none unless the probe learned them.
    ProbeOutcome outcome = ProbeOutcome::NoResponse;
    std::optional<std::string> vendor;
    std::optional<std::string> model;
    std::optional<std::string> sysname;

    // The operator's sentence for the result of probing host:port.
    std::string user_message(std::string_view host, std::uint16_t port) const;

    friend bool operator==(const SnmpProbeResult&, const SnmpProbeResult&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<SnmpProbeResult>(
            "SnmpProbeResult", ambrix_core::json::field("outcome", &SnmpProbeResult::outcome),
            ambrix_core::json::field("vendor", &SnmpProbeResult::vendor),
            ambrix_core::json::field("model", &SnmpProbeResult::model),
            ambrix_core::json::field("sysname", &SnmpProbeResult::sysname));
    }
};

// ---------------------------------------------------------------- patches
// A present section replaces the stored one whole; a none section stays as
// stored. The configuration editor judges the values.

// What a patch does to one stored secret.
struct Keep {
    // Leaves the stored secret as it is; this is SecretPatch's first alternative and so its
    // default.
    friend bool operator==(Keep, Keep) = default;
};
// Removes the stored secret.
struct Clear {
    friend bool operator==(Clear, Clear) = default;
};
// Replaces the stored secret with `value`.
struct Set {
    std::string value;

    friend bool operator==(const Set&, const Set&) = default;

    // The value is marked redacted, which keeps it out of the debug text.
    static constexpr auto json_type() {
        return ambrix_core::json::record<Set>(
            "Set", ambrix_core::json::field("value", &Set::value).redacted());
    }
};

// Debug text "Keep", "Clear" or "Set(<redacted>)": the value never shows.
struct SecretPatch : std::variant<Keep, Clear, Set> {
    using variant::variant;

    // Keep and Clear carry nothing but their tags "keep" and "clear"; Set is written under "set"
    // together with its value.
    static constexpr auto json_type() {
        return ambrix_core::json::tagged<SecretPatch>(
            "SecretPatch", ambrix_core::json::unit<Keep>("keep", "Keep"),
            ambrix_core::json::unit<Clear>("clear", "Clear"),
            ambrix_core::json::alt<Set>("set").tuple());
    }
};

struct SnmpV3Patch {
    std::string user;
    SecurityLevel security_level = SecurityLevel::NoAuthNoPriv;
    std::optional<AuthProto> auth_proto;
    // or_default below makes a missing auth_key read as a default SecretPatch, i.e. Keep, so
    // leaving a key out keeps the stored one.
    SecretPatch auth_key;
    std::optional<PrivProto> priv_proto;
    // Like auth_key, a missing priv_key reads as Keep.
    SecretPatch priv_key;

    friend bool operator==(const SnmpV3Patch&, const SnmpV3Patch&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<SnmpV3Patch>(
            "SnmpV3Patch", ambrix_core::json::field("user", &SnmpV3Patch::user),
            ambrix_core::json::field("security_level", &SnmpV3Patch::security_level),
            ambrix_core::json::field("auth_proto", &SnmpV3Patch::auth_proto),
            ambrix_core::json::field("auth_key", &SnmpV3Patch::auth_key).or_default(),
            ambrix_core::json::field("priv_proto", &SnmpV3Patch::priv_proto),
            ambrix_core::json::field("priv_key", &SnmpV3Patch::priv_key).or_default());
    }
};

// One target of the edited list; the patch's order becomes the new stored order.
struct SnmpTargetPatch {
    // Position of the stored target this one was edited from; none for a new
    // target, which has no stored secrets to keep.
    std::optional<std::uint32_t> from;
    // Host, port, version, name and v3 are sent whole, not as deltas from the stored target.
    std::string host;
    std::uint16_t port = 0;
    SnmpVersionChoice version = SnmpVersionChoice::V2c;
    std::optional<std::string> name;
    // A missing community reads as Keep. For a target with `from` set to 2, that keeps the
    // community of the third target in ConfigView::snmp_targets; with `from` none there is nothing
    // stored to keep.
    SecretPatch community;
    std::optional<SnmpV3Patch> v3;

    friend bool operator==(const SnmpTargetPatch&, const SnmpTargetPatch&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<SnmpTargetPatch>(
            "SnmpTargetPatch", ambrix_core::json::field("from", &SnmpTargetPatch::from),
            ambrix_core::json::field("host", &SnmpTargetPatch::host),
            ambrix_core::json::field("port", &SnmpTargetPatch::port),
            ambrix_core::json::field("version", &SnmpTargetPatch::version),
            ambrix_core::json::field("name", &SnmpTargetPatch::name),
            ambrix_core::json::field("community", &SnmpTargetPatch::community).or_default(),
            ambrix_core::json::field("v3", &SnmpTargetPatch::v3));
    }
};

// Mirrors ShutdownView field for field; when present in a ConfigPatch it replaces the stored
// shutdown section whole.
struct ShutdownPatch {
    bool enabled = false;
    std::optional<std::string> mains_device_id;
    std::uint32_t max_on_battery_min = 0;
    std::uint32_t countdown_s = 0;

    friend bool operator==(const ShutdownPatch&, const ShutdownPatch&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<ShutdownPatch>(
            "ShutdownPatch", ambrix_core::json::field("enabled", &ShutdownPatch::enabled),
            ambrix_core::json::field("mains_device_id", &ShutdownPatch::mains_device_id),
            ambrix_core::json::field("max_on_battery_min", &ShutdownPatch::max_on_battery_min),
            ambrix_core::json::field("countdown_s", &ShutdownPatch::countdown_s));
    }
};

// Only sections that are present change anything; a patch with every section none changes nothing
// that is stored.
struct ConfigPatch {
    // The fingerprint of the view the patch was made from.
    std::string based_on;
    // None keeps the stored source; a value replaces it.
    std::optional<SourceChoice> source;
    // An empty list removes every stored target; none leaves them alone.
    std::optional<std::vector<SnmpTargetPatch>> snmp_targets;
    // None leaves the stored shutdown settings; a value replaces all four of them.
    std::optional<ShutdownPatch> shutdown;

    friend bool operator==(const ConfigPatch&, const ConfigPatch&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<ConfigPatch>(
            "ConfigPatch", ambrix_core::json::field("based_on", &ConfigPatch::based_on),
            ambrix_core::json::field("source", &ConfigPatch::source),
            ambrix_core::json::field("snmp_targets", &ConfigPatch::snmp_targets),
            ambrix_core::json::field("shutdown", &ConfigPatch::shutdown));
    }
};

// ---------------------------------------------------------------- fingerprint

// 16 lower-case hex digits: the first 8 bytes of the SHA-256 digest of the
// bytes exactly as given.
std::string fingerprint(std::string_view bytes);

}  // namespace ambrix_ipc::config
