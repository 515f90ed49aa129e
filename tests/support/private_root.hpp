#pragma once

// Shared by the tests that run the real ambrix-agent binary: a private mount
// namespace with fresh /run/ambrix, /etc/ambrix and /var/log/ambrix, and small
// file helpers for what the agent leaves there.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace test_support {

namespace fs = std::filesystem;

// Enters a mount namespace of this process's own and gives it empty
// /run/ambrix, /etc/ambrix and /var/log/ambrix (tmpfs). The rest of the
// system is untouched. Returns why it cannot, if it cannot.
inline std::optional<std::string> enter_private_namespace() {
    static const std::optional<std::string> result = []() -> std::optional<std::string> {
        if (::geteuid() != 0) return "needs root for a private mount namespace";
        if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("making / private: ") + std::strerror(errno);
        auto tmpfs = [](const char* where) -> std::optional<std::string> {
            if (::mount("tmpfs", where, "tmpfs", 0, "mode=0755") != 0)
                return std::string("mounting tmpfs on ") + where + ": " + std::strerror(errno);
            return std::nullopt;
        };
        // /run and /var/log are covered whole, so no mount point has to exist on the host.
        if (auto e = tmpfs("/run")) return e;
        if (auto e = tmpfs("/var/log")) return e;
        fs::create_directories("/run/ambrix");
        fs::create_directories("/var/log/ambrix");
        if (!fs::exists("/etc/ambrix")) {
            // /etc stays: an overlay lets the mount point appear in this namespace alone.
            const std::string base = "/run/test-etc";
            fs::create_directories(base + "/upper");
            fs::create_directories(base + "/work");
            const std::string opts =
                "lowerdir=/etc,upperdir=" + base + "/upper,workdir=" + base + "/work";
            if (::mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0)
                return std::string("overlay on /etc: ") + std::strerror(errno);
            fs::create_directories("/etc/ambrix");
        }
        if (auto e = tmpfs("/etc/ambrix")) return e;
        return std::nullopt;
    }();
    return result;
}

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& p, std::string_view text, mode_t mode = 0644) {
    {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ::chmod(p.c_str(), mode);
}

// Every log file's text in the log directory, concatenated.
inline std::string logs(const fs::path& dir = "/var/log/ambrix") {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) all += slurp(e.path());
    return all;
}

}  // namespace test_support
