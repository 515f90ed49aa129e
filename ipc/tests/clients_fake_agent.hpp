#pragma once

// A scripted stand-in for the agent on a real unix socket in a temporary
// directory. It runs on its own thread with plain blocking sockets, so a
// script reads like the conversation it plays; every read gives up after a
// few seconds so a broken client fails the test instead of hanging it.

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace clients_test {

inline constexpr int kReadTimeoutMs = 5000;

class TempDir {
  public:
    TempDir() {
        std::string templ = "/tmp/ambrix-clients-XXXXXX";
        if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

inline sockaddr_un unix_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

inline int listen_at(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto addr = unix_address(path);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 16) != 0) {
        throw std::runtime_error(std::string("listen failed: ") + std::strerror(errno));
    }
    return fd;
}

// One accepted connection, seen from the agent's side.
class Conn {
  public:
    explicit Conn(int fd) : fd_(fd) {}

    // The next line without its "\n"; nothing at end of input, on an error,
    // or when none came in time. A line cut off by the end of input is
    // returned as it is.
    std::optional<std::string> read_line() {
        for (;;) {
            if (auto lf = buf_.find('\n'); lf != std::string::npos) {
                std::string line = buf_.substr(0, lf);
                buf_.erase(0, lf + 1);
                return line;
            }
            const auto n = read_some();
            if (n <= 0) {
                if (buf_.empty()) return std::nullopt;
                return std::exchange(buf_, {});
            }
        }
    }

    // True when the client closes without sending anything more.
    bool closed_without_data() {
        if (!buf_.empty()) return false;
        return read_some() == 0 && buf_.empty();
    }

    // Blocks until the client closes (or the agent is stopped).
    void wait_closed() {
        while (read_some() > 0) buf_.clear();
    }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void line(std::string_view json) { send(std::string(json) + "\n"); }

    // Ends the connection; the fd itself is closed by the agent's loop.
    void close() { ::shutdown(fd_, SHUT_RDWR); }

  private:
    // Bytes read (appended to buf_), 0 at end of input, -1 on error or
    // time-out.
    long read_some() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, kReadTimeoutMs) <= 0) return -1;
        char chunk[4096];
        const auto n = ::read(fd_, chunk, sizeof chunk);
        if (n > 0) buf_.append(chunk, static_cast<std::size_t>(n));
        return n;
    }

    int fd_;
    std::string buf_;
};

// Accepts connections one after another and plays `script` on each; the
// connection closes when the script returns.
class FakeAgent {
  public:
    using Script = std::function<void(Conn&, int index)>;

    explicit FakeAgent(Script script)
        : path_(dir_.path() + "/agent.sock"), script_(std::move(script)) {
        listen_fd_ = listen_at(path_);
        thread_ = std::thread([this] { loop(); });
    }
    ~FakeAgent() { stop(); }
    FakeAgent(const FakeAgent&) = delete;
    FakeAgent& operator=(const FakeAgent&) = delete;

    const std::string& path() const { return path_; }
    int accepted() const { return accepted_.load(); }

    // Stops listening and ends the connection in progress; the socket file
    // goes away, so later attempts find no agent.
    void stop() {
        {
            std::lock_guard lk(mtx_);
            if (stopped_) return;
            stopped_ = true;
            ::shutdown(listen_fd_, SHUT_RDWR);
            if (active_fd_ >= 0) ::shutdown(active_fd_, SHUT_RDWR);
        }
        thread_.join();
        ::close(listen_fd_);
        ::unlink(path_.c_str());
    }

  private:
    void loop() {
        for (int index = 0;; ++index) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            {
                std::lock_guard lk(mtx_);
                if (stopped_) {
                    ::close(fd);
                    return;
                }
                active_fd_ = fd;
            }
            ++accepted_;
            Conn conn(fd);
            script_(conn, index);
            std::lock_guard lk(mtx_);
            ::close(fd);
            active_fd_ = -1;
        }
    }

    TempDir dir_;
    std::string path_;
    Script script_;
    int listen_fd_ = -1;
    std::mutex mtx_;
    int active_fd_ = -1;
    bool stopped_ = false;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// A listener run by another user: a child process drops to nobody (65534)
// before it binds, accepts one connection and exits 0 if the client closed
// it without writing a byte. Needs root.
class StrangerListener {
  public:
    static constexpr uid_t kUid = 65534;

    StrangerListener() : path_(dir_.path() + "/agent.sock") {
        ::chmod(dir_.path().c_str(), 0777);
        const auto addr = unix_address(path_);
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only system calls from here on: this is a fork of a threaded process.
            ::close(ready[0]);
            ::alarm(10);
            if (::setgroups(0, nullptr) != 0 || ::setgid(kUid) != 0 || ::setuid(kUid) != 0) {
                ::_exit(3);
            }
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
                ::listen(fd, 4) != 0) {
                ::_exit(4);
            }
            char one = 1;
            if (::write(ready[1], &one, 1) != 1) ::_exit(5);
            const int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) ::_exit(6);
            char byte;
            ::_exit(::read(c, &byte, 1) == 0 ? 0 : 1);
        }
        ::close(ready[1]);
        char one = 0;
        const bool up = ::read(ready[0], &one, 1) == 1;
        ::close(ready[0]);
        if (!up) throw std::runtime_error("the stranger did not start listening");
    }
    ~StrangerListener() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    const std::string& path() const { return path_; }

    // The child's exit status (-1 if it did not exit normally).
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    TempDir dir_;
    std::string path_;
    pid_t pid_ = -1;
};

// Runs one awaitable to completion on a fresh io_context.
template <class T>
T run_sync(boost::asio::awaitable<T> op) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    io.run();
    return result.get();
}

}  // namespace clients_test
