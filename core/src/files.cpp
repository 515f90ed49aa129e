#include "ambrix_core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <array>

#include <fmt/format.h>

#include "ambrix_core/crypto.hpp"

namespace ambrix_core::files {

namespace fs = std::filesystem;

namespace {

Error os_error(std::string context, int err) {
    return Error::from_errno(std::move(context), err);
}

Result<Fd> open_dir(const fs::path& dir) {
    const fs::path& p = dir.empty() ? fs::path(".") : dir;
    const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return std::unexpected(os_error(fmt::format("opening directory {}", p.string()), err));
    }
    return Fd(fd);
}

Result<struct stat> stat_fd(int fd, const fs::path& what) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        return std::unexpected(os_error(fmt::format("reading owner of {}", what.string()), err));
    }
    return st;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void Fd::reset() noexcept {
    // No retry on EINTR: on Linux the descriptor is released either way.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<void> Fd::close() {
    if (fd_ < 0) return {};
    if (::close(std::exchange(fd_, -1)) != 0) {
        const int err = errno;
        return std::unexpected(os_error("close failed", err));
    }
    return {};
}

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            return std::unexpected(os_error("write failed", err));
        }
        if (n == 0) return std::unexpected(Error("write failed", {"wrote no bytes"}));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> fsync_fd(int fd) {
    if (::fsync(fd) != 0) {
        const int err = errno;
        return std::unexpected(os_error("fsync failed", err));
    }
    return {};
}

Result<void> fsync_dir(const fs::path& dir) {
    auto fd = open_dir(dir);
    if (!fd) return std::unexpected(std::move(fd.error()));
    if (::fsync(fd->get()) != 0) {
        const int err = errno;
        return std::unexpected(os_error(fmt::format("syncing directory {}", dir.string()), err));
    }
    return {};
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      armed_(std::exchange(other.armed_, false)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::move(other.path_);
        fd_ = std::move(other.fd_);
        armed_ = std::exchange(other.armed_, false);
    }
    return *this;
}

TempFile::~TempFile() {
    discard();
}

void TempFile::discard() noexcept {
    fd_.reset();
    if (armed_) {
        ::unlink(path_.c_str());
        armed_ = false;
    }
}

Result<void> TempFile::commit(const fs::path& target) {
    auto r = files::rename(path_, target);
    if (!r) return r;
    armed_ = false;
    path_ = target;
    return {};
}

Result<void> TempFile::commit_noreplace(const fs::path& target) {
    auto r = files::rename_noreplace(path_, target);
    if (!r) return r;
    armed_ = false;
    path_ = target;
    return {};
}

Result<TempFile> create_temp(const fs::path& dir, std::string_view stem, mode_t mode) {
    const fs::path base = dir.empty() ? fs::path(".") : dir;
    // The name must stay inside `dir`.
    if (stem.find('/') != std::string_view::npos || stem.find('\0') != std::string_view::npos) {
        return std::unexpected(Error(fmt::format("invalid temporary file name \"{}\"", stem)));
    }
    int err = 0;
    // A clash of 64 random bits means something else is afoot; a few tries suffice.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::array<std::uint8_t, 8> rnd{};
        crypto::random_bytes(rnd);
        fs::path path = base / fmt::format(".{}.{}.tmp", stem, crypto::hex_encode(rnd));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                              mode & 07777);
        if (fd < 0) {
            err = errno;
            if (err == EEXIST) continue;
            break;
        }
        TempFile tmp(std::move(path), Fd(fd));
        // The umask narrowed the creation mode; the file must have exactly `mode`.
        if (::fchmod(fd, mode & 07777) != 0) {
            const int e = errno;
            return std::unexpected(
                os_error(fmt::format("setting mode of {}", tmp.path().string()), e));
        }
        return tmp;
    }
    return std::unexpected(
        os_error(fmt::format("creating temporary file in {}", base.string()), err));
}

Result<void> rename(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const int err = errno;
        return std::unexpected(
            os_error(fmt::format("renaming {} to {}", from.string(), to.string()), err));
    }
    return {};
}

Result<void> rename_noreplace(const fs::path& from, const fs::path& to) {
    const auto context = [&] {
        return fmt::format("renaming {} to {}", from.string(), to.string());
    };
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP)
        return std::unexpected(os_error(context(), err));

    // The filesystem cannot refuse to replace in a rename; a hard link can.
    if (::link(from.c_str(), to.c_str()) != 0) {
        err = errno;
        return std::unexpected(os_error(context(), err));
    }
    if (::unlink(from.c_str()) != 0) {
        err = errno;
        return std::unexpected(os_error(
            fmt::format("removing {} after linking it to {}", from.string(), to.string()), err));
    }
    return {};
}

Result<void> chown_to_parent(const fs::path& path) {
    const fs::path parent = path.parent_path();
    if (parent.empty()) return {};
    auto dir = open_dir(parent);
    if (!dir) return std::unexpected(std::move(dir.error()));
    auto st = stat_fd(dir->get(), parent);
    if (!st) return std::unexpected(std::move(st.error()));
    // Relative to the directory just read, and on the entry itself, never a link's target.
    if (::fchownat(dir->get(), path.filename().c_str(), st->st_uid, st->st_gid,
                   AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        return std::unexpected(os_error(fmt::format("changing owner of {}", path.string()), err));
    }
    return {};
}

Result<void> fchown_to_dir(int fd, const fs::path& dir) {
    auto d = open_dir(dir);
    if (!d) return std::unexpected(std::move(d.error()));
    auto st = stat_fd(d->get(), dir);
    if (!st) return std::unexpected(std::move(st.error()));
    if (::fchown(fd, st->st_uid, st->st_gid) != 0) {
        const int err = errno;
        return std::unexpected(os_error("changing owner of file", err));
    }
    return {};
}

Result<std::string> read_file(const fs::path& path) {
    const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) {
        const int err = errno;
        return std::unexpected(os_error(fmt::format("opening {}", path.string()), err));
    }
    Fd fd(raw);
    std::string out;
    std::array<char, 16384> buf;
    while (true) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            return std::unexpected(os_error(fmt::format("reading {}", path.string()), err));
        }
        if (n == 0) break;
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace ambrix_core::files
