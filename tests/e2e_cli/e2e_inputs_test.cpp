// The real ambrix-agent binary with the inputs an operator brings along: files
// written by earlier versions start, a direct enrollment that would not stand
// spends no code (the loopback test cloud counts what reaches it), a damaged
// connection string is reported as one, and edits whose file the agent could
// not load again are refused before anything is written.

#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../snmp/agents.hpp"
#include "ambrix_ipc/connect.hpp"
#include "cloud/test_cloud.hpp"
#include "e2e_support.hpp"

namespace {

using namespace e2e;

constexpr std::string_view kInvalidCode =
    "Invalid or incomplete connection code. Copy it again from the portal.\n";

class E2eInputs : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = enter_private_namespace()) GTEST_SKIP() << *why;
        for (const char* dir : {"/run/ambrix", "/etc/ambrix", "/var/log/ambrix"}) {
            for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
        }
        ::unsetenv("SPDLOG_LEVEL");
        ::setenv("NO_COLOR", "1", 1);
    }

    // `ambrix-agent run` on the file's own source, once its socket accepts.
    static std::unique_ptr<Running> start(std::vector<std::string> args = {"run"}) {
        auto agent = std::make_unique<Running>(std::move(args));
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const auto a = clients_test::unix_address(kSocket);
            const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (up) return agent;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the agent did not start listening: " << agent->output() << logs();
        return agent;
    }

    static void stop(Running& agent) {
        agent.interrupt();
        EXPECT_EQ(agent.wait(), 0) << agent.output() << logs();
    }

    static std::size_t count(const std::string& text, std::string_view what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    // The log files once they hold `what` (the writer thread lags the socket).
    static std::string logs_with(std::string_view what) {
        std::string all = logs();
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (all.find(what) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            all = logs();
        }
        return all;
    }
};

// One request line on a connection of its own, after the greeting; the answer line.
std::string exchange(const std::string& request) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto a = clients_test::unix_address(kSocket);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return "";
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string lines = R"({"t":"hello","protocol_version":1})"
                              "\n" +
                              request + "\n";
    (void)!::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    while (std::count(got.begin(), got.end(), '\n') < 2) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto first = got.find('\n');
    return first == std::string::npos ? got : got.substr(first + 1);
}

// The peak resident size, in KiB, of the process serving the socket.
long peak_rss_kib() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto a = clients_test::unix_address(kSocket);
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    ::close(fd);
    if (!ok) return -1;
    std::ifstream status("/proc/" + std::to_string(cred.pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
}

std::string based_on() {
    const auto view = run({"config", "show", "--json"});
    const auto at = view.out.find(R"("based_on":")");
    if (at == std::string::npos) return "";
    return view.out.substr(at + 12, 16);
}

// Files that earlier versions started with start again: values only edits refuse are at most
// warned about, and a target no source can read is left out of the SNMP source's targets.
TEST_F(E2eInputs, OldFilesOfEachShapeStillStart) {
    write_file("/etc/ambrix/config.json",
               R"({"source":"mock","snmp":{"targets":[{"host":"10.0.0.5","port":0}]}})", 0640);
    {
        auto agent = start();
        stop(*agent);
    }
    EXPECT_EQ(logs().find("port must be between"), std::string::npos) << logs();

    const std::string mains = R"({"source":"mock","shutdown":{"mains_device_id":"a\nb"}})";
    write_file("/etc/ambrix/config.json", mains, 0640);
    {
        auto agent = start();
        const std::string warning =
            "WARN ambrix_agent::config: shutdown.mains_device_id holds a NUL character or a line "
            "break";
        EXPECT_EQ(count(logs_with(warning), warning), 1u) << logs();
        // Edits keep refusing it, and the file stays as it was.
        auto edit = run({"config", "set", "--countdown", "90"});
        EXPECT_EQ(edit.status, 1);
        EXPECT_EQ(edit.err,
                  "Configuration not saved: shutdown.mains_device_id: must not contain a NUL "
                  "character or a line break.\n");
        EXPECT_EQ(slurp("/etc/ambrix/config.json"), mains);
        stop(*agent);
    }

    ambrix_test::snmp::SnmpSim sim(SNMP_DATA_DIR);
    write_file("/etc/ambrix/config.json",
               R"({"source":"snmp","snmp":{"targets":[{"host":"127.0.0.1","port":0},)"
               R"({"host":"127.0.0.1\u0000x","port":)" +
                   std::to_string(sim.port()) +
                   R"(,"community":"onmains"},)"
                   R"({"host":"127.0.0.1","port":)" +
                   std::to_string(sim.port()) + R"(,"community":"onmains"}]}})",
               0640);
    auto agent = start();
    std::string shown;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        shown = run({"status", "--json"}).out;
        if (shown.find(R"("status_flags":1)") != std::string::npos) break;
        std::this_thread::sleep_for(100ms);
    }
    // Only the readable target is read.
    EXPECT_EQ(count(shown, R"("device_uid":)"), 1u) << shown;
    EXPECT_NE(shown.find(R"("device_uid":"snmp:sysname:rack2")"), std::string::npos) << shown;
    stop(*agent);
    const std::string log = logs();
    EXPECT_EQ(count(log, "SNMP target can never be read; skipping"), 2u) << log;
    EXPECT_NE(log.find("reason=\"port must be between 1 and 65535\""), std::string::npos) << log;
    EXPECT_NE(log.find("reason=\"host must not contain a NUL character\""), std::string::npos)
        << log;
}

// Each refusal comes before the code reaches the cloud, which then still takes it.
TEST_F(E2eInputs, ADirectEnrollmentThatWouldNotStandSendsNothing) {
    ambrix_test::TestCloud cloud{ambrix_test::TestCloud::Options{.enroll_codes = {"CODE1"}}};
    const std::string mock = R"({"source":"mock"})";
    write_file("/etc/ambrix/config.json", mock, 0640);

    // The snmp source without a target: the next start would refuse it.
    auto no_target =
        run({"--source", "snmp", "enroll", "--code", "CODE1", "--url", cloud.base_url()});
    EXPECT_EQ(no_target.status, 1);
    EXPECT_TRUE(no_target.err.ends_with(
        "invalid SNMP config: source=snmp but snmp.targets is empty; configure at least one "
        "SNMP target\n"))
        << no_target.err;
    auto refused_start = run({"--source", "snmp", "run"});
    EXPECT_EQ(refused_start.status, 1);
    EXPECT_NE(refused_start.err.find(
                  "source=snmp but snmp.targets is empty; configure at least one SNMP target"),
              std::string::npos)
        << refused_start.err;

    // A configuration file on a read-only directory, the identity's directory writable.
    const std::string dir = "/run/ambrix-ro";
    fs::create_directories(dir);
    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0);
    const std::string config = dir + "/config.json";
    write_file(config, mock, 0640);
    ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    auto read_only =
        run({"--config", config, "enroll", "--code", "CODE1", "--url", cloud.base_url()});
    EXPECT_EQ(read_only.status, 1);
    EXPECT_TRUE(read_only.err.ends_with(
        "The configuration file " + config + " cannot be written (" + dir +
        " is not writable: Read-only file system), so nothing was sent to the cloud and the code "
        "is still unused. Make " +
        dir +
        " writable, or name another configuration file with --config, and run the command "
        "again.\n"))
        << read_only.err;

    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_FALSE(fs::exists("/etc/ambrix/identity.json"));
    EXPECT_EQ(slurp("/etc/ambrix/config.json"), mock);
    EXPECT_EQ(slurp(config), mock);

    // Mended, the same code enrolls.
    ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT, "size=64k"), 0);
    write_file(config, R"({"source":"mock","snmp":{"targets":[{"host":"127.0.0.1","port":1}]}})",
               0640);
    auto enrolled = run({"--config", config, "--source", "snmp", "enroll", "--code", "CODE1",
                         "--url", cloud.base_url()});
    EXPECT_EQ(enrolled.status, 0) << enrolled.err;
    ASSERT_EQ(cloud.agents().size(), 1u);
    EXPECT_NE(slurp(config).find("\"source\": \"snmp\""), std::string::npos) << slurp(config);
    EXPECT_TRUE(fs::exists("/etc/ambrix/identity.json"));
    ::umount2(dir.c_str(), MNT_DETACH);
}

// A connection string with a character changed or its end cut off is reported as a damaged
// connection string, with an address configured or not, and nothing is sent.
TEST_F(E2eInputs, ADamagedConnectionStringIsNotTakenForABareCode) {
    ambrix_test::TestCloud cloud{ambrix_test::TestCloud::Options{.enroll_codes = {"CODE3"}}};
    write_file("/etc/ambrix/config.json", R"({"source":"mock"})", 0640);
    const std::string good = ambrix_ipc::connect::encode(cloud.base_url(), "CODE3");
    std::string changed = good;
    changed[12] = changed[12] == 'Q' ? 'R' : 'Q';
    for (const std::string& damaged : {changed, good.substr(0, good.size() - 1)}) {
        for (const bool with_url : {false, true}) {
            std::vector<std::string> args{"enroll", "--code", damaged};
            if (with_url) args.insert(args.end(), {"--url", cloud.base_url()});
            auto r = run(args);
            EXPECT_EQ(r.status, 1) << damaged;
            EXPECT_EQ(r.err, kInvalidCode) << damaged;
            EXPECT_EQ(r.out, "");
        }
    }
    EXPECT_TRUE(cloud.requests().empty());

    // A bare code keeps its road.
    auto bare = run({"enroll", "--code", "CODE3"});
    EXPECT_EQ(bare.status, 1);
    EXPECT_TRUE(bare.err.starts_with("This is a code without an address.")) << bare.err;
    EXPECT_TRUE(cloud.requests().empty());

    auto whole = run({"enroll", "--code", good});
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(cloud.agents().size(), 1u);
}

// Two edits that each look harmless but together would give a file far over the loader's cap:
// the second is refused early, the file and the agent stay as they were.
TEST_F(E2eInputs, EditsWhoseFileTheAgentCouldNotLoadAreRefused) {
    write_file("/etc/ambrix/config.json", R"({"source":"mock"})", 0640);
    auto agent = start();

    const auto first = exchange(
        R"({"t":"request","id":1,"req":{"t":"set_config","patch":{"based_on":")" + based_on() +
        R"(","source":null,"snmp_targets":[{"host":"127.0.0.1","port":161,"version":1,)"
        R"("community":{"t":"set","value":")" +
        std::string(60000, 'c') + R"("}}],"shutdown":null}}})");
    ASSERT_NE(first.find(R"("t":"ok")"), std::string::npos) << first.substr(0, 300);
    const std::string before = slurp("/etc/ambrix/config.json");
    const long rss_before = peak_rss_kib();

    std::string copies;
    for (int i = 0; i < 1281; ++i) {
        copies += std::string(i ? "," : "") + R"({"from":0,"host":"h","port":161,"version":1})";
    }
    const std::string line =
        R"({"t":"request","id":2,"req":{"t":"set_config","patch":{"based_on":")" + based_on() +
        R"(","source":null,"snmp_targets":[)" + copies + R"(],"shutdown":null}}})";
    ASSERT_LT(line.size(), 65536u);
    const auto second = exchange(line);
    EXPECT_NE(second.find("Configuration not saved: /etc/ambrix/config.json: the new file would "
                          "be larger than 1048576 bytes, the most the agent loads. Nothing has "
                          "changed."),
              std::string::npos)
        << second.substr(0, 300);
    EXPECT_EQ(slurp("/etc/ambrix/config.json"), before);
    EXPECT_FALSE(fs::exists("/etc/ambrix/config.json.tmp"));
    // Building the refused result cost a few times the cap, not the 77 MB it would have held.
    const long rss_after = peak_rss_kib();
    EXPECT_LT(rss_after - rss_before, 48 * 1024) << rss_before << " -> " << rss_after;

    auto show = run({"config", "show"});
    EXPECT_EQ(show.status, 0) << show.err;
    stop(*agent);
    // The next start takes the file.
    auto again = start();
    stop(*again);
}

}  // namespace
