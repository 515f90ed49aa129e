/*
 * Checks the logging layer. Filter parses a comma-separated spec of a bare default level and
 * target=level pairs, and picks the rule with the longest matching target prefix. Capture collects
 * structured records while it lives and restores the earlier setup when it goes. format_event
 * renders the target, the message and key=value fields with quoting, escaping and a per-field size
 * cap. Filter and sinks are process-wide, so tests that change them work under a Capture or put
 * the sinks back at the end.
 */
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include "ambrix_core/log.hpp"

namespace ambrix_core::log {
namespace {

TEST(UtilLogFilter, LongestTargetPrefixWins) {
    // Blanks around commas are ignored. Matching is on whole "::" segments, so "ambrix_ipc" covers
    // "ambrix_ipc::client" but not "ambrix_ipcx".
    const auto f = Filter::parse(
        "warn, ambrix_ipc=debug ,ambrix_agent::shipper=trace,ambrix_agent::shipper::x=off");
    ASSERT_TRUE(f) << f.error().to_string();
    struct Case {
        Level level;
        std::string_view target;
        bool pass;
    };
    // Trace on "ambrix_ipc::client" fails because its rule is debug. "ambrix_agent" matches no
    // rule, since "ambrix_agent::shipper" is longer than it, so it falls to the default of warn.
    // The "=off" rule blocks even error below shipper.
    const Case cases[] = {
        {Level::info, "other", false},  // bare level is the default
        {Level::warn, "other", true},
        {Level::debug, "ambrix_ipc", true},
        {Level::debug, "ambrix_ipc::client", true},
        {Level::trace, "ambrix_ipc::client", false},
        {Level::debug, "ambrix_ipcx", false},  // not a `::` prefix
        {Level::trace, "ambrix_agent::shipper", true},
        {Level::trace, "ambrix_agent::shipper::retry", true},
        {Level::error, "ambrix_agent::shipper::x", false},
        {Level::info, "ambrix_agent", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f->enabled(c.level, c.target), c.pass) << level_name(c.level) << " " << c.target;
    }
}

TEST(UtilLogFilter, ParsesLevelsAndRefusesGarbage) {
    // Without a bare level, other targets stay at info.
    const auto targets_only = Filter::parse("ambrix_ipc=trace");
    ASSERT_TRUE(targets_only);
    EXPECT_TRUE(targets_only->enabled(Level::info, "ambrix_agent"));
    EXPECT_FALSE(targets_only->enabled(Level::debug, "ambrix_agent"));

    // Level names ignore case, and "warning" is taken as warn; "off" refuses even error.
    const auto upper = Filter::parse("DEBUG");
    ASSERT_TRUE(upper);
    EXPECT_TRUE(upper->enabled(Level::debug, "x"));
    EXPECT_FALSE(Filter::parse("off")->enabled(Level::error, "x"));
    EXPECT_TRUE(Filter::parse("warning")->enabled(Level::warn, "x"));

    // Empty specs, unknown levels, empty targets or levels, targets containing blanks, and a bare
    // target without "=" are all refused.
    for (const std::string_view bad :
         {"", " , ", "garbage", "loud", "x=loud", "=info", "a b=info", "info,x=", "ambrix_agent"}) {
        EXPECT_FALSE(Filter::parse(bad)) << '"' << bad << '"';
    }
}

TEST(UtilLogFilter, RunTimeChangeAndBadTextKeepsFilter) {
    // Once set_filter succeeds, only errors reach the capture. The refused "nonsense" leaves that
    // filter in place, so the second info stays hidden too.
    Capture cap;  // everything passes while it lives
    ASSERT_TRUE(set_filter("error"));
    info("t", "hidden");
    EXPECT_FALSE(set_filter("nonsense"));
    info("t", "still hidden");
    error("t", "shown");
    ASSERT_EQ(cap.records().size(), 1u);
    EXPECT_EQ(cap.records()[0].message, "shown");
}

TEST(UtilLogCapture, RecordsFieldsAndRestores) {
    // Outside any Capture the default filter is info.
    EXPECT_FALSE(enabled(Level::debug, "ambrix_ipc::x"));  // process default is info
    {
        Capture cap;
        const Error err = Error("refused").context("connecting");
        const std::filesystem::path p = "/run/ambrix/agent.sock";
        // Fields take errors, paths, signed and unsigned integers, booleans, floating point and
        // strings. Each is recorded as text, an Error in its to_string form.
        warn("ambrix_ipc::client", "ipc: connect failed",
             {{"error", err},
              {"path", p},
              {"attempts", 3},
              {"ok", false},
              {"ratio", 0.5},
              {"uid", 65534u},
              {"name", std::string("n")}});
        debug("ambrix_ipc::client", "detail");

        const auto rs = cap.records();
        ASSERT_EQ(rs.size(), 2u);
        EXPECT_EQ(rs[0].level, Level::warn);
        EXPECT_EQ(rs[0].target, "ambrix_ipc::client");
        EXPECT_EQ(rs[0].field("error"), "connecting: refused");
        EXPECT_EQ(rs[0].field("path"), "/run/ambrix/agent.sock");
        EXPECT_EQ(rs[0].field("attempts"), "3");
        EXPECT_EQ(rs[0].field("ok"), "false");
        EXPECT_EQ(rs[0].field("ratio"), "0.5");
        EXPECT_EQ(rs[0].field("uid"), "65534");
        EXPECT_EQ(rs[0].field("name"), "n");
        // field returns nullopt for a key the record does not hold.
        EXPECT_EQ(rs[0].field("missing"), std::nullopt);
        EXPECT_EQ(cap.find("detail").size(), 1u);

        {
            // The inner Capture takes over with its own filter, and its records do not reach the
            // outer one. Once it goes, the outer one receives again, making three records: warn,
            // debug and info.
            Capture inner(Filter::at(Level::error));
            warn("t", "to inner, filtered");
            error("t", "to inner");
            EXPECT_EQ(inner.records().size(), 1u);
        }
        info("t", "back to outer");
        EXPECT_EQ(cap.records().size(), 3u);
    }
    // After the last Capture goes, the info default is back.
    EXPECT_FALSE(enabled(Level::debug, "ambrix_ipc::x"));
    EXPECT_TRUE(enabled(Level::info, "ambrix_ipc::x"));
}

TEST(UtilLogFormat, EventTextAndQuoting) {
    const Error err = Error("No space left on device").context("write");
    EXPECT_EQ(
        format_event("ambrix_agent::shipper", "tick failed", {{"error", err}, {"attempts", 2}}),
        "ambrix_agent::shipper: tick failed error=\"write: No space left on device\" attempts=2");

    struct Case {
        std::string_view value;
        std::string_view written;
    };
    // Values without blanks, quotes, "=" or controls are written bare, and a backslash alone needs
    // no quoting. Other values are quoted, with quotes and backslashes escaped, and the empty
    // value becomes "".
    const Case cases[] = {
        {"/var/log/ambrix", "/var/log/ambrix"},
        {"back\\slash", "back\\slash"},
        {"", "\"\""},
        {"a=b", "\"a=b\""},
        {"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
        // Line breaks never split an event over lines.
        {"a\nb", "\"a\\nb\""},
        // Line breaks, controls and direction changes of Unicode are shown as escapes too;
        // other characters beyond ASCII stay as they are.
        {"a\u0085b", "\"a\\u0085b\""},
        {"a\u2028b\u2029", "\"a\\u2028b\\u2029\""},
        {"\u202a\u202e\u2066\u2069", "\"\\u202a\\u202e\\u2066\\u2069\""},
        {"caf\u00e9\u2030\u2065", "caf\u00e9\u2030\u2065"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_event("t", "m", {{"v", c.value}}), "t: m v=" + std::string(c.written));
    }
    // The message is escaped like a value but never quoted.
    EXPECT_EQ(format_event("t", "two\nlines\x01", {}), "t: two\\nlines\\x01");
}

TEST(UtilLogFormat, LongValuesAreCutAtACharacterBoundaryAndMarked) {
    struct Case {
        std::string value;
        std::string shown;
    };
    // The marker holds blanks, so a cut value is written quoted.
    const auto written = [](const std::string& shown) {
        return shown.find(' ') == std::string::npos ? shown : '"' + shown + '"';
    };
    // The 60000-byte case gives kMaxFieldBytes as 60000 - 58976 = 1024. The straddling value is
    // 1023 + 2 + 4 = 1029 bytes. Keeping the two-byte "é" would pass 1024, so 1023 bytes stay and
    // 6 are counted as cut.
    const std::string at_limit(kMaxFieldBytes, 'a');
    // "é" is two bytes: one that would straddle the limit is left out whole.
    const std::string straddling = std::string(kMaxFieldBytes - 1, 'a') + "\xc3\xa9" + "tail";
    const Case cases[] = {
        {at_limit, at_limit},
        {at_limit + "b", at_limit + "...[cut: 1 more bytes]"},
        {std::string(60000, 'x'), std::string(kMaxFieldBytes, 'x') + "...[cut: 58976 more bytes]"},
        {straddling, std::string(kMaxFieldBytes - 1, 'a') + "...[cut: 6 more bytes]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_event("t", "m", {{"v", c.value}}), "t: m v=" + written(c.shown));
        // The captured field holds the same cut text, unquoted.
        Capture capture;
        info("t", "m", {{"v", c.value}});
        EXPECT_EQ(capture.records().at(0).field("v"), c.shown);
    }
}

TEST(UtilLogFormat, SinkLineLayout) {
    std::ostringstream out;
    // Output goes to an in-memory stream, and after the flush a stderr sink is put back so later
    // tests write as before.
    set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)});
    warn("ambrix_agent::logging", "file logging unavailable", {{"dir", "/nope"}});
    info("ambrix_agent", "agent stopped");
    flush();
    set_sinks({make_stderr_sink(false)});

    // Each line is a UTC timestamp with microseconds and "Z", two blanks, the level in upper case,
    // then the format_event text.
    const std::regex line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN ambrix_agent::logging: file logging unavailable dir=/nope\n)"
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO ambrix_agent: agent stopped\n)");
    EXPECT_TRUE(std::regex_match(out.str(), line)) << out.str();
}

TEST(UtilLogCapture, ConcurrentLoggingLosesNothing) {
    // Eight threads of 200 events each must yield exactly 1600 records, so concurrent calls must
    // neither drop nor overwrite any.
    Capture cap;
    constexpr int kThreads = 8, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) info("t", "event", {{"thread", t}, {"i", i}});
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(cap.records().size(), std::size_t{kThreads * kEach});
}

}  // namespace
}  // namespace ambrix_core::log
