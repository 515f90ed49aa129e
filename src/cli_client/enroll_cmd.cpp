/*
 * Attaches the agent to the cloud, preferring the running service. prepare_blob turns the user's
 * code or connection string into one checked connection string. enroll and enroll_with then offer
 * it to the service through ask_the_service, and call the DirectEnroll callback only when the
 * transport fails. enroll_here is such a direct enrollment: because the request spends the code,
 * it first runs check_identity_storable, check_config_writable and check_next_start. It then
 * enrolls through the shipper with an in-memory buffer, merges the configuration and prints what
 * it wrote. with_source_caveat adds the ignored --source note only to the service's successful
 * outcomes.
 */
#include "cli_client/enroll_cmd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/thread_pool.hpp>

#include "ambrix_core/text.hpp"
#include "ambrix_ipc/connect.hpp"
#include "buffer/sqlite.hpp"
#include "cli_client/output.hpp"
#include "config/persist.hpp"
#include "enroll/enroll.hpp"
#include "shipper/config.hpp"
#include "shipper/shipper.hpp"
#include "source/source.hpp"

namespace ambrix_agent::cli_client::enroll_cmd {

namespace connect = ambrix_ipc::connect;
namespace payload = ambrix_ipc::payload;
using ambrix_core::Error;
using ambrix_core::Result;

namespace {

constexpr std::string_view kInvalidCode =
    "Invalid or incomplete connection code. Copy it again from the portal.";
constexpr std::string_view kDoingItHere =
    "The ambrix-agent service is not answering, so this enrollment is being done directly on "
    "this machine. That is what happens during an installation, before the service starts; if "
    "the service is supposed to be running, stop and check it first.";

}  // namespace

// Checks, in order: the directory can be made, the effective IDs may add entries to it, and no
// entry of that name exists. The first failure becomes the cause, and a non-root user is then told
// to use sudo.
Result<void> check_identity_storable(const std::filesystem::path& identity_path) {
    const std::filesystem::path parent = identity_path.parent_path();
    // A bare file name such as "identity.json" has an empty parent, so the current directory is
    // checked instead.
    const std::filesystem::path dir = parent.empty() ? std::filesystem::path(".") : parent;
    std::string cause;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        cause = fmt::format("creating {}: {}", dir.string(), ec.message());
    } else if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        // errno is read at once, before anything else can overwrite the value left by faccessat.
        const std::error_code why(errno, std::generic_category());
        cause = fmt::format("{} is not writable: {}", dir.string(), why.message());
    } else {
        struct stat st {};
        // lstat does not follow links, so even a dangling symbolic link at that path counts as an
        // existing file.
        if (::lstat(identity_path.c_str(), &st) == 0) {
            cause = fmt::format("{} already exists", identity_path.string());
        } else if (errno != ENOENT) {
            // Any lookup failure other than "no such entry", such as a denied search, is reported
            // with its system text.
            const std::error_code why(errno, std::generic_category());
            cause = fmt::format("{}: {}", identity_path.string(), why.message());
        }
    }
    if (cause.empty()) return {};
    // Root already has the rights sudo would give, so root is instead told to change the directory
    // or the configured path.
    const std::string next =
        ::geteuid() != 0
            ? std::string("Run the command again with sudo.")
            : fmt::format(
                  "Make {} writable, or set \"identity_path\" in the configuration to a "
                  "writable place, and run the command again.",
                  dir.string());
    return std::unexpected(Error(fmt::format(
        "The identity file cannot be created ({}), so nothing was sent to the cloud and the code "
        "is still unused. {}",
        cause, next)));
}

// Like check_identity_storable, but an existing file here is expected: it only has to be readable
// so it can be merged, and a missing file passes.
Result<void> check_config_writable(const std::filesystem::path& config_path) {
    const std::filesystem::path parent = config_path.parent_path();
    const std::filesystem::path dir = parent.empty() ? std::filesystem::path(".") : parent;
    std::string cause;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // The lambda reads errno when called, so it reports the failure of the faccessat call it
    // follows.
    const auto system_text = [] {
        return std::error_code(errno, std::generic_category()).message();
    };
    if (ec) {
        cause = fmt::format("creating {}: {}", dir.string(), ec.message());
    } else if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        // The file is replaced through a new file beside it: its directory is what is written.
        cause = fmt::format("{} is not writable: {}", dir.string(), system_text());
    } else if (::faccessat(AT_FDCWD, config_path.c_str(), R_OK, AT_EACCESS) != 0 &&
               errno != ENOENT) {
        // The file exists but the effective IDs may not read it, so the merge could not keep its
        // contents.
        cause = fmt::format("{}: {}", config_path.string(), system_text());
    }
    if (cause.empty()) return {};
    const std::string next =
        ::geteuid() != 0
            ? std::string("Run the command again with sudo.")
            : fmt::format(
                  "Make {} writable, or name another configuration file with --config, and run "
                  "the command again.",
                  dir.string());
    return std::unexpected(Error(fmt::format(
        "The configuration file {} cannot be written ({}), so nothing was sent to the cloud and "
        "the code is still unused. {}",
        config_path.string(), cause, next)));
}

Result<void> check_next_start(const config::AgentConfig& cfg,
                              const std::filesystem::path& config_path, std::string_view url) {
    // Builds the text the enrollment would write, the current file merged with the new URL and
    // source, without writing it.
    auto text = config::merged_text(config_path, config::enrollment_update(url, cfg.source));
    if (!text) {
        return std::unexpected(
            std::move(text.error()).context("persisting config to " + config_path.string()));
    }
    // What the service reads at its next start: the file as the enrollment leaves it, without
    // this command's environment. Where it differs from `cfg`, a UPS_ variable made it so.
    auto next = config::decode_config_file(*text, config_path);
    if (!next) return std::unexpected(std::move(next.error()));
    const std::string path = config_path.string();
    if (next->identity_path != cfg.identity_path) {
        return std::unexpected(Error(fmt::format(
            "UPS_IDENTITY_PATH would put the identity at {}, but the service reads {} without "
            "this command's environment and looks for it at {}, so it would start without it. "
            "Nothing was sent to the cloud and the code is still unused. Set \"identity_path\" "
            "in {} to that place, or run the command again without UPS_IDENTITY_PATH.",
            cfg.identity_path.string(), path, next->identity_path.string(), path)));
    }
    auto started = config::check_start(*next, config_path);
    // Only a refused start with differing target lists is blamed on UPS_SNMP_TARGETS. For example,
    // targets set only in the environment against an empty "snmp" section in the file. A refusal
    // with equal targets falls through to the start's own error.
    if (!started && next->snmp.targets != cfg.snmp.targets) {
        return std::unexpected(Error(fmt::format(
            "UPS_SNMP_TARGETS gives this command SNMP targets that the service will not have: it "
            "reads {} without this command's environment and would refuse to start ({}). "
            "Nothing was sent to the cloud and the code is still unused. Write the targets into "
            "the \"snmp\" section of {}, or run the command again without UPS_SNMP_TARGETS.",
            path, started.error().to_string(), path)));
    }
    return started;
}

// Produces the connection string to send. A full string that decodes is used as typed, and a
// prefixed one that does not decode is refused. A bare code is encoded with --url, or else with
// the configured URL. The --source caveat is prepared whatever the code.
OrOutcome<Prepared> prepare_blob(std::string_view code, const std::optional<std::string>& url,
                                 std::string_view configured_url,
                                 std::optional<config::SourceKind> source) {
    Prepared prepared;
    if (source) {
        prepared.source_caveat = fmt::format(
            "\"--source {}\" was not applied: the service enrolls with the source it is "
            "configured with. Set it with \"ambrix-agent config set --set-source\".",
            config::name_of(*source));
    }
    // A code that already decodes carries its own host, so any --url only produces a note.
    if (auto decoded = connect::decode(code)) {
        prepared.blob = std::string(code);
        if (url) {
            prepared.notes.push_back(
                fmt::format("Note: --url is ignored; the connection string already carries {}.",
                            decoded->host));
        }
        return prepared;
    }
    // A connection string that does not decode was damaged in the copy: sending it on
    // as a bare code would only spend a request on it.
    if (connect::has_prefix(code)) {
        return std::unexpected(CliOutcome::failure(std::string(kInvalidCode)));
    }
    // A present --url wins even when empty; an empty or all-blank address then fails the check
    // below.
    const std::string address = url ? *url : std::string(configured_url);
    if (ambrix_core::text::trim(address).empty()) {
        return std::unexpected(CliOutcome::failure(fmt::format(
            "This is a code without an address. Add \"--url https://{}\", or paste the whole "
            "connection string the portal shows (it starts with \"UPS1\" and carries the address "
            "itself).",
            kExampleHost)));
    }
    auto blob = connect::encode(address, code);
    // Decoding the freshly encoded string validates the address. BadHost gets a message naming the
    // address; any other decode error gets the generic invalid-code text.
    auto checked = connect::decode(blob);
    if (!checked) {
        if (checked.error() == connect::DecodeError::BadHost) {
            return std::unexpected(CliOutcome::failure(fmt::format(
                "\"{}\" is not a usable cloud address: it has to start with \"http://\" or "
                "\"https://\" and carry a host name.",
                address)));
        }
        return std::unexpected(CliOutcome::failure(std::string(kInvalidCode)));
    }
    prepared.blob = std::move(blob);
    return prepared;
}

// Success becomes a warning carrying the caveat, and an existing warning gets it appended.
// Failures and any other class come back unchanged, so the caveat never hides a failure.
CliOutcome with_source_caveat(CliOutcome outcome, const std::optional<std::string>& caveat) {
    if (!caveat) return outcome;
    switch (outcome.cls) {
        case CliOutcome::Class::Success:
            return CliOutcome::warning(*caveat);
        case CliOutcome::Class::SuccessWithWarning:
            return CliOutcome::warning(outcome.message + " " + *caveat);
        default:
            return outcome;
    }
}

// Best-effort summary line. Any failed request, other payload, unenrolled status or missing agent
// ID falls back to plain "Enrolled.". The cloud URL and agent ID go through harmless.
boost::asio::awaitable<std::string> enrolled_line(const RequestFn& request) {
    const message::Request req = message::GetServiceStatus{};
    auto answer = co_await request(req);
    if (answer) {
        if (auto* status = std::get_if<payload::ServiceStatus>(&*answer)) {
            if (status->enrolled && status->agent_id) {
                co_return fmt::format("Enrolled with {} (agent {}).", harmless(status->cloud_url),
                                      harmless(*status->agent_id));
            }
        }
    }
    co_return std::string("Enrolled.");
}

boost::asio::awaitable<ServiceAnswer> ask_the_service(const RequestFn& request,
                                                      const std::string& blob) {
    const message::Request req = message::Enroll{blob};
    auto answer = co_await request(req);
    if (!answer) {
        // Only a transport error means nobody answered and the caller may enroll directly. Any
        // other error is the service's reply and ends the command.
        if (std::holds_alternative<oneshot::Transport>(answer.error())) co_return NotAnswering{};
        co_return Answered{outcome_from(std::move(answer.error())), std::nullopt};
    }
    if (std::holds_alternative<message::Ok>(*answer)) {
        auto line = co_await enrolled_line(request);
        co_return Answered{CliOutcome::success(), std::move(line)};
    }
    if (auto* warned = std::get_if<message::OkWithWarning>(&*answer)) {
        // The warning text is taken out before the second request, which fetches the status line.
        auto text = std::move(warned->message);
        auto line = co_await enrolled_line(request);
        co_return Answered{CliOutcome::warning(std::move(text)), std::move(line)};
    }
    co_return Answered{unexpected_answer_named("Enroll", *answer), std::nullopt};
}

boost::asio::awaitable<CliOutcome> enroll_with(RequestFn request, Prepared prepared,
                                               DirectEnroll direct) {
    auto answer = co_await ask_the_service(request, prepared.blob);
    // The service handled it, so its outcome is final. The summary line, when present, goes to
    // standard output, and the caveat is added to the outcome.
    if (auto* answered = std::get_if<Answered>(&answer)) {
        if (answered->line) output::out(*answered->line + "\n");
        co_return with_source_caveat(std::move(answered->outcome), prepared.source_caveat);
    }
    // The notice goes to standard error, so standard output still carries only the enrollment
    // result; the direct path adds no source caveat.
    output::err(std::string(kDoingItHere) + "\n");
    auto done = co_await direct(std::move(prepared.blob));
    if (!done) co_return CliOutcome::failure(done.error().to_string());
    co_return CliOutcome::success();
}

boost::asio::awaitable<CliOutcome> enroll(std::string code, std::optional<std::string> url,
                                          std::string configured_url,
                                          std::optional<config::SourceKind> source,
                                          DirectEnroll direct) {
    // An unusable code fails here, before any request reaches the service; notes are printed
    // first, on standard error.
    auto prepared = prepare_blob(code, url, configured_url, source);
    if (!prepared) co_return std::move(prepared.error());
    for (const auto& note : prepared->notes) output::err(note + "\n");
    auto request = oneshot_request();
    co_return co_await enroll_with(std::move(request), std::move(*prepared), std::move(direct));
}

boost::asio::awaitable<Result<void>> enroll_here(config::AgentConfig cfg,
                                                 std::filesystem::path config_path,
                                                 std::string blob,
                                                 boost::asio::thread_pool& blocking_pool) {
    auto decoded = connect::decode(blob);
    if (!decoded) co_return std::unexpected(Error(std::string(kInvalidCode)));
    // An identity already attached elsewhere stops the command before any check or cloud request.
    if (auto refused = enroll::refuse_if_already_attached(cfg.identity_path, decoded->url);
        !refused) {
        co_return std::unexpected(Error(refused.error().user_message()));
    }
    // The code is spent by the request: the identity must be storable first, the
    // configuration writable, and the agent must start with what is written.
    if (auto storable = check_identity_storable(cfg.identity_path); !storable) {
        co_return std::unexpected(std::move(storable.error()));
    }
    if (auto writable = check_config_writable(config_path); !writable) {
        co_return std::unexpected(std::move(writable.error()));
    }
    if (auto starts = check_next_start(cfg, config_path, decoded->url); !starts) {
        co_return std::unexpected(std::move(starts.error()));
    }

    // The enrolled run's pieces, built as the service builds them and dropped
    // once the enrollment is done.
    auto reader = source::from_config(cfg, config_path);
    auto settings = shipper::Config::from_agent_config(cfg, decoded->code, decoded->url);
    // The outbox lives only in memory, so nothing queued during the enrollment outlasts this
    // function.
    auto outbox = buffer::sqlite::SqliteBuffer::open_in_memory(1, 1);
    if (!outbox) co_return std::unexpected(std::move(outbox.error()).context("creating buffer"));
    // Every argument named: g++ 12 destroys temporaries of a co_await expression twice.
    std::shared_ptr<buffer::Buffer> buffer = std::move(*outbox);
    client::HttpTimings http;
    shipper::CloudTimings timings;
    auto clock = shipper::system_clock();
    auto run = co_await shipper::Shipper::ensure_enrolled(
        std::move(settings), std::move(reader), std::move(buffer), blocking_pool, std::move(http),
        std::move(timings), std::move(clock));
    if (!run) co_return std::unexpected(std::move(run.error()).context("enrollment failed"));
    // The agent ID is copied out before reset destroys the enrolled run that owns it.
    const auto agent_id = (*run)->identity.agent_id;
    // Nothing is sampled or sent beyond the enrollment itself.
    run->reset();

    // The configuration is merged only after the enrollment succeeded; a failure here leaves the
    // identity written but the file unchanged.
    if (auto persisted =
            config::AgentConfig::persist_enrollment(config_path, decoded->url, cfg.source);
        !persisted) {
        co_return std::unexpected(
            std::move(persisted.error()).context("persisting config to " + config_path.string()));
    }
    // An unavailable source is only a warning: the enrollment is already done and saved.
    if (auto reason = source::unavailable_reason(cfg, config_path)) {
        output::err("Warning: " + *reason + "\n");
    }
    // The agent id is the cloud's text: whoever answers at the address must not drive the terminal.
    output::out(
        fmt::format("Enrolled. agent_id = {}\nIdentity written to {}\nConfig written to {}\n",
                    harmless(agent_id), cfg.identity_path.string(), config_path.string()));
    co_return Result<void>{};
}

}  // namespace ambrix_agent::cli_client::enroll_cmd
