// The cloud failing for hundreds of ticks, then recovering, against the whole service
// in-process (run_agent on a multi-threaded io_context, enrolled, mock source, a file outbox
// that starts with a backlog). The real binary cannot be used here: the cloud's shortest
// heartbeat interval is one whole second, so hundreds of ticks would take many minutes; in
// process one cloud second is shortened to a few milliseconds.
//
// Every ingest call fails, in turn with 5xx, 401, time-outs, connection resets, truncated,
// malformed and wrong-typed bodies, and so do heartbeats, device re-syncs and command fetches.
// The drains follow the back-off table (ticks 1, 2, 4, 8, 14, then every 6th), heap use stays
// flat between a settled point and the end of the outage, and after recovery every row reaches
// the cloud, and reaches it again only in a batch resent after a call the agent saw fail: on a
// loaded machine an answer can come after the agent's request limit, and the cloud then holds
// rows the agent sends once more (their idempotency keys make that harmless). A row sent again
// after the agent had its answer would be a fault.

#include <malloc.h>
#include <spdlog/sinks/base_sink.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ambrix_core/json/value.hpp"
#include "ambrix_core/log.hpp"
#include "ambrix_core/rfc3339.hpp"
#include "ambrix_core/runtime/cancel.hpp"
#include "ambrix_core/ulid.hpp"
#include "buffer/sqlite.hpp"
#include "cloud/test_cloud.hpp"
#include "config/config.hpp"
#include "identity/identity.hpp"
#include "shipper/service.hpp"
#include "shutdown/halt.hpp"

extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = ambrix_core::log;
using namespace ambrix_agent;
using ambrix_test::Endpoint;
using ambrix_test::Script;
using ambrix_test::TestCloud;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr std::size_t kBacklog = 1500;
constexpr std::size_t kSettledTick = 120;  // first heap reading, once caches have filled
constexpr std::size_t kOutageTicks = 420;
// Heap growth allowed between the settled point and the end of the outage: far above the noise
// of caches, far below what keeping one failed batch or request per drain or tick would cost.
constexpr std::size_t kHeapSlack = 512 * 1024;

// Bytes the program holds on the heap (the sanitizer's allocator when it runs, else glibc's).
std::size_t heap_in_use() {
    if (__sanitizer_get_current_allocated_bytes != nullptr)
        return __sanitizer_get_current_allocated_bytes();
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Counts the agent's failed ingest calls once armed, and keeps no line: the heap stays flat.
class FailedDrains final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::atomic<bool> armed{false};
    std::atomic<std::size_t> count{0};

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view text(msg.payload.data(), msg.payload.size());
        if (armed && text.find("drain ingest failed") != std::string_view::npos) ++count;
    }
    void flush_() override {}
};

class RefusingHalt final : public shutdown::halt::Halt {
  public:
    std::expected<void, std::string> power_off(std::string_view) override {
        return std::unexpected(std::string("not armed"));
    }
};

shipper::ServiceTimings outage_timings() {
    shipper::ServiceTimings t;
    t.sampling.not_enrolled_interval = 40ms;
    t.sampling.min_interval = 20ms;
    t.sampling.max_interval = 40ms;
    t.sampling.watch_period = 20ms;
    t.sampling.device_limit = 500ms;
    t.cloud.default_interval = 40ms;
    t.cloud.cloud_second = 10ms;  // the cloud's 1 s heartbeat interval
    t.cloud.startup_retry = 20ms;
    t.cloud.startup_retry_max = 200ms;
    t.cloud.command_limit = 300ms;
    t.http.request = 150ms;
    t.http.connect = 150ms;
    return t;
}

// Every way the cloud fails; each scripted endpoint goes through them in turn.
std::vector<Script> faults() {
    return {
        Script{.status = 500},
        Script{.status = 503, .body = "busy"},
        Script{.status = 401, .body = R"({"error":"invalid_token"})"},
        Script{.status = 200, .body = "{}", .delay = 300ms},  // beyond the request limit
        Script{.drop = true},
        Script{.status = 200,
               .body = R"({"server_time":"2026-01-01T00:00:00Z","results":[]})",
               .truncate_at = 12},
        Script{.status = 200, .body = R"({"server_time": nope)"},
        Script{.status = 200, .body = "<html>captive portal</html>", .content_type = "text/html"},
        Script{.status = 200, .body = R"({"unexpected":[1,2,3]})"},
    };
}

void script_outage(TestCloud& cloud, Endpoint endpoint, std::size_t count, std::size_t offset) {
    const auto list = faults();
    for (std::size_t i = 0; i < count; ++i)
        cloud.script(endpoint, list[(i + offset) % list.size()]);
}

class LongOutage : public ::testing::Test {
  protected:
    void SetUp() override {
        // A memory file system where there is one: the backlog is written row by row, each
        // with its fsync.
        const fs::path base =
            fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        dir_ = base / ("ambrix-outage-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        cloud.add_agent({"agent-1", "client-1", "secret-1"});
        ambrix_test::CloudConfig cc = cloud.config();
        cc.heartbeat_interval_s = 1;
        cloud.set_config(cc);
        cfg.cloud_url = cloud.base_url();
        cfg.identity_path = dir_ / "identity.json";
        cfg.buffer_path = dir_ / "buffer.db";
        cfg.source = config::SourceKind::Mock;
        cfg.ipc_enabled = false;
        cfg.max_events = 100000;
        ASSERT_TRUE(
            identity::Identity({"agent-1", "client-1", "secret-1"}).save(cfg.identity_path));
        std::ofstream(dir_ / "config.json") << shipper::config_text(cfg);
        // Warnings go through the whole logging path to a sink that keeps nothing.
        log::set_sinks({failed_drains});
    }
    void TearDown() override {
        log::set_sinks({log::make_stderr_sink(false)});
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::set<std::string> fill_backlog() {
        std::set<std::string> keys;
        auto opened = buffer::sqlite::SqliteBuffer::open(*cfg.buffer_path, 100000, 1000);
        EXPECT_TRUE(opened);
        if (!opened) return keys;
        std::shared_ptr<buffer::Buffer> box = *opened;
        const std::string now = ambrix_core::rfc3339::format(std::chrono::system_clock::now());
        for (std::size_t i = 0; i < kBacklog; ++i) {
            model::IngestItem item;
            item.kind = model::item_kind::event;
            item.idempotency_key = ambrix_core::ulid::generate();
            item.device_uid = "mock-online";
            item.ts_device = now;
            item.type = 1;
            item.severity = 2;
            keys.insert(item.idempotency_key);
            buffer::enqueue_into(box, std::move(item));
        }
        EXPECT_EQ(*box->depth(), kBacklog);
        return keys;
    }

    TestCloud cloud;
    config::AgentConfig cfg;
    fs::path dir_;
    std::shared_ptr<FailedDrains> failed_drains = std::make_shared<FailedDrains>();
};

TEST_F(LongOutage, HundredsOfFailingTicksThenEveryRowOnceWithFlatMemory) {
    const std::set<std::string> backlog = fill_backlog();
    ASSERT_EQ(backlog.size(), kBacklog);
    // Every drain fails from the first tick on.
    script_outage(cloud, Endpoint::ingest, 200, 0);

    asio::io_context io;
    asio::thread_pool pool(4);
    ambrix_core::runtime::CancelToken root;
    shipper::ServiceEnv env{.blocking_pool = pool};
    env.timings = outage_timings();
    env.halt = [] { return std::make_shared<RefusingHalt>(); };
    env.start_endpoint = [](const config::AgentConfig&,
                            std::shared_ptr<ipc_server::backend::SharedState>,
                            ambrix_core::runtime::CancelToken) {};
    auto service = shipper::run_agent(cfg, dir_ / "config.json", root, std::move(env));
    auto done = asio::co_spawn(io, std::move(service), asio::use_future);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
    // Stops the service however the test ends; the threads then run out of work.
    bool stopped = false;
    auto stop = [&]() -> ambrix_core::Result<void> {
        stopped = true;
        root.cancel();
        ambrix_core::Result<void> r = std::unexpected(ambrix_core::Error("run_agent did not end"));
        if (done.wait_for(30s) == std::future_status::ready)
            r = done.get();
        else
            io.stop();
        for (auto& t : threads) t.join();
        pool.join();
        return r;
    };
    struct Guard {
        std::function<void()> f;
        ~Guard() { f(); }
    } guard{[&] {
        if (!stopped) (void)stop();
    }};

    // Tick numbers (heartbeats so far) of the ingest calls; the log is taken as it grows so
    // that it does not weigh on the heap readings.
    std::size_t heartbeats = 0;
    std::vector<std::size_t> ingest_ticks;
    bool outage_scripted = false;
    // After the recovery: how often each key was sent, and the batches that sent a key again.
    bool recovered = false;
    std::map<std::string, std::size_t> sent;
    std::size_t resending_batches = 0;
    auto take = [&] {
        for (const auto& r : cloud.take_requests()) {
            if (r.endpoint == Endpoint::heartbeat) ++heartbeats;
            if (r.endpoint != Endpoint::ingest) continue;
            ingest_ticks.push_back(heartbeats);
            if (!recovered) continue;
            const auto batch = ambrix_core::json::parse(r.body);
            const auto* items = batch ? batch->find("items") : nullptr;
            if (items == nullptr || items->as_array() == nullptr) continue;
            bool again = false;
            for (const auto& item : *items->as_array()) {
                const auto* key = item.find("idempotency_key");
                if (key != nullptr && key->as_string() != nullptr)
                    again = ++sent[*key->as_string()] > 1 || again;
            }
            if (again) ++resending_batches;
        }
        if (!outage_scripted && heartbeats > 0) {
            // The start-up went through; now everything else fails too.
            script_outage(cloud, Endpoint::heartbeat, 2 * kOutageTicks, 1);
            script_outage(cloud, Endpoint::devices, 100, 2);
            script_outage(cloud, Endpoint::commands, 100, 3);
            outage_scripted = true;
        }
    };
    auto until_tick = [&](std::size_t tick, std::chrono::seconds limit) {
        const auto deadline = Steady::now() + limit;
        while (heartbeats < tick && Steady::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            take();
        }
        return heartbeats >= tick;
    };

    const auto started = Steady::now();
    ASSERT_TRUE(until_tick(kSettledTick, 60s)) << heartbeats << " ticks";
    const std::size_t settled = heap_in_use();
    const bool reached = until_tick(kOutageTicks, 120s);
    const std::size_t outage_end = heap_in_use();
    const std::size_t outage_ticks = heartbeats;
    EXPECT_TRUE(reached) << heartbeats << " ticks";
    EXPECT_TRUE(cloud.ingested().empty());

    take();
    recovered = true;
    failed_drains->armed = true;
    cloud.clear_scripts();
    const auto deadline = Steady::now() + 60s;
    auto delivered = [&] {
        const auto seen = cloud.ingested();
        for (const auto& key : backlog)
            if (seen.count(key) == 0) return false;
        return true;
    };
    while (!delivered() && Steady::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        take();
    }
    // The cloud has the last batch; the next tick's heartbeat shows the agent has its answer
    // too and has taken the batch off the outbox.
    (void)until_tick(heartbeats + 1, 10s);
    auto result = stop();
    EXPECT_TRUE(result) << result.error().to_string();
    take();

    // Every row at least once: the backlog and every snapshot the passes queued. A row the cloud
    // took more than once came in a batch sent again, and each such batch followed a call the
    // agent saw fail; without a failure, every row went exactly once.
    const auto seen = cloud.ingested();
    for (const auto& key : backlog) EXPECT_GE(seen.count(key) ? seen.at(key) : 0u, 1u) << key;
    const std::size_t failures = failed_drains->count;
    EXPECT_LE(resending_batches, failures)
        << "a batch was sent again although the agent had the cloud's answer to it";
    std::size_t twice = 0;
    for (const auto& [key, n] : seen) {
        if (n > 1) ++twice;
        if (failures == 0) {
            EXPECT_EQ(n, 1u) << key;
        }
    }
    auto left = buffer::sqlite::SqliteBuffer::open(*cfg.buffer_path, 100000, 1000);
    ASSERT_TRUE(left);
    EXPECT_LE(*(*left)->depth(), 2u);  // at most the latest snapshot of each mock device

    // The back-off: during the outage a drain ran at ticks 1, 2, 4, 8, 14 and then every 6th.
    std::vector<std::size_t> expected;
    for (std::size_t t = 1, gap = 1; t <= outage_ticks;
         t += gap, gap = std::min<std::size_t>(gap * 2, 6))
        expected.push_back(t);
    std::vector<std::size_t> during;
    for (auto t : ingest_ticks)
        if (t <= outage_ticks - 1) during.push_back(t);  // the last ones may follow the recovery
    expected.resize(std::min(expected.size(), during.size()));
    EXPECT_EQ(during, expected);
    EXPECT_GE(during.size(), outage_ticks / 6);

    const auto growth = static_cast<long long>(outage_end) - static_cast<long long>(settled);
    EXPECT_LT(growth, static_cast<long long>(kHeapSlack))
        << "heap " << settled << " bytes at tick " << kSettledTick << ", " << outage_end
        << " at tick " << outage_ticks;
    std::cout
        << outage_ticks << " failing ticks with " << during.size() << " failed drains in "
        << std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - started).count()
        << " ms; heap " << settled << " bytes at tick " << kSettledTick << ", " << outage_end
        << " at the end of the outage (" << growth << "); " << seen.size() << " items delivered, "
        << twice << " of them again in " << resending_batches << " batches resent after "
        << failures << " failed calls\n";
}

}  // namespace
