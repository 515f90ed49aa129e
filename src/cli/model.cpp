/*
 * Builds the single description of the command tree that parsing and help rendering both read.
 * root() constructs it on first call and returns the same const reference from then on. build()
 * assembles the root with its global options, then adds each subcommand in the order help lists
 * them, and last calls add_help_nodes, which gives every node with actions a trailing "help"
 * action. Small helpers shorten the common Arg shapes; anything with values, conflicts, a short
 * name or long help is spelled out as a full Arg aggregate.
 */
#include "cli/model.hpp"

#include "config/config.hpp"

namespace ambrix_agent::cli::model {

namespace {

// Shared by `status` and `config show`; `shutdown` and `watch` write their own longer json texts.
constexpr std::string_view kJsonHelp =
    "Machine-readable output for scripts instead of for a person";

// A flag takes no value and may appear at most once; the other Arg fields keep their defaults.
Arg flag(std::string_view id, std::string_view help) {
    return Arg{.id = id, .kind = Kind::Flag, .help = help};
}

// For value-taking options with no short name, value list or conflicts. `kind` should take a
// value, because the usage line shows value_name only when takes_value() is true.
Arg option(std::string_view id, Kind kind, std::string_view value_name, std::string_view help) {
    return Arg{.id = id, .kind = kind, .value_name = value_name, .help = help};
}

// A single positional Names argument, so `help config set` accepts any number of subcommand names
// after it. Its about text comes from kHelpAbout.
Node help_node() {
    return Node{.name = "help",
                .about = kHelpAbout,
                .args = {Arg{.id = "COMMAND",
                             .kind = Kind::Names,
                             .value_name = "COMMAND",
                             .help = "Print help for the subcommand(s)",
                             .positional = true}}};
}

// Adds the "help" action to every command that has actions.
void add_help_nodes(Node& node) {
    // Leaves get no help node, so only commands with actions gain one. Recursing before the
    // push_back means the new help node, itself a leaf, is never walked, and it always ends up
    // last among its siblings and last in the Commands list.
    if (node.subs.empty()) return;
    for (auto& sub : node.subs) add_help_nodes(sub);
    node.subs.push_back(help_node());
}

// Copies name and help pairs from config's table, so the global --source values and their texts
// are kept with the config code. If any of them carries help, the long form shows them as a
// bulleted list.
std::vector<Value> source_values() {
    std::vector<Value> out;
    for (const auto& v : config::kSourceKindCliValues) out.push_back({v.name, v.help});
    return out;
}

// The root's args are the global options: help repeats them under every subcommand. verbose is a
// Count with short name 'v', so each -v adds one ("-vv" is two).
Node build() {
    Node root{
        .name = "ambrix-agent",
        .about = "Ambrix Agent - headless UPS monitoring agent",
        .args =
            {
                option("config", Kind::Path, "PATH",
                       "Path to the JSON config file (overrides the platform default location)"),
                Arg{.id = "source",
                    .kind = Kind::Choice,
                    .value_name = "SOURCE",
                    .help = "Override the telemetry source (mock|usb|snmp)",
                    .values = source_values()},
                Arg{.id = "verbose",
                    .kind = Kind::Count,
                    .short_name = 'v',
                    .help = "Increase log verbosity: -v = debug, -vv = trace"},
            },
    };

    // No args and no subs; it is also what an absent command resolves to.
    root.subs.push_back(
        Node{.name = "run",
             .about = "Run the service loop (this is the default when no subcommand is given)"});

    // The code is a required Text option, not a positional; --url is optional.
    root.subs.push_back(Node{
        .name = "enroll",
        .about = "One-time enrollment: exchange a code for an identity, write it, and exit",
        .long_about =
            "One-time enrollment: exchange a code for an identity, write it, and exit.\n"
            "\n"
            "With the service running this hands the code to it, so the agent adopts the new "
            "identity straight away instead of at the next restart. With no service running it "
            "does the work itself and says so - which is what happens during an installation.",
        .args =
            {
                Arg{.id = "code",
                    .kind = Kind::Text,
                    .value_name = "CODE",
                    .help = "The one-time code from the cloud, or the whole connection string "
                            "(UPS1...). With the full string the cloud address comes from the "
                            "string itself and `--url` is ignored",
                    .required = true},
                option("url", Kind::Text, "URL", "Override the cloud base URL for this enrollment"),
            },
    });

    // needs_sub is set, so `service` alone shows its help and fails. The five actions are listed
    // in the same order as ServiceAction, with help added after them.
    root.subs.push_back(Node{
        .name = "service",
        .about = "Manage the OS service (Windows SCM; on Linux use systemd)",
        .subs =
            {
                Node{
                    .name = "install",
                    .about = "Register the service (auto-start) - Windows; needs admin at runtime"},
                Node{.name = "uninstall",
                     .about = "Remove the service registration - Windows; needs admin"},
                Node{.name = "start", .about = "Start the installed service - Windows"},
                Node{.name = "stop", .about = "Stop the running service - Windows"},
                Node{.name = "run",
                     .about =
                         "Run under the service control manager (invoked by the SCM, not by hand)"},
            },
        .needs_sub = true,
    });

    // The json flag is the only option.
    root.subs.push_back(Node{
        .name = "status", .about = "Service and UPS status", .args = {flag("json", kJsonHelp)}});

    // Has actions but no needs_sub, so `shutdown` alone is a valid command that only reports. The
    // json flag belongs to the parent node, which is why its help limits it to that form.
    root.subs.push_back(Node{
        .name = "shutdown",
        .about = "Automatic shutdown on this machine: with no subcommand it shows what is "
                 "happening; \"defer\" or \"ignore\" answers it",
        .args = {flag("json",
                      "Machine-readable output for scripts instead of for a person (only for the "
                      "form with no subcommand, the one that just looks)")},
        .subs =
            {
                Node{.name = "defer", .about = "Postpone the countdown, once only"},
                Node{.name = "ignore",
                     .about = "Do not shut down for THIS power failure (does not disable the "
                              "feature)"},
            },
    });

    // Built as a local and moved into config's subs below. It holds the two declared conflicts,
    // target against add-target and community-stdin against clear-community, each listed on both
    // sides of the pair. The requirement that --add-target comes with --host is only stated in
    // help text, not declared. --set-source offers just usb and snmp, while the global --source
    // takes config's list.
    Node config_set{
        .name = "set",
        .about = "Change the configuration. Every setting left unnamed is left alone",
        .args =
            {
                Arg{.id = "set-source",
                    .kind = Kind::Choice,
                    .value_name = "READER",
                    .help =
                        "Which reader the agent uses: usb or snmp. Switching to or from usb "
                        "takes effect only when the service is restarted, and the agent says so",
                    .values = {{"usb"}, {"snmp"}}},
                Arg{.id = "target",
                    .kind = Kind::U32,
                    .value_name = "INDEX",
                    .help = "Which stored SNMP target the target options apply to, numbered as "
                            "\"ambrix-agent config show\" numbers them. May be omitted when there "
                            "is exactly one",
                    .conflicts = {"add-target"}},
                Arg{.id = "add-target",
                    .kind = Kind::Flag,
                    .help = "Add a new SNMP target instead of changing a stored one. Needs --host",
                    .conflicts = {"target"}},
                option("host", Kind::Text, "HOST", "The address of the SNMP target"),
                option("port", Kind::U16, "PORT",
                       "The UDP port of the SNMP target (161 unless said otherwise)"),
                option("name", Kind::Text, "NAME",
                       "A label for the target. An empty value removes the label"),
                Arg{.id = "community-stdin",
                    .kind = Kind::Flag,
                    .help = "Set the SNMP community of the target, reading it from standard input",
                    .long_help =
                        "Set the SNMP community of the target, reading it from standard input.\n"
                        "\n"
                        "There is no option that takes a community as an argument: one would "
                        "leave the credential in the shell history and in the process list. With "
                        "a terminal this asks for it; otherwise it reads the first line of "
                        "standard input, so `echo gorvin | ambrix-agent config set ...` works in "
                        "a script. Note that a typed community is echoed: what this closes is the "
                        "history and the process list, not somebody reading the screen.",
                    .conflicts = {"clear-community"}},
                Arg{.id = "clear-community",
                    .kind = Kind::Flag,
                    .help = "Delete the stored community of the target. An explicit action: "
                            "leaving a community unnamed keeps it, it never clears it",
                    .conflicts = {"community-stdin"}},
                Arg{.id = "shutdown",
                    .kind = Kind::Choice,
                    .value_name = "ON_OFF",
                    .help = "Turn the automatic shutdown of this machine on or off",
                    .values = {{"on"}, {"off"}}},
                option("mains-device", Kind::Text, "UID",
                       "Which UPS powers this machine, by the device uid \"ambrix-agent status\" "
                       "prints on its \"Device uid\" line. Required before the automatic shutdown "
                       "can be turned on"),
                option("countdown", Kind::U32, "SECONDS",
                       "Seconds of warning before this machine is powered down"),
                option("max-on-battery", Kind::U32, "MINUTES",
                       "Minutes this machine may stay on battery before the countdown starts"),
            },
    };

    // Declares no conflicts: target, host and port combine freely, as the long text describes.
    Node config_test{
        .name = "test-snmp",
        .about = "Query an SNMP target and report what answered. Saves nothing",
        .long_about =
            "Query an SNMP target and report what answered. Saves nothing.\n"
            "\n"
            "With no options it queries the one stored target; \"--target\" picks among several, "
            "and \"--host\" queries an address that is not stored at all. A stored community is "
            "used without being shown: it never leaves the agent, and it is not needed here.\n"
            "\n"
            "A target that does not answer is a RESULT, not a failure of this command: it exits 0 "
            "and says what happened. Only a probe that could not be started at all is an error.",
        .args =
            {
                option("target", Kind::U32, "INDEX",
                       "Which stored SNMP target to query, numbered as \"ambrix-agent config "
                       "show\" numbers them. May be omitted when there is exactly one"),
                option("host", Kind::Text, "HOST",
                       "Query this address instead of the stored one. On its own it queries an "
                       "address the agent does not have at all; with \"--target\" it asks whether "
                       "that target's stored community works at a different address"),
                option("port", Kind::U16, "PORT",
                       "Query this UDP port (161 unless said otherwise, or the stored one)"),
                flag("community-stdin",
                     "Query with a community read from standard input instead of the stored one. "
                     "Nothing is saved either way"),
            },
    };

    // needs_sub is set, so `config` alone shows help and fails. Its subs end up as show, set,
    // test-snmp, then the added help action.
    root.subs.push_back(Node{
        .name = "config",
        .about = "The locally editable configuration: what the agent is set to, and how to change "
                 "it",
        .subs =
            {
                Node{.name = "show",
                     .about = "Show the configuration the agent is running with",
                     .long_about =
                         "Show the configuration the agent is running with.\n"
                         "\n"
                         "Stored secrets are never printed. A community or an SNMPv3 key is "
                         "reported as present or absent and nothing more: this reads the REDACTED "
                         "view, and the request that returns the keys in the clear (GetConfigRaw) "
                         "is deliberately not reachable from here.",
                     .args = {flag("json", kJsonHelp)}},
                std::move(config_set),
                std::move(config_test),
            },
        .needs_sub = true,
    });

    // The short help of --device. Its long_help below repeats this sentence before adding a
    // paragraph, so a change to one must be copied to the other for the two forms to agree.
    constexpr std::string_view kDeviceHelp =
        "Which UPS, by the device uid \"ambrix-agent status\" prints on its \"Device uid\" line. "
        "May be omitted when the agent sees exactly one UPS; with more than one this lists them "
        "rather than guessing";
    // The command is a required positional Choice with twelve values: the six hyphenated names are
    // shown, and six hidden underscore spellings are accepted but never appear in help. The
    // hyphenated names follow the DeviceCommand enumerators in order.
    root.subs.push_back(Node{
        .name = "device",
        .about = "Act on a UPS itself, rather than on the agent that watches it",
        .subs =
            {
                Node{
                    .name = "command",
                    .about = "Send a command to the UPS (the same six the tray offers)",
                    .args =
                        {
                            Arg{.id = "COMMAND",
                                .kind = Kind::Choice,
                                .value_name = "COMMAND",
                                .help = "Which command to send",
                                .values = {{"beeper-enable"},
                                           {"beeper-disable"},
                                           {"beeper-mute"},
                                           {"battery-test-quick"},
                                           {"battery-test-deep"},
                                           {"battery-test-cancel"},
                                           {"beeper_enable", {}, true},
                                           {"beeper_disable", {}, true},
                                           {"beeper_mute", {}, true},
                                           {"battery_test_quick", {}, true},
                                           {"battery_test_deep", {}, true},
                                           {"battery_test_cancel", {}, true}},
                                .required = true,
                                .positional = true},
                            Arg{.id = "device",
                                .kind = Kind::Text,
                                .value_name = "UID",
                                .help = kDeviceHelp,
                                .long_help =
                                    "Which UPS, by the device uid \"ambrix-agent status\" prints "
                                    "on its \"Device uid\" line. May be omitted when the agent "
                                    "sees exactly one UPS; with more than one this lists them "
                                    "rather than guessing.\n"
                                    "\n"
                                    "A model name is not accepted, and that is deliberate: two UPS "
                                    "units of the same model report the same name, so a command "
                                    "line naming one would have no way of saying which - and this "
                                    "is the argument that decides which piece of equipment gets "
                                    "acted on."},
                            flag("yes",
                                 "Confirm a battery test. A battery test transfers the load onto "
                                 "the battery: if this UPS powers equipment that matters - "
                                 "including the machine you are typing on - a battery that fails "
                                 "during the test takes it down"),
                        },
                },
            },
        .needs_sub = true,
    });

    // The json help here also describes the output shape: one object per line, as each event
    // arrives.
    root.subs.push_back(Node{
        .name = "watch",
        .about = "Follow what the agent sees, live, until you stop it with Ctrl-C",
        .long_about =
            "Follow what the agent sees, live, until you stop it with Ctrl-C.\n"
            "\n"
            "Prints one line per event: measurements as they are read, transitions (on battery, "
            "back on mains, fault), and an automatic shutdown while it counts down. If the service "
            "goes away this says so and reconnects; if there is no service to begin with it exits "
            "like every other command.",
        .args = {flag("json",
                      "Machine-readable output for scripts instead of for a person: one JSON "
                      "object per line, written as each event arrives")},
    });

    // Must run after every sub is in place; a node added afterwards would get no help action.
    add_help_nodes(root);
    return root;
}

}  // namespace

// A function-local static, so the tree is built once, on the first call, with initialization
// guarded by the language even when several threads call at once. The returned reference stays
// valid until the program ends.
const Node& root() {
    static const Node node = build();
    return node;
}

}  // namespace ambrix_agent::cli::model
