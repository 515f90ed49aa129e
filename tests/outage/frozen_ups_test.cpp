// Sources that stop answering, with the real ambrix-agent as the service, enrolled with the
// loopback test cloud, in a mount namespace of its own. A USB UPS that freezes a few seconds
// before a countdown's deadline: the host must still be powered off on time, the local
// clients' notice queries answered meanwhile, an answer told ok must take effect before the
// expiry, whoever else answers, and the service must stop promptly when asked, as systemd asks
// while it powers the host off. A root command for a UPS that answers late is carried out and
// audited, even when the stop comes while it is under way. An SNMP target that never answers:
// its first identification must hold neither a restart of the run nor the stop.

#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <umockdev.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "cloud/test_cloud.hpp"
#include "emulated_ups.hpp"
#include "hid_builder.hpp"
#include "outage_support.hpp"

namespace {

using namespace outage;
using ambrix_driver::test::EmulatedDevice;
using ambrix_driver::test::EmulatedUps;

constexpr const char* kUsbUid = "usb:serial:EMU0001";
constexpr int kCounting = 1, kDeferred = 2, kIgnored = 3;
// PresentStatus bits of the emulated UPS (report 3).
constexpr std::uint8_t kOnline = 0x05;
constexpr std::uint8_t kLowBattery = 0x0A;

const ambrix_test::Agent kCreds{"agt-frozen", "cid-frozen", "secret-frozen"};

// "agent stopped" is the log's last line: a reader left behind in its transfer is reported
// before it.
void expect_stopped_last() {
    const std::string all = logs();
    const auto stopped = all.rfind("INFO ambrix_agent: agent stopped");
    ASSERT_NE(stopped, std::string::npos);
    EXPECT_EQ(all.find('\n', stopped), all.size() - 1) << "\"agent stopped\" is not the last line";
    const auto left_behind = all.find("not waiting for usb-reader to end");
    if (left_behind != std::string::npos) {
        EXPECT_LT(left_behind, stopped);
    }
}

class FrozenUps : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = enter_private_namespace()) GTEST_SKIP() << *why;
        cloud_ = prepare_enrolled_host(kCreds);
    }

    void TearDown() override {
        if (::testing::Test::HasFailure())
            std::fprintf(stderr, "--- agent output\n%s--- agent log\n%s", Agent::output().c_str(),
                         logs().c_str());
        subscriber_.reset();
        agent_.reset();
        ups_.reset();
    }

    void start_agent(std::vector<std::string> env) {
        env.push_back(std::string("PATH=") + kStandInDir + ":" + std::getenv("PATH"));
        agent_ = std::make_unique<Agent>(std::vector<std::string>{"service", "run"}, env);
        subscriber_ = std::make_unique<Subscriber>();
        ASSERT_TRUE(subscriber_->connected()) << "the service did not start listening";
    }

    // The service on the emulated UPS, online, with a countdown of `countdown_s`.
    void start(std::uint32_t countdown_s) {
        json shutdown{{"enabled", true},
                      {"mains_device_id", kUsbUid},
                      {"max_on_battery_min", 1},
                      {"countdown_s", countdown_s}};
        json config{{"cloud_url", cloud_->base_url()}, {"source", "usb"}, {"shutdown", shutdown}};
        write_file("/etc/ambrix/config.json", config.dump(), 0640);
        EmulatedDevice d;
        d.report_descriptor = ambrix_driver::test::synthetic_ups_descriptor();
        ups_ = std::make_unique<EmulatedUps>(d);
        ups_->set_feature({1, 87, 0x10, 0x0E, 42});
        ups_->set_feature({2, 0xE6, 0x00, 0x9C, 0x5A});
        ups_->set_feature({4, 0x14, 0x00, 0x1E, 0x00});
        ups_->set_feature({5, 2});
        ups_->set_feature({6, 0x2A, 0x01, 0x50, 0xFF});
        ups_->set_feature({7, 6, 150});
        ups_->set_feature({8, 0xE5, 0x00, 0x07});
        set_ups_status(kOnline);

        gchar* root = umockdev_testbed_get_root_dir(ups_->testbed());
        std::vector<std::string> env{std::string("UMOCKDEV_DIR=") + root,
                                     "LD_PRELOAD=libumockdev-preload.so.0"};
        g_free(root);
        start_agent(std::move(env));
    }

    void set_ups_status(std::uint8_t bits) {
        ups_->set_feature({3, bits});
        ups_->push_interrupt({3, bits});
    }

    // Whether a reading of the UPS was pushed.
    bool read() {
        return eventually(
            [&] {
                for (auto& l : subscriber_->pushes("sample"))
                    if (l.message["push"].value("device_uid", "") == kUsbUid) return true;
                return false;
            },
            40s);
    }

    // On battery with a low battery: the countdown's notice.
    json countdown() {
        EXPECT_TRUE(read()) << "the UPS was not read";
        set_ups_status(kLowBattery);
        auto n = subscriber_->wait_push(
            "shutdown", [](const json& p) { return p.value("phase", 0) == kCounting; }, 20s);
        EXPECT_TRUE(n) << "no countdown started";
        return n ? n->message["push"] : json::object();
    }

    void answer_while_frozen(double frozen_before, double answered_before, bool defer,
                             bool by_command_line);

    // Seconds from SIGINT to the agent's exit; its exit status in `status`.
    double interrupt_and_time(int& status) {
        const auto t0 = std::chrono::steady_clock::now();
        agent_->interrupt();
        status = agent_->wait(30s);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }

    std::unique_ptr<ambrix_test::TestCloud> cloud_;
    std::unique_ptr<EmulatedUps> ups_;
    std::unique_ptr<Agent> agent_;
    std::unique_ptr<Subscriber> subscriber_;
};

TEST_F(FrozenUps, FrozenBeforeTheDeadlinePowersOffOnTimeAndStopsPromptly) {
    start(20);
    const json counting = countdown();
    const auto deadline = static_cast<double>(counting.value("deadline_ts", std::int64_t{0}));
    ASSERT_GT(deadline, 0);

    // A desktop tray asks for the notice twice a second, with the client's usual limit.
    Subscriber tray;
    ASSERT_TRUE(tray.connected());
    std::atomic<bool> polling{true};
    std::atomic<int> asked{0}, unanswered{0};
    std::thread poller([&] {
        while (polling) {
            ++asked;
            const auto res = tray.request({{"t", "get_shutdown_notice"}}, 10s);
            if (!res || res->value("t", "") != "shutdown_notice") ++unanswered;
            std::this_thread::sleep_for(500ms);
        }
    });

    while (wall_now() < deadline - 8) std::this_thread::sleep_for(20ms);
    ups_->set_frozen(true);

    ASSERT_TRUE(eventually(
        [] { return !recorded_calls().empty(); },
        std::chrono::milliseconds(static_cast<long>((deadline + 10 - wall_now()) * 1000))))
        << "no poweroff came";
    const auto calls = recorded_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, "poweroff");
    const double late = calls[0].time - deadline;
    std::fprintf(stderr, "poweroff %.3f s after its deadline\n", late);
    EXPECT_GE(late, 0.0) << "powered off before the deadline";
    EXPECT_LE(late, 2.0) << "powered off too late";

    // A root command for the UPS waits behind the frozen reader as the stop comes.
    std::this_thread::sleep_for(1s);
    const int command = std::system((std::string(kAgent) + " device command beeper-mute --device " +
                                     kUsbUid + " >/run/command.out 2>&1 &")
                                        .c_str());
    ASSERT_EQ(command, 0);
    std::this_thread::sleep_for(1s);

    polling = false;
    poller.join();
    EXPECT_GE(asked.load(), 4);
    EXPECT_EQ(unanswered.load(), 0) << "notice queries were not answered during the countdown";

    int status = -1;
    const double took = interrupt_and_time(status);
    std::fprintf(stderr, "stopped %.3f s after SIGINT\n", took);
    EXPECT_EQ(status, 0) << "the agent did not stop cleanly";
    EXPECT_LT(took, 5.0) << "the stop waited for the frozen UPS";
    expect_stopped_last();
}

// Stopped while a sampling pass reads the UPS that froze: the reader stuck in its transfer is
// left behind, and that is logged before the process says it stopped.
TEST_F(FrozenUps, StopDuringAReadOfTheFrozenUpsEndsWithAgentStopped) {
    start(20);
    ASSERT_TRUE(eventually(
        [&] {
            for (auto& l : subscriber_->pushes("sample"))
                if (l.message["push"].value("device_uid", "") == kUsbUid) return true;
            return false;
        },
        40s))
        << "the UPS was not read";
    ups_->set_frozen(true);
    std::this_thread::sleep_for(4s);  // a pass every 2 s: its read now waits on the UPS

    int status = -1;
    const double took = interrupt_and_time(status);
    std::fprintf(stderr, "stopped %.3f s after SIGINT\n", took);
    EXPECT_EQ(status, 0) << "the agent did not stop cleanly";
    EXPECT_LT(took, 5.0) << "the stop waited for the frozen UPS";
    EXPECT_NE(logs().find("not waiting for usb-reader to end"), std::string::npos)
        << "the reader was not left behind";
    expect_stopped_last();
}

// The event rows of the stopped agent's outbox, as stored.
std::vector<json> outbox_events() {
    std::vector<json> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2("/etc/ambrix/buffer.db", &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT payload FROM outbox WHERE kind = 2", -1, &st, nullptr) ==
            SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW)
                out.push_back(
                    json::parse(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))));
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// The audits of local `command`s in the outbox.
std::vector<json> audits_of(const std::string& command) {
    std::vector<json> out;
    for (auto& e : outbox_events())
        if (e.value("type", 0) == 12 && e["payload"].value("command", "") == command)
            out.push_back(e["payload"]);
    return out;
}

// How often the UPS took the write that disables its beeper.
std::size_t beeper_disables(EmulatedUps& ups) {
    const auto w = ups.written();
    return static_cast<std::size_t>(
        std::count(w.begin(), w.end(), std::vector<std::uint8_t>{5, 1}));
}

// A root command the UPS has begun as the stop comes (the UPS answers its write 3 s late): the
// stop waits for it, and it is audited as carried out, so the cloud learns of it.
TEST_F(FrozenUps, ALocalCommandUnderWayAsTheStopComesIsCarriedOutAndAudited) {
    start(60);
    ASSERT_TRUE(read()) << "the UPS was not read";
    ups_->set_write_delay(3s);
    ASSERT_EQ(std::system((std::string(kAgent) + " device command beeper-disable --yes --device " +
                           kUsbUid + " >/run/command.out 2>&1 &")
                              .c_str()),
              0);
    ASSERT_TRUE(eventually([&] { return beeper_disables(*ups_) == 1; }, 20s))
        << "the command did not reach the UPS";

    int status = -1;
    const double took = interrupt_and_time(status);
    std::fprintf(stderr, "stopped %.3f s after SIGINT\n", took);
    EXPECT_EQ(status, 0) << "the agent did not stop cleanly";
    EXPECT_LT(took, 15.0);
    const auto audits = audits_of("beeper_disable");
    ASSERT_EQ(audits.size(), 1u) << "the command was not audited";
    EXPECT_EQ(audits[0].value("ok", false), true) << audits[0].dump();
    EXPECT_EQ(beeper_disables(*ups_), 1u);
    EXPECT_EQ(logs().find("withdrawn before it reached the UPS"), std::string::npos);
}

// The UPS freezes `frozen_before` seconds before the deadline of a 20 s countdown; root answers
// `answered_before` seconds before it and is told ok. The answer takes effect before the expiry
// that the reads of the frozen UPS run into: an ignore never powers the host off, a defer moves
// the power-off to its new deadline.
void FrozenUps::answer_while_frozen(double frozen_before, double answered_before, bool defer,
                                    bool by_command_line) {
    start(20);
    const json counting = countdown();
    const auto deadline = static_cast<double>(counting.value("deadline_ts", std::int64_t{0}));
    const auto episode = counting.value("episode", std::uint64_t{0});
    ASSERT_GT(deadline, 0);

    while (wall_now() < deadline - frozen_before) std::this_thread::sleep_for(20ms);
    ups_->set_frozen(true);
    while (wall_now() < deadline - answered_before) std::this_thread::sleep_for(20ms);
    if (by_command_line) {
        const std::string verb = defer ? "defer" : "ignore";
        const int sent = std::system(
            (std::string(kAgent) + " shutdown " + verb + " >/run/answer.out 2>&1").c_str());
        EXPECT_EQ(sent, 0) << slurp("/run/answer.out");
        EXPECT_NE(slurp("/run/answer.out").find(defer ? "Defer sent" : "Ignore sent"),
                  std::string::npos)
            << slurp("/run/answer.out");
    } else {
        const json answer{{"t", defer ? "shutdown_defer" : "shutdown_ignore"},
                          {"episode", episode}};
        const auto res = subscriber_->request(answer);
        ASSERT_TRUE(res) << "no answer";
        EXPECT_EQ(res->value("t", ""), "ok") << res->dump();
    }
    const double answered = wall_now();
    // The check holds only for an answer the endpoint took before the deadline.
    ASSERT_LT(answered, deadline) << "the answer was sent too late to test anything";

    if (!defer) {
        auto ignored = subscriber_->wait_push(
            "shutdown", [](const json& p) { return p.value("phase", 0) == kIgnored; }, 10s);
        EXPECT_TRUE(ignored) << "the ignore was not taken";
        while (wall_now() < deadline + 10) {
            ASSERT_TRUE(recorded_calls().empty())
                << "powered off " << recorded_calls()[0].time - deadline
                << " s after the deadline of an ignored countdown";
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_NE(logs().find("countdown answer from a local client uid=0 episode=" +
                              std::to_string(episode) + " answer=ignore outcome=Ignored"),
                  std::string::npos);
        return;
    }
    auto deferred = subscriber_->wait_push(
        "shutdown", [](const json& p) { return p.value("phase", 0) == kDeferred; }, 10s);
    ASSERT_TRUE(deferred) << "the defer was not taken";
    const auto later = static_cast<double>(deferred->message["push"].value("deadline_ts", 0));
    EXPECT_GE(later, std::floor(answered) + 20 - 1);
    ASSERT_TRUE(
        eventually([] { return !recorded_calls().empty(); },
                   std::chrono::milliseconds(static_cast<long>((later + 10 - wall_now()) * 1000))))
        << "no poweroff came";
    const auto calls = recorded_calls();
    ASSERT_EQ(calls.size(), 1u);
    const double late = calls[0].time - later;
    std::fprintf(stderr, "poweroff %.3f s after the deferred deadline\n", late);
    EXPECT_GE(late, 0.0) << "powered off before the deferred deadline";
    EXPECT_LE(late, 2.0) << "powered off too late";
}

TEST_F(FrozenUps, AnIgnoreFiveSecondsBeforeTheDeadlineStandsWhileTheUpsIsFrozen) {
    answer_while_frozen(8, 5, false, true);
}

TEST_F(FrozenUps, AnIgnoreInTheLastSecondsStandsWhileTheUpsIsFrozen) {
    answer_while_frozen(4, 2.5, false, false);
}

TEST_F(FrozenUps, ADeferInTheLastSecondsMovesThePoweroffWhileTheUpsIsFrozen) {
    answer_while_frozen(4, 2.5, true, false);
}

// Root ignores while the UPS is frozen; then a hundred other users, each of a uid of its own,
// defer. Every answer is told ok; the ignore stands, and it is root's.
TEST_F(FrozenUps, RootsIgnoreStandsAmongAHundredOtherUsersDefers) {
    start(30);
    const json counting = countdown();
    const auto deadline = static_cast<double>(counting.value("deadline_ts", std::int64_t{0}));
    const auto episode = counting.value("episode", std::uint64_t{0});
    ASSERT_GT(deadline, 0);
    ups_->set_frozen(true);
    std::this_thread::sleep_for(3s);  // a watch step waits on the frozen UPS

    const json ignore{{"t", "shutdown_ignore"}, {"episode", episode}};
    const auto res = subscriber_->request(ignore);
    ASSERT_TRUE(res && res->value("t", "") == "ok") << (res ? res->dump() : "no answer");
    const std::string defer =
        json{{"t", "request"}, {"id", 1}, {"req", {{"t", "shutdown_defer"}, {"episode", episode}}}}
            .dump();
    int ok = 0;
    for (uid_t uid = 20'001; uid <= 20'100; ++uid) ok += answers_from_user(uid, uid, 1, defer);
    EXPECT_EQ(ok, 100) << "not every defer was told ok";
    ASSERT_LT(wall_now(), deadline) << "the answers came too late to test anything";

    while (wall_now() < deadline + 8) {
        ASSERT_TRUE(recorded_calls().empty()) << "an ignored countdown powered the host off";
        std::this_thread::sleep_for(50ms);
    }
    const auto now = subscriber_->request({{"t", "get_shutdown_notice"}}, 20s);
    ASSERT_TRUE(now && now->contains("notice") && (*now)["notice"].is_object());
    EXPECT_EQ((*now)["notice"].value("phase", 0), kIgnored);
    const std::string all = logs();
    EXPECT_NE(all.find("countdown answer from a local client uid=0 episode=" +
                       std::to_string(episode) + " answer=ignore outcome=Ignored"),
              std::string::npos);
    EXPECT_EQ(all.find("outcome=Deferred"), std::string::npos) << "a defer changed the countdown";
}

// The number of runs the log shows started.
std::size_t runs_started() {
    const std::string all = logs();
    std::size_t n = 0;
    for (auto at = all.find("loaded existing identity from disk"); at != std::string::npos;
         at = all.find("loaded existing identity from disk", at + 1))
        ++n;
    return n;
}

// When the agent logged the `nth` line (from 1) holding `message`, in Unix seconds.
std::optional<double> logged_at(const std::string& message, std::size_t nth) {
    std::istringstream all(logs());
    std::size_t seen = 0;
    for (std::string line; std::getline(all, line);) {
        if (line.find(message) == std::string::npos || ++seen < nth) continue;
        std::tm tm{};
        const char* rest = ::strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
        if (!rest) return std::nullopt;
        return static_cast<double>(::timegm(&tm)) + std::strtod(rest, nullptr);
    }
    return std::nullopt;
}

TEST_F(FrozenUps, ASilentSnmpTargetsFirstIdentificationHoldsNoRestartAndNoStop) {
    // A bound UDP port that never answers: identifying it takes five requests of two
    // attempts of 2 s each.
    const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    json config{
        {"cloud_url", cloud_->base_url()},
        {"source", "snmp"},
        {"snmp",
         {{"targets", json::array({{{"host", "127.0.0.1"}, {"port", ntohs(a.sin_port)}}})}}}};
    write_file("/etc/ambrix/config.json", config.dump(), 0640);
    start_agent({});
    ASSERT_TRUE(eventually([] { return runs_started() >= 1; }, 20s));
    std::this_thread::sleep_for(3s);  // the first identification is under way

    // A saved change of the sources ends the run; the next one starts at once. Timed by the
    // agent's log, from the save to the new run: the command line's own start is not counted.
    const int saved = std::system(
        (std::string(kAgent) + " config set --set-source snmp >/run/set.out 2>&1").c_str());
    ASSERT_EQ(saved, 0) << slurp("/run/set.out");
    ASSERT_TRUE(eventually([] { return runs_started() >= 2; }, 20s)) << "the run did not restart";
    const auto changed = logged_at("configuration updated from the local endpoint", 1);
    const auto rerun = logged_at("loaded existing identity from disk", 2);
    ASSERT_TRUE(changed && rerun);
    const double restart = *rerun - *changed;
    std::fprintf(stderr, "restarted %.3f s after the change\n", restart);
    EXPECT_LT(restart, 5.0) << "the restart waited for the identification";

    std::this_thread::sleep_for(3s);
    int status = -1;
    const double took = interrupt_and_time(status);
    std::fprintf(stderr, "stopped %.3f s after SIGINT\n", took);
    EXPECT_EQ(status, 0) << "the agent did not stop cleanly";
    EXPECT_LT(took, 5.0) << "the stop waited for the identification";
    ::close(silent);
}

}  // namespace
