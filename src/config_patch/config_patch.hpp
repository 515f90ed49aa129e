#pragma once

// The configuration editor behind the local endpoint: the secret-free view of
// the editable sections (source, SNMP targets, shutdown settings) under a
// fingerprint, and patches checked against that fingerprint, validated and
// turned into the update set of a merge-write. It reads config.json but never
// writes it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ambrix_core/json/value.hpp"
#include "ambrix_ipc/config.hpp"
#include "config/config.hpp"

namespace ambrix_agent::config_patch {

namespace wire = ambrix_ipc::config;
namespace json = ambrix_core::json;
using config::AgentConfig;
using config::EnvLookup;
using config::SnmpTarget;

// The configuration file the endpoint's operations work on.
struct ConfigContext {
    std::filesystem::path path;
};

// The stored file as the editor sees it.
struct Stored {
    AgentConfig config;            // defaults filled in, no environment overrides
    std::string fingerprint;       // of the editable sections
    json::Object raw;              // the file's top-level object as read; empty without a file
    std::filesystem::path path{};  // where it was read from
};

enum class ApplyMode : std::uint8_t {
    Live = 1,       // the running service takes the change over
    AtRestart = 2,  // the change takes effect when the service restarts
};

struct Applied {
    AgentConfig config;
    std::vector<std::string> warnings;
    json::Object update;  // for persist_merge: raw with source, snmp and shutdown replaced
    ApplyMode mode = ApplyMode::Live;
    bool sources_touched = false;   // the patch named a source or a target list
    bool shutdown_changed = false;  // it carried shutdown settings that differ
};

// ---------------------------------------------------------------- refusals

struct StaleFingerprint {
    std::string current;
    std::string based_on;
    friend bool operator==(const StaleFingerprint&, const StaleFingerprint&) = default;
};
struct UnknownTarget {
    std::uint32_t index;
    friend bool operator==(const UnknownTarget&, const UnknownTarget&) = default;
};
struct InvalidField {
    std::string field;
    std::string message;
    friend bool operator==(const InvalidField&, const InvalidField&) = default;
};
struct FileUnreadable {
    std::string path;
    std::string reason;
    friend bool operator==(const FileUnreadable&, const FileUnreadable&) = default;
};
struct WriteFailed {
    std::string path;
    std::string error;  // the merge-write's outer text
    friend bool operator==(const WriteFailed&, const WriteFailed&) = default;
};

// A refused edit; the alternatives stand in their tag order 1 to 5.
struct PatchError
    : std::variant<StaleFingerprint, UnknownTarget, InvalidField, FileUnreadable, WriteFailed> {
    using variant::variant;

    // The refusal as a sentence for people.
    std::string user_message() const;
};

template <class T>
using PatchResult = std::expected<T, PatchError>;

// ---------------------------------------------------------------- operations

// Reads the file (a leading byte-order mark is not removed) into a Stored; a
// missing file gives the defaults and an empty raw object.
PatchResult<Stored> read_stored(const std::filesystem::path& path);

// The fingerprint of the editable sections of `cfg`.
std::string fingerprint_of(const AgentConfig& cfg);

// The view of the stored configuration: secrets only as "is set" flags.
wire::ConfigView view_of(const Stored& stored);

// Checks the fingerprint first, then applies and validates the patch, and
// refuses a result the next start would not take (a file over the loader's
// size cap among them) before building more than about that much.
PatchResult<Applied> apply_patch(const Stored& stored, const wire::ConfigPatch& patch,
                                 const EnvLookup& env);

// One entry of a new target list, at `position`, with the secrets it keeps
// taken from the stored target it names.
PatchResult<SnmpTarget> target_from_patch(const std::vector<SnmpTarget>& stored,
                                          const wire::SnmpTargetPatch& entry, std::size_t position);

// What a secret patch makes of the current value; `field` names it in a refusal.
PatchResult<std::optional<std::string>> resolve_secret(const wire::SecretPatch& patch,
                                                       const std::optional<std::string>& current,
                                                       std::string_view field);

// The notes of a saved edit, in their fixed order.
std::vector<std::string> warnings_for(const AgentConfig& cfg, ApplyMode mode, bool sources_touched,
                                      bool shutdown_changed, const EnvLookup& env);

// The target an SNMP test should probe, as it would be saved.
PatchResult<SnmpTarget> resolve_probe_target(const Stored& stored,
                                             const wire::SnmpTargetPatch& entry,
                                             std::string_view based_on);

}  // namespace ambrix_agent::config_patch
