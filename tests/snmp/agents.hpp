#pragma once

// Real SNMP agents on loopback for tests: snmpsimd serving the .snmprec files
// of tests/snmp/data (the community is a file's base name), Debian's snmpd
// with the system group only, and a bound UDP port that never answers. Each
// picks a free port (bind to port 0, then hand it over; retried when the
// daemon loses the port to someone else) and is stopped when destroyed.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "snmp_source/client.hpp"

extern char** environ;

namespace ambrix_test::snmp {

namespace fs = std::filesystem;
using ambrix_agent::snmp_source::Client;
using ambrix_agent::snmp_source::SocketAddr;

inline std::uint16_t free_udp_port() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

class TempDir {
  public:
    TempDir() {
        std::string t = (fs::temp_directory_path() / "ambrix-snmp-XXXXXX").string();
        if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
        path_ = t;
        // The daemons drop to nobody and must still read and write here.
        ::chmod(path_.c_str(), 0777);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// A child process, stopped (SIGTERM, then waited for) when destroyed.
class Process {
  public:
    explicit Process(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    ~Process() { stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool running() {
        if (pid_ <= 0) return false;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

// True once an agent at 127.0.0.1:port answers a GET of sysDescr.
inline bool wait_until_answering(std::uint16_t port, const std::string& community, Process& p,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!p.running()) return false;
        auto c = Client::open({*SocketAddr::numeric("127.0.0.1", port), community,
                               std::chrono::milliseconds(200), 0, nullptr, nullptr});
        if (c && c->get("1.3.6.1.2.1.1.1.0")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// snmpsimd serving every .snmprec of `data_dir`.
class SnmpSim {
  public:
    explicit SnmpSim(const fs::path& data_dir, const std::string& ready_community = "onmains") {
        fs::path data = dir_.path() / "data";
        fs::create_directories(data);
        ::chmod(data.c_str(), 0755);
        for (const auto& e : fs::directory_iterator(data_dir)) {
            fs::copy_file(e.path(), data / e.path().filename());
            ::chmod((data / e.path().filename()).c_str(), 0644);
        }
        fs::path cache = dir_.path() / "cache";
        fs::create_directories(cache);
        ::chmod(cache.c_str(), 0777);
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = free_udp_port();
            proc_ = std::make_unique<Process>(std::vector<std::string>{
                "snmpsimd", "--data-dir=" + data.string(), "--cache-dir=" + cache.string(),
                "--agent-udpv4-endpoint=127.0.0.1:" + std::to_string(port_),
                "--process-user=nobody", "--process-group=nogroup"});
            if (wait_until_answering(port_, ready_community, *proc_)) return;
            proc_.reset();
        }
        throw std::runtime_error("snmpsimd did not start");
    }
    std::uint16_t port() const { return port_; }

  private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Process> proc_;
};

// Debian's snmpd: the system group (sysName `sysname`), no UPS-MIB.
class Snmpd {
  public:
    explicit Snmpd(const std::string& community, const std::string& sysname) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = free_udp_port();
            fs::path conf = dir_.path() / "snmpd.conf";
            std::ofstream(conf) << "agentAddress udp:127.0.0.1:" << port_ << "\n"
                                << "rocommunity " << community << " 127.0.0.1\n"
                                << "sysName " << sysname << "\n"
                                << "sysDescr Plain Linux host\n";
            proc_ = std::make_unique<Process>(std::vector<std::string>{
                "snmpd", "-f", "-C", "-c", conf.string(), "-Lf", (dir_.path() / "log").string(),
                "-p", (dir_.path() / "pid").string(), "-M", "/nonexistent", "-m", ""});
            if (wait_until_answering(port_, community, *proc_)) return;
            proc_.reset();
        }
        throw std::runtime_error("snmpd did not start");
    }
    std::uint16_t port() const { return port_; }

  private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Process> proc_;
};

// A bound UDP port on loopback that answers nothing; it counts what it was sent.
class SilentPort {
  public:
    SilentPort() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SilentPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    // The datagrams received so far (each request attempt is one).
    std::size_t received() {
        char buf[2048];
        while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++received_;
        return received_;
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::size_t received_ = 0;
};

}  // namespace ambrix_test::snmp
