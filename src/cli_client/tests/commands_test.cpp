// The config, device and enroll commands against a scripted agent: which
// requests they send, with what, and what they print.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ambrix_core/text.hpp"
#include "ambrix_ipc/connect.hpp"
#include "cli_client/config_cmd.hpp"
#include "cli_client/device_cmd.hpp"
#include "cli_client/enroll_cmd.hpp"
#include "cli_client/output.hpp"
#include "fake_requests.hpp"

namespace ambrix_agent::cli_client {
namespace {

using namespace testing;
namespace cfg = ambrix_ipc::config;
namespace payload = ambrix_ipc::payload;
using cli::ConfigSetArgs;
using cli::TestSnmpArgs;
using config_cmd::ConfigView;

cfg::SnmpTargetView target(std::string host, std::optional<std::string> name = std::nullopt) {
    return {std::move(host), 161, cfg::SnmpVersionChoice::V2c, std::move(name), true, std::nullopt};
}

ConfigView view_with(std::vector<cfg::SnmpTargetView> targets) {
    ConfigView v;
    v.based_on = "00112233445566aa";
    v.source = cfg::SourceChoice::Snmp;
    v.snmp_targets = std::move(targets);
    return v;
}

// Builds a reader that fails the running test if it is ever called, so every test that passes it
// also proves the command never reached standard input; the error it returns only keeps the
// lambda's type satisfied.
config_cmd::CommunityReader no_stdin() {
    return []() -> std::expected<std::string, std::string> {
        ADD_FAILURE() << "standard input was read";
        return std::unexpected(std::string("read"));
    };
}

// The value is captured by copy and returned unchanged on each call, so tests can check that
// surrounding blanks in a typed community reach the patch untouched.
config_cmd::CommunityReader community(std::string value) {
    return [value]() -> std::expected<std::string, std::string> { return value; };
}

// Index 1 because request 0 is always the GetConfigView read that precedes SetConfig; at() throws
// if fewer than two requests were recorded, and std::get throws if the second one was not a
// SetConfig.
const cfg::ConfigPatch& sent_patch(const FakeRequests& agent) {
    return std::get<message::SetConfig>(agent.seen().at(1)).patch;
}

// Empty arguments are rejected before any request, not even the configuration view is fetched, so
// seen() stays empty.
TEST(CliConfigSet, NothingToChangeSendsNothing) {
    FakeRequests agent;
    EXPECT_EQ(run(config_cmd::config_set_with(agent.fn(), {}, no_stdin())).message,
              "Nothing to change: name at least one setting. \"ambrix-agent config set --help\" "
              "lists them, and \"ambrix-agent config show\" shows what is stored now.");
    EXPECT_TRUE(agent.seen().empty());
}

// Changing one field of one target still sends the whole target list: each entry records with from
// which stored index it came, keeps its secrets as Keep rather than resending them, and settings
// not named (source, shutdown) stay absent from the patch.
TEST(CliConfigSet, PortAloneResendsTheWholeListKeepingSecrets) {
    cfg::SnmpTargetView v3 = target("b.lan");
    v3.version = cfg::SnmpVersionChoice::V3;
    v3.v3 = cfg::SnmpV3View{"mon", cfg::SecurityLevel::AuthPriv, cfg::AuthProto::Sha,
                            true,  cfg::PrivProto::Aes,          true};
    ConfigSetArgs args;
    args.port = 1161;
    args.target = 1;
    output::Capture out;
    // The scripted agent answers the two requests in order: first the view with two targets, the
    // second being v3, then Ok for the SetConfig.
    FakeRequests agent({answer(view_with({target("a.lan", "A"), v3})), answer(message::Ok{})});
    EXPECT_EQ(run(config_cmd::config_set_with(agent.fn(), args, no_stdin())),
              CliOutcome::success());
    EXPECT_EQ(out.out(), "Configuration saved.\n");
    const auto& patch = sent_patch(agent);
    EXPECT_EQ(patch.based_on, "00112233445566aa");
    EXPECT_EQ(patch.source, std::nullopt);
    EXPECT_EQ(patch.shutdown, std::nullopt);
    // ASSERT here because the size and element checks below would dereference an empty optional or
    // read past the vector.
    ASSERT_TRUE(patch.snmp_targets);
    ASSERT_EQ(patch.snmp_targets->size(), 2u);
    const auto& first = (*patch.snmp_targets)[0];
    EXPECT_EQ(first.from, 0u);
    EXPECT_EQ(first.host, "a.lan");
    EXPECT_EQ(first.port, 161);
    EXPECT_EQ(first.name, "A");
    EXPECT_EQ(first.community, cfg::SecretPatch{cfg::Keep{}});
    const auto& second = (*patch.snmp_targets)[1];
    EXPECT_EQ(second.from, 1u);
    EXPECT_EQ(second.port, 1161);
    ASSERT_TRUE(second.v3);
    EXPECT_EQ(second.v3->user, "mon");
    EXPECT_EQ(second.v3->auth_proto, cfg::AuthProto::Sha);
    EXPECT_EQ(second.v3->auth_key, cfg::SecretPatch{cfg::Keep{}});
    EXPECT_EQ(second.v3->priv_key, cfg::SecretPatch{cfg::Keep{}});
}

// Each case is answered with the view alone; seen() holding exactly one request and no_stdin() not
// firing together prove the target choice and option checks fail before the community is read or
// anything is sent.
TEST(CliConfigSet, TargetChoiceAndOptionChecksComeBeforeStandardInput) {
    struct Case {
        std::vector<cfg::SnmpTargetView> targets;
        ConfigSetArgs args;
        std::string text;
    };
    ConfigSetArgs port_only;
    port_only.port = 1;
    port_only.community_stdin = true;
    // Copies port_only and adds index 3 while only 2 targets exist, which gives the text naming
    // the valid range 0 to 1.
    ConfigSetArgs third = port_only;
    third.target = 3;
    ConfigSetArgs add_no_host;
    add_no_host.add_target = true;
    add_no_host.community_stdin = true;
    // A host of only blanks and tabs counts as no host at all, so it yields the same message as a
    // missing --host.
    ConfigSetArgs add_blank = add_no_host;
    add_blank.host = "  \t";
    // Without --add-target a blank --host gets its own shorter message instead of the add-target
    // one.
    ConfigSetArgs blank_host;
    blank_host.host = " ";
    const std::vector<Case> cases = {
        {{target("a"), target("b")},
         port_only,
         "The agent has 2 SNMP targets, so say which one with \"--target <INDEX>\". "
         "\"ambrix-agent config show\" numbers them."},
        {{target("a"), target("b")},
         third,
         "There is no SNMP target 3: the agent has 2, numbered 0 to 1. \"ambrix-agent config "
         "show\" lists them."},
        {{},
         port_only,
         "The agent has no SNMP target. Add one with \"--add-target --host <HOST>\"."},
        {{target("a")},
         add_no_host,
         "\"--add-target\" needs \"--host <HOST>\": a target with no address is not one the agent "
         "could query."},
        {{target("a")},
         add_blank,
         "\"--add-target\" needs \"--host <HOST>\": a target with no address is not one the agent "
         "could query."},
        {{target("a")}, blank_host, "\"--host\" cannot be empty."},
    };
    for (const auto& c : cases) {
        FakeRequests agent({answer(view_with(c.targets))});
        EXPECT_EQ(run(config_cmd::config_set_with(agent.fn(), c.args, no_stdin())),
                  CliOutcome::failure(c.text));
        EXPECT_EQ(agent.seen().size(), 1u);  // the view only
    }
    // With the service down the unreachable outcome comes first.
    FakeRequests down({failure(oneshot::Transport{"refused"})});
    EXPECT_EQ(run(config_cmd::config_set_with(down.fn(), add_no_host, no_stdin())).exit_status(),
              3);
}

// The new target's host is trimmed but its name and community are sent exactly as typed; it has no
// from index, the default port 161 and version V2c, and no v3 block.
TEST(CliConfigSet, AddTargetNameCommunityAndShutdown) {
    ConfigSetArgs args;
    args.add_target = true;
    args.host = "  10.0.0.9  ";
    args.name = " rack B ";
    args.community_stdin = true;
    FakeRequests agent({answer(view_with({target("a")})), answer(message::Ok{})});
    output::Capture out;
    EXPECT_EQ(run(config_cmd::config_set_with(agent.fn(), args, community(" pub lic "))),
              CliOutcome::success());
    const auto& targets = *sent_patch(agent).snmp_targets;
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].from, 0u);
    // nullopt marks the appended entry as new, while the stored target keeps from 0.
    EXPECT_EQ(targets[1].from, std::nullopt);
    EXPECT_EQ(targets[1].host, "10.0.0.9");
    EXPECT_EQ(targets[1].port, 161);
    EXPECT_EQ(targets[1].version, cfg::SnmpVersionChoice::V2c);
    EXPECT_EQ(targets[1].name, " rack B ");  // as typed
    EXPECT_EQ(targets[1].community, cfg::SecretPatch{cfg::Set{" pub lic "}});
    EXPECT_EQ(targets[1].v3, std::nullopt);

    // An empty name removes the label of the one stored target; clearing the community.
    ConfigSetArgs rename;
    // A name of only blanks clears the stored label to nullopt, and --clear-community turns into
    // an explicit Clear secret patch.
    rename.name = "  ";
    rename.clear_community = true;
    FakeRequests agent2({answer(view_with({target("a", "A")})), answer(message::Ok{})});
    EXPECT_EQ(run(config_cmd::config_set_with(agent2.fn(), rename, no_stdin())),
              CliOutcome::success());
    EXPECT_EQ((*sent_patch(agent2).snmp_targets)[0].name, std::nullopt);
    EXPECT_EQ((*sent_patch(agent2).snmp_targets)[0].community, cfg::SecretPatch{cfg::Clear{}});

    // --countdown alone sends all four settings, the rest from the view's defaults.
    ConfigSetArgs countdown;
    // Only --countdown is given, yet the whole shutdown patch is sent: disabled, no mains device,
    // 10 and the new 90; the target list stays out of the patch.
    countdown.countdown = 90;
    FakeRequests agent3({answer(view_with({})),
                         answer(message::OkWithWarning{"Saved. The automatic shutdown is off."})});
    output::Capture out3;
    EXPECT_EQ(run(config_cmd::config_set_with(agent3.fn(), countdown, no_stdin())),
              CliOutcome::warning("Saved. The automatic shutdown is off."));
    EXPECT_EQ(out3.out(), "Configuration saved.\n");
    const auto& sd = *sent_patch(agent3).shutdown;
    EXPECT_EQ(sd, (cfg::ShutdownPatch{false, std::nullopt, 10, 90}));
    EXPECT_EQ(sent_patch(agent3).snmp_targets, std::nullopt);

    // A mains device of blanks is no mains device; the others come from the view.
    auto v = view_with({});
    // With a stored shutdown of enabled, "ups-1", 20 and 120, a mains device of blanks becomes
    // nullopt while the enabled flag and both numbers are carried over unchanged, and --set-source
    // Usb lands in the patch.
    v.shutdown = {true, "ups-1", 20, 120};
    ConfigSetArgs mains;
    mains.mains_device = "   ";
    mains.set_source = cli::SourceArg::Usb;
    FakeRequests agent4({answer(v), answer(message::Ok{})});
    EXPECT_EQ(run(config_cmd::config_set_with(agent4.fn(), mains, no_stdin())),
              CliOutcome::success());
    EXPECT_EQ(*sent_patch(agent4).shutdown, (cfg::ShutdownPatch{true, std::nullopt, 20, 120}));
    EXPECT_EQ(sent_patch(agent4).source, cfg::SourceChoice::Usb);
}

// An agent refusal's text is passed through as the failure message, a Denied reply maps to exit
// status 2, and a reply of the wrong kind is reported with both the request name and the answer
// kind.
TEST(CliConfigSet, RefusalsAndWrongAnswers) {
    ConfigSetArgs args;
    args.shutdown = cli::OnOff::On;
    FakeRequests stale({answer(view_with({})),
                        failure(oneshot::Agent{"The configuration has changed since you opened it. "
                                               "Reload it and try again."})});
    EXPECT_EQ(run(config_cmd::config_set_with(stale.fn(), args, no_stdin())),
              CliOutcome::failure(
                  "The configuration has changed since you opened it. Reload it and try again."));
    FakeRequests denied(
        {answer(view_with({})), failure(oneshot::Denied{message::DenyReason::NotPrivileged})});
    EXPECT_EQ(run(config_cmd::config_set_with(denied.fn(), args, no_stdin())).exit_status(), 2);
    FakeRequests odd({answer(view_with({})), answer(message::ConfigRaw{"{\"community\":\"x\"}"})});
    EXPECT_EQ(run(config_cmd::config_set_with(odd.fn(), args, no_stdin())).message,
              "The agent gave an unexpected answer to SetConfig: ConfigRaw");
    // The same wrong-kind report applies to the first request: Ok in answer to GetConfigView.
    FakeRequests bad_view({answer(message::Ok{})});
    EXPECT_EQ(run(config_cmd::config_set_with(bad_view.fn(), args, no_stdin())).message,
              "The agent gave an unexpected answer to GetConfigView: Ok");
    // A community reader's refusal ends the command before SetConfig.
    ConfigSetArgs from_stdin;
    from_stdin.community_stdin = true;
    FakeRequests agent({answer(view_with({target("a")}))});
    // A reader that refuses ends the command with its own text as the failure, and only the view
    // request was sent.
    auto refuse = []() -> std::expected<std::string, std::string> {
        return std::unexpected(std::string("No community was typed, so nothing was changed."));
    };
    EXPECT_EQ(run(config_cmd::config_set_with(agent.fn(), from_stdin, refuse)),
              CliOutcome::failure("No community was typed, so nothing was changed."));
    EXPECT_EQ(agent.seen().size(), 1u);
}

// The endpoint reads no line over 65536 bytes: a change whose request would be longer is not
// sent, and the user is told why rather than that the program is at fault.
TEST(CliConfigSet, AChangeTooLargeForOneRequestIsNotSent) {
    // 400 targets, each with a 120-character name, push the serialized patch past the 65536-byte
    // limit the endpoint reads.
    std::vector<cfg::SnmpTargetView> many;
    for (int i = 0; i < 400; ++i)
        many.push_back(target("ups-" + std::to_string(i) + ".example.lan", std::string(120, 'n')));
    ConfigSetArgs add;
    add.add_target = true;
    add.host = "one-more.lan";
    add.community_stdin = true;
    FakeRequests agent({answer(view_with(many))});
    // The size check happens before sending: exit status 1 and only GetConfigView in the request
    // log.
    const auto outcome = run(config_cmd::config_set_with(agent.fn(), add, no_stdin()));
    EXPECT_EQ(outcome.exit_status(), 1);
    EXPECT_TRUE(outcome.message.starts_with(
        "This change was not sent, so nothing was changed: with it the configuration no longer "
        "fits in one request to the service ("))
        << outcome.message;
    EXPECT_TRUE(outcome.message.ends_with(
        " bytes, and one request carries at most 65536). A change of the SNMP targets sends the "
        "whole list, so the list cannot grow any further."))
        << outcome.message;
    EXPECT_EQ(agent.seen_names(), std::vector<std::string>{"GetConfigView"});

    // The community read afterwards can still make it too long: the request refuses to go.
    FakeRequests near({answer(view_with({target("a")})), failure(oneshot::TooLarge{65537})});
    EXPECT_EQ(run(config_cmd::config_set_with(near.fn(), add, community("c"))),
              CliOutcome::failure(change_too_large_text(65537)));
}

TEST(CliConfigShow, TextOrJson) {
    // One Capture spans both runs, so text_len marks where the text output ends and the JSON
    // output begins.
    output::Capture out;
    FakeRequests agent({answer(view_with({})), answer(view_with({}))});
    EXPECT_EQ(run(config_cmd::config_show_with(agent.fn(), false)), CliOutcome::success());
    EXPECT_TRUE(out.out().starts_with("Source: snmp\n\nSNMP targets: none.\n"));
    EXPECT_TRUE(out.out().ends_with("Configuration fingerprint: 00112233445566aa\n"));
    const auto text_len = out.out().size();
    EXPECT_EQ(run(config_cmd::config_show_with(agent.fn(), true)), CliOutcome::success());
    // The JSON form carries the source as the number 3 for Snmp and the zero defaults of an
    // untouched shutdown; the command adds the trailing line feed.
    EXPECT_EQ(out.out().substr(text_len),
              R"({"config":{"based_on":"00112233445566aa","source":3,"snmp_targets":[],)"
              R"("shutdown":{"enabled":false,"mains_device_id":null,"max_on_battery_min":0,)"
              R"("countdown_s":0}}})"
              "\n");
}

TEST(CliConfigTestSnmp, TargetsAndVerdicts) {
    using cfg::ProbeOutcome;
    // The lambda reassigns the outer agent instead of a local one so each block can inspect the
    // requests it recorded after the call returns.
    auto probe = [](TestSnmpArgs args, ConfigView view, cfg::SnmpProbeResult result,
                    config_cmd::CommunityReader reader, FakeRequests& agent) {
        agent = FakeRequests({answer(std::move(view)), answer(result)});
        return run(config_cmd::config_test_snmp_with(agent.fn(), args, std::move(reader)));
    };
    FakeRequests agent;
    {
        // A host alone is a new v2c target; the stored ones are not consulted.
        output::Capture out;
        TestSnmpArgs args;
        // A host given alone defines a fresh v2c target: it is trimmed, has no from index, port
        // 161, and the community read from the reader as a Set secret.
        args.host = " 192.0.2.7 ";
        args.community_stdin = true;
        cfg::SnmpProbeResult ok{ProbeOutcome::Reachable, "APC", "Smart-UPS", "ups-a"};
        EXPECT_EQ(probe(args, view_with({}), ok, community("public"), agent),
                  CliOutcome::success());
        const auto& sent = std::get<message::TestSnmpTarget>(agent.seen().at(1));
        EXPECT_EQ(sent.based_on, "00112233445566aa");
        EXPECT_EQ(sent.target.from, std::nullopt);
        EXPECT_EQ(sent.target.host, "192.0.2.7");
        EXPECT_EQ(sent.target.port, 161);
        EXPECT_EQ(sent.target.community, cfg::SecretPatch{cfg::Set{"public"}});
        // On success the probe result's own user_message for the trimmed host and port is printed
        // with a line feed.
        EXPECT_EQ(out.out(), ok.user_message("192.0.2.7", 161) + "\n");
    }
    {
        // --target with --host tries the stored community at another address; no answer
        // is a result, not a failure.
        output::Capture out;
        TestSnmpArgs args;
        args.target = 1;
        args.host = "10.9.9.9";
        args.port = 1161;
        cfg::SnmpProbeResult silent{ProbeOutcome::NoResponse, {}, {}, {}};
        // With --target 1 and --host, the probe reuses stored target 1 (from 1, community Keep) at
        // the new address and port; NoResponse becomes a warning carrying the message, and nothing
        // goes to standard output.
        const auto outcome =
            probe(args, view_with({target("a"), target("b")}), silent, no_stdin(), agent);
        EXPECT_EQ(outcome, CliOutcome::warning(silent.user_message("10.9.9.9", 1161)));
        const auto& sent = std::get<message::TestSnmpTarget>(agent.seen().at(1));
        EXPECT_EQ(sent.target.from, 1u);
        EXPECT_EQ(sent.target.host, "10.9.9.9");
        EXPECT_EQ(sent.target.port, 1161);
        EXPECT_EQ(sent.target.community, cfg::SecretPatch{cfg::Keep{}});
        EXPECT_EQ(out.out(), "");
    }
    {
        // A hostile device's identification does not reach the terminal raw.
        TestSnmpArgs args;
        // The vendor string carries an ESC byte; the printed output must contain none.
        cfg::SnmpProbeResult evil{ProbeOutcome::Reachable, "A\x1b[2J", "M", "s"};
        output::Capture out;
        EXPECT_EQ(probe(args, view_with({target("a")}), evil, no_stdin(), agent),
                  CliOutcome::success());
        EXPECT_EQ(out.out().find('\x1b'), std::string::npos);
    }
    FakeRequests none({answer(view_with({}))});
    // Without targets and without --host, there is nothing to probe, and the message points to
    // --host.
    EXPECT_EQ(run(config_cmd::config_test_snmp_with(none.fn(), {}, no_stdin())).message,
              "The agent has no SNMP target. Query an address directly with \"--host <HOST>\".");
}

TEST(CliConfigCommunity, ReadsOneLineFromAPipe) {
    // Writes the input into a pipe and closes the write end so the read sees end of file, then
    // reads what is left to prove read_community stopped after the first line; the bool selects
    // terminal behaviour.
    auto read_from = [](std::string input, bool terminal) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        ::close(fds[1]);
        output::Capture out;
        auto r = config_cmd::read_community(fds[0], terminal);
        // Nothing beyond the first line was taken.
        char rest[64];
        const auto left = ::read(fds[0], rest, sizeof rest);
        ::close(fds[0]);
        return std::tuple(r, std::string(rest, left > 0 ? left : 0), out.err());
    };
    {
        // The trailing CR LF is stripped but the inner and outer spaces are kept, and "second\n"
        // remains unread in the pipe; not a terminal, so no prompt appears on standard error.
        auto [r, rest, err] = read_from(" gor vin \r\nsecond\n", false);
        EXPECT_EQ(r, " gor vin ");
        EXPECT_EQ(rest, "second\n");
        EXPECT_EQ(err, "");
    }
    {
        // In terminal mode the prompt goes to standard error, and a final line without a line feed
        // is still accepted whole.
        auto [r, rest, err] = read_from("last-line-without-feed", true);
        EXPECT_EQ(r, "last-line-without-feed");
        EXPECT_EQ(err, "SNMP community: ");
    }
    // Empty input gets a different message depending on the terminal flag: a usage hint for a
    // pipe, a nothing-changed notice for a terminal.
    EXPECT_EQ(std::get<0>(read_from("", false)).error(),
              "Nothing arrived on standard input. With \"--community-stdin\" the community is read "
              "from there, for instance: echo gorvin | ambrix-agent config set --community-stdin");
    EXPECT_EQ(std::get<0>(read_from("", true)).error(),
              "No community was typed, so nothing was changed.");
    // A line holding only CR LF is an empty community and is refused with a pointer to
    // --clear-community.
    EXPECT_EQ(std::get<0>(read_from("\r\n", false)).error(),
              "An empty community is not a community. To delete the stored one, use "
              "\"--clear-community\".");
    // A line consisting of the single byte 0xff is refused.
    EXPECT_FALSE(std::get<0>(read_from("\xff\n", false)));
    // An invalid descriptor makes the read itself fail, reported with a fixed prefix followed by
    // the failure's text.
    const auto bad = config_cmd::read_community(-1, false);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("The community could not be read from standard input: "));
}

// The parameters take model before vendor, while the aggregate initializer places uid, then
// vendor, then model.
payload::DeviceView device(std::string uid, std::optional<std::string> model = std::nullopt,
                           std::optional<std::string> vendor = std::nullopt) {
    return {std::move(uid), std::move(vendor), std::move(model), std::nullopt, 1, {}, std::nullopt};
}

// A quick battery test without --yes is refused before any request, so seen() stays empty.
TEST(CliDevice, GuardChoiceAndAnswers) {
    using cli::DeviceCommand;
    {
        FakeRequests agent;
        EXPECT_EQ(run(device_cmd::device_command_with(
                      agent.fn(), {DeviceCommand::BatteryTestQuick, std::nullopt, false})),
                  CliOutcome::failure(
                      "Quick battery test was not sent. A battery test transfers the load onto the "
                      "battery: if this UPS powers equipment that matters - including the machine "
                      "you are typing on - a battery that fails during the test takes it down. Add "
                      "\"--yes\" to run it anyway."));
        EXPECT_TRUE(agent.seen().empty());
    }
    {
        output::Capture out;
        // Without --device the command first fetches the snapshot; with exactly one device it
        // sends the command to that uid and prints the uid in the success line.
        FakeRequests agent(
            {answer(payload::SnapshotPayload{{device("ups-1")}}), answer(message::Ok{})});
        EXPECT_EQ(run(device_cmd::device_command_with(
                      agent.fn(), {DeviceCommand::BatteryTestCancel, std::nullopt, false})),
                  CliOutcome::success());
        EXPECT_EQ(agent.seen().at(1), message::Request{(message::SendCommand{"ups-1", 6})});
        EXPECT_EQ(out.out(), "Cancel battery test succeeded on ups-1.\n");
    }
    {
        // --device is sent exactly as typed, without asking for the snapshot.
        output::Capture out;
        // An explicit --device skips the snapshot, so the SendCommand is request 0 and its uid
        // keeps its blanks, in both the request and the printed line.
        FakeRequests agent({answer(message::Ok{})});
        EXPECT_EQ(run(device_cmd::device_command_with(
                      agent.fn(), {DeviceCommand::BeeperMute, " ups 9 ", false})),
                  CliOutcome::success());
        EXPECT_EQ(agent.seen().at(0), message::Request{(message::SendCommand{" ups 9 ", 3})});
        EXPECT_EQ(out.out(), "Mute beeper succeeded on  ups 9 .\n");
    }
    FakeRequests none({answer(payload::SnapshotPayload{})});
    EXPECT_EQ(run(device_cmd::device_command_with(
                      none.fn(), {DeviceCommand::BeeperEnable, std::nullopt, false}))
                  .message,
              "The agent sees no UPS, so there is nothing to send a command to. \"ambrix-agent "
              "status\" says what it is reading.");
    // With several devices the command refuses and lists them, each labelled by model, else
    // vendor, else uid alone, and sends nothing further.
    FakeRequests three({answer(payload::SnapshotPayload{
        {device("ups-1", "M1"), device("ups-2", std::nullopt, "Eaton"), device("ups-3")}})});
    EXPECT_EQ(run(device_cmd::device_command_with(
                      three.fn(), {DeviceCommand::BeeperEnable, std::nullopt, false}))
                  .message,
              "The agent sees 3 UPS units, so say which one with \"--device <UID>\":\n"
              "  ups-1 (M1)\n  ups-2 (Eaton)\n  ups-3");
    EXPECT_EQ(three.seen().size(), 1u);
    // --yes passes the guard, but an Ok in answer to GetSnapshot is a wrong-kind reply.
    FakeRequests odd({answer(message::Ok{})});
    EXPECT_EQ(run(device_cmd::device_command_with(
                      odd.fn(), {DeviceCommand::BatteryTestDeep, std::nullopt, true}))
                  .message,
              "The agent gave an unexpected answer to GetSnapshot: Ok");
    // With --device given, the first request is SendCommand itself, and an agent refusal's text
    // becomes the failure.
    FakeRequests refused({failure(oneshot::Agent{"the agent is not enrolled"})});
    EXPECT_EQ(run(device_cmd::device_command_with(refused.fn(),
                                                  {DeviceCommand::BatteryTestDeep, "u", true})),
              CliOutcome::failure("the agent is not enrolled"));
    FakeRequests wrong({answer(payload::SnapshotPayload{})});
    EXPECT_EQ(
        run(device_cmd::device_command_with(wrong.fn(), {DeviceCommand::BeeperEnable, "u", false}))
            .message,
        "The agent gave an unexpected answer to SendCommand: Snapshot");
    // Denied maps to exit status 2 here as in config set.
    FakeRequests denied({failure(oneshot::Denied{message::DenyReason::NotPrivileged})});
    EXPECT_EQ(
        run(device_cmd::device_command_with(denied.fn(), {DeviceCommand::BeeperEnable, "u", false}))
            .exit_status(),
        2);
    // An empty model still counts as present, so the label shows as empty parentheses instead of
    // falling back to the vendor.
    EXPECT_EQ(device_cmd::device_line(device("u", "")), "  u ()");
}

TEST(CliEnroll, PreparingTheConnectionString) {
    namespace connect = ambrix_ipc::connect;
    using enroll_cmd::prepare_blob;
    // A full connection string carries its own address, so --url is ignored with a note, and a
    // --source option yields a caveat because the service uses its configured source.
    const auto blob = connect::encode("https://cloud.test:8443", "CODE42");
    auto p = prepare_blob(blob, "https://other.test", "", config::SourceKind::Snmp);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->blob, blob);
    EXPECT_EQ(p->notes, (std::vector<std::string>{
                            "Note: --url is ignored; the connection string already carries "
                            "cloud.test:8443."}));
    EXPECT_EQ(p->source_caveat,
              "\"--source snmp\" was not applied: the service enrolls with the source it is "
              "configured with. Set it with \"ambrix-agent config set --set-source\".");

    // A bare code is combined with the configured address into a full connection string; no notes,
    // no caveat when no source is given.
    auto bare = prepare_blob("CODE42", std::nullopt, "https://configured.test", std::nullopt);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->blob, connect::encode("https://configured.test", "CODE42"));
    EXPECT_TRUE(bare->notes.empty());
    EXPECT_EQ(bare->source_caveat, std::nullopt);
    // When both exist, --url wins over the configured address.
    EXPECT_EQ(prepare_blob("CODE42", "https://flag.test", "https://configured.test", {})->blob,
              connect::encode("https://flag.test", "CODE42"));

    // A configured address of blanks counts as none, so a bare code has no address to pair with.
    EXPECT_EQ(prepare_blob("CODE42", std::nullopt, "  ", {}).error().message,
              "This is a code without an address. Add \"--url https://cloud.example.com\", or "
              "paste the whole connection string the portal shows (it starts with \"UPS1\" and "
              "carries the address itself).");
    EXPECT_EQ(prepare_blob("CODE42", "ftp://x", "", {}).error().message,
              "\"ftp://x\" is not a usable cloud address: it has to start with \"http://\" or "
              "\"https://\" and carry a host name.");
    EXPECT_EQ(prepare_blob("not a code!", "https://x.test", "", {}).error().message,
              "Invalid or incomplete connection code. Copy it again from the portal.");

    // A damaged connection string is one, with an address configured or not; a bare code
    // that merely holds the letters later on keeps its own road.
    std::string changed = blob;
    // Three damaged strings are built from a valid one: one character flipped, the last character
    // cut, and the whole lowercased; each must be refused, with or without --url.
    changed[10] = changed[10] == 'A' ? 'B' : 'A';
    for (const std::string& damaged :
         {changed, blob.substr(0, blob.size() - 1), ambrix_core::text::to_ascii_lower(changed)}) {
        for (const std::optional<std::string>& url :
             {std::optional<std::string>(), std::optional<std::string>("https://x.test")}) {
            auto refused = prepare_blob(damaged, url, "", {});
            ASSERT_FALSE(refused) << damaged;
            EXPECT_EQ(refused.error().message,
                      "Invalid or incomplete connection code. Copy it again from the portal.");
        }
    }
    // A bare code that holds the letters after its start is still treated as a bare code, so it
    // gets the missing-address message; substr(0, 34) keeps only that first sentence.
    EXPECT_EQ(prepare_blob("CODEUPS1", std::nullopt, "", {}).error().message.substr(0, 34),
              "This is a code without an address.");
}

TEST(CliEnroll, ThroughTheServiceOrDirectly) {
    using enroll_cmd::enroll_with;
    using enroll_cmd::Prepared;
    // Counts calls of the direct enrollment so the blocks below can prove when the fallback runs.
    int direct_calls = 0;
    enroll_cmd::DirectEnroll direct =
        [&](std::string) -> boost::asio::awaitable<ambrix_core::Result<void>> {
        ++direct_calls;
        co_return ambrix_core::Result<void>{};
    };
    payload::ServiceStatus enrolled;
    enrolled.enrolled = true;
    enrolled.agent_id = "ag-7";
    enrolled.cloud_url = "https://cloud.test";
    const std::string caveat = "\"--source snmp\" was not applied.";
    {
        output::Capture out;
        FakeRequests agent({answer(message::Ok{}), answer(enrolled)});
        // After Enroll succeeds, a status request supplies the cloud address and agent id for the
        // printed line, and the source caveat turns success into a warning.
        EXPECT_EQ(run(enroll_with(agent.fn(), Prepared{"BLOB", {}, caveat}, direct)),
                  CliOutcome::warning(caveat));
        EXPECT_EQ(out.out(), "Enrolled with https://cloud.test (agent ag-7).\n");
        EXPECT_EQ(agent.seen().at(0), message::Request{message::Enroll{"BLOB"}});
    }
    {
        output::Capture out;
        FakeRequests agent({answer(message::OkWithWarning{"The address was not saved."}),
                            answer(payload::ServiceStatus{})});
        // The service's warning and the caveat are joined with one space; a status with no address
        // prints just "Enrolled.".
        EXPECT_EQ(run(enroll_with(agent.fn(), Prepared{"BLOB", {}, caveat}, direct)),
                  CliOutcome::warning("The address was not saved. " + caveat));
        EXPECT_EQ(out.out(), "Enrolled.\n");
    }
    {
        // A refusal by the service never falls back to the direct enrollment.
        FakeRequests agent({failure(oneshot::Agent{"Invalid code, already used, or expired."})});
        EXPECT_EQ(run(enroll_with(agent.fn(), Prepared{"BLOB", {}, caveat}, direct)),
                  CliOutcome::failure("Invalid code, already used, or expired."));
        FakeRequests stranger({failure(oneshot::UntrustedOwner{})});
        EXPECT_EQ(run(enroll_with(stranger.fn(), Prepared{"BLOB", {}, {}}, direct)).exit_status(),
                  3);
        EXPECT_EQ(direct_calls, 0);
    }
    {
        output::Capture out;
        // Only a transport failure falls back to direct enrollment, announced on standard error;
        // the caveat is absent from the outcome, which is plain success.
        FakeRequests agent({failure(oneshot::Transport{"refused"})});
        EXPECT_EQ(run(enroll_with(agent.fn(), Prepared{"BLOB", {}, caveat}, direct)),
                  CliOutcome::success());
        EXPECT_EQ(direct_calls, 1);
        EXPECT_TRUE(
            out.err().starts_with("The ambrix-agent service is not answering, so this "
                                  "enrollment is being done directly on this machine."));
    }
    {
        enroll_cmd::DirectEnroll failing =
            [](std::string) -> boost::asio::awaitable<ambrix_core::Result<void>> {
            co_return std::unexpected(
                ambrix_core::Error("enrollment failed", {"enroll", "HTTP 500"}));
        };
        output::Capture out;
        FakeRequests agent({failure(oneshot::Transport{"refused"})});
        // A failing direct enrollment reports the error message followed by its context entries,
        // each joined with ": ".
        EXPECT_EQ(run(enroll_with(agent.fn(), Prepared{"BLOB", {}, {}}, failing)),
                  CliOutcome::failure("enrollment failed: enroll: HTTP 500"));
    }
    // with_source_caveat leaves a failure untouched, and without a caveat leaves success as it is.
    EXPECT_EQ(enroll_cmd::with_source_caveat(CliOutcome::failure("f"), "c"),
              CliOutcome::failure("f"));
    EXPECT_EQ(enroll_cmd::with_source_caveat(CliOutcome::success(), std::nullopt),
              CliOutcome::success());
}

}  // namespace
}  // namespace ambrix_agent::cli_client
