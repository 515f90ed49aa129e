// The cloud loop on its own: a Shipper against the loopback test cloud with a real in-memory
// outbox, on a multi-threaded io_context, with the intervals shortened.

#include "shipper/shipper.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ambrix_core/log.hpp"
#include "ambrix_core/ulid.hpp"
#include "buffer/sqlite.hpp"
#include "cloud/test_cloud.hpp"
#include "source/source.hpp"

namespace ambrix_agent::shipper {
namespace {

namespace asio = boost::asio;
namespace log = ambrix_core::log;
using ambrix_test::Endpoint;
using ambrix_test::Script;
using ambrix_test::TestCloud;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kRequestLimit{1000};

model::IngestItem event_for(const std::string& uid) {
    model::IngestItem item;
    item.kind = model::item_kind::event;
    item.idempotency_key = ambrix_core::ulid::generate();
    item.device_uid = uid;
    item.ts_device = "2026-01-01T00:00:00Z";
    item.type = 1;
    item.severity = 2;
    return item;
}

class ShipperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cloud.add_agent({"agent-1", "client-1", "secret-1"});
        ambrix_test::CloudConfig cc = cloud.config();
        cc.heartbeat_interval_s = 1;
        cloud.set_config(cc);
        auto opened = buffer::sqlite::SqliteBuffer::open_in_memory(10000, 10000);
        ASSERT_TRUE(opened);
        buffer = *opened;
        for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
    }
    void TearDown() override {
        work.reset();
        for (auto& t : threads) t.join();
        pool.join();
    }

    std::unique_ptr<Shipper> make() {
        Config c;
        c.cloud_url = cloud.base_url();
        c.hostname = "host-1";
        c.agent_version = "0.4.3";
        c.source = config::SourceKind::Mock;
        CloudTimings t;
        t.default_interval = 5ms;
        t.cloud_second = 2ms;
        t.startup_retry = 5ms;
        t.command_limit = 300ms;
        // Long enough for a first request on a loaded machine under ThreadSanitizer.
        client::HttpTimings http{kRequestLimit, kRequestLimit};
        auto s = std::make_unique<Shipper>(client::CloudClient(cloud.base_url(), pool, http),
                                           identity::Identity{"agent-1", "client-1", "secret-1"}, c,
                                           std::make_shared<source::MockSource>(), buffer, t,
                                           system_clock());
        return s;
    }

    ambrix_core::Result<void> run(Shipper& s, std::uint64_t ticks) {
        auto f =
            asio::co_spawn(io, s.run(ticks, ambrix_core::runtime::CancelToken()), asio::use_future);
        return f.get();
    }

    void fill(std::size_t n, const std::string& uid = "mock-online") {
        for (std::size_t i = 0; i < n; ++i) buffer::enqueue_into(buffer, event_for(uid));
    }

    TestCloud cloud;
    std::shared_ptr<buffer::Buffer> buffer;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::thread_pool pool{4};
    std::vector<std::thread> threads;
};

TEST(BackoffTest, SkipsFollowTheTable) {
    const std::uint32_t expected[] = {0, 1, 3, 5, 5, 5, 5};
    for (std::uint32_t streak = 1; streak <= 7; ++streak)
        EXPECT_EQ(backoff_skip(streak), expected[streak - 1]) << streak;
}

TEST_F(ShipperTest, FailingIngestBacksOffWhileHeartbeatsGoOn) {
    log::Capture logs;
    fill(5);
    cloud.script(Endpoint::ingest, Script{.status = 500, .repeat = true});
    auto s = make();
    ASSERT_TRUE(run(*s, 26));
    EXPECT_EQ(cloud.requests_to(Endpoint::heartbeat).size(), 26u);
    // Ticks 1, 2, 4, 8, 14, 20 and 26.
    EXPECT_EQ(cloud.requests_to(Endpoint::ingest).size(), 7u);
    std::vector<std::string> skips;
    for (const auto& r : logs.find("drain ingest failed; leaving batch and backing off"))
        skips.push_back(*r.field("skip"));
    EXPECT_THAT(skips, ::testing::ElementsAre("0", "1", "3", "5", "5", "5", "5"));
    EXPECT_EQ(*buffer->depth(), 5u);
}

// The cloud fails in many ways for many ticks, then recovers: the loop stays up and every row
// reaches it exactly once.
TEST_F(ShipperTest, SurvivesFaultsAndDeliversEveryRowOnce) {
    struct Fault {
        const char* name;
        Script script;
    };
    const Fault faults[] = {
        {"500", Script{.status = 500}},
        {"503", Script{.status = 503, .body = "busy"}},
        {"401", Script{.status = 401, .body = "{\"error\":\"invalid_token\"}"}},
        {"timeout", Script{.status = 200, .body = "{}", .delay = kRequestLimit + 500ms}},
        {"reset", Script{.drop = true}},
        {"truncated", Script{.status = 200,
                             .body = "{\"server_time\":\"2026-01-01T00:00:00Z\",\"results\":[]}",
                             .truncate_at = 10}},
        {"malformed", Script{.status = 200, .body = "{\"server_time\": nope"}},
        {"html",
         Script{.status = 200, .body = "<html>captive portal</html>", .content_type = "text/html"}},
    };
    auto s = make();
    ASSERT_TRUE(run(*s, 1));  // start-up against a healthy cloud
    fill(150);
    cloud.clear_requests();
    for (const Fault& f : faults)
        for (const Endpoint e : {Endpoint::heartbeat, Endpoint::ingest}) {
            cloud.script(e, f.script);
            cloud.script(e, f.script);
        }
    ambrix_core::runtime::CancelToken token;
    auto done = asio::co_spawn(io, s->run(std::nullopt, token), asio::use_future);
    const auto healthy = [&] { return cloud.ingested().size() == 150 && *buffer->depth() == 0; };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool revoked = false;
    while (!healthy() && std::chrono::steady_clock::now() < deadline) {
        if (!revoked && cloud.requests_to(Endpoint::heartbeat).size() >= 5) {
            cloud.revoke_tokens();  // and the token is refused mid-run
            revoked = true;
        }
        std::this_thread::sleep_for(5ms);
    }
    token.cancel();
    ASSERT_TRUE(done.get());
    EXPECT_TRUE(revoked);
    EXPECT_EQ(*buffer->depth(), 0u);
    const auto seen = cloud.ingested();
    EXPECT_EQ(seen.size(), 150u);
    for (const auto& [key, n] : seen) EXPECT_EQ(n, 1u) << key;
    EXPECT_GE(cloud.requests_to(Endpoint::heartbeat).size(), 2u * std::size(faults));
}

TEST_F(ShipperTest, UnknownDeviceRejectionsResyncAndDropAtTen) {
    log::Capture logs;
    TestCloud strict(TestCloud::Options{.agents = {{"agent-1", "client-1", "secret-1"}},
                                        .reject_unknown_devices = true});
    fill(1, "ghost");
    auto s = make();
    s->client = client::CloudClient(strict.base_url(), pool,
                                    client::HttpTimings{kRequestLimit, kRequestLimit});
    ASSERT_TRUE(run(*s, 9));
    EXPECT_EQ(*buffer->depth(), 1u);
    ASSERT_TRUE(run(*s, 1));
    EXPECT_EQ(*buffer->depth(), 0u);
    EXPECT_EQ(logs.find("device still unknown after repeated rejects; dropping item").size(), 1u);
    // Start-up sync of each run, plus one re-sync in every tick that saw a rejection.
    EXPECT_EQ(strict.requests_to(Endpoint::devices).size(), 2u + 10u);
}

// Local commands: every answer of the table, each audited once in the outbox.
TEST_F(ShipperTest, LocalCommandsAreAnsweredAndAudited) {
    using ipc_server::backend::CommandReply;
    using ipc_server::backend::LocalCommand;
    namespace rt = ambrix_core::runtime;
    log::Capture logs;
    auto s = make();
    auto [ltx, lrx] = rt::unbounded_queue<LocalCommand>();
    s->local_rx.emplace(std::move(lrx));
    s->heartbeat_interval = 10s;  // only commands end the waits
    ambrix_test::CloudConfig cc = cloud.config();
    cc.heartbeat_interval_s = 0;
    cloud.set_config(cc);
    // The audits stay in the outbox, where the test reads them.
    cloud.script(Endpoint::ingest, Script{.status = 500, .repeat = true});
    rt::CancelToken token;
    auto done = asio::co_spawn(io, s->run(std::nullopt, token), asio::use_future);

    struct Case {
        std::string uid;
        std::uint8_t kind;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"mock-online", 1, std::nullopt},
        {"mock-online", 7, "unknown command"},
        {"nobody", 1, "unknown device"},
        {"mock-online", 4, "this UPS does not support that command"},
    };
    for (const Case& c : cases) {
        auto [reply_tx, reply_rx] = rt::oneshot<CommandReply>();
        ASSERT_TRUE(ltx.send(LocalCommand{c.uid, c.kind, std::move(reply_tx)}));
        auto answer = asio::co_spawn(io, reply_rx.recv_for(5s), asio::use_future).get();
        ASSERT_TRUE(answer) << int(c.kind);
        if (c.error)
            EXPECT_EQ(answer->error(), *c.error);
        else
            EXPECT_TRUE(answer->has_value());
    }
    // A caller that gave up: not executed, audited as abandoned.
    {
        auto [reply_tx, reply_rx] = rt::oneshot<CommandReply>();
        { auto gone = std::move(reply_rx); }
        ASSERT_TRUE(ltx.send(LocalCommand{"mock-online", 1, std::move(reply_tx)}));
    }
    const auto audited = [&] {
        auto rows = buffer->peek_batch(100);
        return rows ? rows->size() : 0u;
    };
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (audited() < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    token.cancel();
    ASSERT_TRUE(done.get());

    auto rows = buffer->peek_batch(100);
    ASSERT_TRUE(rows);
    std::vector<std::string> payloads;
    for (const auto& row : *rows) {
        auto item = model::from_stored(row.payload);
        ASSERT_TRUE(item);
        payloads.push_back(std::to_string(*item->type) + "/" + std::to_string(*item->severity) +
                           " " + ambrix_core::json::write_compact(*item->payload));
    }
    EXPECT_THAT(
        payloads,
        ::testing::IsSupersetOf({
            "12/1 {\"command\":\"beeper_enable\",\"error\":null,\"ok\":true,\"source\":\"local\"}",
            "12/1 {\"command\":\"unknown\",\"error\":\"unknown command\",\"ok\":false,"
            "\"source\":\"local\"}",
            "12/2 {\"abandoned\":true,\"command\":\"beeper_enable\",\"error\":\"command abandoned: "
            "the caller was no longer waiting for the answer\",\"ok\":false,\"source\":\"local\"}",
        }));
    EXPECT_EQ(logs.find("ipc: local command abandoned by its caller (reply channel closed) before "
                        "it could run; skipping execution and auditing the abandonment")
                  .size(),
              1u);
}

// A UPS command road the test holds. Asking what the UPS supports is answered once `answers` is
// open; a command is begun by the UPS once `begins` is open (a cancellation before withdraws it,
// as the USB reader does) and then runs `running`, deaf to cancellation, as a transfer under way.
struct HeldUps {
    ambrix_core::runtime::WatchSender<bool> answers =
        ambrix_core::runtime::watch_channel(true).first;
    ambrix_core::runtime::WatchSender<bool> begins =
        ambrix_core::runtime::watch_channel(true).first;
    std::chrono::milliseconds running{0};
    std::atomic<int> asked{0}, sent{0}, begun{0}, carried{0};
};

asio::awaitable<void> opened(const ambrix_core::runtime::WatchSender<bool>& gate) {
    auto rx = gate.subscribe();
    while (!rx.get()) (void)co_await rx.changed();
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

class HeldExecutor final : public command::CommandExecutor {
  public:
    explicit HeldExecutor(std::shared_ptr<HeldUps> ups) : ups_(std::move(ups)) {}
    asio::awaitable<std::vector<std::string>> supported_instcmds() override {
        ++ups_->asked;
        co_await opened(ups_->answers);
        co_return std::vector<std::string>{"beeper.enable"};
    }
    asio::awaitable<std::expected<void, std::string>> execute(std::string) override {
        ++ups_->sent;
        co_await opened(ups_->begins);
        ++ups_->begun;
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        co_await pause(ups_->running);
        ++ups_->carried;
        co_return std::expected<void, std::string>{};
    }
    asio::awaitable<std::expected<std::optional<std::string>, std::string>> set_var(
        std::string, std::string) override {
        co_return std::unexpected(std::string("not here"));
    }

  private:
    std::shared_ptr<HeldUps> ups_;
};

class HeldSource final : public source::Source {
  public:
    explicit HeldSource(std::shared_ptr<HeldUps> ups) : ups_(std::move(ups)) {}
    asio::awaitable<std::vector<model::DeviceDecl>> devices() const override {
        return mock_.devices();
    }
    asio::awaitable<std::optional<source::Snapshot>> snapshot(std::string uid) const override {
        return mock_.snapshot(std::move(uid));
    }
    std::unique_ptr<command::CommandExecutor> command_executor() const override {
        return std::make_unique<HeldExecutor>(ups_);
    }

  private:
    source::MockSource mock_;
    std::shared_ptr<HeldUps> ups_;
};

// The stop of the run and a local command: one that has not reached the UPS is withdrawn (never
// carried out, even once the UPS is free again; unanswered and not audited, as one still queued);
// one the UPS has begun is carried out, answered and audited within the command's limit.
TEST_F(ShipperTest, TheStopWithdrawsALocalCommandNotYetBegunAndAwaitsOneBegun) {
    using ipc_server::backend::CommandReply;
    using ipc_server::backend::LocalCommand;
    namespace rt = ambrix_core::runtime;
    using std::chrono::milliseconds;
    enum class At { asking, queued, begun };
    struct Case {
        const char* name;
        At stop_at;
        milliseconds running;
        std::optional<std::string> answer;  // none: unanswered; empty: ok
    };
    const std::string timeout = "timeout: the device did not answer the command in time";
    const Case cases[] = {
        {"while asking what the UPS supports", At::asking, 0ms, std::nullopt},
        {"queued behind the UPS", At::queued, 0ms, std::nullopt},
        {"begun", At::begun, 100ms, ""},
        {"begun, past its limit", At::begun, 3000ms, timeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture logs;
        buffer = *buffer::sqlite::SqliteBuffer::open_in_memory(10000, 10000);
        auto ups = std::make_shared<HeldUps>();
        ups->answers.send_replace(c.stop_at != At::asking);
        ups->begins.send_replace(c.stop_at != At::queued);
        ups->running = c.running;
        auto s = make();
        s->source = std::make_shared<HeldSource>(ups);
        s->timings.command_limit = 2s;
        auto [ltx, lrx] = rt::unbounded_queue<LocalCommand>();
        s->local_rx.emplace(std::move(lrx));
        s->heartbeat_interval = 10s;
        // The audits stay in the outbox, where the test reads them.
        cloud.script(Endpoint::ingest, Script{.status = 500, .repeat = true});
        rt::CancelToken token;
        auto done = asio::co_spawn(io, s->run(std::nullopt, token), asio::use_future);
        auto [reply_tx, reply_rx] = rt::oneshot<CommandReply>();
        ASSERT_TRUE(ltx.send(LocalCommand{"mock-online", 1, std::move(reply_tx)}));
        auto answer = asio::co_spawn(io, reply_rx.recv_for(10s), asio::use_future);

        const std::atomic<int>& reached = c.stop_at == At::asking   ? ups->asked
                                          : c.stop_at == At::queued ? ups->sent
                                                                    : ups->begun;
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (reached.load() == 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(1ms);
        const bool arrived = reached.load() == 1;
        token.cancel();
        ASSERT_TRUE(done.get());
        ASSERT_TRUE(arrived);
        const auto got = answer.get();

        std::vector<std::string> audits;
        const auto rows = buffer->peek_batch(100);
        ASSERT_TRUE(rows);
        for (const auto& row : *rows) {
            auto item = model::from_stored(row.payload);
            ASSERT_TRUE(item);
            if (item->type == 12)
                audits.push_back(ambrix_core::json::write_compact(*item->payload));
        }
        const bool withdrawn =
            !logs.find(
                     "shutdown requested; a local command was withdrawn before it reached the UPS")
                 .empty();
        if (!c.answer) {
            EXPECT_FALSE(got);  // the reply is dropped unanswered
            EXPECT_TRUE(audits.empty());
            EXPECT_TRUE(withdrawn);
            // The UPS is free again: a command still waiting for it would be carried out now.
            ups->answers.send_replace(true);
            ups->begins.send_replace(true);
            std::this_thread::sleep_for(200ms);
            EXPECT_EQ(ups->sent.load(), c.stop_at == At::queued ? 1 : 0);
            EXPECT_EQ(ups->begun.load(), 0);
            continue;
        }
        EXPECT_FALSE(withdrawn);
        ASSERT_TRUE(got);
        if (c.answer->empty()) {
            EXPECT_TRUE(got->has_value());
            EXPECT_EQ(ups->carried.load(), 1);
            EXPECT_THAT(audits, ::testing::ElementsAre("{\"command\":\"beeper_enable\",\"error\":"
                                                       "null,\"ok\":true,\"source\":\"local\"}"));
        } else {
            EXPECT_EQ(got->error(), *c.answer);
            EXPECT_THAT(audits, ::testing::ElementsAre(
                                    "{\"command\":\"beeper_enable\",\"error\":\"" + *c.answer +
                                    "\",\"ok\":false,\"source\":\"local\"}"));
        }
    }
}

// Refused commands: counted per peer, device and command, one audit event each per tick,
// written only while the outbox holds no undelivered event, so they never push real events out.
// Their payloads are exactly the wire model's (the cloud here refuses any other key); how many
// refusals an event stands for is logged. They never wake the loop: the heartbeats keep to the
// interval however many refusals come.
TEST_F(ShipperTest, RefusedCommandsAreAuditedOncePerPeerDeviceAndCommandWithoutWakingTheLoop) {
    namespace rt = ambrix_core::runtime;
    struct Case {
        const char* name;
        bool cloud_down;  // while the refusals come
    };
    const Case cases[] = {{"cloud up", false}, {"cloud down, then back", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.clear_scripts();
        cloud.clear_requests();
        cloud.set_strict_payloads(true);
        log::Capture logs;
        const std::size_t ingested_before = cloud.ingested().size();
        constexpr std::size_t kCap = 20;
        auto opened = buffer::sqlite::SqliteBuffer::open_in_memory(kCap, 100);
        ASSERT_TRUE(opened);
        buffer = *opened;
        if (c.cloud_down) {
            cloud.script(Endpoint::ingest, Script{.status = 500, .repeat = true});
            fill(kCap);  // real events, all undelivered
        }
        ambrix_test::CloudConfig cc = cloud.config();
        cc.heartbeat_interval_s = 100;  // 200 ms
        cloud.set_config(cc);
        auto s = make();
        s->outbox_pool = &pool;
        auto [tx, rx] = ipc_server::backend::denied_queue();
        s->denied_rx.emplace(std::move(rx));
        rt::CancelToken token;
        auto done = asio::co_spawn(io, s->run(std::nullopt, token), asio::use_future);
        const auto until = [](auto pred, std::chrono::milliseconds limit) {
            const auto deadline = std::chrono::steady_clock::now() + limit;
            while (!pred() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
            return pred();
        };
        ASSERT_TRUE(until([&] { return cloud.request_count(Endpoint::heartbeat) >= 1; }, 5s));

        const std::size_t beats_before = cloud.request_count(Endpoint::heartbeat);
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < 400; ++i) ASSERT_TRUE(tx.send(65534, "mock-online", 2));
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(1000, "mock-online", 5));
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(tx.send(65534, "mock-onbattery", 2));
        ASSERT_TRUE(tx.send(1000, "mock-online", 6));
        std::this_thread::sleep_for(1s);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        const std::size_t beats = cloud.request_count(Endpoint::heartbeat) - beats_before;
        EXPECT_LE(beats, static_cast<std::size_t>(elapsed / 200ms) + 2);

        if (c.cloud_down) {
            // Nothing was written beside the undelivered events, and none of them went.
            auto rows = buffer->peek_batch(100);
            ASSERT_TRUE(rows);
            EXPECT_EQ(rows->size(), kCap);
            for (const auto& row : *rows) {
                const auto* type = row.payload.find("type");
                EXPECT_TRUE(type && type->as_u64() != 13u);
            }
            cloud.clear_scripts();
        }
        const auto audits = [&] {
            std::vector<std::string> seen;
            for (const auto& request : cloud.requests_to(Endpoint::ingest)) {
                auto body = ambrix_core::json::parse(request.body);
                const auto* items = body ? body->find("items") : nullptr;
                if (!items || !items->as_array()) continue;
                for (const auto& item : *items->as_array()) {
                    const auto* type = item.find("type");
                    if (!type || type->as_u64() != 13u) continue;
                    seen.push_back(*item.find("device_uid")->as_string() + " " +
                                   ambrix_core::json::write_compact(*item.find("payload")));
                }
            }
            return seen;
        };
        const auto event = [](const char* device, const char* command) {
            return std::string(device) + " {\"command\":\"" + command +
                   "\",\"reason\":\"not_privileged\",\"source\":\"local\"}";
        };
        struct Sent {
            const char* uid;
            const char* device;
            const char* kind;
            const char* command;
            long count;
        };
        const Sent sent[] = {{"65534", "mock-online", "2", "beeper_disable", 400},
                             {"1000", "mock-online", "5", "battery_test_deep", 3},
                             {"65534", "mock-onbattery", "2", "beeper_disable", 2},
                             {"1000", "mock-online", "6", "battery_test_cancel", 1}};
        // The refusals of one peer, device and command that a tick takes make one event; a tick
        // may come in the middle of the sends above. Each event stands for the count logged for
        // it (one when nothing is logged), and together they stand for every refusal sent.
        const auto stood_for = [&](const Sent& k, const std::vector<std::string>& seen) {
            const long events = std::count(seen.begin(), seen.end(), event(k.device, k.command));
            long logged_lines = 0, logged = 0;
            for (const auto& r : logs.find("refused local commands audited as one event")) {
                if (*r.field("uid") != k.uid || *r.field("device_uid") != k.device ||
                    *r.field("kind") != k.kind)
                    continue;
                ++logged_lines;
                logged += std::stol(*r.field("count"));
            }
            return std::pair{events, logged + (events - logged_lines)};
        };
        const auto all_stood_for = [&] {
            const auto seen = audits();
            for (const Sent& k : sent)
                if (stood_for(k, seen).second != k.count) return false;
            return true;
        };
        EXPECT_TRUE(until(all_stood_for, 10s));
        token.cancel();
        ASSERT_TRUE(done.get());
        const auto seen = audits();
        std::size_t expected_events = 0;
        for (const Sent& k : sent) {
            const auto [events, refusals] = stood_for(k, seen);
            EXPECT_GE(events, 1) << k.device << " " << k.command;
            // At most one event per tick: the sends came within the window counted above.
            EXPECT_LE(events, static_cast<long>(beats) + 2) << k.device << " " << k.command;
            EXPECT_EQ(refusals, k.count) << k.device << " " << k.command;
            expected_events += static_cast<std::size_t>(events);
        }
        EXPECT_EQ(seen.size(), expected_events) << "an audit event of another kind";
        for (const auto& request : cloud.requests_to(Endpoint::ingest))
            EXPECT_EQ(request.body.find("\"count\""), std::string::npos);
        if (c.cloud_down) {
            EXPECT_EQ(cloud.ingested().size(), ingested_before + kCap + seen.size());
        }
        // The run closed the audit.
        EXPECT_FALSE(tx.send(65534, "mock-online", 2));
    }
}

// An outbox whose first write of a refusal audit waits until the test lets it go.
class GatedOutbox final : public buffer::Buffer {
  public:
    explicit GatedOutbox(std::shared_ptr<buffer::Buffer> inner) : inner_(std::move(inner)) {}
    ambrix_core::Result<void> enqueue(buffer::BufferedItem item) override {
        const auto* type = item.payload.find("type");
        if (type && type->as_u64() == 13u) {
            std::unique_lock lk(mtx_);
            if (!held_) {
                held_ = true;
                changed_.notify_all();
                changed_.wait(lk, [this] { return released_; });
            }
        }
        return inner_->enqueue(std::move(item));
    }
    ambrix_core::Result<std::vector<buffer::BufferedItem>> peek_batch(std::size_t n) override {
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

    void wait_held() {
        std::unique_lock lk(mtx_);
        changed_.wait(lk, [this] { return held_; });
    }
    void release() {
        std::lock_guard lk(mtx_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::shared_ptr<buffer::Buffer> inner_;
    std::mutex mtx_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
};

// A stop that cuts the audit short after its first event: the refusals it took and did not
// write go back, and the run writes them as it ends, each once.
TEST_F(ShipperTest, RefusalsTakenByATickThatIsCutShortAreAuditedAsTheRunEnds) {
    namespace rt = ambrix_core::runtime;
    auto gated = std::make_shared<GatedOutbox>(buffer);
    auto s = make();
    s->buffer = gated;
    s->outbox_pool = &pool;
    auto [tx, rx] = ipc_server::backend::denied_queue();
    s->denied_rx.emplace(std::move(rx));
    ASSERT_TRUE(tx.send(1000, "mock-online", 1));
    ASSERT_TRUE(tx.send(1000, "mock-online", 2));
    ASSERT_TRUE(tx.send(65534, "mock-onbattery", 3));
    rt::CancelToken token;
    auto done = asio::co_spawn(io, s->run(std::nullopt, token), asio::use_future);
    gated->wait_held();  // the first tick found the outbox empty and audits
    token.cancel();
    std::this_thread::sleep_for(50ms);
    gated->release();
    ASSERT_TRUE(done.get());
    std::vector<std::string> written;
    const auto rows = buffer->peek_batch(100);
    ASSERT_TRUE(rows);
    for (const auto& row : *rows)
        written.push_back(*row.payload.find("payload")->find("command")->as_string());
    EXPECT_THAT(written,
                ::testing::UnorderedElementsAre("beeper_enable", "beeper_disable", "beeper_mute"));
}

// A cloud that refuses every ingest and an outbox full of undelivered events: the ticks write no
// audit, and the stop writes every refusal still counted into the outbox all the same, where the
// event cap pushes the oldest events out as for any event. Refusals left without an entry are
// logged with their peer.
TEST_F(ShipperTest, RefusalsCountedDuringAnOutageAreWrittenToTheOutboxAsTheRunEnds) {
    namespace rt = ambrix_core::runtime;
    log::Capture logs;
    constexpr std::size_t kCap = 150;
    auto opened = buffer::sqlite::SqliteBuffer::open_in_memory(kCap, 100);
    ASSERT_TRUE(opened);
    buffer = *opened;
    fill(kCap);
    cloud.script(Endpoint::ingest, Script{.status = 500, .repeat = true});
    auto s = make();
    s->outbox_pool = &pool;
    auto [tx, rx] = ipc_server::backend::denied_queue();
    s->denied_rx.emplace(std::move(rx));
    rt::CancelToken token;
    auto done = asio::co_spawn(io, s->run(std::nullopt, token), asio::use_future);
    ASSERT_TRUE(cloud.wait_for_requests(Endpoint::ingest, 1, 10s));
    // One peer fills the table and goes on; another is refused once on a real device.
    for (std::size_t i = 0; i < ipc_server::backend::kDeniedEntries + 5; ++i)
        ASSERT_TRUE(tx.send(65534, "ghost-" + std::to_string(i), 2));
    ASSERT_TRUE(tx.send(1000, "mock-online", 5));
    ASSERT_TRUE(cloud.wait_for_requests(Endpoint::ingest, 2, 10s));
    token.cancel();
    ASSERT_TRUE(done.get());

    auto rows = buffer->peek_batch(1000);
    ASSERT_TRUE(rows);
    std::size_t audits = 0, others = 0;
    bool other_peer = false;
    for (const auto& row : *rows) {
        const auto* type = row.payload.find("type");
        if (!type || type->as_u64() != 13u) {
            ++others;
            continue;
        }
        ++audits;
        other_peer = other_peer || *row.payload.find("device_uid")->as_string() == "mock-online";
    }
    EXPECT_EQ(audits, ipc_server::backend::kDeniedEntries);
    EXPECT_TRUE(other_peer);
    EXPECT_EQ(others, kCap - audits);  // the oldest went, as the cap has it
    const auto left_out = logs.find("refused local commands not audited: too many kinds at once");
    ASSERT_EQ(left_out.size(), 1u);
    EXPECT_EQ(left_out[0].field("uid"), "65534");
    EXPECT_EQ(left_out[0].field("count"), "6");
    EXPECT_FALSE(tx.send(1000, "mock-online", 5));  // closed with the run
}

// Downlink commands signed right and wrong, expired, duplicated and for an unknown device.
TEST_F(ShipperTest, DownlinkCommandsAreCheckedAndAcknowledged) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 7;
    TestCloud signer(
        TestCloud::Options{.agents = {{"agent-1", "client-1", "secret-1"}}, .signing_seed = seed});
    auto s = make();
    s->client = client::CloudClient(signer.base_url(), pool,
                                    client::HttpTimings{kRequestLimit, kRequestLimit});
    auto exec = std::make_unique<source::MockExecutor>();
    s->processor.emplace("agent-1", std::nullopt, std::move(exec));
    signer.queue_command({.command_id = "good", .device_uid = "mock-online", .type = 1});
    signer.queue_command({.command_id = "forged",
                          .device_uid = "mock-online",
                          .type = 1,
                          .signature = std::string(88, 'A')});
    signer.queue_command({.command_id = "late",
                          .device_uid = "mock-online",
                          .type = 1,
                          .not_after = "2020-01-01T00:00:00Z"});
    signer.queue_command({.command_id = "stranger", .device_uid = "ghost", .type = 1});
    ASSERT_TRUE(run(*s, 1));  // the key comes with the configuration; commands are pending
    signer.queue_command({.command_id = "good", .device_uid = "mock-online", .type = 1});
    ASSERT_TRUE(run(*s, 1));
    std::map<std::string, std::vector<int>> statuses;
    for (const auto& a : signer.acks()) {
        auto body = ambrix_core::json::parse(a.body);
        ASSERT_TRUE(body);
        statuses[a.command_id].push_back(static_cast<int>(*body->find("status")->as_u64()));
    }
    EXPECT_EQ(statuses["good"], (std::vector<int>{3, 4}));  // the duplicate is refused
    EXPECT_EQ(statuses["forged"], (std::vector<int>{4}));
    EXPECT_EQ(statuses["late"], (std::vector<int>{4}));
    EXPECT_EQ(statuses["stranger"], (std::vector<int>{4}));
}

}  // namespace
}  // namespace ambrix_agent::shipper
