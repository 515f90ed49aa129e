#pragma once

// File helpers for writing files safely: every failure comes back as an
// Error whose message names the step and whose cause is the system's text.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "ambrix_core/error.hpp"

namespace ambrix_core::files {

// An owned file descriptor, closed when it goes.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset() noexcept;
    // Closes now and reports a failure (which may mean lost data on some
    // filesystems); the descriptor is gone either way.
    Result<void> close();

  private:
    int fd_ = -1;
};

// Writes every byte, retrying interrupted and short writes; a write that
// takes no bytes fails.
Result<void> write_all(int fd, std::string_view data);

// Flushes a file's data and metadata.
Result<void> fsync_fd(int fd);
// Flushes a directory, so a rename or a new entry in it survives a crash.
Result<void> fsync_dir(const std::filesystem::path& dir);

// A new file under a random name in a directory, removed again unless kept.
class TempFile {
  public:
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    ~TempFile();

    const std::filesystem::path& path() const noexcept { return path_; }
    int fd() const noexcept { return fd_.get(); }

    Result<void> write_all(std::string_view data) { return files::write_all(fd_.get(), data); }
    Result<void> fsync() { return fsync_fd(fd_.get()); }
    Result<void> close() { return fd_.close(); }

    // Renames the file onto `target` (replacing it) and keeps it there.
    Result<void> commit(const std::filesystem::path& target);
    // Renames the file onto `target` only if nothing is there yet.
    Result<void> commit_noreplace(const std::filesystem::path& target);
    // Leaves the file on disk (under `path()`) when this object goes.
    void keep() noexcept { armed_ = false; }

  private:
    friend Result<TempFile> create_temp(const std::filesystem::path&, std::string_view, mode_t);
    friend Result<TempFile> create_temp_at(const std::filesystem::path&, mode_t);
    TempFile(std::filesystem::path path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    void discard() noexcept;

    std::filesystem::path path_;
    Fd fd_;
    bool armed_ = true;
};

// Creates ".{stem}.{16 random hex digits}.tmp" in `dir`, exclusively, never
// through a symbolic link, close-on-exec, with exactly `mode` (the umask
// does not apply). A stem holding "/" is refused.
Result<TempFile> create_temp(const std::filesystem::path& dir, std::string_view stem, mode_t mode);

// Creates the temporary file under the fixed name `path`, in the same way. A file
// left at that name (by an earlier failed commit) is removed first, so the caller
// must own the name, typically by holding a DirLock on its directory. A failure
// reads "creating {path}" over the system's text.
Result<TempFile> create_temp_at(const std::filesystem::path& path, mode_t mode);

// An exclusive advisory lock (flock) on a directory, held until this object goes.
// Processes that read, merge and replace a file of that directory take it around
// the whole sequence, so they neither lose each other's changes nor share a
// temporary file.
class DirLock {
  public:
    explicit DirLock(Fd fd) noexcept : fd_(std::move(fd)) {}

  private:
    Fd fd_;
};

// Waits for and takes the lock on `dir` (the working directory when empty).
Result<DirLock> lock_dir(const std::filesystem::path& dir);

// Renames `from` onto `to`, replacing what is there in one step.
Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames `from` to `to` but fails with EEXIST (see Error::os_error) when
// `to` exists. Where the filesystem cannot do that in one step it links the
// new name and then removes the old one; if only that removal fails, the
// error says so and `to` is already in place.
Result<void> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Gives `path` (not what it links to) the owner and group of its parent
// directory. A path without a directory part is left alone.
Result<void> chown_to_parent(const std::filesystem::path& path);
// Gives the open file `fd` the owner and group of the directory `dir`.
Result<void> fchown_to_dir(int fd, const std::filesystem::path& dir);

// The default size limit of read_file: the files read whole (configuration,
// identity) are a few KiB.
inline constexpr std::size_t kMaxReadFileSize = 1024 * 1024;

// The whole content of a regular file of at most `max_size` bytes. Anything else
// is refused without blocking on it: a directory with EISDIR (see
// Error::os_error), a FIFO, socket or device with "not a regular file", a larger
// file with "larger than {max_size} bytes".
Result<std::string> read_file(const std::filesystem::path& path,
                              std::size_t max_size = kMaxReadFileSize);

}  // namespace ambrix_core::files
