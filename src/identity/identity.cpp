#include "identity/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "ambrix_core/crypto.hpp"
#include "ambrix_core/files.hpp"
#include "ambrix_core/log.hpp"
#include "ambrix_core/text.hpp"

namespace ambrix_agent::identity {

namespace fs = std::filesystem;
namespace files = ambrix_core::files;
namespace json = ambrix_core::json;
namespace log = ambrix_core::log;
using ambrix_core::Error;
using ambrix_core::Result;

namespace {

constexpr std::string_view kLogTarget = "ambrix_agent::identity";
constexpr mode_t kFileMode = 0600;

// A new file beside the identity file, opened exclusively and never through a
// link, readable by its owner only from its first byte. Removed again unless
// committed.
class Temp {
  public:
    static Result<Temp> create(const fs::path& dir) {
        const fs::path base = dir.empty() ? fs::path(".") : dir;
        int err = 0;
        for (int attempt = 0; attempt < 4; ++attempt) {
            std::array<std::uint8_t, 8> rnd{};
            ambrix_core::crypto::random_bytes(rnd);
            fs::path p =
                base / fmt::format(".identity.json.{}.tmp", ambrix_core::crypto::hex_encode(rnd));
            const int fd =
                ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
            if (fd >= 0) return Temp(std::move(p), files::Fd(fd));
            err = errno;
            if (err != EEXIST) break;
        }
        return std::unexpected(Error::from_errno("creating temporary file", err));
    }

    Temp(Temp&& o) noexcept : path_(std::move(o.path_)), fd_(std::move(o.fd_)), armed_(o.armed_) {
        o.armed_ = false;
    }
    Temp& operator=(Temp&&) = delete;
    ~Temp() {
        fd_.reset();
        if (armed_) ::unlink(path_.c_str());
    }

    int fd() const { return fd_.get(); }
    files::Fd& handle() { return fd_; }
    const fs::path& path() const { return path_; }
    void committed() { armed_ = false; }

  private:
    Temp(fs::path p, files::Fd fd) : path_(std::move(p)), fd_(std::move(fd)) {}
    fs::path path_;
    files::Fd fd_;
    bool armed_ = true;
};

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
    auto tmp = Temp::create(parent);
    if (!tmp) return std::unexpected(step_error(context, tmp.error()));

    if (::fchmod(tmp->fd(), kFileMode) != 0) {
        const auto error = std::system_category().message(errno);
        log::warn(kLogTarget,
                  "could not restrict identity file permissions; the secret may be readable by "
                  "others",
                  {{"path", path}, {"error", error}});
    }
    // Owner and group of the directory, set on the open file: no link is followed.
    if (!parent.empty()) (void)files::fchown_to_dir(tmp->fd(), parent);

    if (auto r = files::write_all(tmp->fd(), text); !r)
        return std::unexpected(step_error(context, r.error()));
    if (auto r = files::fsync_fd(tmp->fd()); !r)
        return std::unexpected(step_error(context, r.error()));
    if (auto r = tmp->handle().close(); !r) return std::unexpected(step_error(context, r.error()));

    // Never over an existing identity: that one may be the only copy of a
    // registration the cloud knows.
    if (auto r = files::rename_noreplace(tmp->path(), path); !r)
        return std::unexpected(step_error(context, r.error()));
    tmp->committed();
    (void)files::fsync_dir(parent.empty() ? fs::path(".") : parent);
    return {};
}

void match_parent_owner(const fs::path& path) {
    (void)files::chown_to_parent(path);
}

}  // namespace ambrix_agent::identity
