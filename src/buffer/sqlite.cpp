/*
 * Implements the outbox Buffer on a single SQLite connection. open and open_in_memory create the
 * connection. from_conn then sets WAL mode, full sync, busy timeout and log size bounds, creates
 * the table, and prepares every statement once in Impl. Each operation takes Impl's mutex, runs
 * the cached statements through Use, which resets them afterwards, and turns SQLiteCpp exceptions
 * into Result errors through attempt. Changes that span several statements run inside
 * in_transaction and so commit all or none. Row order comes from the autoincrement seq, which is
 * arrival order for peek_batch, sample trimming and event eviction.
 */
#include "buffer/sqlite.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "ambrix_core/log.hpp"
#include "ambrix_core/rfc3339.hpp"

namespace ambrix_agent::buffer::sqlite {

namespace json = ambrix_core::json;
namespace log = ambrix_core::log;
using ambrix_core::Error;
using ambrix_core::Result;

namespace {

constexpr const char* kLogTarget = "ambrix_agent::buffer::sqlite";

// The UNIQUE key together with INSERT OR IGNORE makes a repeated idempotency_key a silent no-op.
// AUTOINCREMENT never reuses a seq, so seq order stays arrival order.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS outbox ("
    "seq INTEGER PRIMARY KEY AUTOINCREMENT, "
    "idempotency_key TEXT UNIQUE NOT NULL, "
    "kind INTEGER NOT NULL, "
    "device_uid TEXT, "
    "ts_device TEXT, "
    "payload TEXT NOT NULL, "
    "created_at TEXT NOT NULL, "
    "reject_count INTEGER NOT NULL DEFAULT 0)";
// Run on every open. On a table that already has the column it fails, and the failure is ignored.
constexpr const char* kAddRejectCount =
    "ALTER TABLE outbox ADD COLUMN reject_count INTEGER NOT NULL DEFAULT 0";

constexpr const char* kTruncateWal = "PRAGMA wal_checkpoint(TRUNCATE)";

// The log bounds are 64 << 10 = 65536 bytes and 1 << 20 = 1048576 bytes.
constexpr std::uint64_t kWalCheckpointMin = 64 << 10;
constexpr std::uint64_t kWalCheckpointMax = 1 << 20;
// A frame of the log is a page and its header.
constexpr std::uint64_t kWalFrameHeader = 24;

// How long a statement waits for a lock another connection holds: the last run's connection
// closing, or copying its log back, keeps every other out for a moment.
constexpr int kBusyTimeoutMs = 2000;

// NOMUTEX leaves the connection without its own locking, so Impl::mtx must serialise every use.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

Error error_of(const std::exception& e) {
    return Error(e.what());
}

// The error a failed step throws; SQLiteCpp reports everything by exception.
template <class F>
Result<void> attempt(F&& step) {
    try {
        std::forward<F>(step)();
        return {};
    } catch (const std::exception& e) {
        return std::unexpected(error_of(e));
    }
}

// Clamps so that a huge size_t does not turn into a negative LIMIT. For example, SIZE_MAX becomes
// the int64 maximum.
std::int64_t as_limit(std::size_t n) {
    return static_cast<std::int64_t>(std::min<std::size_t>(
        n, static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())));
}

// An empty optional is bound as SQL NULL.
void bind_optional(SQLite::Statement& st, int index, const std::optional<std::string>& text) {
    if (text)
        st.bind(index, *text);
    else
        st.bind(index);
}

// Resets a cached statement when a use of it ends, however it ends.
class Use {
  public:
    explicit Use(SQLite::Statement& st) : st_(st) {}
    // Resets the statement even when a step threw, so the next use does not find it mid-step. The
    // bindings stay, but every user binds all parameters afresh.
    ~Use() { (void)st_.tryReset(); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    SQLite::Statement* operator->() const { return &st_; }
    SQLite::Statement& operator*() const { return st_; }

  private:
    SQLite::Statement& st_;
};

// Bounds the write-ahead log of a database file by the file system it is on.
void bound_wal(SQLite::Database& conn) {
    const char* file = sqlite3_db_filename(conn.getHandle(), "main");
    // An empty or missing file name means an in-memory or temporary database, which has no log
    // file to bound.
    if (file == nullptr || *file == '\0') return;  // in memory: no log
    struct statvfs fs {};
    const std::uint64_t fs_bytes =
        ::statvfs(file, &fs) == 0 ? std::uint64_t{fs.f_blocks} * fs.f_frsize : 0;
    const std::uint64_t bytes = wal_checkpoint_bytes(fs_bytes);
    std::uint64_t page = 4096;
    try {
        page = static_cast<std::uint64_t>(conn.execAndGet("PRAGMA page_size").getInt64());
    } catch (const std::exception&) {
        // the default page size then
    }
    // Converts the byte budget into frames. For example, a filesystem of 1 GiB or more gives
    // 1048576 bytes, and with 4096-byte pages that is 1048576 / 4120 = 254 pages. The result is
    // never below 1.
    const std::uint64_t pages = std::max<std::uint64_t>(1, bytes / (page + kWalFrameHeader));
    (void)conn.tryExec("PRAGMA wal_autocheckpoint = " + std::to_string(pages));
    (void)conn.tryExec("PRAGMA journal_size_limit = " + std::to_string(2 * bytes));
}

}  // namespace

std::uint64_t wal_checkpoint_bytes(std::uint64_t filesystem_bytes) {
    // Uses 1/512 of the filesystem size, clamped. For example, 100 MiB gives 204800 bytes, 0 gives
    // 65536, and 16 GiB is capped at 1048576.
    return std::clamp(filesystem_bytes / 512, kWalCheckpointMin, kWalCheckpointMax);
}

struct SqliteBuffer::Impl {
    // A cap of 0 is raised to 1, so at least one event and one sample are always kept. Preparing
    // the statements throws if any SQL is invalid, and from_conn catches that.
    Impl(std::unique_ptr<SQLite::Database> conn, std::size_t events, std::size_t samples)
        : db(std::move(conn)),
          max_events(std::max<std::size_t>(events, 1)),
          max_samples(std::max<std::size_t>(samples, 1)),
          begin(*db, "BEGIN DEFERRED"),
          commit(*db, "COMMIT"),
          rollback(*db, "ROLLBACK"),
          coalesce(*db, "DELETE FROM outbox WHERE kind = ?1 AND device_uid = ?2"),
          insert(*db,
                 "INSERT OR IGNORE INTO outbox (idempotency_key, kind, device_uid, ts_device, "
                 "payload, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"),
          trim_samples(*db,
                       "DELETE FROM outbox WHERE kind = ?1 AND seq NOT IN (SELECT seq FROM outbox "
                       "WHERE kind = ?1 ORDER BY seq DESC LIMIT ?2)"),
          count_kind(*db, "SELECT COUNT(*) FROM outbox WHERE kind = ?1"),
          evict_oldest(*db,
                       "DELETE FROM outbox WHERE kind = ?1 AND seq IN (SELECT seq FROM outbox "
                       "WHERE kind = ?1 ORDER BY seq ASC LIMIT ?2)"),
          peek(*db,
               "SELECT idempotency_key, kind, device_uid, ts_device, payload FROM outbox ORDER BY "
               "seq ASC LIMIT ?1"),
          remove_key(*db, "DELETE FROM outbox WHERE idempotency_key = ?1"),
          add_reject(
              *db, "UPDATE outbox SET reject_count = reject_count + 1 WHERE idempotency_key = ?1"),
          read_rejects(*db, "SELECT reject_count FROM outbox WHERE idempotency_key = ?1"),
          count_all(*db, "SELECT COUNT(*) FROM outbox"),
          any_row(*db, "SELECT 1 FROM outbox LIMIT 1") {}

    // Runs `work` inside a deferred transaction; any failure rolls it back.
    template <class F>
    Result<void> in_transaction(F&& work) {
        try {
            // BEGIN failing ends the call before any work runs, so there is nothing to roll back.
            Use(begin)->exec();
        } catch (const std::exception& e) {
            return std::unexpected(error_of(e));
        }
        // COMMIT runs inside the same attempt, so a failed commit is handled like a failed step.
        auto done = attempt([&] {
            std::forward<F>(work)();
            Use(commit)->exec();
        });
        // Rolls back only while a transaction is still open. Some SQLite errors end the
        // transaction themselves, and a second ROLLBACK would then fail.
        if (!done && sqlite3_get_autocommit(db->getHandle()) == 0) {
            try {
                Use(rollback)->exec();
            } catch (const std::exception&) {
                // The connection rolls back by itself on its next use if this failed too.
            }
        }
        return done;
    }

    std::unique_ptr<SQLite::Database> db;
    std::size_t max_events;
    std::size_t max_samples;
    // in_transaction does not lock; every caller takes this mutex first.
    std::mutex mtx;  // serialises every use of the connection and its statements

    // Statements are destroyed before the connection (declared after it).
    SQLite::Statement begin;
    SQLite::Statement commit;
    SQLite::Statement rollback;
    SQLite::Statement coalesce;
    SQLite::Statement insert;
    SQLite::Statement trim_samples;
    SQLite::Statement count_kind;
    SQLite::Statement evict_oldest;
    SQLite::Statement peek;
    SQLite::Statement remove_key;
    SQLite::Statement add_reject;
    SQLite::Statement read_rejects;
    SQLite::Statement count_all;
    SQLite::Statement any_row;
};

SqliteBuffer::SqliteBuffer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SqliteBuffer::~SqliteBuffer() = default;

std::size_t SqliteBuffer::max_events() const {
    return impl_->max_events;
}
std::size_t SqliteBuffer::max_samples() const {
    return impl_->max_samples;
}

Result<std::shared_ptr<SqliteBuffer>> SqliteBuffer::open(const std::filesystem::path& path,
                                                         std::size_t max_events,
                                                         std::size_t max_samples) {
    const std::string context = "opening buffer db " + path.string();
    // A failure to create the directory is deliberately ignored, because the open below reports
    // it.
    if (const auto parent = path.parent_path(); !parent.empty()) {
        std::error_code ec;  // a failure shows in the open below
        std::filesystem::create_directories(parent, ec);
    }
    std::unique_ptr<SQLite::Database> conn;
    try {
        conn = std::make_unique<SQLite::Database>(path.string(), kOpenFlags);
    } catch (const std::exception& e) {
        return std::unexpected(error_of(e).context(context));
    }
    // SQLite falls back to read-only when the file cannot be written; an outbox that cannot
    // store anything would otherwise open fine and lose every item.
    if (sqlite3_db_readonly(conn->getHandle(), "main") == 1)
        return std::unexpected(Error(context, {"the database file is read-only"}));
    // The in-memory variant shares this configuration step and skips the directory and read-only
    // checks.
    return from_conn(std::move(conn), max_events, max_samples);
}

Result<std::shared_ptr<SqliteBuffer>> SqliteBuffer::open_in_memory(std::size_t max_events,
                                                                   std::size_t max_samples) {
    std::unique_ptr<SQLite::Database> conn;
    try {
        conn = std::make_unique<SQLite::Database>(":memory:", kOpenFlags);
    } catch (const std::exception& e) {
        return std::unexpected(error_of(e));
    }
    return from_conn(std::move(conn), max_events, max_samples);
}

Result<std::shared_ptr<SqliteBuffer>> SqliteBuffer::from_conn(
    std::unique_ptr<SQLite::Database> conn, std::size_t max_events, std::size_t max_samples) {
    if (!conn) return std::unexpected(Error("creating outbox table", {"no database connection"}));
    // Waits up to 2000 ms for a lock held by another connection instead of failing at once.
    conn->setBusyTimeout(kBusyTimeoutMs);
    // An in-memory database keeps its own journal mode; both settings are best effort.
    (void)conn->tryExec("PRAGMA journal_mode = WAL");
    (void)conn->tryExec("PRAGMA synchronous = FULL");
    bound_wal(*conn);
    if (auto made = attempt([&] { conn->exec(kCreateTable); }); !made)
        return std::unexpected(std::move(made.error()).context("creating outbox table"));
    // Fails on a table that already has the column.
    (void)conn->tryExec(kAddRejectCount);
    try {
        // Prepares every statement against the table created just above. A preparation failure is
        // caught below.
        auto impl = std::make_unique<Impl>(std::move(conn), max_events, max_samples);
        return std::shared_ptr<SqliteBuffer>(new SqliteBuffer(std::move(impl)));
    } catch (const std::exception& e) {
        return std::unexpected(error_of(e).context("creating outbox table"));
    }
}

Result<void> SqliteBuffer::enqueue(BufferedItem item) {
    std::string payload;
    try {
        // Serialised before taking the lock, which keeps the locked section short. created_at is
        // computed outside the lock for the same reason.
        payload = json::write_compact(item.payload);
    } catch (const std::exception& e) {
        return std::unexpected(error_of(e).context("serialize payload"));
    }
    const std::string created_at = ambrix_core::rfc3339::format(std::chrono::system_clock::now());

    Impl& d = *impl_;
    std::lock_guard lk(d.mtx);

    auto insert_row = [&] {
        // INSERT OR IGNORE stores nothing for a key already in the outbox, and reports no error.
        Use st(d.insert);
        st->bind(1, item.idempotency_key);
        st->bind(2, static_cast<std::int64_t>(item.kind));
        bind_optional(*st, 3, item.device_uid);
        bind_optional(*st, 4, item.ts_device);
        st->bind(5, payload);
        st->bind(6, created_at);
        st->exec();
    };

    // A snapshot replaces the earlier snapshot rows of the same device. With no device_uid, the
    // bound NULL matches no row, because = NULL is never true in SQL, so nothing is removed.
    if (item.kind == model::item_kind::snapshot) {
        // The previous snapshot goes only if the new one is stored: one transaction.
        const char* failed_step = "coalesce snapshot";
        auto done = d.in_transaction([&] {
            {
                Use st(d.coalesce);
                st->bind(1, static_cast<std::int64_t>(item.kind));
                bind_optional(*st, 2, item.device_uid);
                st->exec();
            }
            failed_step = "insert outbox row";
            insert_row();
        });
        if (!done) return std::unexpected(std::move(done.error()).context(failed_step));
        return {};
    }

    // Outside any transaction the insert commits at once, before trimming or eviction runs.
    if (auto done = attempt(insert_row); !done)
        return std::unexpected(std::move(done.error()).context("insert outbox row"));

    // Keeps only the newest max_samples samples by seq. For example, with a cap of 3 and samples
    // at seq 1 to 4, only seq 1 is deleted.
    if (item.kind == model::item_kind::sample) {
        auto done = attempt([&] {
            Use st(d.trim_samples);
            st->bind(1, static_cast<std::int64_t>(item.kind));
            st->bind(2, as_limit(d.max_samples));
            st->exec();
        });
        if (!done) return std::unexpected(std::move(done.error()).context("trim samples"));
    } else if (item.kind == model::item_kind::event) {
        std::int64_t count = 0;
        auto counted = attempt([&] {
            Use st(d.count_kind);
            st->bind(1, static_cast<std::int64_t>(item.kind));
            if (st->executeStep()) count = st->getColumn(0).getInt64();
        });
        if (!counted) return counted;
        const auto cap = as_limit(d.max_events);
        if (count > cap) {
            int dropped = 0;
            auto evicted = attempt([&] {
                Use st(d.evict_oldest);
                st->bind(1, static_cast<std::int64_t>(item.kind));
                st->bind(2, count - cap);
                // exec returns the number of rows deleted, which goes into the log line.
                dropped = st->exec();
            });
            if (!evicted) return evicted;
            log::warn(kLogTarget, "event buffer cap exceeded; dropped oldest events",
                      {{"dropped", dropped}, {"cap", d.max_events}});
        }
    }
    return {};
}

Result<std::vector<BufferedItem>> SqliteBuffer::peek_batch(std::size_t n) {
    Impl& d = *impl_;
    std::lock_guard lk(d.mtx);
    std::vector<BufferedItem> out;
    auto read = attempt([&] {
        Use st(d.peek);
        st->bind(1, as_limit(n));
        while (st->executeStep()) {
            BufferedItem item;
            // The payload text is read first. It is parsed after the other columns are taken.
            const std::string text = st->getColumn(4).getString();
            item.idempotency_key = st->getColumn(0).getString();
            // Keeps only the low byte of the stored kind. For example, 257 reads as 1.
            item.kind = static_cast<std::uint8_t>(st->getColumn(1).getInt64() & 0xff);
            if (auto c = st->getColumn(2); !c.isNull()) item.device_uid = c.getString();
            if (auto c = st->getColumn(3); !c.isNull()) item.ts_device = c.getString();
            auto parsed = json::parse(text);
            // Text that fails to parse leaves payload default-constructed, and the row is still
            // returned rather than skipped.
            if (parsed) item.payload = std::move(*parsed);
            out.push_back(std::move(item));
        }
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return out;
}

Result<void> SqliteBuffer::remove(const std::vector<std::string>& keys) {
    // An empty key list returns at once, without touching the lock or the database.
    if (keys.empty()) return {};
    Impl& d = *impl_;
    std::lock_guard lk(d.mtx);
    // A key with no row deletes nothing and is not an error. All deletions commit together or not
    // at all.
    auto done = d.in_transaction([&] {
        for (const auto& key : keys) {
            Use st(d.remove_key);
            st->bind(1, key);
            st->exec();
        }
    });
    if (!done) return done;
    // A drained outbox gives its log back to the filesystem; best effort, as the removal
    // itself is committed.
    (void)attempt([&] {
        bool empty = false;
        {
            Use st(d.any_row);
            empty = !st->executeStep();
        }
        if (empty) (void)d.db->tryExec(kTruncateWal);
    });
    return {};
}

Result<std::vector<std::pair<std::string, std::uint32_t>>> SqliteBuffer::record_rejects(
    const std::vector<std::string>& keys) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    // An empty key list gives an empty result, without a transaction.
    if (keys.empty()) return out;
    Impl& d = *impl_;
    std::lock_guard lk(d.mtx);
    auto done = d.in_transaction([&] {
        out.clear();
        for (const auto& key : keys) {
            {
                // For a key with no row, the UPDATE changes nothing and the SELECT finds no row,
                // so its count stays 0.
                Use st(d.add_reject);
                st->bind(1, key);
                st->exec();
            }
            std::uint32_t count = 0;
            {
                Use st(d.read_rejects);
                st->bind(1, key);
                if (st->executeStep())
                    count = static_cast<std::uint32_t>(st->getColumn(0).getInt64());
            }
            out.emplace_back(key, count);
        }
    });
    // On failure every increment is rolled back, and no counts are returned.
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
}

Result<std::uint64_t> SqliteBuffer::depth() {
    Impl& d = *impl_;
    std::lock_guard lk(d.mtx);
    std::int64_t count = 0;
    auto done = attempt([&] {
        Use st(d.count_all);
        // Counts rows of every kind. COUNT(*) is never negative, which keeps the unsigned cast
        // below exact.
        if (st->executeStep()) count = st->getColumn(0).getInt64();
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return static_cast<std::uint64_t>(count);
}

}  // namespace ambrix_agent::buffer::sqlite
