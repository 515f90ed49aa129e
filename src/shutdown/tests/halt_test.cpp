/*
 * Tests the Linux power-off path by putting a fake `systemctl` shell script alone on PATH and
 * checking what `linux_host::power_off` and `real_halt()->power_off` return and log. Each test
 * writes a script body, calls power_off with a time limit and a poll interval, and then checks
 * several things: the error text, how long the call took, whether the script ran, and the captured
 * log records. The script proves it ran by writing a marker file. Cases cover exit codes, stderr
 * trimming, signals, pipe floods, a hanging child, a lingering descendant, a missing binary, and
 * an armed versus an unarmed process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ambrix_core/log.hpp"
#include "shutdown/platform/linux.hpp"
#include "shutdown/platform/mod.hpp"

namespace ambrix_agent::shutdown::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a private directory that is the whole PATH, so only the fake
// `systemctl` written there can ever be found; scripts call tools by absolute path.
class FakeSystemctl : public ::testing::Test {
  protected:
    // mkdtemp rewrites the XXXXXX in `templ` in place and returns null on failure. PATH is saved
    // before it is overwritten so TearDown can put it back; if PATH was unset, `saved_path_` stays
    // empty and TearDown sets PATH to the empty string.
    void SetUp() override {
        char templ[] = "/tmp/ambrix-halt-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
        if (const char* p = std::getenv("PATH")) saved_path_ = p;
        ::setenv("PATH", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        // Removes the script and the marker together, so no test sees another test's files.
        fs::remove_all(dir_);
    }

    // Overwrites any earlier script, so a loop can call this once per case; owner_all grants
    // execute, and the access check fails the test here rather than inside power_off.
    void write_systemctl(const std::string& body) {
        const fs::path script = dir_ / "systemctl";
        std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(script, fs::perms::owner_all);
        ASSERT_EQ(::access(script.c_str(), X_OK), 0);
    }
    // Scripts write here to prove they ran; it sits inside dir_, so TearDown removes it.
    std::string marker() const { return (dir_ / "ran").string(); }

    fs::path dir_;
    std::string saved_path_;
};

TEST_F(FakeSystemctl, Outcomes) {
    struct Case {
        const char* name;
        std::string script;
        std::expected<void, std::string> want;
    };
    // Matches the 200000 x's the stderr-flooding case writes, so the expected error is the whole
    // stderr, neither trimmed nor shortened.
    const std::string big(200000, 'x');
    const Case cases[] = {
        {"exit 0", "exit 0", {}},
        {"exit 0 after a while", "/bin/sleep 0.2\nexit 0", {}},
        {"exit 1 with trimmed stderr",
         "echo out\nprintf '  Failed to power off: Access denied\\n\\n' >&2\nexit 1",
         std::unexpected("Failed to power off: Access denied")},
        {"silent exit 1", "exit 1", std::unexpected("systemctl poweroff: exit exit status: 1")},
        {"stdout only and blank stderr", "echo 'something on stdout'\nprintf ' \\t\\n' >&2\nexit 3",
         std::unexpected("systemctl poweroff: exit exit status: 3")},
        {"invalid UTF-8 on stderr", "printf 'bad \\377\\300 byte' >&2\nexit 1",
         std::unexpected("bad \xEF\xBF\xBD\xEF\xBF\xBD byte")},
        {"killed by a signal", "kill -TERM $$",
         std::unexpected("systemctl poweroff: exit signal: 15 (SIGTERM)")},
        // More than a pipe holds must not stall the child.
        {"floods stdout, then succeeds", "/usr/bin/head -c 1000000 /dev/zero\nexit 0", {}},
        {"floods stderr, then fails",
         "/usr/bin/head -c 200000 /dev/zero | /usr/bin/tr '\\0' x >&2\nexit 1",
         std::unexpected(big)},
    };
    // The 20 s limit is far above any case's run time, so only a real stall could hit it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_systemctl(c.script);
        const auto got = linux_host::power_off("test", {.limit = 20s, .poll = 10ms});
        EXPECT_EQ(got.has_value(), c.want.has_value());
        if (!got && !c.want) {
            // Sizes are compared first for a readable failure; the full comparison streams only
            // the first 200 characters, so a mismatch does not print 200000 bytes.
            EXPECT_EQ(got.error().size(), c.want.error().size());
            EXPECT_TRUE(got.error() == c.want.error()) << got.error().substr(0, 200);
        }
    }
}

TEST_F(FakeSystemctl, HangingChildIsKilledAndReaped) {
    // The shell writes its own PID and then execs sleep, so the PID in the marker is the process
    // power_off has to kill.
    write_systemctl("echo $$ > '" + marker() + "'\nexec /bin/sleep 30");
    const auto start = std::chrono::steady_clock::now();
    const auto got = linux_host::power_off("test", {.limit = 300ms, .poll = 10ms});
    // Finishing well under the 30 s sleep shows the limit, not the child, ended the call.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "systemctl poweroff did not answer within 10 seconds");

    // The child is gone and was reaped: no process, no zombie left to us.
    pid_t pid = 0;
    std::ifstream(marker()) >> pid;
    ASSERT_GT(pid, 0);
    // Signal 0 only tests existence, so -1 means the PID is gone; waitpid(-1, WNOHANG) failing
    // with ECHILD means no child, zombie or not, is left.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(FakeSystemctl, DescendantHoldingThePipesCannotOutlastTheLimit) {
    // The background sleep keeps stderr open after systemctl itself has exited.
    write_systemctl("/bin/sleep 3 &\necho 'Failed: busy' >&2\nexit 1");
    const auto start = std::chrono::steady_clock::now();
    const auto got = linux_host::power_off("test", {.limit = 300ms, .poll = 10ms});
    // The background sleep holds the pipe's write end for 3 s, so finishing under 2 s shows
    // power_off does not wait for end-of-file, while the stderr written before exit still becomes
    // the error.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Failed: busy");
}

TEST_F(FakeSystemctl, MissingFromPath) {
    // No script is written, so the PATH directory is empty and starting systemctl fails with
    // ENOENT, whose text ends the message.
    const auto got = linux_host::power_off("test", {.limit = 1s, .poll = 10ms});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "systemctl could not be run: No such file or directory");
}

TEST_F(FakeSystemctl, UnarmedProcessRefusesWithoutRunningAnything) {
    // `: >` creates the marker, so its absence afterwards shows the script never started.
    write_systemctl(": > '" + marker() + "'\nexit 0");
    ambrix_core::log::Capture logs;
    // This process never called arm(), so real_halt refuses, logging exactly one error record that
    // carries the reason as a field.
    const auto got = real_halt()->power_off("UPS u1: low battery");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "shutdown not armed: this process is not the ambrix-agent service");
    EXPECT_FALSE(fs::exists(marker()));

    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, ambrix_core::log::Level::error);
    EXPECT_EQ(records[0].target, "ambrix_agent::shutdown::platform");
    EXPECT_EQ(records[0].message, got.error());
    EXPECT_EQ(records[0].field("reason"), "UPS u1: low battery");
}

TEST_F(FakeSystemctl, ReasonGoesToTheLogOnly) {
    // The script writes its arguments; seeing only "poweroff" shows the reason is not passed on
    // the command line.
    write_systemctl("echo \"$@\" > '" + marker() + "'\nexit 0");
    ambrix_core::log::Capture logs;
    ASSERT_TRUE(linux_host::power_off("UPS u1: low battery", {.limit = 20s, .poll = 10ms}));
    std::string args;
    std::getline(std::ifstream(marker()), args);
    EXPECT_EQ(args, "poweroff");
    const auto records = logs.find("requesting an orderly poweroff via systemctl");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, ambrix_core::log::Level::warn);
    EXPECT_EQ(records[0].target, "ambrix_agent::shutdown::platform::linux");
    EXPECT_EQ(records[0].field("reason"), "UPS u1: low battery");
}

TEST_F(FakeSystemctl, ArmedProcessRunsSystemctl) {
    // Arming is for the whole process and cannot be undone, so it happens in a child.
    GTEST_FLAG_SET(death_test_style, "fast");
    write_systemctl(": > '" + marker() + "'\nexit 0");
    EXPECT_EXIT(
        {
            arm();
            std::exit(real_halt()->power_off("UPS u1: low battery") ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The file system is shared, so the parent sees the marker the child's script created.
    EXPECT_TRUE(fs::exists(marker()));
}

}  // namespace
}  // namespace ambrix_agent::shutdown::platform
