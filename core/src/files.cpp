/*
 * Wraps POSIX file calls as Result-returning helpers, centred on replacing files atomically. A
 * TempFile is created exclusively, either under a random name in the target directory or at a
 * fixed path, and is written through its descriptor with write_all and fsync_fd. It is then
 * committed by renaming it onto the target, with or without replacing an existing file; until
 * then, discard or its destructor unlinks it. Fd owns a raw descriptor, lock_dir takes an
 * exclusive flock on a directory descriptor, and the other helpers copy a directory's owner to a
 * file or read a bounded regular file.
 */
#include "ambrix_core/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <array>
#include <expected>

#include <fmt/format.h>

#include "ambrix_core/crypto.hpp"

namespace ambrix_core::files {

namespace fs = std::filesystem;

namespace {

Error os_error(std::string context, int err) {
    return Error::from_errno(std::move(context), err);
}

Result<Fd> open_dir(const fs::path& dir) {
    // An empty path stands for the current directory; O_DIRECTORY makes the open fail if the path
    // is not a directory.
    const fs::path& p = dir.empty() ? fs::path(".") : dir;
    const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // errno is saved before formatting the message, since formatting may allocate and change
        // errno.
        const int err = errno;
        return std::unexpected(os_error(fmt::format("opening directory {}", p.string()), err));
    }
    return Fd(fd);
}

// Opens `path` as a new file, exclusively, never through a link, with exactly
// `mode`; on failure returns the errno (negated) so callers can retry a clash.
std::expected<Fd, int> open_exclusive(const fs::path& path, mode_t mode) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777);
    if (fd < 0) return std::unexpected(errno);
    // Owning the descriptor here closes it on the fchmod failure path below.
    Fd owned(fd);
    // The umask narrowed the creation mode; the file must have exactly `mode`.
    if (::fchmod(fd, mode & 07777) != 0) {
        const int err = errno;
        ::unlink(path.c_str());
        return std::unexpected(err);
    }
    return owned;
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
        // The current descriptor is closed before the other one is taken over; exchange leaves the
        // source at -1, so its destructor closes nothing.
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void Fd::reset() noexcept {
    // No retry on EINTR: on Linux the descriptor is released either way.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<void> Fd::close() {
    // Unlike reset, this reports a failed close; the field is set to -1 before closing, so a
    // second call is a no-op.
    if (fd_ < 0) return {};
    if (::close(std::exchange(fd_, -1)) != 0) {
        const int err = errno;
        return std::unexpected(os_error("close failed", err));
    }
    return {};
}

Result<void> write_all(int fd, std::string_view data) {
    // Loops over partial writes and retries on EINTR; a write of zero bytes is turned into an
    // error so the loop cannot spin forever.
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

// Syncing the directory makes its entries durable, e.g. a name just created or renamed.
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
        // Any file this object still owns is removed before another one is taken over.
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
    // The descriptor is closed in every case; the name is unlinked only while armed, i.e. before a
    // successful commit.
    fd_.reset();
    if (armed_) {
        ::unlink(path_.c_str());
        armed_ = false;
    }
}

Result<void> TempFile::commit(const fs::path& target) {
    // On failure the file stays armed, so it is still removed on destruction; on success path_
    // follows the file to `target`, and the file is kept.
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
        // The hidden name joins the stem with the hex form of 8 random bytes, inside `base`.
        fs::path path = base / fmt::format(".{}.{}.tmp", stem, crypto::hex_encode(rnd));
        auto fd = open_exclusive(path, mode);
        if (fd) return TempFile(std::move(path), std::move(*fd));
        err = fd.error();
        if (err != EEXIST) break;
    }
    return std::unexpected(
        os_error(fmt::format("creating temporary file in {}", base.string()), err));
}

Result<TempFile> create_temp_at(const fs::path& path, mode_t mode) {
    // A leftover is replaced, not reused: its mode may be stale. Whatever cannot
    // be removed makes the exclusive open fail.
    (void)::unlink(path.c_str());
    auto fd = open_exclusive(path, mode);
    if (!fd)
        return std::unexpected(os_error(fmt::format("creating {}", path.string()), fd.error()));
    return TempFile(path, std::move(*fd));
}

Result<DirLock> lock_dir(const fs::path& dir) {
    auto fd = open_dir(dir);
    if (!fd) return std::unexpected(std::move(fd.error()));
    // flock blocks until the lock is granted; an interrupted wait is retried.
    while (::flock(fd->get(), LOCK_EX) != 0) {
        const int err = errno;
        if (err == EINTR) continue;
        return std::unexpected(
            os_error(fmt::format("locking directory {}", dir.empty() ? "." : dir.string()), err));
    }
    return DirLock(std::move(*fd));
}

Result<void> rename(const fs::path& from, const fs::path& to) {
    // rename replaces an existing target in one step, as POSIX requires.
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
    // RENAME_NOREPLACE makes the call fail with EEXIST if `to` exists.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    // Only these codes mean the flag itself is unsupported; any other failure, EEXIST included, is
    // final.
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
    // A bare file name has an empty parent, so this returns success without changing anything.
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
    // Gives the open file the uid and gid of `dir`, the same rule as chown_to_parent but applied
    // through a descriptor.
    if (::fchown(fd, st->st_uid, st->st_gid) != 0) {
        const int err = errno;
        return std::unexpected(os_error("changing owner of file", err));
    }
    return {};
}

Result<std::string> read_file(const fs::path& path, std::size_t max_size) {
    // Non-blocking, so that opening a FIFO does not wait for a writer; the type is
    // then checked on the descriptor itself, not on a name that may change meanwhile.
    const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (raw < 0) {
        const int err = errno;
        return std::unexpected(os_error(fmt::format("opening {}", path.string()), err));
    }
    Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        const int err = errno;
        return std::unexpected(os_error(fmt::format("reading {}", path.string()), err));
    }
    if (S_ISDIR(st.st_mode))
        return std::unexpected(os_error(fmt::format("reading {}", path.string()), EISDIR));
    // FIFOs, sockets and devices are refused here, after the directory check.
    if (!S_ISREG(st.st_mode)) return std::unexpected(Error("not a regular file"));
    const auto too_large = [&] {
        return std::unexpected(Error(fmt::format("larger than {} bytes", max_size)));
    };
    // A file already over the limit is refused before any read.
    if (static_cast<std::uintmax_t>(st.st_size) > max_size) return too_large();

    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    std::array<char, 16384> buf;
    while (true) {
        // One byte beyond the limit tells a file that grew since fstat.
        const std::size_t room = max_size - out.size();
        // E.g. max_size 10 with nothing read: room 10 is smaller than the buffer, so up to 11
        // bytes are asked for; once out.size() equals max_size, room is 0 and one byte is asked
        // for, and any byte read exceeds the limit. room never underflows, because exceeding the
        // limit returns at once.
        const std::size_t want = room < buf.size() ? room + 1 : buf.size();
        const ssize_t n = ::read(fd.get(), buf.data(), want);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            return std::unexpected(os_error(fmt::format("reading {}", path.string()), err));
        }
        // A read of zero bytes is end of file.
        if (n == 0) break;
        out.append(buf.data(), static_cast<std::size_t>(n));
        if (out.size() > max_size) return too_large();
    }
    return out;
}

}  // namespace ambrix_core::files
