#pragma once

// identity.json: the agent's cloud credentials. Loading never fails (every
// failure is an outcome); saving never replaces an existing file.

#include <filesystem>
#include <string>
#include <variant>

#include "ambrix_core/error.hpp"
#include "ambrix_core/json/json.hpp"

namespace ambrix_agent::identity {

struct LoadOutcome;

struct Identity {
    std::string agent_id;
    std::string client_id;
    std::string client_secret;  // never logged or shown

    friend bool operator==(const Identity&, const Identity&) = default;

    // Missing when the path's status cannot be queried, Unreadable with a
    // reason when the file cannot be read or parsed, else Loaded.
    static LoadOutcome load_outcome(const std::filesystem::path& path);

    // Writes the file through a temporary file (mode 0600) in the same
    // directory, synced and renamed into place only if nothing is there yet.
    // A missing directory is created (the parent with mode 0700). Errors:
    // "creating identity directory {dir}" or "writing identity file {path}"
    // over the system's error; an existing file fails the latter.
    ambrix_core::Result<void> save(const std::filesystem::path& path) const;

    static constexpr auto json_type() {
        namespace json = ambrix_core::json;
        return json::record<Identity>(
            "Identity", json::field("agent_id", &Identity::agent_id),
            json::field("client_id", &Identity::client_id),
            json::field("client_secret", &Identity::client_secret).redacted());
    }
};

struct Missing {
    friend bool operator==(Missing, Missing) = default;
};
struct Unreadable {
    std::string reason;  // for logs
    friend bool operator==(const Unreadable&, const Unreadable&) = default;
};
struct Loaded {
    Identity identity;
    friend bool operator==(const Loaded&, const Loaded&) = default;
};

struct LoadOutcome : std::variant<Missing, Unreadable, Loaded> {
    using variant::variant;

    bool missing() const { return std::holds_alternative<Missing>(*this); }
    const Unreadable* unreadable() const { return std::get_if<Unreadable>(this); }
    const Identity* loaded() const {
        const auto* l = std::get_if<Loaded>(this);
        return l ? &l->identity : nullptr;
    }
};

// Gives the file the owner and group of its parent directory, without
// following a symbolic link; every failure is ignored.
void match_parent_owner(const std::filesystem::path& path);

}  // namespace ambrix_agent::identity
