// kill -9 of the real agent (`run`, mock source, enrolled against the loopback test cloud) at
// random moments of enqueue and drain, many rounds over one outbox. The outbox starts full and
// is topped up between rounds; a local client keeps sending UPS commands, each of which ends the
// cloud loop's wait, adds an audit event and starts a tick (heartbeat and a drain of up to 100
// rows), so rows are written and shipped many times a second although the cloud's shortest
// heartbeat interval is one second.
//
// After every kill the outbox file passes integrity_check and every row known to have been
// committed is still in it, was accepted by the cloud, or (a snapshot) was replaced by a newer
// snapshot of its device. Every command answered "ok" left its audit event. At the end one
// undisturbed run delivers everything, and the cloud never saw an item twice except the one
// batch that was in flight when a process died, resent under the same key with the same body.
//
// AMBRIX_RELIABILITY_ROUNDS sets the number of rounds (default 100), AMBRIX_RELIABILITY_SEED
// the random seed (printed on every run).

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "agent_process.hpp"
#include "ambrix_core/json/codec.hpp"
#include "ambrix_core/json/value.hpp"
#include "ambrix_core/rfc3339.hpp"
#include "ambrix_core/ulid.hpp"
#include "buffer/sqlite.hpp"
#include "cloud/test_cloud.hpp"
#include "identity/identity.hpp"
#include "model/model.hpp"

namespace {

namespace json = ambrix_core::json;
using namespace reliability;
using namespace ambrix_agent;
using ambrix_test::Endpoint;
using ambrix_test::TestCloud;
using Steady = std::chrono::steady_clock;

constexpr const char* kConfig = "/etc/ambrix/config.json";
constexpr const char* kBuffer = "/etc/ambrix/buffer.db";
constexpr const char* kOutput = "/var/log/ambrix/agent-output.txt";
constexpr const char* kCommandDevice = "mock-online";

constexpr std::size_t kInitialRows = 1500;
constexpr std::size_t kTopUpBelow = 300;
constexpr std::size_t kTopUpRows = 400;
// Kill moments, drawn uniformly: after the new process listens, after an ingest request
// reached the cloud, and after the first ingest request.
constexpr std::chrono::microseconds kFromStartMax = 700ms;
constexpr std::chrono::microseconds kInFlightMax = 12ms;
constexpr std::chrono::microseconds kRunningMax = 300ms;
constexpr auto kRecoveryLimit = 60s;

// The inode of the endpoint's socket file (0: none): a new one shows that a new process binds.
ino_t socket_inode() {
    struct stat st {};
    return ::stat(kSocket, &st) == 0 ? st.st_ino : 0;
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    return std::strtoull(v, nullptr, 10);
}

// What is known of one item: from the outbox or from a batch the cloud received.
struct ItemInfo {
    std::uint8_t kind = 0;
    std::string device_uid;
    std::optional<std::uint64_t> type;
    std::optional<std::int64_t> marker;  // items written by the test carry one
    std::string json;                    // the item, compact
};

ItemInfo info_of(const json::Value& item) {
    ItemInfo info;
    if (const auto* v = item.find("kind"); v && v->as_u64())
        info.kind = static_cast<std::uint8_t>(*v->as_u64());
    if (const auto* v = item.find("device_uid"); v && v->as_string())
        info.device_uid = *v->as_string();
    if (const auto* v = item.find("type"); v) info.type = v->as_u64();
    if (const auto* p = item.find("payload"); p && p->is_object()) {
        if (const auto* m = p->find("marker"); m) info.marker = m->as_i64();
    }
    info.json = json::write_compact(item);
    return info;
}

struct OutboxRow {
    std::string key;
    std::uint8_t kind = 0;
    std::optional<std::string> device_uid;
    std::string payload_text;
};

struct Outbox {
    std::string integrity;
    std::vector<OutboxRow> rows;
};

// Reads an outbox file (the database and its write-ahead log, as the dead process left them).
Outbox read_outbox(const fs::path& db_path) {
    Outbox out;
    SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
    SQLite::Statement check(db, "PRAGMA integrity_check");
    while (check.executeStep()) {
        if (!out.integrity.empty()) out.integrity += "; ";
        out.integrity += check.getColumn(0).getString();
    }
    SQLite::Statement rows(db,
                           "SELECT idempotency_key, kind, device_uid, payload FROM outbox "
                           "ORDER BY seq");
    while (rows.executeStep()) {
        OutboxRow r;
        r.key = rows.getColumn(0).getString();
        r.kind = static_cast<std::uint8_t>(rows.getColumn(1).getInt64());
        if (!rows.getColumn(2).isNull()) r.device_uid = rows.getColumn(2).getString();
        r.payload_text = rows.getColumn(3).getString();
        out.rows.push_back(std::move(r));
    }
    return out;
}

// A copy of the dead process's files, so that this check does not recover the log the next
// process is to recover itself.
Outbox read_outbox_copy() {
    const fs::path scratch = "/run/reliability-check";
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    for (const char* suffix : {"", "-wal"}) {
        const fs::path from = std::string(kBuffer) + suffix;
        if (fs::exists(from)) fs::copy_file(from, scratch / ("buffer.db" + std::string(suffix)));
    }
    return read_outbox(scratch / "buffer.db");
}

// Everything the test knows about rows and deliveries across all rounds.
class Ledger {
  public:
    // Rows known to have been committed: written by the test, or seen in the outbox.
    std::map<std::string, ItemInfo> committed;

    void add_committed(const std::string& key, ItemInfo info) {
        committed.emplace(key, std::move(info));
    }

    // Takes every request the cloud recorded since the last call.
    void absorb(TestCloud& cloud) {
        for (const auto& r : cloud.take_requests()) {
            if (r.endpoint != Endpoint::ingest) continue;
            const std::string token = r.header("Authorization").value_or("");
            const std::size_t index = ++requests_;
            last_ingest_[token] = index;
            auto batch = json::parse(r.body);
            ASSERT_TRUE(batch) << r.body;
            const auto* items = batch->find("items");
            ASSERT_TRUE(items && items->as_array()) << r.body;
            for (const auto& item : *items->as_array()) {
                const auto* key = item.find("idempotency_key");
                ASSERT_TRUE(key && key->as_string());
                ItemInfo info = info_of(item);
                if (info.kind == model::item_kind::snapshot)
                    note_snapshot(info.device_uid, *key->as_string());
                if (info.type == 12u) type12_.insert(*key->as_string());
                if (info.marker) marker_keys_[*info.marker].insert(*key->as_string());
                deliveries_[*key->as_string()].push_back({token, index, info.json});
            }
        }
    }

    bool delivered(const std::string& key) const { return deliveries_.count(key) != 0; }
    std::size_t distinct_delivered() const { return deliveries_.size(); }
    std::size_t delivered_type12() const { return type12_.size(); }

    // A snapshot replaced by a newer one of its device that is still in the outbox or reached
    // the cloud (keys are ULIDs: a later key sorts after an earlier one).
    bool superseded(const std::string& key, const ItemInfo& info,
                    const std::map<std::string, std::string>& newest_in_outbox) const {
        if (info.kind != model::item_kind::snapshot) return false;
        for (const auto* newest : {&newest_snapshot_, &newest_in_outbox}) {
            auto it = newest->find(info.device_uid);
            if (it != newest->end() && it->second > key) return true;
        }
        return false;
    }

    // Checks the rows of an outbox against everything committed before; then counts them as
    // committed too. Returns the number of kind-2 rows of type 12 (command audits) in it.
    std::size_t check_outbox(const Outbox& box, const std::string& when) {
        EXPECT_EQ(box.integrity, "ok") << when;
        std::map<std::string, ItemInfo> now;
        std::map<std::string, std::string> newest;
        std::size_t audits = 0;
        for (const auto& row : box.rows) {
            ItemInfo info;
            if (auto seen = checked_.find(row.key);
                seen != checked_.end() && seen->second.first == row.payload_text) {
                // The same bytes as a row that passed before: the same item.
                info = seen->second.second;
            } else {
                auto payload = json::parse(row.payload_text);
                EXPECT_TRUE(payload)
                    << when << ": row " << row.key << " payload " << row.payload_text;
                if (!payload) continue;
                info = info_of(*payload);
                const auto* key = payload->find("idempotency_key");
                EXPECT_TRUE(key && key->as_string() && *key->as_string() == row.key)
                    << when << ": row " << row.key << " holds " << row.payload_text;
                if (key && key->as_string() && *key->as_string() == row.key)
                    checked_.insert_or_assign(row.key, std::pair(row.payload_text, info));
            }
            EXPECT_EQ(info.kind, row.kind) << when << ": " << row.key;
            if (info.kind == model::item_kind::snapshot) {
                auto& n = newest[info.device_uid];
                if (row.key > n) n = row.key;
            }
            if (info.type == 12u && !delivered(row.key)) ++audits;
            if (auto it = committed.find(row.key); it != committed.end()) {
                EXPECT_EQ(it->second.json, info.json) << when << ": row " << row.key << " changed";
            }
            now.emplace(row.key, std::move(info));
        }
        std::size_t lost = 0;
        for (const auto& [key, info] : committed) {
            if (now.count(key) || delivered(key) || superseded(key, info, newest)) continue;
            if (++lost <= 5)
                ADD_FAILURE() << when << ": committed row lost: " << key << " " << info.json;
        }
        EXPECT_EQ(lost, 0u) << when;
        for (auto& [key, info] : now) committed.emplace(key, std::move(info));
        return audits;
    }

    // The cloud never saw an item twice but for a batch in flight when its process died: a
    // key sent again went first in the last batch of another process, with the same body.
    void check_deliveries() const {
        std::size_t resent = 0;
        for (const auto& [key, list] : deliveries_) {
            std::set<std::string> tokens;
            for (std::size_t i = 0; i < list.size(); ++i) {
                const auto& d = list[i];
                EXPECT_EQ(d.json, list.front().json) << key << " was sent with another body";
                EXPECT_TRUE(tokens.insert(d.token).second)
                    << key << " was sent twice by one process";
                if (i + 1 < list.size()) {
                    ++resent;
                    EXPECT_EQ(last_ingest_.at(d.token), d.request)
                        << key << " was sent again although its batch was not the last of its "
                        << "process";
                }
            }
        }
        for (const auto& [marker, keys] : marker_keys_)
            EXPECT_EQ(keys.size(), 1u)
                << "item " << marker << " reached the cloud under " << keys.size() << " keys";
        resent_ = resent;
    }
    std::size_t resent() const { return resent_; }

  private:
    struct Delivery {
        std::string token;
        std::size_t request;
        std::string json;
    };
    void note_snapshot(const std::string& device, const std::string& key) {
        auto& n = newest_snapshot_[device];
        if (key > n) n = key;
    }

    std::size_t requests_ = 0;
    std::map<std::string, std::size_t> last_ingest_;  // per bearer token, i.e. per process
    std::map<std::string, std::vector<Delivery>> deliveries_;
    std::map<std::string, std::string> newest_snapshot_;
    std::map<std::int64_t, std::set<std::string>> marker_keys_;
    std::set<std::string> type12_;
    // Outbox rows already parsed and checked, by key: their text and what it holds. Parsing
    // every row after every kill costs more than a second a round on a loaded machine.
    std::map<std::string, std::pair<std::string, ItemInfo>> checked_;
    mutable std::size_t resent_ = 0;
};

class CrashRestart : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = enter_private_namespace()) GTEST_SKIP() << *why;
        for (const char* dir : {"/run/ambrix", "/etc/ambrix", "/var/log/ambrix"})
            for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
        ::unsetenv("SPDLOG_LEVEL");
        ambrix_test::CloudConfig cc = cloud.config();
        cc.heartbeat_interval_s = 1;  // the shortest the cloud can ask for
        cloud.set_config(cc);
        cloud.add_agent({"agent-1", "client-1", "secret-1"});
        ASSERT_TRUE(identity::Identity({"agent-1", "client-1", "secret-1"})
                        .save("/etc/ambrix/identity.json"));
        std::ofstream(kConfig)
            << R"({"cloud_url":")" << cloud.base_url()
            << R"(","source":"mock","identity_path":"/etc/ambrix/identity.json",)"
            << R"("buffer_path":")" << kBuffer
            << R"(","max_events":1000000,"log_dir":"/var/log/ambrix"})";
    }

    // Adds `n` events to the outbox while no agent runs, through the agent's own outbox code.
    void top_up(std::size_t n) {
        auto opened = buffer::sqlite::SqliteBuffer::open(kBuffer, 1000000, 1000);
        ASSERT_TRUE(opened) << opened.error().to_string();
        std::shared_ptr<buffer::Buffer> box = *opened;
        const std::string now = ambrix_core::rfc3339::format(std::chrono::system_clock::now());
        for (std::size_t i = 0; i < n; ++i) {
            model::IngestItem item;
            item.kind = model::item_kind::event;
            item.idempotency_key = ambrix_core::ulid::generate();
            item.device_uid = kCommandDevice;
            item.ts_device = now;
            item.type = 1;
            item.severity = 2;
            json::Value payload = json::Value::object();
            payload.set("marker", static_cast<std::int64_t>(next_marker_++));
            item.payload = std::move(payload);
            auto value = json::to_value(item);
            ASSERT_TRUE(value);
            const std::string key = item.idempotency_key;
            ASSERT_TRUE(box->enqueue({key, item.kind, item.device_uid, item.ts_device, *value}));
            ledger.add_committed(key, info_of(*value));
        }
    }

    std::unique_ptr<AgentProcess> start() {
        return std::make_unique<AgentProcess>(
            AMBRIX_AGENT_BIN, std::vector<std::string>{"--config", kConfig, "run"}, kOutput);
    }

    static std::string output_tail() {
        std::ifstream in(kOutput);
        std::string all((std::istreambuf_iterator<char>(in)), {});
        return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
    }

    TestCloud cloud;
    Ledger ledger;
    std::int64_t next_marker_ = 0;
};

TEST_F(CrashRestart, KillNineDuringEnqueueAndDrainLosesAndDoublesNothing) {
    const auto rounds = env_number("AMBRIX_RELIABILITY_ROUNDS", 100);
    const auto seed = env_number("AMBRIX_RELIABILITY_SEED", std::random_device{}());
    std::cout << "rounds " << rounds << ", seed " << seed
              << " (AMBRIX_RELIABILITY_ROUNDS, AMBRIX_RELIABILITY_SEED)\n";
    std::mt19937_64 rng(seed);
    const auto started = Steady::now();

    // A random duration from 0 to `max`.
    auto draw = [&rng](std::chrono::microseconds max) {
        return std::chrono::microseconds(
            std::uniform_int_distribution<std::int64_t>(0, max.count())(rng));
    };
    Steady::duration running_time{}, to_first_ingest{};
    std::uint64_t waited_for_ingest = 0;
    top_up(kInitialRows);
    std::uint64_t answered = 0, sent = 0, in_flight_kills = 0, audits_in_outbox = 0;
    for (std::uint64_t round = 0; round < rounds && !HasFatalFailure(); ++round) {
        const std::string when = "round " + std::to_string(round);
        const auto round_start = Steady::now();
        const ino_t old_socket = socket_inode();
        auto agent = start();
        CommandClient client(kCommandDevice);

        // Up to the n-th ingest request of this round reaching the cloud.
        auto until_ingests = [&](std::size_t n) {
            const bool came = cloud.wait_for_requests(Endpoint::ingest, n, 20s);
            if (came) to_first_ingest += Steady::now() - round_start, ++waited_for_ingest;
            return came;
        };
        switch (round % 3) {
            case 0: {
                // Anywhere from the moment the new process listens: opening the outbox, the
                // first pass, start-up sync. (Loading the sanitized binary alone can take
                // seconds on a busy machine; a kill before that would test nothing.)
                const auto limit = Steady::now() + 20s;
                while (Steady::now() < limit && agent->running() &&
                       (socket_inode() == 0 || socket_inode() == old_socket))
                    std::this_thread::sleep_for(1ms);
                EXPECT_NE(socket_inode(), old_socket) << when << ": the agent never listened";
                std::this_thread::sleep_for(draw(kFromStartMax));
                break;
            }
            case 1: {
                // Just after an ingest request reached the cloud: its answer, the removal of the
                // batch, the next command and its audit event are under way.
                EXPECT_TRUE(until_ingests(std::uniform_int_distribution<std::size_t>(1, 3)(rng)))
                    << when;
                const auto until = Steady::now() + draw(kInFlightMax);
                while (Steady::now() < until) {
                }
                ++in_flight_kills;
                break;
            }
            default:  // in the running loop: commands, audits, ticks, drains, snapshots
                EXPECT_TRUE(until_ingests(1)) << when;
                std::this_thread::sleep_for(draw(kRunningMax));
                break;
        }
        const auto kill_at = Steady::now();
        ASSERT_TRUE(agent->running()) << when << ": the agent ended by itself\n" << output_tail();
        agent->kill9();
        EXPECT_EQ(agent->wait(), -SIGKILL) << when;
        client.stop();
        answered += client.ok();
        sent += client.sent();

        running_time += kill_at - round_start;
        ledger.absorb(cloud);
        const Outbox box = read_outbox_copy();
        audits_in_outbox = ledger.check_outbox(box, when);
        // Every command answered "ok" left its audit event, in the outbox or at the cloud.
        EXPECT_GE(audits_in_outbox + ledger.delivered_type12(), answered) << when;
        EXPECT_LE(audits_in_outbox + ledger.delivered_type12(), sent) << when;
        if (box.rows.size() < kTopUpBelow) top_up(kTopUpRows);
    }
    ASSERT_FALSE(HasFailure());
    const auto killing = Steady::now() - started;

    // Recovery: one run that is not disturbed delivers every committed row, and stops cleanly.
    auto agent = start();
    {
        CommandClient client(kCommandDevice);
        const auto limit = Steady::now() + 10s;
        while (client.ok() < 20 && Steady::now() < limit) std::this_thread::sleep_for(5ms);
        client.stop();
        answered += client.ok();
        sent += client.sent();
    }
    // Done when every committed row reached the cloud (or, a snapshot, gave way to a newer
    // one that did) and the outbox holds nothing but the newest snapshots.
    auto everything_delivered = [&] {
        if (ledger.delivered_type12() < answered) return false;
        for (const auto& [key, info] : ledger.committed)
            if (!ledger.delivered(key) && !ledger.superseded(key, info, {})) return false;
        for (const auto& row : read_outbox(kBuffer).rows)
            if (row.kind != model::item_kind::snapshot) return false;
        return true;
    };
    const auto limit = Steady::now() + kRecoveryLimit;
    bool delivered_all = false;
    while (!delivered_all && Steady::now() < limit) {
        std::this_thread::sleep_for(50ms);
        ledger.absorb(cloud);
        delivered_all = everything_delivered();
    }
    agent->interrupt();
    EXPECT_EQ(agent->wait(), 0) << output_tail();
    ledger.absorb(cloud);
    EXPECT_TRUE(delivered_all) << "not everything reached the cloud within "
                               << kRecoveryLimit.count() << " s";
    const Outbox last = read_outbox(kBuffer);
    std::set<std::string> waiting;  // the newest snapshots, for the next tick
    std::set<std::string> waiting_devices;
    for (const auto& row : last.rows) {
        EXPECT_EQ(row.kind, model::item_kind::snapshot) << "left in the outbox: " << row.key;
        EXPECT_TRUE(waiting_devices.insert(row.device_uid.value_or("")).second) << row.key;
        waiting.insert(row.key);
    }
    ledger.check_outbox(last, "after recovery");
    for (const auto& [key, info] : ledger.committed) {
        if (waiting.count(key) || ledger.superseded(key, info, {})) continue;
        EXPECT_TRUE(ledger.delivered(key)) << "never delivered: " << key << " " << info.json;
    }
    EXPECT_GE(ledger.delivered_type12(), answered);
    EXPECT_LE(ledger.delivered_type12(), sent);
    ledger.check_deliveries();

    std::cout
        << rounds << " kills (" << in_flight_kills << " just after an ingest request) in "
        << std::chrono::duration_cast<std::chrono::seconds>(killing).count() << " s, "
        << (rounds ? std::chrono::duration_cast<std::chrono::milliseconds>(killing).count() /
                         static_cast<std::int64_t>(rounds)
                   : 0)
        << " ms a round (" << std::chrono::duration_cast<std::chrono::seconds>(running_time).count()
        << " s with an agent running, "
        << (waited_for_ingest
                ? std::chrono::duration_cast<std::chrono::milliseconds>(to_first_ingest).count() /
                      static_cast<std::int64_t>(waited_for_ingest)
                : 0)
        << " ms on average from a start to the awaited ingest request); " << ledger.committed.size()
        << " rows committed, " << ledger.distinct_delivered() << " distinct items delivered, "
        << ledger.resent() << " resent after a kill (same key), " << answered << " of " << sent
        << " commands answered ok\n";
}

}  // namespace
