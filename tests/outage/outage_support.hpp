#pragma once

// Support for the outage scenarios: a private mount namespace, a stand-in
// `systemctl` that records each poweroff with its time, the agent process,
// a subscribed local client that records every push with the time it came,
// and helpers to read what reached the test cloud.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/private_root.hpp"
#include "cloud/test_cloud.hpp"

namespace outage {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

inline constexpr const char* kAgent = AMBRIX_AGENT_BIN;
inline constexpr const char* kSocket = "/run/ambrix/agent.sock";
inline constexpr const char* kStandInDir = "/run/outage-bin";
inline constexpr const char* kPoweroffLog = "/run/outage-bin/poweroffs";

// Wall-clock time in seconds, as the stand-in and the agent's deadlines count it.
inline double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Waits until `ready` holds (false after the limit); polls every 20 ms.
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

using test_support::enter_private_namespace;
using test_support::logs;
using test_support::slurp;
using test_support::write_file;

// `systemctl` for the agent's PATH: records "poweroff" with the wall-clock
// time and succeeds, as systemd does when it accepts the request.
inline void install_stand_in_systemctl() {
    fs::create_directories(kStandInDir);
    write_file(fs::path(kStandInDir) / "systemctl",
               std::string("#!/bin/sh\n"
                           "printf '%s %s\\n' \"$(date +%s.%N)\" \"$*\" >> ") +
                   kPoweroffLog + "\nexit 0\n",
               0755);
    fs::remove(kPoweroffLog);
}

// Each recorded call: its wall-clock time and its arguments.
struct Call {
    double time = 0;
    std::string args;
};

// A fresh host for one scenario: empty agent directories, the stand-in systemctl, and the agent
// enrolled as `creds` at a test cloud that asks for short heartbeats, so an outcome reaches it
// within a few seconds.
inline std::unique_ptr<ambrix_test::TestCloud> prepare_enrolled_host(
    const ambrix_test::Agent& creds) {
    for (const char* dir : {"/run/ambrix", "/etc/ambrix", "/var/log/ambrix"})
        for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    install_stand_in_systemctl();
    auto cloud = std::make_unique<ambrix_test::TestCloud>(
        ambrix_test::TestCloud::Options{.agents = {creds}});
    ambrix_test::CloudConfig config;
    config.heartbeat_interval_s = 2;
    cloud->set_config(config);
    write_file("/etc/ambrix/identity.json",
               json{{"agent_id", creds.agent_id},
                    {"client_id", creds.client_id},
                    {"client_secret", creds.client_secret}}
                   .dump(),
               0600);
    return cloud;
}

inline std::vector<Call> recorded_calls() {
    std::vector<Call> calls;
    std::istringstream in(slurp(kPoweroffLog));
    for (std::string line; std::getline(in, line);) {
        const auto space = line.find(' ');
        calls.push_back({std::stod(line.substr(0, space)),
                         space == std::string::npos ? "" : line.substr(space + 1)});
    }
    return calls;
}

// The agent binary with its output in a file under /run.
class Agent {
  public:
    Agent(std::vector<std::string> args, std::vector<std::string> env) {
        args.insert(args.begin(), kAgent);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int out = ::open("/run/agent.out", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            for (auto& e : env) ::putenv(e.data());
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out);
    }
    ~Agent() {
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            (void)wait(5s);
        }
    }
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    static std::string output() { return slurp("/run/agent.out"); }
    // Ctrl-c, the one signal the agent stops on gracefully.
    void interrupt() const { ::kill(pid_, SIGINT); }
    bool running() const { return !waited_ && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    // The exit status, or -signal; killed after the limit.
    int wait(std::chrono::seconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() > deadline) ::kill(pid_, SIGKILL);
            std::this_thread::sleep_for(10ms);
        }
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

  private:
    pid_t pid_ = -1;
    bool waited_ = false;
};

// One line from the agent with the wall-clock time it arrived.
struct Line {
    double time = 0;
    json message;
};

// A local client subscribed to the agent's pushes, on a thread of its own.
class Subscriber {
  public:
    // Connects (retrying while the service starts), greets and subscribes.
    explicit Subscriber(std::chrono::seconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, kSocket);
        while (std::chrono::steady_clock::now() < deadline) {
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
            ::close(fd_);
            fd_ = -1;
            std::this_thread::sleep_for(20ms);
        }
        if (fd_ < 0) return;
        send(R"({"t":"hello","protocol_version":1})");
        send(R"({"t":"request","id":1,"req":{"t":"subscribe"}})");
        reader_ = std::thread([this] { read_lines(); });
    }
    ~Subscriber() {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    bool connected() const { return fd_ >= 0; }

    // Sends these requests in one write, in order; their ids.
    std::vector<std::uint64_t> send_together(const std::vector<json>& reqs) {
        std::string lines;
        std::vector<std::uint64_t> ids;
        for (const auto& req : reqs) {
            ids.push_back(++last_id_);
            lines += json{{"t", "request"}, {"id", ids.back()}, {"req", req}}.dump() + "\n";
        }
        (void)!::write(fd_, lines.data(), lines.size());
        return ids;
    }

    // The response to request `id`, or none after the limit.
    std::optional<json> response(std::uint64_t id, std::chrono::milliseconds limit = 10s) const {
        std::optional<json> res;
        eventually(
            [&] {
                for (auto& l : lines()) {
                    if (l.message.value("t", "") == "response" &&
                        l.message.value("id", std::uint64_t{0}) == id) {
                        res = l.message["res"];
                        return true;
                    }
                }
                return false;
            },
            limit);
        return res;
    }

    // Sends one request on this connection; its response, or none after the limit.
    std::optional<json> request(const json& req, std::chrono::milliseconds limit = 10s) {
        const std::uint64_t id = ++last_id_;
        send(json{{"t", "request"}, {"id", id}, {"req", req}}.dump());
        return response(id, limit);
    }

    std::vector<Line> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    // The pushes of one kind ("sample", "event", "shutdown", "service_status").
    std::vector<Line> pushes(std::string_view kind) const {
        std::vector<Line> out;
        for (auto& l : lines()) {
            if (l.message.value("t", "") == "push" && l.message["push"].value("t", "") == kind)
                out.push_back(l);
        }
        return out;
    }
    // The first push of `kind` for which `match` holds, waiting up to `limit`.
    std::optional<Line> wait_push(std::string_view kind,
                                  const std::function<bool(const json&)>& match,
                                  std::chrono::milliseconds limit) const {
        std::optional<Line> found;
        eventually(
            [&] {
                for (auto& l : pushes(kind)) {
                    if (match(l.message["push"])) {
                        found = l;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }
    // The shutdown pushes that changed the phase, in order (a running countdown is
    // broadcast again at every watch step).
    std::vector<json> phase_changes() const {
        std::vector<json> out;
        for (auto& l : pushes("shutdown")) {
            const json& n = l.message["push"];
            if (out.empty() || out.back()["phase"] != n["phase"] ||
                out.back()["episode"] != n["episode"] ||
                out.back()["deadline_ts"] != n["deadline_ts"])
                out.push_back(n);
        }
        return out;
    }

  private:
    void send(std::string line) {
        line += '\n';
        (void)!::write(fd_, line.data(), line.size());
    }
    void read_lines() {
        std::string pending;
        char buf[8192];
        for (;;) {
            const auto n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return;
            pending.append(buf, static_cast<std::size_t>(n));
            for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                Line line{wall_now(), json::parse(pending.substr(0, nl), nullptr, false)};
                pending.erase(0, nl + 1);
                std::lock_guard lock(mu_);
                lines_.push_back(std::move(line));
            }
        }
    }

    int fd_ = -1;
    std::uint64_t last_id_ = 1;  // the subscription's
    mutable std::mutex mu_;
    std::vector<Line> lines_;
    std::thread reader_;
};

// Sends `line` (one request, id 1) on `connections` connections of their own, each from a
// process of user `uid`, and waits for every answer. How many said ok; -1 when the user's
// process could not be run.
inline int answers_from_user(uid_t uid, gid_t gid, int connections, const std::string& line,
                             std::chrono::seconds limit = 20s) {
    // Everything the child needs is ready before the fork: it only makes system calls.
    const std::string hello =
        std::string(R"({"t":"hello","protocol_version":1})") + "\n" + line + "\n";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, kSocket);
    const int limit_ms = static_cast<int>(std::chrono::milliseconds(limit).count());
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(255);
        int fds[16];
        int open = 0;
        for (; open < connections && open < 16; ++open) {
            fds[open] = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fds[open], reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
                ::_exit(254);
        }
        for (int i = 0; i < open; ++i) (void)!::write(fds[i], hello.data(), hello.size());
        int ok = 0;
        static const char kOk[] = R"("res":{"t":"ok"})";
        for (int i = 0; i < open; ++i) {
            char buf[4096];
            std::size_t have = 0;
            int lines = 0;
            while (lines < 2 && have < sizeof buf - 1) {
                pollfd p{fds[i], POLLIN, 0};
                if (::poll(&p, 1, limit_ms) <= 0) break;
                const auto n = ::read(fds[i], buf + have, sizeof buf - 1 - have);
                if (n <= 0) break;
                for (ssize_t k = 0; k < n; ++k) lines += buf[have + k] == '\n';
                have += static_cast<std::size_t>(n);
            }
            buf[have] = 0;
            if (std::strstr(buf, kOk)) ++ok;
        }
        ::_exit(ok);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit + 5s;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(10ms);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) >= 254) return -1;
    return WEXITSTATUS(status);
}

}  // namespace outage
