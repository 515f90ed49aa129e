#include "config/persist.hpp"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "ambrix_core/files.hpp"
#include "config/config.hpp"

namespace ambrix_agent::config {

namespace fs = std::filesystem;
namespace files = ambrix_core::files;

namespace {

// config.json holds SNMP communities and keys: a new file is not world-readable.
constexpr mode_t kNewFileMode = 0640;

// Creates the temporary file afresh with exactly `mode`, so no byte of the new
// text is ever readable under a wider mode, and never through a link left at its
// name. The caller holds the directory lock, so the fixed name is its own.
Result<void> write_merged(const fs::path& path, const std::string& text, mode_t mode) {
    const fs::path parent = path.parent_path();
    auto tmp = files::create_temp_at(temp_path_for(path), mode);
    if (!tmp) return std::unexpected(std::move(tmp.error()));
    // A failed step removes the temporary file (the TempFile going out of scope).
    const auto fail = [&](std::string step, const Error& cause) {
        return std::unexpected(step_error(fmt::format("{} {}", step, tmp->path().string()), cause));
    };
    // Owner and group of the directory, set on the open file: no link is followed.
    if (!parent.empty()) (void)files::fchown_to_dir(tmp->fd(), parent);

    if (auto r = tmp->write_all(text); !r) return fail("writing", r.error());
    if (auto r = tmp->fsync(); !r) return fail("flushing", r.error());
    if (auto r = tmp->close(); !r) return fail("flushing", r.error());

    const fs::path tmp_path = tmp->path();
    if (auto r = tmp->commit(path); !r) {
        // Complete and synced: left for the operator; the next merge-write replaces it.
        tmp->keep();
        return std::unexpected(step_error(
            fmt::format("replacing {} with {}", path.string(), tmp_path.string()), r.error()));
    }
    // The rename itself survives a crash only once the directory is synced.
    (void)files::fsync_dir(parent.empty() ? fs::path(".") : parent);
    return {};
}

}  // namespace

fs::path temp_path_for(const fs::path& path) {
    std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos)
        name += ".json.tmp";
    else
        name = name.substr(0, dot + 1) + "json.tmp";
    return path.parent_path() / name;
}

namespace {

struct Merged {
    std::string text;
    mode_t mode = kNewFileMode;
};

bool present(const json::Value* v) {
    return v != nullptr && !v->is_null();
}

// Whether the SNMP section holds a secret: the default community, a target's
// community or an SNMPv3 key.
bool holds_secret(const json::Value& root) {
    const json::Value* snmp = root.find("snmp");
    if (snmp == nullptr) return false;
    if (present(snmp->find("default_community"))) return true;
    const json::Value* targets = snmp->find("targets");
    const json::Array* list = targets != nullptr ? targets->as_array() : nullptr;
    if (list == nullptr) return false;
    for (const json::Value& target : *list) {
        if (present(target.find("community"))) return true;
        const json::Value* v3 = target.find("v3");
        if (v3 != nullptr && (present(v3->find("auth_key")) || present(v3->find("priv_key"))))
            return true;
    }
    return false;
}

// The file as it is now with `update` merged in, and the mode it is to keep.
Result<Merged> merge(const fs::path& path, const json::Object& update) {
    json::Value root = json::Value::object();
    mode_t mode = kNewFileMode;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        auto text = read_config_text(path);
        if (!text) return std::unexpected(std::move(text.error()));
        auto parsed = json::parse(*text);
        if (!parsed)
            return std::unexpected(
                Error(fmt::format("parsing config file {} as JSON", path.string()),
                      {parsed.error().to_string()}));
        if (!parsed->is_object())
            return std::unexpected(
                Error(fmt::format("config file {} is not a JSON object", path.string())));
        root = std::move(*parsed);
        mode = st.st_mode & 0777;
    }

    for (const auto& member : update) root.set(member.key, member.value);
    // A file that holds a secret is readable by its owner and group at most.
    if (holds_secret(root)) mode &= kNewFileMode;

    std::string text = json::write_pretty(root);
    // Nothing is written that the next load could not read.
    if (text.size() > kMaxConfigFileSize) return std::unexpected(Error(too_large_text()));
    return Merged{std::move(text), mode};
}

}  // namespace

Result<std::string> merged_text(const fs::path& path, const json::Object& update) {
    auto merged = merge(path, update);
    if (!merged) return std::unexpected(std::move(merged.error()));
    return std::move(merged->text);
}

Result<void> persist_merge(const fs::path& path, const json::Object& update) {
    const fs::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec)
            return std::unexpected(Error(
                fmt::format("creating config directory {}", parent.string()), {ec.message()}));
    }
    // Merge-writes of every process (the service, a direct enrollment) take turns:
    // each reads the file the previous one left and owns the temporary name.
    auto lock = files::lock_dir(parent);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto merged = merge(path, update);
    if (!merged) return std::unexpected(std::move(merged.error()));
    return write_merged(path, merged->text, merged->mode);
}

json::Object enrollment_update(std::string_view cloud_url, SourceKind source) {
    json::Object update;
    update.push_back({"cloud_url", json::Value(cloud_url)});
    update.push_back({"source", json::Value(name_of(source))});
    return update;
}

Result<void> AgentConfig::persist_enrollment(const fs::path& path, std::string_view cloud_url,
                                             SourceKind source) {
    return persist_merge(path, enrollment_update(cloud_url, source));
}

}  // namespace ambrix_agent::config
