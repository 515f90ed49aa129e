// The whole service in-process against the loopback test cloud: its three modes, the switch
// from not enrolled to enrolled, and reconfiguration.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ambrix_core/log.hpp"
#include "shipper/tests/service_support.hpp"

namespace ambrix_agent::shipper {
namespace {

namespace log = ambrix_core::log;
using ambrix_test::Endpoint;
using ambrix_test::TestCloud;
using testing::eventually;
using ::testing::HasSubstr;
using testing::ServiceHarness;

TEST(ServiceTest, UnreadableIdentityOnlyServesAndIsNeverTouched) {
    log::Capture logs;
    TestCloud cloud;
    ServiceHarness svc(cloud);
    {
        std::ofstream out(svc.cfg.identity_path);
        out << "{ not json";
    }
    svc.start();
    ASSERT_TRUE(eventually([&] {
        auto s = svc.status();
        return s && !s->enrolled;
    }));
    auto s = svc.status();
    EXPECT_EQ(s->tick_interval_s, 0u);
    EXPECT_EQ(s->source, "mock");
    EXPECT_EQ(logs.find("identity file exists but could not be read/parsed; NOT overwriting it "
                        "\u2014 serving the local endpoint and waiting for an operator")
                  .size(),
              1u);
    ASSERT_TRUE(svc.stop());
    EXPECT_EQ(logs.find("shutdown requested while awaiting enrollment").size(), 1u);
    std::ifstream in(svc.cfg.identity_path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "{ not json");
    EXPECT_TRUE(cloud.requests().empty());
}

TEST(ServiceTest, SnmpWithoutTargetsFailsBeforeTheIdentityIsRead) {
    TestCloud cloud;
    ServiceHarness svc(cloud);
    svc.cfg.source = config::SourceKind::Snmp;
    svc.start();
    auto r = svc.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid SNMP config");
    EXPECT_TRUE(cloud.requests().empty());
}

TEST(ServiceTest, LocalEnrollmentContinuesEnrolledInTheSameProcess) {
    log::Capture logs;
    TestCloud cloud;
    ServiceHarness svc(cloud);
    svc.cfg.cloud_url = "http://127.0.0.1:9";  // replaced by the enrollment's address
    svc.start();
    ASSERT_TRUE(eventually([&] {
        auto s = svc.status();
        return s && !s->enrolled && s->tick_interval_s == 30;
    }));
    EXPECT_TRUE(cloud.requests().empty());

    // What the endpoint's enrollment does: save the identity, then signal the address.
    svc.enroll_with_cloud("agent-7");
    svc.shared()->enrolled_tx.send_replace(cloud.base_url());

    ASSERT_TRUE(eventually([&] { return !cloud.requests_to(Endpoint::ingest).empty(); }));
    ASSERT_TRUE(eventually([&] {
        auto s = svc.status();
        return s && s->enrolled && s->cloud_reachable;
    }));
    auto s = svc.status();
    EXPECT_EQ(s->agent_id, "agent-7");
    EXPECT_EQ(s->cloud_url, cloud.base_url());
    EXPECT_EQ(logs.find("enrolled from the local endpoint; resuming").size(), 1u);
    EXPECT_EQ(cloud.declared_devices("agent-7"),
              (std::set<std::string>{"mock-online", "mock-onbattery"}));
    auto raw = svc.on_io([st = svc.shared()]() -> boost::asio::awaitable<std::string> {
        auto guard = co_await st->config_raw.read();
        co_return *guard;
    });
    EXPECT_THAT(raw, HasSubstr(cloud.base_url()));
    ASSERT_TRUE(svc.stop());
}

TEST(ServiceTest, ReconfigurationRestartsTheEnrolledRunWithTheSavedSource) {
    log::Capture logs;
    TestCloud cloud;
    ServiceHarness svc(cloud);
    svc.enroll_with_cloud();
    svc.start();
    ASSERT_TRUE(eventually([&] { return !cloud.declared_devices("agent-1").empty(); }));

    // Saved through the endpoint: the source is now unset, and the cloud URL changed too.
    const std::string old_url = svc.cfg.cloud_url;
    svc.cfg.source = config::SourceKind::Unset;
    svc.cfg.cloud_url = "http://127.0.0.1:9";
    svc.write_config();
    svc.shared()->reconfig_tx.send_modify([](std::uint64_t& n) { ++n; });

    ASSERT_TRUE(eventually([&] { return cloud.declared_devices("agent-1").empty(); }));
    ASSERT_TRUE(eventually([&] {
        auto s = svc.status();
        return s && s->source == "unset" && s->source_unavailable && s->cloud_reachable;
    }));
    EXPECT_EQ(svc.status()->cloud_url, old_url);  // the address waits for a restart
    ASSERT_TRUE(svc.stop());
}

}  // namespace
}  // namespace ambrix_agent::shipper
