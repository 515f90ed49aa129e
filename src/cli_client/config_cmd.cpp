/*
 * Carries out the three config actions against the agent. "show" fetches the agent's ConfigView
 * and prints it as text or JSON. "set" turns the parsed options into a ConfigPatch laid over that
 * view and sends it as SetConfig. "test-snmp" builds one SNMP target from the view and the options
 * and asks the agent to probe it. Requests go through a RequestFn and the community comes from a
 * CommunityReader: the plain entry points take these from oneshot_request and ask_for_community,
 * while the _with variants accept them as parameters. Set and test-snmp build their patch twice,
 * first with the community kept and then with the one read, so option errors are reported before
 * standard input is read.
 */
#include "cli_client/config_cmd.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "ambrix_core/text.hpp"
#include "ambrix_ipc/form.hpp"
#include "cli_client/output.hpp"
#include "cli_client/render.hpp"

namespace ambrix_agent::cli_client::config_cmd {

namespace {

using ambrix_core::text::trim;

// A community is a short secret; a longer line is not one.
constexpr std::size_t kMaxCommunityBytes = 65536;
// The port used for an added target or a direct probe when --port is not given.
constexpr std::uint16_t kDefaultPort = 161;

// A string of only whitespace counts as blank.
bool blank(std::string_view s) {
    return trim(s).empty();
}

}  // namespace

// Show and Set are checked for first; whatever remains is taken to be TestSnmp.
boost::asio::awaitable<CliOutcome> config_command(cli::ConfigAction action) {
    if (auto* show = std::get_if<cli::config_action::Show>(&action)) {
        co_return co_await config_show(show->json);
    }
    if (auto* set = std::get_if<cli::config_action::Set>(&action)) {
        co_return co_await config_set(std::move(set->args));
    }
    auto& test = std::get<cli::config_action::TestSnmp>(action);
    auto request = oneshot_request();
    CommunityReader reader = ask_for_community;
    co_return co_await config_test_snmp_with(std::move(request), std::move(test.args),
                                             std::move(reader));
}

// Sends GetConfigView. A transport error becomes an outcome through outcome_from, and any answer
// that is not a ConfigView becomes an outcome naming GetConfigView.
boost::asio::awaitable<OrOutcome<ConfigView>> fetch_view(const RequestFn& request) {
    const message::Request req = message::GetConfigView{};
    auto answer = co_await request(req);
    if (!answer) co_return std::unexpected(outcome_from(std::move(answer.error())));
    if (auto* view = std::get_if<ConfigView>(&*answer)) co_return std::move(*view);
    co_return std::unexpected(unexpected_answer_named("GetConfigView", *answer));
}

boost::asio::awaitable<CliOutcome> config_show(bool json) {
    auto request = oneshot_request();
    co_return co_await config_show_with(std::move(request), json);
}

// A fetch failure is returned unchanged. The JSON rendering gets a trailing newline added; the
// text rendering is printed as it comes.
boost::asio::awaitable<CliOutcome> config_show_with(RequestFn request, bool json) {
    auto view = co_await fetch_view(request);
    if (!view) co_return std::move(view.error());
    if (json) {
        output::out(render::render_config_json(*view) + "\n");
    } else {
        output::out(render::render_config(*view));
    }
    co_return CliOutcome::success();
}

boost::asio::awaitable<CliOutcome> config_set(cli::ConfigSetArgs args) {
    auto request = oneshot_request();
    CommunityReader reader = ask_for_community;
    co_return co_await config_set_with(std::move(request), std::move(args), std::move(reader));
}

boost::asio::awaitable<CliOutcome> config_set_with(RequestFn request, cli::ConfigSetArgs args,
                                                   CommunityReader read_community) {
    // An all-default ConfigSetArgs means no option was given, so the command fails before the
    // agent is contacted.
    if (args == cli::ConfigSetArgs{}) {
        co_return CliOutcome::failure(
            "Nothing to change: name at least one setting. \"ambrix-agent config set --help\" "
            "lists them, and \"ambrix-agent config show\" shows what is stored now.");
    }
    auto view = co_await fetch_view(request);
    if (!view) co_return std::move(view.error());

    // Every wrong option is reported before standard input is touched.
    auto trial = patch_from_args(*view, args, ipc_config::Keep{});
    // The trial uses Keep as the community, so it runs without reading standard input.
    if (!trial) co_return CliOutcome::failure(std::move(trial.error()));
    // Nor is a change that would not fit in one request: the endpoint reads no longer line.
    const message::Request trial_req = message::SetConfig{std::move(*trial)};
    // If request_line_length returns no value, the size check is skipped and the request is tried
    // anyway.
    if (auto n = oneshot::request_line_length(trial_req);
        n && *n > ambrix_ipc::transport::kMaxLineLength) {
        co_return CliOutcome::failure(change_too_large_text(*n));
    }
    SecretPatch community = ipc_config::Keep{};
    // clear_community is checked first. The parser already refuses it together with
    // --community-stdin.
    if (args.clear_community) {
        community = ipc_config::Clear{};
    } else if (args.community_stdin) {
        auto read = read_community();
        if (!read) co_return CliOutcome::failure(std::move(read.error()));
        community = ipc_config::Set{std::move(*read)};
    }
    // The real patch repeats the trial with the community actually read, which can only change the
    // community fields.
    auto patch = patch_from_args(*view, args, community);
    if (!patch) co_return CliOutcome::failure(std::move(patch.error()));

    const message::Request req = message::SetConfig{std::move(*patch)};
    auto answer = co_await request(req);
    if (!answer) {
        // The community read since the trial run can still make it too long.
        if (const auto* large = std::get_if<oneshot::TooLarge>(&answer.error())) {
            co_return CliOutcome::failure(change_too_large_text(large->bytes));
        }
        co_return outcome_from(std::move(answer.error()));
    }
    // Both Ok and OkWithWarning print "Configuration saved."; the warning variant also turns its
    // message into a warning outcome.
    if (std::holds_alternative<message::Ok>(*answer)) {
        output::out("Configuration saved.\n");
        co_return CliOutcome::success();
    }
    if (auto* warned = std::get_if<message::OkWithWarning>(&*answer)) {
        output::out("Configuration saved.\n");
        co_return CliOutcome::warning(std::move(warned->message));
    }
    co_return unexpected_answer_named("SetConfig", *answer);
}

// The patch carries the view's based_on. Only the parts named by the options are set; any other
// option leaves a part unset. Every source other than Usb maps to Snmp, and the parser refuses
// mock before this point.
std::expected<ConfigPatch, std::string> patch_from_args(const ConfigView& view,
                                                        const cli::ConfigSetArgs& args,
                                                        const SecretPatch& community) {
    ConfigPatch patch;
    patch.based_on = view.based_on;
    if (args.set_source) {
        patch.source = *args.set_source == cli::SourceArg::Usb ? ipc_config::SourceChoice::Usb
                                                               : ipc_config::SourceChoice::Snmp;
    }

    // Any SNMP option sends the whole target list. Each stored target is copied unchanged, and
    // then one is either appended or edited in place.
    const bool target_option = args.target || args.add_target || args.host || args.port ||
                               args.name || args.community_stdin || args.clear_community;
    if (target_option) {
        std::vector<SnmpTargetPatch> targets;
        for (std::size_t i = 0; i < view.snmp_targets.size(); ++i) {
            targets.push_back(
                unchanged_target(static_cast<std::uint32_t>(i), view.snmp_targets[i]));
        }
        if (args.add_target) {
            // An added target needs a non-blank host, which is trimmed. It gets port 161 unless
            // --port is given, and SNMP v2c. A blank name leaves it unnamed.
            if (!args.host || blank(*args.host)) {
                return std::unexpected(std::string(
                    "\"--add-target\" needs \"--host <HOST>\": a target with no address is not "
                    "one the agent could query."));
            }
            SnmpTargetPatch added;
            added.host = std::string(trim(*args.host));
            added.port = args.port.value_or(kDefaultPort);
            added.version = ipc_config::SnmpVersionChoice::V2c;
            if (args.name && !blank(*args.name)) added.name = *args.name;
            added.community = community;
            targets.push_back(std::move(added));
        } else {
            // The target to edit comes from --target, or is the only one there is; see
            // selected_index.
            auto index = selected_index(targets.size(), args.target,
                                        "Add one with \"--add-target --host <HOST>\".");
            if (!index) return std::unexpected(std::move(index.error()));
            auto& entry = targets[*index];
            // A blank host is refused. A name is trimmed, and a blank one clears the stored name.
            // community is always assigned, but it is Keep unless a community flag was given.
            if (args.host) {
                if (blank(*args.host)) {
                    return std::unexpected(std::string("\"--host\" cannot be empty."));
                }
                entry.host = std::string(trim(*args.host));
            }
            if (args.port) entry.port = *args.port;
            if (args.name) {
                const auto name = trim(*args.name);
                entry.name = name.empty() ? std::nullopt : std::optional(std::string(name));
            }
            entry.community = community;
        }
        patch.snmp_targets = std::move(targets);
    }

    // The shutdown section is sent whole, with unnamed fields copied from the view. For example,
    // with only --countdown 300, enabled, mains device and max-on-battery stay as stored and the
    // countdown becomes 300. A blank mains device leaves the field unset.
    if (args.shutdown || args.mains_device || args.countdown || args.max_on_battery) {
        const auto current = ambrix_ipc::form::view_shutdown(view);
        ipc_config::ShutdownPatch sd;
        sd.enabled = args.shutdown ? *args.shutdown == cli::OnOff::On : current.enabled;
        const auto& mains = args.mains_device ? args.mains_device : current.mains_device_id;
        if (mains && !blank(*mains)) sd.mains_device_id = *mains;
        sd.max_on_battery_min = args.max_on_battery.value_or(current.max_on_battery_min);
        sd.countdown_s = args.countdown.value_or(current.countdown_s);
        patch.shutdown = std::move(sd);
    }
    return patch;
}

// Copies the stored target's plain fields and sets each secret (community, v3 auth and priv keys)
// to Keep. from records the target's stored index.
SnmpTargetPatch unchanged_target(std::uint32_t index, const SnmpTargetView& stored) {
    SnmpTargetPatch t;
    t.from = index;
    t.host = stored.host;
    t.port = stored.port;
    t.version = stored.version;
    t.name = stored.name;
    t.community = ipc_config::Keep{};
    if (stored.v3) {
        ipc_config::SnmpV3Patch v3;
        v3.user = stored.v3->user;
        v3.security_level = stored.v3->security_level;
        v3.auth_proto = stored.v3->auth_proto;
        v3.auth_key = ipc_config::Keep{};
        v3.priv_proto = stored.v3->priv_proto;
        v3.priv_key = ipc_config::Keep{};
        t.v3 = std::move(v3);
    }
    return t;
}

// With count 3: target 1 gives 1, and target 5 gives "numbered 0 to 2". With count 0 the hint is
// appended. With no target, count 1 gives 0, and count 2 asks for --target.
std::expected<std::uint32_t, std::string> selected_index(std::size_t count,
                                                         std::optional<std::uint32_t> target,
                                                         std::string_view hint) {
    if (target && *target < count) return *target;
    if (count == 0) return std::unexpected(fmt::format("The agent has no SNMP target. {}", hint));
    if (target) {
        return std::unexpected(fmt::format(
            "There is no SNMP target {}: the agent has {}, numbered 0 to {}. \"ambrix-agent config "
            "show\" lists them.",
            *target, count, count - 1));
    }
    if (count == 1) return 0u;
    return std::unexpected(
        fmt::format("The agent has {} SNMP targets, so say which one with \"--target <INDEX>\". "
                    "\"ambrix-agent config show\" numbers them.",
                    count));
}

// A host without --target probes that address directly, as v2c on port 161 unless --port is given.
// Otherwise the chosen stored target is used, with host and port overridden where given. In both
// cases the community is replaced by the argument passed in.
std::expected<SnmpTargetPatch, std::string> probe_target_from_args(const ConfigView& view,
                                                                   const cli::TestSnmpArgs& args,
                                                                   const SecretPatch& community) {
    std::optional<std::string> host;
    if (args.host) {
        if (blank(*args.host)) return std::unexpected(std::string("\"--host\" cannot be empty."));
        host = std::string(trim(*args.host));
    }
    if (host && !args.target) {
        SnmpTargetPatch t;
        t.host = std::move(*host);
        t.port = args.port.value_or(kDefaultPort);
        t.version = ipc_config::SnmpVersionChoice::V2c;
        t.community = community;
        return t;
    }
    auto index = selected_index(view.snmp_targets.size(), args.target,
                                "Query an address directly with \"--host <HOST>\".");
    if (!index) return std::unexpected(std::move(index.error()));
    auto t = unchanged_target(*index, view.snmp_targets[*index]);
    if (host) t.host = std::move(*host);
    if (args.port) t.port = *args.port;
    t.community = community;
    return t;
}

boost::asio::awaitable<CliOutcome> config_test_snmp_with(RequestFn request, cli::TestSnmpArgs args,
                                                         CommunityReader read_community) {
    auto view = co_await fetch_view(request);
    if (!view) co_return std::move(view.error());
    // A trial with Keep reports option errors before the community is read, as config_set_with
    // does.
    if (auto trial = probe_target_from_args(*view, args, ipc_config::Keep{}); !trial) {
        co_return CliOutcome::failure(std::move(trial.error()));
    }
    SecretPatch community = ipc_config::Keep{};
    if (args.community_stdin) {
        auto read = read_community();
        if (!read) co_return CliOutcome::failure(std::move(read.error()));
        community = ipc_config::Set{std::move(*read)};
    }
    auto target = probe_target_from_args(*view, args, community);
    if (!target) co_return CliOutcome::failure(std::move(target.error()));
    // Host and port are copied before the target is moved into the request, because the verdict
    // message needs them.
    const auto host = target->host;
    const auto port = target->port;

    const message::Request req = message::TestSnmpTarget{std::move(*target), view->based_on};
    auto answer = co_await request(req);
    if (!answer) co_return outcome_from(std::move(answer.error()));
    auto* probe = std::get_if<SnmpProbeResult>(&*answer);
    if (probe == nullptr) co_return unexpected_answer_named("TestSnmpTarget", *answer);
    auto verdict = probe_verdict(*probe, host, port);
    if (auto* text = std::get_if<std::string>(&verdict)) {
        output::out(*text + "\n");
        co_return CliOutcome::success();
    }
    co_return std::get<CliOutcome>(std::move(verdict));
}

// Passes the probe's message through harmless. A Reachable outcome gives plain text and success;
// any other outcome turns the same message into a warning.
std::variant<std::string, CliOutcome> probe_verdict(const SnmpProbeResult& result,
                                                    std::string_view host, std::uint16_t port) {
    // Vendor, model and sysName come from the device on the network.
    auto message = harmless(result.user_message(host, port));
    if (result.outcome == ipc_config::ProbeOutcome::Reachable) return message;
    return CliOutcome::warning(std::move(message));
}

std::expected<std::string, std::string> ask_for_community() {
    // The prompt is only shown when standard input is a terminal.
    return read_community(STDIN_FILENO, ::isatty(STDIN_FILENO) == 1);
}

// Reads one byte at a time, so nothing past the first line is taken. EINTR is retried, and end of
// input ends the line. The limit is checked after each byte, including the newline: 65535 bytes
// plus a newline is accepted, while 65536 bytes plus a newline is refused.
std::expected<std::string, std::string> read_community(int fd, bool terminal) {
    if (terminal) output::err("SNMP community: ");
    std::string line;
    bool ended = false;
    // One byte at a time: nothing beyond the first line is taken from the input.
    while (!ended) {
        char c = 0;
        const auto n = ::read(fd, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(fmt::format(
                "The community could not be read from standard input: {}", std::strerror(errno)));
        }
        if (n == 0) break;
        line += c;
        if (c == '\n') ended = true;
        if (line.size() > kMaxCommunityBytes) {
            return std::unexpected(fmt::format(
                "The community could not be read from standard input: the line is longer than {} "
                "bytes",
                kMaxCommunityBytes));
        }
    }
    // Empty input means nothing was typed at a terminal, or nothing was piped; each case has its
    // own message.
    if (line.empty()) {
        if (terminal)
            return std::unexpected(std::string("No community was typed, so nothing was changed."));
        return std::unexpected(std::string(
            "Nothing arrived on standard input. With \"--community-stdin\" the community is read "
            "from there, for instance: echo gorvin | ambrix-agent config set --community-stdin"));
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // After trailing CR and LF are stripped ("abc\r\n" becomes "abc"), a line that held only a
    // line ending is empty and is refused.
    if (line.empty()) {
        return std::unexpected(
            std::string("An empty community is not a community. To delete the stored one, use "
                        "\"--clear-community\"."));
    }
    if (!ambrix_core::text::is_valid_utf8(line)) {
        return std::unexpected(std::string(
            "The community could not be read from standard input: it is not valid UTF-8"));
    }
    return line;
}

}  // namespace ambrix_agent::cli_client::config_cmd
