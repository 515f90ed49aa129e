/*
 * Tests Identity's save and load_outcome, and match_parent_owner, each in its own TempDir. Saves
 * are checked for the modes they give the file and its parent, for leaving no temporary file
 * behind, for refusing to overwrite, and for reading back through load_outcome. Loads are checked
 * case by case for the outcome and reason they give. Some tests change process-wide state (umask,
 * working directory), and the ownership test runs only as root.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "ambrix_core/log.hpp"
#include "config/tests/test_support.hpp"
#include "identity/identity.hpp"

namespace ambrix_agent::identity {
namespace {

namespace fs = std::filesystem;
namespace log = ambrix_core::log;
using testing::mode_of;
using testing::owner_of;
using testing::read_file;
using testing::TempDir;
using testing::Umask;
using testing::write_file;

// Every field needs JSON escaping (quotes, a backslash, a control byte, a tab, a newline) or
// carries non-ASCII bytes; the secret begins with "s3cr" so that logs and debug output can be
// searched for it.
const Identity kTricky{"agent-\"1\"", "client\\\x01\t\xC3\xA9", "s3cr\xE2\x82\xAC\n"};

// Counts directory entries so a test can prove no temporary file is left beside the identity file.
std::size_t entries_in(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

TEST(Identity, SaveCreatesPrivateDirectoryAndFileThatLoadBack) {
    TempDir dir;
    // With umask 0 the modes come only from the code, so the grandparent's 0777 shows that only
    // the immediate parent is narrowed to 0700.
    Umask umask(0);
    const auto path = dir / "a" / "b" / "identity.json";
    // Captures every log record written during the save and the load, to check afterwards that no
    // part of the secret reached one.
    log::Capture capture;
    auto r = kTricky.save(path);
    ASSERT_TRUE(r) << r.error().to_string();

    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    EXPECT_EQ(mode_of(dir / "a"), 0777u);  // only the parent is narrowed
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(entries_in(path.parent_path()), 1u);  // no temporary file left
    EXPECT_EQ(read_file(path),
              "{\n  \"agent_id\": \"agent-\\\"1\\\"\",\n  \"client_id\": \"client\\\\\\u0001\\t"
              "\xC3\xA9\",\n  \"client_secret\": \"s3cr\xE2\x82\xAC\\n\"\n}");

    const auto outcome = Identity::load_outcome(path);
    ASSERT_NE(outcome.loaded(), nullptr);
    EXPECT_EQ(*outcome.loaded(), kTricky);
    for (const auto& rec : capture.records()) {
        EXPECT_EQ(rec.message.find("s3cr"), std::string::npos);
        for (const auto& [k, v] : rec.fields) EXPECT_EQ(v.find("s3cr"), std::string::npos) << k;
    }
    // The redacted() marker keeps client_secret out of json::debug output, although the file
    // written above still holds it.
    EXPECT_EQ(ambrix_core::json::debug(kTricky).find("s3cr"), std::string::npos);
}

TEST(Identity, ExistingParentKeepsItsMode) {
    TempDir dir;
    // Setting 0755 first lets the check tell a kept mode from one narrowed to 0700.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_TRUE(kTricky.save(dir / "identity.json"));
    EXPECT_EQ(mode_of(dir.path()), 0755u);
}

TEST(Identity, BareFileNameIsWrittenInTheWorkingDirectory) {
    TempDir dir;
    const auto old_cwd = fs::current_path();
    // The working directory is process-wide; it is restored before the assertion so a failure
    // cannot leave later tests running in the temporary directory.
    fs::current_path(dir.path());
    auto r = kTricky.save("identity.json");
    fs::current_path(old_cwd);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(Identity::load_outcome(dir / "identity.json"), LoadOutcome(Loaded{kTricky}));
}

TEST(Identity, SaveNeverReplacesAnExistingFile) {
    TempDir dir;
    const auto path = dir / "identity.json";
    // Both a file with content and an empty file must block the save; an empty file is not taken
    // as absent.
    for (const std::string& existing : {std::string("{\"agent_id\":\"old\"}"), std::string()}) {
        write_file(path, existing);
        auto r = kTricky.save(path);
        ASSERT_FALSE(r);
        // The error is the write context over the system's text, and the unchanged content and
        // single entry show the temporary file was removed.
        EXPECT_EQ(r.error().to_string(),
                  "writing identity file " + path.string() + ": File exists");
        EXPECT_EQ(read_file(path), existing);
        EXPECT_EQ(entries_in(dir.path()), 1u);
    }
}

TEST(Identity, DirectoryThatCannotBeCreated) {
    TempDir dir;
    // A regular file where the parent directory should be makes directory creation fail.
    write_file(dir / "file", "");
    const auto path = dir / "file" / "identity.json";
    auto r = kTricky.save(path);
    ASSERT_FALSE(r);
    // message() is compared rather than to_string(), so only the context is fixed and the system's
    // cause may vary.
    EXPECT_EQ(r.error().message(), "creating identity directory " + path.parent_path().string());
}

TEST(Identity, FileTakesTheOwnerOfItsDirectory) {
    // Giving a file to another owner needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    TempDir dir;
    const auto sub = dir / "etc";
    fs::create_directory(sub);
    // The subdirectory goes to uid and gid 65534, so a file that takes its owner differs from the
    // root that writes it.
    ASSERT_EQ(::chown(sub.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(kTricky.save(sub / "identity.json"));
    EXPECT_EQ(owner_of(sub / "identity.json"), (std::pair<uid_t, gid_t>{65534, 65534}));
    EXPECT_EQ(mode_of(sub / "identity.json"), 0600u);

    // match_parent_owner changes the link itself, never what it points to.
    const auto victim = dir / "victim";
    write_file(victim, "");
    fs::create_symlink(victim, sub / "link");
    match_parent_owner(sub / "link");
    // The target stays root-owned while the link itself takes the directory's owner, showing the
    // change does not follow the link.
    EXPECT_EQ(owner_of(victim), (std::pair<uid_t, gid_t>{0, 0}));
    EXPECT_EQ(owner_of(sub / "link"), (std::pair<uid_t, gid_t>{65534, 65534}));
}

TEST(Identity, LoadOutcomes) {
    TempDir dir;
    const auto path = dir / "identity.json";
    const Identity ok{"a", "c", "s"};
    struct Case {
        std::string_view name;
        std::string content;
        std::optional<std::string> reason_prefix;  // none: loads as `ok`
    };
    // Each case overwrites the same file, and reasons are matched by prefix because some go on
    // with a column number or further detail.
    const Case cases[] = {
        {"other order, extra key, any blanks",
         "\r\n{ \"client_secret\":\"s\",\"x\":[1],\n\"client_id\" : \"c\", \"agent_id\":\"a\"}\n ",
         std::nullopt},
        {"no secret", R"({"agent_id":"a","client_id":"c"})",
         "parsing identity file: missing field `client_secret` at line 1 column "},
        {"twice", R"({"agent_id":"a","agent_id":"a","client_id":"c","client_secret":"s"})",
         "parsing identity file: duplicate field `agent_id` at line 1 column "},
        {"not a string", R"({"agent_id":1,"client_id":"c","client_secret":"s"})",
         "parsing identity file: invalid type: integer `1`"},
        {"empty", "", "parsing identity file: EOF while parsing a value"},
        {"trailing", R"({"agent_id":"a","client_id":"c","client_secret":"s"} x)",
         "parsing identity file: trailing characters"},
        {"not utf-8", "{\"agent_id\":\"\xFF\"}",
         "reading identity file: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        write_file(path, c.content);
        const auto outcome = Identity::load_outcome(path);
        if (!c.reason_prefix) {
            EXPECT_EQ(outcome, LoadOutcome(Loaded{ok})) << c.name;
            continue;
        }
        ASSERT_NE(outcome.unreadable(), nullptr) << c.name;
        EXPECT_TRUE(outcome.unreadable()->reason.starts_with(*c.reason_prefix))
            << c.name << ": " << outcome.unreadable()->reason;
    }

    // A missing file and a missing parent directory both give Missing, whereas a directory at the
    // path gives Unreadable with the read error.
    EXPECT_TRUE(Identity::load_outcome(dir / "absent.json").missing());
    EXPECT_TRUE(Identity::load_outcome(dir / "absent" / "identity.json").missing());
    const auto on_dir = Identity::load_outcome(dir.path());
    ASSERT_NE(on_dir.unreadable(), nullptr);
    EXPECT_EQ(on_dir.unreadable()->reason, "reading identity file: Is a directory");
}

}  // namespace
}  // namespace ambrix_agent::identity
