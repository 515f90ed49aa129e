// The whole service in-process with its real local endpoint: a client on the unix socket enrolls
// the agent and edits its configuration, and the service follows in the same process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "ambrix_core/log.hpp"
#include "ambrix_ipc/config.hpp"
#include "ambrix_ipc/connect.hpp"
#include "shipper/tests/service_support.hpp"
#include "snmp/agents.hpp"

namespace ambrix_agent::shipper {
namespace {

namespace log = ambrix_core::log;
namespace msg = ambrix_ipc::message;
namespace wire = ambrix_ipc::config;
using ambrix_test::Endpoint;
using ambrix_test::TestCloud;
using testing::eventually;
using ::testing::HasSubstr;
using testing::ServiceHarness;

const std::set<std::string> kMockDevices{"mock-online", "mock-onbattery"};

// A UPS on mains whose sysName names the device "snmp:sysname:svc-ups"; community "svcups".
class SnmpUps {
  public:
    SnmpUps() {
        std::ofstream(data_.path() / "svcups.snmprec") << "1.3.6.1.2.1.1.1.0|4|Simulated UPS\n"
                                                          "1.3.6.1.2.1.1.2.0|6|1.3.6.1.4.1.318.1\n"
                                                          "1.3.6.1.2.1.1.5.0|4|svc-ups\n"
                                                          "1.3.6.1.2.1.33.1.1.1.0|4|ACME Power\n"
                                                          "1.3.6.1.2.1.33.1.1.2.0|4|Smart 1500\n"
                                                          "1.3.6.1.2.1.33.1.2.1.0|2|2\n"
                                                          "1.3.6.1.2.1.33.1.2.3.0|2|45\n"
                                                          "1.3.6.1.2.1.33.1.2.4.0|2|100\n"
                                                          "1.3.6.1.2.1.33.1.4.1.0|2|3\n"
                                                          "1.3.6.1.2.1.33.1.4.4.1.5.1|2|38\n";
        sim_ = std::make_unique<ambrix_test::snmp::SnmpSim>(data_.path(), "svcups");
    }
    std::uint16_t port() const { return sim_->port(); }
    static constexpr const char* kDevice = "snmp:sysname:svc-ups";

  private:
    ambrix_test::snmp::TempDir data_;
    std::unique_ptr<ambrix_test::snmp::SnmpSim> sim_;
};

// Replaces the source with SNMP and one v2c target, as `config set` sends it.
msg::Response save_snmp_target(ServiceHarness& svc, std::uint16_t port, std::string community) {
    auto view = svc.request(msg::GetConfigView{});
    EXPECT_TRUE(view);
    if (!view) return msg::Error{"no view"};
    auto* shown = std::get_if<wire::ConfigView>(&*view);
    EXPECT_NE(shown, nullptr);
    if (shown == nullptr) return msg::Error{"no view"};
    wire::SnmpTargetPatch target;
    target.host = "127.0.0.1";
    target.port = port;
    target.name = "rack";
    target.community = wire::Set{std::move(community)};
    wire::ConfigPatch patch;
    patch.based_on = shown->based_on;
    patch.source = wire::SourceChoice::Snmp;
    patch.snmp_targets = std::vector<wire::SnmpTargetPatch>{target};
    auto saved = svc.request(msg::SetConfig{patch});
    EXPECT_TRUE(saved);
    if (!saved) return msg::Error{"not saved"};
    return *saved;
}

std::string raw_config(ServiceHarness& svc) {
    auto raw = svc.request(msg::GetConfigRaw{});
    if (!raw) return {};
    auto* text = std::get_if<msg::ConfigRaw>(&*raw);
    return text ? text->json : std::string();
}

TEST(ServiceSocketTest, EnrollmentThroughTheEndpointContinuesEnrolled) {
    log::Capture logs;
    TestCloud cloud{TestCloud::Options{.enroll_codes = {"CODE1"}}};
    ServiceHarness svc(cloud);
    svc.cfg.cloud_url = "http://127.0.0.1:9";  // replaced by the enrollment's address
    svc.serve_socket();
    svc.start();
    ASSERT_TRUE(eventually([&] {
        auto s = svc.status_on_socket();
        return s && !s->enrolled && s->tick_interval_s == 30;
    }));

    auto answer = svc.request(msg::Enroll{ambrix_ipc::connect::encode(cloud.base_url(), "CODE1")});
    ASSERT_TRUE(answer);
    EXPECT_TRUE(std::holds_alternative<msg::Ok>(*answer));
    ASSERT_EQ(cloud.agents().size(), 1u);
    const std::string agent_id = cloud.agents()[0].agent_id;
    EXPECT_TRUE(std::filesystem::exists(svc.cfg.identity_path));

    ASSERT_TRUE(eventually([&] { return cloud.declared_devices(agent_id) == kMockDevices; }));
    ASSERT_TRUE(eventually([&] { return cloud.requests_to(Endpoint::heartbeat).size() >= 2; }));
    ASSERT_TRUE(eventually([&] {
        auto s = svc.status_on_socket();
        return s && s->enrolled && s->cloud_reachable;
    }));
    auto s = svc.status_on_socket();
    EXPECT_EQ(s->agent_id, agent_id);
    EXPECT_EQ(s->cloud_url, cloud.base_url());
    EXPECT_EQ(logs.find("enrolled from the local endpoint; resuming").size(), 1u);
    EXPECT_THAT(raw_config(svc), HasSubstr(cloud.base_url()));
    ASSERT_TRUE(svc.stop());
}

TEST(ServiceSocketTest, SavedSnmpTargetsRestartTheEnrolledRunWithThem) {
    log::Capture logs;
    SnmpUps ups;
    TestCloud cloud;
    ServiceHarness svc(cloud);
    svc.enroll_with_cloud();
    svc.serve_socket();
    svc.start();
    ASSERT_TRUE(eventually([&] { return cloud.declared_devices("agent-1") == kMockDevices; }));

    auto saved = save_snmp_target(svc, ups.port(), "svcups");
    EXPECT_TRUE(std::holds_alternative<msg::Ok>(saved));

    ASSERT_TRUE(eventually([&] {
        return cloud.declared_devices("agent-1") == std::set<std::string>{SnmpUps::kDevice};
    }));
    cloud.clear_requests();
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : cloud.requests_to(Endpoint::ingest))
            if (r.body.find(SnmpUps::kDevice) != std::string::npos) return true;
        return false;
    }));
    auto s = svc.status_on_socket();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->source, "snmp");
    EXPECT_FALSE(s->source_unavailable);
    EXPECT_THAT(raw_config(svc), HasSubstr(std::to_string(ups.port())));
    ASSERT_TRUE(svc.stop());
    // The healthy cloud never failed a sync, even one the reconfiguration cut short.
    EXPECT_TRUE(logs.find("startup device sync failed (cloud unreachable?); retrying").empty());
}

TEST(ServiceSocketTest, AConfigurationUnreadableAfterTheSaveKeepsThePreviousOne) {
    log::Capture logs;
    TestCloud cloud;
    ServiceHarness svc(cloud);
    svc.timings.http.request = 10s;
    svc.enroll_with_cloud();
    svc.serve_socket();
    svc.start();
    ASSERT_TRUE(eventually([&] { return cloud.declared_devices("agent-1") == kMockDevices; }));

    // A downlink command that has begun runs to its end, its acknowledgement included, whatever
    // ends the run; an acknowledgement the cloud holds for 5 s keeps the run from ending, so the
    // file can be spoilt between the save and the service reading it again. (The stop cuts a
    // waiting heartbeat, so a held heartbeat would not do.)
    cloud.clear_requests();
    cloud.script(Endpoint::ack, {.delay = 5s});
    cloud.queue_command({.command_id = "held", .device_uid = "mock-online", .type = 1});
    ASSERT_TRUE(eventually([&] { return !cloud.requests_to(Endpoint::ack).empty(); }));
    auto saved = save_snmp_target(svc, 9, "public");
    EXPECT_TRUE(std::holds_alternative<msg::Ok>(saved));
    std::ofstream(svc.config_path(), std::ios::trunc) << "{ not json";
    ASSERT_TRUE(logs.find("loaded existing identity from disk").size() == 1u)
        << "the run ended before the file was spoilt";
    cloud.clear_requests();

    const char* line =
        "could not re-read the configuration after a change; continuing with the previous one";
    ASSERT_TRUE(eventually([&] { return !logs.find(line).empty(); }, 20s));
    auto failed = logs.find(line);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, log::Level::error);
    EXPECT_EQ(failed[0].field("path"), svc.config_path().string());
    EXPECT_THAT(failed[0].field("error").value_or(""), HasSubstr("parsing config file"));

    // The next run is the previous configuration's: the mock UPS, declared again.
    ASSERT_TRUE(eventually([&] { return !cloud.requests_to(Endpoint::devices).empty(); }));
    EXPECT_EQ(cloud.declared_devices("agent-1"), kMockDevices);
    ASSERT_TRUE(eventually([&] { return !cloud.requests_to(Endpoint::ingest).empty(); }));
    auto s = svc.status_on_socket();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->source, "mock");
    EXPECT_TRUE(s->enrolled);
    EXPECT_THAT(raw_config(svc), HasSubstr("\"source\":\"mock\""));
    ASSERT_TRUE(svc.stop());
}

// The run being rebuilt waits for a downlink command's acknowledgement, which the cloud holds:
// meanwhile the countdown's answers are taken and its notice queries answered, as ever.
TEST(ServiceSocketTest, ACountdownIsAnsweredWhileTheRunIsRebuilt) {
    log::Capture logs;
    TestCloud cloud;
    ServiceHarness svc(cloud);
    svc.enroll_with_cloud();
    svc.serve_socket();
    svc.cfg.shutdown.enabled = true;
    svc.cfg.shutdown.mains_device_id = "mock-onbattery";
    svc.cfg.shutdown.max_on_battery_min = 0;  // counts down from its first reading
    svc.cfg.shutdown.countdown_s = 120;
    svc.start();
    const auto notice = [&]() -> std::optional<ambrix_ipc::shutdown::ShutdownNotice> {
        auto answer = svc.request(msg::GetShutdownNotice{});
        if (!answer) return std::nullopt;
        auto* shown = std::get_if<msg::ShutdownNoticeAnswer>(&*answer);
        return shown ? shown->notice : std::nullopt;
    };
    ASSERT_TRUE(eventually([&] { return notice().has_value(); }));
    const auto counting = *notice();
    ASSERT_TRUE(eventually([&] { return cloud.declared_devices("agent-1") == kMockDevices; }));

    ambrix_test::Script held;
    held.delay = 30s;
    cloud.script(Endpoint::ack, held);
    cloud.queue_command({.command_id = "held", .device_uid = "mock-onbattery", .type = 2});
    ASSERT_TRUE(cloud.wait_for_requests(Endpoint::ack, 1, 10s));
    const auto runs = [&] { return logs.find("loaded existing identity from disk").size(); };
    ASSERT_EQ(runs(), 1u);

    // A saved source ends the run, which then waits for the acknowledgement.
    auto view = svc.request(msg::GetConfigView{});
    ASSERT_TRUE(view);
    auto* shown = std::get_if<wire::ConfigView>(&*view);
    ASSERT_NE(shown, nullptr);
    wire::ConfigPatch patch;
    patch.based_on = shown->based_on;
    patch.source = wire::SourceChoice::Mock;
    // The endpoint keeps the cap at a minute or more; the countdown under way goes on.
    patch.shutdown = wire::ShutdownPatch{true, "mock-onbattery", 1, 120};
    auto saved = svc.request(msg::SetConfig{patch});
    ASSERT_TRUE(saved) << (std::holds_alternative<ambrix_ipc::oneshot::Agent>(saved.error())
                               ? std::get<ambrix_ipc::oneshot::Agent>(saved.error()).message
                               : "no answer");
    ASSERT_TRUE(std::holds_alternative<msg::Ok>(*saved));
    std::this_thread::sleep_for(300ms);  // the run has been told to end

    auto deferred = svc.request(msg::ShutdownDefer{counting.episode});
    ASSERT_TRUE(deferred);
    EXPECT_TRUE(std::holds_alternative<msg::Ok>(*deferred));
    const auto now = notice();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->phase, ambrix_ipc::shutdown::ShutdownPhase::Deferred);
    EXPECT_EQ(now->episode, counting.episode);
    ASSERT_EQ(runs(), 1u) << "the run was rebuilt before the answer: nothing tested";
    ASSERT_TRUE(eventually([&] { return runs() == 2u; }, 20s)) << "the run was not rebuilt";
    EXPECT_EQ(notice()->phase, ambrix_ipc::shutdown::ShutdownPhase::Deferred);
    ASSERT_TRUE(svc.stop());
}

}  // namespace
}  // namespace ambrix_agent::shipper
