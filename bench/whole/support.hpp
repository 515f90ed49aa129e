#pragma once

// What the whole-agent benchmarks share: child processes, and blocking line I/O on the
// agent's unix socket.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace whole_bench {

// Starts `args` with standard input on /dev/null and standard error appended to `log`;
// standard output goes there too, or with `out_fd` to a pipe whose reading end is stored
// there. -1 when it cannot be started.
inline pid_t spawn_logged(std::vector<std::string> args, const std::string& log,
                          int* out_fd = nullptr) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2] = {-1, -1};
    if (out_fd && ::pipe2(out, O_CLOEXEC) != 0) return -1;
    const int logfd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logfd < 0) {
        if (out_fd) {
            ::close(out[0]);
            ::close(out[1]);
        }
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out_fd ? out[1] : logfd, 1);
        ::dup2(logfd, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(logfd);
    if (out_fd) {
        ::close(out[1]);
        *out_fd = out[0];
    }
    return pid;
}

// Sends `sig`, then kills after 10 s; reaps the child.
inline void stop_pid(pid_t pid, int sig = SIGINT) {
    using namespace std::chrono_literals;
    if (pid <= 0) return;
    ::kill(pid, sig);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(5ms);
    }
}

inline const std::string kHello = "{\"t\":\"hello\",\"protocol_version\":1}\n";

inline sockaddr_un unix_address(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
}

// A connected socket, or -1.
inline int connect_unix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto a = unix_address(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool write_all(int fd, std::string_view s) {
    while (!s.empty()) {
        const auto n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// One line (without "\n") from a blocking socket, with a carry-over buffer.
inline bool read_line(int fd, std::string& buf, std::string& line) {
    for (;;) {
        if (auto nl = buf.find('\n'); nl != std::string::npos) {
            line.assign(buf, 0, nl);
            buf.erase(0, nl + 1);
            return true;
        }
        char chunk[16384];
        const auto n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        buf.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace whole_bench
