// The SQLite outbox on real database files in temporary directories.

#include "buffer/sqlite.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "ambrix_core/log.hpp"
#include "ambrix_core/rfc3339.hpp"
#include "config/tests/test_support.hpp"

namespace ambrix_agent::buffer::sqlite {
namespace {

namespace json = ambrix_core::json;
namespace log = ambrix_core::log;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using testing::TempDir;

// Builds a row with a fixed device timestamp, device "ups-1" and an empty object payload unless
// given. As these tests expect, kind 1 rows are coalesced per device like snapshots, kind 2 rows
// fall under the event cap, kind 3 rows fall under the sample cap, and any other kind is under no
// rule.
BufferedItem item(std::string key, std::uint8_t kind, std::optional<std::string> uid = "ups-1",
                  json::Value payload = json::Value::object()) {
    return BufferedItem{.idempotency_key = std::move(key),
                        .kind = kind,
                        .device_uid = std::move(uid),
                        .ts_device = "2024-05-01T12:00:00Z",
                        .payload = std::move(payload)};
}

// Lists the stored keys in peek order, oldest first, reading at most 1000 rows. A failed peek is
// recorded without stopping the test and yields an empty list, so the caller's comparison fails as
// well.
std::vector<std::string> keys(SqliteBuffer& buf) {
    auto rows = buf.peek_batch(1000);
    EXPECT_TRUE(rows) << rows.error().to_string();
    std::vector<std::string> out;
    if (rows)
        for (const auto& r : *rows) out.push_back(r.idempotency_key);
    return out;
}

using Keys = std::vector<std::string>;

// Each test gets its own temporary directory. A test may reassign `path` before calling open() to
// place the database elsewhere.
class OutboxTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::filesystem::path path = dir / "buffer.db";

    // Returns nullptr after recording the error, so an ASSERT_TRUE(buf) that follows ends the
    // test.
    std::shared_ptr<SqliteBuffer> open(std::size_t events = 100, std::size_t samples = 100) {
        auto buf = SqliteBuffer::open(path, events, samples);
        if (!buf) ADD_FAILURE() << buf.error().to_string();
        return buf ? *buf : nullptr;
    }

    // A second connection on the same file, as another process would have.
    SQLite::Database raw() { return SQLite::Database(path.string(), SQLite::OPEN_READWRITE); }
};

// Both checks read through a second connection. Column 1 of each table_info row is the column
// name. A journal mode of "wal" seen there shows the mode is kept in the file itself, not only set
// on the buffer's own connection.
TEST_F(OutboxTest, CreatesTheTableInWalModeWithItsColumnsInOrder) {
    auto buf = open();
    ASSERT_TRUE(buf);
    auto db = raw();
    SQLite::Statement cols(db, "PRAGMA table_info(outbox)");
    Keys names;
    while (cols.executeStep()) names.push_back(cols.getColumn(1).getString());
    EXPECT_EQ(names, (Keys{"seq", "idempotency_key", "kind", "device_uid", "ts_device", "payload",
                           "created_at", "reject_count"}));
    EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
}

TEST_F(OutboxTest, OpeningCreatesMissingDirectories) {
    // Two missing directory levels, both created by the open.
    path = dir / "a" / "b" / "buffer.db";
    auto buf = open();
    ASSERT_TRUE(buf);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(*buf->depth(), 0u);
}

// The payload goes in as {"b":1,...} and is read back as text {"a":[...],"b":1}: stored object
// keys come out sorted. The first row gets seq 1, a UTC created_at ending in 'Z', and a
// reject_count of 0.
TEST_F(OutboxTest, StoresTheRowAsGiven) {
    auto buf = open();
    auto payload = *json::parse(R"({"b":1,"a":[true,null,1.5]})");
    ASSERT_TRUE(buf->enqueue(item("k1", 2, "ups-1", payload)));
    // A row with no device and no timestamp must come back with both still absent, not as empty
    // strings.
    ASSERT_TRUE(buf->enqueue(BufferedItem{.idempotency_key = "k2",
                                          .kind = 7,
                                          .device_uid = std::nullopt,
                                          .ts_device = std::nullopt,
                                          .payload = json::Value(nullptr)}));
    auto rows = buf->peek_batch(10);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0], item("k1", 2, "ups-1", payload));
    EXPECT_EQ((*rows)[1].device_uid, std::nullopt);
    EXPECT_EQ((*rows)[1].ts_device, std::nullopt);
    EXPECT_EQ((*rows)[1].kind, 7);

    auto db = raw();
    SQLite::Statement st(db, "SELECT payload, created_at, reject_count FROM outbox WHERE seq = 1");
    ASSERT_TRUE(st.executeStep());
    EXPECT_EQ(st.getColumn(0).getString(), R"({"a":[true,null,1.5],"b":1})");
    auto created = ambrix_core::rfc3339::parse(st.getColumn(1).getString());
    EXPECT_TRUE(created);
    EXPECT_EQ(st.getColumn(1).getString().back(), 'Z');
    EXPECT_EQ(st.getColumn(2).getInt(), 0);
}

// Trace: s1(ups-1), s2(ups-2), e1 are stored. Then s3(ups-1) deletes s1 and is appended, giving
// s2, e1, s3. The new row takes a fresh place at the end instead of s1's place.
TEST_F(OutboxTest, SnapshotsReplaceTheirDevicesUnsentSnapshot) {
    auto buf = open();
    ASSERT_TRUE(buf->enqueue(item("s1", 1, "ups-1")));
    ASSERT_TRUE(buf->enqueue(item("s2", 1, "ups-2")));
    ASSERT_TRUE(buf->enqueue(item("e1", 2, "ups-1")));
    ASSERT_TRUE(buf->enqueue(item("s3", 1, "ups-1")));  // replaces s1, moves to the end
    EXPECT_EQ(keys(*buf), (Keys{"s2", "e1", "s3"}));

    // Without a device nothing is replaced.
    ASSERT_TRUE(buf->enqueue(item("n1", 1, std::nullopt)));
    ASSERT_TRUE(buf->enqueue(item("n2", 1, std::nullopt)));
    EXPECT_EQ(keys(*buf), (Keys{"s2", "e1", "s3", "n1", "n2"}));

    // A snapshot whose key is stored deletes its device's snapshot first, so it lands again.
    ASSERT_TRUE(buf->enqueue(item("s3", 1, "ups-1")));
    EXPECT_EQ(keys(*buf), (Keys{"s2", "e1", "n1", "n2", "s3"}));
    // ... unless another row still holds the key.
    ASSERT_TRUE(buf->enqueue(item("e1", 1, "ups-1")));
    EXPECT_EQ(keys(*buf), (Keys{"s2", "e1", "n1", "n2"}));
}

// A duplicate key leaves the first row exactly as it was: the second e1, with another device and
// payload, is ignored without an error.
TEST_F(OutboxTest, AnEventWhoseKeyIsStoredChangesNothing) {
    auto buf = open();
    ASSERT_TRUE(buf->enqueue(item("e1", 2, "ups-1", *json::parse(R"({"v":1})"))));
    ASSERT_TRUE(buf->enqueue(item("e2", 2)));
    ASSERT_TRUE(buf->enqueue(item("e1", 2, "ups-9", *json::parse(R"({"v":2})"))));
    auto rows = *buf->peek_batch(10);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].device_uid, "ups-1");
    EXPECT_EQ(rows[0].payload, *json::parse(R"({"v":1})"));
}

// Cap 3 counts only events, so snapshot s1 is never touched. Trace: e1..e3 fit; e4 drops e1 and e5
// drops e2. That gives two warnings, each with dropped=1 and cap=3.
TEST_F(OutboxTest, EventCapDropsTheOldestWithOneWarningPerEviction) {
    log::Capture capture;
    auto buf = open(3, 100);
    ASSERT_TRUE(buf->enqueue(item("s1", 1)));
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(buf->enqueue(item("e" + std::to_string(i), 2)));
    EXPECT_EQ(keys(*buf), (Keys{"s1", "e3", "e4", "e5"}));
    auto warns = capture.find("event buffer cap exceeded; dropped oldest events");
    ASSERT_EQ(warns.size(), 2u);
    for (const auto& w : warns) {
        EXPECT_EQ(w.level, log::Level::warn);
        EXPECT_EQ(w.target, "ambrix_agent::buffer::sqlite");
        EXPECT_EQ(w.field("dropped"), "1");
        EXPECT_EQ(w.field("cap"), "3");
    }
}

// With both caps raised to 1, each new event drops the previous event and each new sample drops
// the previous sample. The two kinds never evict each other.
TEST_F(OutboxTest, CapsOfZeroBehaveAsOne) {
    auto buf = open(0, 0);
    EXPECT_EQ(buf->max_events(), 1u);
    EXPECT_EQ(buf->max_samples(), 1u);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(buf->enqueue(item("e" + std::to_string(i), 2)));
        ASSERT_TRUE(buf->enqueue(item("x" + std::to_string(i), 3)));
    }
    EXPECT_EQ(keys(*buf), (Keys{"e3", "x3"}));
}

// Four samples under cap 2 leave x3 and x4. depth() counts every row of every kind: 2 samples + 1
// event + 2 others = 5.
TEST_F(OutboxTest, OnlyTheNewestSamplesRemain) {
    auto buf = open(100, 2);
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(buf->enqueue(item("x" + std::to_string(i), 3)));
    ASSERT_TRUE(buf->enqueue(item("e1", 2)));
    ASSERT_TRUE(buf->enqueue(item("o1", 9)));  // other kinds: no rule
    ASSERT_TRUE(buf->enqueue(item("o2", 9)));
    EXPECT_EQ(keys(*buf), (Keys{"x3", "x4", "e1", "o1", "o2"}));
    EXPECT_EQ(*buf->depth(), 5u);
}

// Peeking only reads rows, and a batch of 0 asks for nothing.
TEST_F(OutboxTest, PeekReturnsTheOldestRowsAndCorruptPayloadsAsNull) {
    auto buf = open();
    for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(buf->enqueue(item(k, 2)));
    auto first = buf->peek_batch(2);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 2u);
    EXPECT_EQ((*first)[1].idempotency_key, "b");
    EXPECT_EQ(keys(*buf), (Keys{"a", "b", "c"}));  // nothing removed
    EXPECT_TRUE(buf->peek_batch(0)->empty());

    // The payload is corrupted through another connection. The row still comes back, with a null
    // payload, and the rows after it still parse.
    raw().exec("UPDATE outbox SET payload = '{\"broken' WHERE idempotency_key = 'b'");
    auto rows = buf->peek_batch(100);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_TRUE((*rows)[1].payload.is_null());
    EXPECT_TRUE((*rows)[2].payload.is_object());
}

TEST_F(OutboxTest, RemoveDeletesTheGivenKeys) {
    auto buf = open();
    for (const char* k : {"a", "b", "c", "d"}) ASSERT_TRUE(buf->enqueue(item(k, 2)));
    // Keys with no row ("zz") are ignored; the call still succeeds.
    ASSERT_TRUE(buf->remove({"b", "zz", "d"}));
    EXPECT_EQ(keys(*buf), (Keys{"a", "c"}));
}

// Each call adds one to the count of every key given and returns the new counts in the order
// asked. A key without a row reports 0 and is not created, which is also why "a" reports 0 after
// its removal.
TEST_F(OutboxTest, RejectCountsGrowAndComeBackInTheGivenOrder) {
    auto buf = open();
    for (const char* k : {"a", "b"}) ASSERT_TRUE(buf->enqueue(item(k, 2)));
    ASSERT_TRUE(buf->record_rejects({"a"}));
    auto counts = buf->record_rejects({"b", "gone", "a"});
    ASSERT_TRUE(counts);
    using Counts = std::vector<std::pair<std::string, std::uint32_t>>;
    EXPECT_EQ(*counts, (Counts{{"b", 1}, {"gone", 0}, {"a", 2}}));
    ASSERT_TRUE(buf->remove({"a"}));
    EXPECT_EQ(*buf->record_rejects({"a"}), (Counts{{"a", 0}}));
    EXPECT_EQ(keys(*buf), (Keys{"b"}));  // counting removes nothing
}

// Another connection holds the write lock: every write fails, but empty lists never reach the
// database, and a failed write changes nothing.
TEST_F(OutboxTest, WritesFailPlainlyWhileAnotherConnectionHoldsTheLock) {
    auto buf = open();
    ASSERT_TRUE(buf->enqueue(item("a", 2)));
    ASSERT_TRUE(buf->enqueue(item("s", 1)));
    auto other = raw();
    // BEGIN IMMEDIATE takes the database's write lock and keeps it until the ROLLBACK below, so
    // every write in between fails.
    other.exec("BEGIN IMMEDIATE");

    // Empty key lists return success at once, even though the lock is held.
    EXPECT_TRUE(buf->remove({}));
    auto none = buf->record_rejects({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    auto removed = buf->remove({"a"});
    ASSERT_FALSE(removed);
    EXPECT_THAT(removed.error().to_string(), HasSubstr("locked"));
    EXPECT_FALSE(buf->record_rejects({"a"}));
    // A snapshot's first step is deleting its device's previous snapshot, so it fails with
    // "coalesce snapshot". An event goes straight to the insert and fails with "insert outbox
    // row". These calls return while the lock is still held, so the wait for a lock has a limit.
    auto snap = buf->enqueue(item("s2", 1));
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().message(), "coalesce snapshot");
    auto ev = buf->enqueue(item("b", 2));
    ASSERT_FALSE(ev);
    EXPECT_EQ(ev.error().message(), "insert outbox row");

    other.exec("ROLLBACK");
    // Under WAL, reads proceed during another connection's write transaction.
    EXPECT_EQ(keys(*buf), (Keys{"a", "s"}));  // readers were never blocked
    ASSERT_TRUE(buf->remove({"a"}));          // the connection is usable again
    EXPECT_EQ(keys(*buf), (Keys{"s"}));
}

// A statement that fails half-way through a batch (here a trigger) rolls the whole batch back.
TEST_F(OutboxTest, RemoveAndRecordRejectsAreAllOrNothing) {
    // The triggers refuse to delete or update row "c" only. Because "c" is last in each batch, the
    // earlier keys have already been handled inside the transaction when it fails.
    auto buf = open();
    for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(buf->enqueue(item(k, 2)));
    auto db = raw();
    db.exec(
        "CREATE TRIGGER no_c_delete BEFORE DELETE ON outbox WHEN old.idempotency_key = 'c' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    db.exec(
        "CREATE TRIGGER no_c_update BEFORE UPDATE ON outbox WHEN old.idempotency_key = 'c' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // Gives "a" a count of 1 before the triggers are tested.
    ASSERT_TRUE(buf->record_rejects({"a"}));

    auto removed = buf->remove({"a", "b", "c"});
    ASSERT_FALSE(removed);
    EXPECT_THAT(removed.error().to_string(), HasSubstr("refused"));
    // "a" and "b" come before "c" in the batch, yet all three rows remain.
    EXPECT_EQ(keys(*buf), (Keys{"a", "b", "c"}));

    // The rolled-back batch leaves "a" at 1, not 2.
    ASSERT_FALSE(buf->record_rejects({"a", "c"}));
    EXPECT_EQ(db.execAndGet("SELECT reject_count FROM outbox WHERE idempotency_key = 'a'").getInt(),
              1);
}

// The delete of the previous snapshot and the insert of the new one commit together: a failed
// insert keeps the previous snapshot.
TEST_F(OutboxTest, AFailedSnapshotInsertKeepsThePreviousSnapshot) {
    // The trigger refuses only key s2. s2's delete of s1 has already run inside the same
    // transaction when the insert aborts.
    auto buf = open();
    ASSERT_TRUE(buf->enqueue(item("s1", 1, "ups-1")));
    raw().exec(
        "CREATE TRIGGER no_s2 BEFORE INSERT ON outbox WHEN new.idempotency_key = 's2' "
        "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
    auto failed = buf->enqueue(item("s2", 1, "ups-1"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "insert outbox row");
    EXPECT_THAT(failed.error().to_string(), HasSubstr("disk trouble"));
    EXPECT_EQ(keys(*buf), (Keys{"s1"}));
    // The trigger does not match s3, so s3 replaces s1 as usual.
    ASSERT_TRUE(buf->enqueue(item("s3", 1, "ups-1")));
    EXPECT_EQ(keys(*buf), (Keys{"s3"}));
}

// The table is built without reject_count, as an older outbox would have it. Opening must add the
// column and keep the existing row.
TEST_F(OutboxTest, AnOldTableGainsTheRejectColumnOnOpen) {
    {
        SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec(
            "CREATE TABLE outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT, idempotency_key TEXT "
            "UNIQUE NOT NULL, kind INTEGER NOT NULL, device_uid TEXT, ts_device TEXT, payload "
            "TEXT NOT NULL, created_at TEXT NOT NULL)");
        db.exec(
            "INSERT INTO outbox (idempotency_key, kind, device_uid, ts_device, payload, "
            "created_at) VALUES ('old', 2, 'u', 't', '{}', '2024-01-01T00:00:00Z')");
    }
    for (int round = 0; round < 2; ++round) {  // the second open finds the column in place
        auto buf = open();
        ASSERT_TRUE(buf);
        EXPECT_EQ(keys(*buf), (Keys{"old"}));
        auto counts = buf->record_rejects({"old"});
        ASSERT_TRUE(counts);
        // The counts 1 and then 2 show the added column kept its value across the reopen, and that
        // the second open did not add or reset it.
        EXPECT_EQ((*counts)[0].second, static_cast<std::uint32_t>(round + 1));
    }
}

TEST(OutboxMemoryTest, InMemoryOutboxWorksAndStartsEmpty) {
    auto buf = SqliteBuffer::open_in_memory(1, 1);
    ASSERT_TRUE(buf);
    EXPECT_EQ(*(*buf)->depth(), 0u);
    ASSERT_TRUE((*buf)->enqueue(item("a", 2)));
    ASSERT_TRUE((*buf)->enqueue(item("b", 2)));
    EXPECT_EQ(keys(**buf), (Keys{"b"}));
}

// ---------------------------------------------------------------- files that cannot be used

TEST_F(OutboxTest, AFileThatIsNotADatabaseIsRefusedAndLeftAlone) {
    // Text where a database header should be. The open fails at table creation and neither changes
    // the file nor creates a -wal file beside it.
    const std::string junk = "this is not a database, just text that happens to be here\n";
    testing::write_file(path, junk);
    auto buf = SqliteBuffer::open(path, 10, 10);
    ASSERT_FALSE(buf);
    EXPECT_EQ(buf.error().message(), "creating outbox table");
    EXPECT_THAT(buf.error().to_string(), HasSubstr("not a database"));
    EXPECT_EQ(testing::read_file(path), junk);
    EXPECT_FALSE(std::filesystem::exists(dir / "buffer.db-wal"));
}

TEST_F(OutboxTest, ADirectoryThatCannotBeCreatedFailsTheOpen) {
    // A plain file where a directory must go, so creating "sub" under it fails.
    testing::write_file(dir / "plain-file", "");
    path = dir / "plain-file" / "sub" / "buffer.db";
    auto buf = SqliteBuffer::open(path, 10, 10);
    ASSERT_FALSE(buf);
    EXPECT_EQ(buf.error().message(), "opening buffer db " + path.string());
}

// Exclusive locking mode with an open write transaction keeps every other connection out for as
// long as the test runs. The open must fail with "locked" without creating its table. The other
// connection's own insert must survive its commit.
TEST_F(OutboxTest, ADatabaseLockedByAnotherProcessFailsTheOpenUntouched) {
    SQLite::Database other(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    other.exec("CREATE TABLE keep (x)");
    other.exec("PRAGMA locking_mode = EXCLUSIVE");
    other.exec("BEGIN EXCLUSIVE");
    other.exec("INSERT INTO keep VALUES (1)");
    auto buf = SqliteBuffer::open(path, 10, 10);
    ASSERT_FALSE(buf);
    EXPECT_EQ(buf.error().message(), "creating outbox table");
    EXPECT_THAT(buf.error().to_string(), HasSubstr("locked"));
    other.exec("COMMIT");
    EXPECT_EQ(other.execAndGet("SELECT COUNT(*) FROM keep").getInt(), 1);
    EXPECT_FALSE(other.tableExists("outbox"));
}

// Each run of the service opens the outbox while the last run's connection may still be
// finishing on another thread: its close, or a drained outbox cutting its log back, holds a
// lock that keeps every other connection out for a moment. Opens and writes wait for it.
TEST_F(OutboxTest, AConnectionThatHoldsTheLockForAMomentIsWaitedFor) {
    // The lock is held for about 200 ms and then released by the thread. The open, and later the
    // enqueue, must wait for it rather than fail.
    ASSERT_TRUE(open());
    auto other = raw();
    other.exec("BEGIN EXCLUSIVE");
    std::thread releasing([&] {
        std::this_thread::sleep_for(200ms);
        other.exec("COMMIT");
    });
    auto next = SqliteBuffer::open(path, 10, 10);
    EXPECT_TRUE(next) << next.error().to_string();
    releasing.join();
    ASSERT_TRUE(next);

    other.exec("BEGIN EXCLUSIVE");
    std::thread again([&] {
        std::this_thread::sleep_for(200ms);
        other.exec("COMMIT");
    });
    EXPECT_TRUE((*next)->enqueue(item("a", 2)));
    again.join();
    EXPECT_EQ(keys(**next), (Keys{"a"}));
}

// Runs `body` in a child process and returns its exit status (the child's exit code, or 128 +
// signal). Used where the process must change something only for itself (user, file limits).
template <class F>
int in_child(F&& body) {
    // The child leaves through _exit with the body's return value, so it skips exit handlers and
    // the test framework's teardown. Status: exit code 3 gives 3; a child killed by signal S gives
    // 128 + S.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(std::forward<F>(body)());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The directory stays writable and the file is made read-only for everyone. The open must fail, so
// a read-only file is caught at open rather than at the first write.
TEST_F(OutboxTest, AReadOnlyDatabaseFailsTheOpen) {
    ASSERT_TRUE(open());  // a valid outbox file
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(path.c_str(), 0444);
    const int status = in_child([&] {
        // root writes any file; drop to an unprivileged user to see the mode bits
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 10;
        auto buf = SqliteBuffer::open(path, 10, 10);
        if (buf) return 1;
        if (buf.error().message() != "opening buffer db " + path.string()) return 2;
        if (buf.error().to_string().find("read-only") == std::string::npos) return 3;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// A full disk (here the file size limit): the enqueue fails with its context and every row
// stored before is still there, including the snapshot the failed one would have replaced.
TEST_F(OutboxTest, AFullDiskFailsTheEnqueueAndKeepsStoredRows) {
    {
        // Stores a snapshot and an event, then closes before the child opens the file.
        auto buf = open();
        ASSERT_TRUE(buf->enqueue(item("s1", 1, "ups-1")));
        ASSERT_TRUE(buf->enqueue(item("e1", 2)));
    }
    const int status = in_child([&] {
        auto buf = SqliteBuffer::open(path, 100, 100);
        if (!buf) return 1;
        // A 4 MiB payload (4 << 20 characters) is written under a limit of the larger file plus
        // 256 KiB, so the write cannot fit. SIGXFSZ is ignored so that going past the limit makes
        // the write fail instead of killing the child.
        const json::Value big(std::string(4 << 20, 'x'));
        std::signal(SIGXFSZ, SIG_IGN);
        std::uintmax_t largest = 0;
        for (const char* f : {"buffer.db", "buffer.db-wal"}) {
            std::error_code ec;
            largest = std::max(largest, std::filesystem::file_size(dir / f, ec) + 0);
        }
        rlimit lim{.rlim_cur = largest + (256 << 10), .rlim_max = RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
        // s2 would replace s1, but its insert fails, so the delete of s1 must be rolled back too.
        auto snap = (*buf)->enqueue(item("s2", 1, "ups-1", big));
        if (snap || snap.error().message() != "insert outbox row") return 3;
        auto ev = (*buf)->enqueue(item("e2", 2, "ups-1", big));
        if (ev || ev.error().message() != "insert outbox row") return 4;
        return 0;
    });
    EXPECT_EQ(status, 0);
    // Reopened in the parent, without the limit: both earlier rows are present and the file passes
    // SQLite's integrity check.
    auto buf = open();
    ASSERT_TRUE(buf);
    EXPECT_EQ(keys(*buf), (Keys{"s1", "e1"}));
    EXPECT_EQ(raw().execAndGet("PRAGMA integrity_check").getString(), "ok");
}

// ---------------------------------------------------------------- concurrency

// The cloud loop, the sampling task and the recorder use one outbox from several threads.
TEST_F(OutboxTest, ConcurrentUsersSeeConsistentRows) {
    // Caps are high enough that no row is evicted. Three producers each store 40 events and 40
    // snapshots for their own device, while one drainer removes only events until all 120 are
    // gone.
    auto buf = open(100000, 100000);
    constexpr int kPerThread = 40;
    std::vector<std::thread> producers;
    for (int t = 0; t < 3; ++t)
        producers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                EXPECT_TRUE(
                    buf->enqueue(item("e" + std::to_string(t) + "-" + std::to_string(i), 2)));
                EXPECT_TRUE(buf->enqueue(item("s" + std::to_string(t) + "-" + std::to_string(i), 1,
                                              "ups-" + std::to_string(t))));
            }
        });
    std::size_t removed = 0;
    std::thread drainer([&] {
        // Only this thread writes `removed`. Snapshots seen by the drainer are left in place, so
        // each batch of 10 may hold fewer events.
        while (removed < 3 * kPerThread) {
            auto rows = buf->peek_batch(10);
            ASSERT_TRUE(rows);
            Keys events;
            for (const auto& r : *rows)
                if (r.kind == 2) events.push_back(r.idempotency_key);
            ASSERT_TRUE(buf->remove(events));
            removed += events.size();
        }
    });
    for (auto& p : producers) p.join();
    drainer.join();
    // Every event was drained once; one snapshot per device remains, the last one.
    EXPECT_EQ(keys(*buf).size(), 3u);
    const auto rest = *buf->peek_batch(10);
    // Coalescing keeps one snapshot per device, the last one stored: "s<t>-39", whose key from '-'
    // on is "-39".
    for (const auto& r : rest)
        EXPECT_EQ(r.idempotency_key.substr(r.idempotency_key.find('-')),
                  "-" + std::to_string(kPerThread - 1));
}

// ---------------------------------------------------------------- enqueue_into

class FailingBuffer final : public Buffer {
  public:
    // Fails every enqueue with the same context the real outbox uses for a failed insert.
    ambrix_core::Result<void> enqueue(BufferedItem) override {
        return std::unexpected(ambrix_core::Error("insert outbox row", {"disk I/O error"}));
    }
    ambrix_core::Result<std::vector<BufferedItem>> peek_batch(std::size_t) override { return {}; }
    ambrix_core::Result<void> remove(const std::vector<std::string>&) override { return {}; }
    ambrix_core::Result<std::vector<std::pair<std::string, std::uint32_t>>> record_rejects(
        const std::vector<std::string>&) override {
        return {};
    }
    ambrix_core::Result<std::uint64_t> depth() override { return 0; }
};

// enqueue_into copies the key, kind, device and timestamp into the row. It stores the whole
// IngestItem as the payload, so decoding the payload gives back an item equal to the one handed
// in.
TEST_F(OutboxTest, EnqueueIntoStoresTheWholeItemAsPayload) {
    std::shared_ptr<Buffer> buf = open();
    model::IngestItem ev;
    ev.kind = 2;
    ev.idempotency_key = "01HZX";
    ev.device_uid = "ups-1";
    ev.ts_device = "2024-05-01T12:00:00Z";
    ev.type = 1;
    ev.severity = 2;
    ev.payload = *json::parse(R"({"from":1,"to":2})");
    enqueue_into(buf, ev);
    auto rows = *buf->peek_batch(10);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].idempotency_key, "01HZX");
    EXPECT_EQ(rows[0].kind, 2);
    EXPECT_EQ(rows[0].device_uid, "ups-1");
    EXPECT_EQ(rows[0].ts_device, "2024-05-01T12:00:00Z");
    auto back = json::from_value<model::IngestItem>(rows[0].payload);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, ev);
}

// enqueue_into returns nothing. A failure becomes one log record under the shipper target, whose
// error field reads "context: cause".
TEST(EnqueueIntoTest, AFailedEnqueueIsLoggedAndSwallowed) {
    log::Capture capture;
    std::shared_ptr<Buffer> buf = std::make_shared<FailingBuffer>();
    model::IngestItem snap;
    snap.idempotency_key = "k";
    enqueue_into(buf, snap);
    auto warns = capture.find("failed to enqueue telemetry item");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].target, "ambrix_agent::shipper");
    EXPECT_EQ(warns[0].field("error"), "insert outbox row: disk I/O error");
}

}  // namespace
}  // namespace ambrix_agent::buffer::sqlite
