#pragma once

// The command line of ambrix-agent: the root with its global options, the
// subcommands with their options and actions, every help text, and the typed
// values a parse yields. Parsing is declarative; relations between options
// beyond the two conflicts of `config set` are the commands' to check.
//
//   auto cli = cli::Cli::try_parse(argc, argv);
//   if (!cli) { cli.error().print(); return cli.error().exit_code(); }
//   auto [config, source, verbose, command] = cli->command_or_default();

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.hpp"

namespace ambrix_agent::cli {

using config::SourceKind;

enum class ServiceAction : std::uint8_t { Install, Uninstall, Start, Stop, Run };
enum class ShutdownAction : std::uint8_t { Defer, Ignore };
enum class SourceArg : std::uint8_t { Usb, Snmp };
enum class OnOff : std::uint8_t { On, Off };

// The number is the command's kind on the local endpoint.
enum class DeviceCommand : std::uint8_t {
    BeeperEnable = 1,
    BeeperDisable = 2,
    BeeperMute = 3,
    BatteryTestQuick = 4,
    BatteryTestDeep = 5,
    BatteryTestCancel = 6,
};

struct ConfigSetArgs {
    std::optional<SourceArg> set_source;
    std::optional<std::uint32_t> target;
    bool add_target = false;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> name;
    bool community_stdin = false;
    bool clear_community = false;
    std::optional<OnOff> shutdown;
    std::optional<std::string> mains_device;
    std::optional<std::uint32_t> countdown;
    std::optional<std::uint32_t> max_on_battery;

    friend bool operator==(const ConfigSetArgs&, const ConfigSetArgs&) = default;
};

struct TestSnmpArgs {
    std::optional<std::uint32_t> target;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    bool community_stdin = false;

    friend bool operator==(const TestSnmpArgs&, const TestSnmpArgs&) = default;
};

namespace config_action {
struct Show {
    bool json = false;
    friend bool operator==(const Show&, const Show&) = default;
};
struct Set {
    ConfigSetArgs args;
    friend bool operator==(const Set&, const Set&) = default;
};
struct TestSnmp {
    TestSnmpArgs args;
    friend bool operator==(const TestSnmp&, const TestSnmp&) = default;
};
}  // namespace config_action
using ConfigAction = std::variant<config_action::Show, config_action::Set, config_action::TestSnmp>;

struct DeviceCommandArgs {
    DeviceCommand command = DeviceCommand::BeeperEnable;
    std::optional<std::string> device;
    bool yes = false;

    friend bool operator==(const DeviceCommandArgs&, const DeviceCommandArgs&) = default;
};

namespace device_action {
struct Command {
    DeviceCommandArgs args;
    friend bool operator==(const Command&, const Command&) = default;
};
}  // namespace device_action
using DeviceAction = std::variant<device_action::Command>;

namespace command {
struct Run {
    friend bool operator==(const Run&, const Run&) = default;
};
struct Enroll {
    std::string code;
    std::optional<std::string> url;
    friend bool operator==(const Enroll&, const Enroll&) = default;
};
struct Service {
    ServiceAction action = ServiceAction::Run;
    friend bool operator==(const Service&, const Service&) = default;
};
struct Status {
    bool json = false;
    friend bool operator==(const Status&, const Status&) = default;
};
struct Shutdown {
    bool json = false;
    std::optional<ShutdownAction> action;
    friend bool operator==(const Shutdown&, const Shutdown&) = default;
};
struct Config {
    ConfigAction action;
    friend bool operator==(const Config&, const Config&) = default;
};
struct Device {
    DeviceAction action;
    friend bool operator==(const Device&, const Device&) = default;
};
struct Watch {
    bool json = false;
    friend bool operator==(const Watch&, const Watch&) = default;
};
}  // namespace command
using Command = std::variant<command::Run, command::Enroll, command::Service, command::Status,
                             command::Shutdown, command::Config, command::Device, command::Watch>;

// Why a parse did not yield a command line: help or the version asked for
// (shown on standard output, exit status 0), or an error (standard error,
// exit status 1; a command that needs an action and got none shows its help
// this way).
struct ParseError {
    enum class Kind : std::uint8_t { Help, Version, Error };
    Kind kind = Kind::Error;
    // The whole text to print, ending with a line feed.
    std::string text;

    bool is_help_or_version() const { return kind != Kind::Error; }
    int exit_code() const { return is_help_or_version() ? 0 : 1; }
    // Writes `text` to standard output or standard error. False when help
    // or the version could not be written to standard output (errno says why).
    bool print() const;
};

struct Cli {
    std::optional<std::filesystem::path> config;
    std::optional<SourceKind> source;
    std::uint8_t verbose = 0;
    std::optional<Command> command;

    struct Resolved {
        std::optional<std::filesystem::path> config;
        std::optional<SourceKind> source;
        std::uint8_t verbose = 0;
        Command command;
    };

    // The process arguments; the first names the program.
    static std::expected<Cli, ParseError> try_parse(int argc, const char* const* argv);
    static std::expected<Cli, ParseError> try_parse_from(std::span<const std::string> args);

    // An absent command is `run`.
    Resolved command_or_default() const;

    friend bool operator==(const Cli&, const Cli&) = default;
};

// The help text of a command, as `-h` (short) or `--help` (long) shows it;
// `path` names the subcommands below the root ({"config", "set"}), `bin` is
// the program name shown in usage lines.
std::string render_help(std::span<const std::string_view> path, bool long_form,
                        std::string_view bin = "ambrix-agent");

// The text a command-line value names the command by: beeper-enable ...
std::string_view device_command_name(DeviceCommand command);

}  // namespace ambrix_agent::cli
