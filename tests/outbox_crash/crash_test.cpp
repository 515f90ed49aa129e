// A child process writes to the outbox and is killed with SIGKILL at random moments, many
// times over one database file. After each kill the file must open, pass integrity_check and
// hold every row whose enqueue had returned (and none whose removal had returned).

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "buffer/sqlite.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kMaxKills = 40;
constexpr auto kBudget = 3s;  // stop killing once this much time has gone
constexpr int kMinKills = 8;

class TempDir {
  public:
    TempDir() {
        std::string templ =
            (std::filesystem::temp_directory_path() / "ambrix-crash-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) std::abort();
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The complete lines the child wrote before it died.
std::vector<std::string> run_and_kill(const std::string& db, const std::string& prefix,
                                      std::chrono::milliseconds after_ready) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::string prog = OUTBOX_CRASH_CHILD;
    char* argv[] = {prog.data(), const_cast<char*>(db.c_str()), const_cast<char*>(prefix.c_str()),
                    nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        ADD_FAILURE() << "cannot start " << prog;
        return {};
    }

    std::string out;
    bool ready = false;
    Clock::time_point kill_at = Clock::now() + 20s;  // until READY: the child is starting
    char buf[4096];
    for (;;) {
        const auto left = kill_at - Clock::now();
        if (left <= 0s) break;
        pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
        const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        if (::poll(&p, 1, ms) <= 0) continue;
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;  // the child ended by itself
        out.append(buf, static_cast<std::size_t>(n));
        if (!ready && out.find("READY\n") != std::string::npos) {
            ready = true;
            kill_at = Clock::now() + after_ready;
        }
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    EXPECT_TRUE(ready) << "the child never opened the outbox";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended by itself, status " << status;

    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(out.substr(start, nl - start));
    return lines;  // a cut last line is left out
}

TEST(OutboxCrashTest, EveryReturnedEnqueueSurvivesSigkill) {
    TempDir dir;
    const std::string db = (dir.path() / "buffer.db").string();
    std::mt19937 rng(20240501);
    std::uniform_int_distribution<int> delay_ms(0, 80);

    std::set<std::string> stored;   // events whose enqueue returned, not removed since
    std::set<std::string> removed;  // events whose removal returned
    std::string last_snapshot;      // key of the newest snapshot whose enqueue returned
    const auto started = Clock::now();
    int kills = 0;
    for (; kills < kMaxKills && (kills < kMinKills || Clock::now() - started < kBudget); ++kills) {
        const std::string prefix = "r" + std::to_string(kills);
        const auto lines = run_and_kill(db, prefix, std::chrono::milliseconds(delay_ms(rng)));
        for (const auto& line : lines) {
            std::istringstream in(line);
            std::string tag, key;
            in >> tag;
            if (tag == "E") {
                in >> key;
                stored.insert(key);
            } else if (tag == "S") {
                in >> last_snapshot;
            } else if (tag == "D") {
                // Until its "R" line, a removal may or may not have happened.
                while (in >> key) stored.erase(key);
            } else if (tag == "R") {
                while (in >> key) {
                    stored.erase(key);
                    removed.insert(key);
                }
            }
        }

        SQLite::Database conn(db, SQLite::OPEN_READWRITE);
        ASSERT_EQ(conn.execAndGet("PRAGMA integrity_check").getString(), "ok")
            << "after kill " << kills;
        std::set<std::string> events;
        std::vector<std::string> snapshots;
        SQLite::Statement rows(conn, "SELECT idempotency_key, kind FROM outbox");
        while (rows.executeStep()) {
            if (rows.getColumn(1).getInt() == 1)
                snapshots.push_back(rows.getColumn(0).getString());
            else
                events.insert(rows.getColumn(0).getString());
        }
        for (const auto& k : stored) ASSERT_TRUE(events.count(k)) << k << " lost at kill " << kills;
        for (const auto& k : removed) ASSERT_FALSE(events.count(k)) << k << " came back";
        if (!last_snapshot.empty()) {
            // The reported snapshot, or one written after it that had not been reported yet.
            ASSERT_EQ(snapshots.size(), 1u) << "at kill " << kills;
            // (run, index) of a key "r<run>-<index>"
            const auto order = [](const std::string& k) {
                const auto dash = k.find('-');
                return std::pair(std::stoul(k.substr(1, dash - 1)), std::stoul(k.substr(dash + 1)));
            };
            ASSERT_GE(order(snapshots[0]), order(last_snapshot))
                << snapshots[0] << " instead of " << last_snapshot;
        }
        // The outbox itself opens the file again.
        ASSERT_TRUE(ambrix_agent::buffer::sqlite::SqliteBuffer::open(db, 10, 10));
    }
    EXPECT_GE(kills, kMinKills);
    EXPECT_FALSE(stored.empty()) << "no enqueue ever returned before a kill";
    std::printf("%d kills, %zu events kept, %zu removed\n", kills, stored.size(), removed.size());
}

}  // namespace
