/*
 * Tests for persist_merge, which reads the config file as a raw JSON object, replaces the given
 * top-level keys, and writes back through the temporary name from temp_path_for. The checks cover
 * the exact pretty text and key order, keeping unknown keys and numbers, and refusing bad files
 * without touching them. They also cover file modes and ownership, a link planted at the temporary
 * name, and failures when creating the directory, writing or renaming. Writers in separate
 * processes must take turns. Umask fixes the process umask for a test's scope, and the tests that
 * need root or inode flags skip when they cannot run.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/persist.hpp"
#include "config/tests/test_support.hpp"

namespace ambrix_agent::config {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::owner_of;
using testing::read_file;
using testing::TempDir;
using testing::Umask;
using testing::write_file;

// Keeps the given order, though persist_merge writes keys sorted, so the order here never shows in
// the file.
json::Object update_of(std::initializer_list<std::pair<std::string, json::Value>> entries) {
    json::Object o;
    for (const auto& [k, v] : entries) o.push_back({k, v});
    return o;
}

// With umask 0, a 0640 result can only come from the writer's own choice of mode. The missing etc
// and ambrix directories are created on the way.
TEST(ConfigPersist, NewFileHoldsExactlyTheMergedKeysSortedAndPretty) {
    TempDir dir;
    Umask umask(0);
    const auto path = dir / "etc" / "ambrix" / "config.json";
    json::Value snmp = json::Value::object();
    snmp.set("targets", json::Value::array());
    auto r = persist_merge(path, update_of({{"source", "usb"}, {"snmp", snmp}, {"a", 1}}));
    ASSERT_TRUE(r) << r.error().to_string();
    // Two-space indent, keys in byte order a, snmp, source, and no newline after the closing
    // brace.
    EXPECT_EQ(read_file(path),
              "{\n  \"a\": 1,\n  \"snmp\": {\n    \"targets\": []\n  },\n  \"source\": \"usb\"\n}");
    EXPECT_EQ(mode_of(path), 0640u);
    EXPECT_FALSE(fs::exists(temp_path_for(path)));
}

TEST(ConfigPersist, KeepsEveryOtherKeyAndNumbersRoundTrip) {
    TempDir dir;
    const auto path = dir / "config.json";
    write_file(
        path,
        "\xEF\xBB\xBF{\"zeta\": {\"b\": 1, \"a\": [1.5, -0.0, 1e300, 0.1]}, "
        "\"source\": \"mock\", \"big\": 18446744073709551615, \"neg\": -9223372036854775808, "
        "\"huge\": 123456789012345678901234567890, \"note\": \"\xC3\xA9\\u0001/\"}");
    auto r = persist_merge(path, update_of({{"source", "snmp"}}));
    ASSERT_TRUE(r) << r.error().to_string();
    const auto text = read_file(path);
    EXPECT_EQ(text,
              "{\n"
              "  \"big\": 18446744073709551615,\n"
              "  \"huge\": 1.2345678901234568e+29,\n"
              "  \"neg\": -9223372036854775808,\n"
              "  \"note\": \"\xC3\xA9\\u0001/\",\n"
              "  \"source\": \"snmp\",\n"
              "  \"zeta\": {\n"
              "    \"a\": [\n      1.5,\n      -0.0,\n      1e+300,\n      0.1\n    ],\n"
              "    \"b\": 1\n"
              "  }\n"
              "}");
    // A second write changes nothing further.
    ASSERT_TRUE(persist_merge(path, {}));
    EXPECT_EQ(read_file(path), text);
}

// persist_enrollment replaces only cloud_url and source. max_events and an unknown key holding
// null survive, and the URL's quote and backslash come back intact after escaping.
TEST(ConfigPersist, EnrollmentReplacesOnlyUrlAndSource) {
    TempDir dir;
    const auto path = dir / "config.json";
    write_file(path, R"({"cloud_url":"https://old","source":"usb","max_events":3,"mine":null})");
    const std::string url = R"(https://cloud.example/a"b\c)";
    ASSERT_TRUE(AgentConfig::persist_enrollment(path, url, SourceKind::Snmp));
    auto cfg = AgentConfig::load_with_env(path, testing::env_of({}));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->cloud_url, url);
    EXPECT_EQ(cfg->source, SourceKind::Snmp);
    EXPECT_EQ(cfg->max_events, 3u);
    EXPECT_NE(read_file(path).find("\"mine\": null"), std::string::npos);
}

// Top-level values that are not objects, syntax errors and invalid UTF-8 each fail with their own
// message. In every case the file keeps its exact bytes and no temporary file remains.
TEST(ConfigPersist, RefusedFilesAreLeftAlone) {
    TempDir dir;
    const auto path = dir / "config.json";
    struct Case {
        std::string content;
        std::string message;
    };
    const Case cases[] = {
        {"[1, 2]", "config file " + path.string() + " is not a JSON object"},
        {"42", "config file " + path.string() + " is not a JSON object"},
        {"\"text\"", "config file " + path.string() + " is not a JSON object"},
        {"{\"a\":", "parsing config file " + path.string() + " as JSON"},
        {"{} x", "parsing config file " + path.string() + " as JSON"},
        {"{\"a\":\"\xFF\"}", "reading config file " + path.string()},
    };
    for (const auto& c : cases) {
        write_file(path, c.content);
        auto r = persist_merge(path, update_of({{"source", "usb"}}));
        ASSERT_FALSE(r) << c.content;
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(read_file(path), c.content);
        EXPECT_FALSE(fs::exists(temp_path_for(path)));
    }
}

// With umask 0, any narrowing in the result must come from copying the old file's mode, so 0600
// and 0644 must both come back unchanged.
TEST(ConfigPersist, ReplacedFileKeepsItsModeWhateverTheUmask) {
    TempDir dir;
    Umask umask(0);
    const auto path = dir / "config.json";
    for (const mode_t mode : {0600u, 0644u}) {
        write_file(path, "{}");
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_TRUE(persist_merge(path, update_of({{"k", true}})));
        EXPECT_EQ(mode_of(path), mode);
    }
    // A stale temporary file of a wider mode is not reused as it is.
    write_file(temp_path_for(path), "stale");
    // The leftover is set to 0666 and the file to 0600, so a result of 0600 shows the mode comes
    // from the replaced file, not from the leftover.
    ASSERT_EQ(::chmod(temp_path_for(path).c_str(), 0666), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(persist_merge(path, {}));
    EXPECT_EQ(mode_of(path), 0600u);
}

// A secret is any target community, the default community or an SNMPv3 key, whether it comes from
// the update or is already in the file. Narrowing only clears bits: 0644 and 0666 become 0640,
// while 0604 becomes 0600 because its group bits were already clear. An empty community still
// counts as a secret, and a null community does not.
TEST(ConfigPersist, FileThatHoldsASecretIsNarrowedToOwnerAndGroup) {
    TempDir dir;
    Umask umask(0);
    const auto path = dir / "config.json";
    // Builds an snmp object with the given text inside the targets array and any extra members
    // after it.
    const auto snmp_of = [](std::string_view targets, std::string_view rest = "") {
        return *json::parse(fmt::format(R"({{"targets":[{}]{}}})", targets, rest));
    };
    const json::Value plain = snmp_of(R"({"host":"10.0.0.5","community":null})");
    struct Case {
        const char* what;
        std::string before;  // the file's text
        mode_t mode;
        json::Object update;
        mode_t expected;
    };
    const Case cases[] = {
        {"a target's community", "{}", 0644,
         update_of({{"snmp", snmp_of(R"({"host":"10.0.0.5","community":"s3cret"})")}}), 0640},
        {"the default community", "{}", 0644,
         update_of({{"snmp", snmp_of("", R"(,"default_community":"s3cret")")}}), 0640},
        {"an SNMPv3 key", "{}", 0666,
         update_of({{"snmp", snmp_of(R"({"host":"h","v3":{"user":"u","auth_key":"k"}})")}}), 0640},
        {"a secret the file already held", R"({"snmp":{"targets":[{"community":"c"}]}})", 0644,
         update_of({{"branding", json::Value(nullptr)}}), 0640},
        {"a narrower mode is kept", "{}", 0604,
         update_of({{"snmp", snmp_of(R"({"host":"h","community":""})")}}), 0600},
        {"no secret", "{}", 0644, update_of({{"snmp", plain}}), 0644},
    };
    for (const auto& c : cases) {
        write_file(path, c.before);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        auto r = persist_merge(path, c.update);
        ASSERT_TRUE(r) << c.what << ": " << r.error().to_string();
        EXPECT_EQ(mode_of(path), c.expected) << c.what;
    }
}

// A symlink planted at the temporary name is not written through. The victim keeps its text, and
// the config path ends as a regular file holding the new object rather than as a link.
TEST(ConfigPersist, TemporaryFileNameIsNeverFollowedThroughALink) {
    TempDir dir;
    const auto path = dir / "config.json";
    const auto victim = dir / "victim";
    write_file(victim, "precious");
    fs::create_symlink(victim, temp_path_for(path));
    ASSERT_TRUE(persist_merge(path, update_of({{"source", "usb"}})));
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(read_file(path), "{\n  \"source\": \"usb\"\n}");
}

// The directory is given to another uid and gid. Both a newly created file and a replaced
// root-owned file end up owned by the directory's owner and group.
TEST(ConfigPersist, FileTakesTheOwnerOfItsDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    TempDir dir;
    const auto sub = dir / "etc";
    fs::create_directory(sub);
    ASSERT_EQ(::chown(sub.c_str(), 65534, 65534), 0);
    const auto path = sub / "config.json";
    ASSERT_TRUE(persist_merge(path, update_of({{"source", "usb"}})));
    EXPECT_EQ(owner_of(path), (std::pair<uid_t, gid_t>{65534, 65534}));

    write_file(path, "{}");
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    ASSERT_TRUE(persist_merge(path, update_of({{"source", "usb"}})));
    EXPECT_EQ(owner_of(path), (std::pair<uid_t, gid_t>{65534, 65534}));
}

// A path with no directory part is written in the working directory. The old directory is restored
// before the assertions so that a failing assertion cannot leave the process elsewhere.
TEST(ConfigPersist, BarePathIsWrittenInTheWorkingDirectory) {
    TempDir dir;
    const auto old_cwd = fs::current_path();
    fs::current_path(dir.path());
    auto r = persist_merge("settings", update_of({{"source", "mock"}}));
    fs::current_path(old_cwd);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(read_file(dir / "settings"), "{\n  \"source\": \"mock\"\n}");
}

// A regular file where a parent directory should be makes directory creation fail, and the message
// names the directory that could not be made.
TEST(ConfigPersist, DirectoryThatCannotBeCreated) {
    TempDir dir;
    write_file(dir / "file", "");
    const auto path = dir / "file" / "sub" / "config.json";
    auto r = persist_merge(path, update_of({{"source", "usb"}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "creating config directory " + path.parent_path().string());
}

// Makes a file immutable for the life of the object (root, on filesystems
// that know the flag), so that renaming over it fails.
class Immutable {
  public:
    explicit Immutable(const fs::path& p) : path_(p) { ok_ = set(true); }
    // Clears the flag only if the constructor set it, so TempDir can delete the file afterwards.
    ~Immutable() {
        if (ok_) set(false);
    }
    bool ok() const { return ok_; }

  private:
    // Reads the inode flags and then sets or clears only the immutable bit. Returns false if the
    // open or either ioctl fails, which makes the test skip instead of fail.
    bool set(bool on) {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }
    fs::path path_;
    bool ok_ = false;
};

// Renaming over an immutable file fails only after the temporary file has been fully written. So
// the old file keeps its text, and the temporary holds the complete new object. The next call
// overwrites that leftover and renames it into place.
TEST(ConfigPersist, FailedRenameLeavesTheOldFileAndACompleteTemporaryFile) {
    TempDir dir;
    const auto path = dir / "config.json";
    write_file(path, R"({"source":"usb"})");
    {
        Immutable lock(path);
        if (!lock.ok()) GTEST_SKIP() << "cannot make a file immutable here";
        auto r = persist_merge(path, update_of({{"source", "snmp"}}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "replacing " + path.string() + " with " + (dir / "config.json.tmp").string());
        EXPECT_EQ(read_file(path), R"({"source":"usb"})");
        EXPECT_EQ(read_file(dir / "config.json.tmp"), "{\n  \"source\": \"snmp\"\n}");
    }
    // The next write takes the leftover's place.
    ASSERT_TRUE(persist_merge(path, update_of({{"source", "mock"}})));
    EXPECT_EQ(read_file(path), "{\n  \"source\": \"mock\"\n}");
    EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));
}

// An RLIMIT_FSIZE of 64 bytes makes writing the text with its 4096-byte note fail with "File too
// large". SIGXFSZ is ignored so the write returns an error instead of the signal ending the
// process. Both the limit and the handler are restored before any assertion can return early.
TEST(ConfigPersist, FailedWriteRemovesTheTemporaryFile) {
    TempDir dir;
    const auto path = dir / "config.json";
    write_file(path, "{}");
    const std::string big(4096, 'x');

    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = persist_merge(path, update_of({{"note", json::Value(big)}}));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "writing " + temp_path_for(path).string() + ": File too large");
    EXPECT_EQ(read_file(path), "{}");
    EXPECT_FALSE(fs::exists(temp_path_for(path)));
}

TEST(ConfigPersist, WritersInSeveralProcessesTakeTurns) {
    // The service and a direct enrollment write the same file; without turns one
    // would remove the other's temporary file or start from a stale object.
    TempDir dir;
    const auto path = dir / "config.json";
    constexpr int kChildren = 4;
    constexpr int kWrites = 25;
    // A start gate: each child blocks in read until the parent closes both ends. Every child then
    // sees end of file at the same moment, and their writes overlap.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(start[1]);
            char c;
            (void)!::read(start[0], &c, 1);  // end of file once the parent lets all go
            for (int j = 0; j < kWrites; ++j) {
                // Each child writes only its own key, so a lost update would show up as a missing
                // key or an older value.
                auto r = persist_merge(path, update_of({{"child" + std::to_string(i), j}}));
                // On failure the child reports on stderr and leaves through _exit, so it skips the
                // exit handlers it inherited from the parent; the status checked below records the
                // failure.
                if (!r) {
                    std::fprintf(stderr, "child %d: %s\n", i, r.error().to_string().c_str());
                    ::_exit(1);
                }
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // No write was lost: every child's last value is there.
    std::string want = "{";
    // With 4 children of 25 writes each, the file must hold child0 to child3, each with 24, in
    // sorted key order and in the pretty format.
    for (int i = 0; i < kChildren; ++i)
        want += (i ? ",\n" : "\n") + std::string("  \"child") + std::to_string(i) +
                "\": " + std::to_string(kWrites - 1);
    EXPECT_EQ(read_file(path), want + "\n}");
    EXPECT_FALSE(fs::exists(temp_path_for(path)));
}

// The extension is replaced, not appended to: a.b.conf keeps the stem a.b and gets json.tmp, and a
// name without an extension gains one.
TEST(ConfigPersist, TemporaryPathReplacesTheExtension) {
    struct Case {
        fs::path in, out;
    };
    const Case cases[] = {
        {"/etc/ambrix/config.json", "/etc/ambrix/config.json.tmp"},
        {"/etc/ambrix/config", "/etc/ambrix/config.json.tmp"},
        {"a.b.conf", "a.b.json.tmp"},
    };
    for (const auto& c : cases) EXPECT_EQ(temp_path_for(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace ambrix_agent::config
