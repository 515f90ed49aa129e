/*
 * Tests the polkit bridge: reading a process start time from a /proc stat line, building a subject
 * of pid, start time and uid and its text form, and asking pkcheck about an action. A fixture puts
 * a shell script named pkcheck first on PATH; each run appends three lines to a "calls" file (its
 * arguments, where its three standard streams point, every descriptor it has open) and exits as
 * the "verdict" file says, so tests can check how pkcheck was run and what the agent made of each
 * outcome. The Runtime is made after PATH is changed and destroyed before PATH is restored.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "ambrix_core/log.hpp"
#include "ipc_server/polkit.hpp"
#include "ipc_server/tests/support.hpp"

namespace ambrix_agent::ipc_server {
namespace {

using namespace testing;
namespace log = ambrix_core::log;
using ambrix_agent::testing::read_file;
using ambrix_agent::testing::write_file;

// Builds a synthetic stat line whose fields 4 to 21 hold their own numbers, then the given field
// 22 and two more; with an empty field 22 the line stops at field 21. For example "bash" and
// "90160" give "4242 (bash) S 4 5 … 21 90160 23 24".
std::string stat_with(std::string_view name, std::string_view field22) {
    // pid (name) state, then fields 4..21, then the start time and more.
    std::string s = "4242 (" + std::string(name) + ") S";
    for (int f = 4; f <= 21; ++f) s += " " + std::to_string(f);
    if (!field22.empty()) s += " " + std::string(field22) + " 23 24";
    return s + "\n";
}

TEST(PolkitStat, StartTimeIsField22CountedFromTheLastParenthesis) {
    struct Case {
        std::string stat;
        std::optional<std::uint64_t> want;
    };
    // A name holding ") S 1 2 3" shows fields are counted from the last parenthesis. A leading
    // plus is accepted, UINT64_MAX parses but one more overflows to no value, and trailing
    // letters, a lone plus or a minus sign give no value.
    const std::vector<Case> cases = {
        {stat_with("bash", "90160"), 90160},
        {stat_with("evil) S 1 2 3", "77"), 77},  // the name holds ") " and digits
        {stat_with("a)b)", "+5"), 5},
        {stat_with("x", "18446744073709551615"), UINT64_MAX},
        {stat_with("x", "18446744073709551616"), std::nullopt},
        {stat_with("x", "12a"), std::nullopt},
        {stat_with("x", "+"), std::nullopt},
        {stat_with("x", "-1"), std::nullopt},
        {stat_with("x", ""), std::nullopt},   // too few fields
        {"4242 bash S 1 2 3", std::nullopt},  // no parenthesis at all
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(polkit::start_time_from_stat(c.stat), c.want) << c.stat;
}

// A process's start time does not change, so it must match the stat file read just before;
// subject_text joins pid, start time and uid with commas, and pid 0 or a negative pid gives no
// subject.
TEST(PolkitStat, SubjectOfThisProcessMatchesItsStatFile) {
    const auto text = read_file("/proc/self/stat");
    auto subject = polkit::subject_of(static_cast<std::int32_t>(::getpid()), 1234);
    ASSERT_TRUE(subject);
    EXPECT_EQ(subject->pid, ::getpid());
    EXPECT_EQ(subject->start_time, polkit::start_time_from_stat(text));
    EXPECT_EQ(subject->uid, 1234u);
    EXPECT_EQ(polkit::subject_text(*subject),
              std::to_string(::getpid()) + "," + std::to_string(subject->start_time) + ",1234");
    EXPECT_FALSE(polkit::subject_of(0, 0));
    EXPECT_FALSE(polkit::subject_of(-5, 0));
}

// A pkcheck stand-in first on PATH, writing what it was given and exiting as
// told by the file "verdict" beside it.
class PkcheckStandIn : public ::testing::Test {
  protected:
    void SetUp() override {
        bin = dir.path() / "bin";
        std::filesystem::create_directory(bin);
        // pkcheck is run as "--action-id ACTION --process PID,START,UID", so $2 is the action and
        // $4 the subject. "hang" stalls only subjects with uid 1000, recording the pid before exec
        // so the recorded pid is the sleeping process; a missing verdict file means exit 1, and
        // "kill" ends the script by SIGKILL.
        install(R"(#!/bin/sh
d=$(dirname "$0")
streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 | tr '\n' ' ')
open=$(for f in /proc/$$/fd/*; do readlink "$f"; done | tr '\n' ' ')
{ echo "$@"; echo "$streams"; echo "$open"; } >> "$d/../calls"
v=$(cat "$d/../verdict" 2>/dev/null || echo 1)
case "$v" in
  kill) kill -9 $$ ;;
  allow-configure) case "$2" in *.configure) exit 0 ;; *) exit 1 ;; esac ;;
  hang) case "$4" in *,1000) echo $$ >> "$d/../hung"; exec sleep 1000 ;; *) exit 0 ;; esac ;;
  *) exit "$v" ;;
esac
)");
        const char* old = std::getenv("PATH");
        old_path = old ? old : "";
        ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
        rt.emplace();
    }
    void TearDown() override {
        rt.reset();
        ::setenv("PATH", old_path.c_str(), 1);
    }
    void install(std::string_view script) {
        write_file(bin / "pkcheck", script);
        // Setting owner_all replaces the permission bits with read, write and execute for the
        // owner, which makes the script runnable.
        std::filesystem::permissions(bin / "pkcheck", std::filesystem::perms::owner_all);
    }
    void verdict(std::string_view v) { write_file(dir.path() / "verdict", v); }
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        std::ifstream in(dir.path() / "calls");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    bool may(std::string_view action) {
        // Every check made through this helper uses the same subject, 123,456,1000.
        return rt->run(polkit::may(std::string(action), polkit::Subject{123, 456, 1000}));
    }

    TempDir dir;
    std::filesystem::path bin;
    std::string old_path;
    std::optional<Runtime> rt;
};

TEST_F(PkcheckStandIn, AsksWithPidStartTimeAndUidOnNullStreams) {
    verdict("0");
    EXPECT_TRUE(may(polkit::kConfigureAction));
    auto c = calls();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0], "--action-id com.ambrix.agent.configure --process 123,456,1000");
    // The streams line ends in a space because tr turns each newline into one; all three streams
    // point at /dev/null.
    EXPECT_EQ(c[1], "/dev/null /dev/null /dev/null ");
    // None of the agent's descriptors (its sockets, its event fds) came along.
    EXPECT_EQ(c[2].find("socket:"), std::string::npos) << c[2];
    EXPECT_EQ(c[2].find("anon_inode:"), std::string::npos) << c[2];
}

TEST_F(PkcheckStandIn, OnlyExitStatusZeroAuthorises) {
    for (auto [v, want] : std::vector<std::pair<std::string, bool>>{
             {"0", true}, {"1", false}, {"2", false}, {"126", false}, {"kill", false}}) {
        verdict(v);
        EXPECT_EQ(may(polkit::kCommandAction), want) << v;
    }
}

// A polkit that never answers: each check is a refusal after the limit, its pkcheck killed and
// reaped; one user's checks run two at a time and never hold another user's. The limit is long
// enough for a shell to start ten times slower than on a quiet machine.
TEST_F(PkcheckStandIn, AHungPkcheckIsKilledAndReapedAfterTheLimitAndHoldsOnlyItsUser) {
    log::Capture logs(log::Filter::at(log::Level::debug));
    verdict("hang");
    constexpr auto kLimit = std::chrono::milliseconds(2500);
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::future<bool>> hung;
    for (int i = 0; i < 4; ++i) {
        hung.push_back(asio::co_spawn(
            rt->io, polkit::may(std::string(polkit::kConfigureAction), {123, 456, 1000}, kLimit),
            asio::use_future));
    }
    // The uid 2000 subject exits 0 at once and must be answered before the limit, while four
    // checks of uid 1000 are stalled.
    auto other = asio::co_spawn(
        rt->io, polkit::may(std::string(polkit::kConfigureAction), {124, 457, 2000}, kLimit),
        asio::use_future);
    EXPECT_TRUE(other.get());
    EXPECT_LT(std::chrono::steady_clock::now() - started, kLimit);

    const auto pids = [&] {
        std::vector<pid_t> out;
        std::ifstream in(dir.path() / "hung");
        for (pid_t p; in >> p;) out.push_back(p);
        return out;
    };
    // Two at a time for this user: the first two have started, the others wait for their turn,
    // which comes only when the first two are killed at the limit.
    while (pids().size() < 2 && std::chrono::steady_clock::now() - started < kLimit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Past the limit the first pair may already be killed and the next pair started, so exactly
    // two recorded pids is only checked before it.
    if (std::chrono::steady_clock::now() - started < kLimit) {
        EXPECT_EQ(pids().size(), 2u);
    }
    for (auto& f : hung) EXPECT_FALSE(f.get());
    const auto took = std::chrono::steady_clock::now() - started;
    // The second pair starts only when the first is killed at 2.5s and is itself killed 2.5s
    // later, so the four take at least twice the limit.
    EXPECT_GE(took, 2 * kLimit);
    EXPECT_LT(took, 2 * kLimit + std::chrono::seconds(20));
    ASSERT_EQ(pids().size(), 4u);
    for (pid_t p : pids()) {
        // Gone, not even a zombie left (a child slow to die is reaped a little later).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // kill with signal 0 still succeeds on a zombie, so ESRCH shows each child was killed and
        // reaped too.
        while (::kill(p, 0) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(::kill(p, 0), -1) << p;
        EXPECT_EQ(errno, ESRCH) << p;
    }
    EXPECT_EQ(logs.find("pkcheck did not answer in time; refusing").size(), 4u);
}

TEST_F(PkcheckStandIn, AMissingPkcheckMeansNo) {
    log::Capture logs(log::Filter::at(log::Level::debug));
    ::setenv("PATH", (dir.path() / "nowhere").c_str(), 1);
    EXPECT_FALSE(may(polkit::kConfigureAction));
    auto lines = logs.find("pkcheck could not be run; polkit road unavailable");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "ambrix_agent::ipc_server::polkit");
    EXPECT_TRUE(lines[0].field("error")->starts_with("No such file")) << *lines[0].field("error");
}

TEST_F(PkcheckStandIn, ConnectionsAskPolkitAfreshForEachRequestOfAnUnprivilegedPeer) {
    log::Capture logs(log::Filter::at(log::Level::debug));
    verdict("allow-configure");
    auto backend = std::make_shared<FakeBackend>();
    PeerIdentity peer{"uid=1000 gid=1000", false, polkit::Subject{77, 88, 1000}};
    Server server(*rt, backend, peer);
    Client c(server.path);
    ASSERT_TRUE(c.greet());
    EXPECT_EQ(as_response(c.call(1, msg::GetConfigRaw{}))->res,
              msg::Response{msg::ConfigRaw{"{}"}});
    EXPECT_EQ(as_response(c.call(2, msg::GetConfigRaw{}))->res,
              msg::Response{msg::ConfigRaw{"{}"}});
    EXPECT_TRUE(
        is_denied(c.call(3, msg::SendCommand{"ups-1", 6}), 3, msg::DenyReason::NotPrivileged));
    EXPECT_TRUE(as_response(c.call(4, msg::GetSnapshot{})));  // open: polkit not asked

    auto c_ = calls();
    // Nine lines are three pkcheck runs of three lines each, with arguments at 0, 3 and 6:
    // configure is asked twice rather than remembered, command once, and the snapshot request not
    // at all. The script allows only the configure action, so the command is refused as
    // NotPrivileged and reaches the backend only as an audit record.
    ASSERT_EQ(c_.size(), 9u);
    EXPECT_EQ(c_[0], "--action-id com.ambrix.agent.configure --process 77,88,1000");
    EXPECT_EQ(c_[3], "--action-id com.ambrix.agent.configure --process 77,88,1000");
    EXPECT_EQ(c_[6], "--action-id com.ambrix.agent.command --process 77,88,1000");
    auto asked = logs.find("ipc: polkit asked about this peer");
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[2].field("action"), "com.ambrix.agent.command");
    EXPECT_EQ(asked[2].field("authorised"), "false");
    EXPECT_EQ(asked[2].field("pid"), "77");
    EXPECT_EQ(backend->recorded(),
              (std::vector<std::string>{"config_raw", "config_raw", "audit ups-1 6", "snapshot"}));
}

}  // namespace
}  // namespace ambrix_agent::ipc_server
