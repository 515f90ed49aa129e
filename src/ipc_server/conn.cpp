/*
 * Serves one endpoint connection: a handshake on the first line, then a loop that answers request
 * lines and, once the peer subscribes, forwards pushes from a broadcast. Connection holds the
 * stream, its line reader and the peer's identity; run calls handshake and, only after a Welcome,
 * serve, which passes each line to on_line. on_line decodes the request, uses class_of and allowed
 * to decide whether the peer may make it, and hands it to carry_out or refuse, whose answer
 * write_msg sends back under the request's id. Unreadable lines get a Denied reply and end the
 * connection, while lines that fail to decode are answered and reading goes on.
 */
#include "ipc_server/conn.hpp"

#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ambrix_core/json/codec.hpp"
#include "ambrix_core/log.hpp"
#include "ambrix_core/runtime/race.hpp"
#include "ambrix_core/text.hpp"
#include "ambrix_ipc/codec.hpp"
#include "ipc_server/polkit.hpp"

namespace ambrix_agent::ipc_server::conn {

namespace asio = boost::asio;
namespace json = ambrix_core::json;
namespace log = ambrix_core::log;
namespace msg = ambrix_ipc::message;
namespace runtime = ambrix_core::runtime;
using ambrix_ipc::payload::Push;
using ambrix_ipc::transport::IoErrorKind;
using ambrix_ipc::transport::LineReader;

namespace {

constexpr std::string_view kTarget = "ambrix_agent::ipc_server::conn";

using PushReceiver = runtime::BroadcastReceiver<Push>;

msg::ServerMessage response(std::uint64_t id, msg::Response res) {
    return msg::ResponseMessage{id, std::move(res)};
}

msg::ServerMessage denied(std::uint64_t id, msg::DenyReason reason) {
    return response(id, msg::Denied{reason});
}

// InvalidData marks lines the reader could not take as text; every other read error is a transport
// failure passed up.
bool is_invalid_data(const IoError& e) {
    return e.kind() == IoErrorKind::InvalidData;
}

// Of the lines that cannot be read: one over the cap, rather than one that is not UTF-8.
bool is_overlong(const IoError& e) {
    // The two cases are told apart only by comparing the error text with kOverlongText.
    return e.to_string() == kOverlongText;
}

msg::Response from_outcome(const Outcome& r) {
    if (!r) return msg::Error{r.error()};
    return msg::Ok{};
}

// Success with a warning becomes OkWithWarning carrying it; success without one is plain Ok.
msg::Response from_warn_outcome(const WarnOutcome& r) {
    if (!r) return msg::Error{r.error()};
    if (*r) return msg::OkWithWarning{**r};
    return msg::Ok{};
}

// One connection's state while it is served.
class Connection {
  public:
    // reader_ reads from *stream_, which works because stream_ is declared before reader_ and so
    // is initialised first; limit and pace may be null, which turns off the log limit and the
    // pacing.
    Connection(ChannelPtr stream, PeerIdentity peer, std::shared_ptr<IpcBackend> backend,
               PushSender push, std::string agent_version, std::shared_ptr<PeerLogLimit> limit,
               std::shared_ptr<PeerPace> pace)
        : stream_(std::move(stream)),
          reader_(*stream_, kMaxLineLength),
          peer_(std::move(peer)),
          backend_(std::move(backend)),
          push_(std::move(push)),
          agent_version_(std::move(agent_version)),
          limit_(std::move(limit)),
          pace_(std::move(pace)) {}

    asio::awaitable<IoResult<void>> run(Timings timings);

  private:
    asio::awaitable<IoResult<void>> handshake(Timings timings, bool& welcomed);
    asio::awaitable<IoResult<void>> serve();
    // The outcome of one line: go on, end normally, or end with an error.
    asio::awaitable<std::optional<IoResult<void>>> on_line(IoResult<std::optional<std::string>>);
    asio::awaitable<IoResult<void>> on_push(std::expected<Push, runtime::BroadcastError> item);
    asio::awaitable<msg::Response> carry_out(const msg::Request& req);
    asio::awaitable<msg::Response> refuse(const msg::Request& req);
    // Waits for this peer's turn of the pace of configure and command requests.
    asio::awaitable<void> take_turn();
    // A warning or refusal line this peer may cause at will, within its limit.
    void limited(log::Level level, std::string_view message, std::string_view name,
                 std::string_view value);

    ChannelPtr stream_;
    LineReader reader_;
    PeerIdentity peer_;
    std::shared_ptr<IpcBackend> backend_;
    PushSender push_;
    std::string agent_version_;
    std::shared_ptr<PeerLogLimit> limit_;
    std::shared_ptr<PeerPace> pace_;
    // Empty until the peer subscribes; serve races reads against pushes only once it is set.
    std::optional<PushReceiver> pushes_;
};

asio::awaitable<IoResult<void>> Connection::run(Timings timings) {
    // welcomed tells a handshake that ended quietly (timeout, closed stream, refused version) from
    // one that sent a Welcome, since both return success.
    bool welcomed = false;
    auto first = co_await handshake(timings, welcomed);
    if (!first || !welcomed) co_return first;
    co_return co_await serve();
}

asio::awaitable<IoResult<void>> Connection::handshake(Timings timings, bool& welcomed) {
    // If no line arrives within timings.handshake, the connection ends with success and nothing
    // written.
    auto first = co_await runtime::with_timeout(reader_.read_line(), timings.handshake);
    if (!first) {
        log::debug(kTarget, "ipc: handshake timed out", {{"who", peer_.who}});
        co_return IoResult<void>{};
    }
    auto& line = *first;
    if (!line) {
        // Transport errors pass up as errors; an unreadable line is logged within the peer's limit
        // and answered Denied with id 0, and that write's result is ignored since the connection
        // ends anyway.
        if (!is_invalid_data(line.error())) co_return std::unexpected(std::move(line.error()));
        limited(log::Level::warn,
                is_overlong(line.error()) ? "ipc: overlong line during handshake"
                                          : "ipc: line that is not valid UTF-8 during handshake",
                "error", line.error().to_string());
        const auto refusal = denied(0, msg::DenyReason::Malformed);
        (void)co_await write_msg(*stream_, refusal);
        co_return IoResult<void>{};
    }
    if (!*line) co_return IoResult<void>{};  // closed before saying anything

    auto parsed = ambrix_ipc::codec::decode_client_line(**line);
    const auto* hello = parsed ? std::get_if<msg::Hello>(&*parsed) : nullptr;
    // Anything but a Hello with exactly this protocol version is refused as ProtocolMismatch; the
    // write result is returned with welcomed still false, so the connection ends either way.
    if (!hello || hello->protocol_version != msg::PROTOCOL_VERSION) {
        const auto refusal = denied(0, msg::DenyReason::ProtocolMismatch);
        co_return co_await write_msg(*stream_, refusal);
    }
    // The Welcome tells the peer whether it is privileged.
    const msg::ServerMessage welcome =
        msg::Welcome{msg::PROTOCOL_VERSION, agent_version_, peer_.privileged};
    auto wrote = co_await write_msg(*stream_, welcome);
    if (!wrote) co_return wrote;
    welcomed = true;
    co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> Connection::serve() {
    for (;;) {
        // A line already buffered needs no wait (and no race).
        if (auto ready = reader_.take_line()) {
            // A buffered read error is rewrapped into the type read_line returns, so on_line
            // handles both alike.
            IoResult<std::optional<std::string>> line =
                *ready ? IoResult<std::optional<std::string>>(std::move(**ready))
                       : IoResult<std::optional<std::string>>(std::unexpect,
                                                              std::move(ready->error()));
            auto handling = on_line(std::move(line));
            auto end = co_await std::move(handling);
            if (end) co_return std::move(*end);
            continue;
        }
        // Without a subscription there is nothing to race, so the loop just waits for a line.
        if (!pushes_) {
            auto line = co_await reader_.read_line();
            auto handling = on_line(std::move(line));
            auto end = co_await std::move(handling);
            if (end) co_return std::move(*end);
            continue;
        }
        // race may return both results; each present one is handled, the push first, and a failed
        // push write ends the connection before the line is looked at.
        auto [line, item] = co_await runtime::race(reader_.read_line(), pushes_->async_recv());
        // Both may have completed; the push was taken from the ring, so send it.
        if (item) {
            auto forwarding = on_push(std::move(*item));
            auto wrote = co_await std::move(forwarding);
            if (!wrote) co_return wrote;
        }
        if (line) {
            auto handling = on_line(std::move(*line));
            auto end = co_await std::move(handling);
            if (end) co_return std::move(*end);
        }
    }
}

asio::awaitable<IoResult<void>> Connection::on_push(
    std::expected<Push, runtime::BroadcastError> item) {
    if (item) {
        const msg::ServerMessage push = msg::PushMessage{std::move(*item)};
        co_return co_await write_msg(*stream_, push);
    }
    // A lagging receiver has skipped pushes but stays subscribed; any other error drops the
    // subscription so serve goes back to reading lines only.
    if (const auto* lag = std::get_if<runtime::Lagged>(&item.error())) {
        log::warn(kTarget, "ipc: subscriber lagged",
                  {{"who", peer_.who}, {"skipped", lag->skipped}});
    } else {
        // Cannot happen while we hold a sender; stop listening rather than spin.
        pushes_.reset();
    }
    co_return IoResult<void>{};
}

asio::awaitable<std::optional<IoResult<void>>> Connection::on_line(
    IoResult<std::optional<std::string>> read) {
    if (!read) {
        if (!is_invalid_data(read.error())) co_return std::unexpected(std::move(read.error()));
        limited(
            log::Level::warn,
            is_overlong(read.error()) ? "ipc: overlong line" : "ipc: line that is not valid UTF-8",
            "error", read.error().to_string());
        const auto refusal = denied(0, msg::DenyReason::Malformed);
        (void)co_await write_msg(*stream_, refusal);
        co_return IoResult<void>{};
    }
    if (!*read) co_return IoResult<void>{};  // end of stream
    const std::string& line = **read;
    // Blank lines are ignored without a reply.
    if (ambrix_core::text::trim(line).empty()) co_return std::nullopt;

    auto parsed = ambrix_ipc::codec::decode_client_line(line);
    // A line that is not a valid message is answered Denied(Malformed) under id 0, and the
    // connection goes on.
    if (!parsed) {
        log::debug(kTarget, "ipc: malformed line",
                   {{"who", peer_.who}, {"error", parsed.error().to_string()}});
        const auto refusal = denied(0, msg::DenyReason::Malformed);
        auto wrote = co_await write_msg(*stream_, refusal);
        if (!wrote) co_return wrote;
        co_return std::nullopt;
    }
    // A second Hello after the handshake is refused, but the connection stays open.
    if (std::holds_alternative<msg::Hello>(*parsed)) {
        const auto refusal = denied(0, msg::DenyReason::ProtocolMismatch);
        auto wrote = co_await write_msg(*stream_, refusal);
        if (!wrote) co_return wrote;
        co_return std::nullopt;
    }
    const auto& request = std::get<msg::RequestMessage>(*parsed);
    msg::Response answer;
    bool permitted = true;
    // Open requests skip both the pacing and the privilege check.
    if (class_of(request.req) != RequestClass::Open) {
        // An unprivileged peer's request waits its turn before polkit is asked, so a loop of
        // them cannot start pkcheck processes faster than the pace.
        if (!peer_.privileged) co_await take_turn();
        permitted = co_await allowed(peer_, request.req);
    }
    if (permitted) {
        answer = co_await carry_out(request.req);
    } else {
        answer = co_await refuse(request.req);
    }
    // The reply carries the request's id so the peer can match it; a failed write ends the
    // connection.
    const auto reply = response(request.id, std::move(answer));
    auto wrote = co_await write_msg(*stream_, reply);
    if (!wrote) co_return wrote;
    co_return std::nullopt;
}

void Connection::limited(log::Level level, std::string_view message, std::string_view name,
                         std::string_view value) {
    // Checked first, so a disabled level costs nothing, not even a call to the limiter.
    if (!log::enabled(level, kTarget)) return;
    // Without a PeerLogLimit every such line is logged.
    if (!limit_) {
        log::log(level, kTarget, message, {{"who", peer_.who}, {name, value}});
        return;
    }
    limit_->write(peer_.uid, level, kTarget, message, {"who", peer_.who}, {name, value});
}

asio::awaitable<msg::Response> Connection::refuse(const msg::Request& req) {
    limited(log::Level::info, "ipc: privileged request denied", "req", json::debug(req));
    // A denied SendCommand is also recorded through the backend's audit with the peer's uid, the
    // device and the command kind; the reply is NotPrivileged in every case.
    if (const auto* cmd = std::get_if<msg::SendCommand>(&req)) {
        auto audit = backend_->audit_denied_command(peer_.uid, cmd->device_uid, cmd->kind);
        co_await std::move(audit);
    }
    co_return msg::Denied{msg::DenyReason::NotPrivileged};
}

asio::awaitable<void> Connection::take_turn() {
    if (!pace_) co_return;
    // A zero or negative delay returns at once; otherwise a timer on this coroutine's executor
    // waits it out.
    if (const auto wait = pace_->delay(peer_.uid); wait > PeerPace::Clock::duration::zero()) {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, wait);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<msg::Response> Connection::carry_out(const msg::Request& req) {
    IpcBackend& b = *backend_;
    if (std::holds_alternative<msg::Subscribe>(req)) {
        // A repeated Subscribe keeps the existing receiver and still answers Ok.
        if (!pushes_) pushes_.emplace(push_.subscribe());
        co_return msg::Ok{};
    }
    if (std::holds_alternative<msg::GetSnapshot>(req)) {
        auto devices = co_await b.snapshot();
        co_return ambrix_ipc::payload::SnapshotPayload{std::move(devices)};
    }
    if (std::holds_alternative<msg::GetServiceStatus>(req)) {
        auto status = co_await b.service_status();
        co_return status;
    }
    if (std::holds_alternative<msg::GetConfigRaw>(req)) {
        auto text = co_await b.config_raw();
        co_return msg::ConfigRaw{std::move(text)};
    }
    if (const auto* cmd = std::get_if<msg::SendCommand>(&req)) {
        auto op = b.send_command(cmd->device_uid, cmd->kind);
        auto r = co_await std::move(op);
        co_return from_outcome(r);
    }
    if (const auto* e = std::get_if<msg::Enroll>(&req)) {
        auto op = b.enroll(e->blob);
        auto r = co_await std::move(op);
        co_return from_warn_outcome(r);
    }
    if (std::holds_alternative<msg::GetConfigView>(req)) {
        auto view = co_await b.config_view();
        if (!view) co_return msg::Error{std::move(view.error())};
        co_return std::move(*view);
    }
    if (const auto* set = std::get_if<msg::SetConfig>(&req)) {
        auto r = co_await b.set_config(set->patch);
        co_return from_warn_outcome(r);
    }
    if (const auto* test = std::get_if<msg::TestSnmpTarget>(&req)) {
        auto op = b.test_snmp_target(test->target, test->based_on);
        auto r = co_await std::move(op);
        if (!r) co_return msg::Error{std::move(r.error())};
        co_return std::move(*r);
    }
    if (const auto* defer = std::get_if<msg::ShutdownDefer>(&req)) {
        auto r = co_await b.answer_shutdown(defer->episode, true, peer_.uid);
        co_return from_outcome(r);
    }
    if (const auto* ignore = std::get_if<msg::ShutdownIgnore>(&req)) {
        auto r = co_await b.answer_shutdown(ignore->episode, false, peer_.uid);
        co_return from_outcome(r);
    }
    // Any request not matched above falls through to the shutdown notice query.
    auto notice = co_await b.shutdown_notice();
    if (!notice) co_return msg::Error{std::move(notice.error())};
    co_return msg::ShutdownNoticeAnswer{std::move(*notice)};
}

}  // namespace

// ---------------------------------------------------------------- privileges

RequestClass class_of(const msg::Request& request) {
    // Commands and configuration requests are the classes that need privilege or polkit;
    // everything else is Open.
    if (std::holds_alternative<msg::SendCommand>(request)) return RequestClass::Command;
    if (std::holds_alternative<msg::GetConfigRaw>(request) ||
        std::holds_alternative<msg::Enroll>(request) ||
        std::holds_alternative<msg::GetConfigView>(request) ||
        std::holds_alternative<msg::SetConfig>(request) ||
        std::holds_alternative<msg::TestSnmpTarget>(request)) {
        return RequestClass::Configure;
    }
    return RequestClass::Open;
}

// Privileged peers are allowed everything; others only if polkit grants the action for the class,
// the command action for Command and the configure action otherwise.
asio::awaitable<bool> allowed(const PeerIdentity& peer, const msg::Request& request) {
    if (peer.privileged) co_return true;
    const std::string_view action = class_of(request) == RequestClass::Command
                                        ? polkit::kCommandAction
                                        : polkit::kConfigureAction;
    // Without a subject process polkit cannot be asked, so the answer is no.
    if (!peer.subject) {
        log::debug(kTarget, "ipc: no process to name to polkit; group road only",
                   {{"who", peer.who}});
        co_return false;
    }
    auto asking = polkit::may(std::string(action), *peer.subject);
    const bool authorised = co_await std::move(asking);
    log::debug(kTarget, "ipc: polkit asked about this peer",
               {{"who", peer.who},
                {"pid", peer.subject->pid},
                {"action", action},
                {"authorised", authorised}});
    co_return authorised;
}

// ---------------------------------------------------------------- lines

asio::awaitable<IoResult<void>> write_msg(Channel& channel, const msg::ServerMessage& message) {
    // An encoding failure is reported as an InvalidData I/O error, so callers see one error type.
    auto encoded = ambrix_ipc::codec::encode_line(message);
    if (!encoded) {
        co_return std::unexpected(IoError(IoErrorKind::InvalidData, encoded.error().to_string()));
    }
    std::string line = std::move(*encoded);
    // Each message goes out as one line ended by a newline.
    line.push_back('\n');
    std::string_view rest = line;
    // write_some may take only part of the line, so the rest is written in a loop; a zero-byte
    // write is an error rather than a reason to spin.
    while (!rest.empty()) {
        auto n = co_await channel.write_some(std::span<const char>(rest.data(), rest.size()));
        if (!n) co_return std::unexpected(std::move(n.error()));
        if (*n == 0) co_return std::unexpected(IoError(IoErrorKind::WriteZero, "write zero"));
        rest.remove_prefix(*n);
    }
    // Flushing only after the whole line is written.
    co_return co_await channel.flush();
}

// ---------------------------------------------------------------- engine

asio::awaitable<IoResult<void>> handle_connection_with_timeout(ChannelPtr stream, PeerIdentity peer,
                                                               std::shared_ptr<IpcBackend> backend,
                                                               PushSender push,
                                                               std::string agent_version,
                                                               Timings timings) {
    // The log limit and pace are taken from timings and may be null, which turns each off.
    Connection connection(std::move(stream), std::move(peer), std::move(backend), std::move(push),
                          std::move(agent_version), timings.refusal_log, timings.refusal_pace);
    co_return co_await connection.run(timings);
}

asio::awaitable<IoResult<void>> handle_connection(ChannelPtr stream, PeerIdentity peer,
                                                  std::shared_ptr<IpcBackend> backend,
                                                  PushSender push, std::string agent_version) {
    // Same as handle_connection_with_timeout with default-constructed Timings.
    return handle_connection_with_timeout(std::move(stream), std::move(peer), std::move(backend),
                                          std::move(push), std::move(agent_version), Timings{});
}

}  // namespace ambrix_agent::ipc_server::conn
