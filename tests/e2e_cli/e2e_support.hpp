#pragma once

// Support for end-to-end tests of the real ambrix-agent binary: a private
// mount namespace with fresh /run/ambrix, /etc/ambrix and /var/log/ambrix,
// a runner for the binary (with a time limit, as another user, in a
// pseudo-terminal), and a scripted stand-in for the service on the real
// socket path.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../ipc/tests/clients_fake_agent.hpp"
#include "../support/private_root.hpp"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kAgent = AMBRIX_AGENT_BIN;
inline constexpr const char* kSocket = "/run/ambrix/agent.sock";

using test_support::enter_private_namespace;
using test_support::logs;
using test_support::slurp;
using test_support::write_file;

struct Result {
    int status = -1;  // exit status, or -signal
    std::string out;
    std::string err;
};

struct Options {
    std::string stdin_text;
    bool close_stdin = true;
    std::optional<uid_t> uid;      // run as this user (and its group)
    std::vector<std::string> env;  // "NAME=value" added to the environment
    std::chrono::seconds limit = 30s;
    // Standard output goes to this file instead of being collected.
    std::optional<std::string> stdout_file;
    // Runs this program in place of the agent binary.
    std::optional<std::string> program;
};

inline std::vector<char*> argv_of(std::vector<std::string>& args) {
    std::vector<char*> out;
    for (auto& a : args) out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

inline void child_setup(const Options& o) {
    for (const auto& e : o.env) ::putenv(const_cast<char*>(e.c_str()));
    if (o.uid) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(*o.uid) != 0 || ::setuid(*o.uid) != 0) {
            ::_exit(126);
        }
    }
}

// Runs the agent binary with `args` to its end (killed after the limit).
inline Result run(std::vector<std::string> args, Options o = {}) {
    args.insert(args.begin(), o.program.value_or(kAgent));
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
    auto argv = argv_of(args);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        if (o.stdout_file) {
            const int f = ::open(o.stdout_file->c_str(), O_WRONLY | O_CLOEXEC);
            if (f < 0 || ::dup2(f, 1) < 0) ::_exit(125);
        }
        child_setup(o);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (!o.stdin_text.empty()) (void)!::write(in[1], o.stdin_text.data(), o.stdin_text.size());
    if (o.close_stdin) ::close(in[1]);
    Result r;
    const auto deadline = std::chrono::steady_clock::now() + o.limit;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            const auto n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0) ::close(f.fd);
    }
    if (!o.close_stdin) ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return r;
}

// A long-running agent process (run, watch) with its output collected.
class Running {
  public:
    explicit Running(std::vector<std::string> args, bool pty = false, Options o = {}) {
        args.insert(args.begin(), o.program.value_or(kAgent));
        auto argv = argv_of(args);
        if (pty) {
            int master = -1;
            pid_ = ::forkpty(&master, nullptr, nullptr, nullptr);
            if (pid_ == 0) {
                child_setup(o);
                ::execv(argv[0], argv.data());
                ::_exit(127);
            }
            fd_ = master;
        } else {
            int out[2];
            if (::pipe2(out, O_CLOEXEC) != 0) return;
            pid_ = ::fork();
            if (pid_ == 0) {
                const int null = ::open("/dev/null", O_RDONLY);
                ::dup2(null, 0);
                ::dup2(out[1], 1);
                ::dup2(out[1], 2);
                child_setup(o);
                ::execv(argv[0], argv.data());
                ::_exit(127);
            }
            ::close(out[1]);
            fd_ = out[0];
        }
        reader_ = std::thread([this] {
            char buf[4096];
            for (;;) {
                const auto n = ::read(fd_, buf, sizeof buf);
                if (n <= 0) return;
                std::lock_guard lock(mu_);
                output_.append(buf, static_cast<std::size_t>(n));
            }
        });
    }
    ~Running() {
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
    }

    std::string output() const {
        std::lock_guard lock(mu_);
        return output_;
    }
    // Waits until the output holds `text` (false after the limit).
    bool wait_for(std::string_view text, std::chrono::seconds limit = 20s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (output().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    // Ctrl-c: typed on the terminal, or sent as a signal without one.
    void interrupt() {
        if (is_pty()) {
            (void)!::write(fd_, "\x03", 1);
        } else {
            ::kill(pid_, SIGINT);
        }
    }
    bool is_pty() const { return ::isatty(fd_) == 1; }
    pid_t pid() const { return pid_; }
    // The exit status, or -signal; the process is killed after the limit.
    int wait(std::chrono::seconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        for (;;) {
            const auto r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            if (std::chrono::steady_clock::now() > deadline) ::kill(pid_, SIGKILL);
            std::this_thread::sleep_for(10ms);
        }
        waited_ = true;
        // A pty reader sees EIO once the child is gone.
        if (reader_.joinable()) reader_.join();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    bool waited_ = false;
    mutable std::mutex mu_;
    std::string output_;
    std::thread reader_;
};

// A stand-in for the service on the real socket path: accepts connections
// one after another and plays `script` on each.
class FakeService {
  public:
    using Script = std::function<void(clients_test::Conn&, int index)>;

    explicit FakeService(Script script) : script_(std::move(script)) {
        ::unlink(kSocket);
        fd_ = clients_test::listen_at(kSocket);
        ::chmod(kSocket, 0666);
        thread_ = std::thread([this] { loop(); });
    }
    ~FakeService() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        {
            std::lock_guard lock(mu_);
            if (active_ >= 0) ::shutdown(active_, SHUT_RDWR);
        }
        thread_.join();
        ::close(fd_);
        ::unlink(kSocket);
    }
    int accepted() const { return accepted_; }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    void record(std::string line) {
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(line));
    }

  private:
    void loop() {
        for (int index = 0; !stopping_; ++index) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            {
                std::lock_guard lock(mu_);
                active_ = c;
            }
            ++accepted_;
            clients_test::Conn conn(c);
            script_(conn, index);
            std::lock_guard lock(mu_);
            ::close(c);
            active_ = -1;
        }
    }

    Script script_;
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    mutable std::mutex mu_;
    int active_ = -1;
    std::vector<std::string> lines_;
    std::thread thread_;
};

}  // namespace e2e
