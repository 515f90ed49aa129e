// A local user against the real agent. The ambrix-agent binary runs enrolled
// with the loopback test cloud in a private mount namespace; the peers are
// this program run again as `nobody` on the real socket; `pkcheck` is a
// stand-in first on the agent's PATH. Each row is one way a user could try
// to lock root out or wear the service down, with the bound that the
// service must keep.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ambrix_ipc/codec.hpp"
#include "ambrix_ipc/message.hpp"
#include "buffer/sqlite.hpp"
#include "cloud/test_cloud.hpp"
#include "ipc_server/denied_audit.hpp"
#include "model/model.hpp"
#include "support/private_root.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace msg = ambrix_ipc::message;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using test_support::logs;
using test_support::slurp;
using test_support::write_file;

constexpr const char* kSocket = "/run/ambrix/agent.sock";
constexpr uid_t kNobody = 65534;
constexpr const char* kStandInDir = "/run/ambrix-test-bin";
const ambrix_test::Agent kCreds{"agt-abuse", "cid-abuse", "secret-abuse"};
constexpr int kHeartbeatS = 2;

std::string request_line(std::uint64_t id, const msg::Request& req) {
    return *ambrix_ipc::codec::encode_line(msg::ClientMessage{msg::RequestMessage{id, req}});
}

// ---------------------------------------------------------------- a blocking client

class Conn {
  public:
    Conn() {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, kSocket, sizeof addr.sun_path - 1);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Conn() { ::close(fd_); }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    bool send_line(const std::string& line) {
        const std::string with_lf = line + "\n";
        std::string_view rest = with_lf;
        while (!rest.empty()) {
            const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    std::optional<std::string> read_line(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            if (auto lf = buf_.find('\n'); lf != std::string::npos) {
                std::string line = buf_.substr(0, lf);
                buf_.erase(0, lf + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[8192];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    bool greet(std::chrono::milliseconds limit = 5s) {
        if (!ok_ || !send_line(R"({"t":"hello","protocol_version":1})")) return false;
        auto line = read_line(limit);
        return line && line->find("\"welcome\"") != std::string::npos;
    }
    // The answer's `res` kind ("service_status", "denied", "error", ...), or none.
    std::optional<std::string> call(std::uint64_t id, const msg::Request& req,
                                    std::chrono::milliseconds limit = 20s) {
        if (!send_line(request_line(id, req))) return std::nullopt;
        auto line = read_line(limit);
        if (!line) return std::nullopt;
        auto j = json::parse(*line, nullptr, false);
        if (j.is_discarded() || !j.contains("res")) return std::nullopt;
        return j["res"].value("t", std::string());
    }

  private:
    int fd_ = -1;
    bool ok_ = false;
    std::string buf_;
};

// ---------------------------------------------------------------- the peer (child)

// --peer MODE ARGS...: drops to nobody (to the uid it is given for "command-as"), acts,
// prints what it saw, and for "hold" keeps its connections until its standard input closes.
int peer_main(int argc, char** argv) {
    const std::string mode = argv[2];
    auto arg = [&](int i) { return i < argc ? std::stoul(argv[i]) : 0ul; };
    const auto as = mode == "command-as" ? static_cast<uid_t>(arg(3)) : kNobody;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(as, as, as) != 0 ||
        ::setresuid(as, as, as) != 0)
        return 3;
    if (mode == "command-as") {  // command-as UID DEVICE KIND: one command; the answer's kind
        Conn c;
        if (!c.greet()) return 5;
        const auto kind = static_cast<std::uint8_t>(arg(5));
        std::cout << c.call(1, msg::SendCommand{argv[4], kind}).value_or("<none>") << std::endl;
        return 0;
    }
    if (mode ==
        "ghosts") {  // ghosts CONNS: refused commands for made-up devices until stdin closes
        std::vector<std::unique_ptr<Conn>> cs;
        for (unsigned long i = 0; i < arg(3); ++i) {
            cs.push_back(std::make_unique<Conn>());
            if (!cs.back()->greet()) return 5;
        }
        std::atomic<bool> stop{false};
        std::atomic<unsigned long> denied{0}, next{0};
        std::vector<std::thread> ts;
        for (auto& c : cs) {
            ts.emplace_back([&, conn = c.get()] {
                while (!stop) {
                    const unsigned long n = next++;
                    const auto res =
                        conn->call(n + 1, msg::SendCommand{fmt::format("ghost-{}", n), 2});
                    if (res == "denied") ++denied;
                    if (!res) return;
                }
            });
        }
        std::cout << "flooding" << std::endl;
        char b;
        while (::read(0, &b, 1) > 0) {
        }
        stop = true;
        for (auto& t : ts) t.join();
        std::cout << "denied " << denied << std::endl;
        return 0;
    }
    if (mode == "hold") {  // hold N
        std::vector<std::unique_ptr<Conn>> held;
        for (unsigned long i = 0; i < arg(3); ++i) {
            auto c = std::make_unique<Conn>();
            if (c->greet(2s)) held.push_back(std::move(c));
        }
        std::cout << "held " << held.size() << std::endl;
        char b;
        while (::read(0, &b, 1) > 0) {
        }
        return 0;
    }
    if (mode == "refuse") {  // refuse COUNT UID_BYTES CONNS
        const unsigned long count = arg(3), bytes = arg(4), conns = arg(5);
        std::vector<std::unique_ptr<Conn>> cs;
        for (unsigned long i = 0; i < conns; ++i) {
            cs.push_back(std::make_unique<Conn>());
            if (!cs.back()->greet()) return 5;
        }
        const std::string uid(bytes, 'u');
        std::atomic<unsigned long> denied{0}, next{0};
        std::vector<std::thread> ts;
        for (auto& c : cs) {
            ts.emplace_back([&, conn = c.get()] {
                for (unsigned long i; (i = next++) < count;) {
                    if (conn->call(i + 1, msg::SendCommand{uid, 2}) == "denied") ++denied;
                }
            });
        }
        for (auto& t : ts) t.join();
        std::cout << "denied " << denied << std::endl;
        return 0;
    }
    if (mode == "config-loop") {  // config-loop SECONDS CONNS
        const auto until = Clock::now() + std::chrono::seconds(arg(3));
        std::atomic<long> first_ms{-1};
        std::atomic<unsigned long> answers{0};
        const auto started = Clock::now();
        std::vector<std::thread> ts;
        for (unsigned long i = 0; i < arg(4); ++i) {
            ts.emplace_back([&] {
                Conn c;
                if (!c.greet()) return;
                for (std::uint64_t id = 1; Clock::now() < until; ++id) {
                    if (!c.call(id, msg::GetConfigView{}, 30s)) return;
                    long expected = -1;
                    const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        Clock::now() - started)
                                        .count();
                    first_ms.compare_exchange_strong(expected, ms);
                    ++answers;
                }
            });
        }
        for (auto& t : ts) t.join();
        std::cout << "first_ms " << first_ms << " answers " << answers << std::endl;
        return 0;
    }
    if (mode == "reconnect") {  // reconnect COUNT
        for (unsigned long i = 0; i < arg(3); ++i) {
            Conn c;
        }
        std::cout << "done" << std::endl;
        return 0;
    }
    if (mode == "knock") {  // knock: connects and hangs up as fast as it can until stdin closes
        std::atomic<bool> stop{false};
        std::thread watch([&] {
            char b;
            while (::read(0, &b, 1) > 0) {
            }
            stop = true;
        });
        unsigned long n = 0;
        std::cout << "knocking" << std::endl;
        while (!stop) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, kSocket, sizeof addr.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ++n;
            ::close(fd);
        }
        watch.join();
        std::cout << "knocked " << n << std::endl;
        return 0;
    }
    if (mode == "send") {  // send HEX: the bytes as one line after the greeting; the answer
        std::string bytes;
        const std::string hex = argv[3];
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        Conn c;
        if (!c.greet() || !c.send_line(bytes)) return 5;
        std::cout << c.read_line(10s).value_or("<none>") << std::endl;
        return 0;
    }
    return 2;
}

// This program again, as nobody.
class Peer {
  public:
    explicit Peer(std::vector<std::string> args) {
        args.insert(args.begin(), {"/proc/self/exe", "--peer"});
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_adddup2(&files, in[0], 0);
        posix_spawn_file_actions_adddup2(&files, out[1], 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::posix_spawn(&pid_, "/proc/self/exe", &files, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&files);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Peer() { finish(); }

    // The next line the peer prints, within `limit`.
    std::optional<std::string> line(std::chrono::seconds limit = 60s) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            if (auto lf = buf_.find('\n'); lf != std::string::npos) {
                std::string l = buf_.substr(0, lf);
                buf_.erase(0, lf + 1);
                return l;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{stdout_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char chunk[512];
            const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Closes the peer's standard input: a peer that waits for that ends.
    void end_input() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    void finish() {
        end_input();
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (stdout_ >= 0) ::close(stdout_);
        stdout_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buf_;
};

// ---------------------------------------------------------------- the agent

class Agent {
  public:
    Agent(std::vector<std::string> args, std::vector<std::string> env) {
        args.insert(args.begin(), AMBRIX_AGENT_BIN);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            for (auto& e : env) ::putenv(e.data());
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
        reader_ = std::thread([this] {
            char b[4096];
            for (ssize_t n; (n = ::read(out_, b, sizeof b)) > 0;) {
                std::lock_guard lk(mu_);
                output_.append(b, static_cast<std::size_t>(n));
            }
        });
    }
    ~Agent() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)wait(10s);
        }
        if (reader_.joinable()) reader_.join();
        ::close(out_);
    }
    pid_t pid() const { return pid_; }
    std::string output() {
        std::lock_guard lk(mu_);
        return output_;
    }
    // The exit status, or -signal; killed after the limit.
    int wait(std::chrono::seconds limit = 20s) {
        const auto deadline = Clock::now() + limit;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) != pid_) {
            if (Clock::now() > deadline) ::kill(pid_, SIGKILL);
            std::this_thread::sleep_for(10ms);
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    int stop() {
        ::kill(pid_, SIGINT);
        return wait();
    }
    // Already reaped by the caller.
    void forget() { pid_ = -1; }
    // Resident memory in kB.
    long rss_kb() const {
        std::istringstream in(slurp("/proc/" + std::to_string(pid_) + "/status"));
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::mutex mu_;
    std::string output_;
    std::thread reader_;
};

bool socket_answers() {
    Conn c;
    return c.greet(1s);
}

// Root's request, timed.
std::chrono::milliseconds root_call(const msg::Request& req, std::optional<std::string>* kind) {
    const auto started = Clock::now();
    Conn c;
    std::optional<std::string> got;
    if (c.greet()) got = c.call(1, req);
    if (kind) *kind = got;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
}

std::uintmax_t log_bytes() {
    std::uintmax_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/var/log/ambrix", ec)) n += e.file_size(ec);
    return n;
}

// The hung stand-in's name: this test process's own, so another run of the suite on the
// machine is not counted.
std::string hung_pkcheck() {
    return "abuse-hung-pkcheck-" + std::to_string(::getpid());
}

// Processes whose command line holds `marker`.
int processes_with(std::string_view marker) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const auto name = e.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::string cmd = slurp(e.path() / "cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        if (cmd.find(marker) != std::string::npos) ++n;
    }
    return n;
}

// ---------------------------------------------------------------- the rows

enum class Polkit { absent, refuses, hangs };

struct Row {
    const char* name;
    Polkit polkit = Polkit::absent;
    bool cloud_down = false;
    std::size_t seeded_events = 0;  // real events in the outbox before the start
    std::size_t event_room = 10;    // events the outbox keeps beside the seeded ones
};

class Abuse : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = test_support::enter_private_namespace()) GTEST_SKIP() << *why;
    }
    void TearDown() override {
        if (::testing::Test::HasFailure() && agent_)
            std::fprintf(stderr, "--- agent output\n%s--- agent log\n%.20000s\n",
                         agent_->output().c_str(), logs().c_str());
        agent_.reset();
    }

    void start(const Row& row) {
        for (const char* dir : {"/run/ambrix", "/etc/ambrix", "/var/log/ambrix"}) {
            for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
        }
        ::chmod("/run/ambrix", 0755);  // nobody reaches the socket
        cloud_ = std::make_unique<ambrix_test::TestCloud>(
            ambrix_test::TestCloud::Options{.agents = {kCreds}});
        ambrix_test::CloudConfig cc;
        cc.heartbeat_interval_s = kHeartbeatS;
        cloud_->set_config(cc);
        if (row.cloud_down)
            cloud_->script(ambrix_test::Endpoint::ingest, {.status = 500, .repeat = true});
        write_file("/etc/ambrix/identity.json",
                   json{{"agent_id", kCreds.agent_id},
                        {"client_id", kCreds.client_id},
                        {"client_secret", kCreds.client_secret}}
                       .dump(),
                   0600);
        const std::size_t cap = row.seeded_events + row.event_room;
        write_file(
            "/etc/ambrix/config.json",
            json{{"cloud_url", cloud_->base_url()}, {"source", "mock"}, {"max_events", cap}}.dump(),
            0640);
        seeded_.clear();
        if (row.seeded_events > 0) {
            auto outbox =
                ambrix_agent::buffer::sqlite::SqliteBuffer::open("/etc/ambrix/buffer.db", cap, 100);
            ASSERT_TRUE(outbox);
            std::shared_ptr<ambrix_agent::buffer::Buffer> b = *outbox;
            for (std::size_t i = 0; i < row.seeded_events; ++i) {
                ambrix_agent::model::IngestItem item;
                item.kind = ambrix_agent::model::item_kind::event;
                item.idempotency_key = "seeded-" + std::to_string(i);
                item.device_uid = "mock-online";
                item.ts_device = "2026-01-01T00:00:00Z";
                item.type = 1;
                item.severity = 2;
                seeded_.push_back(item.idempotency_key);
                ambrix_agent::buffer::enqueue_into(b, std::move(item));
            }
        }
        // The stand-in pkcheck; without one, pkcheck is not found at all.
        fs::remove_all(kStandInDir);
        fs::create_directories(kStandInDir);
        if (row.polkit == Polkit::refuses)
            write_file(fs::path(kStandInDir) / "pkcheck", "#!/bin/sh\nexit 1\n", 0755);
        if (row.polkit == Polkit::hangs) {
            // A name of its own, so the test can count the hung ones.
            fs::create_symlink("/bin/sleep", fs::path(kStandInDir) / hung_pkcheck());
            write_file(fs::path(kStandInDir) / "pkcheck",
                       "#!/bin/sh\nexec \"$(dirname \"$0\")/" + hung_pkcheck() + "\" 1000\n", 0755);
        }
        std::vector<std::string> env{std::string("PATH=") + kStandInDir + ":/bin:/usr/bin",
                                     "NO_COLOR=1",
                                     // Freed memory is handed back, so RSS shows what is kept.
                                     "ASAN_OPTIONS=quarantine_size_mb=1"};
        agent_ = std::make_unique<Agent>(std::vector<std::string>{"run"}, env);
        const auto deadline = Clock::now() + 30s;
        while (!socket_answers() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(socket_answers()) << agent_->output();
        // Enrolled and ticking.
        while (cloud_->request_count(ambrix_test::Endpoint::heartbeat) == 0 &&
               Clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
    }

    std::unique_ptr<ambrix_test::TestCloud> cloud_;
    std::unique_ptr<Agent> agent_;
    std::vector<std::string> seeded_;
};

// The items of every ingest the cloud took, by idempotency key.
std::vector<json> taken_items(const ambrix_test::TestCloud& cloud) {
    std::vector<json> out;
    std::set<std::string> seen;
    const auto taken = cloud.ingested();
    for (const auto& r : cloud.requests_to(ambrix_test::Endpoint::ingest)) {
        auto batch = json::parse(r.body, nullptr, false);
        if (batch.is_discarded() || !batch.contains("items")) continue;
        for (const auto& item : batch["items"]) {
            const std::string key = item.value("idempotency_key", "");
            if (taken.count(key) == 0 || !seen.insert(key).second) continue;
            out.push_back(item);
        }
    }
    return out;
}

// Whether a log line holds every one of `parts`.
bool logged(const std::vector<std::string>& parts) {
    std::istringstream in(logs());
    for (std::string line; std::getline(in, line);) {
        if (std::all_of(parts.begin(), parts.end(),
                        [&](const std::string& p) { return line.find(p) != std::string::npos; }))
            return true;
    }
    return false;
}

// nobody refused for made-up devices on all of its connections fills the refusal audit, and
// goes on; another user's refused commands on the real UPS in the meantime are each audited at
// the cloud. Only nobody's own refusals are left out, and the log names nobody for them.
TEST_F(Abuse, OneUsersFloodOfRefusalsHidesNoOtherUsersRefusal) {
    // Room for every audit a tick writes, so only the refusal table, not the outbox's event
    // cap, decides which refusals are audited; a slow machine delivers several ticks at once.
    start({.name = "refusal crowd", .event_room = 1000});
    constexpr const char* kLeftOut = "refused local commands not audited: too many kinds at once";
    Peer flood({"ghosts", "8"});
    ASSERT_EQ(flood.line().value_or("<none>"), "flooding");
    const auto deadline = Clock::now() + 90s;
    while (!logged({kLeftOut, "uid=65534"}) && Clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(logged({kLeftOut, "uid=65534"})) << "the flood never filled the table";

    const std::set<std::string> commands{"beeper_enable", "beeper_mute", "battery_test_deep"};
    for (const char* kind : {"1", "3", "5"}) {
        Peer other({"command-as", "4321", "mock-online", kind});
        EXPECT_EQ(other.line().value_or("<none>"), "denied") << kind;
    }
    const auto audited = [&] {
        std::set<std::string> seen;
        for (const auto& item : taken_items(*cloud_)) {
            if (item.value("type", 0) == 13 && item.value("device_uid", "") == "mock-online")
                seen.insert(item["payload"].value("command", ""));
        }
        return seen;
    };
    while (audited() != commands && Clock::now() < deadline) std::this_thread::sleep_for(200ms);
    EXPECT_EQ(audited(), commands);
    // The flood went on all the while, far beyond the table.
    flood.end_input();
    unsigned long denied = 0;
    const auto said = flood.line().value_or("<none>");
    std::sscanf(said.c_str(), "denied %lu", &denied);
    EXPECT_GT(denied, 2 * ambrix_agent::ipc_server::backend::kDeniedEntries) << said;
    flood.finish();
    EXPECT_EQ(agent_->stop(), 0);
    EXPECT_FALSE(logged({kLeftOut, "uid=4321"}));
    EXPECT_TRUE(logged({kLeftOut, "uid=65534"}));
}

// 32 idle, greeted connections of nobody: it gets its share, root still gets
// every answer at once.
TEST_F(Abuse, AnIdleCrowdOfOneUserDoesNotLockRootOut) {
    start({"idle crowd"});
    Peer crowd({"hold", "32"});
    auto held = crowd.line();
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, "held 8");
    const msg::Request asks[] = {msg::GetServiceStatus{}, msg::ShutdownDefer{1},
                                 msg::GetConfigRaw{}, msg::GetShutdownNotice{}};
    for (const auto& req : asks) {
        std::optional<std::string> kind;
        EXPECT_LT(root_call(req, &kind), 1000ms);
        EXPECT_TRUE(kind && *kind != "denied") << kind.value_or("<none>");
    }
    crowd.finish();
    EXPECT_EQ(agent_->stop(), 0);
}

// Refused UPS commands by the hundred, with pkcheck missing or refusing, the
// cloud up or down: the loop keeps its schedule, root is answered, memory
// stays, and no real event leaves the outbox for them.
TEST_F(Abuse, RefusedCommandsNeitherDriveTheLoopNorCostMemoryNorEvictEvents) {
    const Row rows[] = {
        {"pkcheck missing", Polkit::absent, false, 0},
        {"pkcheck refuses, cloud down", Polkit::refuses, true, 150},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        start(row);
        if (HasFatalFailure()) return;
        {
            // Warm-up: what the first connections of a user cost (threads, allocator caches)
            // is paid once, not per refusal.
            Peer first({"refuse", "100", "40", "4"});
            EXPECT_EQ(first.line().value_or("<none>"), "denied 100");
        }
        std::this_thread::sleep_for(1s);
        const long rss_before = agent_->rss_kb();
        const std::size_t beats_before = cloud_->request_count(ambrix_test::Endpoint::heartbeat);
        const auto started = Clock::now();
        Peer flood({"refuse", "400", "40", "4"});
        std::atomic<long> worst_ms{0};
        std::atomic<bool> flooding{true};
        std::thread root([&] {
            while (flooding) {
                std::optional<std::string> kind;
                const auto ms = root_call(msg::GetServiceStatus{}, &kind).count();
                worst_ms = std::max<long>(worst_ms, kind ? ms : 99999);
                std::this_thread::sleep_for(50ms);
            }
        });
        auto denied = flood.line();
        flooding = false;
        root.join();
        EXPECT_EQ(denied.value_or("<none>"), "denied 400");
        std::this_thread::sleep_for(std::chrono::seconds(kHeartbeatS));
        const auto elapsed = Clock::now() - started;
        const std::size_t beats =
            cloud_->request_count(ambrix_test::Endpoint::heartbeat) - beats_before;
        EXPECT_LE(beats, static_cast<std::size_t>(elapsed / std::chrono::seconds(kHeartbeatS)) + 3);
        EXPECT_LT(worst_ms, 1000);
        const long grown_kb = agent_->rss_kb() - rss_before;
        RecordProperty("rss_growth_kb", std::to_string(grown_kb));
        // Caches that fill with time (SQLite's pages as samples come in, the sanitizer's
        // allocator) grow too, and a loaded machine stretches the flood; a cost of 25 kB per
        // refusal would still fail this bound.
        EXPECT_LT(grown_kb, 8 * 1024) << "RSS grew " << grown_kb << " kB";
        EXPECT_EQ(agent_->stop(), 0);
        if (row.seeded_events > 0) {
            auto outbox = ambrix_agent::buffer::sqlite::SqliteBuffer::open(
                "/etc/ambrix/buffer.db", row.seeded_events + 10, 100);
            ASSERT_TRUE(outbox);
            auto rows_now = (*outbox)->peek_batch(10000);
            ASSERT_TRUE(rows_now);
            std::set<std::string> keys;
            for (const auto& r : *rows_now) keys.insert(r.idempotency_key);
            for (const auto& k : seeded_) EXPECT_TRUE(keys.contains(k)) << k;
        }
    }
}

// A polkit that never answers, and nobody asking for the configuration over
// and over: each of nobody's checks is refused after the limit, its pkcheck
// killed, two at a time at most; root's requests take no turn behind them.
TEST_F(Abuse, AHungPolkitHoldsOnlyTheUserWhoAsks) {
    start({"hung polkit", Polkit::hangs});
    Peer asker({"config-loop", "8", "8"});
    std::this_thread::sleep_for(1s);
    EXPECT_LE(processes_with(hung_pkcheck() + " "), 2);
    for (int i = 0; i < 5; ++i) {
        std::optional<std::string> kind;
        EXPECT_LT(root_call(msg::GetConfigView{}, &kind), 1000ms);
        EXPECT_EQ(kind.value_or("<none>"), "config_view");
        std::this_thread::sleep_for(300ms);
    }
    auto seen = asker.line(60s);
    ASSERT_TRUE(seen);
    long first_ms = -1;
    std::sscanf(seen->c_str(), "first_ms %ld", &first_ms);
    EXPECT_GE(first_ms, 4500) << *seen;
    EXPECT_LE(first_ms, 7000) << *seen;
    asker.finish();
    EXPECT_EQ(agent_->stop(), 0);
    EXPECT_EQ(processes_with(hung_pkcheck() + " "), 0);
}

// Refusals with a 60 KB device uid, and thousands of connects beyond the
// share: the log grows by a few lines, not by what the peer sends.
TEST_F(Abuse, WhatAPeerSendsDoesNotGrowTheLog) {
    start({"log flood"});
    std::this_thread::sleep_for(500ms);
    const auto before = log_bytes();
    {
        Peer refusals({"refuse", "189", "60000", "2"});
        EXPECT_EQ(refusals.line().value_or("<none>"), "denied 189");
        Peer crowd({"hold", "8"});
        EXPECT_EQ(crowd.line().value_or("<none>"), "held 8");
        Peer knocking({"reconnect", "3000"});
        EXPECT_EQ(knocking.line().value_or("<none>"), "done");
    }
    std::optional<std::string> kind;
    EXPECT_LT(root_call(msg::GetServiceStatus{}, &kind), 1000ms);
    EXPECT_EQ(agent_->stop(), 0);
    const auto grown = log_bytes() - before;
    EXPECT_LT(grown, 64u * 1024) << grown;
    const std::string text = logs();
    EXPECT_NE(text.find("ipc: privileged request denied"), std::string::npos);
    EXPECT_NE(text.find("ipc: connection cap reached; dropping client"), std::string::npos);
}

// A second agent on the same socket and state directory refuses to start;
// once the first is gone (its socket file left behind), the next one starts.
TEST_F(Abuse, ASecondAgentRefusesToStartAndAStaleSocketIsReplaced) {
    start({"second instance"});
    std::vector<std::string> env{"PATH=/bin:/usr/bin", "NO_COLOR=1"};
    for (const char* mode : {"run", "service"}) {
        std::vector<std::string> args{"run"};
        if (std::string(mode) == "service") args = {"service", "run"};
        Agent second(args, env);
        EXPECT_EQ(second.wait(30s), 1) << mode;
        EXPECT_NE(second.output().find("another ambrix-agent is already running"),
                  std::string::npos)
            << second.output();
        EXPECT_TRUE(socket_answers()) << mode;
    }
    ::kill(agent_->pid(), SIGKILL);
    (void)agent_->wait();
    EXPECT_TRUE(fs::exists(kSocket));
    EXPECT_FALSE(socket_answers());
    Agent third({"run"}, env);
    const auto deadline = Clock::now() + 30s;
    while (!socket_answers() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(socket_answers()) << third.output();
    EXPECT_EQ(third.stop(), 0);
}

// The command line as root runs it: its exit status.
int root_cli(const std::vector<std::string>& args) {
    std::vector<std::string> all{AMBRIX_AGENT_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// One `nobody` connecting and hanging up in a tight loop: root's `status` always reaches the
// service, and root's requests on an open connection are all answered.
TEST_F(Abuse, AConnectAndHangUpLoopDoesNotLockRootsCommandLineOut) {
    start({"knocking"});
    Peer knocking({"knock"});
    ASSERT_EQ(knocking.line().value_or("<none>"), "knocking");
    std::this_thread::sleep_for(1s);
    int ok = 0;
    for (int i = 0; i < 30; ++i) ok += root_cli({"status"}) == 0;
    EXPECT_EQ(ok, 30);
    Conn root;
    ASSERT_TRUE(root.greet(20s));
    for (std::uint64_t id = 1; id <= 200; ++id)
        EXPECT_EQ(root.call(id, msg::GetServiceStatus{}).value_or("<none>"), "service_status");
    knocking.finish();
    EXPECT_EQ(agent_->stop(), 0);
}

// Line breaks and direction changes of Unicode from a peer reach the log escaped; a line that is
// not UTF-8 is named for what it is; a flood of dropped connections that stops still has its
// count written once its window ends.
TEST_F(Abuse, WhatAPeerSendsIsEscapedInTheLogAndAStoppedFloodIsCounted) {
    start({"log text"});
    {
        // A refused UPS command whose device uid holds U+0085, U+2028, U+2029, U+202E, U+2066,
        // and the invisible direction marks U+200E, U+200F, U+061C and the U+FEFF.
        const std::string uid =
            "ups\u0085a\u2028b\u2029c\u202ed\u2066e\u200ef\u200fg\u061ch\ufeffi";
        const std::string line = request_line(1, msg::SendCommand{uid, 2});
        std::string hex;
        for (unsigned char ch : line) hex += fmt::format("{:02x}", ch);
        Peer sender({"send", hex});
        EXPECT_NE(sender.line().value_or("<none>").find("\"denied\""), std::string::npos);
        Peer invalid({"send", "7b22ff7d"});  // {"\xff"}
        EXPECT_NE(invalid.line().value_or("<none>").find("\"denied\""), std::string::npos);
    }
    Peer crowd({"hold", "8"});
    EXPECT_EQ(crowd.line().value_or("<none>"), "held 8");
    {
        Peer knocking({"reconnect", "300"});
        EXPECT_EQ(knocking.line().value_or("<none>"), "done");
    }
    // The window of ten seconds ends, and the count is written without another connection.
    const auto deadline = Clock::now() + 40s;
    const auto counted = [] {
        const std::string text = logs();
        for (std::size_t at = 0;
             (at = text.find("connection cap reached", at)) != std::string::npos; ++at) {
            const auto eol = text.find('\n', at);
            if (text.substr(at, eol - at).find("suppressed=") != std::string::npos) return true;
        }
        return false;
    };
    while (!counted() && Clock::now() < deadline) std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(counted());
    crowd.finish();
    EXPECT_EQ(agent_->stop(), 0);
    const std::string text = logs();
    for (const char* raw :
         {"\u0085", "\u2028", "\u2029", "\u202e", "\u2066", "\u200e", "\u200f", "\u061c", "\ufeff"})
        EXPECT_EQ(text.find(raw), std::string::npos) << "raw " << raw;
    for (const char* shown : {"\\u0085", "\\u2028", "\\u2029", "\\u202e", "\\u2066", "\\u200e",
                              "\\u200f", "\\u061c", "\\ufeff"})
        EXPECT_NE(text.find(shown), std::string::npos) << shown;
    EXPECT_NE(text.find("ipc: line that is not valid UTF-8"), std::string::npos);
}

// An unprivileged user's configuration requests in a loop start pkcheck no faster than the
// pace of its turns (a burst of 20, then 20 a second).
TEST_F(Abuse, PolkitIsAskedNoFasterThanThePace) {
    start({"pkcheck counted", Polkit::refuses});
    write_file(fs::path(kStandInDir) / "pkcheck",
               std::string("#!/bin/sh\necho x >> ") + kStandInDir + "/asked\nexit 1\n", 0755);
    const auto started = Clock::now();
    Peer asker({"config-loop", "4", "8"});
    auto seen = asker.line(60s);
    ASSERT_TRUE(seen);
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    std::string asked = slurp(fs::path(kStandInDir) / "asked");
    const auto runs = std::count(asked.begin(), asked.end(), '\n');
    EXPECT_GT(runs, 20);
    EXPECT_LE(runs, 20 + static_cast<long>(20 * took) + 8) << took << " s";
    EXPECT_EQ(agent_->stop(), 0);
}

// Two agents started together with different outboxes and one socket path: one of them refuses.
TEST_F(Abuse, TwoAgentsStartedTogetherOnOneSocketCannotBothRun) {
    for (const char* dir : {"/run/ambrix", "/etc/ambrix", "/var/log/ambrix"}) {
        for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    }
    for (int n : {1, 2}) {
        write_file("/etc/ambrix/config" + std::to_string(n) + ".json",
                   json{{"source", "mock"},
                        {"buffer_path", "/etc/ambrix/buffer" + std::to_string(n) + ".db"},
                        {"identity_path", "/etc/ambrix/identity" + std::to_string(n) + ".json"}}
                       .dump(),
                   0640);
    }
    std::vector<std::string> env{"PATH=/bin:/usr/bin", "NO_COLOR=1"};
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Agent one({"--config", "/etc/ambrix/config1.json", "run"}, env);
        Agent two({"--config", "/etc/ambrix/config2.json", "run"}, env);
        // One of them refuses; the other goes on serving.
        Agent* refused = nullptr;
        int status = 0;
        const auto deadline = Clock::now() + 60s;
        while (!refused && Clock::now() < deadline) {
            for (Agent* a : {&one, &two}) {
                if (!refused && ::waitpid(a->pid(), &status, WNOHANG) == a->pid()) refused = a;
            }
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_NE(refused, nullptr) << "both still run\n" << one.output() << two.output();
        refused->forget();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_NE(refused->output().find("another ambrix-agent is already running"),
                  std::string::npos)
            << refused->output();
        Agent& running = refused == &one ? two : one;
        while (!socket_answers() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(socket_answers());
        EXPECT_EQ(running.stop(), 0) << running.output();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--peer") return peer_main(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
