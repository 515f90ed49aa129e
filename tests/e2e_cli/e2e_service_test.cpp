// The client commands against the real service (`ambrix-agent --source mock
// run`, not enrolled) in a private mount namespace: status, shutdown,
// configuration edits, a UPS command, SNMP tests against a loopback agent,
// enrollment through the service against the loopback test cloud, and watch
// across a restart of the service.

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../snmp/agents.hpp"
#include "cloud/test_cloud.hpp"
#include "e2e_support.hpp"

namespace {

using namespace e2e;

class E2eService : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skips rather than fails when the private namespace cannot be entered, reporting the
        // returned reason. Everything after this writes to system paths, so it must not run
        // outside that namespace.
        if (auto why = enter_private_namespace()) GTEST_SKIP() << *why;
        for (const char* dir : {"/run/ambrix", "/etc/ambrix", "/var/log/ambrix"}) {
            // Empties each directory but keeps the directory itself, so every test starts with no
            // leftover socket, config, identity or log, and the service still has the paths to
            // write into.
            for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
        }
        ::unsetenv("SPDLOG_LEVEL");
        ::setenv("NO_COLOR", "1", 1);
    }

    // Starts the service (on the mock source unless `args` say otherwise) and waits until its
    // socket accepts.
    std::unique_ptr<Running> start_service(std::vector<std::string> args = {"--source", "mock",
                                                                            "run"}) {
        // Writes a default config only when the test has not written one already, so a test that
        // set its own contents or mode (0644 in the SNMP test) keeps them.
        if (!fs::exists("/etc/ambrix/config.json")) {
            write_file("/etc/ambrix/config.json", R"({"source":"mock"})", 0640);
        }
        // The process is returned even if the socket never accepts, so the caller still owns it
        // and the destructor of Running kills it.
        auto agent = std::make_unique<Running>(std::move(args));
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Opens a fresh socket for each attempt and closes it either way; the probe connection
            // only proves that the service listens, and it sends nothing.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const auto a = clients_test::unix_address(kSocket);
            const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (up) return agent;
            std::this_thread::sleep_for(10ms);
        }
        // ADD_FAILURE rather than an ASSERT lets this helper return a value; the test goes on, and
        // its later checks fail with the logs attached.
        ADD_FAILURE() << "the service did not start listening: " << logs();
        return agent;
    }

    // Sends an interrupt like ctrl-c and requires exit code 0; a death by signal would show as a
    // negative status and fail here.
    static void stop(Running& agent) {
        agent.interrupt();
        EXPECT_EQ(agent.wait(), 0) << agent.output() << logs();
    }

    // Runs `args` until its output holds `text` (the mock UPS shows up after the first pass).
    static Result run_until(std::vector<std::string> args, std::string_view text) {
        // Keeps the last result even when the deadline passes without a match, so the caller's
        // checks print the final output.
        Result r;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        do {
            r = run(args);
            if (r.out.find(text) != std::string::npos) break;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return r;
    }
};

// Voluntary context switches of all threads of `pid`: each is a sleep that something ended.
std::uint64_t wake_ups(pid_t pid) {
    // Sums voluntary_ctxt_switches over every thread listed under /proc/<pid>/task, because a
    // wake-up of any one thread breaks the idleness being measured.
    std::uint64_t n = 0;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    // With the error_code overload, a vanished process gives an empty iteration and a count of 0
    // instead of an exception.
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:"))
                n += std::stoull(line.substr(line.find(':') + 1));
    }
    return n;
}

// Idle and not enrolled, the service reads the mock UPS every 30 s and nothing else wakes it:
// between two passes its threads sleep.
TEST_F(E2eService, AnIdleServiceSleepsBetweenTheEventsItsScheduleAsksFor) {
    // Taken before the service starts, so the first pass is known to begin after this point; that
    // bounds how early the second pass can come.
    const auto started = std::chrono::steady_clock::now();
    auto agent = start_service();
    auto status = run_until({"status"}, "Device uid: ");  // the first pass is done
    ASSERT_NE(status.out.find("Device uid: "), std::string::npos) << status.out;
    // Gives the threads that served the status connections time to go idle, so their wake-ups do
    // not count.
    std::this_thread::sleep_for(1s);  // the status connections wind down
    // The next pass comes 30 s after the first, which began after `started`.
    const auto end = std::min(std::chrono::steady_clock::now() + 8s, started + 28s);
    const auto before = wake_ups(agent->pid());
    const auto from = std::chrono::steady_clock::now();
    // A quiet stretch under 3 s would prove little, so the test skips instead of judging it.
    if (end - from < 3s) GTEST_SKIP() << "start-up took too long to leave a quiet stretch";
    std::this_thread::sleep_until(end);
    const auto woken = wake_ups(agent->pid()) - before;
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from);
    // At most 2 voluntary switches are allowed across all threads during the whole window.
    EXPECT_LE(woken, 2u) << "woken " << woken << " times in " << seconds.count() << " s";
    stop(*agent);
}

TEST_F(E2eService, StatusShutdownConfigAndDeviceAgainstTheRunningService) {
    auto agent = start_service();

    // Waits for the device section, because the mock UPS appears only after the first pass.
    auto status = run_until({"status"}, "Device uid: ");
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_TRUE(status.out.starts_with("Agent not enrolled: no cloud manages it yet.\n"))
        << status.out;
    EXPECT_NE(status.out.find("Configured source: mock\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("Agent version: 0.4.3\n\n- "), std::string::npos) << status.out;
    auto json = run({"status", "--json"});
    EXPECT_EQ(json.status, 0);
    EXPECT_TRUE(json.out.starts_with(R"({"service":{"agent_version":"0.4.3",)")) << json.out;
    EXPECT_NE(json.out.find(R"(,"devices":[{"device_uid":)"), std::string::npos) << json.out;
    // The JSON form is exactly one line: its only newline is the last character.
    EXPECT_EQ(json.out.find('\n'), json.out.size() - 1);

    auto shutdown = run({"shutdown"});
    EXPECT_EQ(shutdown.status, 0);
    EXPECT_EQ(shutdown.out, "No automatic shutdown is running on this machine.\n");
    EXPECT_EQ(run({"shutdown", "--json"}).out, "{\"notice\":null}\n");
    auto ignore = run({"shutdown", "ignore"});
    // With no shutdown running, `ignore` has nothing to act on, so it exits 1 and puts the notice
    // on stderr instead of stdout.
    EXPECT_EQ(ignore.status, 1);
    EXPECT_EQ(ignore.err, "No automatic shutdown is running on this machine.\n");

    auto show = run({"config", "show"});
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_NE(show.out.find("Automatic shutdown: off\n"), std::string::npos) << show.out;
    auto set = run({"config", "set", "--countdown", "90", "--max-on-battery", "5"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "Configuration saved.\n");
    auto again = run({"config", "show", "--json"});
    // The saved values are read back from the service's JSON view, and then checked in the file on
    // disk.
    EXPECT_NE(again.out.find(R"("max_on_battery_min":5,"countdown_s":90)"), std::string::npos)
        << again.out;
    EXPECT_NE(slurp("/etc/ambrix/config.json").find("90"), std::string::npos);
    // The service judges the ranges.
    auto out_of_range = run({"config", "set", "--countdown", "5"});
    // The client only sends the value; the service rejects 5, and the client relays its message
    // with exit 1 and an empty stdout.
    EXPECT_EQ(out_of_range.status, 1);
    EXPECT_TRUE(out_of_range.err.starts_with("Configuration not saved: ")) << out_of_range.err;
    EXPECT_EQ(out_of_range.out, "");

    // Not enrolled: the service refuses UPS commands with its own text.
    auto command = run({"device", "command", "beeper-mute", "--device", "mock-online"});
    EXPECT_EQ(command.status, 1);
    // Checks only that some error text arrives, not its wording, because the text belongs to the
    // service.
    EXPECT_FALSE(command.err.empty());
    EXPECT_EQ(command.out, "");

    stop(*agent);
    // Read after stop, so the service has finished writing its log by the time it exits.
    EXPECT_NE(logs().find("INFO ambrix_agent: agent stopped"), std::string::npos);
}

TEST_F(E2eService, ConfigTestSnmpAgainstALoopbackAgent) {
    ambrix_test::snmp::SnmpSim sim(SNMP_DATA_DIR);
    // A loopback port that never answers, used for the "does not answer" case below.
    ambrix_test::snmp::SilentPort silent;
    // Left world-readable by an installer: the community written into it narrows it.
    write_file("/etc/ambrix/config.json", R"({"source":"mock"})", 0644);
    auto agent = start_service();

    Options community;
    // The community travels on stdin rather than in argv; the trailing newline ends the line.
    community.stdin_text = "onmains\n";
    auto add = run({"config", "set", "--add-target", "--host", "127.0.0.1", "--port",
                    std::to_string(sim.port()), "--name", "rack 2", "--community-stdin"},
                   community);
    EXPECT_EQ(add.status, 0) << add.err;
    EXPECT_EQ(add.out, "Configuration saved.\n");
    EXPECT_EQ(fs::status("/etc/ambrix/config.json").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    auto show = run({"config", "show"});
    EXPECT_NE(show.out.find("- [0] 127.0.0.1:" + std::to_string(sim.port()) + " (rack 2)\n"),
              std::string::npos)
        << show.out;
    EXPECT_NE(show.out.find("    Community: set\n"), std::string::npos);
    // The community's value must appear nowhere in the human-readable view.
    EXPECT_EQ(show.out.find("onmains"), std::string::npos);  // never shown

    // With no host given, test-snmp probes the configured target, which the simulator answers.
    auto probe = run({"config", "test-snmp"});
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_TRUE(probe.out.starts_with("Answers: ")) << probe.out;
    EXPECT_EQ(probe.err, "");

    auto nobody_home = run(
        {"config", "test-snmp", "--host", "127.0.0.1", "--port", std::to_string(silent.port())});
    // An unanswered probe still exits 0; the finding goes to stderr and stdout stays empty.
    EXPECT_EQ(nobody_home.status, 0);
    EXPECT_EQ(nobody_home.out, "");
    EXPECT_NE(nobody_home.err.find("does not answer"), std::string::npos) << nobody_home.err;

    stop(*agent);
}

// One request line on a connection of its own, after the greeting; the answer line.
std::string exchange(const std::string& request) {
    // Speaks the socket protocol directly, bypassing the client, so it can send values that a
    // command-line argument cannot carry.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto a = clients_test::unix_address(kSocket);
    // Returns an empty string when connect fails; the callers' `find` checks then fail with it
    // shown.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return "";
    // A 10 s receive timeout keeps a silent service from hanging the test: recv then returns -1
    // and the loop below ends.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The hello line must come first, and the request follows in the same send.
    const std::string lines = R"({"t":"hello","protocol_version":1})"
                              "\n" +
                              request + "\n";
    (void)!::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    // Reads until two newlines have arrived, one ending the reply to the greeting and one ending
    // the reply to the request; partial reads are appended until then.
    while (std::count(got.begin(), got.end(), '\n') < 2) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto first = got.find('\n');
    // Drops the greeting reply and returns the rest; if no newline arrived at all, whatever came
    // is returned unchanged.
    return first == std::string::npos ? got : got.substr(first + 1);
}

TEST_F(E2eService, ValuesThatWouldCorruptTheFileOrALogAreRefused) {
    write_file("/etc/ambrix/config.json", R"({"source":"mock"})", 0640);
    auto agent = start_service();
    // Snapshot of the file, compared at the end to show that none of the refused changes touched
    // it.
    const std::string before = slurp("/etc/ambrix/config.json");

    const auto view = run({"config", "show", "--json"});
    const auto at = view.out.find(R"("based_on":")");
    ASSERT_NE(at, std::string::npos) << view.out;
    // 12 is the length of the `"based_on":"` prefix; the next 16 characters are taken as the
    // value, so this assumes a value exactly 16 long.
    const std::string based_on = view.out.substr(at + 12, 16);

    // A host with a NUL can only come over the socket itself.
    const auto nul_host = exchange(
        R"({"t":"request","id":7,"req":{"t":"set_config","patch":{"based_on":")" + based_on +
        R"(","source":null,"snmp_targets":[{"host":"127.0.0.1\u0000evil","port":161,)"
        R"("version":1}],"shutdown":null}}})");
    EXPECT_NE(nul_host.find("Configuration not saved: snmp.targets[0]: host must not contain a "
                            "NUL character."),
              std::string::npos)
        << nul_host;
    // The probe request goes through the same host check and names the target as index 0 as well.
    const auto nul_probe =
        exchange(R"({"t":"request","id":8,"req":{"t":"test_snmp_target","based_on":")" + based_on +
                 R"(","target":{"host":"127.0.0.1\u0000evil","port":161,"version":1}}})");
    EXPECT_NE(nul_probe.find("snmp.targets[0]: host must not contain a NUL character."),
              std::string::npos)
        << nul_probe;

    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Each case goes through the client and must fail with exit 1, this exact stderr and an empty
    // stdout; the second case embeds a line break that would start a new log line.
    const Case cases[] = {
        {{"config", "set", "--add-target", "--host", "127.0.0.1", "--port", "0"},
         "Configuration not saved: snmp.targets[0]: port must be between 1 and 65535.\n"},
        {{"config", "set", "--mains-device", "mock-online\nINFO forged line"},
         "Configuration not saved: shutdown.mains_device_id: must not contain a NUL character or "
         "a line break.\n"},
        {{"config", "test-snmp", "--host", "127.0.0.1", "--port", "0"},
         "Configuration not saved: snmp.targets[0]: port must be between 1 and 65535.\n"},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.args.back();
        EXPECT_EQ(r.err, c.err) << c.args.back();
        EXPECT_EQ(r.out, "");
    }
    // After every refusal the file is byte for byte unchanged.
    EXPECT_EQ(slurp("/etc/ambrix/config.json"), before);
    stop(*agent);
}

TEST_F(E2eService, EnrollsThroughTheRunningService) {
    // The test cloud accepts only the code CODE7.
    ambrix_test::TestCloud cloud{ambrix_test::TestCloud::Options{.enroll_codes = {"CODE7"}}};
    auto agent = start_service();
    auto r = run({"enroll", "--code", "CODE7", "--url", cloud.base_url()});
    EXPECT_EQ(r.status, 0) << r.err;
    // Exactly one agent is registered with the cloud, and its id must appear in the client's
    // reply.
    ASSERT_EQ(cloud.agents().size(), 1u);
    EXPECT_EQ(r.out, "Enrolled with " + cloud.base_url() + " (agent " + cloud.agents()[0].agent_id +
                         ").\n");
    EXPECT_TRUE(fs::exists("/etc/ambrix/identity.json"));
    // Status can lag behind the enrollment, so it is retried until the enrolled header shows.
    auto status = run_until({"status"}, "Enrolled with");
    EXPECT_TRUE(status.out.starts_with("Enrolled with " + cloud.base_url())) << status.out;
    stop(*agent);
}

TEST_F(E2eService, SnmpSetUpBeforeEnrollmentIsReadAtOnceAndKeptThroughIt) {
    ambrix_test::snmp::SnmpSim sim(SNMP_DATA_DIR);
    ambrix_test::TestCloud cloud{ambrix_test::TestCloud::Options{.enroll_codes = {"CODE9"}}};
    // Without --source, the service takes its source from the file, so switching the source in the
    // file takes effect in this process.
    auto agent = start_service({"run"});  // the file's source, mock

    Options community;
    community.stdin_text = "onmains\n";
    auto set = run({"config", "set", "--set-source", "snmp", "--add-target", "--host", "127.0.0.1",
                    "--port", std::to_string(sim.port()), "--community-stdin"},
                   community);
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "Configuration saved.\n");
    // The running service reads the target: no restart of the process.
    const std::string uid = "snmp:sysname:rack2";
    std::string shown;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Polls for up to 30 s until the device is listed with a state, since it can first appear with
    // "state":null before its first reading.
    while (std::chrono::steady_clock::now() < deadline) {
        shown = run({"status", "--json"}).out;
        if (shown.find(uid) != std::string::npos &&
            shown.find("\"state\":null") == std::string::npos)
            break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(shown.find("\"device_uid\":\"" + uid + "\""), std::string::npos) << shown;
    EXPECT_NE(shown.find("\"status_flags\":1"), std::string::npos) << shown;  // on mains
    // The mock device must be gone, showing that the source was switched rather than a second one
    // added.
    EXPECT_EQ(shown.find("mock-online"), std::string::npos) << shown;
    // The shutdown summary follows a saved change at once, enrolled or not.
    auto guard = run({"config", "set", "--shutdown", "on", "--mains-device", uid});
    ASSERT_EQ(guard.status, 0) << guard.err;
    const std::string armed = R"("shutdown":{"enabled":true,"mains_device_id":")" + uid + "\"";
    // Polls for up to 10 s until the status shows the shutdown summary with the new mains device.
    const auto armed_by = std::chrono::steady_clock::now() + 10s;
    do {
        shown = run({"status", "--json"}).out;
    } while (shown.find(armed) == std::string::npos && std::chrono::steady_clock::now() < armed_by);
    EXPECT_NE(shown.find(armed), std::string::npos) << shown;

    auto enrolled = run({"enroll", "--code", "CODE9", "--url", cloud.base_url()});
    ASSERT_EQ(enrolled.status, 0) << enrolled.err;
    ASSERT_EQ(cloud.agents().size(), 1u);
    // After enrollment the file keeps the snmp source and also holds the cloud URL; the match
    // expects the `": "` spacing of the written file.
    const std::string saved = slurp("/etc/ambrix/config.json");
    EXPECT_NE(saved.find("\"source\": \"snmp\""), std::string::npos) << saved;
    EXPECT_NE(saved.find(cloud.base_url()), std::string::npos) << saved;
    const auto declared_by = std::chrono::steady_clock::now() + 30s;
    // Waits for up to 30 s until the cloud lists the SNMP device as declared by this agent.
    while (!cloud.declared_devices(cloud.agents()[0].agent_id).contains(uid) &&
           std::chrono::steady_clock::now() < declared_by) {
        std::this_thread::sleep_for(50ms);
    }
    // Exactly one device is declared: the SNMP one, with no mock device beside it.
    EXPECT_EQ(cloud.declared_devices(cloud.agents()[0].agent_id), std::set<std::string>{uid});
    stop(*agent);
}

TEST_F(E2eService, WatchFollowsTheServiceAcrossARestart) {
    auto agent = start_service();
    // Watch runs in a pseudo-terminal, so its interrupt is a typed ctrl-c byte rather than a
    // signal.
    Running watch({"watch"}, /*pty=*/true);
    ASSERT_TRUE(watch.wait_for("connected to ambrix-agent 0.4.3 (privileged session)"))
        << watch.output();
    ASSERT_TRUE(watch.wait_for("agent 0.4.3: not enrolled")) << watch.output();
    stop(*agent);
    // Stopping the service must make watch report the loss of connection instead of exiting.
    ASSERT_TRUE(watch.wait_for("DISCONNECTED - ")) << watch.output();
    // Output length at the disconnect; the later searches start from here, so earlier lines cannot
    // satisfy them.
    const auto gone = watch.output().size();

    // Replacing the pointer destroys the old Running, which has already been waited for, so it is
    // not killed again; the new service listens on the same socket path.
    agent = start_service();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Polls for up to 30 s for watch to reconnect on its own and print the service summary again.
    while (watch.output().find("agent 0.4.3: not enrolled", gone) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    const auto out = watch.output();
    EXPECT_NE(out.find("connected to ambrix-agent 0.4.3", gone), std::string::npos) << out;
    EXPECT_NE(out.find("agent 0.4.3: not enrolled", gone), std::string::npos) << out;
    watch.interrupt();
    // Watch must exit 0 on ctrl-c.
    EXPECT_EQ(watch.wait(), 0) << watch.output();
    stop(*agent);
}

}  // namespace
