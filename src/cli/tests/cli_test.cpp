// The command-line model: what parses into what, what is refused, and the
// help texts exactly as written.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "cli/model.hpp"

namespace ambrix_agent::cli {
namespace {

// Puts a program path in front as argv[0], so each test passes only the words after the program
// name. The last test shows that the usage line takes its program name from that first word.
std::expected<Cli, ParseError> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/ambrix-agent");
    return Cli::try_parse_from(args);
}

// Parsing must succeed; if it fails, the parser's text is attached to the test failure and a
// default Resolved is returned, so the caller's comparisons fail instead of touching a missing
// value. command_or_default is what turns an empty command line into run.
Cli::Resolved ok(std::vector<std::string> args) {
    auto r = parse(args);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
    if (!r) return {};
    return r->command_or_default();
}

// Compares the resolved command only; verbose, config and source are not looked at here.
void expect_command(std::vector<std::string> args, const Command& want) {
    EXPECT_EQ(ok(args).command, want);
}

// Parsing must fail. If it succeeds instead, an empty ParseError is returned, so checks on its
// kind and text fail as well. Help and version requests also end up here, as errors of kind Help
// or Version.
ParseError refused(std::vector<std::string> args) {
    auto r = parse(args);
    EXPECT_FALSE(r.has_value());
    return r ? ParseError{} : r.error();
}

TEST(CliParse, NoCommandIsRunAndGlobalsGoAnywhere) {
    expect_command({}, Command{command::Run{}});
    expect_command({"run"}, Command{command::Run{}});

    // The same globals are given before and after the command word; the loop below requires both
    // orders to resolve identically.
    auto before = ok({"-vv", "--config", "/tmp/c.json", "--source", "usb", "status"});
    auto after = ok({"status", "-vv", "--config", "/tmp/c.json", "--source", "usb"});
    for (const auto& r : {before, after}) {
        EXPECT_EQ(r.verbose, 2);
        EXPECT_EQ(r.config, std::filesystem::path("/tmp/c.json"));
        EXPECT_EQ(r.source, SourceKind::Usb);
        EXPECT_EQ(r.command, Command{command::Status{false}});
    }
    // Each -v adds one, whether repeated or clustered: "-v -v -v" gives 3, and "-vv" above gives
    // 2.
    EXPECT_EQ(ok({"-v", "-v", "-v", "run"}).verbose, 3);
    // A global given after a two-word command still counts: one --verbose gives 1.
    EXPECT_EQ(ok({"config", "show", "--verbose", "--json"}).verbose, 1);
    EXPECT_EQ(ok({"--source", "mock"}).source, SourceKind::Mock);
    EXPECT_EQ(ok({"run", "--source", "snmp"}).source, SourceKind::Snmp);
    // A path may hold any bytes.
    EXPECT_EQ(ok({"--config", "/tmp/\xff.json", "status"}).config,
              std::filesystem::path("/tmp/\xff.json"));
}

TEST(CliParse, EveryCommandYieldsItsValues) {
    expect_command({"enroll", "--code", "ABC", "--url", "https://x"},
                   Command{command::Enroll{"ABC", "https://x"}});
    // The parser accepts an empty code. The absent --url stays nullopt rather than becoming an
    // empty string.
    expect_command({"enroll", "--code", ""}, Command{command::Enroll{"", std::nullopt}});
    expect_command({"service", "install"}, Command{command::Service{ServiceAction::Install}});
    expect_command({"service", "run"}, Command{command::Service{ServiceAction::Run}});
    expect_command({"status", "--json"}, Command{command::Status{true}});
    // With neither --json nor an action word, both fields are left unset.
    expect_command({"shutdown"}, Command{command::Shutdown{false, std::nullopt}});
    // The refusal of this combination is the command's, not the parser's.
    expect_command({"shutdown", "--json", "defer"},
                   Command{command::Shutdown{true, ShutdownAction::Defer}});
    expect_command({"shutdown", "ignore"},
                   Command{command::Shutdown{false, ShutdownAction::Ignore}});
    expect_command({"watch", "--json"}, Command{command::Watch{true}});
    expect_command({"config", "show", "--json"},
                   Command{command::Config{config_action::Show{true}}});

    // With no options, config set parses to a default ConfigSetArgs; config_set_with is the one
    // that refuses this with "Nothing to change".
    expect_command({"config", "set"}, Command{command::Config{config_action::Set{}}});
    // Every field is set to an edge value: target at the uint32 maximum, port at 65535, a host
    // with spaces around it, an empty name and a zero max-on-battery. The parser keeps these
    // strings exactly as given; trimming and blank checks happen later in patch_from_args.
    ConfigSetArgs all{SourceArg::Snmp, 4294967295u, false,   " h ", 65535, "", true,
                      false,           OnOff::Off,  "ups-1", 300,   0};
    expect_command({"config",
                    "set",
                    "--set-source",
                    "snmp",
                    "--target",
                    "4294967295",
                    "--host",
                    " h ",
                    "--port",
                    "65535",
                    "--name",
                    "",
                    "--community-stdin",
                    "--shutdown",
                    "off",
                    "--mains-device",
                    "ups-1",
                    "--countdown",
                    "300",
                    "--max-on-battery",
                    "0"},
                   Command{command::Config{config_action::Set{all}}});
    // Only the options named below are set; every other field keeps its default, and the order of
    // options on the line does not matter.
    ConfigSetArgs add;
    add.set_source = SourceArg::Usb;
    add.add_target = true;
    add.host = "h";
    add.clear_community = true;
    add.shutdown = OnOff::On;
    expect_command({"config", "set", "--add-target", "--host", "h", "--clear-community",
                    "--shutdown", "on", "--set-source", "usb"},
                   Command{command::Config{config_action::Set{add}}});
    // TestSnmpArgs holds target, host, port and the community-stdin flag, in that order.
    expect_command({"config", "test-snmp", "--target", "1", "--host", "10.0.0.9", "--port", "1161",
                    "--community-stdin"},
                   Command{command::Config{config_action::TestSnmp{{1, "10.0.0.9", 1161, true}}}});

    // Command names take underscores as well as hyphens. Without --device and --yes, the device is
    // nullopt and the confirmation is false.
    expect_command({"device", "command", "battery_test_quick"},
                   Command{command::Device{device_action::Command{
                       {DeviceCommand::BatteryTestQuick, std::nullopt, false}}}});
    // The device uid is kept with its surrounding spaces; nothing trims it.
    expect_command({"device", "command", "beeper-mute", "--device", " ups 1 ", "--yes"},
                   Command{command::Device{
                       device_action::Command{{DeviceCommand::BeeperMute, " ups 1 ", true}}}});
    // Two hyphenated and two underscored spellings, each of which must map to its own enum value.
    const std::pair<const char*, DeviceCommand> names[] = {
        {"beeper-enable", DeviceCommand::BeeperEnable},
        {"beeper_disable", DeviceCommand::BeeperDisable},
        {"battery-test-deep", DeviceCommand::BatteryTestDeep},
        {"battery_test_cancel", DeviceCommand::BatteryTestCancel}};
    // Digs through the Device command and its Command action to reach the parsed enum value.
    for (const auto& [name, cmd] : names) {
        auto r = ok({"device", "command", name});
        EXPECT_EQ(std::get<device_action::Command>(std::get<command::Device>(r.command).action)
                      .args.command,
                  cmd)
            << name;
    }
}

// Each line here must be refused as a usage error. The cases cover a repeated option, a wrong-case
// or unknown value, a number that is out of range or written as hex or with a sign, two flags that
// exclude each other, a stray extra positional, an unknown command or option, and a source the
// parser does not offer for config set.
TEST(CliParse, RefusalsAreUsageErrorsWithStatusOne) {
    const std::vector<std::vector<std::string>> bad = {
        {"--config", "a", "--config", "b", "status"},
        {"--source", "unset"},
        {"--source", "USB"},
        {"enroll", "--url", "https://x"},
        {"enroll", "--code", "\xff"},
        {"frobnicate"},
        {"status", "--frob"},
        {"status", "run"},
        {"status", "--json", "--json"},
        {"config", "set", "--target", "2", "--add-target"},
        {"config", "set", "--community-stdin", "--clear-community"},
        {"config", "set", "--port", "70000"},
        {"config", "set", "--port", "0x10"},
        {"config", "set", "--port", "+5"},
        {"config", "set", "--port", "5", "--port", "6"},
        {"config", "set", "--countdown", "4294967296"},
        {"config", "set", "--set-source", "mock"},
        {"config", "set", "--shutdown", "yes"},
        {"config", "test-snmp", "--port", "-1"},
        {"config", "test-snmp", "--host", "a\xc0"},
        {"device", "command"},
        {"device", "command", "Beeper-Enable"},
        {"device", "command", "beeper-mute", "beeper-mute"},
        {"help", "nope"},
    };
    for (const auto& args : bad) {
        std::string joined;
        // Builds the trace label, so a failure names the command line that caused it.
        for (const auto& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        const auto e = refused(args);
        EXPECT_EQ(e.kind, ParseError::Kind::Error);
        EXPECT_EQ(e.exit_code(), 1);
        EXPECT_TRUE(e.text.starts_with("error: ")) << e.text;
        EXPECT_NE(e.text.find("Usage: ambrix-agent"), std::string::npos) << e.text;
    }
    // The refusal message names both the rejected value and the option with its placeholder.
    EXPECT_NE(refused({"config", "set", "--port", "70000"})
                  .text.find("invalid value '70000' for '--port <PORT>'"),
              std::string::npos);
}

// Every flag of the model, at every command that has it: given on its own it
// parses, given any value (even "true" or an empty one) it is refused, so
// "--yes=no" can never confirm and "--json=false" never means JSON.
TEST(CliParse, AFlagGivenAValueIsAUsageError) {
    // A flag and the subcommand path under which it is accepted.
    struct Site {
        std::vector<std::string> path;
        std::string flag;
    };
    std::vector<Site> sites;
    // Walks the command model depth-first and records every named option that takes no value,
    // together with the path of subcommands leading to it.
    std::function<void(const model::Node&, std::vector<std::string>)> walk =
        [&](const model::Node& node, std::vector<std::string> path) {
            for (const auto& arg : node.args) {
                if (!arg.positional && !arg.takes_value())
                    sites.push_back({path, std::string(arg.id)});
            }
            for (const auto& sub : node.subs) {
                auto below = path;
                below.emplace_back(sub.name);
                walk(sub, below);
            }
        };
    // The assertion below pins the count at ten, so help and version are not among the model's
    // node.args and are added by hand.
    walk(model::root(), {});
    // json x4 (status, shutdown, watch, config show), add-target, community-stdin x2,
    // clear-community, yes, verbose.
    ASSERT_EQ(sites.size(), 10u);
    // help is tried both at the root and under a command; version only at the root, since no
    // subcommand has it.
    sites.push_back({{}, "help"});
    sites.push_back({{"status"}, "help"});
    sites.push_back({{}, "version"});

    for (const auto& site : sites) {
        // What the command needs besides the flag.
        auto args = site.path;
        // A root flag is tried after the status word. Globals are accepted there too, as the first
        // test shows.
        if (args.empty() && site.flag == "verbose") args = {"status"};
        // device command needs its positional COMMAND; supplying one leaves the flag's value as
        // the only fault on the line.
        if (site.path == std::vector<std::string>{"device", "command"})
            args.push_back("beeper-mute");
        std::string where;
        for (const auto& a : args) where += a + " ";
        // Given plainly, help and version produce Help or Version refusals rather than a
        // successful parse, so only the other flags get this positive check.
        if (site.flag != "help" && site.flag != "version") {
            auto plain = args;
            plain.push_back("--" + site.flag);
            EXPECT_TRUE(parse(plain).has_value()) << where << site.flag;
        }
        // Even "true" and an empty value must be refused, with the exact "unexpected value"
        // message and the usage.
        for (const std::string value : {"no", "false", "true", "0", "1", "", "{}"}) {
            SCOPED_TRACE(where + "--" + site.flag + "=" + value);
            auto given = args;
            given.push_back("--" + site.flag + "=" + value);
            const auto e = refused(given);
            EXPECT_EQ(e.kind, ParseError::Kind::Error);
            EXPECT_EQ(e.exit_code(), 1);
            EXPECT_TRUE(e.text.starts_with("error: unexpected value '" + value + "' for '--" +
                                           site.flag + "' found; no more were expected\n"))
                << e.text;
            EXPECT_NE(e.text.find("Usage: ambrix-agent"), std::string::npos) << e.text;
        }
    }
    // The usage shown is the command's own.
    EXPECT_NE(refused({"device", "command", "battery-test-deep", "--yes=no"})
                  .text.find("Usage: ambrix-agent device command"),
              std::string::npos);
}

// "--opt=" is the empty value, as "--opt ''" is; a value of the form
// "--flag=x" that follows an option is that option's value.
TEST(CliParse, AnEmptyValueAfterAnEqualsSignIsTheEmptyValue) {
    // --name= must resolve exactly as --name '' would.
    ConfigSetArgs unnamed;
    unnamed.name = "";
    unnamed.target = 0;
    expect_command({"config", "set", "--name=", "--target", "0"},
                   Command{command::Config{config_action::Set{unnamed}}});
    // The --target=0 form matches the separate "--target 0" form above, and an empty
    // --mains-device= is kept as an empty string.
    unnamed.mains_device = "";
    expect_command({"config", "set", "--target=0", "--mains-device=", "--name="},
                   Command{command::Config{config_action::Set{unnamed}}});
    expect_command(
        {"device", "command", "beeper-mute", "--device="},
        Command{command::Device{device_action::Command{{DeviceCommand::BeeperMute, "", false}}}});
    // Both options of enroll become empty strings, not absent.
    expect_command({"enroll", "--code=", "--url="}, Command{command::Enroll{"", ""}});
    ConfigSetArgs host;
    // After an option that takes a value, "--yes=no" is that value, not a flag.
    host.host = "--yes=no";
    expect_command({"config", "set", "--host", "--yes=no"},
                   Command{command::Config{config_action::Set{host}}});
    // The empty path is accepted as the config value.
    EXPECT_EQ(ok({"--config=", "status"}).config, std::filesystem::path(""));
    // Values that must fit a type or a list still must.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"config", "set", "--port="},
          {"config", "set", "--shutdown="},
          {"--source=", "status"},
          {"config", "set", "--name=", "--name="}}) {
        // An empty port is not a number, an empty shutdown is not on or off, an empty source is
        // not in the list, and a second --name= is a duplicate.
        EXPECT_EQ(refused(bad).kind, ParseError::Kind::Error) << bad.back();
    }
}

// Only the root has a version flag: after a subcommand it is refused under
// the usage of the command, wherever the parser would still read it.
TEST(CliParse, TheVersionFlagAfterASubcommandIsAUsageError) {
    // A command line, the argument the error must name, and the command path whose usage must
    // follow.
    struct Case {
        std::vector<std::string> args;
        std::string refused;  // the argument named
        std::string usage;    // the command whose usage is shown
    };
    // Includes clusters that contain V, words after "--", and words after an option the command
    // does not have. In the last group, "-v-version" splits into -v followed by --version.
    const std::vector<Case> cases = {
        {{"status", "--version"}, "--version", "status"},
        {{"status", "-V"}, "-V", "status"},
        {{"config", "set", "-vV"}, "-V", "config set"},
        {{"device", "command", "beeper-mute", "--version"}, "--version", "device command"},
        {{"help", "-V"}, "-V", "help"},
        {{"run", "--json", "--version"}, "--version", "run"},
        // After "--" nothing is an option, a cluster of short flags included.
        {{"status", "--", "--version"}, "--version", "status"},
        {{"run", "--", "-Vx"}, "-Vx", "run"},
        {{"status", "--", "-vV"}, "-vV", "status"},
        {{"config", "show", "--", "-hV"}, "-hV", "config show"},
        {{"status", "-v-", "-V"}, "-V", "status"},  // "-v-" is "-v --"
        {{"--", "status", "-V"}, "-V", ""},
        // An option the command does not have takes no value.
        {{"run", "--host", "-V"}, "-V", "run"},
        {{"status", "--countdown", "-V"}, "-V", "status"},
        {{"run", "--code", "--version"}, "--version", "run"},
        {{"--host", "status", "-V"}, "-V", "status"},
        // A cluster goes on as a word of its own after its last flag.
        {{"status", "-v-version"}, "--version", "status"},
        {{"watch", "-hv-version"}, "--version", "watch"},
    };
    // Each case must be refused with an exit status of 1, the exact "not expected" message and the
    // usage line of the named command.
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const auto e = refused(c.args);
        EXPECT_EQ(e.kind, ParseError::Kind::Error);
        EXPECT_EQ(e.exit_code(), 1);
        EXPECT_TRUE(e.text.starts_with(
            "error: The following argument was not expected: " + c.refused + "\n"))
            << e.text;
        // An empty command gives "Usage: ambrix-agent [", which is the root's usage.
        const auto usage =
            "\n\nUsage: ambrix-agent" + (c.usage.empty() ? "" : " " + c.usage) + " [";
        EXPECT_NE(e.text.find(usage), std::string::npos) << e.text;
    }
    // Before the first command word it is the root's.
    EXPECT_EQ(refused({"-vV", "status"}).kind, ParseError::Kind::Version);
    EXPECT_EQ(refused({"-v-version", "status"}).kind, ParseError::Kind::Version);
    EXPECT_EQ(refused({"--config", "c.json", "-V", "run"}).kind, ParseError::Kind::Version);
    // A value that looks like the flag is a value, when the option is the command's.
    EXPECT_EQ(ok({"status", "--config", "--version"}).config, std::filesystem::path("--version"));
    // "-v-config" is -v followed by --config, so the next word, -V, becomes the config path.
    EXPECT_EQ(ok({"status", "-v-config", "-V"}).config, std::filesystem::path("-V"));
    expect_command({"enroll", "--code", "--version"}, Command{command::Enroll{"--version", {}}});
    ConfigSetArgs host;
    host.host = "-V";
    expect_command({"config", "set", "--host", "-V"},
                   Command{command::Config{config_action::Set{host}}});
}

// A flag given a value is refused where the parser would still read it as
// the flag: after "--", and as the tail of a cluster ("-v-yes=no").
TEST(CliParse, AFlagGivenAValueIsRefusedAfterTheMarkAndInAClusterTail) {
    // Lines where the parser still reads a flag: after "--", and at the tail of a cluster such as
    // -v-json.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"shutdown", "defer", "--", "--json=no"},
          {"--", "status", "--json=false"},
          {"status", "-v-json=no"},
          {"device", "command", "battery-test-deep", "-v-yes=no"}}) {
        SCOPED_TRACE(args.back());
        const auto e = refused(args);
        EXPECT_EQ(e.kind, ParseError::Kind::Error);
        EXPECT_TRUE(e.text.starts_with("error: ")) << e.text;
    }
}

// service, config and device with no action word give exactly their short help, but as a failure:
// kind Error and exit status 1.
TEST(CliParse, CommandsWithoutTheirActionShowTheirHelpAsAFailure) {
    for (const auto* name : {"service", "config", "device"}) {
        const auto e = refused({name});
        EXPECT_EQ(e.kind, ParseError::Kind::Error) << name;
        EXPECT_EQ(e.exit_code(), 1);
        const std::string_view path[] = {name};
        EXPECT_EQ(e.text, render_help(path, false)) << name;
    }
    // Each service action is listed on its own line, with a two-space indent and a space after the
    // name.
    const auto service = refused({"service"}).text;
    for (const auto* action : {"install", "uninstall", "start", "stop", "run"}) {
        EXPECT_NE(service.find(std::string("\n  ") + action + " "), std::string::npos) << action;
    }
}

// Version output has kind Version and exit status 0; -V prints the same text as --version.
TEST(CliParse, HelpAndVersionAreSuccesses) {
    auto version = refused({"--version"});
    EXPECT_EQ(version.kind, ParseError::Kind::Version);
    EXPECT_EQ(version.exit_code(), 0);
    EXPECT_EQ(version.text, "ambrix-agent 0.4.3\n");
    EXPECT_EQ(refused({"-V"}).text, "ambrix-agent 0.4.3\n");

    // A command line, the command path whose help is expected, and whether the long form is
    // expected.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string_view> path;
        bool long_form;
    };
    // -h gives the short form. --help and the help subcommand give the long form, whether help
    // comes first or inside a command. enroll --help succeeds even though the required --code is
    // missing.
    const std::vector<Case> cases = {
        {{"-h"}, {}, false},
        {{"--help"}, {}, true},
        {{"help"}, {}, true},
        {{"status", "-h"}, {"status"}, false},
        {{"enroll", "--help"}, {"enroll"}, true},  // without the required --code
        {{"help", "config", "set"}, {"config", "set"}, true},
        {{"config", "help", "set"}, {"config", "set"}, true},
        {{"config", "help"}, {"config"}, true},
        {{"device", "command", "-h"}, {"device", "command"}, false},
        {{"shutdown", "help", "defer"}, {"shutdown", "defer"}, true},
    };
    for (const auto& c : cases) {
        const auto e = refused(c.args);
        EXPECT_EQ(e.kind, ParseError::Kind::Help) << c.args.front();
        EXPECT_EQ(e.exit_code(), 0);
        EXPECT_EQ(e.text, render_help(c.path, c.long_form)) << c.args.front();
    }
}

// Every text of the model stands in its command's help, unchanged: the short
// texts in -h, the long ones (else the short ones) in --help.
TEST(CliHelp, EveryTextAppearsVerbatim) {
    // Names from the root down to the node being visited; pushed before each recursive call and
    // popped after it.
    std::vector<std::string_view> path;
    std::function<void(const model::Node&)> visit = [&](const model::Node& node) {
        SCOPED_TRACE(std::string(node.name));
        const auto short_help = render_help(path, false);
        const auto long_help = render_help(path, true);
        // Each help text starts with the command's about text and a blank line; the long form uses
        // long_about when it is not empty.
        EXPECT_TRUE(short_help.starts_with(std::string(node.about) + "\n\n"));
        const auto& long_about = node.long_about.empty() ? node.about : node.long_about;
        EXPECT_TRUE(long_help.starts_with(std::string(long_about) + "\n\n"));
        for (const auto& arg : node.args) {
            EXPECT_NE(short_help.find(arg.help), std::string::npos) << arg.id;
            // In the long form every non-empty line is indented by ten spaces, as the device
            // command golden shows.
            const auto& long_text = arg.long_help.empty() ? arg.help : arg.long_help;
            // Lines are indented in the long form; blank lines stay blank.
            std::string indented;
            std::string_view rest = long_text;
            // For example, "A\n\nB" becomes "          A\n\n          B": the blank line gets no
            // indent.
            for (;;) {
                const auto nl = rest.find('\n');
                const auto line = rest.substr(0, nl);
                if (!line.empty()) indented += "          " + std::string(line);
                if (nl == std::string_view::npos) break;
                indented += '\n';
                rest.remove_prefix(nl + 1);
            }
            EXPECT_NE(long_help.find(indented), std::string::npos) << arg.id;
            for (const auto& v : arg.values) {
                // Hidden values must not appear in the short help. Visible values that have help
                // text appear in the long help as "- name: help".
                if (v.hidden) {
                    EXPECT_EQ(short_help.find(std::string(v.name)), std::string::npos);
                } else if (!v.help.empty()) {
                    EXPECT_NE(
                        long_help.find("- " + std::string(v.name) + ": " + std::string(v.help)),
                        std::string::npos);
                }
            }
        }
        for (const auto& sub : node.subs) {
            // Each subcommand is listed after two spaces and followed by a space, and its about
            // text appears in the parent's short help.
            EXPECT_NE(short_help.find("  " + std::string(sub.name) + " "), std::string::npos);
            EXPECT_NE(short_help.find(sub.about), std::string::npos);
            path.push_back(sub.name);
            visit(sub);
            path.pop_back();
        }
    };
    visit(model::root());
}

// The root's short help, byte for byte.
TEST(CliHelp, RootShortHelpGolden) {
    EXPECT_EQ(render_help({}, false), R"(Ambrix Agent - headless UPS monitoring agent

Usage: ambrix-agent [OPTIONS] [COMMAND]

Commands:
  run       Run the service loop (this is the default when no subcommand is given)
  enroll    One-time enrollment: exchange a code for an identity, write it, and exit
  service   Manage the OS service (Windows SCM; on Linux use systemd)
  status    Service and UPS status
  shutdown  Automatic shutdown on this machine: with no subcommand it shows what is happening; "defer" or "ignore" answers it
  config    The locally editable configuration: what the agent is set to, and how to change it
  device    Act on a UPS itself, rather than on the agent that watches it
  watch     Follow what the agent sees, live, until you stop it with Ctrl-C
  help      Print this message or the help of the given subcommand(s)

Options:
      --config <PATH>    Path to the JSON config file (overrides the platform default location)
      --source <SOURCE>  Override the telemetry source (mock|usb|snmp) [possible values: mock, usb, snmp]
  -v, --verbose...       Increase log verbosity: -v = debug, -vv = trace
  -h, --help             Print help (see more with '--help')
  -V, --version          Print version
)");
}

// The long help of device command, which also lists the global options that command accepts.
TEST(CliHelp, DeviceCommandLongHelpGolden) {
    const std::string_view path[] = {"device", "command"};
    EXPECT_EQ(render_help(path, true), R"(Send a command to the UPS (the same six the tray offers)

Usage: ambrix-agent device command [OPTIONS] <COMMAND>

Arguments:
  <COMMAND>
          Which command to send

          [possible values: beeper-enable, beeper-disable, beeper-mute, battery-test-quick, battery-test-deep, battery-test-cancel]

Options:
      --device <UID>
          Which UPS, by the device uid "ambrix-agent status" prints on its "Device uid" line. May be omitted when the agent sees exactly one UPS; with more than one this lists them rather than guessing.

          A model name is not accepted, and that is deliberate: two UPS units of the same model report the same name, so a command line naming one would have no way of saying which - and this is the argument that decides which piece of equipment gets acted on.

      --yes
          Confirm a battery test. A battery test transfers the load onto the battery: if this UPS powers equipment that matters - including the machine you are typing on - a battery that fails during the test takes it down

      --config <PATH>
          Path to the JSON config file (overrides the platform default location)

      --source <SOURCE>
          Override the telemetry source (mock|usb|snmp)

          Possible values:
          - mock: Hardware-free simulator, for demos
          - usb: USB (HID) UPS attached to this machine
          - snmp: Networked UPS polled over SNMP

  -v, --verbose...
          Increase log verbosity: -v = debug, -vv = trace

  -h, --help
          Print help (see a summary with '-h')
)");
}

// The usage line shows only the last component of argv[0]: "./build/ups-agent" is shown as
// "ups-agent".
TEST(CliHelp, UsageShowsTheNameTheProgramWasStartedUnder) {
    std::vector<std::string> args = {"./build/ups-agent", "-h"};
    auto r = Cli::try_parse_from(args);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("Usage: ups-agent [OPTIONS]"), std::string::npos);
}

}  // namespace
}  // namespace ambrix_agent::cli
