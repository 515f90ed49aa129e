#pragma once

// The real ambrix-agent binary in a private mount namespace: fresh /run/ambrix, /etc/ambrix
// and /var/log/ambrix (tmpfs) so nothing on the host changes, a child process that can be
// killed with SIGKILL or stopped with ctrl-c, and a blocking client of the local endpoint that
// sends UPS commands one after another.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/private_root.hpp"

extern char** environ;

namespace reliability {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kSocket = "/run/ambrix/agent.sock";

using test_support::enter_private_namespace;

// One run of the agent binary; its output goes to `output` (appended).
class AgentProcess {
  public:
    AgentProcess(const std::string& binary, std::vector<std::string> args, const fs::path& output) {
        args.insert(args.begin(), binary);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn does not copy this (large, sanitized) process the way fork would.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        reaped_ = pid_ < 0;
    }
    ~AgentProcess() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            (void)wait(5s);
        }
    }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    pid_t pid() const { return pid_; }
    void kill9() { ::kill(pid_, SIGKILL); }
    void interrupt() { ::kill(pid_, SIGINT); }
    // True while the process has not ended.
    bool running() {
        if (reaped_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return false;
        }
        return true;
    }
    // The exit status, or -signal; killed after the limit.
    int wait(std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (running()) {
            if (std::chrono::steady_clock::now() > deadline) ::kill(pid_, SIGKILL);
            std::this_thread::sleep_for(1ms);
        }
        return status_;
    }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

// Sends "beeper enable" to one device over the local endpoint, again and again, reconnecting
// whenever the service goes away, until stopped. Each command the service answers "ok" was
// recorded in the outbox before the answer.
class CommandClient {
  public:
    explicit CommandClient(std::string device_uid) : device_(std::move(device_uid)) {
        thread_ = std::thread([this] { loop(); });
    }
    ~CommandClient() { stop(); }
    CommandClient(const CommandClient&) = delete;
    CommandClient& operator=(const CommandClient&) = delete;

    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Requests written whole, and answers "ok".
    std::uint64_t sent() const { return sent_; }
    std::uint64_t ok() const { return ok_; }

  private:
    void loop() {
        while (!stopping_) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strcpy(a.sun_path, kSocket);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
                ::close(fd);
                std::this_thread::sleep_for(5ms);
                continue;
            }
            timeval tv{0, 200'000};  // lets stop() take effect while the service is silent
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string buf;
            if (send_line(fd, R"({"t":"hello","protocol_version":1})") && read_line(fd, buf)) {
                for (std::uint64_t id = 1; !stopping_; ++id) {
                    const std::string req = R"({"t":"request","id":)" + std::to_string(id) +
                                            R"(,"req":{"t":"send_command","device_uid":")" +
                                            device_ + R"(","kind":1}})";
                    if (!send_line(fd, req)) break;
                    ++sent_;
                    std::string answer;
                    if (!read_line(fd, buf, &answer)) break;
                    if (answer.find(R"("res":{"t":"ok"})") != std::string::npos) {
                        ++ok_;
                    } else {
                        std::this_thread::sleep_for(10ms);  // not ready yet (still starting)
                    }
                }
            }
            ::close(fd);
        }
    }
    static bool send_line(int fd, std::string line) {
        line += '\n';
        std::string_view rest = line;
        while (!rest.empty()) {
            const auto n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // The next line from `fd` (its remainder kept in `buf`); false at the end, on an error or
    // when stopped.
    bool read_line(int fd, std::string& buf, std::string* line = nullptr) {
        for (;;) {
            if (const auto lf = buf.find('\n'); lf != std::string::npos) {
                if (line != nullptr) *line = buf.substr(0, lf);
                buf.erase(0, lf + 1);
                return true;
            }
            char chunk[4096];
            const auto n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                buf.append(chunk, static_cast<std::size_t>(n));
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR) && !stopping_) {
                continue;
            } else {
                return false;
            }
        }
    }

    std::string device_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> ok_{0};
    std::thread thread_;
};

}  // namespace reliability
