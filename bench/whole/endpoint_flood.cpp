// Root's answers from the local endpoint while another user floods it, as a
// ratio to the same answers on a quiet endpoint, measured in one run. Root's
// `get_service_status` is timed two ways, p50 and p99: on a fresh connection
// (connect, hello and the request, as `ambrix-agent status` does) and on a
// connection kept open; and the real `ambrix-agent status` is run 30 times.
// The floods, each measured on its own (--flood, default all of them):
//   refuse     `nobody` holds 32 idle connections and refuses UPS commands on
//              4 connections as fast as the agent answers
//   open       `nobody` sends cheap open requests (get_snapshot,
//              get_shutdown_notice) on 8 connections as fast as answered
//   reconnect  `nobody` connects and hangs up in a tight loop
// The goal is a p99 ratio of at most 3 and `status` 30 of 30 for each.
//
//   endpoint_flood [--samples N] [--flood refuse,open,reconnect] [--keep]
//
// Runs as root (the flooding peers drop to nobody), in a mount namespace of
// its own with a private /run/ambrix, so the agent listens where the command
// line looks. The agent is `ambrix-agent run` on the mock source, enrolled
// against the loopback test cloud, in a work directory under $TMPDIR;
// $AMBRIX_AGENT_BIN and $AMBRIX_TEST_CLOUD_BIN override the built-in paths.

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

Summary summarise(std::vector<double> us, int failed) {
    Summary s;
    s.failed = failed;
    if (us.empty()) return s;
    std::sort(us.begin(), us.end());
    s.p50 = us[us.size() / 2];
    s.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    return s;
}

// On a fresh connection each time.
Summary sample(const std::string& sock, int n) {
    std::vector<double> us;
    int failed = 0;
    for (int i = 0; i < n; ++i) {
        if (auto t = root_status(sock))
            us.push_back(*t);
        else
            ++failed;
        std::this_thread::sleep_for(5ms);
    }
    return summarise(std::move(us), failed);
}

// On one connection kept open.
Summary sample_open(const std::string& sock, int n) {
    std::vector<double> us;
    int failed = 0;
    int fd = greeted(sock);
    std::string buf, line;
    for (int i = 0; i < n; ++i) {
        if (fd < 0) {
            ++failed;
            fd = greeted(sock);
            continue;
        }
        const auto t0 = Clock::now();
        const std::string req = "{\"t\":\"request\",\"id\":" + std::to_string(i + 1) +
                                ",\"req\":{\"t\":\"get_service_status\"}}\n";
        if (write_all(fd, req) && read_line(fd, buf, line) &&
            line.find("\"service_status\"") != std::string::npos) {
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        } else {
            ++failed;
            ::close(fd);
            fd = -1;
            buf.clear();
        }
        std::this_thread::sleep_for(5ms);
    }
    if (fd >= 0) ::close(fd);
    return summarise(std::move(us), failed);
}

// Runs of the real `ambrix-agent status` that exit 0.
int status_runs(const std::string& agent_bin, const std::string& log, int runs) {
    int ok = 0;
    for (int i = 0; i < runs; ++i) {
        const pid_t pid = spawn_logged({agent_bin, "status"}, log);
        int status = 0;
        if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
            WEXITSTATUS(status) == 0)
            ++ok;
    }
    return ok;
}

struct Measured {
    std::string name;
    Summary fresh, open;
    int status_ok = 0;
};

// A mount namespace of our own, with an empty /run/ambrix where the agent binds and the
// command line connects.
void private_run_dir() {
    if (::unshare(CLONE_NEWNS) != 0) die("unshare(CLONE_NEWNS): " + std::string(strerror(errno)));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("mount private");
    fs::create_directories("/run/ambrix");
    if (::mount("tmpfs", "/run/ambrix", "tmpfs", 0, "mode=0755") != 0) die("mount /run/ambrix");
}

constexpr int kStatusRuns = 30;

}  // namespace

int main(int argc, char** argv) {
    int samples = 1000;
    bool keep = false;
    std::string flood = "refuse,open,reconnect";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--samples" && i + 1 < argc)
            samples = std::atoi(argv[++i]);
        else if (a == "--flood" && i + 1 < argc)
            flood = argv[++i];
        else if (a == "--keep")
            keep = true;
        else
            die("usage: endpoint_flood [--samples N] [--flood refuse,open,reconnect] [--keep]");
    }
    const auto floods = [&](std::string_view kind) {
        return ("," + flood + ",").find("," + std::string(kind) + ",") != std::string::npos;
    };
    if (::geteuid() != 0) die("run as root: the flooding peers drop to nobody");
    ::signal(SIGPIPE, SIG_IGN);
    const std::string agent_bin = binary("AMBRIX_AGENT_BIN", AMBRIX_AGENT_BIN);
    const std::string cloud_bin = binary("AMBRIX_TEST_CLOUD_BIN", AMBRIX_TEST_CLOUD_BIN);
    private_run_dir();

    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/endpoint-flood-XXXXXX";
    if (!::mkdtemp(templ.data())) die("mkdtemp");
    const std::string work = templ;
    ::chmod(work.c_str(), 0755);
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
    const std::string sock = "/run/ambrix/agent.sock";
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

    const std::string cli_log = work + "/status.log";
    std::vector<Measured> results;
    results.push_back({"quiet", sample(sock, samples), sample_open(sock, samples),
                       status_runs(agent_bin, cli_log, kStatusRuns)});

    const auto measure = [&](std::string name, std::vector<pid_t> peers) {
        std::this_thread::sleep_for(2s);  // the flood is under way
        Measured m{std::move(name), sample(sock, samples), sample_open(sock, samples),
                   status_runs(agent_bin, cli_log, kStatusRuns)};
        for (pid_t p : peers) stop_pid(p, SIGKILL);
        results.push_back(std::move(m));
        std::this_thread::sleep_for(1s);  // the agent lets the flood's connections go
    };
    if (floods("refuse")) {
        std::vector<pid_t> peers;
        peers.push_back(peer([&] {
            std::vector<int> held;
            for (int i = 0; i < 32; ++i) held.push_back(greeted(sock));
            ::pause();
        }));
        for (int i = 0; i < 4; ++i) {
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
        measure("refuse", std::move(peers));
    }
    if (floods("open")) {
        std::vector<pid_t> peers;
        for (int i = 0; i < 8; ++i) {
            peers.push_back(peer([&, i] {
                for (;;) {
                    const int fd = greeted(sock);
                    if (fd < 0) {
                        std::this_thread::sleep_for(1ms);
                        continue;
                    }
                    std::string buf, line;
                    for (std::uint64_t id = 1;; ++id) {
                        const char* what = (id + i) % 2 ? "get_snapshot" : "get_shutdown_notice";
                        const std::string req = "{\"t\":\"request\",\"id\":" + std::to_string(id) +
                                                ",\"req\":{\"t\":\"" + what + "\"}}\n";
                        if (!write_all(fd, req) || !read_line(fd, buf, line)) break;
                    }
                    ::close(fd);
                }
            }));
        }
        measure("open", std::move(peers));
    }
    if (floods("reconnect")) {
        std::vector<pid_t> peers;
        peers.push_back(peer([&] {
            for (;;) {
                const int fd = connect_unix(sock);
                if (fd >= 0) ::close(fd);
            }
        }));
        measure("reconnect", std::move(peers));
    }

    stop_pid(agent);
    stop_pid(cloud);
    const Measured& quiet = results.front();
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("endpoint under a local flood: root's get_service_status, p50/p99 in ms\n");
    std::printf("  %-10s %22s %22s %10s %10s %8s\n", "", "fresh connection", "open connection",
                "p99 ratio", "p99 ratio", "status");
    std::printf("  %-10s %10s %11s %10s %11s %10s %10s %8s\n", "", "p50", "p99", "p50", "p99",
                "fresh", "open", "ok");
    for (const Measured& m : results) {
        std::printf("  %-10s %10.2f %11.2f %10.2f %11.2f %10.2f %10.2f %5d/%d\n", m.name.c_str(),
                    m.fresh.p50 / 1e3, m.fresh.p99 / 1e3, m.open.p50 / 1e3, m.open.p99 / 1e3,
                    ratio(m.fresh.p99, quiet.fresh.p99), ratio(m.open.p99, quiet.open.p99),
                    m.status_ok, kStatusRuns);
        if (m.fresh.failed + m.open.failed > 0)
            std::printf("  %-10s failed exchanges: %d fresh, %d open\n", "", m.fresh.failed,
                        m.open.failed);
    }
    std::printf("  goal: p99 ratio <= 3 and status %d/%d under every flood\n", kStatusRuns,
                kStatusRuns);
    if (!keep) {
        std::error_code ec;
        fs::remove_all(work, ec);
    } else {
        std::printf("  work files: %s\n", work.c_str());
    }
    return 0;
}
