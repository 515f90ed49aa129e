// Peers of other users and groups on the endpoint's socket, judged by the
// real group database and a real polkit daemon. The test runs in a private
// mount namespace where it installs its own /etc/passwd and /etc/group, a
// tmpfs on /run with a private system bus, the agent's polkit policy and a
// rule of its own; children started from this program drop to the test
// users and talk to the socket.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "ipc_server/tests/support.hpp"

extern char** environ;

namespace ambrix_agent::ipc_server {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr std::uint32_t kGroupGid = 2100;
constexpr std::uint32_t kBigGroupGid = 2200;

struct User {
    std::string name;
    std::uint32_t uid;
    std::uint32_t gid;  // effective gid when connecting
};
const User kRoot{"root", 0, 0};
const User kAlice{"alice", 2001, 2001};   // listed in the group
const User kBob{"bob", 2002, kGroupGid};  // not listed; connects with the group's gid
const User kCarol{"carol", 2003, 2003};   // a stranger
const User kDave{"dave", 2004, 2004};     // a stranger polkit lets configure
const User kErin{"erin", 2005, 2005};     // connects as erin, then becomes root again

// What the namespace set-up achieved.
struct Environment {
    std::string skip;  // why nothing can run here, or empty
    bool polkit = false;
    std::string work;
    pid_t dbus = -1;
};
Environment env;

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool spit(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return bool(out);
}

bool bind_over(const std::string& from, const std::string& onto) {
    return ::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

int shell(const std::string& command) {
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Run before any thread exists: unshare() of the mount namespace needs it.
void set_up() {
    if (::getuid() != 0) {
        env.skip = "needs root";
        return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
        env.skip = "cannot make a private mount namespace";
        return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        env.skip = "cannot make mounts private";
        return;
    }
    char templ[] = "/tmp/ambrix-peers-XXXXXX";
    if (!::mkdtemp(templ)) {
        env.skip = "no temporary directory";
        return;
    }
    env.work = templ;
    ::chmod(templ, 0755);

    std::string passwd = slurp("/etc/passwd");
    std::string group = slurp("/etc/group");
    for (const User* u : {&kAlice, &kBob, &kCarol, &kDave, &kErin}) {
        passwd += u->name + ":x:" + std::to_string(u->uid) + ":" + std::to_string(u->uid) +
                  "::/nonexistent:/usr/sbin/nologin\n";
    }
    group += "ambrix:x:" + std::to_string(kGroupGid) + ":alice\n";
    // An entry that does not fit in 4096 bytes.
    std::string big = "ambrixbig:x:" + std::to_string(kBigGroupGid) + ":alice";
    for (int i = 0; i < 500; ++i) big += ",member" + std::to_string(10000 + i);
    group += big + "\n";
    if (!spit(env.work + "/passwd", passwd) || !spit(env.work + "/group", group) ||
        !bind_over(env.work + "/passwd", "/etc/passwd") ||
        !bind_over(env.work + "/group", "/etc/group")) {
        env.skip = "cannot install a private user and group database";
        return;
    }

    // polkit: a private system bus, the agent's policy and a rule for dave.
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=755") != 0) return;
    ::mkdir("/run/dbus", 0755);
    const std::string actions = env.work + "/actions";
    const std::string rules = env.work + "/rules";
    ::mkdir(actions.c_str(), 0755);
    ::mkdir(rules.c_str(), 0755);
    if (shell("cp " + std::string(AMBRIX_POLKIT_POLICY) + " " + actions + "/") != 0) return;
    spit(rules + "/10-ambrix-test.rules",
         "polkit.addRule(function(action, subject) {\n"
         "  if (action.id == \"com.ambrix.agent.configure\" && subject.user == \"dave\")\n"
         "    return polkit.Result.YES;\n"
         "});\n");
    ::chmod((rules + "/10-ambrix-test.rules").c_str(), 0644);
    ::chmod((actions + "/com.ambrix.agent.policy").c_str(), 0644);
    if (!bind_over(actions, "/usr/share/polkit-1/actions") ||
        !bind_over(rules, "/etc/polkit-1/rules.d")) {
        return;
    }
    if (shell("command -v pkcheck >/dev/null && command -v dbus-daemon >/dev/null") != 0) return;
    if (shell("dbus-daemon --system --fork --print-pid > " + env.work + "/dbus.pid") != 0) return;
    env.dbus = static_cast<pid_t>(std::atoi(slurp(env.work + "/dbus.pid").c_str()));
    // polkitd is started by the bus on first use; this waits for it.
    env.polkit = shell("pkaction --action-id com.ambrix.agent.configure >/dev/null 2>&1") == 0;
}

void tear_down() {
    // polkitd leaves with the bus it was started by.
    if (env.dbus > 0) ::kill(env.dbus, SIGTERM);
    if (!env.work.empty()) {
        ::umount("/etc/passwd");
        ::umount("/etc/group");
        std::error_code ec;
        fs::remove_all(env.work, ec);
    }
}

// ---------------------------------------------------------------- the peer

// Child: --peer UID GID REGAIN SOCKET LINE...
int peer_main(int argc, char** argv) {
    if (argc < 6) return 2;
    const uid_t uid = static_cast<uid_t>(std::stoul(argv[2]));
    const gid_t gid = static_cast<gid_t>(std::stoul(argv[3]));
    const bool regain = std::string(argv[4]) == "1";
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0) return 3;
    // Keeping root as the saved uid lets the process become root again later.
    if (::setresuid(uid, uid, regain ? 0 : uid) != 0) return 4;
    Client c(argv[5]);
    if (!c.connected()) {
        std::cout << "connect failed\n";
        return 5;
    }
    auto w = c.greet();
    if (!w) {
        std::cout << "no welcome\n";
        return 6;
    }
    std::cout << "privileged=" << (w->privileged ? "true" : "false") << "\n";
    if (regain && ::setresuid(0, 0, 0) != 0) return 7;
    for (int i = 6; i < argc; ++i) {
        c.send_line(argv[i]);
        std::cout << c.read_line().value_or("<none>") << "\n";
    }
    return 0;
}

// Child: --hold UID GID SOCKET N: holds N greeted connections until its standard input closes.
int hold_main(int argc, char** argv) {
    if (argc < 6) return 2;
    const gid_t gid = static_cast<gid_t>(std::stoul(argv[3]));
    const uid_t uid = static_cast<uid_t>(std::stoul(argv[2]));
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
        return 3;
    std::vector<std::unique_ptr<Client>> held;
    for (unsigned long i = 0; i < std::stoul(argv[5]); ++i) {
        auto c = std::make_unique<Client>(argv[4]);
        if (c->connected() && c->greet()) held.push_back(std::move(c));
    }
    std::cout << "held " << held.size() << std::endl;
    char b;
    while (::read(0, &b, 1) > 0) {
    }
    return 0;
}

// A child holding connections of one user; they close when it is destroyed.
class Holder {
  public:
    Holder(const User& user, const fs::path& socket, int count) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_adddup2(&files, in[0], 0);
        posix_spawn_file_actions_adddup2(&files, out[1], 1);
        std::vector<std::string> args = {"/proc/self/exe",         "--hold",
                                         std::to_string(user.uid), std::to_string(user.gid),
                                         socket.string(),          std::to_string(count)};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, "/proc/self/exe", &files, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&files);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Holder() {
        ::close(stdin_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        ::close(stdout_);
    }
    // What it reports once its connections are made.
    std::string report() {
        std::string line;
        char ch;
        pollfd p{stdout_, POLLIN, 0};
        while (::poll(&p, 1, 20000) > 0 && ::read(stdout_, &ch, 1) == 1 && ch != '\n') line += ch;
        return line;
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

std::string request(std::uint64_t id, const msg::Request& req) {
    return *ambrix_ipc::codec::encode_line(msg::ClientMessage{msg::RequestMessage{id, req}});
}

// What the peer saw: its welcome flag and, per request, "answered" or "denied".
std::vector<std::string> run_peer(const User& user, const fs::path& socket, bool regain = false) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {"pipe failed"};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, out[1], 1);
    std::vector<std::string> args = {"/proc/self/exe",
                                     "--peer",
                                     std::to_string(user.uid),
                                     std::to_string(user.gid),
                                     regain ? "1" : "0",
                                     socket.string(),
                                     request(1, msg::GetSnapshot{}),
                                     request(2, msg::GetConfigRaw{}),
                                     request(3, msg::SendCommand{"ups-1", 4})};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/proc/self/exe", &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return {"spawn failed"};
    }
    std::string text;
    char buf[4096];
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) break;
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);

    std::vector<std::string> seen;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("privileged=") || line.starts_with("connect") ||
            line.starts_with("no welcome")) {
            seen.push_back(line);
            continue;
        }
        auto m = ambrix_ipc::codec::decode_server_line(line);
        const auto* r = m ? std::get_if<msg::ResponseMessage>(&*m) : nullptr;
        if (!r) {
            seen.push_back("unreadable: " + line);
        } else if (std::holds_alternative<msg::Denied>(r->res)) {
            seen.push_back("denied");
        } else {
            seen.push_back("answered");
        }
    }
    return seen;
}

using Seen = std::vector<std::string>;
const Seen kAll = {"privileged=true", "answered", "answered", "answered"};
const Seen kOpenOnly = {"privileged=false", "answered", "denied", "denied"};
const Seen kConfigure = {"privileged=false", "answered", "answered", "denied"};

class Peers : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!env.skip.empty()) GTEST_SKIP() << env.skip;
    }
    std::unique_ptr<Server> serve(std::string group) {
        auto s =
            std::make_unique<Server>(rt, backend, std::nullopt, ServeTimings{}, std::move(group));
        ::chmod(s->dir.path().c_str(), 0755);  // the test users must reach the socket
        return s;
    }
    Runtime rt;
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
};

TEST_F(Peers, RootAndMembersArePrivilegedStrangersAreNot) {
    auto server = serve("ambrix");
    EXPECT_EQ(run_peer(kRoot, server->path), kAll);
    EXPECT_EQ(run_peer(kAlice, server->path), kAll);  // by the member list
    EXPECT_EQ(run_peer(kBob, server->path), kAll);    // by the effective gid
    EXPECT_EQ(run_peer(kCarol, server->path), kOpenOnly);
    // The refused command was audited, the others not carried out.
    auto calls = backend->recorded();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "audit ups-1 4"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "send_command ups-1 4"), 3);
}

TEST_F(Peers, AGroupEntryTooLargeForTheBufferMakesNobodyAMember) {
    auto server = serve("ambrixbig");
    EXPECT_EQ(run_peer(kRoot, server->path), kAll);
    EXPECT_EQ(run_peer(kAlice, server->path), kOpenOnly);
    EXPECT_EQ(run_peer(User{"gid", 2003, kBigGroupGid}, server->path), kOpenOnly);
}

TEST_F(Peers, WithoutTheGroupOnlyRootIsPrivileged) {
    auto server = serve("no-such-group");
    EXPECT_EQ(run_peer(kRoot, server->path), kAll);
    EXPECT_EQ(run_peer(kAlice, server->path), kOpenOnly);
}

TEST_F(Peers, PolkitDecidesForStrangersByTheUidTheyConnectedWith) {
    if (!env.polkit) GTEST_SKIP() << "no polkit daemon could be started here";
    auto server = serve("ambrix");
    EXPECT_EQ(run_peer(kDave, server->path), kConfigure);
    EXPECT_EQ(run_peer(kCarol, server->path), kOpenOnly);
    // Erin becomes root after connecting: polkit is still asked about erin.
    EXPECT_EQ(run_peer(kErin, server->path, /*regain=*/true), kOpenOnly);
}

// Privilege belongs to the connection, not to the user: a user whose unprivileged clients hold
// all of its places still gets in from a process of the service group (as `sg ambrix` gives
// one), while the reserve for privileged peers is free; only a full house refuses it.
TEST_F(Peers, AUserAtItsShareStillGetsInFromAPrivilegedProcess) {
    const User carol_in_group{"carol", kCarol.uid, kGroupGid};
    const Seen refused = {"no welcome"};
    struct Case {
        const char* name;
        Admission::Limits limits;
        int held;  // carol's unprivileged clients, all of its share
    };
    const Case cases[] = {{"the usual limits", {}, 8}, {"limits of 5, 2 and 2", {5, 2, 2}, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServeTimings timings;
        timings.admission = c.limits;
        Server server(rt, backend, std::nullopt, timings, "ambrix");
        ::chmod(server.dir.path().c_str(), 0755);
        Holder carol(kCarol, server.path, c.held + 1);
        ASSERT_EQ(carol.report(), "held " + std::to_string(c.held));
        EXPECT_EQ(run_peer(kCarol, server.path), refused);
        EXPECT_EQ(run_peer(carol_in_group, server.path), kAll);
        // A house made full by privileged clients refuses carol whoever she is.
        const int rest = static_cast<int>(c.limits.total) - c.held;
        Holder root(kRoot, server.path, rest);
        ASSERT_EQ(root.report(), "held " + std::to_string(rest));
        EXPECT_EQ(run_peer(carol_in_group, server.path), refused);
        EXPECT_EQ(run_peer(kRoot, server.path), refused);
    }
}

}  // namespace
}  // namespace ambrix_agent::ipc_server

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--peer") {
        return ambrix_agent::ipc_server::peer_main(argc, argv);
    }
    if (argc > 1 && std::string(argv[1]) == "--hold") {
        return ambrix_agent::ipc_server::hold_main(argc, argv);
    }
    ::testing::InitGoogleTest(&argc, argv);
    ambrix_agent::ipc_server::set_up();
    const int rc = RUN_ALL_TESTS();
    ambrix_agent::ipc_server::tear_down();
    if (!ambrix_agent::ipc_server::env.skip.empty()) {
        std::cerr << "skipped: " << ambrix_agent::ipc_server::env.skip << "\n";
        return 77;
    }
    return rc;
}
