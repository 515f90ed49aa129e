/*
 * Exercises StateBackend::enroll against a local test cloud that accepts two codes, using a
 * connection blob that carries the cloud's address and a code. A successful enrollment saves the
 * identity and the cloud address, updates the service status and signals the waiting mode through
 * the enrolled watch. Tests check the identity file, the config file, the status, the watch, the
 * log and the requests the cloud received. The concurrency cases hold the configuration lock from
 * the test thread, or cancel the caller, to show which steps wait and which still complete.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "ambrix_core/log.hpp"
#include "ambrix_ipc/connect.hpp"
#include "cloud/test_cloud.hpp"
#include "config/tests/test_support.hpp"
#include "ipc_server/state_backend.hpp"
#include "ipc_server/tests/support.hpp"

namespace ambrix_agent::ipc_server::backend {
namespace {

using namespace ipc_server::testing;
namespace log = ambrix_core::log;
using ambrix_agent::testing::read_file;
using ambrix_agent::testing::write_file;
using ambrix_test::Endpoint;
using ambrix_test::TestCloud;

// Takes the lock and returns the guard in an optional, so the test thread keeps it past rt.run and
// releases it by destroying that value.
asio::awaitable<std::optional<rt::MutexGuard>> hold(rt::Mutex& m) {
    auto guard = co_await m.lock();
    co_return std::optional<rt::MutexGuard>(std::move(guard));
}

struct EnrollOpsTest : ::testing::Test {
    Runtime rt;
    TestCloud cloud{TestCloud::Options{.enroll_codes = {"CODE1", "CODE2"}}};
    TempDir dir;
    std::shared_ptr<SharedState> state = SharedState::create();
    BackendTimings timings = [] {
        BackendTimings t;
        t.enroll = client::HttpTimings{2000ms, 1000ms};
        return t;
    }();
    StateBackend ops{state, rt.pool, {}, timings};
    // The identity goes in a subdirectory that does not exist yet, so a test can block the save by
    // putting a file at dir/id.
    EnrollContext ctx{dir / "id" / "identity.json",
                      dir / "config.json",
                      "https://cloud.example.com:8443/api",
                      "host-1",
                      "0.4.3",
                      2,
                      1,
                      config::SourceKind::Snmp};
    log::Capture logs{log::Filter::at(log::Level::debug)};

    // Without this context, enroll answers kCannotAttach and sends nothing, as the first test
    // shows.
    void SetUp() override { rt.run(state->set_enroll_context(ctx)); }

    // A connection blob that points at the test cloud; a bare code without this encoding is
    // refused as incomplete.
    std::string blob(std::string code = "CODE1") const {
        return ambrix_ipc::connect::encode(cloud.base_url(), code);
    }
    WarnOutcome enroll(std::string text) { return rt.run(ops.enroll(std::move(text))); }
};

TEST_F(EnrollOpsTest, WithoutAContextTheAgentCannotBeAttached) {
    auto bare = SharedState::create();
    StateBackend none{bare, rt.pool, {}, timings};
    EXPECT_EQ(rt.run(none.enroll(blob())).error(), kCannotAttach);
    EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(EnrollOpsTest, EnrollsSavesAndWakesTheWaitingMode) {
    // The source was saved after the service started (its context still says snmp): only the
    // address is the enrollment's to write.
    write_file(ctx.config_path,
               R"({"log_level":"debug","cloud_url":"https://old","source":"mock"})");
    // Subscribed before the enrollment, so has_changed reports its signal.
    auto waiting = state->enrolled_rx();
    ServiceStatus before;
    before.enrolled = false;
    before.cloud_url = "https://old";
    before.source = "mock";
    // The stored status says not enrolled and shows the old address; the status read right after
    // enrolling must already reflect the cloud.
    rt.run(state->set_service_status(before));
    auto r = enroll(blob());
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
    // The status asked for right after the answer already says so.
    const ServiceStatus after = rt.run(ops.service_status());
    EXPECT_TRUE(after.enrolled);
    EXPECT_EQ(after.agent_id, std::optional<std::string>("agent-1"));
    EXPECT_EQ(after.cloud_url, cloud.base_url());
    EXPECT_EQ(after.source, "mock");
    EXPECT_TRUE(std::filesystem::exists(ctx.identity_path));
    const auto cfg = read_file(ctx.config_path);
    // The file gets the new cloud_url, while source and log_level keep their values.
    EXPECT_NE(cfg.find("\"cloud_url\": \"" + cloud.base_url() + "\""), std::string::npos) << cfg;
    EXPECT_NE(cfg.find("\"source\": \"mock\""), std::string::npos) << cfg;
    EXPECT_NE(cfg.find("\"log_level\": \"debug\""), std::string::npos) << cfg;
    EXPECT_TRUE(waiting.has_changed());
    EXPECT_EQ(waiting.get(), std::optional<std::string>(cloud.base_url()));
    auto info = logs.find("enrolled from the local endpoint");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].target, "ambrix_agent::enroll");

    // From now on every enrollment finds the identity; no request is sent.
    cloud.clear_requests();
    // With the identity on disk, a second code is refused locally with the host:port and the agent
    // id.
    EXPECT_EQ(enroll(blob("CODE2")).error(),
              "This agent is already attached to cloud.example.com:8443 (agent agent-1). Use the "
              "portal to move it.");
    EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(EnrollOpsTest, RefusalsArePassedOnAsTheirTexts) {
    EXPECT_EQ(enroll("CODE1").error(),
              "Invalid or incomplete connection code. Copy it again from the portal.");
    EXPECT_TRUE(cloud.requests().empty());
    // Scripted HTTP statuses map to their own texts, and no identity is written for any of them.
    cloud.script(Endpoint::enroll, {.status = 422});
    EXPECT_EQ(enroll(blob()).error(),
              "Invalid code, already used, or expired. Generate a new one from the portal.");
    cloud.script(Endpoint::enroll, {.status = 500});
    EXPECT_EQ(enroll(blob()).error(),
              "The server answered unexpectedly: HTTP 500 Internal Server Error.");
    EXPECT_FALSE(std::filesystem::exists(ctx.identity_path));

    // The identity cannot be saved: its directory is a file.
    write_file(dir / "id", "not a directory");
    // The cloud accepts, but the identity write fails, and the error says that enrollment itself
    // succeeded.
    EXPECT_TRUE(enroll(blob()).error().starts_with(
        "Enrollment succeeded but the credentials were not saved: "));
}

TEST_F(EnrollOpsTest, AnAddressThatCannotBeSavedIsAWarningNotAFailure) {
    write_file(ctx.config_path, "{}");
    // A directory at the temporary file's path makes saving the address fail; the enrollment still
    // succeeds with a warning naming the file, logs the unsaved URL and signals the watch.
    std::filesystem::create_directory(dir / "config.json.tmp");
    auto waiting = state->enrolled_rx();
    auto r = enroll(blob());
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r);
    EXPECT_TRUE(r->value().starts_with(
        "Enrollment succeeded: this agent is now attached to the cloud and running. The address, "
        "however, was not saved to " +
        ctx.config_path.string() + " ("))
        << **r;
    EXPECT_EQ(logs.find("enrolled, but the cloud URL was not persisted: a restart would use the "
                        "previous address")
                  .size(),
              1u);
    EXPECT_TRUE(waiting.has_changed());
}

// The enrollment lock serialises the two calls: the second finds the identity the first saved and
// is refused, so the cloud sees only one enroll request.
TEST_F(EnrollOpsTest, TwoEnrollmentsAtOnceAreServedOneAfterTheOther) {
    auto a = asio::co_spawn(rt.io, ops.enroll(blob("CODE1")), asio::use_future);
    auto b = asio::co_spawn(rt.io, ops.enroll(blob("CODE2")), asio::use_future);
    auto ra = a.get();
    auto rb = b.get();
    ASSERT_NE(ra.has_value(), rb.has_value());
    EXPECT_TRUE((ra ? rb : ra).error().starts_with("This agent is already attached to "));
    EXPECT_EQ(cloud.requests_to(Endpoint::enroll).size(), 1u);
}

// The cloud request holds no configuration lock (a run ending for a saved change must not wait
// behind it); saving the identity and the address waits for the lock.
TEST_F(EnrollOpsTest, OnlyTheSavesWaitForTheConfigurationLock) {
    write_file(ctx.config_path, "{}");
    auto held = rt.run(hold(state->config_lock));  // an edit is being saved
    auto waiting = state->enrolled_rx();
    auto r = asio::co_spawn(rt.io, ops.enroll(blob()), asio::use_future);
    // Waits up to about ten seconds for the request to reach the cloud while the lock is held.
    for (int i = 0; i < 20000 && cloud.requests_to(Endpoint::enroll).empty(); ++i)
        std::this_thread::sleep_for(500us);
    EXPECT_EQ(cloud.requests_to(Endpoint::enroll).size(), 1u);
    // Still unfinished after 100 ms, with no identity and no signal: the saves are waiting for the
    // lock.
    EXPECT_EQ(r.wait_for(100ms), std::future_status::timeout);
    EXPECT_FALSE(std::filesystem::exists(ctx.identity_path));
    EXPECT_FALSE(waiting.has_changed());
    { auto release = std::move(held); }
    ASSERT_TRUE(r.get());
    EXPECT_TRUE(std::filesystem::exists(ctx.identity_path));
    EXPECT_NE(read_file(ctx.config_path).find(cloud.base_url()), std::string::npos);
    EXPECT_TRUE(waiting.has_changed());
}

TEST_F(EnrollOpsTest, OnceTheIdentityIsSavedTheAddressAndTheSignalFollowEvenIfTheCallerGoes) {
    write_file(ctx.config_path, "{}");
    auto waiting = state->enrolled_rx();
    asio::cancellation_signal cancel;
    // The caller runs on a strand and is cancelled on it, as a connection is.
    auto caller = asio::make_strand(rt.io);
    auto r = asio::co_spawn(caller, ops.enroll(blob()),
                            asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    // Waits up to about two seconds for the identity file; past that point, the remaining steps
    // must complete.
    for (int i = 0; i < 4000 && !std::filesystem::exists(ctx.identity_path); ++i) {
        std::this_thread::sleep_for(500us);
    }
    ASSERT_TRUE(std::filesystem::exists(ctx.identity_path));
    // Waited for: the enrollment may end first, and the signal must outlive the emit.
    std::promise<void> emitted;
    // The emit runs on the caller's strand, the executor a connection's cancellation would come
    // from.
    asio::post(caller, [&] {
        cancel.emit(asio::cancellation_type::all);
        emitted.set_value();
    });
    emitted.get_future().wait();
    // The test does not check whether the call returns or throws; only the effects afterwards
    // matter.
    try {
        (void)r.get();
    } catch (const std::exception&) {
        // cut short: the caller sees no answer
    }
    EXPECT_NE(read_file(ctx.config_path).find(cloud.base_url()), std::string::npos);
    EXPECT_TRUE(waiting.has_changed());
    EXPECT_EQ(waiting.get(), std::optional<std::string>(cloud.base_url()));
}

}  // namespace
}  // namespace ambrix_agent::ipc_server::backend
