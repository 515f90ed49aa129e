#pragma once

// The client commands' common ground: the outcome every command ends with,
// the user texts of the protocol library's failures, the shutdown helpers,
// and the status and shutdown commands.
//
// Request-making functions take the one-shot request operation as a
// parameter; the commands pass `oneshot_request`, tests a stand-in.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "ambrix_core/error.hpp"
#include "ambrix_ipc/message.hpp"
#include "ambrix_ipc/oneshot.hpp"
#include "cli/cli.hpp"

namespace ambrix_agent::cli_client {

namespace message = ambrix_ipc::message;
namespace oneshot = ambrix_ipc::oneshot;
using ambrix_ipc::shutdown::ShutdownNotice;
using ambrix_ipc::shutdown::ShutdownPhase;

// The result of every client command: an exit class and, for every class
// but Success, a message for standard error.
struct CliOutcome {
    enum class Class : std::uint8_t {
        Success = 0,             // exit 0, nothing printed
        SuccessWithWarning = 1,  // exit 0, message printed
        Failure = 2,             // exit 1
        Unprivileged = 3,        // exit 2
        Unreachable = 4,         // exit 3
    };
    Class cls = Class::Success;
    std::string message;

    static CliOutcome success() { return {}; }
    static CliOutcome warning(std::string m) { return {Class::SuccessWithWarning, std::move(m)}; }
    static CliOutcome failure(std::string m) { return {Class::Failure, std::move(m)}; }
    static CliOutcome unprivileged(std::string m) { return {Class::Unprivileged, std::move(m)}; }
    static CliOutcome unreachable(std::string m) { return {Class::Unreachable, std::move(m)}; }

    // The class number minus one; 0 for Success.
    int exit_status() const;

    friend bool operator==(const CliOutcome&, const CliOutcome&) = default;
};

template <class T>
using OrOutcome = std::expected<T, CliOutcome>;

// One request on a fresh connection, as oneshot::request does it. The
// request stays alive until the returned operation has finished.
using RequestFn =
    std::function<boost::asio::awaitable<oneshot::Result>(const message::Request& request)>;

// oneshot::request, the operation the commands use.
RequestFn oneshot_request();

inline constexpr std::string_view kNotAnswering =
    "The ambrix-agent service is not answering. Check that it is running.";
inline constexpr std::string_view kNotTheService =
    "Something on this machine answered, but it is not the UPS service. It was not used, "
    "deliberately. Check that the \"ambrix-agent\" service is running.";
inline constexpr std::string_view kNeedsPrivileges =
    "This operation requires privileges. Re-run it with sudo, or add your user to the \"ambrix\" "
    "group.";
inline constexpr std::string_view kProtocolMismatch =
    "The agent refused the request: this program and the service do not speak the same protocol "
    "version. Update the agent and the client to the same version.";
inline constexpr std::string_view kMalformed =
    "The agent refused the request because it did not recognise it as valid. That is a defect in "
    "this program, not an operator mistake: please report it.";

// Why a request longer than the endpoint reads (oneshot::TooLarge) was not
// sent; the second says so of a change of the configuration, and why its SNMP
// target list cannot grow.
std::string too_large_text(std::size_t bytes);
std::string change_too_large_text(std::size_t bytes);

CliOutcome outcome_from(oneshot::OneShotError error);
CliOutcome outcome_from_disconnect(std::uint8_t disconnect_class, std::string message);

// Text that came from the agent (or from a device or the cloud behind it),
// safe to show on a terminal: ambrix_core::text::shown(), so controls, format
// characters and line separators are written as visible escapes (line feeds
// and tabs kept with `multiline`), ill-formed UTF-8 becomes U+FFFD.
std::string harmless(std::string_view text, bool multiline = false);

// The answer's case name as Response names it: Ok, OkWithWarning, Snapshot ...
std::string_view response_name(const message::Response& response);
// The case name followed by its fields. The stored configuration text of a
// ConfigRaw answer can hold secrets: that case is named only.
std::string response_diagnostic(const message::Response& response);

// "The agent gave an unexpected answer to {request}: {diagnostic}".
CliOutcome unexpected_answer(std::string_view request, const message::Response& response);
// "The agent gave an unexpected answer to {request}: {case name}".
CliOutcome unexpected_answer_named(std::string_view request, const message::Response& response);

// ---------------------------------------------------------------- shutdown helpers

namespace answerable {
struct Nothing {
    friend bool operator==(const Nothing&, const Nothing&) = default;
};
struct Active {
    bool can_defer = false;
    std::uint64_t episode = 0;
    friend bool operator==(const Active&, const Active&) = default;
};
struct Over {
    ShutdownPhase phase = ShutdownPhase::Ignored;
    friend bool operator==(const Over&, const Over&) = default;
};
}  // namespace answerable
using Answerable = std::variant<answerable::Nothing, answerable::Active, answerable::Over>;

Answerable answerable_of(const std::optional<ShutdownNotice>& notice);
// None when an answer may be sent.
std::optional<std::string> message_for(const Answerable& answerable, bool defer);

namespace shutdown_form {
struct Show {
    bool json = false;
    friend bool operator==(const Show&, const Show&) = default;
};
struct Answer {
    bool defer = false;
    friend bool operator==(const Answer&, const Answer&) = default;
};
}  // namespace shutdown_form
using ShutdownForm = std::variant<shutdown_form::Show, shutdown_form::Answer>;

OrOutcome<ShutdownForm> shutdown_form_of(std::optional<cli::ShutdownAction> action, bool json);

boost::asio::awaitable<OrOutcome<std::optional<ShutdownNotice>>> fetch_notice(
    const RequestFn& request);

// ---------------------------------------------------------------- commands

boost::asio::awaitable<CliOutcome> status(bool json);
boost::asio::awaitable<CliOutcome> status_with(RequestFn request, bool json);

boost::asio::awaitable<CliOutcome> shutdown_show(bool json);
boost::asio::awaitable<CliOutcome> shutdown_show_with(RequestFn request, bool json,
                                                      std::int64_t now);
boost::asio::awaitable<CliOutcome> shutdown_answer_with(RequestFn request, bool defer);

// The current time as whole Unix seconds.
std::int64_t unix_now();

// The warning an endpoint-only command shows when the configuration file could
// not be loaded; none when the only problem is that this user may not read it
// (config.json is not world-readable, and these commands do not need it).
std::optional<std::string> config_load_warning(std::string_view config_path,
                                               const ambrix_core::Error& error);

}  // namespace ambrix_agent::cli_client
