// The downlink command processor: checks in order, execution through the
// executor, acknowledgements (against the loopback test cloud).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sodium.h>

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <thread>

#include "ambrix_core/crypto.hpp"
#include "ambrix_core/log.hpp"
#include "ambrix_core/rfc3339.hpp"
#include "ambrix_core/runtime/race.hpp"
#include "client/cloud_client.hpp"
#include "cloud/test_cloud.hpp"
#include "command/processor.hpp"
#include "command/verify.hpp"
#include "source/tests/run_support.hpp"

namespace ambrix_agent::command {
namespace {

namespace crypto = ambrix_core::crypto;
namespace json = ambrix_core::json;
namespace log = ambrix_core::log;
using ::testing::ElementsAre;
using testing::run_task;
using namespace std::chrono_literals;

// Records calls; answers as scripted.
struct FakeDevice {
    // Only the names for codes 1 and 4 are listed, so codes 2, 3, 5 and 6 are refused as
    // unsupported by the device in these tests.
    std::vector<std::string> supported{"beeper.enable", "test.battery.start.quick"};
    std::expected<void, std::string> execute_result{};
    // Returned by set_var only when echo_write is false. The empty optional plays a variable
    // missing on re-read.
    std::expected<std::optional<std::string>, std::string> set_result{std::nullopt};
    bool echo_write = true;                      // set_var reads back what it wrote
    std::chrono::milliseconds execute_delay{0};  // how long the device takes
    // Atomic because the stop test polls it from the main thread while the executor runs on io's
    // threads.
    std::atomic<int> started{0};
    // A name is appended only after any delay has elapsed, so an execution cut off during its
    // delay leaves no entry.
    std::vector<std::string> executed;
    std::vector<std::pair<std::string, std::string>> writes;
};

// Forwards each call to a shared FakeDevice, so the test can still read the record after the
// processor takes ownership of the executor.
class FakeExecutor final : public CommandExecutor {
  public:
    explicit FakeExecutor(std::shared_ptr<FakeDevice> d) : d_(std::move(d)) {}
    boost::asio::awaitable<std::vector<std::string>> supported_instcmds() override {
        co_return d_->supported;
    }
    boost::asio::awaitable<std::expected<void, std::string>> execute(std::string name) override {
        // Counted before the delay, so a test can see that execution has started while it is still
        // waiting.
        ++d_->started;
        if (d_->execute_delay.count() > 0) {
            // Uses a timer rather than a sleep, so the delay does not block the thread running the
            // coroutine.
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                            d_->execute_delay);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        d_->executed.push_back(name);
        co_return d_->execute_result;
    }
    boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> set_var(
        std::string name, std::string value) override {
        d_->writes.emplace_back(name, value);
        // The write is recorded even when the call then reports a failure.
        if (d_->echo_write) co_return std::optional<std::string>(value);
        co_return d_->set_result;
    }

  private:
    std::shared_ptr<FakeDevice> d_;
};

// A fixed seed gives the same signing key pair in every test, and the same seed is handed to
// TestCloud through signing_seed.
const std::array<std::uint8_t, 32> kSeed = [] {
    std::array<std::uint8_t, 32> s{};
    s.fill(42);
    return s;
}();

// Derives the public half from kSeed and encodes it in base64, the form the processor takes as its
// key.
std::string public_key() {
    std::array<std::uint8_t, 32> pk{};
    std::array<std::uint8_t, 64> sk{};
    crypto_sign_seed_keypair(pk.data(), sk.data(), kSeed.data());
    return crypto::base64_encode(pk);
}

// Signs the canonical bytes for agent-1 with the kSeed secret key. The defaults give device ups-1
// and a not_after one year after kNow, so the command passes every check by default.
model::Command signed_command(std::string id, std::uint8_t type, std::string params = "null",
                              std::string device = "ups-1",
                              std::string not_after = "2030-01-01T00:00:00Z") {
    model::Command c;
    c.command_id = std::move(id);
    c.device_uid = std::move(device);
    c.type = type;
    c.params = *json::parse(params);
    c.not_after = std::move(not_after);
    std::array<std::uint8_t, 32> pk{};
    std::array<std::uint8_t, 64> sk{};
    crypto_sign_seed_keypair(pk.data(), sk.data(), kSeed.data());
    // Every field must be set before this line; changing one afterwards, as the tampering test
    // does, breaks the signature.
    std::string msg = verify::canonical_bytes(c, "agent-1");
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(msg.data()),
                         msg.size(), sk.data());
    c.signature = crypto::base64_encode(sig);
    return c;
}

// The result object process_one attaches to a refused outcome.
json::Value reason(std::string text) {
    json::Value v = json::Value::object();
    v.set("reason", json::Value(std::move(text)));
    return v;
}

// The fixed 'now' returned by the Fixture's clock; the expiry cases are measured against it.
const auto kNow = *ambrix_core::rfc3339::parse("2029-01-01T00:00:00Z");

struct Fixture {
    std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
    // The executor holds the same FakeDevice, so device reflects every call made through proc.
    CommandProcessor proc{"agent-1", public_key(), std::make_unique<FakeExecutor>(device),
                          [] { return kNow; }};

    // Runs process_one to completion and returns its Outcome: only the checks and the execution,
    // with no fetch and no acknowledgement.
    Outcome handle(model::Command c) { return run_task(proc.process_one(std::move(c))); }
};

TEST(CommandProcessor, InstantCommandsRunOnceAndUnsupportedOnesAreRefused) {
    Fixture f;
    log::Capture cap;
    // Code 1 maps to beeper.enable, which the fake lists as supported, so it is executed and comes
    // back done.
    auto done = f.handle(signed_command("c1", 1));
    EXPECT_EQ(done.status, model::ack_status::done);
    EXPECT_EQ(json::write_compact(done.result), R"({"executed":"beeper.enable"})");
    EXPECT_THAT(f.device->executed, ElementsAre("beeper.enable"));
    EXPECT_TRUE(cap.find("command rejected/failed").empty());

    auto again = f.handle(signed_command("c1", 1));
    // Status 4 is refused. processed_ stops the second delivery of c1 before it reaches the
    // device.
    EXPECT_EQ(again, (Outcome{4, reason("duplicate command (already processed)")}));
    EXPECT_EQ(f.device->executed.size(), 1u);
    auto events = cap.find("command rejected/failed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::warn);
    EXPECT_EQ(events[0].field("command_id"), "c1");
    EXPECT_EQ(events[0].field("reason"), "duplicate command (already processed)");

    // 9 lies past the table and 0 before it, so both fail the type check in run.
    EXPECT_EQ(f.handle(signed_command("c2", 9)),
              (Outcome{4, reason("unsupported command type 9")}));
    EXPECT_EQ(f.handle(signed_command("c3", 0)),
              (Outcome{4, reason("unsupported command type 0")}));
    // Code 2 maps to beeper.disable, which is absent from the fake's supported list, so it is
    // refused without execute being called.
    EXPECT_EQ(f.handle(signed_command("c4", 2)),
              (Outcome{4, reason("device does not support 'beeper.disable'")}));
    // An error from execute becomes the refusal reason word for word.
    f.device->execute_result = std::unexpected(std::string("I/O error talking to the device"));
    EXPECT_EQ(f.handle(signed_command("c5", 4)),
              (Outcome{4, reason("I/O error talking to the device")}));
    // c5's failed execution still appears, because the fake records the name before returning its
    // scripted error.
    EXPECT_THAT(f.device->executed, ElementsAre("beeper.enable", "test.battery.start.quick"));
}

TEST(CommandProcessor, DeviceCheckStartsWithTheFirstDeclaration) {
    Fixture f;
    // No devices have been declared yet, so the uid 'anything' passes and the command completes
    // with status 3.
    EXPECT_EQ(f.handle(signed_command("c1", 1, "null", "anything")).status, 3);
    // The repeated ups-1 collapses into a single entry of the set.
    f.proc.update_known_devices({"ups-1", "ups-2", "ups-1"});
    EXPECT_EQ(f.handle(signed_command("c2", 1, "null", "ups-2")).status, 3);
    // ups-3 is outside the declared set.
    EXPECT_EQ(f.handle(signed_command("c3", 1, "null", "ups-3")),
              (Outcome{4, reason("unknown device")}));
    // A rejected id stays recorded.
    EXPECT_EQ(f.handle(signed_command("c3", 1, "null", "ups-1")),
              (Outcome{4, reason("duplicate command (already processed)")}));
}

TEST(CommandProcessor, SignatureAndExpiryFailuresAreRefused) {
    Fixture f;
    auto tampered = signed_command("c1", 1);
    // Changing the type after signing leaves a well-formed signature that no longer matches the
    // signed bytes.
    tampered.type = 4;
    EXPECT_EQ(f.handle(tampered), (Outcome{4, reason("signature verification failed")}));
    auto bad_sig = signed_command("c2", 1);
    // 'AAAA' is valid base64 for three bytes, far short of a 64-byte signature, and is refused as
    // malformed rather than as a failed check.
    bad_sig.signature = "AAAA";
    EXPECT_EQ(f.handle(bad_sig), (Outcome{4, reason("malformed signature")}));
    EXPECT_EQ(f.handle(signed_command("c3", 1, "null", "ups-1", "2029-01-01T00:00:00Z")).status,
              3);  // not_after equal to now
    // A not_after one nanosecond before kNow is already expired, so not_after itself is the last
    // accepted instant and the parser keeps nanoseconds.
    EXPECT_EQ(f.handle(signed_command("c4", 1, "null", "ups-1", "2028-12-31T23:59:59.999999999Z")),
              (Outcome{4, reason("command expired (past not_after)")}));
    // An unparsable not_after is refused with its own reason rather than compared.
    EXPECT_EQ(f.handle(signed_command("c5", 1, "null", "ups-1", "soon")),
              (Outcome{4, reason("malformed not_after timestamp")}));
    // Only c3 reached the device; every other command stopped at verification.
    EXPECT_THAT(f.device->executed, ElementsAre("beeper.enable"));
}

TEST(CommandProcessor, KeyHandling) {
    auto device = std::make_shared<FakeDevice>();
    log::Capture cap;
    // Without a key, the constructor logs its warning once and every command is refused at
    // verification.
    CommandProcessor proc("agent-1", std::nullopt, std::make_unique<FakeExecutor>(device),
                          [] { return kNow; });
    EXPECT_EQ(cap.find("no command_signing_public_key configured; all downlink commands will be "
                       "rejected as unverifiable")
                  .size(),
              1u);
    EXPECT_EQ(run_task(proc.process_one(signed_command("c1", 1))),
              (Outcome{4, reason("no command signing public key configured")}));

    // A key that is present but unusable gives a different reason from a missing one.
    proc.set_pubkey("malformed\nkey");
    EXPECT_EQ(run_task(proc.process_one(signed_command("c2", 1))),
              (Outcome{4, reason("malformed signing public key")}));
    // The key is accepted with its surrounding spaces, as c3 below succeeds. The second, identical
    // call is skipped by set_pubkey's equality check.
    proc.set_pubkey(" " + public_key() + " ");
    proc.set_pubkey(" " + public_key() + " ");  // the same key again: nothing logged
    // Two adoption logs: one for the malformed key and one for the first padded key; the repeat
    // adds none.
    EXPECT_EQ(cap.find("adopted command-signing public key from cloud config").size(), 2u);
    EXPECT_EQ(run_task(proc.process_one(signed_command("c3", 1))).status, 3);
    EXPECT_TRUE(device->executed.size() == 1);
}

TEST(CommandProcessor, SetVarNeedsTextParamsAndAPersistedWrite) {
    Fixture f;
    // A write with a text var and value, echoed back by the fake, completes with both in the
    // result.
    auto ok = f.handle(signed_command("c1", 7, R"({"var":"battery.charge.low","value":"25"})"));
    EXPECT_EQ(ok.status, 3);
    EXPECT_EQ(json::write_compact(ok.result), R"({"value":"25","var":"battery.charge.low"})");

    struct Case {
        const char* params;
        const char* reason;
    };
    // Each case fails the first check it reaches. var is tested before value, so a missing var
    // hides a bad value, and only a JSON string counts for either.
    const Case cases[] = {
        {"null", "set-var: missing 'var'"},
        {R"(["var","value"])", "set-var: missing 'var'"},
        {R"({"value":"5"})", "set-var: missing 'var'"},
        {R"({"var":5,"value":"5"})", "set-var: missing 'var'"},
        {R"({"var":"x"})", "set-var: missing 'value'"},
        {R"({"var":"x","value":5})", "set-var: missing 'value'"},
        {R"({"var":"x","value":true})", "set-var: missing 'value'"},
        {R"({"var":"x","value":null})", "set-var: missing 'value'"},
    };
    // Fresh ids for each case, so no case is refused as a duplicate instead of for its params.
    int n = 10;
    for (const Case& k : cases)
        EXPECT_EQ(f.handle(signed_command("c" + std::to_string(n++), 7, k.params)),
                  (Outcome{4, reason(k.reason)}))
            << k.params;
    // Only c1's write reached the device; every malformed case was refused before carry_out.
    EXPECT_EQ(f.device->writes.size(), 1u);

    f.device->echo_write = false;
    f.device->set_result = std::optional<std::string>("50");
    // Read-back is compared as text, so '50' does not match '50.0'.
    EXPECT_EQ(f.handle(signed_command("c30", 7, R"({"var":"x","value":"50.0"})")),
              (Outcome{4, reason("device did not persist the write: set '50.0', read back '50'")}));
    f.device->set_result = std::optional<std::string>();
    EXPECT_EQ(
        f.handle(signed_command("c31", 7, R"({"var":"x","value":"50"})")),
        (Outcome{4, reason("device did not persist the write: set '50', var absent on re-read")}));
    // A failed set_var passes its error through unchanged.
    f.device->set_result = std::unexpected(std::string("device not open"));
    EXPECT_EQ(f.handle(signed_command("c32", 7, R"({"var":"x","value":"50"})")),
              (Outcome{4, reason("device not open")}));
}

TEST(CommandProcessor, FetchAndProcessAcknowledgesEveryCommand) {
    ambrix_test::TestCloud cloud{ambrix_test::TestCloud::Options{
        .agents = {{"agent-1", "client-1", "s3cret"}}, .signing_seed = kSeed}};
    boost::asio::thread_pool pool{2};
    client::CloudClient client(cloud.base_url(), pool);
    const identity::Identity id{"agent-1", "client-1", "s3cret"};

    auto device = std::make_shared<FakeDevice>();
    // No clock is passed, so the system clock stamps the acknowledgements checked below.
    CommandProcessor proc("agent-1", cloud.public_key(), std::make_unique<FakeExecutor>(device));
    log::Capture cap;

    // Nothing pending: no log, no ack.
    ASSERT_TRUE(run_task(proc.fetch_and_process(client, id, 0)));
    EXPECT_TRUE(cap.find("processing downlink commands").empty());

    cloud.queue_command({.command_id = "k1", .device_uid = "ups-1", .type = 1});
    // Code 3 is beeper.mute, which the fake does not list, so k2 is acknowledged as refused.
    cloud.queue_command({.command_id = "k2", .device_uid = "ups-1", .type = 3});
    cloud.queue_command({.command_id = "k3",
                         .device_uid = "ups-1",
                         .type = 7,
                         .params_json = R"({"value":"30","var":"battery.charge.low"})"});
    // One fetch handles all three in queue order, as the order of the acks below shows.
    ASSERT_TRUE(run_task(proc.fetch_and_process(client, id, 0)));
    auto events = cap.find("processing downlink commands");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("count"), "3");

    auto acks = cloud.acks();
    ASSERT_EQ(acks.size(), 3u);
    auto body = [](const ambrix_test::AckRecord& a) { return *json::parse(a.body); };
    EXPECT_EQ(acks[0].command_id, "k1");
    EXPECT_EQ(json::write_compact(*body(acks[0]).find("result")),
              R"({"executed":"beeper.enable"})");
    EXPECT_EQ(body(acks[0]).find("status")->as_u64(), 3u);
    EXPECT_EQ(json::write_compact(*body(acks[1]).find("result")),
              R"({"reason":"device does not support 'beeper.mute'"})");
    EXPECT_EQ(body(acks[1]).find("status")->as_u64(), 4u);
    EXPECT_EQ(json::write_compact(*body(acks[2]).find("result")),
              R"({"value":"30","var":"battery.charge.low"})");
    // ts_device is an RFC 3339 time in UTC with whole seconds, so it is 20 characters in the form
    // YYYY-MM-DDTHH:MM:SSZ.
    auto ts = *body(acks[2]).find("ts_device")->as_string();
    EXPECT_TRUE(ambrix_core::rfc3339::parse(ts)) << ts;
    EXPECT_EQ(ts.back(), 'Z');
    EXPECT_EQ(ts.size(), 20u);

    // A failed ack is logged and not repeated; the cloud's next delivery of the
    // same command is a duplicate.
    cloud.queue_command({.command_id = "k4", .device_uid = "ups-1", .type = 1});
    cloud.queue_command({.command_id = "k5", .device_uid = "ups-1", .type = 1});
    // The scripted 500 answers k4's ack. k5's ack is then recorded, so the script covers only that
    // one request.
    cloud.script(ambrix_test::Endpoint::ack, {.status = 500});
    ASSERT_TRUE(run_task(proc.fetch_and_process(client, id, 0)));
    auto failed = cap.find("ack failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("command_id"), "k4");
    ASSERT_EQ(cloud.acks().size(), 4u);
    EXPECT_EQ(cloud.acks()[3].command_id, "k5");
    // The cloud hands out k4 again because its ack never landed. processed_ refuses it as a
    // duplicate, and that refusal is acknowledged.
    ASSERT_TRUE(run_task(proc.fetch_and_process(client, id, 0)));
    ASSERT_EQ(cloud.acks().size(), 5u);
    EXPECT_EQ(json::write_compact(*body(cloud.acks()[4]).find("result")),
              R"j({"reason":"duplicate command (already processed)"})j");
    // k1, k4 and k5 were executed; k2 was unsupported and k3 was a write.
    EXPECT_EQ(device->executed.size(), 3u);

    // Malformed commands are refused with their reason and acknowledged.
    cloud.queue_command({.command_id = "k6", .device_uid = "ups-1", .type = 1, .signature = "@@"});
    // '@@' is not base64, so k6 fails as a malformed signature, and k7's not_after does not parse.
    cloud.queue_command(
        {.command_id = "k7", .device_uid = "ups-1", .type = 1, .not_after = "not a time"});
    ASSERT_TRUE(run_task(proc.fetch_and_process(client, id, 0)));
    ASSERT_EQ(cloud.acks().size(), 7u);
    EXPECT_EQ(json::write_compact(*body(cloud.acks()[5]).find("result")),
              R"({"reason":"malformed signature"})");
    EXPECT_EQ(body(cloud.acks()[5]).find("status")->as_u64(), 4u);
    EXPECT_EQ(json::write_compact(*body(cloud.acks()[6]).find("result")),
              R"({"reason":"malformed not_after timestamp"})");

    // A failed fetch is returned and nothing is acknowledged.
    cloud.script(ambrix_test::Endpoint::commands, {.status = 500});
    // The fetch error is returned from fetch_and_process, and no command is handled.
    EXPECT_FALSE(run_task(proc.fetch_and_process(client, id, 0)));
    EXPECT_EQ(cloud.acks().size(), 7u);
}

// A stop (the caller's cancellation and its token) that comes while a command executes: the
// command is carried out and acknowledged once, the next one is not begun and waits at the
// cloud for the next run, which carries out only that one.
TEST(CommandProcessor, ACommandThatHasBegunRunsToItsEndWhateverStopsTheCaller) {
    namespace rt = ambrix_core::runtime;
    ambrix_test::TestCloud cloud{ambrix_test::TestCloud::Options{
        .agents = {{"agent-1", "client-1", "s3cret"}}, .signing_seed = kSeed}};
    boost::asio::thread_pool pool{2};
    client::CloudClient client(cloud.base_url(), pool);
    const identity::Identity id{"agent-1", "client-1", "s3cret"};
    auto device = std::make_shared<FakeDevice>();
    // Long enough for the main thread to cancel while k1 is still inside execute.
    device->execute_delay = 300ms;
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    // io runs on its own threads, so the main thread is free to poll started and to block on the
    // future.
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
    log::Capture cap;

    cloud.queue_command({.command_id = "k1", .device_uid = "ups-1", .type = 1});
    cloud.queue_command({.command_id = "k2", .device_uid = "ups-1", .type = 1});
    {
        CommandProcessor proc("agent-1", cloud.public_key(),
                              std::make_unique<FakeExecutor>(device));
        rt::CancelToken stop;
        // The same token both cancels the caller, through until_cancelled, and is passed in to
        // stop the loop from beginning k2.
        auto done = boost::asio::co_spawn(
            io, rt::until_cancelled(stop, proc.fetch_and_process(client, id, 0, stop)),
            boost::asio::use_future);
        while (device->started == 0) std::this_thread::sleep_for(1ms);
        // Fires during k1's 300 ms delay. k1 must still finish and be acknowledged, and k2 must
        // not start.
        stop.cancel();
        // Returns only after to_the_end has let k1's execution and ack finish.
        done.get();
    }
    EXPECT_EQ(device->executed, (std::vector<std::string>{"beeper.enable"}));
    ASSERT_EQ(cloud.acks().size(), 1u);
    EXPECT_EQ(cloud.acks()[0].command_id, "k1");
    EXPECT_EQ(json::parse(cloud.acks()[0].body)->find("status")->as_u64(), 3u);
    auto left = cap.find("stopping; downlink commands left for the next run");
    ASSERT_EQ(left.size(), 1u);
    // The one command left is k2, still unacknowledged at the cloud.
    EXPECT_EQ(left[0].field("count"), "1");

    // A new processor starts with an empty processed_, so k2 is not refused as a duplicate. The
    // cloud redelivers only k2 because k1 was acknowledged.
    CommandProcessor next("agent-1", cloud.public_key(), std::make_unique<FakeExecutor>(device));
    auto again =
        boost::asio::co_spawn(io, next.fetch_and_process(client, id, 0), boost::asio::use_future);
    ASSERT_TRUE(again.get());
    EXPECT_EQ(device->executed.size(), 2u);
    ASSERT_EQ(cloud.acks().size(), 2u);
    EXPECT_EQ(cloud.acks()[1].command_id, "k2");
    // Dropping the guard lets io.run return, so the threads can be joined.
    work.reset();
    for (auto& t : threads) t.join();
}

// The execution and the acknowledgement each have a limit, so a stop never waits longer. The
// limits of 2 s leave a loaded machine's answers room ten times over.
TEST(CommandProcessor, AnExecutionOrAnAcknowledgementPastItsLimitIsAbandoned) {
    ambrix_test::TestCloud cloud{ambrix_test::TestCloud::Options{
        .agents = {{"agent-1", "client-1", "s3cret"}}, .signing_seed = kSeed}};
    boost::asio::thread_pool pool{2};
    client::CloudClient client(cloud.base_url(), pool);
    const identity::Identity id{"agent-1", "client-1", "s3cret"};
    auto device = std::make_shared<FakeDevice>();
    device->execute_delay = 60s;  // a device that never answers
    // Both limits are set to 2 s, so each abandoned wait costs about 2 s against the 10 s bound
    // below.
    CommandProcessor proc("agent-1", cloud.public_key(), std::make_unique<FakeExecutor>(device), {},
                          CommandLimits{2s, 2s});
    log::Capture cap;

    cloud.queue_command({.command_id = "slow", .device_uid = "ups-1", .type = 1});
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_task(proc.fetch_and_process(client, id, 0)));
    // The call returns after the execution limit, not the 60 s delay, and the timeout refusal is
    // still acknowledged.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    ASSERT_EQ(cloud.acks().size(), 1u);
    EXPECT_EQ(json::write_compact(*json::parse(cloud.acks()[0].body)->find("result")),
              R"({"reason":"timeout: the device did not answer the command in time"})");
    // The abandoned task is still inside its delay, so execute never recorded the name.
    EXPECT_TRUE(device->executed.empty());

    device->execute_delay = 0ms;
    cloud.queue_command({.command_id = "unacked", .device_uid = "ups-1", .type = 1});
    // The ack's answer is held 30 s, far past the 2 s limit, so handle_and_ack gives up on it.
    cloud.script(ambrix_test::Endpoint::ack, {.delay = 30s});
    const auto t1 = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_task(proc.fetch_and_process(client, id, 0)));
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 10s);
    EXPECT_EQ(device->executed.size(), 1u);
    // The abandoned ack is logged as failed under its command id.
    auto failed = cap.find("ack failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("command_id"), "unacked");
}

}  // namespace
}  // namespace ambrix_agent::command
