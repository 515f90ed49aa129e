/*
 * Turns the results of one-shot requests to the agent into a CliOutcome, whose class sets the exit
 * code and whose message goes to standard error, and runs the status and shutdown commands on top
 * of that. Each command takes a RequestFn and sends its requests one after another. A transport
 * failure or a denial is mapped through outcome_from, and an answer of the wrong case through
 * unexpected_answer. Output goes through output::out only after every needed answer has arrived.
 * The shutdown commands first read the current notice with fetch_notice. answerable_of and
 * message_for then decide whether a defer or ignore may go out, and with which episode.
 */
#include "cli_client/mod.hpp"

#include <array>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "ambrix_core/json/json.hpp"
#include "ambrix_core/text.hpp"
#include "cli_client/output.hpp"
#include "cli_client/render.hpp"

namespace ambrix_agent::cli_client {

namespace json = ambrix_core::json;
namespace payload = ambrix_ipc::payload;

int CliOutcome::exit_status() const {
    // Success is tested on its own because 0 - 1 would give -1. For the others the subtraction
    // gives the exit code: SuccessWithWarning (1) gives 0, Failure (2) gives 1, Unprivileged (3)
    // gives 2 and Unreachable (4) gives 3.
    return cls == Class::Success ? 0 : static_cast<int>(cls) - 1;
}

RequestFn oneshot_request() {
    // The lambda captures nothing, so each call of the returned function is one independent
    // oneshot::request.
    return [](const message::Request& request) { return oneshot::request(request); };
}

std::string too_large_text(std::size_t bytes) {
    // `bytes` is the size the request would have had, printed next to the transport's
    // kMaxLineLength.
    return fmt::format(
        "This request was not sent: it would be {} bytes long, and one request to the service "
        "carries at most {}.",
        bytes, ambrix_ipc::transport::kMaxLineLength);
}

std::string change_too_large_text(std::size_t bytes) {
    return fmt::format(
        "This change was not sent, so nothing was changed: with it the configuration no longer "
        "fits in one request to the service ({} bytes, and one request carries at most {}). A "
        "change of the SNMP targets sends the whole list, so the list cannot grow any further.",
        bytes, ambrix_ipc::transport::kMaxLineLength);
}

// Each failure case of the one-shot operation is mapped here. An endpoint that is missing or not
// the service gives Unreachable (exit 3). A refusal for lack of privileges gives Unprivileged
// (exit 2). Every other case gives Failure (exit 1), with either a fixed text or the error's own
// message.
CliOutcome outcome_from(oneshot::OneShotError error) {
    return std::visit(
        [](auto&& e) -> CliOutcome {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, oneshot::Transport>) {
                // The transport's own text says nothing a user can act on.
                return CliOutcome::unreachable(std::string(kNotAnswering));
            } else if constexpr (std::is_same_v<T, oneshot::UntrustedOwner>) {
                // This is the same exit class as a service that is not answering, but with a text
                // that tells the two apart.
                return CliOutcome::unreachable(std::string(kNotTheService));
            } else if constexpr (std::is_same_v<T, oneshot::Protocol>) {
                return CliOutcome::failure(std::move(e.message));
            } else if constexpr (std::is_same_v<T, oneshot::Denied>) {
                switch (e.reason) {
                    case message::DenyReason::NotPrivileged:
                        return CliOutcome::unprivileged(std::string(kNeedsPrivileges));
                    case message::DenyReason::ProtocolMismatch:
                        return CliOutcome::failure(std::string(kProtocolMismatch));
                    case message::DenyReason::Malformed:
                        // Malformed breaks out instead of returning. That way it, and any reason
                        // value the switch does not list, reaches the kMalformed failure below.
                        break;
                }
                return CliOutcome::failure(std::string(kMalformed));
            } else if constexpr (std::is_same_v<T, oneshot::TooLarge>) {
                return CliOutcome::failure(too_large_text(e.bytes));
            } else {
                // The remaining error cases each carry a message field, which is passed on
                // unchanged as a Failure.
                return CliOutcome::failure(std::move(e.message));
            }
        },
        std::move(error));
}

// Maps a numeric disconnect class onto the outcomes outcome_from gives. Class 1 is treated as
// Transport, so the given message is dropped in favour of kNotAnswering. Class 2 is UntrustedOwner
// and class 3 a ProtocolMismatch denial. Every other value, 0 and 4 included, becomes a Failure
// that carries the message as it came. The numbering matches disconnect_text in render.cpp.
CliOutcome outcome_from_disconnect(std::uint8_t disconnect_class, std::string message) {
    switch (disconnect_class) {
        case 1:
            return outcome_from(oneshot::Transport{std::move(message)});
        case 2:
            return outcome_from(oneshot::UntrustedOwner{});
        case 3:
            return outcome_from(oneshot::Denied{message::DenyReason::ProtocolMismatch});
        default:
            return CliOutcome::failure(std::move(message));
    }
}

std::string harmless(std::string_view text, bool multiline) {
    return ambrix_core::text::shown(text, multiline);
}

std::string_view response_name(const message::Response& response) {
    static constexpr std::array<std::string_view, 10> kNames = {
        "Ok",         "OkWithWarning", "Snapshot",       "ServiceStatus", "ConfigRaw",
        "ConfigView", "SnmpProbe",     "ShutdownNotice", "Denied",        "Error"};
    // index() of the Response variant selects the name, so the ten entries must stay in the order
    // of Response's alternatives. A new alternative needs a new entry here and a larger array.
    return kNames[response.index()];
}

std::string response_diagnostic(const message::Response& response) {
    // ConfigRaw is answered with its case name alone, before json::debug could print its fields.
    if (std::holds_alternative<message::ConfigRaw>(response)) return "ConfigRaw";
    return json::debug(response);
}

CliOutcome unexpected_answer(std::string_view request, const message::Response& response) {
    return CliOutcome::failure(fmt::format("The agent gave an unexpected answer to {}: {}", request,
                                           response_diagnostic(response)));
}

CliOutcome unexpected_answer_named(std::string_view request, const message::Response& response) {
    // Unlike unexpected_answer, no field of the answer reaches the message, only the case name
    // from response_name.
    return CliOutcome::failure(fmt::format("The agent gave an unexpected answer to {}: {}", request,
                                           response_name(response)));
}

Answerable answerable_of(const std::optional<ShutdownNotice>& notice) {
    if (!notice) return answerable::Nothing{};
    // Phases numbered 0 to 2 count as a countdown that can still be answered, and later phases as
    // over. counting() in render.cpp draws the same line with < 3.
    if (static_cast<std::uint8_t>(notice->phase) <= 2) {
        return answerable::Active{notice->can_defer, notice->episode};
    }
    return answerable::Over{notice->phase};
}

std::optional<std::string> message_for(const Answerable& a, bool defer) {
    if (std::holds_alternative<answerable::Nothing>(a)) {
        return "No automatic shutdown is running on this machine.";
    }
    // An active countdown allows ignore in every case, and allows defer only while can_defer
    // holds. For example, defer on a notice with can_defer false gets the text below, while ignore
    // on the same notice gets none.
    if (const auto* active = std::get_if<answerable::Active>(&a)) {
        if (defer && !active->can_defer) {
            return "The countdown has already been postponed once and cannot be postponed again. "
                   "You can still ignore it with \"shutdown ignore\".";
        }
        return std::nullopt;
    }
    // std::get is reached only for the Over case, since Nothing and Active have both returned
    // above.
    switch (std::get<answerable::Over>(a).phase) {
        case ShutdownPhase::Ignored:
            return "This power failure was already ignored: there is no active countdown left to "
                   "answer.";
        case ShutdownPhase::Cancelled:
            return "The countdown was cancelled: mains power came back before it ran out.";
        case ShutdownPhase::Expired:
            return "The countdown ran out: this machine is shutting down (or is already down).";
        default:
            return std::nullopt;  // answerable_of never builds these
    }
}

// Without a subcommand the command shows the notice, in JSON if asked. A subcommand together with
// --json is refused before any request is made. Otherwise the action picks defer or ignore.
OrOutcome<ShutdownForm> shutdown_form_of(std::optional<cli::ShutdownAction> action, bool json) {
    if (!action) return shutdown_form::Show{json};
    if (json) {
        return std::unexpected(CliOutcome::failure(
            "\"--json\" describes the state of the shutdown, and only \"ambrix-agent shutdown\" "
            "with no subcommand shows it. \"defer\" and \"ignore\" report whether the answer was "
            "sent, and the exit code already says that."));
    }
    return shutdown_form::Answer{*action == cli::ShutdownAction::Defer};
}

boost::asio::awaitable<OrOutcome<std::optional<ShutdownNotice>>> fetch_notice(
    const RequestFn& request) {
    const message::Request req = message::GetShutdownNotice{};
    // On success the result is the agent's optional notice, and an empty optional means the agent
    // reported none. A failure or a wrong answer case becomes a CliOutcome that the command
    // returns as it is.
    auto answer = co_await request(req);
    if (!answer) co_return std::unexpected(outcome_from(std::move(answer.error())));
    if (auto* n = std::get_if<message::ShutdownNoticeAnswer>(&*answer)) {
        co_return std::move(n->notice);
    }
    co_return std::unexpected(unexpected_answer("GetShutdownNotice", *answer));
}

std::int64_t unix_now() {
    // The count is truncated to whole seconds since the system_clock epoch, which C++20 defines as
    // the Unix epoch.
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<std::string> config_load_warning(std::string_view config_path,
                                               const ambrix_core::Error& error) {
    // Permission errors (EACCES, EPERM) give no warning. Any other error, whatever its os_error,
    // produces the warning text, which ends in a newline and carries the error's own text.
    if (error.os_error() == EACCES || error.os_error() == EPERM) return std::nullopt;
    return fmt::format(
        "Warning: {} could not be read, so this command is continuing on defaults. It only talks "
        "to the running service, which keeps its own configuration in memory, so nothing in that "
        "file was needed. Cause: {}\n",
        config_path, error.to_string());
}

boost::asio::awaitable<CliOutcome> status(bool json) {
    auto request = oneshot_request();
    // status only builds the real request function. All the logic is in status_with, which takes
    // the RequestFn by value.
    co_return co_await status_with(std::move(request), json);
}

boost::asio::awaitable<CliOutcome> status_with(RequestFn request, bool json) {
    const message::Request status_req = message::GetServiceStatus{};
    // Status is asked first and the snapshot second. If either request fails, or gets an answer of
    // the wrong case, the command returns at once and nothing has been printed yet.
    auto status_answer = co_await request(status_req);
    if (!status_answer) co_return outcome_from(std::move(status_answer.error()));
    auto* status = std::get_if<payload::ServiceStatus>(&*status_answer);
    if (status == nullptr) co_return unexpected_answer("GetServiceStatus", *status_answer);

    const message::Request snapshot_req = message::GetSnapshot{};
    auto snapshot_answer = co_await request(snapshot_req);
    if (!snapshot_answer) co_return outcome_from(std::move(snapshot_answer.error()));
    auto* snapshot = std::get_if<payload::SnapshotPayload>(&*snapshot_answer);
    if (snapshot == nullptr) co_return unexpected_answer("GetSnapshot", *snapshot_answer);

    // The device list comes from the snapshot answer and the service fields from the status
    // answer. A newline is appended to either text.
    const auto text = json ? render::render_status_json(*status, snapshot->devices)
                           : render::render_status(*status, snapshot->devices);
    output::out(text + "\n");
    co_return CliOutcome::success();
}

boost::asio::awaitable<CliOutcome> shutdown_show(bool json) {
    // The clock is read before the request is sent, so the time left is measured from that moment.
    // shutdown_show_with takes now as a parameter, so a fixed time can be passed instead.
    const auto now = unix_now();
    auto request = oneshot_request();
    co_return co_await shutdown_show_with(std::move(request), json, now);
}

boost::asio::awaitable<CliOutcome> shutdown_show_with(RequestFn request, bool json,
                                                      std::int64_t now) {
    auto notice = co_await fetch_notice(request);
    // A failed fetch returns the CliOutcome that fetch_notice already built. An absent notice is
    // not an error and is rendered like any other.
    if (!notice) co_return std::move(notice.error());
    if (json) {
        // The JSON form gets a newline appended here, while render_notice already ends its text
        // with one.
        output::out(render::render_notice_json(*notice) + "\n");
    } else {
        output::out(render::render_notice(*notice, now));
    }
    co_return CliOutcome::success();
}

boost::asio::awaitable<CliOutcome> shutdown_answer_with(RequestFn request, bool defer) {
    // The notice is fetched first. Its phase decides whether an answer may go out, and its episode
    // is put into the answer.
    auto notice = co_await fetch_notice(request);
    if (!notice) co_return std::move(notice.error());
    const auto a = answerable_of(*notice);
    // Any text from message_for ends the command as a Failure, exit 1, before a second request is
    // sent. That covers no shutdown, defer no longer allowed, or a countdown already over.
    if (auto text = message_for(a, defer)) co_return CliOutcome::failure(std::move(*text));

    // std::get expects the Active case here, the case for which message_for can return none.
    const auto episode = std::get<answerable::Active>(a).episode;
    message::Request answer_req = message::ShutdownIgnore{episode};
    // Ignore is the default request and defer replaces it when asked; both carry the same episode.
    if (defer) answer_req = message::ShutdownDefer{episode};
    auto answer = co_await request(answer_req);
    if (!answer) co_return outcome_from(std::move(answer.error()));
    // Only an Ok answer counts as success. Any other case becomes a Failure that shows
    // response_diagnostic, which names a ConfigRaw answer without its fields.
    if (!std::holds_alternative<message::Ok>(*answer)) {
        co_return CliOutcome::failure("The agent gave an unexpected answer: " +
                                      response_diagnostic(*answer));
    }
    output::out(defer ? "Defer sent: the countdown has restarted.\n"
                      : "Ignore sent: the agent will not shut this machine down for this power "
                        "failure.\n");
    co_return CliOutcome::success();
}

}  // namespace ambrix_agent::cli_client
