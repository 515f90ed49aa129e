#include "config/persist.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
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

// Merge-writes of this process never interleave: each reads the file the
// previous one left. Other processes are not coordinated with.
std::mutex& merge_mutex() {
    static std::mutex m;
    return m;
}

// Creates the temporary file afresh with exactly `mode`, so no byte of the new
// text is ever readable under a wider mode, and never through a link left at
// its name.
Result<files::Fd> create_temp_file(const fs::path& tmp, mode_t mode) {
    // A file left by an earlier failed rename is replaced, not reused: its mode
    // may be stale. Whatever cannot be removed makes the open below fail.
    (void)::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(Error::from_errno(fmt::format("creating {}", tmp.string())));
    files::Fd owned(fd);
    // The umask may only have narrowed it; a failure here leaves it narrower.
    (void)::fchmod(owned.get(), mode);
    return owned;
}

Result<void> write_merged(const fs::path& path, const std::string& text, mode_t mode) {
    const fs::path tmp = temp_path_for(path);
    const fs::path parent = path.parent_path();

    auto fd = create_temp_file(tmp, mode);
    if (!fd) return std::unexpected(std::move(fd.error()));
    const auto fail = [&](std::string step, const Error& cause) {
        fd->reset();
        ::unlink(tmp.c_str());
        return std::unexpected(step_error(fmt::format("{} {}", step, tmp.string()), cause));
    };
    // Owner and group of the directory, set on the open file: no link is followed.
    if (!parent.empty()) (void)files::fchown_to_dir(fd->get(), parent);

    if (auto r = files::write_all(fd->get(), text); !r) return fail("writing", r.error());
    if (auto r = files::fsync_fd(fd->get()); !r) return fail("flushing", r.error());
    if (auto r = fd->close(); !r) return fail("flushing", r.error());

    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return std::unexpected(
            Error::from_errno(fmt::format("replacing {} with {}", path.string(), tmp.string())));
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

Result<void> persist_merge(const fs::path& path, const json::Object& update) {
    std::lock_guard lock(merge_mutex());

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

    const fs::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec)
            return std::unexpected(Error(
                fmt::format("creating config directory {}", parent.string()), {ec.message()}));
    }

    return write_merged(path, json::write_pretty(root), mode);
}

Result<void> AgentConfig::persist_enrollment(const fs::path& path, std::string_view cloud_url,
                                             SourceKind source) {
    json::Object update;
    update.push_back({"cloud_url", json::Value(cloud_url)});
    update.push_back({"source", json::Value(name_of(source))});
    return persist_merge(path, update);
}

}  // namespace ambrix_agent::config
