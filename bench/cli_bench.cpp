// The command line's costs, each beside a raw unix-socket echo round trip
// measured in the same run:
//   BM_RawEcho                 one line out and back on an open unix socket (the baseline)
//   BM_ServiceStatusRoundTrip  one get_service_status request and its answer on an open
//                              connection, encoded and decoded as the clients do
//   BM_StatusJsonProcess       `ambrix-agent status --json`, the whole process
//   BM_RunStartToSocket        from starting `ambrix-agent run` until its socket accepts
//
// Needs root: it runs in a private mount namespace with an empty /run/ambrix, where a
// scripted service answers (the last benchmark uses the real one). The binary is found
// beside this program's build directory, or at $AMBRIX_AGENT_BIN.

#include <fcntl.h>
#include <poll.h>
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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "ambrix_ipc/codec.hpp"

namespace {

namespace fs = std::filesystem;
namespace message = ambrix_ipc::message;
namespace payload = ambrix_ipc::payload;
namespace codec = ambrix_ipc::codec;
using namespace std::chrono_literals;

// Path of the agent's socket. The scripted Server listens here, and the real agent must bind it in
// BM_RunStartToSocket. Inside the private namespace /run is a fresh tmpfs, so this path is
// separate from the host's /run.
constexpr const char* kSocket = "/run/ambrix/agent.sock";

// $AMBRIX_AGENT_BIN wins when set. Otherwise the path goes two levels up from this executable, so
// build/bench/cli_bench gives build/src/ambrix-agent.
std::string agent_binary() {
    if (const char* env = std::getenv("AMBRIX_AGENT_BIN")) return env;
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    return (self.parent_path().parent_path() / "src" / "ambrix-agent").string();
}

std::optional<std::string> private_namespace() {
    // Being static, the lambda runs once, on the first call. Every later benchmark gets the same
    // cached reason or nullopt, and the namespace stays in force for the rest of the process.
    static std::optional<std::string> why = []() -> std::optional<std::string> {
        if (::geteuid() != 0) return "needs root for a private mount namespace";
        if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
        // Making / recursively private first keeps the tmpfs mounts below from propagating back to
        // the host. The two tmpfs mounts give empty /run and /var/log.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
            ::mount("tmpfs", "/var/log", "tmpfs", 0, "mode=0755") != 0) {
            // errno comes from whichever mount failed first, since || stops evaluating there.
            return std::string("mount: ") + std::strerror(errno);
        }
        // The empty /run/ambrix that both the echo and agent sockets live in.
        fs::create_directories("/run/ambrix");
        return std::nullopt;
    }();
    return why;
}

sockaddr_un address(const std::string& path) {
    // The struct is zero-initialized and the copy stops one byte short of sun_path, so the path is
    // always terminated; a longer path is cut short.
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
}

int connect_to(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto a = address(path);
    // Returns -1 when nothing accepts at the path, which BM_RunStartToSocket reads as "not up
    // yet".
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads one line (without "\n") from a blocking socket, with a carry-over buffer.
bool read_line(int fd, std::string& buf, std::string& line) {
    for (;;) {
        // The buffer is checked before reading, so a line already received by an earlier read
        // returns without blocking. For example, buf "a\nb" yields line "a" and keeps "b".
        if (auto nl = buf.find('\n'); nl != std::string::npos) {
            line.assign(buf, 0, nl);
            buf.erase(0, nl + 1);
            return true;
        }
        char chunk[8192];
        const auto n = ::read(fd, chunk, sizeof chunk);
        // End of file and read errors both return false, which callers treat as the peer having
        // closed.
        if (n <= 0) return false;
        buf.append(chunk, static_cast<std::size_t>(n));
    }
}

void write_all(int fd, std::string_view s) {
    while (!s.empty()) {
        // MSG_NOSIGNAL makes a closed peer show up as an error return rather than a SIGPIPE that
        // would end the benchmark. On error the unsent rest is dropped without a report.
        const auto n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The fixed answer the scripted agent gives to every request except GetSnapshot.
payload::ServiceStatus a_status() {
    payload::ServiceStatus s;
    s.agent_version = "0.4.3";
    s.agent_id = "01HZX3Y7Q2W9ZK4T6V8B0C1D2E";
    s.enrolled = true;
    s.cloud_url = "https://cloud.example.com";
    s.cloud_reachable = true;
    s.last_ship_ts = 1740837909;
    s.buffer_depth = 12;
    s.source = "usb";
    return s;
}

// Accepts connections on `path` and serves each on its own thread: as the
// agent (`echo` false) or as a plain line echo.
class Server {
  public:
    // The path is unlinked first so bind can reuse a socket file left by an earlier Server.
    Server(std::string path, bool echo) : path_(std::move(path)), echo_(echo) {
        ::unlink(path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const auto a = address(path_);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        ::chmod(path_.c_str(), 0666);
        ::listen(fd_, 64);
        // The accept thread starts only after listen, so clients may connect as soon as the
        // constructor returns.
        thread_ = std::thread([this] { accept_loop(); });
    }
    // Shutdown wakes the blocked accept4, which then fails and ends accept_loop. Joining thread_
    // before walking conns_ means nothing is added to conns_ while it is joined. Each connection
    // thread ends only when its client closes or sends an undecodable line.
    ~Server() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        ::unlink(path_.c_str());
        for (auto& t : conns_) t.join();
    }

  private:
    void accept_loop() {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            // conns_ is touched only by the accept thread until the destructor has joined that
            // thread.
            conns_.emplace_back([this, c] {
                echo_ ? serve_echo(c) : serve_agent(c);
                ::close(c);
            });
        }
    }
    static void serve_echo(int c) {
        std::string buf, line;
        while (read_line(c, buf, line)) write_all(c, line + "\n");
    }
    // The first line, the hello, is read but not inspected. A welcome follows, then one answer per
    // request line.
    static void serve_agent(int c) {
        std::string buf, line;
        if (!read_line(c, buf, line)) return;
        write_all(
            c, R"({"t":"welcome","protocol_version":1,"agent_version":"0.4.3","privileged":false})"
               "\n");
        while (read_line(c, buf, line)) {
            auto msg = codec::decode_client_line(line);
            // A line that does not decode ends the connection.
            if (!msg) return;
            const auto& req = std::get<message::RequestMessage>(*msg);
            // The answer defaults to the service status and is replaced only for GetSnapshot, by a
            // one-device snapshot.
            message::Response res = a_status();
            if (std::holds_alternative<message::GetSnapshot>(req.req)) {
                payload::DeviceView d;
                d.device_uid = "usb-051d-0002-3B1234X56789";
                d.vendor = "APC";
                d.model = "Back-UPS 700";
                d.state = payload::DeviceState{};
                res = payload::SnapshotPayload{{d}};
            }
            // The answer repeats the request's id, which is how a client pairs answers with
            // requests.
            write_all(c, *codec::encode_line(message::ServerMessage{
                             message::ResponseMessage{req.id, std::move(res)}}) +
                             "\n");
        }
    }

    std::string path_;
    bool echo_;
    int fd_ = -1;
    std::thread thread_;
    std::vector<std::thread> conns_;
};

// Encoded once at startup. BM_RawEcho sends exactly this request line, so the baseline and the
// status round trip send the same bytes.
const std::string kRequestLine = *codec::encode_line(message::ClientMessage{
    message::RequestMessage{1, message::Request{message::GetServiceStatus{}}}});

void BM_RawEcho(benchmark::State& state) {
    // The benchmark is reported as an error rather than run when the namespace could not be made.
    if (auto why = private_namespace()) return state.SkipWithError(why->c_str());
    Server echo("/run/ambrix/echo.sock", true);
    const int fd = connect_to("/run/ambrix/echo.sock");
    // The same bytes as a status request, out and back.
    const std::string out = kRequestLine + "\n";
    std::string buf, line;
    // Each iteration sends one line and reads one back. buf carries over across iterations.
    for (auto _ : state) {
        write_all(fd, out);
        if (!read_line(fd, buf, line)) return state.SkipWithError("echo closed");
        benchmark::DoNotOptimize(line);
    }
    ::close(fd);
}
BENCHMARK(BM_RawEcho);

void BM_ServiceStatusRoundTrip(benchmark::State& state) {
    if (auto why = private_namespace()) return state.SkipWithError(why->c_str());
    Server agent(kSocket, false);
    const int fd = connect_to(kSocket);
    std::string buf, line;
    // The hello/welcome handshake happens once before the loop, so only the request and answer are
    // timed.
    write_all(fd, R"({"t":"hello","protocol_version":1})"
                  "\n");
    if (!read_line(fd, buf, line)) return state.SkipWithError("no welcome");
    // Ids start at 1 and grow by one per iteration; the third iteration sends id 3.
    std::uint64_t id = 1;
    for (auto _ : state) {
        const message::ClientMessage m =
            message::RequestMessage{id++, message::Request{message::GetServiceStatus{}}};
        write_all(fd, *codec::encode_line(m) + "\n");
        if (!read_line(fd, buf, line)) return state.SkipWithError("agent closed");
        auto answer = codec::decode_server_line(line);
        if (!answer) return state.SkipWithError("unreadable answer");
        benchmark::DoNotOptimize(answer);
    }
    ::close(fd);
}
BENCHMARK(BM_ServiceStatusRoundTrip);

// In the child, out_fd is duplicated onto stdout and stderr. dup2's copies do not carry
// close-on-exec, so they survive execv even though out_fd has O_CLOEXEC. The child exits with 127
// if execv returns.
int spawn(const std::vector<std::string>& args, int out_fd) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_fd, 1);
        ::dup2(out_fd, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Each iteration times a whole process: fork, exec, startup, connecting to the scripted Server at
// kSocket, reading its answer, and exiting.
void BM_StatusJsonProcess(benchmark::State& state) {
    if (auto why = private_namespace()) return state.SkipWithError(why->c_str());
    Server agent(kSocket, false);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const std::vector<std::string> args = {agent_binary(), "status", "--json"};
    for (auto _ : state) {
        const int pid = spawn(args, null);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Death by a signal or any nonzero exit, including spawn's 127, ends the benchmark as an
        // error.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ::close(null);
            return state.SkipWithError("status --json failed");
        }
    }
    ::close(null);
}
BENCHMARK(BM_StatusJsonProcess)->Unit(benchmark::kMillisecond);

// This benchmark starts the real agent. Its config points identity, buffer and logs at
// /run/ambrix-bench, which sits on the namespace's tmpfs.
void BM_RunStartToSocket(benchmark::State& state) {
    if (auto why = private_namespace()) return state.SkipWithError(why->c_str());
    const std::string dir = "/run/ambrix-bench";
    fs::create_directories(dir + "/log");
    {
        std::ofstream(dir + "/config.json")
            << R"({"source":"mock","identity_path":")" << dir << R"(/identity.json",)"
            << R"("buffer_path":")" << dir << R"(/buffer.db","log_dir":")" << dir << R"(/log"})";
    }
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const std::vector<std::string> args = {agent_binary(), "--config", dir + "/config.json", "run"};
    for (auto _ : state) {
        ::unlink(kSocket);
        const auto start = std::chrono::steady_clock::now();
        const int pid = spawn(args, null);
        bool up = false;
        // Tries to connect every 200 µs for up to 10 s.
        while (std::chrono::steady_clock::now() - start < 10s) {
            const int fd = connect_to(kSocket);
            if (fd >= 0) {
                ::close(fd);
                up = true;
                break;
            }
            std::this_thread::sleep_for(200us);
        }
        // took is read before the kill and wait, so shutdown is not counted. With UseManualTime,
        // SetIterationTime's value is the time reported.
        const auto took = std::chrono::steady_clock::now() - start;
        ::kill(pid, SIGINT);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!up) {
            ::close(null);
            return state.SkipWithError("the agent's socket never accepted a connection");
        }
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
    ::close(null);
}
// Exactly ten iterations, each starting and stopping one agent process.
BENCHMARK(BM_RunStartToSocket)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
