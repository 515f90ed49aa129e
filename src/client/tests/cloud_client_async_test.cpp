// The awaitable face of the cloud client and of enrollment. The calls' own
// behaviour is tested blocking (cloud_calls_test, enroll_test); this file
// checks that the awaitable forms run them on the pool and can be cancelled.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "ambrix_core/log.hpp"
#include "ambrix_ipc/connect.hpp"
#include "client/cloud_client.hpp"
#include "cloud/test_cloud.hpp"
#include "config/tests/test_support.hpp"
#include "enroll/enroll.hpp"

namespace ambrix_agent::client {
namespace {

namespace asio = boost::asio;
using ambrix_test::Endpoint;
using ambrix_test::TestCloud;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// The agent the fixture's cloud knows; enrolling with CODE1 also yields agent-1.
const Identity kIdentity{"agent-1", "client-1", "s3cret"};

model::HeartbeatRequest heartbeat_request() {
    return {0, "2025-03-01T12:00:05Z", {"host-1", "0.4.3", 0, std::nullopt}};
}

// A pool of two threads runs the blocking calls, while `io` runs the awaiting side on the test's
// thread.
class CloudClientAsyncTest : public ::testing::Test {
  protected:
    TestCloud cloud{TestCloud::Options{.enroll_codes = {"CODE1"},
                                       .agents = {{"agent-1", "client-1", "s3cret"}}}};
    asio::thread_pool pool{2};
    asio::io_context io;

    // Runs one task on `io` until it has no more work and returns its result; restart() lets the
    // next run() on the same io_context start again, and get() rethrows anything the task threw.
    template <class T>
    T run(asio::awaitable<T> task) {
        auto result = asio::co_spawn(io, std::move(task), asio::use_future);
        io.run();
        io.restart();
        return result.get();
    }

    // Waits on the io_context until the cloud has seen a request to `e`.
    asio::awaitable<void> until_seen(Endpoint e) {
        // Polls every 2 ms through a timer on the coroutine's own executor, so the io_context
        // stays free while the pool carries the request.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (cloud.requests_to(e).empty()) {
            timer.expires_after(2ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
};

// Two calls through one client share its token cache, so the cloud sees one token request.
TEST_F(CloudClientAsyncTest, CallsRunOnThePoolAndShareTheToken) {
    CloudClient client(cloud.base_url(), pool);
    auto hb = run(client.heartbeat(kIdentity, heartbeat_request()));
    ASSERT_TRUE(hb) << hb.error().to_string();
    auto cfg = run(client.get_config(kIdentity));
    ASSERT_TRUE(cfg) << cfg.error().to_string();
    EXPECT_EQ(cfg->heartbeat_interval_s, 30u);
    EXPECT_EQ(cloud.requests_to(Endpoint::token).size(), 1u);
}

// The use count returns to 1 only once the work's own copy of the pointer is gone.
TEST_F(CloudClientAsyncTest, WorkHandedToWithCallsIsReleasedExactlyOnce) {
    CloudClient client(cloud.base_url(), pool);
    auto held = std::make_shared<int>(7);
    int seen = 0;
    // The work owns a copy of `held`: it must be destroyed once, not twice.
    run(client.with_calls([held, &seen](CloudCalls&, const std::atomic<bool>&) { seen = *held; }));
    EXPECT_EQ(seen, 7);
    EXPECT_EQ(held.use_count(), 1);
}

TEST_F(CloudClientAsyncTest, CancellingTheAwaiterEndsARequestInFlight) {
    CloudClient client(cloud.base_url(), pool);
    ASSERT_TRUE(run(client.bearer_token(kIdentity)));
    // Delayed 60 s, far past anything the race waits for.
    cloud.script(Endpoint::heartbeat, {.delay = 60s});

    // The loops race calls against their cancellation; the call must give up
    // at once instead of holding the loop until its time-out.
    auto raced = run([&]() -> asio::awaitable<std::size_t> {
        // The || operator cancels the other side once one finishes; until_seen finishes as soon as
        // the cloud records the heartbeat, so index 1 shows the in-flight call gave way at once.
        auto r = co_await (client.heartbeat(kIdentity, heartbeat_request()) ||
                           until_seen(Endpoint::heartbeat));
        co_return r.index();
    }());
    EXPECT_EQ(raced, 1u);

    // The client is usable again right away.
    auto cfg = run(client.get_config(kIdentity));
    EXPECT_TRUE(cfg) << cfg.error().to_string();
}

// An outside cancellation_signal stops the ingest once the cloud has seen it; the completion gets
// a result, not an exception, carrying the send context and the cancellation.
TEST_F(CloudClientAsyncTest, CancelledCallReportsItsSendContext) {
    CloudClient client(cloud.base_url(), pool);
    ASSERT_TRUE(run(client.bearer_token(kIdentity)));
    cloud.script(Endpoint::ingest, {.delay = 60s});
    asio::cancellation_signal cancel;
    std::optional<Result<model::IngestResponse>> out;
    asio::co_spawn(io, client.ingest(kIdentity, {}),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto r) {
                       // An exception leaves `out` empty, which the ASSERT below catches.
                       if (!e) out.emplace(std::move(r));
                   }));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await until_seen(Endpoint::ingest);
            cancel.emit(asio::cancellation_type::terminal);
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(out);
    ASSERT_FALSE(*out);
    EXPECT_EQ(out->error().message(), "POST /v1/ingest send");
    EXPECT_THAT(out->error().to_string(), HasSubstr("request cancelled"));
}

// Runs `io` on four threads until it has no more work.
void run_on_four_threads(asio::io_context& io) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
    for (auto& t : threads) t.join();
}

// Six heartbeats, each delayed 20 ms, are spawned at once on a four-thread io_context through one
// client; all succeed with one token request, and the seven requests share one connection.
TEST_F(CloudClientAsyncTest, CallsMadeAtOnceRunOneAfterTheOther) {
    asio::thread_pool wide{4};
    CloudClient client(cloud.base_url(), wide);
    cloud.script(Endpoint::heartbeat, {.delay = 20ms, .repeat = true});
    asio::io_context threaded;
    constexpr int kTasks = 6;
    std::atomic<int> ok{0};
    for (int i = 0; i < kTasks; ++i) {
        // Handlers may run on any of the four threads, hence the atomic counter.
        asio::co_spawn(threaded, client.heartbeat(kIdentity, heartbeat_request()),
                       [&](std::exception_ptr e, Result<model::HeartbeatResponse> r) {
                           if (!e && r) ++ok;
                       });
    }
    run_on_four_threads(threaded);
    EXPECT_EQ(ok, kTasks);
    // The first call's token served the rest, all over one connection.
    EXPECT_EQ(cloud.requests_to(Endpoint::token).size(), 1u);
    auto seen = cloud.requests();
    ASSERT_EQ(seen.size(), kTasks + 1u);
    for (const auto& r : seen) EXPECT_EQ(r.remote_port, seen[0].remote_port);
}

// The holder's heartbeat occupies the client; a config call that waits behind it is cancelled
// before its turn and must send nothing, while the holder runs on until cancelled itself.
TEST_F(CloudClientAsyncTest, CallCancelledWhileWaitingForTheClientSendsNothing) {
    CloudClient client(cloud.base_url(), pool);
    ASSERT_TRUE(run(client.bearer_token(kIdentity)));
    cloud.script(Endpoint::heartbeat, {.delay = 60s});
    asio::io_context threaded;
    // Separate strands, so each cancellation can be emitted on the strand its own coroutine runs
    // on.
    auto holder_strand = asio::make_strand(threaded);
    auto waiter_strand = asio::make_strand(threaded);
    asio::cancellation_signal cancel_holder, cancel_waiter;
    std::optional<Result<model::HeartbeatResponse>> held;
    std::optional<Result<model::ConfigResponse>> waited;
    // Set by completion handlers on any of the four threads and read by the control coroutine.
    std::atomic<bool> holder_done{false}, waiter_done{false};

    asio::co_spawn(
        holder_strand, client.heartbeat(kIdentity, heartbeat_request()),
        asio::bind_cancellation_slot(cancel_holder.slot(), [&](std::exception_ptr e, auto r) {
            if (!e) held.emplace(std::move(r));
            holder_done = true;
        }));
    // co_spawn keeps the lambda, whose captures the coroutine uses, alive.
    auto control = [&]() -> asio::awaitable<void> {
        co_await until_seen(Endpoint::heartbeat);
        asio::co_spawn(
            waiter_strand, client.get_config(kIdentity),
            asio::bind_cancellation_slot(cancel_waiter.slot(), [&](std::exception_ptr e, auto r) {
                if (!e) waited.emplace(std::move(r));
                waiter_done = true;
            }));
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(20ms);  // the waiter parks meanwhile, or is cancelled first
        co_await timer.async_wait(asio::use_awaitable);
        // Emitted on the waiter's strand, where its coroutine and cancellation slot run.
        asio::post(waiter_strand, [&] { cancel_waiter.emit(asio::cancellation_type::terminal); });
        while (!waiter_done) {
            timer.expires_after(2ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        // The holder was not held up by the waiter, nor ended with it.
        EXPECT_FALSE(holder_done);
        asio::post(holder_strand, [&] { cancel_holder.emit(asio::cancellation_type::terminal); });
    };
    asio::co_spawn(threaded, std::move(control), asio::detached);
    run_on_four_threads(threaded);

    ASSERT_TRUE(waited);
    ASSERT_FALSE(*waited);
    EXPECT_EQ(waited->error().message(), "GET /v1/config send");
    EXPECT_THAT(waited->error().to_string(), HasSubstr("request cancelled"));
    // The cancelled waiter never reached the cloud.
    EXPECT_TRUE(cloud.requests_to(Endpoint::config).empty());
    ASSERT_TRUE(held);
    // The holder ended by its own cancellation, not by its 60 s delay.
    EXPECT_THAT(held->error().to_string(), HasSubstr("request cancelled"));

    // Neither cancellation leaves the client occupied.
    auto cfg = run(client.get_config(kIdentity));
    EXPECT_TRUE(cfg) << cfg.error().to_string();
}

// Enrollment from an encoded base URL and code runs its request on the pool and writes the
// identity; ensure_identity then finds it for a new client.
TEST_F(CloudClientAsyncTest, EnrollmentRunsOnThePool) {
    ambrix_core::log::Capture logs;
    testing::TempDir dir;
    enroll::EnrollContext ctx{
        dir / "identity.json",  dir / "config.json", "", "host-1", "0.4.3", 2, 1,
        config::SourceKind::Usb};
    auto done = run(enroll::enroll_from_blob(
        ctx, ambrix_ipc::connect::encode(cloud.base_url(), "CODE1"), pool));
    ASSERT_TRUE(done) << done.error().user_message();
    EXPECT_EQ(done->agent_id, "agent-1");

    // The service's start step finds what was saved.
    CloudClient client(cloud.base_url(), pool);
    config::AgentConfig cfg;
    cfg.identity_path = ctx.identity_path;
    auto id = run(enroll::ensure_identity(
        client, enroll::Settings::from_agent_config(cfg, std::nullopt, std::nullopt)));
    ASSERT_TRUE(id) << id.error().to_string();
    EXPECT_EQ(id->agent_id, "agent-1");
}

}  // namespace
}  // namespace ambrix_agent::client
