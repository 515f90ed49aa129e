/*
 * Checks the file helpers inside a fresh temporary directory made for each test: temporary files
 * that commit by rename, directory locks, bounded reads, no-replace renames, and errors carrying
 * context and errno. A temporary file from create_temp or create_temp_at is removed when its
 * object goes out of scope unless commit or keep took it first. Several tests therefore count
 * directory entries to prove nothing is left behind. The owner fixture runs only as root and gives
 * a subdirectory to uid 65534, so the chown helpers can be seen copying that owner.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "ambrix_core/files.hpp"

namespace ambrix_core::files {
namespace {

namespace fs = std::filesystem;

class UtilFiles : public ::testing::Test {
  protected:
    // mkdtemp fills the XXXXXX suffix in place, hence the writable buffer. A null return fails
    // setup before dir_ is set.
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "ambrix-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    void put(const fs::path& p, std::string_view text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    std::string get(const fs::path& p) { return read_file(p).value(); }
    // Counts names directly in dir_, dot-files included, which is how hidden leftover temporary
    // files show up.
    std::size_t entries() {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
    }

    fs::path dir_;
};

TEST_F(UtilFiles, TempFileHasExactModeAndCommits) {
    // A umask of 077 would strip 044 from a plain create, so getting exactly 0644 shows the mode
    // is applied past the umask. The old mask is restored before any assertion can end the test.
    const mode_t old_mask = ::umask(077);
    auto tmp = create_temp(dir_, "config.json", 0644);
    ::umask(old_mask);
    ASSERT_TRUE(tmp) << tmp.error().to_string();

    EXPECT_EQ(tmp->path().parent_path(), dir_);
    const auto name = tmp->path().filename().string();
    // The name is the target name behind a leading dot, followed by a middle part and ".tmp".
    EXPECT_TRUE(name.starts_with(".config.json.") && name.ends_with(".tmp")) << name;
    struct stat st {};
    ASSERT_EQ(::fstat(tmp->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(::fcntl(tmp->fd(), F_GETFD) & FD_CLOEXEC);

    // The read-back below compares all 1 MiB, so write_all must deliver every byte.
    const std::string big(1 << 20, 'x');
    ASSERT_TRUE(tmp->write_all(big));
    ASSERT_TRUE(tmp->fsync());
    ASSERT_TRUE(tmp->close());
    // An existing target is replaced by commit. Afterwards only that one entry remains, so the
    // temporary name is gone.
    put(dir_ / "config.json", "old");
    ASSERT_TRUE(tmp->commit(dir_ / "config.json"));
    ASSERT_TRUE(fsync_dir(dir_));

    EXPECT_EQ(get(dir_ / "config.json"), big);
    EXPECT_EQ(entries(), 1u);
}

// Dropping the object without commit removes the half-written file, while keep leaves its file on
// disk.
TEST_F(UtilFiles, TempFileRemovedUnlessCommitted) {
    {
        auto tmp = create_temp(dir_, "identity.json", 0600);
        ASSERT_TRUE(tmp);
        ASSERT_TRUE(tmp->write_all("half"));
        EXPECT_EQ(entries(), 1u);
    }
    EXPECT_EQ(entries(), 0u);

    fs::path kept;
    {
        auto tmp = create_temp(dir_, "x", 0600);
        ASSERT_TRUE(tmp);
        kept = tmp->path();
        tmp->keep();
    }
    EXPECT_TRUE(fs::exists(kept));
}

TEST_F(UtilFiles, TempFileInMissingDirectory) {
    const auto tmp = create_temp(dir_ / "absent", "x", 0600);
    ASSERT_FALSE(tmp);
    EXPECT_EQ(tmp.error().to_string(), "creating temporary file in " + (dir_ / "absent").string() +
                                           ": No such file or directory");
    EXPECT_EQ(tmp.error().os_error(), ENOENT);

    // A name that climbs out with ".." is refused, and none of the failed calls leaves an entry
    // behind.
    EXPECT_FALSE(create_temp(dir_, "../escape", 0600));
    EXPECT_EQ(entries(), 0u);
}

// create_temp_at works on a fixed path. A stale file there is replaced by an empty one of the
// requested mode. A symbolic link there is replaced rather than followed, so the file it points to
// keeps its content.
TEST_F(UtilFiles, TempFileAtFixedNameReplacesWhatIsLeftThere) {
    const fs::path name = dir_ / "config.json.tmp";
    // A leftover of a wider mode, and a link to a file that must stay untouched.
    put(name, "stale");
    ASSERT_EQ(::chmod(name.c_str(), 0666), 0);
    put(dir_ / "victim", "victim");
    const fs::path link = dir_ / "link.tmp";
    fs::create_symlink(dir_ / "victim", link);

    // Each object is dropped at the end of its pass, which removes its path, so only victim
    // remains afterwards.
    for (const auto& p : {name, link}) {
        const mode_t old_mask = ::umask(077);
        auto tmp = create_temp_at(p, 0640);
        ::umask(old_mask);
        ASSERT_TRUE(tmp) << tmp.error().to_string();
        EXPECT_EQ(tmp->path(), p);
        struct stat st {};
        ASSERT_EQ(::fstat(tmp->fd(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_size, 0);
        ASSERT_TRUE(tmp->write_all("new"));
    }
    EXPECT_EQ(get(dir_ / "victim"), "victim");
    EXPECT_EQ(entries(), 1u);  // both removed again when they went

    const auto missing = create_temp_at(dir_ / "absent" / "x.tmp", 0600);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(),
              "creating " + (dir_ / "absent" / "x.tmp").string() + ": No such file or directory");
}

TEST_F(UtilFiles, DirLockExcludesOtherHolders) {
    // The lambda opens its own descriptor, so flock treats it as a separate holder. LOCK_NB makes
    // a held lock fail at once instead of waiting.
    const auto try_lock = [&] {
        Fd fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
    };
    {
        auto lock = lock_dir(dir_);
        ASSERT_TRUE(lock) << lock.error().to_string();
        EXPECT_FALSE(try_lock());
    }
    // The lock is released when its object goes out of scope.
    EXPECT_TRUE(try_lock());
    EXPECT_EQ(lock_dir(dir_ / "absent").error().os_error(), ENOENT);
}

TEST_F(UtilFiles, ReadFileTakesOnlyBoundedRegularFiles) {
    // A FIFO without a writer would block a plain open.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    // Neither call blocks, though the FIFO has no writer; both return the same refusal.
    for (const fs::path& p : {dir_ / "fifo", fs::path("/dev/null")}) {
        const auto r = read_file(p);
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error().to_string(), "not a regular file") << p;
    }

    // The limit is inclusive: ten bytes pass at 10 and fail at 9.
    put(dir_ / "ten", "0123456789");
    EXPECT_EQ(read_file(dir_ / "ten", 10).value(), "0123456789");
    EXPECT_EQ(read_file(dir_ / "ten", 9).error().to_string(), "larger than 9 bytes");
    // A file whose size says nothing of its content (it reads longer than 0 bytes).
    EXPECT_EQ(read_file("/proc/self/status", 10).error().to_string(), "larger than 10 bytes");
    EXPECT_TRUE(read_file("/proc/self/status"));

    // Without an explicit limit kMaxReadFileSize applies, again inclusive.
    put(dir_ / "big", std::string(kMaxReadFileSize + 1, 'x'));
    EXPECT_FALSE(read_file(dir_ / "big"));
    put(dir_ / "big", std::string(kMaxReadFileSize, 'x'));
    EXPECT_EQ(read_file(dir_ / "big").value().size(), kMaxReadFileSize);
}

TEST_F(UtilFiles, RenameNoReplaceRefusesExistingTarget) {
    put(dir_ / "new", "new");
    put(dir_ / "old", "old");
    // The target exists, so the call fails with EEXIST and leaves both files as they were; with a
    // free target, the file moves.
    const auto r = rename_noreplace(dir_ / "new", dir_ / "old");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_error(), EEXIST);
    EXPECT_EQ(get(dir_ / "old"), "old");
    EXPECT_EQ(get(dir_ / "new"), "new");

    ASSERT_TRUE(rename_noreplace(dir_ / "new", dir_ / "fresh"));
    EXPECT_EQ(get(dir_ / "fresh"), "new");
    EXPECT_FALSE(fs::exists(dir_ / "new"));

    // A dangling link still counts as something in the way.
    fs::create_symlink(dir_ / "nowhere", dir_ / "link");
    put(dir_ / "more", "more");
    // The dangling link counts as an existing target, and the link itself is left in place.
    EXPECT_FALSE(rename_noreplace(dir_ / "more", dir_ / "link"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
}

TEST_F(UtilFiles, CommitNoReplaceKeepsExistingFile) {
    put(dir_ / "identity.json", "existing");
    {
        auto tmp = create_temp(dir_, "identity.json", 0600);
        ASSERT_TRUE(tmp);
        ASSERT_TRUE(tmp->write_all("replacement"));
        // commit_noreplace refuses to overwrite, yet the temporary file is still removed when its
        // object goes, leaving only the original.
        const auto r = tmp->commit_noreplace(dir_ / "identity.json");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().os_error(), EEXIST);
    }
    EXPECT_EQ(get(dir_ / "identity.json"), "existing");
    EXPECT_EQ(entries(), 1u);  // the temporary file is gone
}

TEST_F(UtilFiles, ErrorsCarryContextAndSystemText) {
    const auto missing = read_file(dir_ / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(),
              "opening " + (dir_ / "nope").string() + ": No such file or directory");

    const auto is_dir = read_file(dir_);
    ASSERT_FALSE(is_dir);
    EXPECT_EQ(is_dir.error().os_error(), EISDIR);

    // The system error from the bad descriptor is kept as os_error.
    EXPECT_EQ(write_all(-1, "x").error().os_error(), EBADF);
    // message() holds only the outer context, without the system text that to_string adds.
    EXPECT_EQ(files::rename(dir_ / "a", dir_ / "b").error().message(),
              "renaming " + (dir_ / "a").string() + " to " + (dir_ / "b").string());
    EXPECT_FALSE(fsync_dir(dir_ / "nope"));

    // An empty regular file reads as an empty string, not an error.
    put(dir_ / "empty", "");
    EXPECT_EQ(read_file(dir_ / "empty").value(), "");
}

// Ownership tests need to give files away.
class UtilFilesOwner : public UtilFiles {
  protected:
    // The owner given to owned_, and the uid and gid expected after each chown helper.
    static constexpr uid_t kNobody = 65534;
    // Skips before creating anything unless running as root, since changing owners needs it.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
        UtilFiles::SetUp();
        owned_ = dir_ / "owned";
        fs::create_directory(owned_);
        ASSERT_EQ(::chown(owned_.c_str(), kNobody, kNobody), 0);
    }
    // lstat describes a link itself rather than its target, which the link test relies on.
    static struct stat lstat_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st;
    }
    fs::path owned_;
};

TEST_F(UtilFilesOwner, ChownToParentTakesDirectoryOwner) {
    put(owned_ / "config.json", "{}");
    ASSERT_TRUE(chown_to_parent(owned_ / "config.json"));
    const auto st = lstat_of(owned_ / "config.json");
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNobody);
}

// chown_to_parent changes the link's own owner, while the file it points to stays owned by uid 0.
TEST_F(UtilFilesOwner, ChownDoesNotFollowLinks) {
    put(dir_ / "outside", "secret");
    fs::create_symlink(dir_ / "outside", owned_ / "link");
    ASSERT_TRUE(chown_to_parent(owned_ / "link"));
    EXPECT_EQ(lstat_of(owned_ / "link").st_uid, kNobody);
    EXPECT_EQ(lstat_of(dir_ / "outside").st_uid, 0u);
}

// fchown_to_dir acts on the open descriptor and gives the file the directory's owner and group.
TEST_F(UtilFilesOwner, FchownOfOpenFile) {
    auto tmp = create_temp(owned_, "identity.json", 0600);
    ASSERT_TRUE(tmp);
    ASSERT_TRUE(fchown_to_dir(tmp->fd(), owned_));
    EXPECT_EQ(lstat_of(tmp->path()).st_uid, kNobody);
    EXPECT_EQ(lstat_of(tmp->path()).st_gid, kNobody);
}

// A path with no directory part succeeds without any change, while a missing parent is reported as
// ENOENT.
TEST_F(UtilFilesOwner, BareNameAndMissingParent) {
    EXPECT_TRUE(chown_to_parent("no-directory-part"));  // left alone
    const auto r = chown_to_parent(owned_ / "absent" / "f");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_error(), ENOENT);
}

}  // namespace
}  // namespace ambrix_core::files
