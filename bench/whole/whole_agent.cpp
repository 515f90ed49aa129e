// The whole agent, measured side by side with baselines started in the same
// run, printed as one table of ratios:
//   memory     RSS and PSS of `ambrix-agent run` (mock source, enrolled against
//              the loopback test cloud) after start and after a stretch of
//              short heartbeats, beside prometheus-node-exporter idle and
//              after a few scrapes
//   idle       CPU time, wake-ups and wake-up bursts per minute over a quiet
//              stretch on the default 30 s schedule, beside the exporter and
//              beside the events the schedule asks for
//   endpoint   get_service_status round trips on an open connection (median,
//              p99) and the rate of 32 concurrent clients, beside a raw
//              unix-socket echo in another process
//   start-up   exec of `ambrix-agent run` to its socket accepting
//   outbox, SNMP  the ratios of outbox_bench and snmp_bench, read from their
//              JSON output (--summaries DIR) or run here briefly
//
//   whole_agent [--quick] [--startup] [--summaries DIR] [--keep]
//
// --quick shortens every stretch to a few seconds (a smoke run); --startup
// measures start-up alone. Binaries:
// $AMBRIX_AGENT_BIN, $AMBRIX_TEST_CLOUD_BIN and $NODE_EXPORTER_BIN override the
// built-in paths. Work files go to a fresh directory under $TMPDIR.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace whole_bench;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- settings

struct Settings {
    // Shortens every stretch and count to a smoke run; main sets the shorter values right after
    // parsing.
    bool quick = false;
    // Measures start-up and exec to exit only, then stops both clouds and returns before the
    // exporter or any other agent is started.
    bool startup_only = false;
    // The work directory is also kept without this whenever an agent process ended during the run.
    bool keep = false;
    // Directory holding outbox_bench.json and snmp_bench.json; empty means those programs are run
    // briefly here instead.
    std::string summaries;
    // Quiet stretch on the default schedule (30 s heartbeat and sampling).
    std::chrono::seconds idle{120};
    // Short-heartbeat stretch: 1 s ticks, 2 s sampling passes.
    std::chrono::seconds stretch{120};
    // Timed round trips per connection in the endpoint measure, taken in blocks of 500.
    int round_trips = 20000;
    int concurrent_clients = 32;
    // Back-to-back round trips per client: 32 clients of 2,000 make 64,000 requests.
    int requests_per_client = 2000;
    // Timed start-ups; one more, untimed run precedes them.
    int startups = 15;
    // Exporter scrapes made before its second memory reading.
    int scrapes = 5;
};

// The directory of this executable, from /proc/self/exe. Sibling benchmark programs and the
// agent's default path are found from it; on error the result is empty.
std::string self_dir() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path().string();
}

// A set, non-empty environment variable wins, then the built-in path if that file exists, then the
// fallback. The fallback is not checked here; main checks that each result is executable.
std::string binary(const char* env, const char* built, const std::string& fallback) {
    if (const char* e = std::getenv(env); e && *e) return e;
    if (built && fs::exists(built)) return built;
    return fallback;
}

#ifndef AMBRIX_AGENT_BIN
// Without a built-in path, binary goes from the environment straight to the fallback.
#define AMBRIX_AGENT_BIN nullptr
#endif
#ifndef AMBRIX_TEST_CLOUD_BIN
#define AMBRIX_TEST_CLOUD_BIN nullptr
#endif

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "whole_agent: %s\n", why.c_str());
    std::exit(1);
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---------------------------------------------------------------- processes

class Process {
  public:
    // Starts `args`; standard output and error go to `log` (appended), or
    // standard output to a pipe the caller reads first lines from.
    Process(std::vector<std::string> args, const std::string& log, bool pipe_stdout = false)
        : name_(fs::path(args[0]).filename()) {
        // name_ was taken from args[0] in the initialiser, before args is moved here. out_
        // receives the pipe's reading end only when pipe_stdout is set; otherwise it stays -1.
        pid_ = spawn_logged(std::move(args), log, pipe_stdout ? &out_ : nullptr);
        if (pid_ < 0) die("cannot start " + name_ + " (log " + log + ")");
    }
    // Going out of scope interrupts and reaps the child, so a Process made inside a loop is
    // stopped before the next iteration starts.
    ~Process() { stop(); }
    // A copy would stop the same child twice. With copying deleted and no move declared, a Process
    // cannot be moved either, which is why Cloud holds one through unique_ptr.
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& name() const { return name_; }

    // Reads one byte at a time, so nothing after the newline is taken from the pipe. Returns what
    // it has at end of file, and an empty string without a pipe.
    std::string read_line() {
        std::string line;
        char c;
        while (out_ >= 0 && ::read(out_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    // The caller has reaped the process.
    void forget() { pid_ = -1; }
    // Reaps the child if it has ended and forgets its pid, so a later stop neither signals nor
    // waits on it.
    bool alive() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    // Interrupt, then kill after 10 s.
    void stop() {
        // stop_pid returns at once for a pid of -1, so stopping twice, or after forget or alive
        // found the child gone, does nothing.
        stop_pid(pid_);
        pid_ = -1;
        if (out_ >= 0) ::close(out_);
        out_ = -1;
    }

  private:
    std::string name_;
    pid_t pid_ = -1;
    int out_ = -1;
};

// ---------------------------------------------------------------- /proc

struct Memory {
    // Values in kB as smaps_rollup reports them; a process that is gone reads as all zeros.
    double rss_kib = 0;
    double pss_kib = 0;
    double private_dirty_kib = 0;  // what no other process shares: heap, stacks, written data
};

Memory memory_of(pid_t pid) {
    Memory m;
    // Lines look like "Rss:   12345 kB": the key and the number are read, the unit is ignored, and
    // lines that do not parse that way are skipped.
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    double value;
    std::string unit;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        if (!(s >> key >> value)) continue;
        if (key == "Rss:") m.rss_kib = value;
        if (key == "Pss:") m.pss_kib = value;
        if (key == "Private_Dirty:") m.private_dirty_kib = value;
    }
    return m;
}

struct ThreadCounters {
    std::string name;
    double cpu_ns = 0;            // schedstat: time on a CPU
    std::uint64_t voluntary = 0;  // sleeps, each ended by a wake-up
    // Counted only in the switch total, not as wake-ups.
    std::uint64_t involuntary = 0;
};

using Counters = std::map<int, ThreadCounters>;

Counters counters_of(pid_t pid) {
    Counters out;
    // One entry per thread under /proc/PID/task, keyed by thread id; a process that is gone gives
    // an empty map.
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(base.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        // Skips "." and "..".
        if (e->d_name[0] == '.') continue;
        const std::string dir = base + "/" + e->d_name;
        ThreadCounters t;
        // The >> operator keeps only the first word of a thread name that contains spaces.
        std::ifstream(dir + "/comm") >> t.name;
        // Only schedstat's first field, the nanoseconds spent on a CPU, is read.
        std::ifstream(dir + "/schedstat") >> t.cpu_ns;
        std::ifstream status(dir + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // rfind at position 0 is a prefix test; the nonvoluntary line does not match
            // "voluntary_ctxt_switches:" because it starts with "non".
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                t.voluntary = std::stoull(line.substr(line.find(':') + 1));
            if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                t.involuntary = std::stoull(line.substr(line.find(':') + 1));
        }
        out[std::atoi(e->d_name)] = t;
    }
    ::closedir(d);
    return out;
}

struct Totals {
    double cpu_ns = 0;
    std::uint64_t wakeups = 0;  // voluntary switches
    std::uint64_t switches = 0;
};

// Sums over all threads. switches adds both kinds, so in watch a thread preempted without sleeping
// still counts as activity.
Totals totals(const Counters& c) {
    Totals t;
    for (const auto& [tid, x] : c) {
        t.cpu_ns += x.cpu_ns;
        t.wakeups += x.voluntary;
        t.switches += x.voluntary + x.involuntary;
    }
    return t;
}

// Per-thread-name wake-ups and CPU between two readings (threads that ended
// in between are not counted).
std::map<std::string, std::pair<std::uint64_t, double>> per_thread(const Counters& a,
                                                                   const Counters& b) {
    std::map<std::string, std::pair<std::uint64_t, double>> out;
    // Walks the later reading only, so threads that ended in between drop out, and threads started
    // in between count from zero under their name plus " (new)".
    for (const auto& [tid, y] : b) {
        auto x = a.find(tid);
        const ThreadCounters zero{};
        const auto& before = x == a.end() ? zero : x->second;
        // Threads with the same name share a slot: two "worker" threads with 3 and 5 wake-ups show
        // as worker 8.
        auto& slot = out[y.name + (x == a.end() ? " (new)" : "")];
        slot.first += y.voluntary - before.voluntary;
        slot.second += y.cpu_ns - before.cpu_ns;
    }
    return out;
}

// Watches a process over a stretch, reading its counters every 100 ms: the
// totals, and the bursts (runs of 100 ms slots with any activity, a quiet slot
// in between ending a burst).
struct Watch {
    // Differences between the first reading and the last.
    Totals delta;
    // Runs of active 100 ms slots.
    int bursts = 0;
    // Wall time of the whole stretch, the same for every process watched together.
    double seconds = 0;
    std::map<std::string, std::pair<std::uint64_t, double>> threads;
};

// All processes are read in the same slots, so their figures cover the same stretch; results come
// back in the order of pids.
std::vector<Watch> watch(const std::vector<pid_t>& pids, std::chrono::seconds length) {
    std::vector<Counters> first, last;
    std::vector<std::uint64_t> prev;
    std::vector<Watch> out(pids.size());
    std::vector<bool> in_burst(pids.size(), false);
    for (pid_t p : pids) {
        first.push_back(counters_of(p));
        // Only the switch total is compared between slots. CPU and wake-ups come from the first
        // and last readings alone.
        prev.push_back(totals(first.back()).switches);
    }
    const auto start = Clock::now();
    auto next = start;
    while (Clock::now() - start < length) {
        // Slots sit on a fixed 100 ms grid from start, so time spent reading /proc does not push
        // later slots back.
        next += 100ms;
        std::this_thread::sleep_until(next);
        for (std::size_t i = 0; i < pids.size(); ++i) {
            const auto now = totals(counters_of(pids[i])).switches;
            const bool active = now != prev[i];
            // A burst starts on an active slot that follows a quiet one, and before the first slot
            // counts as quiet. So active, active, quiet, active gives 2 bursts.
            if (active && !in_burst[i]) ++out[i].bursts;
            in_burst[i] = active;
            prev[i] = now;
        }
    }
    // The loop ends at the first slot past length, so secs is slightly above it; the rates use
    // secs.
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    for (std::size_t i = 0; i < pids.size(); ++i) {
        const auto end = counters_of(pids[i]);
        const auto a = totals(first[i]), b = totals(end);
        out[i].delta = {b.cpu_ns - a.cpu_ns, b.wakeups - a.wakeups, b.switches - a.switches};
        out[i].seconds = secs;
        out[i].threads = per_thread(first[i], end);
    }
    return out;
}

// ---------------------------------------------------------------- sockets

std::uint16_t free_tcp_port() {
    // Binding port 0 lets the kernel pick a free loopback port; the socket is closed so the
    // exporter can bind that port next.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A plain HTTP/1.1 exchange on loopback; the status and the body, or none.
std::optional<std::pair<int, std::string>> http(std::uint16_t port, const std::string& method,
                                                const std::string& path,
                                                const std::string& body = "") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    // Connection: close makes the server end the stream, so reading until end of file gets the
    // whole response.
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!body.empty())
        req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n";
    req += "\r\n" + body;
    write_all(fd, req);
    std::string all;
    char chunk[65536];
    for (;;) {
        const auto n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        all.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Fewer than 12 bytes cannot hold "HTTP/1.1" and a three-digit status.
    if (all.size() < 12) return std::nullopt;
    const auto head_end = all.find("\r\n\r\n");
    // The status code starts at offset 9, right after "HTTP/1.1 ". The body is everything after
    // the first blank line, as received.
    return std::pair{std::atoi(all.c_str() + 9),
                     head_end == std::string::npos ? std::string() : all.substr(head_end + 4)};
}

// A raw echo in a process of its own, one thread per connection: the fastest
// a unix-socket line exchange gets on this machine.
pid_t start_echo(const std::string& path) {
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto a = unix_address(path);
    // Bound and listening before the fork, so connections made as soon as this returns wait in the
    // backlog of 128 instead of failing.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0)
        die("echo socket " + path);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child never returns to the caller: it accepts until accept fails, then exits. main
        // ends it with SIGKILL.
        for (;;) {
            const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) ::_exit(0);
            // One detached thread per connection echoes whatever it reads until the peer closes or
            // a write fails.
            std::thread([c] {
                char buf[16384];
                for (;;) {
                    const auto n = ::read(c, buf, sizeof buf);
                    if (n <= 0 || !write_all(c, std::string_view(buf, static_cast<size_t>(n))))
                        break;
                }
                ::close(c);
            }).detach();
        }
    }
    ::close(fd);
    return pid;
}

// ---------------------------------------------------------------- the endpoint

std::string status_request(std::uint64_t id) {
    // One newline-terminated JSON line; the id lets answers be told apart on a connection.
    return R"({"t":"request","id":)" + std::to_string(id) +
           R"(,"req":{"t":"get_service_status"}})"
           "\n";
}

// An open connection to the agent (after the handshake) or to the echo.
struct Conn {
    int fd = -1;
    // buf carries bytes read past a line end over to the next read_line; line holds the latest
    // answer.
    std::string buf, line;
    // Request id, incremented on every round trip.
    std::uint64_t id = 1;
    // Only an agent connection gets the hello handshake and has its answers checked.
    bool agent = false;

    // Connects; for the agent it also sends kHello and requires an answer containing "welcome".
    // Gives none if either step fails.
    static std::optional<Conn> open(const std::string& path, bool agent) {
        Conn c;
        c.agent = agent;
        c.fd = connect_unix(path);
        if (c.fd < 0) return std::nullopt;
        if (agent) {
            if (!write_all(c.fd, kHello) || !read_line(c.fd, c.buf, c.line) ||
                c.line.find("\"welcome\"") == std::string::npos)
                return std::nullopt;
        }
        return c;
    }
    // One status request and its answer (the echo gets the same bytes back).
    bool round_trip() {
        const std::string req = status_request(id++);
        if (!write_all(fd, req) || !read_line(fd, buf, line)) return false;
        // The echo sends the request itself back, so any line counts. The agent's answer must
        // mention service_status.
        return !agent || line.find("\"service_status\"") != std::string::npos;
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct Latency {
    double median_us = 0;
    double p99_us = 0;
};

// Sorts in place. The median is the element at size/2 and p99 the one at size*99/100, capped at
// the last: for 20,000 samples, indices 10,000 and 19,800. An empty vector gives zeros.
Latency summarise(std::vector<double>& us) {
    if (us.empty()) return {};
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// Round trips on one open connection to each, alternating in blocks of 500 so
// that both see the same machine.
std::pair<Latency, Latency> round_trips(const std::string& agent_sock, const std::string& echo_sock,
                                        int n) {
    auto agent = Conn::open(agent_sock, true);
    auto echo = Conn::open(echo_sock, false);
    if (!agent || !echo) die("cannot open the endpoint or the echo");
    std::vector<double> a, e;
    // 200 untimed round trips on each connection first.
    for (int i = 0; i < 200; ++i) agent->round_trip(), echo->round_trip();  // warm-up
    // Whole blocks of 500 per connection: n = 20,000 gives 40 blocks each, and an n that is not a
    // multiple of 500 rounds the sample count up.
    for (int done = 0; done < n; done += 500) {
        // Alternating agent and echo blocks exposes both to the same machine conditions over the
        // run.
        for (auto [conn, out] : {std::pair{&*agent, &a}, std::pair{&*echo, &e}}) {
            for (int i = 0; i < 500; ++i) {
                const auto t0 = Clock::now();
                // A single failed round trip ends the whole program.
                if (!conn->round_trip()) die("a round trip failed");
                out->push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        }
    }
    agent->close();
    echo->close();
    return {summarise(a), summarise(e)};
}

// Requests per second over `clients` connections at once, each doing `each`
// round trips back to back.
double throughput(const std::string& path, bool agent, int clients, int each) {
    // Every connection is opened and the vector filled before any thread starts, so the pointers
    // the threads take are not moved by reallocation.
    std::vector<Conn> conns;
    for (int i = 0; i < clients; ++i) {
        auto c = Conn::open(path, agent);
        if (!c) die("cannot open connection " + std::to_string(i) + " to " + path);
        conns.push_back(std::move(*c));
    }
    std::atomic<int> failed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (auto& c : conns)
        threads.emplace_back([&, conn = &c] {
            while (!go) std::this_thread::yield();
            // Each thread stops at its first failure and counts it; the others go on.
            for (int i = 0; i < each; ++i)
                if (!conn->round_trip()) {
                    ++failed;
                    return;
                }
        });
    // The threads are already spinning on go. The clock starts just before they are released and
    // stops after the last join, so the slowest client sets the time.
    const auto t0 = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto& c : conns) c.close();
    // Any failure ends the program rather than report a rate over fewer requests.
    if (failed) die("concurrent round trips failed on " + path);
    // Example: 32 clients of 2,000 round trips in 2 s give 32,000 requests per second.
    return clients * each / secs;
}

// ---------------------------------------------------------------- the agent

struct AgentDirs {
    std::string dir, config, socket;
};

// Each agent gets its own directory under work, with its own identity, buffer, log directory and
// socket, pointing at the given cloud port.
AgentDirs agent_dirs(const std::string& work, const std::string& name, std::uint16_t cloud) {
    AgentDirs d{work + "/" + name, work + "/" + name + "/config.json",
                work + "/" + name + "/agent.sock"};
    fs::create_directories(d.dir + "/log");
    // The identity carries the same agent, client and secret triple that start_cloud gives the
    // test cloud with --agent, so the agent counts as enrolled.
    std::ofstream(d.dir + "/identity.json")
        << R"({"agent_id":"agent-bench","client_id":"client-bench","client_secret":"s3cret-bench"})";
    ::chmod((d.dir + "/identity.json").c_str(), 0600);
    // The mock source, so no devices are needed; the socket path is the one wait_accepting and
    // Conn connect to.
    std::ofstream(d.config) << R"({"cloud_url":"http://127.0.0.1:)" << cloud
                            << R"(","source":"mock",)"
                            << R"("identity_path":")" << d.dir << R"(/identity.json",)"
                            << R"("buffer_path":")" << d.dir << R"(/buffer.db",)"
                            << R"("log_dir":")" << d.dir << R"(/log",)"
                            << R"("ipc_socket_path":")" << d.socket << R"("})";
    return d;
}

std::vector<std::string> agent_args(const std::string& bin, const AgentDirs& d) {
    return {bin, "--config", d.config, "run"};
}

// Waits until the socket accepts; the time from `start`, or none after 10 s.
std::optional<double> wait_accepting(const std::string& sock, Clock::time_point start,
                                     Process* p = nullptr) {
    // Polls by connecting every 100 us for at most 10 s from start; a successful connection is
    // closed at once.
    while (Clock::now() - start < 10s) {
        const int fd = connect_unix(sock);
        if (fd >= 0) {
            ::close(fd);
            return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
        // With a process given, gives up as soon as it has exited instead of waiting out the 10 s.
        if (p && !p->alive()) return std::nullopt;
        std::this_thread::sleep_for(100us);
    }
    return std::nullopt;
}

struct Medians {
    // NAN stands for no runs and prints as nan in the table.
    double wall_ms = NAN;
    double cpu_ms = NAN;  // user and system time of the process
};

// Upper median for even counts: {1, 2, 3, 4} gives 3. Empty gives NAN.
double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The median time from fork to exit of `args`, and of the CPU time it took,
// over `n` runs after one warm-up.
Medians exec_to_exit(std::vector<std::string> args, int n) {
    std::vector<double> wall, cpu;
    // n + 1 runs; the first is a warm-up and is not recorded.
    for (int i = 0; i <= n; ++i) {
        const auto t0 = Clock::now();
        Process p(args, "/dev/null");
        int status = 0;
        rusage usage{};
        ::wait4(p.pid(), &status, 0, &usage);
        // Already reaped, so the destructor must not signal or wait on that pid.
        p.forget();
        if (i == 0) continue;
        wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        // Seconds and microseconds both turned into ms: 1,500 us of user and 500 us of system time
        // give 2.0 ms.
        cpu.push_back((usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                      (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
    }
    return {median(wall), median(cpu)};
}

struct Cloud {
    // Held by pointer because a Process can be neither copied nor moved.
    std::unique_ptr<Process> process;
    std::uint16_t port = 0;
};

Cloud start_cloud(const std::string& bin, const std::string& log) {
    Cloud c;
    // Standard output goes to a pipe so the cloud's first line can be read.
    c.process = std::make_unique<Process>(
        std::vector<std::string>{bin, "--agent", "agent-bench:client-bench:s3cret-bench"}, log,
        true);
    const std::string line = c.process->read_line();
    // The first line is the port. atoi gives 0 for an empty line or end of file, which counts as a
    // failed start.
    c.port = static_cast<std::uint16_t>(std::atoi(line.c_str()));
    if (c.port == 0) die("the test cloud did not start (see " + log + ")");
    return c;
}

// ---------------------------------------------------------------- other benchmarks

struct BenchFile {
    std::map<std::string, double> real_time;  // by name, in the file's units
};

// Scans the benchmark library's JSON text without a parser. Each "name" is paired with the first
// "real_time" after it, but only if that comes before the next "name".
BenchFile read_bench_json(const std::string& path) {
    BenchFile f;
    const std::string text = slurp(path);
    std::size_t at = 0;
    for (;;) {
        at = text.find("\"name\": \"", at);
        if (at == std::string::npos) break;
        // 9 is the length of the "name": " pattern; 13 below is the length of "real_time": with
        // its space.
        at += 9;
        const auto end = text.find('"', at);
        const std::string name = text.substr(at, end - at);
        const auto rt = text.find("\"real_time\": ", end);
        const auto next = text.find("\"name\": \"", end);
        if (rt != std::string::npos && (next == std::string::npos || rt < next))
            f.real_time[name] = std::strtod(text.c_str() + rt + 13, nullptr);
        // Resumes after this name, so the next find lands on the following entry.
        at = end;
    }
    return f;
}

// The JSON output of `name`: from the summaries directory, else from a brief
// run of the program beside this one.
std::optional<BenchFile> bench_output(const Settings& s, const std::string& work,
                                      const std::string& name) {
    if (!s.summaries.empty()) {
        const std::string p = s.summaries + "/" + name + ".json";
        // A summary file takes precedence; if it is missing, the brief run below is tried.
        if (fs::exists(p)) return read_bench_json(p);
    }
    const std::string bin = self_dir() + "/" + name;
    // Without the sibling program its rows are left out of the table.
    if (!fs::exists(bin)) return std::nullopt;
    const std::string out = work + "/" + name + ".json";
    {
        std::vector<std::string> args = {
            bin, "--benchmark_out=" + out, "--benchmark_out_format=json",
            std::string("--benchmark_min_time=") + (s.quick ? "0.01" : "0.5")};
        if (s.quick) args.push_back("--benchmark_repetitions=1");
        // The Process lives only in this block, so it is gone before the output file is read.
        Process p(std::move(args), work + "/" + name + ".log");
        int status = 0;
        ::waitpid(p.pid(), &status, 0);
    }
    // If the run wrote no output file, its rows are left out.
    if (!fs::exists(out)) return std::nullopt;
    return read_bench_json(out);
}

// ---------------------------------------------------------------- the table

struct Row {
    std::string what, agent, baseline, ratio, goal, verdict;
};

std::string fmt(double v, int decimals = 1) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

// The ratio is agent/base. A base of 0 gives NaN, which never meets a goal. at_most compares with
// <=, otherwise >=, and an empty goal_text gives a row with no verdict. Example: 20 MiB against 90
// MiB is 0.22, which meets <= 0.33.
Row ratio_row(std::string what, double agent, double base, int decimals, double goal, bool at_most,
              std::string goal_text) {
    const double r = base > 0 ? agent / base : NAN;
    const bool ok = std::isnan(r) ? false : (at_most ? r <= goal : r >= goal);
    std::string verdict = goal_text.empty() ? "" : (ok ? "met" : "NOT MET");
    return {std::move(what), fmt(agent, decimals), fmt(base, decimals),
            fmt(r, 2),       std::move(goal_text), std::move(verdict)};
}

void print_table(const std::vector<Row>& rows) {
    // Initial widths are the header lengths ("measure" 7, "agent" 5, "baseline" 8 and so on); each
    // then grows to the longest cell in its column.
    std::vector<std::size_t> w = {7, 5, 8, 5, 4, 7};
    auto cell = [](const Row& r, int i) -> const std::string& {
        const std::string* c[] = {&r.what, &r.agent, &r.baseline, &r.ratio, &r.goal, &r.verdict};
        return *c[i];
    };
    for (const auto& r : rows)
        for (int i = 0; i < 6; ++i) w[i] = std::max(w[i], cell(r, i).size());
    const Row head{"measure", "agent", "baseline", "ratio", "goal", "verdict"};
    auto line = [&](const Row& r) {
        std::printf("|");
        for (int i = 0; i < 6; ++i)
            std::printf(" %-*s |", static_cast<int>(w[i]), cell(r, i).c_str());
        std::printf("\n");
    };
    line(head);
    std::printf("|");
    // Each cell prints as a space, the padded text, a space and a bar, so the separator needs
    // width plus two dashes per column.
    for (int i = 0; i < 6; ++i) std::printf("%s|", std::string(w[i] + 2, '-').c_str());
    std::printf("\n");
    for (const auto& r : rows) line(r);
}

std::string machine() {
    std::string cpu = "unknown CPU";
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0) {
            // cpuinfo lines look like "model name\t: ...", so the name starts two characters past
            // the colon.
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    utsname u{};
    ::uname(&u);
    double load[3] = {0, 0, 0};
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        // A first load average of -1 marks an unreadable /proc/loadavg.
        if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
        std::fclose(f);
    }
    return cpu + ", " + std::to_string(std::thread::hardware_concurrency()) + " CPUs, Linux " +
           u.release + ", load average " + fmt(load[0], 2) + " at the start";
}

void print_threads(const std::string& who, const Watch& w) {
    std::printf("  %s, per thread over %.0f s (wake-ups, CPU ms):", who.c_str(), w.seconds);
    for (const auto& [name, v] : w.threads)
        std::printf(" %s %llu/%.1f;", name.c_str(), static_cast<unsigned long long>(v.first),
                    v.second / 1e6);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--quick") {
            s.quick = true;
        } else if (a == "--startup") {
            s.startup_only = true;
        } else if (a == "--keep") {
            s.keep = true;
        } else if (a == "--summaries" && i + 1 < argc) {
            s.summaries = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: whole_agent [--quick] [--startup] [--summaries DIR] [--keep]\n");
            return 2;
        }
    }
    // Stretches drop to 6 s and every count to a fraction of its default, for a quick check that
    // everything runs.
    if (s.quick) {
        s.idle = 6s;
        s.stretch = 6s;
        s.round_trips = 2000;
        s.requests_per_client = 200;
        s.startups = 3;
        s.scrapes = 2;
    }
    ::signal(SIGPIPE, SIG_IGN);

    // The parent of this program's directory; the agent's default path is this root plus
    // /src/ambrix-agent.
    const std::string root = fs::path(self_dir()).parent_path().string();
    const std::string agent_bin =
        binary("AMBRIX_AGENT_BIN", AMBRIX_AGENT_BIN, root + "/src/ambrix-agent");
    const std::string cloud_bin =
        binary("AMBRIX_TEST_CLOUD_BIN", AMBRIX_TEST_CLOUD_BIN, self_dir() + "/ambrix-bench-cloud");
    const std::string exporter_bin =
        binary("NODE_EXPORTER_BIN", nullptr, "/usr/bin/prometheus-node-exporter");
    // A missing agent means nothing to measure, and the program exits 0. A missing cloud or
    // exporter is an error instead.
    if (::access(agent_bin.c_str(), X_OK) != 0) {
        std::printf("whole-agent benchmark: %s is not built; nothing measured\n",
                    agent_bin.c_str());
        return 0;
    }
    for (const auto& b : {cloud_bin, exporter_bin})
        if (::access(b.c_str(), X_OK) != 0)
            die(b +
                " is missing (make bench builds it; scripts/install-deps installs the exporter)");

    const char* tmp = std::getenv("TMPDIR");
    std::string work = std::string(tmp && *tmp ? tmp : "/tmp") + "/ambrix-whole-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so work now names the new directory.
    if (!::mkdtemp(work.data())) die("mkdtemp");
    std::printf("whole-agent benchmark%s, work files in %s\nmachine: %s\n\n",
                s.quick ? " (quick)" : "", work.c_str(), machine().c_str());
    std::fflush(stdout);

    // A binary linked moments ago has dirty page-cache pages, which smaps
    // counts as the agent's private dirty memory until they are written back.
    ::sync();

    // Two clouds: the default schedule (30 s) for the quiet agent, 1 s
    // heartbeats for the stretch agent.
    Cloud quiet_cloud = start_cloud(cloud_bin, work + "/cloud-quiet.log");
    Cloud busy_cloud = start_cloud(cloud_bin, work + "/cloud-busy.log");
    // The control call must return 200. After it, the busy cloud serves its agent 1 s heartbeats.
    if (auto r = http(busy_cloud.port, "PUT", "/_control/config",
                      R"({"config_version":2,"heartbeat_interval_s":1,"grace_s":90})");
        !r || r->first != 200)
        die("the test cloud refused the configuration");

    // Start-up, exec to accepting; the first run warms the caches and is not counted.
    std::vector<double> startup;
    std::vector<double> startup_cpu;  // CPU time of all its threads up to accepting
    {
        const auto d = agent_dirs(work, "startup", quiet_cloud.port);
        // Each run's Process is stopped at the end of its iteration, so runs never overlap; the
        // socket file left by the previous run is removed first.
        for (int i = 0; i <= s.startups; ++i) {
            ::unlink(d.socket.c_str());
            const auto t0 = Clock::now();
            Process p(agent_args(agent_bin, d), d.dir + "/stderr.log");
            auto ms = wait_accepting(d.socket, t0, &p);
            if (!ms) die("the agent's socket never accepted (see " + d.dir + ")");
            if (i > 0) {
                startup.push_back(*ms);
                // Read right after the socket accepted, so it covers every thread's CPU from exec
                // to accepting.
                startup_cpu.push_back(totals(counters_of(p.pid())).cpu_ns / 1e6);
            }
        }
    }
    // Sorted so that the middle, the front and the back are the median, the fastest and the
    // slowest.
    std::sort(startup.begin(), startup.end());
    if (s.startup_only) {
        const Medians exec_true = exec_to_exit({"/bin/true"}, s.startups);
        const Medians exec_version = exec_to_exit({agent_bin, "--version"}, s.startups);
        std::printf(
            "start-up to accepting, ms: median %.1f, fastest %.1f, slowest %.1f; "
            "CPU time median %.1f\n"
            "exec to exit, median ms (CPU ms): --version %.1f (%.1f), /bin/true %.1f "
            "(%.1f)\n",
            startup[startup.size() / 2], startup.front(), startup.back(), median(startup_cpu),
            exec_version.wall_ms, exec_version.cpu_ms, exec_true.wall_ms, exec_true.cpu_ms);
        quiet_cloud.process->stop();
        busy_cloud.process->stop();
        if (!s.keep) fs::remove_all(work);
        return 0;
    }

    const std::uint16_t exporter_port = free_tcp_port();
    // Listens on loopback only, on the port found free above.
    Process exporter(
        {exporter_bin, "--web.listen-address=127.0.0.1:" + std::to_string(exporter_port)},
        work + "/exporter.log");
    const auto quiet_dirs = agent_dirs(work, "quiet", quiet_cloud.port);
    const auto busy_dirs = agent_dirs(work, "busy", busy_cloud.port);
    Process quiet(agent_args(agent_bin, quiet_dirs), quiet_dirs.dir + "/stderr.log");
    if (!wait_accepting(quiet_dirs.socket, Clock::now(), &quiet))
        die("the agent did not start (see " + work + ")");
    // Waits up to 10 s for the exporter to answer any HTTP request.
    for (auto t0 = Clock::now(); !http(exporter_port, "GET", "/") && Clock::now() - t0 < 10s;)
        std::this_thread::sleep_for(20ms);
    // Let the first pass, tick and declaration settle.
    std::this_thread::sleep_for(s.quick ? 2s : 5s);
    // One agent at a time while its memory is read: two would share their pages.
    const Memory agent_start = memory_of(quiet.pid());
    const Memory exporter_idle = memory_of(exporter.pid());
    // Also the start of the stretch: the stretch agent's time is measured from here.
    const auto busy_started = Clock::now();
    auto busy =
        std::make_unique<Process>(agent_args(agent_bin, busy_dirs), busy_dirs.dir + "/stderr.log");
    if (!wait_accepting(busy_dirs.socket, busy_started, busy.get()))
        die("the second agent did not start (see " + work + ")");
    std::this_thread::sleep_for(1s);
    const Memory busy_start = memory_of(busy->pid());

    // The quiet stretch; the stretch agent runs its short heartbeats meanwhile.
    std::printf("quiet stretch of %lld s...\n", static_cast<long long>(s.idle.count()));
    std::fflush(stdout);
    // Results 0, 1 and 2 are the quiet agent, the exporter and the stretch agent, in this order.
    const auto watched = watch({quiet.pid(), exporter.pid(), busy->pid()}, s.idle);

    // The endpoint, beside the echo.
    std::printf("endpoint round trips...\n");
    std::fflush(stdout);
    const std::string echo_sock = work + "/echo.sock";
    const pid_t echo = start_echo(echo_sock);
    const auto [agent_rt, echo_rt] = round_trips(quiet_dirs.socket, echo_sock, s.round_trips);
    const double agent_rate =
        throughput(quiet_dirs.socket, true, s.concurrent_clients, s.requests_per_client);
    const double echo_rate =
        throughput(echo_sock, false, s.concurrent_clients, s.requests_per_client);
    ::kill(echo, SIGKILL);
    ::waitpid(echo, nullptr, 0);
    // Read after the endpoint load, for the note below the table.
    const Memory agent_after_load = memory_of(quiet.pid());
    // alive also reaps an agent that has exited, and the stop right after it then does nothing.
    bool agents_alive = quiet.alive();
    quiet.stop();

    // The stretch is timed from the stretch agent's start, so the quiet stretch and the endpoint
    // load count toward it; if they took longer, there is no wait.
    std::this_thread::sleep_until(busy_started + s.stretch);
    const Memory agent_stretch = memory_of(busy->pid());
    agents_alive = agents_alive && busy->alive();
    busy->stop();
    // The test cloud's record of the requests it received.
    const auto busy_requests = http(busy_cloud.port, "GET", "/_control/requests");
    std::size_t heartbeats = 0;
    // Counts occurrences of "endpoint":"heartbeat" in the body; stepping one past each match moves
    // the search on.
    if (busy_requests)
        for (std::size_t at = 0; (at = busy_requests->second.find(R"("endpoint":"heartbeat")",
                                                                  at)) != std::string::npos;
             ++at)
            ++heartbeats;
    for (int i = 0; i < s.scrapes; ++i)
        if (auto r = http(exporter_port, "GET", "/metrics"); !r || r->first != 200)
            die("the exporter did not answer a scrape");
    const Memory exporter_scraped = memory_of(exporter.pid());

    // What exec and loading cost on this machine, without the service.
    const Medians exec_true = exec_to_exit({"/bin/true"}, s.startups);
    const Medians exec_version = exec_to_exit({agent_bin, "--version"}, s.startups);

    const auto outbox = bench_output(s, work, "outbox_bench");
    const auto snmp = bench_output(s, work, "snmp_bench");

    // ------------------------------------------------------------ the table
    const Watch& qa = watched[0];
    const Watch& ex = watched[1];
    // Turns counts over the watched seconds into per-minute figures: 120 s gives a factor of 0.5.
    const double per_min = 60.0 / qa.seconds;
    // The default schedule: a sampling pass and a cloud tick every 30 s.
    const double scheduled_per_min = 4.0;
    const std::string third = "<= 0.33";
    std::vector<Row> rows;
    // Goal: at most a third of the exporter's memory.
    rows.push_back(ratio_row("RSS after start, MiB (exporter idle)", agent_start.rss_kib / 1024,
                             exporter_idle.rss_kib / 1024, 1, 1.0 / 3, true, third));
    rows.push_back(ratio_row("PSS after start, MiB (exporter idle)", agent_start.pss_kib / 1024,
                             exporter_idle.pss_kib / 1024, 1, 1.0 / 3, true, third));
    rows.push_back(ratio_row(
        "RSS after " + std::to_string(heartbeats) + " 1 s heartbeats, MiB (exporter after " +
            std::to_string(s.scrapes) + " scrapes)",
        agent_stretch.rss_kib / 1024, exporter_scraped.rss_kib / 1024, 1, 1.0 / 3, true, third));
    rows.push_back(ratio_row("PSS after the heartbeats, MiB (exporter after scrapes)",
                             agent_stretch.pss_kib / 1024, exporter_scraped.pss_kib / 1024, 1,
                             1.0 / 3, true, third));
    // A goal of 0 with empty goal text makes an informational row with no verdict.
    rows.push_back(ratio_row("private dirty after start, MiB (exporter idle)",
                             agent_start.private_dirty_kib / 1024,
                             exporter_idle.private_dirty_kib / 1024, 1, 0, true, ""));
    rows.push_back(ratio_row("private dirty after the heartbeats, MiB (exporter after scrapes)",
                             agent_stretch.private_dirty_kib / 1024,
                             exporter_scraped.private_dirty_kib / 1024, 1, 0, true, ""));
    // Growth of the stretch agent over its own run: the ratio must stay at or below 1.1.
    rows.push_back(ratio_row("RSS of the 1 s agent, MiB, after the heartbeats vs after start",
                             agent_stretch.rss_kib / 1024, busy_start.rss_kib / 1024, 1, 1.1, true,
                             "about 1"));
    rows.push_back(ratio_row("idle CPU, ms per minute (exporter)", qa.delta.cpu_ns / 1e6 * per_min,
                             ex.delta.cpu_ns / 1e6 * 60.0 / ex.seconds, 2, 0, true, ""));
    rows.push_back(ratio_row("idle wake-ups per minute (exporter)", qa.delta.wakeups * per_min,
                             ex.delta.wakeups * 60.0 / ex.seconds, 1, 0, true, ""));
    // Example: 8 bursts over 2 minutes are 4 per minute, a ratio of 1.0 against the 4 scheduled
    // events.
    rows.push_back(ratio_row("idle wake-up bursts per minute (scheduled events)",
                             qa.bursts * per_min, scheduled_per_min, 1, 1.0, true, "<= 1"));
    rows.push_back(ratio_row("get_service_status median, us (raw echo)", agent_rt.median_us,
                             echo_rt.median_us, 1, 0, true, ""));
    rows.push_back(ratio_row("get_service_status p99, us (raw echo)", agent_rt.p99_us,
                             echo_rt.p99_us, 1, 2.0, true, "<= 2"));
    rows.push_back(
        ratio_row(std::to_string(s.concurrent_clients) + " clients, requests per s (raw echo)",
                  agent_rate, echo_rate, 0, 0, true, ""));
    // The baseline is the 50 ms goal itself, so the ratio is the share of it used.
    if (!startup.empty())
        rows.push_back(ratio_row("start-up to accepting, median ms (goal 50 ms)",
                                 startup[startup.size() / 2], 50.0, 1, 1.0, true, "<= 1"));
    if (!startup.empty())
        rows.push_back(ratio_row("start-up to accepting, slowest ms (goal 50 ms)", startup.back(),
                                 50.0, 1, 1.0, true, ""));
    if (!startup_cpu.empty())
        rows.push_back(ratio_row("start-up to accepting, CPU ms of the agent (goal 50 ms)",
                                 median(startup_cpu), 50.0, 1, 1.0, true, "<= 1"));
    rows.push_back(ratio_row("exec to exit of ambrix-agent --version, median ms (/bin/true)",
                             exec_version.wall_ms, exec_true.wall_ms, 1, 0, true, ""));
    rows.push_back(ratio_row("CPU time of ambrix-agent --version, median ms (/bin/true)",
                             exec_version.cpu_ms, exec_true.cpu_ms, 1, 0, true, ""));
    // The median of a benchmark's repetitions where it ran several.
    auto pick = [](const std::optional<BenchFile>& f, const std::string& name) -> double {
        // A missing file or name gives NaN, and ratio_row then marks a goal row as not met.
        if (!f) return NAN;
        auto it = f->real_time.find(name + "_median");
        if (it == f->real_time.end()) it = f->real_time.find(name);
        return it == f->real_time.end() ? NAN : it->second;
    };
    if (outbox) {
        // These are times per insert, so raw/snapshot is a rate ratio: raw 10 us against snapshot
        // 12 us gives 0.83, which meets >= 0.8.
        const double raw = pick(outbox, "Enqueue/raw_insert/iterations:200/real_time");
        rows.push_back(ratio_row("outbox snapshot enqueue, rate vs raw SQLite insert",
                                 raw / pick(outbox, "Enqueue/snapshot/iterations:200/real_time"),
                                 1.0, 2, 0.8, false, ">= 0.8"));
        rows.push_back(ratio_row("outbox event enqueue, rate vs raw SQLite insert",
                                 raw / pick(outbox, "Enqueue/event/iterations:200/real_time"), 1.0,
                                 2, 0.8, false, ">= 0.8"));
        const double small = pick(outbox, "PeekRemove/10000/real_time");
        const double big = pick(outbox, "PeekRemove/1000000/real_time");
        // Batch time at 1,000,000 rows over batch time at 10,000; met up to 1.5.
        rows.push_back(ratio_row("outbox batch of 100, 1,000,000 vs 10,000 rows", big / small, 1.0,
                                 2, 1.5, true, "about 1"));
    }
    if (snmp) {
        // The names snmp_bench reports for its 1- and 50-target real-time runs.
        const double one = pick(snmp, "BM_SnmpSnapshotPass/1/real_time");
        const double fifty = pick(snmp, "BM_SnmpSnapshotPass/50/real_time");
        rows.push_back(
            ratio_row("SNMP pass, 50 targets vs 1 (ms)", fifty, one, 2, 1.5, true, "<= 1.5"));
    }

    std::printf("\n");
    print_table(rows);
    std::printf(
        "\n  agent RSS/PSS after the endpoint load: %.1f/%.1f MiB; exporter idle %.1f MiB\n",
        agent_after_load.rss_kib / 1024, agent_after_load.pss_kib / 1024,
        exporter_idle.rss_kib / 1024);
    std::printf("  start-up runs (ms):");
    for (double v : startup) std::printf(" %.1f", v);
    std::printf("\n");
    print_threads("agent", qa);
    print_threads("exporter", ex);
    print_threads("agent on 1 s heartbeats", watched[2]);
    if (!agents_alive)
        std::printf("  an agent process ended during the run (see %s)\n", work.c_str());

    exporter.stop();
    quiet_cloud.process->stop();
    busy_cloud.process->stop();
    // The work directory is kept when an agent ended during the run, and the exit status is then
    // 1.
    if (!s.keep && agents_alive) fs::remove_all(work);
    return agents_alive ? 0 : 1;
}
