#pragma once

// Loopback sockets for the HTTP client's tests. Ports are the kernel's
// choice and stay taken while the object lives, so no other test can get them.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ambrix_agent::client::loopback {

inline int bind_loopback(int family, std::uint16_t port) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc = -1;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        int only = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline std::uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A listening socket on 127.0.0.1 that nothing accepts from unless the test
// does.
class Listener {
  public:
    Listener() {
        fd_ = bind_loopback(AF_INET, 0);
        if (fd_ < 0 || ::listen(fd_, 16) != 0) ADD_FAILURE() << "cannot listen on loopback";
        port_ = local_port(fd_);
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

    // Whether a connection is waiting to be accepted, after up to `wait`.
    bool pending(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A port bound on 127.0.0.1 and, where there is IPv6, on ::1, without
// listening: every connection to it is refused at once.
class RefusingPort {
  public:
    RefusingPort() {
        for (int attempt = 0; attempt < 20; ++attempt) {
            v4_ = bind_loopback(AF_INET, 0);
            if (v4_ < 0) break;
            port_ = local_port(v4_);
            v6_ = bind_loopback(AF_INET6, port_);
            if (v6_ >= 0 || !has_ipv6()) return;
            ::close(v4_);  // ::1 has that port taken: try another
            v4_ = -1;
        }
        ADD_FAILURE() << "cannot bind a loopback port";
    }
    ~RefusingPort() {
        if (v4_ >= 0) ::close(v4_);
        if (v6_ >= 0) ::close(v6_);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::uint16_t port() const { return port_; }

  private:
    static bool has_ipv6() {
        int fd = bind_loopback(AF_INET6, 0);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    }

    int v4_ = -1;
    int v6_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace ambrix_agent::client::loopback
