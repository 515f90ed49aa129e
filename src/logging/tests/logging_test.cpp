// The log set-up: colours, the filter, the daily file and its queue, and the
// start-up ownership step, on real files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ambrix_core/log.hpp"
#include "logging/file_writer.hpp"
#include "logging/logging.hpp"

namespace ambrix_agent::logging {
namespace {

namespace fs = std::filesystem;
namespace log = ambrix_core::log;
using namespace std::chrono_literals;

class TempDir {
  public:
    // mkdtemp rewrites the trailing XXXXXX in place, so the template is edited through data();
    // without a directory no test can run, hence the abort.
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "ambrix-log-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) std::abort();
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code form keeps the destructor from throwing.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(std::string_view name) const { return path_ / name; }

  private:
    fs::path path_;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

EnvLookup env_of(std::map<std::string, std::string> vars) {
    // The map is moved into the lambda, so the lookup outlives the caller's map.
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

Clock::time_point at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
    using namespace std::chrono;
    // Times are UTC: at(2026, 12, 14, 23, 59, 59) is one second before the 15th begins.
    return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

// Puts the process-wide outputs back as the other tests expect them.
struct RestoreLogging {
    ~RestoreLogging() {
        // Sinks and filter are process-wide, so a test that calls init would otherwise leave its
        // file sink for the tests after it.
        log::set_sinks({log::make_stderr_sink(false)});
        log::set_filter(log::Filter::at(log::Level::info));
    }
};

TEST(LoggingColour, NoColorAndDumbTerminal) {
    struct Case {
        std::map<std::string, std::string> env;
        bool colour;
    };
    // NO_COLOR empty keeps colour, NO_COLOR set wins over any TERM, and TERM must equal "dumb"
    // exactly to turn colour off.
    const std::vector<Case> cases = {
        {{}, true},
        {{{"NO_COLOR", ""}}, true},
        {{{"NO_COLOR", "1"}}, false},
        {{{"TERM", "dumb"}}, false},
        {{{"TERM", "Dumb"}}, true},
        {{{"TERM", "dumb "}}, true},
        {{{"TERM", "xterm-256color"}}, true},
        {{{"TERM", "xterm"}, {"NO_COLOR", "yes"}}, false},
    };
    for (const auto& c : cases) {
        // Only the first variable is printed, which is enough to tell the cases apart.
        EXPECT_EQ(ansi_supported_in(env_of(c.env)), c.colour)
            << (c.env.empty() ? "(empty)" : c.env.begin()->first + "=" + c.env.begin()->second);
    }
}

TEST(LoggingFilter, VariableThenLevelTextThenInfo) {
    const auto t = "ambrix_agent::cli_client";
    // The variable wins over the level text, -v included.
    auto f = build_filter("trace", env_of({{std::string(kFilterVariable), "warn"}}));
    // The variable's "warn" overrides the level text's "trace".
    EXPECT_FALSE(f.enabled(log::Level::info, t));
    EXPECT_TRUE(f.enabled(log::Level::warn, t));
    f = build_filter("warn", env_of({{std::string(kFilterVariable), "debug"}}));
    EXPECT_TRUE(f.enabled(log::Level::debug, t));
    // Garbage in the variable is ignored.
    f = build_filter("debug", env_of({{std::string(kFilterVariable), "loud!"}}));
    // "loud!" does not parse, so "debug" from the level text applies: debug on, trace off.
    EXPECT_TRUE(f.enabled(log::Level::debug, t));
    EXPECT_FALSE(f.enabled(log::Level::trace, t));
    // Directives work in the level text too.
    f = build_filter("warn,ambrix_agent::cli_client=trace", env_of({}));
    EXPECT_TRUE(f.enabled(log::Level::trace, t));
    // The directive raises cli_client alone; other targets keep warn, so info for the shipper is
    // off.
    EXPECT_FALSE(f.enabled(log::Level::info, "ambrix_agent::shipper"));
    // A level text that does not parse gives info.
    f = build_filter("verbose", env_of({}));
    EXPECT_TRUE(f.enabled(log::Level::info, t));
    EXPECT_FALSE(f.enabled(log::Level::debug, t));
}

TEST(LoggingFile, NamesByUtcDateAndSwitchesAtMidnight) {
    TempDir dir;
    // 23:59:59 UTC is still the 14th.
    EXPECT_EQ(log_file_name(at(2026, 12, 14, 23, 59, 59)), "ambrix-agent.log.2026-12-14");
    auto file = DailyFile::open(dir.path(), "ambrix-agent.log", at(2026, 12, 14, 23, 59, 59));
    ASSERT_TRUE(file) << file.error().to_string();
    ASSERT_TRUE(file->write(at(2026, 12, 14, 23, 59, 59), "a\n"));
    // Exactly midnight belongs to the new day and opens the second file.
    ASSERT_TRUE(file->write(at(2026, 12, 15, 0, 0, 0), "b\n"));
    ASSERT_TRUE(file->write(at(2026, 12, 15, 8), "c\n"));
    EXPECT_EQ(slurp(dir / "ambrix-agent.log.2026-12-14"), "a\n");
    EXPECT_EQ(slurp(dir / "ambrix-agent.log.2026-12-15"), "b\nc\n");

    // Reopening appends.
    auto again = DailyFile::open(dir.path(), "ambrix-agent.log", at(2026, 12, 15));
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->write(at(2026, 12, 15, 9), "d\n"));
    EXPECT_EQ(slurp(dir / "ambrix-agent.log.2026-12-15"), "b\nc\nd\n");
}

TEST(LoggingFile, RefusesPlantedLinksAndFifos) {
    TempDir dir;
    TempDir elsewhere;
    const auto secret = elsewhere / "shadow";
    { std::ofstream(secret) << "root:x:0:0\n"; }
    // O_NOFOLLOW makes opening the planted link fail, so the file it names is never written.
    fs::create_symlink(secret, dir / "ambrix-agent.log.2026-12-14");
    auto file = DailyFile::open(dir.path(), "ambrix-agent.log", at(2026, 12, 14));
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().to_string().find("opening log file"), std::string::npos);
    EXPECT_EQ(slurp(secret), "root:x:0:0\n");

    // A FIFO under the name neither hangs the writer nor is used.
    ASSERT_EQ(::mkfifo((dir / "ambrix-agent.log.2026-12-15").c_str(), 0666), 0);
    // Either the non-blocking open fails or the regular-file check refuses the FIFO; the test
    // needs only the failure and no hang.
    EXPECT_FALSE(DailyFile::open(dir.path(), "ambrix-agent.log", at(2026, 12, 15)));

    // A day whose file cannot be opened keeps writing to the open one.
    auto ok = DailyFile::open(dir.path(), "ambrix-agent.log", at(2026, 12, 13));
    ASSERT_TRUE(ok);
    // The 14th's name is the planted link, so the switch fails and the line goes to the 13th's
    // file while the link's target stays untouched.
    ASSERT_TRUE(ok->write(at(2026, 12, 14), "still here\n"));
    EXPECT_EQ(slurp(dir / "ambrix-agent.log.2026-12-13"), "still here\n");
    EXPECT_EQ(slurp(secret), "root:x:0:0\n");
}

// A writer that holds its first line until released, so the queue's state is known.
struct GatedWriter {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
    std::vector<std::string> lines;

    QueuedFileSink::Writer writer() {
        return [this](Clock::time_point, std::string_view line) {
            std::unique_lock lock(mu);
            // entered is set before waiting, so the test learns the writer thread is inside its
            // first write.
            entered = true;
            cv.notify_all();
            // Holds the writer thread until release; later lines pass straight through because
            // open stays true.
            cv.wait(lock, [&] { return open; });
            lines.emplace_back(line);
        };
    }
    void wait_entered() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return entered; });
    }
    void release() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
};

spdlog::details::log_msg msg_of(std::string_view text) {
    // An info message with logger name "t"; with the "%v" pattern the formatted line is the text
    // plus a newline.
    return spdlog::details::log_msg(spdlog::source_loc{}, "t", spdlog::level::info,
                                    spdlog::string_view_t(text.data(), text.size()));
}

TEST(LoggingQueue, DropsNewLinesWhenFullAndDrainsOnStop) {
    GatedWriter gate;
    QueuedFileSink sink(gate.writer(), 3);
    sink.set_pattern("%v");
    sink.log(msg_of("l0"));
    // run has swapped l0 into its batch, so queue_ is empty and all 3 places are free again.
    gate.wait_entered();  // the writer holds l0; the queue is empty again
    for (const auto* text : {"l1", "l2", "l3", "l4", "l5"}) sink.log(msg_of(text));
    // l1 to l3 fill the queue; l4 and l5 find it full and are counted: 2.
    EXPECT_EQ(sink.dropped(), 2u);
    gate.release();
    // Released first, so stop can drain l1 to l3 and join.
    sink.stop();
    const std::vector<std::string> expected = {"l0\n", "l1\n", "l2\n", "l3\n"};
    EXPECT_EQ(gate.lines, expected);
    // After the stop lines go nowhere, quietly.
    sink.log(msg_of("late"));
    sink.flush();
    EXPECT_EQ(gate.lines.size(), 4u);
}

TEST(LoggingQueue, StopWritesEveryQueuedLineInOrder) {
    std::vector<std::string> lines;
    std::mutex mu;
    auto sink = std::make_shared<QueuedFileSink>(
        [&](Clock::time_point, std::string_view line) {
            std::lock_guard lock(mu);
            lines.emplace_back(line);
        },
        kQueueLines);
    sink->set_pattern("%v");
    // 5000 is far below kQueueLines, so no line is dropped even if the writer falls behind.
    for (int i = 0; i < 5000; ++i) sink->log(msg_of(std::to_string(i)));
    FileGuard guard(sink);
    // release calls stop, which returns only after every queued line is written, so the count is
    // checked without a flush.
    guard.release();
    ASSERT_EQ(lines.size(), 5000u);
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(lines[i], std::to_string(i) + "\n");
}

TEST(LoggingOwnership, LogFilesGetTheDirectoryOwnerNeverThroughLinks) {
    // Changing a file's owner to another user needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
    TempDir dir;
    TempDir elsewhere;
    // Any uid other than root's serves; no account lookup is made.
    const uid_t nobody = 65534;
    ASSERT_EQ(::chown(dir.path().c_str(), nobody, nobody), 0);
    // "ambrix-agent.log" matches the prefix too; "other.log" must keep its owner.
    for (const auto* name : {"ambrix-agent.log", "ambrix-agent.log.2026-01-01", "other.log"}) {
        std::ofstream(dir / name) << "x";
    }
    const auto target = elsewhere / "shadow";
    std::ofstream(target) << "secret";
    fs::create_symlink(target, dir / "ambrix-agent.log.2026-01-02");

    give_files_to_dir_owner(dir.path());

    auto owner = [](const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_uid;
    };
    EXPECT_EQ(owner(dir / "ambrix-agent.log"), nobody);
    EXPECT_EQ(owner(dir / "ambrix-agent.log.2026-01-01"), nobody);
    EXPECT_EQ(owner(dir / "other.log"), 0u);
    // The link matches the prefix and is changed itself through AT_SYMLINK_NOFOLLOW, while its
    // target stays with root.
    EXPECT_EQ(owner(dir / "ambrix-agent.log.2026-01-02"), nobody);  // the link itself
    EXPECT_EQ(owner(target), 0u);
}

TEST(LoggingInit, WritesTheDailyFileAndDrainsOnRelease) {
    RestoreLogging restore;
    TempDir dir;
    // Neither level exists yet; init must create both.
    const auto logs = dir / "nested" / "logs";
    auto guard = init("info", logs);
    ASSERT_TRUE(guard.has_value());
    // Below the info filter, so it never reaches the file.
    log::debug("ambrix_agent", "not at info");
    for (int i = 0; i < 200; ++i) log::info("ambrix_agent", "hello", {{"i", i}, {"who", "a b"}});
    // Drains all 200 lines before the file is read; the line after the release is dropped.
    guard->release();
    log::info("ambrix_agent", "after the release");

    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(logs)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].filename().string().starts_with("ambrix-agent.log.20"));
    const auto text = slurp(files[0]);
    std::istringstream lines(text);
    std::string line;
    int n = 0;
    const std::regex layout(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +INFO ambrix_agent: hello i=\d+ who="a b"$)");
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, layout)) << line;
        ++n;
    }
    EXPECT_EQ(n, 200);
    // Colour escapes never reach the file, whatever standard error does.
    EXPECT_EQ(text.find("\x1b["), std::string::npos);  // no colours in the file
}

TEST(LoggingInit, FallsBackToStandardErrorWhenTheDirectoryCannotBeUsed) {
    RestoreLogging restore;
    TempDir dir;
    // A regular file where a directory is needed makes creating the log directory fail, forcing
    // the fallback.
    std::ofstream(dir / "file") << "x";
    log::Capture capture;
    auto guard = init("info", dir / "file" / "logs");
    EXPECT_FALSE(guard.has_value());
    const auto warnings = capture.find("file logging unavailable; logging to stderr only");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::warn);
    EXPECT_EQ(warnings[0].target, "ambrix_agent::logging");
    EXPECT_EQ(warnings[0].field("dir"), (dir / "file" / "logs").string());
    // The error field carries create_log_dir's context text.
    EXPECT_NE(warnings[0].field("error")->find("creating log directory"), std::string::npos);
}

}  // namespace
}  // namespace ambrix_agent::logging
