#include "identity/identity.hpp"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "ambrix_core/files.hpp"
#include "ambrix_core/text.hpp"

namespace ambrix_agent::identity {

namespace fs = std::filesystem;
namespace files = ambrix_core::files;
namespace json = ambrix_core::json;
using ambrix_core::Error;
using ambrix_core::Result;

namespace {

constexpr mode_t kFileMode = 0600;

// Pretty JSON, keys in field order, no final newline. Three strings always encode.
std::string identity_text(const Identity& identity) {
    return json::encode_pretty(identity).value_or(std::string());
}

}  // namespace

LoadOutcome Identity::load_outcome(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Missing{};

    auto content = files::read_file(path);
    if (!content) {
        const auto& e = content.error();
        const std::string why =
            e.os_error() != 0 ? std::system_category().message(e.os_error()) : e.to_string();
        return Unreadable{fmt::format("reading identity file: {}", why)};
    }
    if (!ambrix_core::text::is_valid_utf8(*content))
        return Unreadable{"reading identity file: stream did not contain valid UTF-8"};

    auto parsed = json::decode<Identity>(*content);
    if (!parsed)
        return Unreadable{fmt::format("parsing identity file: {}", parsed.error().to_string())};
    return Loaded{std::move(*parsed)};
}

Result<void> Identity::save(const fs::path& path) const {
    const std::string text = identity_text(*this);
    const fs::path parent = path.parent_path();

    if (!parent.empty()) {
        struct stat st {};
        const bool existed = ::stat(parent.c_str(), &st) == 0;
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec)
            return std::unexpected(Error(
                fmt::format("creating identity directory {}", parent.string()), {ec.message()}));
        if (!existed) (void)::chmod(parent.c_str(), 0700);
    }

    const auto context = fmt::format("writing identity file {}", path.string());
    // A new file beside the identity file, readable by its owner only from its
    // first byte; removed again unless committed.
    auto tmp = files::create_temp(parent, "identity.json", kFileMode);
    if (!tmp) return std::unexpected(step_error(context, tmp.error()));
    // Owner and group of the directory, set on the open file: no link is followed.
    if (!parent.empty()) (void)files::fchown_to_dir(tmp->fd(), parent);

    if (auto r = tmp->write_all(text); !r) return std::unexpected(step_error(context, r.error()));
    if (auto r = tmp->fsync(); !r) return std::unexpected(step_error(context, r.error()));
    if (auto r = tmp->close(); !r) return std::unexpected(step_error(context, r.error()));

    // Never over an existing identity: that one may be the only copy of a
    // registration the cloud knows.
    if (auto r = tmp->commit_noreplace(path); !r)
        return std::unexpected(step_error(context, r.error()));
    (void)files::fsync_dir(parent.empty() ? fs::path(".") : parent);
    return {};
}

void match_parent_owner(const fs::path& path) {
    (void)files::chown_to_parent(path);
}

}  // namespace ambrix_agent::identity
