/*
 * Gives tests a private scratch directory, file and permission probes, a scoped umask and a fake
 * environment. TempDir makes a uniquely named directory under the system temp path and deletes it
 * recursively when it goes out of scope, so files written through write_file into it vanish with
 * it. mode_of and owner_of use lstat, so a symbolic link reports its own mode and owner, not its
 * target's. Umask changes the process umask only for as long as the object lives, and env_of turns
 * a map into the lookup the configuration code reads variables through.
 */
#pragma once

// Helpers for tests that work on real files: a fresh directory per test,
// removed with everything in it afterwards.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace ambrix_agent::testing {

class TempDir {
  public:
    TempDir() {
        // mkdtemp overwrites the trailing XXXXXX inside the buffer, so the path is taken from
        // templ only after the call succeeds.
        std::string templ = (std::filesystem::temp_directory_path() / "ambrix-cfg-XXXXXX").string();
        // A test cannot go on without its directory, so a failure ends the process at once.
        if (::mkdtemp(templ.data()) == nullptr) std::abort();
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails; the error
        // is dropped.
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, std::string_view content) {
    // trunc replaces whatever an earlier write left, so a file always holds exactly the last
    // content given.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    // A failed lstat gives 0, which looks the same as a file whose mode bits are all clear.
    if (::lstat(p.c_str(), &st) != 0) return 0;
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    return st.st_mode & 07777;
}

inline std::optional<std::pair<uid_t, gid_t>> owner_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return std::pair{st.st_uid, st.st_gid};
}

// Sets the process umask for the life of the object.
class Umask {
  public:
    // umask returns the previous mask, which the destructor puts back.
    explicit Umask(mode_t m) : old_(::umask(m)) {}
    ~Umask() { ::umask(old_); }

  private:
    mode_t old_;
};

// An environment made of a fixed table of variables.
inline config::EnvLookup env_of(std::map<std::string, std::string, std::less<>> vars) {
    // The transparent comparator std::less<> lets find take the string_view without building a
    // std::string.
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        const auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

}  // namespace ambrix_agent::testing
