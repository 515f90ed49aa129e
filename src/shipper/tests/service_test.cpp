// The whole service in-process against the loopback test cloud: its three modes, the switch
// from not enrolled to enrolled, and reconfiguration.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "ambrix_core/log.hpp"
#include "ambrix_core/runtime/oneshot.hpp"
#include "shipper/tests/service_support.hpp"
#include "source/source.hpp"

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

// Stands in for the configured source: every source it builds is a mock one, counted and
// watched, so a test sees which run got which source and when one is let go.
struct CountingSources {
    std::mutex mtx;
    int built = 0;
    std::weak_ptr<source::Source> last;

    SourceFactory factory() {
        return [this](const config::AgentConfig&, const std::filesystem::path&) {
            auto made = std::make_shared<source::MockSource>();
            std::lock_guard lk(mtx);
            ++built;
            last = made;
            return std::shared_ptr<source::Source>(made);
        };
    }
    int count() {
        std::lock_guard lk(mtx);
        return built;
    }
    bool alive() {
        std::lock_guard lk(mtx);
        return !last.expired();
    }
};

TEST(ServiceTest, OneUsbSourceServesEveryRunWhileTheSourceStaysUsb) {
    log::Capture logs;
    TestCloud cloud;
    ServiceHarness svc(cloud);
    CountingSources sources;
    svc.make_source = sources.factory();
    svc.cfg.source = config::SourceKind::Usb;
    svc.start();
    auto bump = [&] { svc.shared()->reconfig_tx.send_modify([](std::uint64_t& n) { ++n; }); };
    auto restarts = [&] { return logs.find("loaded existing identity from disk").size(); };

    struct Step {
        const char* what;
        std::function<void()> act;
        std::function<bool()> done;
        int built;      // sources built so far
        bool usb_kept;  // the last one built is still held
    };
    const std::vector<Step> steps{
        {"not enrolled", [] {},
         [&] {
             auto s = svc.status();
             return s && !s->enrolled && s->source == "usb";
         },
         1, true},
        {"enrolled through the endpoint",
         [&] {
             svc.enroll_with_cloud("agent-u");
             svc.shared()->enrolled_tx.send_replace(cloud.base_url());
         },
         [&] { return !cloud.requests_to(Endpoint::ingest).empty(); }, 1, true},
        {"a saved change of the sources restarts the run; the file still says usb", bump,
         [&] { return restarts() >= 2; }, 1, true},
        {"the source changes: the USB source is let go",
         [&] {
             svc.cfg.source = config::SourceKind::Mock;
             svc.write_config();
             bump();
         },
         [&] {
             auto s = svc.status();
             return s && s->source == "mock" && restarts() >= 3;
         },
         2, true},
    };
    std::weak_ptr<source::Source> usb;
    for (const Step& step : steps) {
        step.act();
        ASSERT_TRUE(eventually(step.done)) << step.what;
        EXPECT_EQ(sources.count(), step.built) << step.what;
        EXPECT_EQ(sources.alive(), step.usb_kept) << step.what;
        if (step.built == 1) {
            std::lock_guard lk(sources.mtx);
            usb = sources.last;
        }
    }
    EXPECT_TRUE(eventually([&] { return usb.expired(); }));  // once the loop takes the new source
    EXPECT_FALSE(cloud.declared_devices("agent-u").empty());
    ASSERT_TRUE(svc.stop());
    EXPECT_FALSE(sources.alive());  // the service's stop drops the last one
}

TEST(ServiceTest, NotEnrolledTheRunFollowsSavedChangesOfTheSourcesAndTheShutdownSettings) {
    log::Capture logs;
    TestCloud cloud;
    ServiceHarness svc(cloud);
    CountingSources sources;
    svc.make_source = sources.factory();
    svc.start();
    ASSERT_TRUE(eventually([&] {
        auto s = svc.status();
        return s && !s->enrolled && s->source == "mock";
    }));
    auto bump = [&] { svc.shared()->reconfig_tx.send_modify([](std::uint64_t& n) { ++n; }); };

    // A saved change of the sources: the run starts again with the re-read source.
    svc.cfg.source = config::SourceKind::Snmp;
    config::SnmpTarget t;
    t.host = "127.0.0.1";
    t.port = 9;
    svc.cfg.snmp.targets = {t};
    svc.write_config();
    bump();
    ASSERT_TRUE(eventually([&] {
        auto s = svc.status();
        return s && s->source == "snmp" && sources.count() == 2;
    }));
    EXPECT_EQ(
        logs.find("not enrolled; reading the UPS locally and serving the local endpoint").size(),
        2u);

    // A file that cannot be read: the same error line as the enrolled re-read; the source stays.
    { std::ofstream(svc.config_path(), std::ios::trunc) << "{ not json"; }
    bump();
    ASSERT_TRUE(eventually([&] {
        return logs.find(
                       "could not re-read the configuration after a change; continuing with "
                       "the previous one")
                   .size() == 1;
    }));
    ASSERT_TRUE(eventually([&] { return sources.count() == 3; }));
    EXPECT_EQ(svc.status()->source, "snmp");

    // The shutdown summary follows the settings without a restart.
    shutdown::decide::ShutdownSettings on;
    on.enabled = true;
    on.mains_device_id = "mock-online";
    svc.shared()->set_shutdown_settings(on);
    ASSERT_TRUE(eventually([&] {
        auto s = svc.status();
        return s && s->shutdown && s->shutdown->enabled &&
               s->shutdown->mains_device_id == std::optional<std::string>("mock-online");
    }));
    EXPECT_EQ(sources.count(), 3);
    ASSERT_TRUE(svc.stop());
}

// A change of the shutdown settings re-stamps the not-enrolled status while an enrollment
// through the endpoint stores the status that names it: the enrollment's status stays. The
// brand is held meanwhile, so a store that copied the status before the enrollment's and
// stamped the brand after it would overwrite that status with its older copy.
TEST(ServiceTest, NotEnrolledASettingsChangeKeepsTheStatusAnEnrollmentStored) {
    TestCloud cloud;
    ServiceHarness svc(cloud);
    svc.start();
    ASSERT_TRUE(eventually([&] {
        auto s = svc.status();
        return s && !s->enrolled;
    }));
    const auto shared = svc.shared();

    std::promise<void> held;
    std::atomic<bool> release{false};
    std::thread holder([&] {
        svc.on_io([&]() -> boost::asio::awaitable<void> {
            auto brand = co_await shared->brand.write();
            held.set_value();
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
            while (!release) {
                t.expires_after(5ms);
                co_await t.async_wait(boost::asio::use_awaitable);
            }
        });
    });
    held.get_future().wait();
    shutdown::decide::ShutdownSettings on;
    on.enabled = true;
    on.mains_device_id = "mock-online";
    shared->set_shutdown_settings(on);
    std::this_thread::sleep_for(100ms);  // the watcher takes the change
    // What the endpoint's enrollment stores, once the identity is saved.
    svc.enroll_with_cloud("agent-8");
    svc.on_io([&]() -> boost::asio::awaitable<void> {
        auto guard = co_await shared->status.write();
        (*guard)->enrolled = true;
        (*guard)->agent_id = "agent-8";
    });
    release = true;
    holder.join();

    ASSERT_TRUE(eventually([&] {
        auto s = svc.status();
        return s && s->shutdown && s->shutdown->enabled;
    })) << "the status does not follow the settings";
    std::this_thread::sleep_for(100ms);
    auto s = svc.status();
    EXPECT_TRUE(s->enrolled) << "the enrollment's status was overwritten";
    EXPECT_EQ(s->agent_id, std::optional<std::string>("agent-8"));
    ASSERT_TRUE(svc.stop());
}

TEST(ServiceTest, AnEnrollmentThatComesWithAChangeOfTheSourcesKeepsItsAddress) {
    log::Capture logs;
    TestCloud cloud;
    ServiceHarness svc(cloud);
    svc.cfg.cloud_url = "http://127.0.0.1:9";  // replaced by the enrollment's address
    svc.start();
    ASSERT_TRUE(eventually([&] {
        auto s = svc.status();
        return s && !s->enrolled;
    }));
    // The change ends the not-enrolled run while an enrollment holds the configuration lock, as
    // the endpoint's does from saving the identity to signalling the address; the signal comes
    // once the mode loop is past the ended run.
    ambrix_test::Agent a{"agent-9", "client-agent-9", "secret-agent-9"};
    cloud.add_agent(a);
    const bool saved = svc.on_io([&, st = svc.shared()]() -> boost::asio::awaitable<bool> {
        auto held = co_await st->config_lock.lock();
        const bool ok = identity::Identity{a.agent_id, a.client_id, a.client_secret}
                            .save(svc.cfg.identity_path)
                            .has_value();
        st->reconfig_tx.send_modify([](std::uint64_t& n) { ++n; });
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                        std::chrono::milliseconds(200));
        co_await pause.async_wait(boost::asio::use_awaitable);
        st->enrolled_tx.send_replace(cloud.base_url());
        co_return ok;
    });
    ASSERT_TRUE(saved);
    ASSERT_TRUE(eventually([&] { return !cloud.requests_to(Endpoint::ingest).empty(); }));
    EXPECT_EQ(svc.status()->cloud_url, cloud.base_url());
    EXPECT_EQ(logs.find("enrolled from the local endpoint; resuming").size(), 1u);
    ASSERT_TRUE(svc.stop());
}

// A UPS that stopped answering: reads and command executions wait until they are given up.
// Its executors hold the source, as a USB executor holds the reader's queue.
class SilentSource final : public source::Source,
                           public std::enable_shared_from_this<SilentSource> {
  public:
    boost::asio::awaitable<std::vector<model::DeviceDecl>> devices() const override {
        model::DeviceDecl d;
        d.device_uid = "silent-ups";
        d.source = model::device_source::usb;
        d.identity_method = 1;
        co_return std::vector<model::DeviceDecl>{d};
    }
    boost::asio::awaitable<std::optional<source::Snapshot>> snapshot(std::string) const override {
        co_await hang();
        co_return std::nullopt;
    }
    std::unique_ptr<command::CommandExecutor> command_executor() const override;

    static boost::asio::awaitable<void> hang() {
        const ambrix_core::runtime::CancelToken never;
        co_await never.cancelled();
    }
};

class SilentExecutor final : public command::CommandExecutor {
  public:
    explicit SilentExecutor(std::shared_ptr<const SilentSource> source)
        : source_(std::move(source)) {}
    boost::asio::awaitable<std::vector<std::string>> supported_instcmds() override {
        co_return std::vector<std::string>{"beeper.enable"};
    }
    boost::asio::awaitable<std::expected<void, std::string>> execute(std::string) override {
        co_await SilentSource::hang();
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> set_var(
        std::string, std::string) override {
        co_await SilentSource::hang();
        co_return std::optional<std::string>{};
    }

  private:
    std::shared_ptr<const SilentSource> source_;
};

std::unique_ptr<command::CommandExecutor> SilentSource::command_executor() const {
    return std::make_unique<SilentExecutor>(shared_from_this());
}

TEST(ServiceTest, AbandonedReadsAndCommandsKeepNoSourceOfAnEndedRun) {
    TestCloud cloud;
    ServiceHarness svc(cloud);
    std::weak_ptr<source::Source> silent;
    svc.make_source = [&silent](const config::AgentConfig& cfg,
                                const std::filesystem::path&) -> std::shared_ptr<source::Source> {
        if (cfg.source == config::SourceKind::Mock) return std::make_shared<source::MockSource>();
        auto made = std::make_shared<SilentSource>();
        silent = made;
        return made;
    };
    svc.cfg.source = config::SourceKind::Snmp;  // any source but mock: the silent one
    config::SnmpTarget t;
    t.host = "127.0.0.1";
    svc.cfg.snmp.targets = {t};
    svc.enroll_with_cloud();
    svc.start();
    ASSERT_TRUE(eventually([&] { return !cloud.declared_devices("agent-1").empty(); }));

    // A local command that never finishes: it runs out after its limit.
    auto [reply_tx, reply_rx] = ambrix_core::runtime::oneshot<ipc_server::backend::CommandReply>();
    auto send = [st = svc.shared(),
                 tx = std::move(reply_tx)]() mutable -> boost::asio::awaitable<bool> {
        std::optional<ambrix_core::runtime::UnboundedSender<ipc_server::backend::LocalCommand>> q;
        {
            auto guard = co_await st->command_tx.read();
            q = *guard;
        }
        co_return q && q->send(ipc_server::backend::LocalCommand{"silent-ups", 1, std::move(tx)});
    };
    ASSERT_TRUE(svc.on_io(std::move(send)));
    auto wait_reply = [rx = std::move(reply_rx)]() mutable
        -> boost::asio::awaitable<std::optional<ipc_server::backend::CommandReply>> {
        auto got = co_await rx.recv();
        if (!got) co_return std::nullopt;
        co_return std::move(*got);
    };
    const auto reply = svc.on_io(std::move(wait_reply));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, ipc_server::backend::CommandReply(std::unexpect,
                                                        "timeout: the device did not answer the "
                                                        "command in time"));

    // The run ends for another source; nothing of it keeps the silent one.
    svc.cfg.source = config::SourceKind::Mock;
    svc.write_config();
    svc.shared()->reconfig_tx.send_modify([](std::uint64_t& n) { ++n; });
    ASSERT_TRUE(eventually([&] { return cloud.declared_devices("agent-1").size() == 2; }));
    EXPECT_TRUE(eventually([&] { return silent.expired(); }));
    ASSERT_TRUE(svc.stop());
}

TEST(ServiceTest, TheCommandLinesSourceOutlastsAReReadOfTheFile) {
    TestCloud cloud;
    ServiceHarness svc(cloud);
    CountingSources sources;
    svc.make_source = sources.factory();
    svc.source_override = config::SourceKind::Mock;
    svc.cfg.source = config::SourceKind::Mock;
    svc.start();
    ASSERT_TRUE(eventually([&] {
        auto s = svc.status();
        return s && s->source == "mock";
    }));

    // A saved change of the targets re-reads a file that names another source.
    svc.cfg.source = config::SourceKind::Snmp;
    config::SnmpTarget t;
    t.host = "127.0.0.1";
    t.port = 9;
    svc.cfg.snmp.targets = {t};
    svc.write_config();
    svc.shared()->reconfig_tx.send_modify([](std::uint64_t& n) { ++n; });
    ASSERT_TRUE(eventually([&] { return sources.count() == 2; }));
    EXPECT_EQ(svc.status()->source, "mock");
    ASSERT_TRUE(svc.stop());
}

TEST(ServiceTest, TheStopCutsATicksRequestsToACloudThatNeverAnswers) {
    log::Capture logs;
    TestCloud cloud;
    ServiceHarness svc(cloud);
    svc.timings.http.request = 30s;  // as in the field: only the stop ends a request early
    svc.enroll_with_cloud();
    svc.start();
    ASSERT_TRUE(eventually([&] { return !cloud.requests_to(Endpoint::heartbeat).empty(); }));
    ambrix_test::Script silent;
    silent.delay = 60s;
    silent.repeat = true;
    for (auto e : {Endpoint::heartbeat, Endpoint::ingest, Endpoint::devices, Endpoint::config,
                   Endpoint::commands})
        cloud.script(e, silent);
    // Ticks come every 20 ms: one is now waiting for an answer (the cloud records a request
    // only once it has answered it).
    std::this_thread::sleep_for(300ms);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(svc.stop());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    // A request cut short by the stop is no failure of the cloud.
    for (const char* failure : {"tick failed \u2014 will retry next interval",
                                "drain ingest failed; leaving batch and backing off",
                                "device re-sync failed; will retry"})
        EXPECT_TRUE(logs.find(failure).empty()) << failure;
}

}  // namespace
}  // namespace ambrix_agent::shipper
