// The real ambrix-agent binary end to end, in a private mount namespace with
// empty /run/ambrix, /etc/ambrix and /var/log/ambrix: exit statuses, help,
// the client commands against a scripted service on the real socket (hostile
// ones included), the direct enrollment against the loopback test cloud, the
// foreground run with its log file, and watch in a pseudo-terminal.

#include <pwd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ambrix_core/json/json.hpp"
#include "ambrix_ipc/codec.hpp"
#include "ambrix_ipc/connect.hpp"
#include "cloud/test_cloud.hpp"
#include "e2e_support.hpp"

namespace {

using namespace e2e;
using clients_test::Conn;
namespace message = ambrix_ipc::message;
namespace payload = ambrix_ipc::payload;
namespace codec = ambrix_ipc::codec;

// The exact standard error of a client command that finds nothing listening on the socket. Tests
// compare whole strings against it.
constexpr std::string_view kNotAnswering =
    "The ambrix-agent service is not answering. Check that it is running.\n";
constexpr std::string_view kWelcome =
    R"({"t":"welcome","protocol_version":1,"agent_version":"0.4.3","privileged":true})";

// Each test runs the real binary against empty agent directories. A test that needs a service
// starts its own: a FakeService, or the agent through start_agent.
class E2eCli : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without a private mount namespace, the tests would touch the machine's own /run, /etc
        // and /var/log, so they are skipped instead.
        if (auto why = enter_private_namespace()) GTEST_SKIP() << *why;
        // A clean slate for every test in this process.
        for (const char* dir : {"/run/ambrix", "/etc/ambrix", "/var/log/ambrix"}) {
            // Only the contents are removed, so the directories stay in place. /run/ambrix is then
            // set back to 0755 because one test opens it to every user.
            for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
        }
        ::chmod("/run/ambrix", 0755);
        ::unsetenv("SPDLOG_LEVEL");
        ::setenv("NO_COLOR", "1", 1);
    }
};

// The request a client sent, with its id.
struct Seen {
    // The id the client gave the request; answer() sends it back with the response.
    std::uint64_t id = 0;
    message::Request req;
    // The raw line as received, so tests can compare the exact wire text.
    std::string line;
};

// Reads one line and yields it only if it decodes as a client request. End of input, an
// undecodable line or any other message gives none, and the handlers then stop.
std::optional<Seen> next_request(Conn& c) {
    auto line = c.read_line();
    if (!line) return std::nullopt;
    auto msg = codec::decode_client_line(*line);
    if (!msg) return std::nullopt;
    auto* r = std::get_if<message::RequestMessage>(&*msg);
    if (r == nullptr) return std::nullopt;
    return Seen{r->id, r->req, *line};
}

// Wraps res in a response message that carries the request's id, and writes the encoded line.
void answer(Conn& c, std::uint64_t id, message::Response res) {
    c.line(
        *codec::encode_line(message::ServerMessage{message::ResponseMessage{id, std::move(res)}}));
}

// Greets and answers one request with `res`; returns what was asked.
std::optional<Seen> one_shot(Conn& c, message::Response res) {
    // The client's first line is read but not checked. None means the client left before the
    // greeting.
    if (!c.read_line()) return std::nullopt;
    c.line(kWelcome);
    auto req = next_request(c);
    // Answers only when a request arrived. Returns none if the client sent nothing after the
    // welcome.
    if (req) answer(c, req->id, std::move(res));
    return req;
}

payload::ServiceStatus service_status() {
    payload::ServiceStatus s;
    s.agent_version = "0.4.3";
    s.agent_id = "agent-9";
    s.enrolled = true;
    s.cloud_url = "https://cloud.example.com";
    s.cloud_reachable = true;
    s.source = "mock";
    return s;
}

// A single device whose uid, model and charge appear in the status and watch texts. `status` shows
// its status_flags of 0x11 as "on mains, charging".
payload::SnapshotPayload snapshot() {
    payload::DeviceView d;
    d.device_uid = "mock-ups-1";
    d.model = "Mock UPS";
    d.source = 1;
    payload::DeviceState st;
    st.ts = 1740837909;
    st.status_flags = 0x11;
    st.battery_charge = 100;
    d.state = st;
    return payload::SnapshotPayload{{d}};
}

// Help and version go to standard output with status 0. Usage errors go to standard error with
// status 1.
TEST_F(E2eCli, HelpVersionAndUsageErrors) {
    auto v = run({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "ambrix-agent 0.4.3\n");
    auto h = run({"-h"});
    EXPECT_EQ(h.status, 0);
    EXPECT_TRUE(h.out.starts_with("Ambrix Agent - headless UPS monitoring agent\n")) << h.out;
    // Help for a nested command is reached through "help" followed by the command's words.
    auto long_help = run({"help", "config", "set"});
    EXPECT_EQ(long_help.status, 0);
    EXPECT_NE(long_help.out.find("echo gorvin | ambrix-agent config set ..."), std::string::npos);
    // "service" alone is a usage error. Its subcommands, uninstall among them, are listed on
    // standard error only.
    auto service = run({"service"});
    EXPECT_EQ(service.status, 1);
    EXPECT_EQ(service.out, "");
    EXPECT_NE(service.err.find("  uninstall"), std::string::npos);
    // One of each kind of refusal: an unknown command, an invalid --source value, enroll with no
    // code, a port above 65535, and a command name in the wrong case.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"frobnicate"},
                                                {"--source", "unset"},
                                                {"enroll"},
                                                {"config", "set", "--port", "70000"},
                                                {"device", "command", "Beeper-Enable"}}) {
        auto r = run(bad);
        EXPECT_EQ(r.status, 1) << bad[0];
        EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    }
    // "service stop" is not an error: it exits 0 and points at systemctl instead.
    auto hint = run({"service", "stop"});
    EXPECT_EQ(hint.status, 0);
    EXPECT_NE(hint.err.find("sudo systemctl enable --now ambrix-agent"), std::string::npos);
}

// Nothing listens on the socket in this test, so each command that needs the service must end with
// status 3 and the single fixed line.
TEST_F(E2eCli, WithoutAServiceEveryClientCommandExitsThree) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"status"},
                                                 {"status", "--json"},
                                                 {"shutdown"},
                                                 {"shutdown", "ignore"},
                                                 {"config", "show"},
                                                 {"config", "set", "--countdown", "30"},
                                                 {"config", "test-snmp"},
                                                 {"device", "command", "beeper-mute"},
                                                 {"watch"}}) {
        auto r = run(args);
        EXPECT_EQ(r.status, 3) << args[0];
        EXPECT_EQ(r.err, kNotAnswering) << args[0];
        EXPECT_EQ(r.out, "");
    }
    // Refused before any connection.
    auto json = run({"shutdown", "defer", "--json"});
    // Status 1, not 3, shows these were stopped while checking their arguments: --json with defer,
    // a deep battery test given no further flags, and config set with nothing to change.
    EXPECT_EQ(json.status, 1);
    EXPECT_TRUE(json.err.starts_with("\"--json\" describes the state of the shutdown")) << json.err;
    auto test = run({"device", "command", "battery-test-deep"});
    EXPECT_EQ(test.status, 1);
    EXPECT_TRUE(test.err.starts_with("Deep battery test was not sent.")) << test.err;
    auto nothing = run({"config", "set"});
    EXPECT_EQ(nothing.status, 1);
    EXPECT_TRUE(nothing.err.starts_with("Nothing to change")) << nothing.err;
}

// The socket directory is opened to every user, so the child can create its socket there after
// switching to uid and gid 65534.
TEST_F(E2eCli, APeerOfAnotherUserIsRefused) {
    ::chmod("/run/ambrix", 0777);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child listens on the agent's socket path as another user. It accepts each connection and
    // closes it after at most one read; the parent kills it after the run.
    const pid_t stranger = ::fork();
    if (stranger == 0) {
        ::alarm(20);
        // Groups and gid are dropped while the process may still change them. After setuid it no
        // longer could.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
        const int fd = clients_test::listen_at(kSocket);
        (void)!::write(ready[1], "x", 1);
        for (;;) {
            // The child leaves on the first failed accept; otherwise the parent's SIGKILL ends it.
            const int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) _exit(0);
            char b;
            (void)!::read(c, &b, 1);  // the client writes nothing
            ::close(c);
        }
    }
    char b;
    // Blocks until the child is listening, so the status command cannot find the socket path
    // empty.
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    auto r = run({"status"});
    ::kill(stranger, SIGKILL);
    ::waitpid(stranger, nullptr, 0);
    // Status 3 with its own message: the client reached the listener but did not use it, since it
    // is not the UPS service.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err,
              "Something on this machine answered, but it is not the UPS service. It was not used, "
              "deliberately. Check that the \"ambrix-agent\" service is running.\n");
}

TEST_F(E2eCli, GarbledOrHostileAnswersAreProtocolErrors) {
    // Each entry is sent after the welcome and the first request: unparsable JSON, 2 MiB with no
    // newline, a string holding the byte 0xff, a field of the wrong type, and an ok answer to a
    // status request.
    const std::vector<std::function<void(Conn&)>> answers = {
        [](Conn& c) { c.line("{not json"); },
        [](Conn& c) { c.send(std::string(2 * 1024 * 1024, 'x')); },
        [](Conn& c) {
            c.line("{\"t\":\"response\",\"id\":1,\"res\":{\"t\":\"error\",\"message\":\"\xff\"}}");
        },
        [](Conn& c) {
            c.line(R"({"t":"response","id":1,"res":{"t":"service_status","agent_version":5}})");
        },
        [](Conn& c) { c.line(R"({"t":"response","id":1,"res":{"t":"ok"}})"); },
    };
    // Connection i gets answers[i]. Each run below fails on its first connection, so run i meets
    // entry i.
    FakeService svc([&](Conn& c, int index) {
        if (!c.read_line()) return;
        c.line(kWelcome);
        if (!c.read_line()) return;
        if (index < static_cast<int>(answers.size())) answers[index](c);
    });
    for (std::size_t i = 0; i < answers.size(); ++i) {
        auto r = run({"status"});
        // Exit 1 marks a protocol error, apart from the 3 of a missing service. Nothing may reach
        // standard output.
        EXPECT_EQ(r.status, 1) << i << ": " << r.err;
        EXPECT_EQ(r.out, "") << i;
        EXPECT_FALSE(r.err.empty()) << i;
    }

    // Texts from the agent cannot drive the terminal.
    FakeService evil_svc(
        [](Conn& c, int) { one_shot(c, message::Error{"denied\x1b]0;pwned\x07\x1b[2J"}); });
    auto evil = run({"status"});
    EXPECT_EQ(evil.status, 1);
    // Each control character of the service's error text is printed as \x and two hex digits, so
    // the bytes themselves never reach the terminal.
    EXPECT_EQ(evil.err, "denied\\x1b]0;pwned\\x07\\x1b[2J\n");
}

TEST_F(E2eCli, StatusTextAndJsonFromTheSocket) {
    // `status` asks for the service status, then the snapshot, each on its own connection. Even
    // indexes answer the first, odd indexes the second.
    FakeService svc([](Conn& c, int index) {
        if (index % 2 == 0) {
            one_shot(c, service_status());
        } else {
            one_shot(c, snapshot());
        }
    });
    auto text = run({"status"});
    EXPECT_EQ(text.status, 0) << text.err;
    // The text joins both answers. A blank line follows the service block and each device.
    EXPECT_EQ(text.out,
              "Enrolled with https://cloud.example.com (agent agent-9).\n"
              "Cloud: reachable\n"
              "Configured source: mock\n"
              "Queued items: 0\n"
              "Agent version: 0.4.3\n"
              "\n"
              "- Mock UPS\n"
              "    Device uid: mock-ups-1\n"
              "    Status: on mains, charging\n"
              "    Battery charge: 100%\n"
              "\n");
    EXPECT_EQ(text.err, "");
    auto json = run({"status", "--json"});
    EXPECT_EQ(json.status, 0);
    // The JSON form nests the service status under "service" and ends with the devices array.
    EXPECT_TRUE(
        json.out.starts_with(R"({"service":{"agent_version":"0.4.3","agent_id":"agent-9",)"));
    EXPECT_TRUE(json.out.ends_with("}]}\n"));
    // The only newline is the last byte, so the whole JSON is one line.
    EXPECT_EQ(json.out.find('\n'), json.out.size() - 1);
}

TEST_F(E2eCli, ShutdownDeviceAndConfigConversations) {
    // The service thread fills the list while the test thread reads it after the runs, so both
    // take the lock.
    std::vector<std::string> asked;
    std::mutex mu;
    // Episode 5 is what the shutdown_defer request below must echo back.
    ambrix_ipc::shutdown::ShutdownNotice notice{5,
                                                ambrix_ipc::shutdown::ShutdownPhase::Counting,
                                                ambrix_ipc::shutdown::ShutdownCause::LowBattery,
                                                "mock-ups-1",
                                                4102444800,
                                                true};
    ambrix_ipc::config::ConfigView view;
    // This based_on must come back unchanged in the set_config request, as checked at the end.
    view.based_on = "0011223344556677";
    view.source = ambrix_ipc::config::SourceChoice::Mock;
    view.snmp_targets.push_back({"10.0.0.5", 161, ambrix_ipc::config::SnmpVersionChoice::V2c,
                                 std::nullopt, true, std::nullopt});
    // Each run opens a fresh connection, so every request has id 1. The answer depends on the
    // request type; the defer and the device command get a plain Ok.
    FakeService svc([&](Conn& c, int) {
        if (!c.read_line()) return;
        c.line(kWelcome);
        auto req = next_request(c);
        if (!req) return;
        {
            std::lock_guard lock(mu);
            asked.push_back(req->line);
        }
        message::Response res = message::Ok{};
        if (std::holds_alternative<message::GetShutdownNotice>(req->req)) {
            res = message::ShutdownNoticeAnswer{notice};
        } else if (std::holds_alternative<message::GetSnapshot>(req->req)) {
            res = snapshot();
        } else if (std::holds_alternative<message::GetConfigView>(req->req)) {
            res = view;
        } else if (std::holds_alternative<message::SetConfig>(req->req)) {
            res =
                message::OkWithWarning{"Saved. It will take effect when the service is restarted."};
        }
        answer(c, req->id, res);
    });
    // "shutdown" only reads the notice. "shutdown defer" reads it again to learn the episode, then
    // sends the defer with it.
    auto shown = run({"shutdown"});
    EXPECT_EQ(shown.status, 0);
    EXPECT_TRUE(shown.out.starts_with("Automatic shutdown in progress on this machine.\n"));
    auto deferred = run({"shutdown", "defer"});
    EXPECT_EQ(deferred.status, 0) << deferred.err;
    EXPECT_EQ(deferred.out, "Defer sent: the countdown has restarted.\n");

    // The device uid in the send_command request comes from a snapshot fetched first; mock-ups-1
    // is the only device.
    auto command = run({"device", "command", "battery-test-quick", "--yes"});
    EXPECT_EQ(command.status, 0) << command.err;
    EXPECT_EQ(command.out, "Quick battery test succeeded on mock-ups-1.\n");

    auto config = run({"config", "show"});
    EXPECT_EQ(config.status, 0);
    EXPECT_NE(config.out.find("- [0] 10.0.0.5:161\n"), std::string::npos) << config.out;
    Options piped;
    // Only the first line of standard input becomes the community: its CR LF is removed and the
    // second line is ignored, as the request checked at the end shows.
    piped.stdin_text = "gorvin\r\nnot this\n";
    auto set = run({"config", "set", "--community-stdin", "--set-source", "snmp"}, piped);
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "Configuration saved.\n");
    // The warning of OkWithWarning goes to standard error and the confirmation to standard output.
    EXPECT_EQ(set.err, "Saved. It will take effect when the service is restarted.\n");

    std::lock_guard lock(mu);
    const std::vector<std::string> expected = {
        R"({"t":"request","id":1,"req":{"t":"get_shutdown_notice"}})",
        R"({"t":"request","id":1,"req":{"t":"get_shutdown_notice"}})",
        R"({"t":"request","id":1,"req":{"t":"shutdown_defer","episode":5}})",
        R"({"t":"request","id":1,"req":{"t":"get_snapshot"}})",
        R"({"t":"request","id":1,"req":{"t":"send_command","device_uid":"mock-ups-1","kind":4}})",
        R"({"t":"request","id":1,"req":{"t":"get_config_view"}})",
        R"({"t":"request","id":1,"req":{"t":"get_config_view"}})",
    };
    // Eight lines in all. "config set" fetches the view on one connection and sends its change on
    // another; that change is the extra last line, checked in parts.
    ASSERT_EQ(asked.size(), expected.size() + 1);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(asked[i], expected[i]);
    EXPECT_NE(asked.back().find(R"("based_on":"0011223344556677","source":3)"), std::string::npos)
        << asked.back();
    EXPECT_NE(asked.back().find(R"("community":{"t":"set","value":"gorvin"})"), std::string::npos)
        << asked.back();
}

TEST_F(E2eCli, EnrollsDirectlyWhenNoServiceAnswersAndThroughOneThatDoes) {
    // CODE1 is accepted once by this cloud. No FakeService runs yet, so the command finds no
    // service and enrolls by itself.
    ambrix_test::TestCloud cloud{ambrix_test::TestCloud::Options{.enroll_codes = {"CODE1"}}};
    // The extra key lets the test check that the rewritten file keeps keys the command did not
    // add.
    write_file("/etc/ambrix/config.json", R"({"source":"mock","custom":true})", 0640);
    auto r = run({"enroll", "--code", "CODE1", "--url", cloud.base_url()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(
        r.err.starts_with("The ambrix-agent service is not answering, so this enrollment "
                          "is being done directly on this machine."))
        << r.err;
    ASSERT_EQ(cloud.agents().size(), 1u);
    EXPECT_EQ(r.out, "Enrolled. agent_id = " + cloud.agents()[0].agent_id +
                         "\nIdentity written to /etc/ambrix/identity.json\nConfig written to "
                         "/etc/ambrix/config.json\n");
    struct stat st {};
    ASSERT_EQ(::stat("/etc/ambrix/identity.json", &st), 0);
    // Permission bits 0600: only the owner may read or write the identity.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto cfg = slurp("/etc/ambrix/config.json");
    EXPECT_NE(cfg.find(cloud.base_url()), std::string::npos) << cfg;
    EXPECT_NE(cfg.find("\"custom\": true"), std::string::npos) << cfg;
    // A direct enrollment also writes the agent's log.
    EXPECT_NE(logs().find("enrolled and saved identity"), std::string::npos);

    auto again = run({"enroll", "--code", "CODE1", "--url", cloud.base_url()});
    // A second enrollment with the same code fails with status 1, and names the cloud the identity
    // already points to.
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("This agent is already attached to 127.0.0.1:"), std::string::npos)
        << again.err;

    // With a service answering, the code goes to it.
    FakeService svc([](Conn& c, int index) {
        // The first connection takes the enrollment and answers Ok. The second gives the status
        // that the command prints as its result.
        if (index == 0) {
            one_shot(c, message::Ok{});
        } else {
            one_shot(c, service_status());
        }
    });
    // connect::encode packs the URL and the code into one --code value. --source snmp is given so
    // the warning about it can be checked.
    auto through = run({"--source", "snmp", "enroll", "--code",
                        ambrix_ipc::connect::encode("https://cloud.example.com", "CODE2")});
    EXPECT_EQ(through.status, 0) << through.err;
    EXPECT_EQ(through.out, "Enrolled with https://cloud.example.com (agent agent-9).\n");
    EXPECT_EQ(through.err,
              "\"--source snmp\" was not applied: the service enrolls with the source it is "
              "configured with. Set it with \"ambrix-agent config set --set-source\".\n");
}

// A direct enrollment is judged by the file it leaves, which the service reads without this
// command's environment: a variable that would leave a setup the next start cannot use is
// refused before the code is sent, and the code still works afterwards.
TEST_F(E2eCli, AnEnrollmentVariableTheServiceWillNotHaveIsRefusedBeforeTheCodeIsSent) {
    ambrix_test::TestCloud cloud{ambrix_test::TestCloud::Options{.enroll_codes = {"CODE1"}}};
    // After each refusal, the file must be byte for byte the same.
    const std::string config_text = R"({"custom":true})";
    write_file("/etc/ambrix/config.json", config_text, 0640);
    struct Case {
        std::string variable;
        std::vector<std::string> args;
        std::string names;
    };
    // Each variable affects only this command's own environment: SNMP targets given through it, or
    // an identity path the service would not look at.
    const Case cases[] = {
        {R"(UPS_SNMP_TARGETS=[{"host":"127.0.0.1","port":1161}])",
         {"--source", "snmp", "enroll", "--code", "CODE1", "--url", cloud.base_url()},
         "UPS_SNMP_TARGETS gives this command SNMP targets that the service will not have: it "
         "reads /etc/ambrix/config.json without this command's environment and would refuse to "
         "start (invalid SNMP config: source=snmp but snmp.targets is empty; configure at least "
         "one SNMP target). Nothing was sent to the cloud and the code is still unused."},
        {"UPS_IDENTITY_PATH=/etc/ambrix/elsewhere/identity.json",
         {"--source", "mock", "enroll", "--code", "CODE1", "--url", cloud.base_url()},
         "UPS_IDENTITY_PATH would put the identity at /etc/ambrix/elsewhere/identity.json, but "
         "the service reads /etc/ambrix/config.json without this command's environment and looks "
         "for it at /etc/ambrix/identity.json, so it would start without it. Nothing was sent to "
         "the cloud and the code is still unused."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        Options env;
        env.env = {c.variable};
        auto r = run(c.args, env);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
        // No request reached the cloud, so CODE1 is still unused for the final run.
        EXPECT_TRUE(cloud.requests().empty());
        EXPECT_EQ(slurp("/etc/ambrix/config.json"), config_text);
        EXPECT_FALSE(fs::exists("/etc/ambrix/identity.json"));
        EXPECT_FALSE(fs::exists("/etc/ambrix/elsewhere/identity.json"));
    }
    // Without the variables the same code enrolls, and the file names what the service needs.
    auto done = run({"--source", "mock", "enroll", "--code", "CODE1", "--url", cloud.base_url()});
    // Without the variables, the same code enrolls.
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(cloud.agents().size(), 1u);
    EXPECT_TRUE(fs::exists("/etc/ambrix/identity.json"));
    // The source given on the command line is stored in the file the service reads.
    EXPECT_NE(slurp("/etc/ambrix/config.json").find("\"source\": \"mock\""), std::string::npos);
}

// The agent id comes from whoever answers at the enrollment address: its controls reach
// neither the terminal nor the log raw.
TEST_F(E2eCli, AHostileAgentIdFromTheCloudIsShownEscaped) {
    // No enroll code is configured. The scripted answer below replaces the cloud's judgement of
    // the code and changes none of its state.
    ambrix_test::TestCloud cloud;
    // The id mixes an escape sequence, a bell and U+202E, which reverses the display direction of
    // the text after it.
    const std::string hostile = "ag\x1b]0;owned\x07\u202e1";
    ambrix_core::json::Value body = ambrix_core::json::Value::object();
    body.set("agent_id", hostile);
    body.set("client_id", "client-1");
    body.set("client_secret", "0123456789abcdef");
    body.set("token_url", cloud.base_url() + "/oauth/token");
    body.set("config_version", 1);
    cloud.script(
        ambrix_test::Endpoint::enroll,
        ambrix_test::Script{.status = 200, .body = ambrix_core::json::write_compact(body)});
    write_file("/etc/ambrix/config.json", R"({"source":"mock"})", 0640);
    auto r = run({"enroll", "--code", "CODE1", "--url", cloud.base_url()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Enrolled. agent_id = ag\\x1b]0;owned\\x07\\u{202e}1\n"))
        << r.out;
    const auto log = logs();
    // None of the three raw characters may appear in standard output, standard error or the log.
    for (const auto& text : {r.out, r.err, log}) {
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
        EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
        EXPECT_EQ(text.find("\u202e"), std::string::npos) << text;
    }
    EXPECT_NE(log.find("agent_id=\"ag\\x1b]0;owned\\x07\\u202e1\""), std::string::npos) << log;
    // The identity file keeps the id as the cloud sent it.
    EXPECT_NE(slurp("/etc/ambrix/identity.json").find("ag\\u001b]0;owned\\u0007\u202e1"),
              std::string::npos);
}

// Text of a device reaches `status` escaped, and `status --json` stays JSON that reads back
// as the agent sent it, with those characters as \u escapes.
TEST_F(E2eCli, UnsafeCharactersOfADeviceAreEscapedInTextAndJson) {
    struct Case {
        std::string character, text, json;
    };
    // Each row gives the character, then how the status text shows it, then how status --json
    // shows it. The rows cover invisible direction marks, the byte order mark and the line
    // separator; é is printable and passes through both unchanged.
    const Case cases[] = {
        {"\x1b", "\\x1b", "\\u001b"},       {"\u200e", "\\u{200e}", "\\u200e"},
        {"\u200f", "\\u{200f}", "\\u200f"}, {"\u061c", "\\u{61c}", "\\u061c"},
        {"\ufeff", "\\u{feff}", "\\ufeff"}, {"\u2028", "\\u{2028}", "\\u2028"},
        {"\u202e", "\\u{202e}", "\\u202e"}, {"\u2066", "\\u{2066}", "\\u2066"},
        {"\u00e9", "\u00e9", "\u00e9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto snap = snapshot();
        const std::string uid = "ups" + c.character + "1";
        snap.devices[0].device_uid = uid;
        // snap is captured by reference. svc is declared after it, so svc is destroyed first at
        // the end of each iteration.
        FakeService svc([&](Conn& conn, int index) {
            if (index % 2 == 0) {
                one_shot(conn, service_status());
            } else {
                one_shot(conn, snap);
            }
        });
        auto text = run({"status"});
        EXPECT_EQ(text.status, 0) << text.err;
        EXPECT_NE(text.out.find("    Device uid: ups" + c.text + "1\n"), std::string::npos)
            << text.out;
        auto json = run({"status", "--json"});
        EXPECT_EQ(json.status, 0) << json.err;
        EXPECT_NE(json.out.find("\"device_uid\":\"ups" + c.json + "1\""), std::string::npos)
            << json.out;
        // Parsing the JSON gives back the raw uid: the escapes change the form of the text, not
        // its value.
        auto parsed = ambrix_core::json::parse(json.out);
        ASSERT_TRUE(parsed) << json.out;
        EXPECT_EQ(*parsed->find("devices")->as_array()->at(0).find("device_uid")->as_string(), uid);
    }
}

TEST_F(E2eCli, AnUnreadableConfigurationAndAUserWhoMayNotReadIt) {
    // The file is not JSON and is readable by everyone, so the client reads it and warns.
    write_file("/etc/ambrix/config.json", "{bad", 0644);
    auto client = run({"status"});
    // The warning does not stop the command: it goes on with defaults, finds no service, and ends
    // with 3.
    EXPECT_EQ(client.status, 3);
    EXPECT_TRUE(
        client.err.starts_with("Warning: /etc/ambrix/config.json could not be read, so this "
                               "command is continuing on defaults."))
        << client.err;
    EXPECT_TRUE(client.err.ends_with(kNotAnswering));
    // "service install" stops on the bad file instead. It exits 1 with the parse error and its
    // cause chain, and logs that the agent will not start.
    auto bound = run({"service", "install"});
    EXPECT_EQ(bound.status, 1);
    EXPECT_TRUE(
        bound.err.starts_with("Error: parsing config file /etc/ambrix/config.json as JSON\n"
                              "\nCaused by:\n"))
        << bound.err;
    EXPECT_NE(logs().find("ERROR ambrix_agent: config not loaded; the agent will not start"),
              std::string::npos)
        << logs();

    // config.json is 0640 root: an ordinary user is not told about it on every call.
    write_file("/etc/ambrix/config.json", R"({"source":"mock"})", 0640);
    Options nobody;
    // uid 65534 cannot read the 0640 root file and gets only the not-answering line, with no
    // warning about the file.
    nobody.uid = 65534;
    auto user = run({"status"}, nobody);
    EXPECT_EQ(user.status, 3);
    EXPECT_EQ(user.err, kNotAnswering);
}

TEST_F(E2eCli, RunLogsToItsFileAndStopsOnCtrlC) {
    // Runs the agent in the foreground with the mock source. The loop waits up to 20 s for its
    // first log line.
    Running agent({"--source", "mock", "run"});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (logs().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(logs().empty());
    // After interrupt(), the agent must exit 0, and its log must show the Ctrl-C line before the
    // stop line.
    agent.interrupt();
    EXPECT_EQ(agent.wait(), 0);
    const auto text = logs();
    const auto ctrl_c =
        text.find("INFO ambrix_agent: ctrl-c received; initiating graceful shutdown");
    const auto stopped = text.find("INFO ambrix_agent: agent stopped");
    EXPECT_NE(ctrl_c, std::string::npos) << text;
    EXPECT_NE(stopped, std::string::npos) << text;
    EXPECT_LT(ctrl_c, stopped);
    // Standard error is no terminal here: the file alone gets the lines.
    EXPECT_EQ(agent.output(), "");
    // Every file in the log directory has this name prefix, so the run created nothing else there.
    for (const auto& e : fs::directory_iterator("/var/log/ambrix")) {
        EXPECT_TRUE(e.path().filename().string().starts_with("ambrix-agent.log.20"));
    }
}

TEST_F(E2eCli, WatchInAPseudoTerminalFollowsARestartUntilCtrlC) {
    // Connection 0 answers four requests and returns, ending the connection, which the watch sees
    // as a restart. Later connections answer the same four and stay open until the watch closes
    // them.
    FakeService svc([](Conn& c, int index) {
        if (!c.read_line()) return;
        c.line(kWelcome);
        for (int i = 0; i < 4; ++i) {
            auto req = next_request(c);
            if (!req) return;
            message::Response res = message::Ok{};
            if (std::holds_alternative<message::GetSnapshot>(req->req)) res = snapshot();
            if (std::holds_alternative<message::GetServiceStatus>(req->req)) res = service_status();
            if (std::holds_alternative<message::GetShutdownNotice>(req->req))
                res = message::ShutdownNoticeAnswer{};
            answer(c, req->id, res);
        }
        if (index == 0) return;  // the service restarts
        c.wait_closed();
    });
    // The watch is attached to a pseudo-terminal; is_pty() confirms one was obtained.
    Running watch({"watch"}, /*pty=*/true);
    ASSERT_TRUE(watch.is_pty());
    ASSERT_TRUE(watch.wait_for("DISCONNECTED - the connection ended")) << watch.output();
    // Back again: connected, the devices and the status are shown once more.
    const auto disconnect = watch.output().find("DISCONNECTED");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Polls for up to 20 s until the status line appears after the reconnection.
    while (watch.output().find("agent 0.4.3: enrolled with", disconnect) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    const auto out = watch.output();
    EXPECT_NE(out.find("connected to ambrix-agent 0.4.3 (privileged session)", disconnect),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("watching 1 UPS: mock-ups-1 (Mock UPS)", disconnect), std::string::npos);
    EXPECT_NE(out.find("agent 0.4.3: enrolled with https://cloud.example.com", disconnect),
              std::string::npos);
    // An interrupt ends the watch with status 0.
    watch.interrupt();
    EXPECT_EQ(watch.wait(), 0) << watch.output();
}

// A flag given a value is refused whatever the value, before anything is sent
// (exit 1, not the 3 of a missing service); an empty value after "=" is the
// empty value; the version flag belongs to the root alone.
TEST_F(E2eCli, FlagFormsAreUsageErrors) {
    struct Row {
        std::vector<std::string> args;
        std::string usage;  // the command whose usage follows the error
    };
    // Each row must fail with status 1 and the usage of the named command on standard error. The
    // rows cover boolean flags given a value, "-v" joined to another flag, and the root's version
    // flag after a subcommand or after "--".
    const std::vector<Row> refused = {
        {{"device", "command", "battery-test-deep", "--yes=no", "--device", "mock-online"},
         "device command"},
        {{"device", "command", "battery-test-quick", "--yes=true"}, "device command"},
        {{"device", "command", "battery-test-deep", "-v-yes=no"}, "device command"},
        {{"config", "set", "--target", "0", "--clear-community=false"}, "config set"},
        {{"config", "set", "--add-target=", "--host", "h"}, "config set"},
        {{"config", "set", "--community-stdin=yes"}, "config set"},
        {{"config", "test-snmp", "--community-stdin=1"}, "config test-snmp"},
        {{"config", "show", "--json=false"}, "config show"},
        {{"status", "--json=false"}, "status"},
        {{"status", "--json="}, "status"},
        {{"shutdown", "--json=0"}, "shutdown"},
        {{"shutdown", "defer", "--", "--json=no"}, "shutdown defer"},
        {{"watch", "--json=no"}, "watch"},
        {{"--verbose=2", "status"}, "status"},
        {{"status", "--help=no"}, "status"},
        {{"status", "--version"}, "status"},
        {{"config", "show", "-V"}, "config show"},
        // The root's version flag, however the parser would still reach it.
        {{"run", "--", "-Vx"}, "run"},
        {{"status", "--", "-vV"}, "status"},
        {{"config", "show", "--", "-hV"}, "config show"},
        {{"run", "--host", "-V"}, "run"},
        {{"status", "--countdown", "-V"}, "status"},
        {{"run", "--code", "--version"}, "run"},
        {{"--host", "status", "-V"}, "status"},
        {{"status", "-v-version"}, "status"},
        {{"status", "-v-", "-V"}, "status"},
    };
    for (const auto& [args, usage] : refused) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        auto r = run(args);
        EXPECT_EQ(r.status, 1) << joined << r.err;
        EXPECT_TRUE(r.err.starts_with("error: ")) << joined << r.err;
        // The usage follows one blank line after the error and names the subcommand being parsed,
        // not the root.
        EXPECT_NE(r.err.find("\n\nUsage: ambrix-agent " + usage + " ["), std::string::npos)
            << joined << r.err;
        EXPECT_EQ(r.out, "") << joined;
    }

    // "--opt=" and "--opt ''" send the same empty value.
    std::vector<std::string> sent;
    std::mutex mu;
    // Each run gets a fresh one_shot connection answering Ok. The request lines are kept under the
    // lock for comparison.
    FakeService svc([&](Conn& c, int) {
        auto req = one_shot(c, message::Ok{});
        if (!req) return;
        std::lock_guard lock(mu);
        sent.push_back(req->line);
    });
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"device", "command", "beeper-mute", "--device="},
          {"device", "command", "beeper-mute", "--device", ""}}) {
        auto r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(sent.size(), 2u);
    // Both forms reach the service as device_uid "", not as a missing key.
    EXPECT_EQ(sent[0],
              R"({"t":"request","id":1,"req":{"t":"send_command","device_uid":"","kind":3}})");
    EXPECT_EQ(sent[1], sent[0]);
}

// The service stand-in for a watch: greets, answers the first requests, then
// keeps the connection open with nothing more to say.
void quiet_watch_service(Conn& c, int) {
    if (!c.read_line()) return;
    c.line(kWelcome);
    // Four requests are answered: snapshot, service status and shutdown notice get their payloads,
    // and anything else gets Ok.
    for (int i = 0; i < 4; ++i) {
        auto req = next_request(c);
        if (!req) return;
        message::Response res = message::Ok{};
        if (std::holds_alternative<message::GetSnapshot>(req->req)) res = snapshot();
        if (std::holds_alternative<message::GetServiceStatus>(req->req)) res = service_status();
        if (std::holds_alternative<message::GetShutdownNotice>(req->req))
            res = message::ShutdownNoticeAnswer{};
        answer(c, req->id, res);
    }
    // Unlike the restart test, the connection stays open, so the watch has no new line to print.
    c.wait_closed();
}

// `watch | head -n 2`: once the reader has gone, watch ends by itself with
// status 0 and says nothing, although no further line was due.
TEST_F(E2eCli, WatchEndsWhenTheReaderOfItsOutputGoes) {
    FakeService svc(quiet_watch_service);
    int out[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the exec'd watch. The copies that dup2 puts on
    // 1 and 2 lack the flag, so only those survive the exec.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    int err[2];
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    // The child puts standard output and error on the pipes, then runs the agent binary as
    // "watch"; it exits 127 if the exec fails.
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execl(kAgent, kAgent, "watch", nullptr);
        ::_exit(127);
    }
    // The same open pipe as the watch's standard output: whatever the watch
    // does to its flags shows here.
    const int shared_out = out[1];
    ::close(err[1]);
    std::string seen;
    char ch;
    int lines = 0;
    // Reads one byte at a time until two newlines, as head -n 2 would.
    while (lines < 2 && ::read(out[0], &ch, 1) == 1) {
        seen += ch;
        if (ch == '\n') ++lines;
    }
    EXPECT_EQ(lines, 2) << seen;
    // The pause lets any change the watch makes to the pipe's flags show before the check.
    std::this_thread::sleep_for(100ms);
    // shared_out shares its open file description with the watch's standard output, so an
    // O_NONBLOCK set by the watch would be visible here.
    EXPECT_EQ(::fcntl(shared_out, F_GETFL) & O_NONBLOCK, 0) << "the output was made non-blocking";
    ::close(out[0]);  // head has what it wanted

    // Polls for the exit every 10 ms for up to 10 s. On timeout the watch is killed and reaped,
    // and the test fails.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "watch went on after its reader had gone";
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::string errors;
    char buf[512];
    // err[1] was closed in the parent, so this read reaches end of file once the child has exited.
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) errors.append(buf, n);
    ::close(err[0]);
    ::close(shared_out);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << errors;
    EXPECT_EQ(errors, "");
}

// Output that cannot be written is a failure, reported in one line.
TEST_F(E2eCli, AResultThatCannotBeWrittenIsAFailure) {
    // Answers for the two connections of "status". --help and --version need none.
    FakeService svc([](Conn& c, int index) {
        if (index % 2 == 0) {
            one_shot(c, service_status());
        } else {
            one_shot(c, snapshot());
        }
    });
    Options full;
    // Every write to /dev/full fails with ENOSPC, which the binary must report in one line with
    // status 1.
    full.stdout_file = "/dev/full";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status", "--json"}, {"status"}, {"--help"}, {"--version"}}) {
        auto r = run(args, full);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, "Could not write to standard output: No space left on device.\n")
            << args[0];
    }
}

// Without a service, an ordinary user's enrollment that could not store the
// identity is refused before the code goes to the cloud; the code stays good.
TEST_F(E2eCli, ANonRootEnrollmentThatCouldNotSaveTheIdentitySendsNothing) {
    ambrix_test::TestCloud cloud{ambrix_test::TestCloud::Options{.enroll_codes = {"CODE1"}}};
    // The file is 0644 so the ordinary user can read it and go on to the identity check.
    write_file("/etc/ambrix/config.json", R"({"source":"mock"})", 0644);
    Options nobody;
    nobody.uid = 65534;
    // As uid 65534, the identity cannot be created in /etc/ambrix, and the command says so before
    // any request is made.
    auto r = run({"enroll", "--code", "CODE1", "--url", cloud.base_url()}, nobody);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("The identity file cannot be created (/etc/ambrix is not writable: "
                         "Permission denied), so nothing was sent to the cloud and the code is "
                         "still unused. Run the command again with sudo.\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_FALSE(fs::exists("/etc/ambrix/identity.json"));

    // A directory that has to be made, and cannot be.
    write_file("/etc/ambrix/config.json",
               R"({"source":"mock","identity_path":"/etc/ambrix/ids/identity.json"})", 0644);
    // identity_path names a directory that does not exist yet. Creating it fails for the same
    // user, and the message names that directory.
    auto deeper = run({"enroll", "--code", "CODE1", "--url", cloud.base_url()}, nobody);
    EXPECT_EQ(deeper.status, 1);
    EXPECT_NE(deeper.err.find("(creating /etc/ambrix/ids: Permission denied)"), std::string::npos)
        << deeper.err;
    EXPECT_TRUE(cloud.requests().empty());

    // The same code still enrolls where the identity can be written.
    auto root = run({"enroll", "--code", "CODE1", "--url", cloud.base_url()});
    // As root, the same CODE1 succeeds and /etc/ambrix/ids is created, so neither refusal used up
    // the code.
    EXPECT_EQ(root.status, 0) << root.err;
    EXPECT_TRUE(fs::exists("/etc/ambrix/ids/identity.json"));
}

// Starts `ambrix-agent run` with `config` and waits until its socket accepts.
std::unique_ptr<Running> start_agent(const std::string& config) {
    // The agent runs in the foreground with the given configuration file and the mock source.
    auto agent = std::make_unique<Running>(
        std::vector<std::string>{"--config", config, "--source", "mock", "run"});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Each try opens a fresh Unix socket and connects to kSocket; the first success means the
    // agent accepts clients.
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const auto a = clients_test::unix_address(kSocket);
        const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (up) return agent;
        std::this_thread::sleep_for(10ms);
    }
    // On timeout the test fails, but the agent is still returned so the caller can interrupt and
    // reap it.
    ADD_FAILURE() << "the agent did not start listening: " << logs();
    return agent;
}

// A configuration that cannot be saved says why, down to the system's reason.
TEST_F(E2eCli, AConfigurationWriteFailureCarriesItsCause) {
    // A private 64 KiB tmpfs holds the configuration, so the test can make it read-only and then
    // fill it.
    const std::string dir = "/run/ambrix-config";
    fs::create_directories(dir);
    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0);
    const std::string config = dir + "/config.json";
    write_file(config, R"({"source":"mock"})", 0640);
    auto agent = start_agent(config);

    // Remounted read-only while the agent runs, so creating config.json.tmp fails.
    ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    auto ro = run({"config", "set", "--countdown", "90"});
    EXPECT_EQ(ro.status, 1);
    // The message names the file, the temporary file that could not be created and the system's
    // reason, and says that nothing changed.
    EXPECT_TRUE(ro.err.starts_with("Configuration not saved: " + config + ": creating " + dir +
                                   "/config.json.tmp: Read-only file system. Nothing has changed."))
        << ro.err;

    // Writable again. The filler then tries 64 blocks of 4096 bytes, 256 KiB in all, and the
    // stream fails once the 64 KiB filesystem is full.
    ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT, "size=64k"), 0);
    {
        std::ofstream fill(dir + "/filler", std::ios::binary);
        const std::string block(4096, 'x');
        for (int i = 0; i < 64 && fill; ++i) fill << block << std::flush;
    }
    auto full = run({"config", "set", "--countdown", "90"});
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("/config.json.tmp: No space left on device. Nothing has changed."),
              std::string::npos)
        << full.err;
    // The original text is untouched, since the failed write was to the .tmp file.
    EXPECT_EQ(slurp(config), R"({"source":"mock"})");

    agent->interrupt();
    EXPECT_EQ(agent->wait(), 0);
    ::umount2(dir.c_str(), MNT_DETACH);
}

// A change whose request would be longer than the endpoint reads is refused by the command
// line before it is sent; nothing is written, and a change that fits still goes through.
TEST_F(E2eCli, AChangeTooLargeForOneRequestIsRefusedAndNothingIsWritten) {
    // Each target is about 240 bytes, with a 200-character name, so 300 of them make a
    // configuration of over 70 000 bytes.
    std::string targets;
    for (int i = 0; i < 300; ++i) {
        if (i > 0) targets += ",";
        targets += R"({"host":"ups-)" + std::to_string(i) + R"(.example.lan","name":")" +
                   std::string(200, 'n') + R"("})";
    }
    const std::string config = "/etc/ambrix/config.json";
    write_file(config, R"({"source":"mock","snmp":{"targets":[)" + targets + "]}}", 0640);
    const auto before = slurp(config);
    auto agent = start_agent(config);

    // One more target is refused by the command line itself, with status 1.
    auto large = run({"config", "set", "--add-target", "--host", "one-more.lan"});
    EXPECT_EQ(large.status, 1) << large.err;
    EXPECT_TRUE(large.err.starts_with(
        "This change was not sent, so nothing was changed: with it the configuration no longer "
        "fits in one request to the service ("))
        << large.err;
    EXPECT_EQ(large.err.find("defect"), std::string::npos) << large.err;
    EXPECT_EQ(slurp(config), before);
    // The agent's log has no "overlong line" entry, so the oversized request was never sent to it.
    EXPECT_EQ(logs().find("overlong line"), std::string::npos) << logs();

    // A small change still succeeds with the same agent after the refusal.
    auto small = run({"config", "set", "--countdown", "90"});
    EXPECT_EQ(small.status, 0) << small.err;
    EXPECT_NE(slurp(config).find("\"countdown_s\": 90"), std::string::npos);

    agent->interrupt();
    EXPECT_EQ(agent->wait(), 0);
}

// The commands of the README's first-run paragraph, with the binary under
// test in place of the release build's: each line split into words, a
// trailing comment dropped.
std::vector<std::vector<std::string>> readme_commands(const fs::path& readme,
                                                      const std::string& agent) {
    std::ifstream in(readme);
    std::vector<std::vector<std::string>> out;
    bool in_block = false;
    for (std::string line; std::getline(in, line);) {
        // The block starts after the line that mentions a second terminal.
        if (line.find("In a second terminal") != std::string::npos) {
            in_block = true;
            continue;
        }
        if (!in_block) continue;
        // A blank line ends the block only after a command has been read, so blank lines between
        // the marker and the block are passed over.
        if (line.empty() && !out.empty()) break;
        // Commands are the lines indented by four spaces. Other lines inside the block are
        // skipped.
        if (!line.starts_with("    ")) continue;
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::vector<std::string> cmd;
        for (std::string w; words >> w;)
            cmd.push_back(w == "./build/release/src/ambrix-agent" ? agent : w);
        if (!cmd.empty()) out.push_back(cmd);
    }
    return out;
}

// A throwaway account, in this mount namespace only: copies of the account
// files and of sudoers with it added are mounted over the real ones.
class ThrowawayUser {
  public:
    // A fixed uid: create() gives up if the system already has an account with it.
    static constexpr uid_t kUid = 61234;
    static constexpr const char* kName = "ambrixreadme";

    // Returns why the account could not be made, or none when it was made.
    std::optional<std::string> create(const fs::path& home) {
        if (!fs::exists("/usr/bin/sudo")) return "sudo is not installed";
        if (::getpwuid(kUid) != nullptr) return "uid 61234 is taken";
        const fs::path dir = "/run/test-accounts";
        fs::create_directories(dir);
        // One line is appended to each file: the account, its group, a locked password entry and a
        // passwordless sudo rule.
        const std::pair<const char*, std::string> files[] = {
            {"/etc/passwd", std::string(kName) + ":x:61234:61234::" + home.string() + ":/bin/sh\n"},
            {"/etc/group", std::string(kName) + ":x:61234:\n"},
            {"/etc/shadow", std::string(kName) + ":*:19000:0:99999:7:::\n"},
            {"/etc/sudoers", std::string(kName) + " ALL=(ALL:ALL) NOPASSWD: ALL\n"},
        };
        // Each copy keeps the real file's mode bits and is bind-mounted over it. mounted_ records
        // each mount so the destructor undoes it even if a later file fails.
        for (const auto& [real, added] : files) {
            struct stat st {};
            if (::stat(real, &st) != 0) return std::string("no ") + real;
            const fs::path copy = dir / fs::path(real).filename();
            write_file(copy, slurp(real) + added, st.st_mode & 07777);
            if (::mount(copy.c_str(), real, nullptr, MS_BIND, nullptr) != 0)
                return std::string("bind-mounting over ") + real + ": " + std::strerror(errno);
            mounted_.push_back(real);
        }
        fs::create_directories(home);
        if (::chown(home.c_str(), kUid, kUid) != 0) return "chown of the home directory";
        return std::nullopt;
    }
    // Lazy unmounts bring back the real files in this namespace.
    ~ThrowawayUser() {
        for (const auto& m : mounted_) ::umount2(m.c_str(), MNT_DETACH);
    }

  private:
    std::vector<std::string> mounted_;
};

// `make run` from an ordinary account with sudo, then the README's commands as
// written, from that account and from root.
TEST_F(E2eCli, TheFirstRunParagraphOfTheReadmeWorksAsWritten) {
    // The source tree is three levels above the test data directory.
    const fs::path source =
        fs::path(AMBRIX_TEST_DATA_DIR).parent_path().parent_path().parent_path();
    const fs::path home = "/run/ambrix-readme";
    ThrowawayUser user;
    if (auto why = user.create(home)) GTEST_SKIP() << "no throwaway user: " << *why;
    const auto commands = readme_commands(source / "README.md", kAgent);
    // The paragraph's parse must yield exactly four commands.
    ASSERT_EQ(commands.size(), 4u);

    const fs::path state = home / "state";
    Options as_user;
    as_user.uid = ThrowawayUser::kUid;
    // The user's environment points the run-agent script at the binary under test and at a state
    // directory under the home.
    as_user.env = {"HOME=" + home.string(), "USER=" + std::string(ThrowawayUser::kName),
                   std::string("AMBRIX_AGENT=") + kAgent, "AMBRIX_RUN_DIR=" + state.string()};
    as_user.program = (source / "scripts" / "run-agent").string();
    Running agent({}, /*pty=*/true, as_user);
    // The script announces that it starts the agent with sudo. The loop then waits up to 30 s for
    // the socket.
    ASSERT_TRUE(agent.wait_for("starting it with sudo")) << agent.output();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool up = false;
    while (!up && std::chrono::steady_clock::now() < deadline) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const auto a = clients_test::unix_address(kSocket);
        up = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (!up) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(up) << agent.output();
    struct stat sock {};
    ASSERT_EQ(::stat(kSocket, &sock), 0);
    // The socket belongs to root, because the agent runs through sudo.
    EXPECT_EQ(sock.st_uid, 0u) << "the agent runs as root";

    // The README's commands run first as the throwaway user, then as root.
    for (const bool root : {false, true}) {
        Options who;
        if (!root) who.uid = ThrowawayUser::kUid;
        // cmd is a copy, since its first word is erased below to leave the arguments.
        for (auto cmd : commands) {
            std::string line;
            for (const auto& w : cmd) line += w + " ";
            SCOPED_TRACE((root ? "root: " : "user: ") + line);
            Options o = who;
            // A leading sudo runs /usr/bin/sudo with the remaining words as arguments. Otherwise
            // the first word is the program.
            o.program = cmd.front() == "sudo" ? "/usr/bin/sudo" : cmd.front();
            cmd.erase(cmd.begin());
            // watch does not end by itself, so it runs in a pseudo-terminal until it shows the
            // connection, and is then interrupted.
            if (cmd.back() == "watch") {
                Running watch(cmd, /*pty=*/true, o);
                EXPECT_TRUE(watch.wait_for("connected to ambrix-agent 0.4.3")) << watch.output();
                watch.interrupt();
                EXPECT_EQ(watch.wait(), 0) << watch.output();
                continue;
            }
            auto r = run(cmd, o);
            EXPECT_EQ(r.status, 0) << r.err;
            // The other commands are told apart by their last word: status, config show, and the
            // countdown set to 90.
            if (cmd.back() == "status") {
                EXPECT_NE(r.out.find("Agent version: 0.4.3"), std::string::npos) << r.out;
            } else if (cmd.back() == "show") {
                EXPECT_NE(r.out.find("Automatic shutdown: off"), std::string::npos) << r.out;
            } else if (cmd.back() == "90") {
                EXPECT_EQ(r.out, "Configuration saved.\n");
            }
        }
    }
    // The countdown change is in the state directory the script chose.
    EXPECT_NE(slurp(state / "config.json").find("\"countdown_s\": 90"), std::string::npos);

    agent.interrupt();
    EXPECT_EQ(agent.wait(30s), 0) << agent.output();
    EXPECT_NE(logs(state / "log").find("INFO ambrix_agent: agent stopped"), std::string::npos);
    // The state stays the user's where the agent gives files their directory's owner.
    struct stat st {};
    ASSERT_EQ(::stat((state / "config.json").c_str(), &st), 0);
    // config.json and every log file belong to the user, although the agent ran as root.
    EXPECT_EQ(st.st_uid, ThrowawayUser::kUid);
    for (const auto& e : fs::directory_iterator(state / "log")) {
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ThrowawayUser::kUid) << e.path();
    }
}

}  // namespace
