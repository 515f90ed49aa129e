#include "cli/cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <memory>

#include <CLI/CLI.hpp>

#include "ambrix_core/files.hpp"
#include "ambrix_core/text.hpp"
#include "ambrix_ipc/version.hpp"
#include "cli/model.hpp"

namespace ambrix_agent::cli {

namespace {

using model::Arg;
using model::Kind;
using model::Node;

constexpr std::string_view kProgram = "ambrix-agent";

// The parser built from the model, with the way back from its pieces to the
// model's.
struct Parser {
    std::unique_ptr<CLI::App> app;
    std::map<const Arg*, CLI::Option*> options;
    std::map<const CLI::App*, const Node*> nodes;
};

std::string option_name(const Arg& arg) {
    if (arg.positional) return std::string(arg.id);
    std::string name;
    if (arg.short_name) name = std::string("-") + arg.short_name + ",";
    return name + "--" + std::string(arg.id);
}

void build_node(CLI::App& app, const Node& node, Parser& p) {
    p.nodes[&app] = &node;
    std::map<std::string_view, CLI::Option*> by_id;
    for (const auto& arg : node.args) {
        CLI::Option* opt = nullptr;
        const auto name = option_name(arg);
        const std::string help(arg.help);
        switch (arg.kind) {
            case Kind::Flag:
                opt = app.add_flag(name, help);
                opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
                break;
            case Kind::Count:
                opt = app.add_flag(name, help);
                opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
                break;
            case Kind::Names:
                opt = app.add_option(name)->description(help);
                opt->expected(0, CLI::detail::expected_max_vector_size);
                opt->allow_extra_args(true);  // a positional with no minimum takes values only so
                opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
                break;
            default:
                opt = app.add_option(name)->description(help);
                opt->expected(1);
                opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
                break;
        }
        if (arg.required) opt->required();
        p.options[&arg] = opt;
        by_id[arg.id] = opt;
    }
    for (const auto& arg : node.args) {
        for (auto other : arg.conflicts) by_id.at(arg.id)->excludes(by_id.at(other));
    }
    if (!node.subs.empty()) app.require_subcommand(0, 1);
    for (const auto& sub : node.subs) {
        auto* child = app.add_subcommand(std::string(sub.name), std::string(sub.about));
        build_node(*child, sub, p);
    }
}

Parser build_parser(std::string_view bin) {
    Parser p;
    const auto& root = model::root();
    p.app = std::make_unique<CLI::App>(std::string(root.about), std::string(bin));
    auto& app = *p.app;
    // Set before the subcommands are added: they inherit these.
    app.set_help_flag("-h", "Print help (see more with '--help')");
    app.set_help_all_flag("--help", "Print help (see a summary with '-h')");
    app.fallthrough(true);  // global options after the subcommand reach the root
    app.set_version_flag("-V,--version",
                         std::string(kProgram) + " " + std::string(ambrix_ipc::kAgentVersion),
                         "Print version");
    build_node(app, root, p);
    return p;
}

// The selected commands below the root, in order.
std::vector<const CLI::App*> selected_chain(const CLI::App& root) {
    std::vector<const CLI::App*> chain;
    const CLI::App* at = &root;
    for (;;) {
        auto subs = at->get_subcommands();
        if (subs.empty()) break;
        at = subs.front();
        chain.push_back(at);
    }
    return chain;
}

std::vector<std::string_view> path_of(const Parser& p, const std::vector<const CLI::App*>& chain) {
    std::vector<std::string_view> path;
    for (const auto* app : chain) path.push_back(p.nodes.at(app)->name);
    return path;
}

std::string usage_line(std::span<const std::string_view> path, std::string_view bin) {
    const auto help = render_help(path, false, bin);
    const auto start = help.find("Usage: ");
    if (start == std::string::npos) return {};
    return help.substr(start, help.find('\n', start) - start);
}

ParseError usage_error(std::string message, std::span<const std::string_view> path,
                       std::string_view bin) {
    std::string text = "error: " + ambrix_core::text::utf8_lossy(message) + "\n\n";
    text += usage_line(path, bin);
    text += "\n\nFor more information, try '--help'.\n";
    return ParseError{ParseError::Kind::Error, std::move(text)};
}

std::string display_name(const Arg& arg) {
    if (arg.positional) return "<" + std::string(arg.value_name) + ">";
    std::string name = "--" + std::string(arg.id);
    if (arg.takes_value()) name += " <" + std::string(arg.value_name) + ">";
    return name;
}

template <class T>
std::optional<T> parse_decimal(std::string_view s) {
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    T value{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Reads the typed values of one command's options.
class Values {
  public:
    Values(const Parser& p, const Node& node) : p_(p), node_(node) {}

    const std::string& error() const { return error_; }
    bool failed() const { return !error_.empty(); }

    bool flag(std::string_view id) { return option(id)->count() > 0; }

    std::size_t count(std::string_view id) { return option(id)->count(); }

    std::vector<std::string> names(std::string_view id) { return option(id)->results(); }

    std::optional<std::string> raw(std::string_view id) {
        auto* opt = option(id);
        if (opt->count() == 0 || opt->results().empty()) return std::nullopt;
        return opt->results().front();
    }

    std::optional<std::string> text(std::string_view id) {
        auto v = raw(id);
        if (v && !ambrix_core::text::is_valid_utf8(*v)) {
            fail("invalid UTF-8 was detected in the value of '" + display_name(arg(id)) + "'");
            return std::nullopt;
        }
        return v;
    }

    // The index of the value in the list of the option's values.
    std::optional<std::size_t> choice(std::string_view id) {
        auto v = raw(id);
        if (!v) return std::nullopt;
        const auto& a = arg(id);
        for (std::size_t i = 0; i < a.values.size(); ++i) {
            if (a.values[i].name == *v) return i;
        }
        std::string shown;
        for (const auto& value : a.values) {
            if (value.hidden) continue;
            if (!shown.empty()) shown += ", ";
            shown += value.name;
        }
        fail("invalid value '" + *v + "' for '" + display_name(a) +
             "'\n  [possible values: " + shown + "]");
        return std::nullopt;
    }

    template <class T>
    std::optional<T> number(std::string_view id) {
        auto v = raw(id);
        if (!v) return std::nullopt;
        if (auto n = parse_decimal<T>(*v)) return n;
        fail("invalid value '" + *v + "' for '" + display_name(arg(id)) +
             "': a whole number from 0 to " + std::to_string(std::numeric_limits<T>::max()) +
             " is expected");
        return std::nullopt;
    }

  private:
    const Arg& arg(std::string_view id) const {
        for (const auto& a : node_.args) {
            if (a.id == id) return a;
        }
        std::abort();  // the model names every option read here
    }
    CLI::Option* option(std::string_view id) const { return p_.options.at(&arg(id)); }
    void fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
    }

    const Parser& p_;
    const Node& node_;
    std::string error_;
};

const Node& child(const Node& node, std::string_view name) {
    for (const auto& sub : node.subs) {
        if (sub.name == name) return sub;
    }
    std::abort();
}

ConfigSetArgs config_set_args(Values& v) {
    ConfigSetArgs a;
    if (auto i = v.choice("set-source")) a.set_source = *i == 0 ? SourceArg::Usb : SourceArg::Snmp;
    a.target = v.number<std::uint32_t>("target");
    a.add_target = v.flag("add-target");
    a.host = v.text("host");
    a.port = v.number<std::uint16_t>("port");
    a.name = v.text("name");
    a.community_stdin = v.flag("community-stdin");
    a.clear_community = v.flag("clear-community");
    if (auto i = v.choice("shutdown")) a.shutdown = *i == 0 ? OnOff::On : OnOff::Off;
    a.mains_device = v.text("mains-device");
    a.countdown = v.number<std::uint32_t>("countdown");
    a.max_on_battery = v.number<std::uint32_t>("max-on-battery");
    return a;
}

TestSnmpArgs test_snmp_args(Values& v) {
    TestSnmpArgs a;
    a.target = v.number<std::uint32_t>("target");
    a.host = v.text("host");
    a.port = v.number<std::uint16_t>("port");
    a.community_stdin = v.flag("community-stdin");
    return a;
}

// The command of a parse whose chain names no help action and no command
// that lacks its action. `error` is set for a value that does not fit.
std::optional<Command> command_of(const Parser& p, const std::vector<std::string_view>& path,
                                  std::string& error) {
    if (path.empty()) return std::nullopt;
    const auto& root = model::root();
    const Node& top = child(root, path[0]);
    Values v(p, top);
    std::optional<Command> out;
    const std::string_view name = path[0];
    if (name == "run") {
        out = command::Run{};
    } else if (name == "enroll") {
        auto code = v.text("code");
        out = command::Enroll{code.value_or(""), v.text("url")};
    } else if (name == "service") {
        static constexpr std::pair<std::string_view, ServiceAction> kActions[] = {
            {"install", ServiceAction::Install},
            {"uninstall", ServiceAction::Uninstall},
            {"start", ServiceAction::Start},
            {"stop", ServiceAction::Stop},
            {"run", ServiceAction::Run}};
        for (const auto& [n, action] : kActions) {
            if (path[1] == n) out = command::Service{action};
        }
    } else if (name == "status") {
        out = command::Status{v.flag("json")};
    } else if (name == "shutdown") {
        command::Shutdown s{v.flag("json"), std::nullopt};
        if (path.size() > 1)
            s.action = path[1] == "defer" ? ShutdownAction::Defer : ShutdownAction::Ignore;
        out = s;
    } else if (name == "config") {
        const Node& action = child(top, path[1]);
        Values av(p, action);
        if (path[1] == "show") {
            out = command::Config{config_action::Show{av.flag("json")}};
        } else if (path[1] == "set") {
            out = command::Config{config_action::Set{config_set_args(av)}};
        } else {
            out = command::Config{config_action::TestSnmp{test_snmp_args(av)}};
        }
        if (av.failed()) error = av.error();
    } else if (name == "device") {
        Values av(p, child(top, path[1]));
        DeviceCommandArgs a;
        if (auto i = av.choice("COMMAND")) {
            a.command = static_cast<DeviceCommand>(*i % 6 + 1);
        }
        a.device = av.text("device");
        a.yes = av.flag("yes");
        out = command::Device{device_action::Command{a}};
        if (av.failed()) error = av.error();
    } else if (name == "watch") {
        out = command::Watch{v.flag("json")};
    }
    if (v.failed() && error.empty()) error = v.error();
    return out;
}

// What CLI11 gets wrong for this model, found before it parses: it takes a
// flag's "--flag=value" as the flag (so "--yes=no" would confirm), reads
// "--opt=" as "--opt" taking the next argument, and lets the root's version
// flag through after a subcommand, even after "--" (a command with no
// positional left hands the words after it back to the command above, which
// reads them as options). The arguments come back with "--opt=" split into
// "--opt" and an empty value; `error` is the first misuse.
struct Prescan {
    std::vector<std::string> args;
    std::optional<std::string> error;
};

// Reads the arguments as the parser will: with the options of the commands
// selected so far (an option a command lacks falls through to the one above,
// up to the root), and a cluster of short flags one flag at a time, whatever
// follows a flag being read as a word of its own ("-v-version" is "-v" and
// "--version").
class Prescanner {
  public:
    Prescan run(std::vector<std::string> args) && {
        for (auto& arg : args) {
            if (value_next_) {
                value_next_ = false;
                out_.args.push_back(std::move(arg));
            } else if (after_mark_) {
                check_after_mark(arg);
                out_.args.push_back(std::move(arg));
            } else {
                // Whatever the parser makes of the rest, a V in a cluster
                // after a command word is no flag of the command's.
                if (past_word_ && holds_v(arg)) refuse("-V");
                for (auto& word : words_of(std::move(arg))) take(std::move(word));
            }
        }
        return std::move(out_);
    }

  private:
    static bool valid_first(char c) { return c != '-' && c != '!' && c != ' ' && c != '\n'; }
    static bool is_long(std::string_view arg) {
        return arg.size() > 2 && arg.starts_with("--") && valid_first(arg[2]);
    }
    // A leading digit makes a word a value (no option has a digit for its name).
    static bool is_short(std::string_view arg) {
        return arg.size() > 1 && arg[0] == '-' && valid_first(arg[1]) &&
               !(arg[1] >= '0' && arg[1] <= '9');
    }

    static bool holds_v(std::string_view arg) {
        return arg.size() > 1 && arg[0] == '-' && arg[1] != '-' &&
               arg.find('V') != std::string_view::npos;
    }

    const Arg* option(std::string_view name) const {
        for (const Node* node : chain_) {
            for (const auto& arg : node->args) {
                if (!arg.positional && arg.id == name) return &arg;
            }
        }
        return nullptr;
    }
    // A flag of any command: given a value it is refused wherever it stands.
    static bool is_flag(std::string_view name) {
        if (name == "help" || name == "version") return true;
        std::vector<const Node*> todo{&model::root()};
        while (!todo.empty()) {
            const Node* node = todo.back();
            todo.pop_back();
            for (const auto& arg : node->args) {
                if (!arg.positional && !arg.takes_value() && arg.id == name) return true;
            }
            for (const auto& sub : node->subs) todo.push_back(&sub);
        }
        return false;
    }
    bool takes_value(std::string_view name) const {
        const Arg* arg = option(name);
        return arg != nullptr && arg->takes_value();
    }
    bool is_short_flag(char c) const {
        if (c == 'h' || c == 'V') return true;
        for (const Node* node : chain_) {
            for (const auto& arg : node->args) {
                if (arg.short_name == c && !arg.takes_value()) return true;
            }
        }
        return false;
    }
    const Node* sub_named(std::string_view name) const {
        for (const auto& sub : chain_.back()->subs) {
            if (sub.name == name) return &sub;
        }
        return nullptr;
    }

    // The words the parser reads in one argument: "-vVx" is "-v", "-V", "-x".
    // A cluster stops at a letter that is no flag: the parser refuses the rest
    // as it stands.
    std::vector<std::string> words_of(std::string arg) const {
        std::vector<std::string> words;
        while (arg.size() > 2 && is_short(arg) && is_short_flag(arg[1])) {
            words.push_back(arg.substr(0, 2));
            arg.erase(1, 1);
        }
        words.push_back(std::move(arg));
        return words;
    }

    void fail(std::string message) {
        if (!out_.error) out_.error = std::move(message);
    }
    void refuse(const std::string& arg) { fail("The following argument was not expected: " + arg); }

    // One word, read before any "--".
    void take(std::string arg) {
        if (arg == "--") {
            after_mark_ = true;
        } else if (is_long(arg)) {
            const auto eq = arg.find('=');
            const std::string name = arg.substr(2, eq - 2);
            if (eq == std::string::npos) {
                if (name == "version" && past_word_) refuse(arg);
                value_next_ = takes_value(name);
            } else if (is_flag(name)) {
                fail("unexpected value '" + arg.substr(eq + 1) + "' for '--" + name +
                     "' found; no more were expected");
                out_.args.push_back("--" + name);
                return;
            } else if (takes_value(name) && eq + 1 == arg.size()) {
                out_.args.push_back("--" + name);
                out_.args.emplace_back();
                return;
            }
        } else if (is_short(arg)) {
            if (arg == "-V" && past_word_) refuse(arg);
        } else if (!arg.starts_with('-') || arg == "-") {
            past_word_ = true;
            if (const Node* sub = sub_named(arg)) chain_.push_back(sub);
        }
        out_.args.push_back(std::move(arg));
    }

    // Nothing after "--" is an option, though the parser may still read the
    // word as one: the version flag, or a flag given a value.
    void check_after_mark(const std::string& arg) {
        if (holds_v(arg)) {
            refuse(arg);
            return;
        }
        for (const auto& word : words_of(arg)) {
            const auto eq = word.find('=');
            const bool flag_value =
                is_long(word) && eq != std::string::npos && is_flag(word.substr(2, eq - 2));
            if (word == "-V" || word == "--version" || flag_value) {
                refuse(arg);
                return;
            }
        }
    }

    std::vector<const Node*> chain_{&model::root()};
    bool value_next_ = false;
    // A command word (or a stray one) has been read: the version flag is the
    // root's alone, before any.
    bool past_word_ = false;
    bool after_mark_ = false;
    Prescan out_;
};

Prescan prescan(std::vector<std::string> args) {
    return Prescanner{}.run(std::move(args));
}

std::string bin_name(const char* argv0) {
    if (argv0 == nullptr || *argv0 == '\0') return std::string(kProgram);
    std::string_view s(argv0);
    if (auto slash = s.rfind('/'); slash != std::string_view::npos) s.remove_prefix(slash + 1);
    return s.empty() ? std::string(kProgram) : ambrix_core::text::utf8_lossy(s);
}

std::expected<Cli, ParseError> parse(std::string bin, std::vector<std::string> args) {
    Parser p;
    try {
        p = build_parser(bin);
    } catch (const std::exception& e) {
        return std::unexpected(
            ParseError{ParseError::Kind::Error, std::string("error: ") + e.what() + "\n"});
    }
    auto& app = *p.app;
    auto scanned = prescan(std::move(args));
    args = std::move(scanned.args);
    std::reverse(args.begin(), args.end());
    // A misuse found by the scan is reported before anything the parser says,
    // help and the version included, under the usage of the command reached.
    std::optional<ParseError> refusal;
    try {
        app.parse(args);
    } catch (const CLI::CallForHelp&) {
        const auto path = path_of(p, selected_chain(app));
        refusal = ParseError{ParseError::Kind::Help, render_help(path, false, bin)};
    } catch (const CLI::CallForAllHelp&) {
        const auto path = path_of(p, selected_chain(app));
        refusal = ParseError{ParseError::Kind::Help, render_help(path, true, bin)};
    } catch (const CLI::CallForVersion& e) {
        refusal = ParseError{ParseError::Kind::Version, std::string(e.what()) + "\n"};
    } catch (const CLI::ParseError& e) {
        const auto path = path_of(p, selected_chain(app));
        refusal = usage_error(e.what(), path, bin);
    } catch (const std::exception& e) {
        refusal = usage_error(e.what(), {}, bin);
    }
    if (scanned.error) {
        const auto path = path_of(p, selected_chain(app));
        return std::unexpected(usage_error(*scanned.error, path, bin));
    }
    if (refusal) return std::unexpected(std::move(*refusal));

    const auto chain = selected_chain(app);
    auto path = path_of(p, chain);

    // "help [COMMAND]...": the long help of the named command.
    if (!path.empty() && path.back() == "help") {
        std::vector<std::string_view> target(path.begin(), path.end() - 1);
        const auto names = chain.back()->get_option("COMMAND")->results();
        for (const auto& n : names) target.push_back(n);
        auto help = render_help(target, true, bin);
        if (help.empty()) {
            std::vector<std::string_view> base(path.begin(), path.end() - 1);
            std::string unknown = names.empty() ? std::string() : names.back();
            for (std::size_t i = 0; i < names.size(); ++i) {
                std::vector<std::string_view> probe = base;
                for (std::size_t j = 0; j <= i; ++j) probe.push_back(names[j]);
                if (render_help(probe, false, bin).empty()) {
                    unknown = names[i];
                    break;
                }
            }
            return std::unexpected(
                usage_error("unrecognized subcommand '" + unknown + "'", path, bin));
        }
        return std::unexpected(ParseError{ParseError::Kind::Help, std::move(help)});
    }

    // A command that needs an action and got none shows its help, as a failure.
    const Node* deepest = chain.empty() ? &model::root() : p.nodes.at(chain.back());
    if (deepest->needs_sub) {
        return std::unexpected(ParseError{ParseError::Kind::Error, render_help(path, false, bin)});
    }

    Cli cli;
    Values globals(p, model::root());
    if (auto c = globals.raw("config")) cli.config = std::filesystem::path(*c);
    if (auto i = globals.choice("source")) cli.source = config::kSourceKindCliValues[*i].kind;
    cli.verbose = static_cast<std::uint8_t>(std::min<std::size_t>(globals.count("verbose"), 255));
    if (globals.failed()) return std::unexpected(usage_error(globals.error(), path, bin));

    std::string error;
    cli.command = command_of(p, path, error);
    if (!error.empty()) return std::unexpected(usage_error(error, path, bin));
    return cli;
}

}  // namespace

bool ParseError::print() const {
    if (kind == Kind::Error) {
        (void)ambrix_core::files::write_all(STDERR_FILENO, text);
        return true;
    }
    auto written = ambrix_core::files::write_all(STDOUT_FILENO, text);
    if (!written) errno = written.error().os_error() != 0 ? written.error().os_error() : EIO;
    return written.has_value();
}

std::expected<Cli, ParseError> Cli::try_parse(int argc, const char* const* argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return parse(bin_name(argc > 0 ? argv[0] : nullptr), std::move(args));
}

std::expected<Cli, ParseError> Cli::try_parse_from(std::span<const std::string> args) {
    if (args.empty()) return parse(std::string(kProgram), {});
    return parse(bin_name(args[0].c_str()), std::vector<std::string>(args.begin() + 1, args.end()));
}

Cli::Resolved Cli::command_or_default() const {
    return Resolved{config, source, verbose, command.value_or(Command{command::Run{}})};
}

std::string_view device_command_name(DeviceCommand command) {
    switch (command) {
        case DeviceCommand::BeeperEnable:
            return "beeper-enable";
        case DeviceCommand::BeeperDisable:
            return "beeper-disable";
        case DeviceCommand::BeeperMute:
            return "beeper-mute";
        case DeviceCommand::BatteryTestQuick:
            return "battery-test-quick";
        case DeviceCommand::BatteryTestDeep:
            return "battery-test-deep";
        case DeviceCommand::BatteryTestCancel:
            return "battery-test-cancel";
    }
    return "unknown";
}

}  // namespace ambrix_agent::cli
