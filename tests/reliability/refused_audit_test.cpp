// UPS commands refused to `nobody`, against a cloud that validates payloads strictly (an ingest
// with a key the wire model lacks is answered 400 as a whole): the real agent (`run`, mock
// source, enrolled) audits each kind of refusal with exactly the wire model's event, logs how
// many refusals each event stands for, and its outbox keeps draining.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "agent_process.hpp"
#include "ambrix_core/json/value.hpp"
#include "buffer/sqlite.hpp"
#include "cloud/test_cloud.hpp"
#include "identity/identity.hpp"
#include "model/model.hpp"

namespace {

namespace json = ambrix_core::json;
using namespace reliability;
using ambrix_test::Endpoint;
using ambrix_test::TestCloud;
using test_support::logs;
using test_support::slurp;
using test_support::write_file;

constexpr const char* kOutput = "/var/log/ambrix/agent-output.txt";

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// `ambrix-agent device command COMMAND --device UID` as nobody, `times` at once; how many
// of them were refused for want of privilege (exit status 2).
int refused_to_nobody(const std::string& command, const std::string& device, int times = 1) {
    const std::string one = std::string("setpriv --reuid=65534 --regid=65534 --clear-groups ") +
                            AMBRIX_AGENT_BIN + " device command " + command + " --device " +
                            device + " >>/run/nobody.out 2>&1; echo $? >>/run/nobody.status";
    std::string line = "rm -f /run/nobody.status; ";
    for (int i = 0; i < times; ++i) line += "(" + one + ") & ";
    line += "wait";
    (void)std::system(line.c_str());
    int refused = 0;
    for (std::istringstream in(slurp("/run/nobody.status")); in;) {
        int status = -1;
        if (in >> status) refused += status == 2;
    }
    return refused;
}

// The items of every ingest request so far, and whether the cloud took each (by key).
struct Shipped {
    std::vector<json::Value> items;
    std::size_t not_taken = 0;
};

// Of the first `first` ingest requests (all of them by default).
Shipped shipped(const TestCloud& cloud, std::size_t first = SIZE_MAX) {
    Shipped out;
    const auto taken = cloud.ingested();
    auto requests = cloud.requests_to(Endpoint::ingest);
    if (requests.size() > first) requests.resize(first);
    for (const auto& r : requests) {
        auto batch = json::parse(r.body);
        const auto* items = batch ? batch->find("items") : nullptr;
        if (items == nullptr || items->as_array() == nullptr) continue;
        for (const auto& item : *items->as_array()) {
            const auto* key = item.find("idempotency_key");
            if (key == nullptr || key->as_string() == nullptr ||
                taken.count(*key->as_string()) == 0)
                ++out.not_taken;
            out.items.push_back(item);
        }
    }
    return out;
}

TEST(RefusedAudit, RefusalsOfNobodyNeverStopTheOutboxFromDrainingAtAStrictCloud) {
    if (auto why = enter_private_namespace()) GTEST_SKIP() << *why;
    TestCloud cloud(TestCloud::Options{.agents = {{"agent-r", "client-r", "secret-r"}},
                                       .strict_payloads = true});
    ambrix_test::CloudConfig cc = cloud.config();
    cc.heartbeat_interval_s = 1;
    cloud.set_config(cc);
    ASSERT_TRUE(ambrix_agent::identity::Identity({"agent-r", "client-r", "secret-r"})
                    .save("/etc/ambrix/identity.json"));
    write_file("/etc/ambrix/config.json",
               R"({"cloud_url":")" + cloud.base_url() + R"(","source":"mock"})", 0640);
    AgentProcess agent(AMBRIX_AGENT_BIN, {"run"}, kOutput);
    ASSERT_TRUE(eventually([&] { return fs::exists(kSocket); }, 30s)) << slurp(kOutput);
    ::chmod("/run/ambrix", 0755);  // nobody reaches the socket
    ASSERT_TRUE(eventually([&] { return !cloud.ingested().empty(); }, 30s))
        << "nothing was shipped\n"
        << slurp(kOutput);

    // Refused over and over: three kinds of refusal, one of them twenty times (four at a time,
    // within the connections one user may hold).
    EXPECT_EQ(refused_to_nobody("beeper-mute", "mock-online"), 1) << slurp("/run/nobody.out");
    EXPECT_EQ(refused_to_nobody("beeper-disable", "mock-onbattery"), 1) << slurp("/run/nobody.out");
    int flood = 0;
    for (int round = 0; round < 5; ++round)
        flood += refused_to_nobody("beeper-disable", "mock-online", 4);
    EXPECT_EQ(flood, 20) << slurp("/run/nobody.out");

    // The three audits reach the cloud, and the ingests after them are taken whole.
    const auto audits = [&] {
        std::vector<json::Value> out;
        for (const auto& item : shipped(cloud).items) {
            const auto* type = item.find("type");
            if (type && type->as_u64() == 13u) out.push_back(item);
        }
        return out;
    };
    ASSERT_TRUE(eventually([&] { return audits().size() >= 3; }, 30s))
        << slurp("/run/nobody.out") << logs();
    const std::size_t after = cloud.request_count(Endpoint::ingest);
    ASSERT_TRUE(cloud.wait_for_requests(Endpoint::ingest, after + 3, 30s));
    // Every ingest so far answered (a request is recorded as it comes, before its answer).
    const auto sent = cloud.requests_to(Endpoint::ingest);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(shipped(cloud, sent.size()).not_taken, 0u) << "an ingest was refused";

    std::set<std::string> events;
    for (const auto& item : audits()) {
        events.insert(*item.find("device_uid")->as_string() + " " +
                      json::write_compact(*item.find("payload")));
    }
    EXPECT_EQ(
        events,
        (std::set<std::string>{
            R"(mock-online {"command":"beeper_disable","reason":"not_privileged","source":"local"})",
            R"(mock-online {"command":"beeper_mute","reason":"not_privileged","source":"local"})",
            R"(mock-onbattery {"command":"beeper_disable","reason":"not_privileged","source":"local"})"}));

    agent.interrupt();
    EXPECT_EQ(agent.wait(20s), 0);
    // How many refusals the events stood for is in the log, not on the wire: each time an
    // event stood for more than one, a line with the peer, device, command and count.
    const std::string all = logs();
    std::size_t counted = 0;
    for (auto at = all.find("refused local commands audited as one event"); at != std::string::npos;
         at = all.find("refused local commands audited as one event", at + 1)) {
        const std::string line = all.substr(at, all.find('\n', at) - at);
        EXPECT_NE(line.find("uid=65534"), std::string::npos) << line;
        EXPECT_NE(line.find("device_uid=mock-online"), std::string::npos) << line;
        EXPECT_NE(line.find("kind=2"), std::string::npos) << line;
        ++counted;
    }
    EXPECT_GE(counted, 1u) << all;
    EXPECT_EQ(all.find("drain ingest failed"), std::string::npos) << all;
}

// A refusal counted while the cloud answers every ingest with 500 is in the outbox when the agent
// stops, whatever else waits there; the next start, with the cloud back, delivers it once.
TEST(RefusedAudit, ARefusalCountedDuringAnOutageIsKeptAcrossAStopAndDeliveredOnce) {
    if (auto why = enter_private_namespace()) GTEST_SKIP() << *why;
    for (const char* dir : {"/run/ambrix", "/etc/ambrix", "/var/log/ambrix"})
        for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    TestCloud cloud(TestCloud::Options{.agents = {{"agent-o", "client-o", "secret-o"}},
                                       .strict_payloads = true});
    ambrix_test::CloudConfig cc = cloud.config();
    cc.heartbeat_interval_s = 1;
    cloud.set_config(cc);
    cloud.script(Endpoint::ingest, {.status = 500, .repeat = true});
    ASSERT_TRUE(ambrix_agent::identity::Identity({"agent-o", "client-o", "secret-o"})
                    .save("/etc/ambrix/identity.json"));
    write_file("/etc/ambrix/config.json",
               R"({"cloud_url":")" + cloud.base_url() + R"(","source":"mock"})", 0640);
    {
        // An event the outage keeps undelivered.
        auto outbox =
            ambrix_agent::buffer::sqlite::SqliteBuffer::open("/etc/ambrix/buffer.db", 10000, 10000);
        ASSERT_TRUE(outbox);
        ambrix_agent::model::IngestItem item;
        item.kind = ambrix_agent::model::item_kind::event;
        item.idempotency_key = "undelivered-event";
        item.device_uid = "mock-onbattery";
        item.ts_device = "2026-01-01T00:00:00Z";
        item.type = 1;
        item.severity = 2;
        std::shared_ptr<ambrix_agent::buffer::Buffer> b = *outbox;
        ambrix_agent::buffer::enqueue_into(b, std::move(item));
    }
    {
        AgentProcess agent(AMBRIX_AGENT_BIN, {"run"}, kOutput);
        ASSERT_TRUE(eventually([&] { return fs::exists(kSocket); }, 30s)) << slurp(kOutput);
        ::chmod("/run/ambrix", 0755);  // nobody reaches the socket
        ASSERT_TRUE(cloud.wait_for_requests(Endpoint::ingest, 1, 30s)) << slurp(kOutput);
        EXPECT_EQ(refused_to_nobody("beeper-mute", "mock-online"), 1) << slurp("/run/nobody.out");
        // A tick or two with the refusal counted and the cloud still refusing.
        const std::size_t failed = cloud.request_count(Endpoint::ingest);
        ASSERT_TRUE(cloud.wait_for_requests(Endpoint::ingest, failed + 1, 30s));
        agent.interrupt();
        ASSERT_EQ(agent.wait(20s), 0) << slurp(kOutput);
    }

    std::string key;
    bool event_waits = false;
    {
        auto outbox =
            ambrix_agent::buffer::sqlite::SqliteBuffer::open("/etc/ambrix/buffer.db", 10000, 10000);
        ASSERT_TRUE(outbox);
        auto rows = (*outbox)->peek_batch(10000);
        ASSERT_TRUE(rows);
        for (const auto& row : *rows) {
            event_waits = event_waits || row.idempotency_key == "undelivered-event";
            const auto* type = row.payload.find("type");
            if (!type || type->as_u64() != 13u) continue;
            EXPECT_TRUE(key.empty()) << "a second audit row";
            key = row.idempotency_key;
            EXPECT_EQ(json::write_compact(*row.payload.find("payload")),
                      R"({"command":"beeper_mute","reason":"not_privileged","source":"local"})");
        }
    }
    ASSERT_FALSE(key.empty()) << "the refusal is not in the outbox\n" << logs();
    EXPECT_TRUE(event_waits);  // beside what the outage left undelivered

    cloud.clear_scripts();
    AgentProcess again(AMBRIX_AGENT_BIN, {"run"}, kOutput);
    EXPECT_TRUE(eventually(
        [&] {
            const auto taken = cloud.ingested();
            return taken.count(key) == 1 && taken.count("undelivered-event") == 1;
        },
        60s))
        << slurp(kOutput);
    // A few more ticks: it is not sent again.
    const std::size_t after = cloud.request_count(Endpoint::ingest);
    ASSERT_TRUE(cloud.wait_for_requests(Endpoint::ingest, after + 2, 30s));
    again.interrupt();
    EXPECT_EQ(again.wait(20s), 0);
    std::size_t sent = 0;
    for (const auto& item : shipped(cloud).items) {
        const auto* k = item.find("idempotency_key");
        sent += k && k->as_string() && *k->as_string() == key;
    }
    EXPECT_EQ(sent, 1u);
}

}  // namespace
