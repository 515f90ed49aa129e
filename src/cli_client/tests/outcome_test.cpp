// Outcomes and their texts, the shutdown helpers, and the status and
// shutdown commands against a scripted agent.

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_client/mod.hpp"
#include "cli_client/output.hpp"
#include "fake_requests.hpp"

namespace ambrix_agent::cli_client {
namespace {

using namespace testing;
using Class = CliOutcome::Class;
using ambrix_ipc::shutdown::ShutdownCause;
namespace payload = ambrix_ipc::payload;

// A warning shares exit status 0 with success. Only failure (1), missing privileges (2) and an
// unreachable agent (3) give a non-zero status.
TEST(CliOutcomes, ExitStatusIsTheClassMinusOne) {
    EXPECT_EQ(CliOutcome::success().exit_status(), 0);
    EXPECT_EQ(CliOutcome::warning("w").exit_status(), 0);
    EXPECT_EQ(CliOutcome::failure("f").exit_status(), 1);
    EXPECT_EQ(CliOutcome::unprivileged("p").exit_status(), 2);
    EXPECT_EQ(CliOutcome::unreachable("u").exit_status(), 3);
}

// Each one-shot error kind paired with the class and exact text it must map to.
TEST(CliOutcomes, OneShotFailuresMapToFixedTexts) {
    struct Case {
        oneshot::OneShotError error;
        Class cls;
        std::string text;
    };
    // Any transport failure, whether a timeout or a missing file, gives the same not-answering
    // text, and an untrusted owner also counts as unreachable. Protocol and agent errors pass
    // their own text through, even an empty one. TooLarge quotes both the request size and the
    // 65536-byte limit.
    const std::vector<Case> cases = {
        {oneshot::Transport{std::string(oneshot::kTimedOut)}, Class::Unreachable,
         std::string(kNotAnswering)},
        {oneshot::Transport{"No such file or directory (os error 2)"}, Class::Unreachable,
         std::string(kNotAnswering)},
        {oneshot::UntrustedOwner{}, Class::Unreachable, std::string(kNotTheService)},
        {oneshot::Protocol{"no greeting from the service"}, Class::Failure,
         "no greeting from the service"},
        {oneshot::Denied{message::DenyReason::NotPrivileged}, Class::Unprivileged,
         std::string(kNeedsPrivileges)},
        {oneshot::Denied{message::DenyReason::ProtocolMismatch}, Class::Failure,
         std::string(kProtocolMismatch)},
        {oneshot::Denied{message::DenyReason::Malformed}, Class::Failure, std::string(kMalformed)},
        {oneshot::Agent{"not enrolled"}, Class::Failure, "not enrolled"},
        {oneshot::Agent{""}, Class::Failure, ""},
        {oneshot::TooLarge{70000}, Class::Failure,
         "This request was not sent: it would be 70000 bytes long, and one request to the "
         "service carries at most 65536."},
    };
    for (const auto& c : cases) {
        const auto o = outcome_from(c.error);
        EXPECT_EQ(o.cls, c.cls) << c.text;
        EXPECT_EQ(o.message, c.text);
    }
    // Disconnect codes map as follows: 1 is not answering, 2 is not the service, and 3 is a
    // protocol mismatch. Code 4 and any unknown code, such as 200, fall back to the given reason
    // as a plain failure.
    EXPECT_EQ(outcome_from_disconnect(1, "refused"),
              CliOutcome::unreachable(std::string(kNotAnswering)));
    EXPECT_EQ(outcome_from_disconnect(2, "x"),
              CliOutcome::unreachable(std::string(kNotTheService)));
    EXPECT_EQ(outcome_from_disconnect(3, "x"), CliOutcome::failure(std::string(kProtocolMismatch)));
    EXPECT_EQ(outcome_from_disconnect(4, "the connection was closed"),
              CliOutcome::failure("the connection was closed"));
    EXPECT_EQ(outcome_from_disconnect(200, "odd"), CliOutcome::failure("odd"));
}

// An unexpected answer is named only by its variant. ConfigRaw can carry secrets such as an SNMP
// community, so its content must not reach the message.
TEST(CliOutcomes, UnexpectedAnswersNeverShowTheStoredConfiguration) {
    const message::Response raw =
        message::ConfigRaw{R"({"snmp":{"targets":[{"community":"s3cret"}]}})"};
    const auto o = unexpected_answer("GetServiceStatus", raw);
    EXPECT_EQ(o, CliOutcome::failure(
                     "The agent gave an unexpected answer to GetServiceStatus: ConfigRaw"));
    // The variant that only takes a request name produces the same text shape.
    EXPECT_EQ(unexpected_answer_named("SetConfig", message::Response{message::Ok{}}).message,
              "The agent gave an unexpected answer to SetConfig: Ok");
    // Unlike the name, the diagnostic includes the content, here the warning text.
    const auto diag = response_diagnostic(message::OkWithWarning{"careful"});
    EXPECT_TRUE(diag.starts_with("OkWithWarning")) << diag;
    EXPECT_NE(diag.find("careful"), std::string::npos);
    // Every response variant is paired with its displayed name, which can be shorter than the
    // type, as with SnmpProbe. Each diagnostic must begin with that name.
    const std::vector<std::pair<message::Response, std::string_view>> names = {
        {message::Ok{}, "Ok"},
        {payload::SnapshotPayload{}, "Snapshot"},
        {payload::ServiceStatus{}, "ServiceStatus"},
        {ambrix_ipc::config::ConfigView{}, "ConfigView"},
        {ambrix_ipc::config::SnmpProbeResult{}, "SnmpProbe"},
        {message::ShutdownNoticeAnswer{}, "ShutdownNotice"},
        {message::Denied{}, "Denied"},
        {message::Error{}, "Error"}};
    for (const auto& [r, name] : names) {
        EXPECT_EQ(response_name(r), name);
        EXPECT_TRUE(response_diagnostic(r).starts_with(name)) << response_diagnostic(r);
    }
}

// Printable text, including non-ASCII, passes unchanged. An escape byte becomes the literal text
// \x1b, so the string cannot drive the terminal.
TEST(CliOutcomes, HarmlessKeepsTextAndDefusesControls) {
    EXPECT_EQ(harmless("plain é ✓"), "plain é ✓");
    EXPECT_EQ(harmless("a\x1b[2Jb"), "a\\x1b[2Jb");
    // The flag decides whether newline and tab survive. With false they become \x0a and \x09; with
    // true they stay as they are.
    EXPECT_EQ(harmless("l1\nl2\tx", false), "l1\\x0al2\\x09x");
    EXPECT_EQ(harmless("l1\nl2\tx", true), "l1\nl2\tx");
    EXPECT_EQ(harmless("\x7f\xc2\x9b\xc2\xa0"), "\\x7f\\u{9b}\xc2\xa0");
    // Each byte that does not form valid UTF-8 becomes the replacement character U+FFFD.
    EXPECT_EQ(harmless("\xff\xc3"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    // Direction marks and overrides, separators and invisible characters too.
    EXPECT_EQ(harmless("a\u202eb\u2028c\u200fd\ufeff", true),
              "a\\u{202e}b\\u{2028}c\\u{200f}d\\u{feff}");
}

// Permission denied (EACCES) gives no warning at all. Any other load failure, such as a parse
// error or EISDIR, warns that the command runs on defaults and quotes the cause chain joined by ":
// ".
TEST(CliOutcomes, ConfigLoadWarningIsQuietWhenOnlyReadingIsForbidden) {
    const auto denied =
        ambrix_core::Error::from_errno("reading config file /etc/ambrix/config.json", EACCES);
    EXPECT_EQ(config_load_warning("/etc/ambrix/config.json", denied), std::nullopt);
    const ambrix_core::Error bad("parsing config file /x as JSON",
                                 {"expected value at line 1 column 1"});
    EXPECT_EQ(config_load_warning("/x", bad),
              "Warning: /x could not be read, so this command is continuing on defaults. It only "
              "talks to the running service, which keeps its own configuration in memory, so "
              "nothing in that file was needed. Cause: parsing config file /x as JSON: expected "
              "value at line 1 column 1\n");
    const auto missing_dir = ambrix_core::Error::from_errno("reading config file /x", EISDIR);
    EXPECT_TRUE(config_load_warning("/x", missing_dir).has_value());
}

TEST(CliShutdownHelpers, AnswerableAndItsTexts) {
    using ambrix_ipc::shutdown::ShutdownPhase;
    // A counting notice with id 7 and can_defer true maps to Active carrying that flag and the id.
    ShutdownNotice n{7, ShutdownPhase::Counting, ShutdownCause::LowBattery, "u", 100, true};
    EXPECT_EQ(answerable_of(std::nullopt), Answerable{answerable::Nothing{}});
    EXPECT_EQ(answerable_of(n), Answerable{(answerable::Active{true, 7})});
    // A deferred notice that can no longer be deferred is still Active; only the flag changes.
    n.phase = ShutdownPhase::Deferred;
    n.can_defer = false;
    EXPECT_EQ(answerable_of(n), Answerable{(answerable::Active{false, 7})});
    // An expired notice is Over and carries its phase, so nothing can be answered.
    n.phase = ShutdownPhase::Expired;
    EXPECT_EQ(answerable_of(n), Answerable{answerable::Over{ShutdownPhase::Expired}});

    // message_for returns text only when the requested answer cannot go ahead: nothing is running,
    // or a defer is asked (second argument true) when can_defer is false. Ignoring stays allowed
    // after a deferral.
    EXPECT_EQ(message_for(answerable::Nothing{}, false),
              "No automatic shutdown is running on this machine.");
    EXPECT_EQ(message_for(answerable::Active{false, 1}, false), std::nullopt);
    EXPECT_EQ(message_for(answerable::Active{true, 1}, true), std::nullopt);
    EXPECT_EQ(message_for(answerable::Active{false, 1}, true),
              "The countdown has already been postponed once and cannot be postponed again. You "
              "can still ignore it with \"shutdown ignore\".");

    // No action means show, keeping the json flag. Defer becomes Answer{true} and Ignore becomes
    // Answer{false}. Ignore combined with json is refused as a failure.
    EXPECT_EQ(shutdown_form_of(std::nullopt, true), ShutdownForm{shutdown_form::Show{true}});
    EXPECT_EQ(shutdown_form_of(cli::ShutdownAction::Defer, false),
              ShutdownForm{shutdown_form::Answer{true}});
    EXPECT_EQ(shutdown_form_of(cli::ShutdownAction::Ignore, false),
              ShutdownForm{shutdown_form::Answer{false}});
    auto refused = shutdown_form_of(cli::ShutdownAction::Ignore, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().cls, Class::Failure);
    EXPECT_TRUE(refused.error().message.starts_with("\"--json\" describes the state"));
}

// A minimal status with only the version and source set; every other field keeps its default.
payload::ServiceStatus some_status() {
    payload::ServiceStatus s;
    s.agent_version = "0.4.3";
    s.source = "mock";
    return s;
}

// Both output modes send the status request and then the snapshot request, in that order.
TEST(CliStatus, TwoRequestsThenOneRenderedText) {
    for (bool json : {false, true}) {
        output::Capture out;
        FakeRequests agent({answer(some_status()), answer(payload::SnapshotPayload{})});
        EXPECT_EQ(run(status_with(agent.fn(), json)), CliOutcome::success());
        EXPECT_EQ(agent.seen_names(),
                  (std::vector<std::string>{"GetServiceStatus", "GetSnapshot"}));
        if (json) {
            EXPECT_TRUE(out.out().starts_with(R"({"service":{)"));
            EXPECT_TRUE(out.out().ends_with(R"("devices":[]})"
                                            "\n"));
        } else {
            // In text mode, an empty snapshot ends with the no-UPS line.
            EXPECT_TRUE(out.out().ends_with("No UPS detected by the agent.\n\n"));
        }
        EXPECT_EQ(out.err(), "");
    }
}

// Each case stops at its first failure. The request count shows whether the snapshot was still
// asked for, and nothing reaches stdout in any case.
TEST(CliStatus, FailuresPrintNothing) {
    struct Case {
        std::vector<oneshot::Result> answers;
        CliOutcome outcome;
        std::size_t requests;
    };
    // A wrong answer to the first request is named only by its variant. A status returned for the
    // snapshot request is shown with its full diagnostic.
    const std::vector<Case> cases = {
        {{failure(oneshot::Transport{"refused"})},
         CliOutcome::unreachable(std::string(kNotAnswering)),
         1},
        {{answer(message::Ok{})},
         CliOutcome::failure("The agent gave an unexpected answer to GetServiceStatus: Ok"),
         1},
        {{answer(some_status()), failure(oneshot::Protocol{"unreadable line"})},
         CliOutcome::failure("unreadable line"),
         2},
        {{answer(some_status()), answer(some_status())},
         CliOutcome::failure("The agent gave an unexpected answer to GetSnapshot: " +
                             response_diagnostic(some_status())),
         2},
    };
    for (const auto& c : cases) {
        output::Capture out;
        FakeRequests agent(c.answers);
        EXPECT_EQ(run(status_with(agent.fn(), false)), c.outcome);
        EXPECT_EQ(agent.seen().size(), c.requests);
        EXPECT_EQ(out.out(), "");
    }
}

TEST(CliShutdown, ShowAndAnswers) {
    using ambrix_ipc::shutdown::ShutdownPhase;
    // All three notices share id 4. Only the deferred one has can_defer false.
    const ShutdownNotice counting{
        4, ShutdownPhase::Counting, ShutdownCause::TimeCap, "ups-1", 160, true};
    const ShutdownNotice deferred{
        4, ShutdownPhase::Deferred, ShutdownCause::TimeCap, "ups-1", 160, false};
    const ShutdownNotice expired{4,   ShutdownPhase::Expired, ShutdownCause::TimeCap, "ups-1", 0,
                                 true};
    {
        output::Capture out;
        FakeRequests agent({answer(message::ShutdownNoticeAnswer{})});
        EXPECT_EQ(run(shutdown_show_with(agent.fn(), false, 100)), CliOutcome::success());
        EXPECT_EQ(out.out(), "No automatic shutdown is running on this machine.\n");
    }
    {
        output::Capture out;
        FakeRequests agent({answer(message::ShutdownNoticeAnswer{})});
        EXPECT_EQ(run(shutdown_show_with(agent.fn(), true, 100)), CliOutcome::success());
        // In JSON mode, an absent notice renders as null.
        EXPECT_EQ(out.out(), "{\"notice\":null}\n");
    }
    {
        output::Capture out;
        FakeRequests agent({answer(message::ShutdownNoticeAnswer{counting})});
        EXPECT_EQ(run(shutdown_show_with(agent.fn(), false, 100)), CliOutcome::success());
        EXPECT_NE(out.out().find("Time left: 1 min 0 s.\n"), std::string::npos);
    }
    struct Case {
        std::optional<ShutdownNotice> notice;
        bool defer;
        CliOutcome outcome;
        std::optional<message::Request> sent;
        std::string printed;
    };
    // The notice is always fetched first. A second request goes out only when the answer is
    // allowed, and it must be ShutdownDefer or ShutdownIgnore carrying the notice's id 4.
    const std::vector<Case> cases = {
        {std::nullopt, true,
         CliOutcome::failure("No automatic shutdown is running on this machine."), std::nullopt,
         ""},
        {counting, true, CliOutcome::success(), message::ShutdownDefer{4},
         "Defer sent: the countdown has restarted.\n"},
        {deferred, true,
         CliOutcome::failure("The countdown has already been postponed once and cannot be "
                             "postponed again. You can still ignore it with \"shutdown ignore\"."),
         std::nullopt, ""},
        {deferred, false, CliOutcome::success(), message::ShutdownIgnore{4},
         "Ignore sent: the agent will not shut this machine down for this power failure.\n"},
        {expired, false,
         CliOutcome::failure(
             "The countdown ran out: this machine is shutting down (or is already down)."),
         std::nullopt, ""},
    };
    for (const auto& c : cases) {
        output::Capture out;
        std::vector<oneshot::Result> answers = {answer(message::ShutdownNoticeAnswer{c.notice})};
        // The Ok answer is scripted only when a send is expected, so an extra request would hit
        // FakeRequests' unscripted-request failure.
        if (c.sent) answers.push_back(answer(message::Ok{}));
        FakeRequests agent(answers);
        EXPECT_EQ(run(shutdown_answer_with(agent.fn(), c.defer)), c.outcome);
        ASSERT_EQ(agent.seen().size(), c.sent ? 2u : 1u);
        if (c.sent) {
            EXPECT_EQ(agent.seen()[1], *c.sent);
        }
        EXPECT_EQ(out.out(), c.printed);
    }
    {
        // The agent's own refusal is shown as it is; a wrong answer by its rendering.
        FakeRequests agent({answer(message::ShutdownNoticeAnswer{counting}),
                            failure(oneshot::Agent{"no shutdown supervision is running"})});
        // The agent's refusal of the defer or ignore passes through as the failure text.
        EXPECT_EQ(run(shutdown_answer_with(agent.fn(), false)),
                  CliOutcome::failure("no shutdown supervision is running"));
        FakeRequests odd(
            {answer(message::ShutdownNoticeAnswer{counting}), answer(payload::SnapshotPayload{})});
        // A wrong answer to the second request carries no request name, only the response's
        // diagnostic.
        EXPECT_EQ(run(shutdown_answer_with(odd.fn(), false)).message,
                  "The agent gave an unexpected answer: " +
                      response_diagnostic(payload::SnapshotPayload{}));
        // Ok in reply to the first request is reported against GetShutdownNotice.
        FakeRequests wrong({answer(message::Ok{})});
        EXPECT_EQ(run(shutdown_answer_with(wrong.fn(), false)).message,
                  "The agent gave an unexpected answer to GetShutdownNotice: Ok");
    }
}

}  // namespace
}  // namespace ambrix_agent::cli_client
