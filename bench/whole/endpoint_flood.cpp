// Root's answers from the local endpoint while another user floods it, as a
// ratio to the same answers on a quiet endpoint, measured in one run:
//   quiet      root's `get_service_status` (a fresh connection, hello and the
//              request, as `ambrix-agent status` does), p50 and p99
//   flooded    the same while `nobody` holds 32 idle connections and refuses
//              UPS commands on 4 connections as fast as the agent answers
//              (--flood idle,refuse, the default); "reconnect" adds a loop
//              that connects and hangs up as fast as it can
// The goal is a p99 ratio of at most 3.
//
//   endpoint_flood [--samples N] [--flood idle,refuse,reconnect] [--keep]
//
// Runs as root (the flooding peers drop to nobody). The agent is
// `ambrix-agent run` on the mock source, enrolled against the loopback test
// cloud, in a work directory under $TMPDIR; $AMBRIX_AGENT_BIN and
// $AMBRIX_TEST_CLOUD_BIN override the built-in paths.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support.hpp"

#ifndef AMBRIX_AGENT_BIN
#define AMBRIX_AGENT_BIN nullptr
#endif
#ifndef AMBRIX_TEST_CLOUD_BIN
#define AMBRIX_TEST_CLOUD_BIN nullptr
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace whole_bench;
using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "endpoint_flood: %s\n", why.c_str());
    std::exit(1);
}

std::string binary(const char* env, const char* built) {
    if (const char* e = std::getenv(env); e && *e) return e;
    if (built && fs::exists(built)) return built;
    die(std::string("set ") + env);
}

// ---------------------------------------------------------------- the endpoint

// A greeted connection, or -1.
int greeted(const std::string& path) {
    const int fd = connect_unix(path);
    if (fd < 0) return -1;
    std::string buf, line;
    if (!write_all(fd, kHello) || !read_line(fd, buf, line) ||
        line.find("\"welcome\"") == std::string::npos) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One `ambrix-agent status`-like exchange, in microseconds; none if it failed.
std::optional<double> root_status(const std::string& path) {
    const auto t0 = Clock::now();
    const int fd = greeted(path);
    if (fd < 0) return std::nullopt;
    std::string buf, line;
    const bool ok =
        write_all(fd, "{\"t\":\"request\",\"id\":1,\"req\":{\"t\":\"get_service_status\"}}\n") &&
        read_line(fd, buf, line) && line.find("\"service_status\"") != std::string::npos;
    ::close(fd);
    if (!ok) return std::nullopt;
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// ---------------------------------------------------------------- processes

pid_t start(std::vector<std::string> args, const std::string& log, int* out_fd = nullptr) {
    const pid_t pid = spawn_logged(std::move(args), log, out_fd);
    if (pid < 0) die("cannot start a process (log " + log + ")");
    return pid;
}

// A flooding peer: forked while this process has no other thread, drops to
// nobody and runs `body` until it is killed.
template <class F>
pid_t peer(F body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0)
            ::_exit(3);
        body();
        ::_exit(0);
    }
    return pid;
}

struct Summary {
    double p50 = 0, p99 = 0;
    int failed = 0;
};

Summary sample(const std::string& sock, int n) {
    std::vector<double> us;
    Summary s;
    for (int i = 0; i < n; ++i) {
        if (auto t = root_status(sock))
            us.push_back(*t);
        else
            ++s.failed;
        std::this_thread::sleep_for(5ms);
    }
    if (us.empty()) return s;
    std::sort(us.begin(), us.end());
    s.p50 = us[us.size() / 2];
    s.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    int samples = 1000;
    bool keep = false;
    std::string flood = "idle,refuse";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--samples" && i + 1 < argc)
            samples = std::atoi(argv[++i]);
        else if (a == "--flood" && i + 1 < argc)
            flood = argv[++i];
        else if (a == "--keep")
            keep = true;
        else
            die("usage: endpoint_flood [--samples N] [--flood idle,refuse,reconnect] [--keep]");
    }
    const auto floods = [&](std::string_view kind) {
        return ("," + flood + ",").find("," + std::string(kind) + ",") != std::string::npos;
    };
    if (::geteuid() != 0) die("run as root: the flooding peers drop to nobody");
    ::signal(SIGPIPE, SIG_IGN);
    const std::string agent_bin = binary("AMBRIX_AGENT_BIN", AMBRIX_AGENT_BIN);
    const std::string cloud_bin = binary("AMBRIX_TEST_CLOUD_BIN", AMBRIX_TEST_CLOUD_BIN);

    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/endpoint-flood-XXXXXX";
    if (!::mkdtemp(templ.data())) die("mkdtemp");
    const std::string work = templ;
    ::chmod(work.c_str(), 0755);  // nobody reaches the socket
    fs::create_directories(work + "/log");

    int cloud_out = -1;
    const pid_t cloud = start({cloud_bin, "--agent", "agent-flood:client-flood:s3cret-flood"},
                              work + "/cloud.log", &cloud_out);
    std::string port;
    for (char c; ::read(cloud_out, &c, 1) == 1 && c != '\n';) port += c;
    if (port.empty()) die("the test cloud did not start");

    std::ofstream(work + "/identity.json")
        << R"({"agent_id":"agent-flood","client_id":"client-flood","client_secret":"s3cret-flood"})";
    ::chmod((work + "/identity.json").c_str(), 0600);
    const std::string sock = work + "/agent.sock";
    std::ofstream(work + "/config.json")
        << R"({"cloud_url":"http://127.0.0.1:)" << port << R"(","source":"mock",)"
        << R"("identity_path":")" << work << R"(/identity.json",)"
        << R"("buffer_path":")" << work << R"(/buffer.db",)"
        << R"("log_dir":")" << work << R"(/log",)"
        << R"("ipc_socket_path":")" << sock << R"("})";
    const pid_t agent =
        start({agent_bin, "--config", work + "/config.json", "run"}, work + "/agent.log");
    const auto deadline = Clock::now() + 30s;
    while (!root_status(sock)) {
        if (Clock::now() > deadline) die("the agent did not answer (see " + work + ")");
        std::this_thread::sleep_for(20ms);
    }
    for (int i = 0; i < 50; ++i) (void)root_status(sock);  // warm-up

    const Summary quiet = sample(sock, samples);

    std::vector<pid_t> peers;
    if (floods("idle"))
        peers.push_back(peer([&] {
            std::vector<int> held;
            for (int i = 0; i < 32; ++i) held.push_back(greeted(sock));
            ::pause();
        }));
    for (int i = 0; floods("refuse") && i < 4; ++i) {
        peers.push_back(peer([&] {
            for (;;) {
                const int fd = greeted(sock);
                if (fd < 0) {
                    std::this_thread::sleep_for(1ms);
                    continue;
                }
                std::string buf, line;
                for (std::uint64_t id = 1;; ++id) {
                    const std::string req =
                        "{\"t\":\"request\",\"id\":" + std::to_string(id) +
                        ",\"req\":{\"t\":\"send_command\",\"device_uid\":\"mock-online\","
                        "\"kind\":4}}\n";
                    if (!write_all(fd, req) || !read_line(fd, buf, line)) break;
                }
                ::close(fd);
            }
        }));
    }
    if (floods("reconnect"))
        peers.push_back(peer([&] {
            for (;;) {
                const int fd = connect_unix(sock);
                if (fd >= 0) ::close(fd);
            }
        }));
    std::this_thread::sleep_for(2s);  // the flood is under way
    const Summary flooded = sample(sock, samples);
    for (pid_t p : peers) stop_pid(p, SIGKILL);

    stop_pid(agent);
    stop_pid(cloud);
    std::printf(
        "endpoint under a local flood: root's get_service_status (connect, hello, request)\n");
    std::printf("  %-10s %10s %10s %8s\n", "", "p50 (ms)", "p99 (ms)", "failed");
    std::printf("  %-10s %10.2f %10.2f %8d\n", "quiet", quiet.p50 / 1e3, quiet.p99 / 1e3,
                quiet.failed);
    std::printf("  %-10s %10.2f %10.2f %8d\n", "flooded", flooded.p50 / 1e3, flooded.p99 / 1e3,
                flooded.failed);
    const double ratio = quiet.p99 > 0 ? flooded.p99 / quiet.p99 : 0;
    std::printf("  p99 ratio flooded/quiet: %.2f (goal <= 3)\n", ratio);
    if (!keep) {
        std::error_code ec;
        fs::remove_all(work, ec);
    } else {
        std::printf("  work files: %s\n", work.c_str());
    }
    return 0;
}
