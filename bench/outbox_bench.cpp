// The SQLite outbox against raw SQLite on the same file system, in the same run.
//
//   Enqueue/raw_insert      one prepared INSERT per transaction (WAL, synchronous FULL)
//   Enqueue/snapshot        outbox snapshots of 4 devices (each replaces its predecessor)
//   Enqueue/event           outbox events below the event cap
//   Enqueue/event_pooled    the same events handed to the outbox pool, as the sampling task
//                           does, each waited for until it is stored
//   PeekRemove/<backlog>    peek_batch(100) + remove of those 100 on a backlog of that size
//
//   WalBurst                2000 events in a row with no drain: the largest write-ahead log seen
//
// At the end the program prints the outbox/raw rate ratios (goal: at least 0.8) and the cost
// of a batch on the largest backlog relative to the smallest (goal: about 1, flat), each from
// the medians of the repetitions. A disk shared with other work answers fsyncs at a rate that
// drifts over seconds, so unless told otherwise the program runs 9 repetitions of each
// benchmark in random order, and the raw inserts and the outbox meet the same moments. Each
// repetition of an enqueue benchmark starts on a fresh file and writes the same 200 rows.
// Files go to $TMPDIR (default /tmp); point it at the disk the agent uses to measure that one.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ambrix_core/runtime/pools.hpp"
#include "buffer/pooled.hpp"
#include "buffer/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = ambrix_core::json;
using ambrix_agent::buffer::BufferedItem;
using ambrix_agent::buffer::sqlite::SqliteBuffer;

// A snapshot payload of the usual size (~300 bytes of metrics).
json::Value metrics_payload(unsigned n) {
    json::Value m = json::Value::object();
    m.set("battery_charge", 97.0);
    m.set("battery_runtime_s", 1840u + n % 7);
    m.set("battery_voltage", 27.1);
    m.set("input_frequency", 50.0);
    m.set("input_voltage", 231.5);
    m.set("load_pct", 23.0);
    m.set("output_frequency", 50.0);
    m.set("output_voltage", 230.0);
    m.set("status_flags", 17u);
    m.set("temperature", 31.5);
    json::Value item = json::Value::object();
    item.set("device_uid", "usb:0764:0501:ABC123456");
    item.set("idempotency_key", "01HZX4N8Q0K3V6T9W2Y5B8D1F" + std::to_string(n % 10));
    item.set("kind", 1u);
    item.set("metrics", std::move(m));
    item.set("ts_device", "2024-05-01T12:00:00Z");
    return item;
}

class BenchDir {
  public:
    BenchDir() {
        std::string templ = (fs::temp_directory_path() / "ambrix-outbox-bench-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) std::abort();
        path_ = templ;
    }
    ~BenchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path operator/(const char* name) const { return path_ / name; }

  private:
    fs::path path_;
};

std::uint64_t fs_bytes(const fs::path& p) {
    struct statvfs st {};
    return ::statvfs(p.c_str(), &st) == 0 ? std::uint64_t{st.f_blocks} * st.f_frsize : 0;
}

void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::abort();
    }
}

constexpr const char* kTable =
    "CREATE TABLE IF NOT EXISTS outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT, idempotency_key "
    "TEXT UNIQUE NOT NULL, kind INTEGER NOT NULL, device_uid TEXT, ts_device TEXT, payload TEXT "
    "NOT NULL, created_at TEXT NOT NULL, reject_count INTEGER NOT NULL DEFAULT 0)";

// Rows per repetition of the enqueue benchmarks.
constexpr int kEnqueues = 200;

void BM_RawInsert(benchmark::State& state) {
    BenchDir dir;
    sqlite3* db = nullptr;
    check(sqlite3_open((dir / "raw.db").c_str(), &db), db, "open");
    check(sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr), db, "wal");
    check(sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr), db, "sync");
    check(sqlite3_exec(db, kTable, nullptr, nullptr, nullptr), db, "table");
    sqlite3_stmt* begin = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* commit = nullptr;
    check(sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr), db, "prepare");
    check(sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr), db, "prepare");
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO outbox (idempotency_key, kind, device_uid, ts_device, "
                             "payload, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                             -1, &insert, nullptr),
          db, "prepare");
    const std::string payload = json::write_compact(metrics_payload(0));
    unsigned n = 0;
    for (auto _ : state) {
        const std::string key = "raw-" + std::to_string(n++);
        check(sqlite3_step(begin), db, "begin");
        sqlite3_reset(begin);
        sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 2, 1);
        sqlite3_bind_text(insert, 3, "usb:0764:0501:ABC123456", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, "2024-05-01T12:00:00Z", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 5, payload.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 6, "2024-05-01T12:00:00Z", -1, SQLITE_STATIC);
        check(sqlite3_step(insert), db, "insert");
        sqlite3_reset(insert);
        check(sqlite3_step(commit), db, "commit");
        sqlite3_reset(commit);
    }
    sqlite3_finalize(begin);
    sqlite3_finalize(insert);
    sqlite3_finalize(commit);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawInsert)->Name("Enqueue/raw_insert")->Iterations(kEnqueues)->UseRealTime();

void enqueue_bench(benchmark::State& state, std::uint8_t kind) {
    BenchDir dir;
    auto buf = SqliteBuffer::open(dir / "outbox.db", 1000000, 1000000);
    if (!buf) std::abort();
    const auto payload = metrics_payload(0);
    unsigned n = 0;
    for (auto _ : state) {
        BufferedItem item{.idempotency_key = "k-" + std::to_string(n),
                          .kind = kind,
                          .device_uid = "ups-" + std::to_string(n % 4),
                          .ts_device = "2024-05-01T12:00:00Z",
                          .payload = payload};
        ++n;
        if (!(*buf)->enqueue(std::move(item))) std::abort();
    }
    state.SetItemsProcessed(state.iterations());
}
void BM_EnqueueSnapshot(benchmark::State& state) {
    enqueue_bench(state, 1);
}
void BM_EnqueueEvent(benchmark::State& state) {
    enqueue_bench(state, 2);
}
BENCHMARK(BM_EnqueueSnapshot)->Name("Enqueue/snapshot")->Iterations(kEnqueues)->UseRealTime();
BENCHMARK(BM_EnqueueEvent)->Name("Enqueue/event")->Iterations(kEnqueues)->UseRealTime();

// Tells the waiting bench thread when each write handed to the pool is stored.
class Stored final : public ambrix_agent::buffer::Buffer {
  public:
    explicit Stored(std::shared_ptr<Buffer> inner) : inner_(std::move(inner)) {}
    ambrix_core::Result<void> enqueue(BufferedItem item) override {
        auto r = inner_->enqueue(std::move(item));
        if (!r) std::abort();
        {
            std::lock_guard lk(mtx_);
            ++stored_;
        }
        cv_.notify_one();
        return r;
    }
    void wait_for(std::uint64_t n) {
        std::unique_lock lk(mtx_);
        cv_.wait(lk, [&] { return stored_ >= n; });
    }
    ambrix_core::Result<std::vector<BufferedItem>> peek_batch(std::size_t n) override {
        return inner_->peek_batch(n);
    }
    ambrix_core::Result<void> remove(const std::vector<std::string>& keys) override {
        return inner_->remove(keys);
    }
    ambrix_core::Result<std::vector<std::pair<std::string, std::uint32_t>>> record_rejects(
        const std::vector<std::string>& keys) override {
        return inner_->record_rejects(keys);
    }
    ambrix_core::Result<std::uint64_t> depth() override { return inner_->depth(); }

  private:
    std::shared_ptr<Buffer> inner_;
    std::mutex mtx_;
    std::condition_variable cv_;
    std::uint64_t stored_ = 0;
};

void BM_EnqueueEventPooled(benchmark::State& state) {
    BenchDir dir;
    auto buf = SqliteBuffer::open(dir / "outbox.db", 1000000, 1000000);
    if (!buf) std::abort();
    auto stored = std::make_shared<Stored>(*buf);
    auto pools = std::make_shared<ambrix_core::runtime::WorkPools>();
    auto pooled = ambrix_agent::buffer::writes_on_pool(stored, pools);
    const auto payload = metrics_payload(0);
    std::uint64_t n = 0;
    for (auto _ : state) {
        BufferedItem item{.idempotency_key = "p-" + std::to_string(n),
                          .kind = 2,
                          .device_uid = "ups-" + std::to_string(n % 4),
                          .ts_device = "2024-05-01T12:00:00Z",
                          .payload = payload};
        (void)pooled->enqueue(std::move(item));
        stored->wait_for(++n);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnqueueEventPooled)
    ->Name("Enqueue/event_pooled")
    ->Iterations(kEnqueues)
    ->UseRealTime();

// A second connection that adds event rows in one transaction per call.
class Filler {
  public:
    explicit Filler(const fs::path& path) {
        check(sqlite3_open(path.c_str(), &db_), db_, "open");
        check(sqlite3_exec(db_, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr), db_,
              "wal");
        check(sqlite3_exec(db_, kTable, nullptr, nullptr, nullptr), db_, "table");
        check(sqlite3_prepare_v2(db_,
                                 "INSERT INTO outbox (idempotency_key, kind, device_uid, "
                                 "ts_device, payload, created_at) VALUES (?1, 2, 'ups-1', "
                                 "'2024-05-01T12:00:00Z', '{\"from\":1,\"to\":2}', "
                                 "'2024-05-01T12:00:00Z')",
                                 -1, &insert_, nullptr),
              db_, "prepare");
    }
    ~Filler() {
        sqlite3_finalize(insert_);
        sqlite3_close(db_);
    }
    void add(std::size_t first, std::size_t rows) {
        check(sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr), db_, "begin");
        for (std::size_t i = first; i < first + rows; ++i) {
            // Zero-padded, so the keys sort by age as the producers' ULIDs do.
            char key[32];
            std::snprintf(key, sizeof key, "b-%012zu", i);
            sqlite3_bind_text(insert_, 1, key, -1, SQLITE_TRANSIENT);
            check(sqlite3_step(insert_), db_, "insert");
            sqlite3_reset(insert_);
        }
        check(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), db_, "commit");
    }

  private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
};

// One backlog per size, built once and kept at its size by every run: repetitions and the
// runs that find the iteration count need not insert a million rows each.
struct Backlog {
    BenchDir dir;
    fs::path path = dir / "backlog.db";
    Filler filler{path};
    std::size_t next = 0;
};

Backlog& backlog_of(std::size_t rows) {
    static std::map<std::size_t, std::unique_ptr<Backlog>> made;
    auto& b = made[rows];
    if (!b) {
        b = std::make_unique<Backlog>();
        b->filler.add(0, rows);
        b->next = rows;
    }
    return *b;
}

void BM_PeekRemove(benchmark::State& state) {
    const auto backlog = static_cast<std::size_t>(state.range(0));
    Backlog& b = backlog_of(backlog);
    Filler& filler = b.filler;
    auto buf = SqliteBuffer::open(b.path, backlog * 2, 10);
    if (!buf) std::abort();
    std::size_t& next = b.next;
    for (auto _ : state) {
        auto rows = (*buf)->peek_batch(100);
        if (!rows || rows->size() != 100) std::abort();
        std::vector<std::string> keys;
        keys.reserve(rows->size());
        for (auto& r : *rows) keys.push_back(std::move(r.idempotency_key));
        if (!(*buf)->remove(keys)) std::abort();
        // Keep the backlog at its size, outside the measured time.
        state.PauseTiming();
        filler.add(next, 100);
        next += 100;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_PeekRemove)->Name("PeekRemove")->Arg(10000)->Arg(1000000)->UseRealTime();

// A burst of events with no drain, the write-ahead log's size read after each: the bound it is
// kept to, measured.
void BM_WalBurst(benchmark::State& state) {
    BenchDir dir;
    const auto path = dir / "burst.db";
    auto buf = SqliteBuffer::open(path, 1000000, 10);
    if (!buf) std::abort();
    const auto payload = metrics_payload(0);
    const std::string wal = path.string() + "-wal";
    std::uintmax_t largest = 0;
    unsigned n = 0;
    for (auto _ : state) {
        BufferedItem item{.idempotency_key = "w-" + std::to_string(n++),
                          .kind = 2,
                          .device_uid = "ups-1",
                          .ts_device = "2024-05-01T12:00:00Z",
                          .payload = payload};
        if (!(*buf)->enqueue(std::move(item))) std::abort();
        std::error_code ec;
        if (const auto size = fs::file_size(wal, ec); !ec) largest = std::max(largest, size);
    }
    state.counters["wal_max_KiB"] = static_cast<double>(largest) / 1024;
    state.counters["checkpoint_KiB"] =
        static_cast<double>(
            ambrix_agent::buffer::sqlite::wal_checkpoint_bytes(fs_bytes(dir / "burst.db"))) /
        1024;
}
BENCHMARK(BM_WalBurst)->Name("WalBurst")->Iterations(2000)->Repetitions(1)->UseRealTime();

// Prints the runs as usual, then the ratios the goals are stated in, from the median of each
// benchmark's repetitions.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            seconds_[r.benchmark_name()].push_back(r.GetAdjustedRealTime());
            for (const auto& [name, counter] : r.counters) counters_[name] = counter.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto median = [&](const char* name) {
            auto it = seconds_.find(name);
            if (it == seconds_.end() || it->second.empty()) return -1.0;
            auto v = it->second;
            std::sort(v.begin(), v.end());
            return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
        };
        const auto ratio = [&](const char* a, const char* b) {
            const double x = median(a), y = median(b);
            if (x <= 0 || y <= 0) return -1.0;
            return y / x;
        };
        const auto show = [](const char* what, double value, const char* goal) {
            if (value > 0)
                std::printf("%s %.2f (goal %s)\n", what, value, goal);
            else
                std::printf("%s not measured in this run\n", what);
        };
        std::printf("\n");
        show("outbox/raw rate, snapshots:",
             ratio("Enqueue/snapshot/iterations:200/real_time",
                   "Enqueue/raw_insert/iterations:200/real_time"),
             ">= 0.8");
        show("outbox/raw rate, events:   ",
             ratio("Enqueue/event/iterations:200/real_time",
                   "Enqueue/raw_insert/iterations:200/real_time"),
             ">= 0.8");
        show("outbox/raw rate, events through the outbox pool:",
             ratio("Enqueue/event_pooled/iterations:200/real_time",
                   "Enqueue/raw_insert/iterations:200/real_time"),
             ">= 0.8");
        show("batch cost, 1,000,000 vs 10,000 rows:",
             ratio("PeekRemove/10000/real_time", "PeekRemove/1000000/real_time"), "about 1");
        if (auto it = counters_.find("wal_max_KiB"); it != counters_.end())
            std::printf(
                "largest write-ahead log in a burst of 2000 events: %.0f KiB (checkpoint at %.0f "
                "KiB, cut back to %.0f KiB when it starts over)\n",
                it->second, counters_["checkpoint_KiB"], 2 * counters_["checkpoint_KiB"]);
    }

  private:
    std::map<std::string, std::vector<double>> seconds_;
    std::map<std::string, double> counters_;
};

}  // namespace

int main(int argc, char** argv) {
    // Defaults that flags on the command line, parsed after them, override.
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=9";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, {repetitions.data(), interleave.data()});
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
