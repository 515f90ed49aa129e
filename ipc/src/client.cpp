/*
 * Runs the client side of the local endpoint. run_client_with loops over connection cycles: each
 * cycle opens a channel, sends Hello, and requires a Welcome with the same protocol version before
 * handing the channel to a Session. The Session writes a Subscribe and the poll requests, then
 * repeatedly races line reading, a poll tick, the earliest pending deadline and the next caller
 * request. Every request gets an id and an entry in a pending table owned by run_cycle, and
 * answers are matched back by id into events. When the session ends, still-pending entries become
 * RequestFailed, exactly one Disconnected follows, and the loop waits a backoff that resets after
 * any welcomed cycle.
 */
#include "ambrix_ipc/client.hpp"

#include <cerrno>
#include <limits>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ambrix_core/log.hpp"
#include "ambrix_core/runtime/race.hpp"
#include "ambrix_ipc/codec.hpp"
#include "ambrix_ipc/line_reader.hpp"
#include "transport_io.hpp"

namespace ambrix_ipc::client {

namespace json = ambrix_core::json;
namespace log = ambrix_core::log;
namespace runtime = ambrix_core::runtime;

namespace asio = boost::asio;
using clock = std::chrono::steady_clock;
using transport::Channel;
using transport::IoError;
using transport::IoErrorKind;
using transport::IoResult;
using transport::LineReader;

namespace {

constexpr std::string_view kTarget = "ambrix_ipc::client";

}  // namespace

// ---------------------------------------------------------------- kinds and texts

std::string_view label(RequestKind kind) {
    // User-facing phrase that prefixes every failure text built in deny_text, expire and
    // run_cycle; the return after the switch covers a value outside the listed enumerators.
    switch (kind) {
        case RequestKind::Snapshot:
            return "reading the UPS state";
        case RequestKind::ServiceStatus:
            return "reading the diagnostics";
        case RequestKind::Subscribe:
            return "subscribing to updates";
        case RequestKind::Command:
            return "sending a command to the UPS";
        case RequestKind::Enroll:
            return "connecting to the cloud";
        case RequestKind::ConfigView:
            return "reading the configuration";
        case RequestKind::SetConfig:
            return "saving the configuration";
        case RequestKind::TestSnmp:
            return "testing the SNMP target";
        case RequestKind::ShutdownAnswer:
            return "answering the automatic shutdown";
        case RequestKind::ShutdownState:
            return "checking the automatic shutdown";
    }
    return "request";
}

// Used only as a log field value, never in user-facing text.
std::string_view debug_name(RequestKind kind) {
    switch (kind) {
        case RequestKind::Snapshot:
            return "Snapshot";
        case RequestKind::ServiceStatus:
            return "ServiceStatus";
        case RequestKind::Subscribe:
            return "Subscribe";
        case RequestKind::Command:
            return "Command";
        case RequestKind::Enroll:
            return "Enroll";
        case RequestKind::ConfigView:
            return "ConfigView";
        case RequestKind::SetConfig:
            return "SetConfig";
        case RequestKind::TestSnmp:
            return "TestSnmp";
        case RequestKind::ShutdownAnswer:
            return "ShutdownAnswer";
        case RequestKind::ShutdownState:
            return "ShutdownState";
    }
    return "Unknown";
}

// An OS error number, when present, decides alone and the kind is consulted only without one, so
// an unlisted number is Other even if its kind would say NotRunning; ENOENT and ECONNREFUSED both
// mean NotRunning.
DisconnectClass classify(const IoError& error) {
    if (auto number = error.os_error()) {
        switch (*number) {
            case ENOENT:
            case ECONNREFUSED:
                return DisconnectClass::NotRunning;
            case EPERM:
            case EACCES:
                return DisconnectClass::PermissionDenied;
            default:
                return DisconnectClass::Other;
        }
    }
    switch (error.kind()) {
        case IoErrorKind::NotFound:
        case IoErrorKind::ConnectionRefused:
            return DisconnectClass::NotRunning;
        case IoErrorKind::PermissionDenied:
            return DisconnectClass::PermissionDenied;
        default:
            return DisconnectClass::Other;
    }
}

// Any reason other than the two named is reported as an invalid request; for example a Command
// denied with NotPrivileged gives "sending a command to the UPS: not enough privileges".
std::string deny_text(message::DenyReason reason, RequestKind kind) {
    std::string text(label(kind));
    switch (reason) {
        case message::DenyReason::NotPrivileged:
            return text + ": not enough privileges";
        case message::DenyReason::ProtocolMismatch:
            return text + ": incompatible protocol version";
        default:
            return text + ": invalid request";
    }
}

// Doubles the base once per attempt, with the shift capped at 16, then clamps to backoff_cap; a
// base of 100 ticks gives 100 at attempts 0 and 800 at attempts 3, unless the cap is lower.
clock::duration backoff_after(std::uint32_t attempts, const Timings& timings) {
    const unsigned shift = attempts < 16 ? attempts : 16;
    const auto base = timings.backoff_base.count();
    // Saturate instead of overflowing when the base is large.
    using rep = clock::duration::rep;
    // Largest base that survives the shift; any larger base saturates to duration::max, which the
    // cap then brings down.
    const rep limit = std::numeric_limits<rep>::max() >> shift;
    const clock::duration delay =
        base > limit ? clock::duration::max() : clock::duration(base << shift);
    return delay < timings.backoff_cap ? delay : timings.backoff_cap;
}

// Encodes one message and appends the newline that frames it, writes every byte, then flushes; an
// encoding failure is turned into an InvalidData IoError so callers handle a single error type.
asio::awaitable<IoResult<void>> send(Channel& writer, const message::ClientMessage& msg) {
    auto text = codec::encode_line(msg);
    if (!text) co_return std::unexpected(IoError(IoErrorKind::InvalidData, text.error().message));
    text->push_back('\n');
    if (auto written = co_await transport::detail::write_all(writer, *text); !written) {
        co_return written;
    }
    co_return co_await writer.flush();
}

// ---------------------------------------------------------------- the connected phase

namespace {

// What an outstanding request keeps until its answer, its timeout or the end of the connection:
// the command so outcome events can name it, the probed host and port for TestSnmp, and the send
// time that the timeout is measured from.
struct Pending {
    std::optional<CommandRef> command;
    std::optional<std::pair<std::string, std::uint16_t>> probe;
    clock::time_point sent_at;
    RequestKind kind;
};

using PendingTable = std::unordered_map<std::uint64_t, Pending>;

// The earliest moment an entry runs out of time; none with no entry.
std::optional<clock::time_point> next_pending_deadline(const PendingTable& pending,
                                                       clock::duration limit) {
    // Linear scan for the oldest send time; entries sent at t=10 and t=4 with a limit of 5 give 9,
    // and a sum that would overflow saturates at time_point::max.
    std::optional<clock::time_point> earliest;
    for (const auto& [id, entry] : pending) {
        if (!earliest || entry.sent_at < *earliest) earliest = entry.sent_at;
    }
    if (!earliest) return std::nullopt;
    if (limit > clock::time_point::max() - *earliest) return clock::time_point::max();
    return *earliest + limit;
}

// Completes at `when`; never without it, until cancelled.
asio::awaitable<void> sleep_until(std::optional<clock::time_point> when) {
    // No deadline becomes time_point::max, so the timer effectively never fires and this arm can
    // only lose the race.
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             when.value_or(clock::time_point::max()));
    co_await timer.async_wait(asio::use_awaitable);
}

// Empty or whitespace-only lines are skipped before decoding, so they are never logged as
// undecodable.
bool is_blank(std::string_view line) {
    return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// The send result is discarded on purpose.
void emit(const EventSender& events, ClientEvent event) {
    // An owner that dropped its queue is not waited for.
    (void)events.send(std::move(event));
}

// One connected phase. It holds only references; the pending table belongs to run_cycle so that
// entries left behind outlive run. Ids start at 1 again for every connection.
class Session {
  public:
    Session(Channel& channel, LineReader& reader, const EventSender& events,
            RequestReceiver& requests, PendingTable& pending, const Timings& timings)
        : channel_(channel),
          reader_(reader),
          events_(events),
          requests_(requests),
          pending_(pending),
          timings_(timings) {}

    // Success when the agent closed the connection; the I/O error that
    // ended it otherwise.
    asio::awaitable<IoResult<void>> run() {
        // A failed opening write ends the session before the loop starts, and its entry stays
        // pending so it is reported as interrupted.
        auto opening = opening_requests();
        if (auto w = co_await write_each(opening); !w) co_return w;
        // The first tick is the opening requests; the next one period later,
        // then on the schedule set here, catching up without skipping.
        auto next_tick = clock::now() + timings_.poll_interval;

        for (;;) {
            // Complete buffered lines are handled before waiting again; a read error on any one of
            // them ends the session.
            while (auto line = reader_.take_line()) {
                if (!*line) co_return std::unexpected(std::move(line->error()));
                handle_line(**line);
            }
            // End of input is checked only after the buffered lines are drained, so answers sent
            // just before the close still become events.
            if (reader_.at_eof()) co_return IoResult<void>{};

            // All four waits are rebuilt every round; only the arms whose result is set are acted
            // on below.
            auto fill = reader_.fill();
            auto tick_wait = sleep_until(next_tick);
            auto deadline_wait =
                sleep_until(next_pending_deadline(pending_, timings_.request_limit));
            auto request_wait = next_request();
            auto [filled, tick, deadline, request] =
                co_await runtime::race(std::move(fill), std::move(tick_wait),
                                       std::move(deadline_wait), std::move(request_wait));

            // The request first: once taken from the queue it must reach the
            // table, so a failing connection reports it as interrupted.
            if (request) {
                // An empty result from the queue is taken as closed; from then on next_request
                // parks forever and the session runs without caller requests.
                if (!*request) {
                    requests_closed_ = true;
                } else {
                    auto outgoing = outgoing_for(std::move(**request));
                    if (auto w = co_await write_each(outgoing); !w) co_return w;
                }
            }
            if (tick) {
                // The tick advances from its previous value rather than from now; if the loop fell
                // 2.5 periods behind, the next two rounds find their tick already due.
                next_tick += timings_.poll_interval;
                auto poll = poll_requests();
                if (auto w = co_await write_each(poll); !w) co_return w;
            }
            if (deadline) expire();
            // A successful fill only added bytes, which the top of the next round drains.
            if (filled && !*filled) co_return std::unexpected(std::move(filled->error()));
        }
    }

  private:
    // One request to write, with what its pending entry keeps.
    struct Outgoing {
        RequestKind kind;
        message::Request body;
        std::optional<CommandRef> command;
        std::optional<std::pair<std::string, std::uint16_t>> probe;
    };

    // The periodic set: snapshot, diagnostics and shutdown state; a caller Refresh repeats only
    // the first two.
    static std::vector<Outgoing> poll_requests() {
        std::vector<Outgoing> out;
        out.push_back({RequestKind::Snapshot, message::GetSnapshot{}, {}, {}});
        out.push_back({RequestKind::ServiceStatus, message::GetServiceStatus{}, {}, {}});
        out.push_back({RequestKind::ShutdownState, message::GetShutdownNotice{}, {}, {}});
        return out;
    }

    static std::vector<Outgoing> opening_requests() {
        std::vector<Outgoing> out;
        out.push_back({RequestKind::Subscribe, message::Subscribe{}, {}, {}});
        for (auto& poll : poll_requests()) out.push_back(std::move(poll));
        return out;
    }

    // Maps each caller request to one or two wire requests; the last branch treats every remaining
    // alternative as a ShutdownAnswer.
    static std::vector<Outgoing> outgoing_for(ClientRequest request) {
        std::vector<Outgoing> out;
        if (std::holds_alternative<requests::Refresh>(request)) {
            out.push_back({RequestKind::Snapshot, message::GetSnapshot{}, {}, {}});
            out.push_back({RequestKind::ServiceStatus, message::GetServiceStatus{}, {}, {}});
        } else if (auto* r = std::get_if<requests::SendCommand>(&request)) {
            // The command is captured before device_uid is moved into the message, so its pending
            // entry can name it in CommandDone or RequestFailed.
            CommandRef command{r->device_uid, r->kind};
            out.push_back({RequestKind::Command,
                           message::SendCommand{std::move(r->device_uid), r->kind},
                           std::move(command),
                           {}});
        } else if (auto* r = std::get_if<requests::Enroll>(&request)) {
            out.push_back({RequestKind::Enroll, message::Enroll{std::move(r->blob)}, {}, {}});
        } else if (std::holds_alternative<requests::GetConfigView>(request)) {
            out.push_back({RequestKind::ConfigView, message::GetConfigView{}, {}, {}});
        } else if (auto* r = std::get_if<requests::SetConfig>(&request)) {
            out.push_back(
                {RequestKind::SetConfig, message::SetConfig{std::move(r->patch)}, {}, {}});
        } else if (auto* r = std::get_if<requests::TestSnmp>(&request)) {
            // Host and port are copied before the target is moved, so SnmpProbeDone can report the
            // address that was tested.
            std::pair<std::string, std::uint16_t> probe{r->target.host, r->target.port};
            out.push_back({RequestKind::TestSnmp,
                           message::TestSnmpTarget{std::move(r->target), std::move(r->based_on)},
                           {},
                           std::move(probe)});
        } else {
            const auto& answer = std::get<requests::ShutdownAnswer>(request);
            // defer picks ShutdownDefer and anything else ShutdownIgnore; both carry the episode.
            message::Request body = answer.defer
                                        ? message::Request(message::ShutdownDefer{answer.episode})
                                        : message::Request(message::ShutdownIgnore{answer.episode});
            out.push_back({RequestKind::ShutdownAnswer, std::move(body), {}, {}});
        }
        return out;
    }

    // Each request in turn takes the next id and its pending entry, then is
    // written; a write that fails leaves its entry and stops the rest. The
    // line is built into a local before it is awaited: g++ 12 destroys a
    // temporary of a co_await expression twice.
    asio::awaitable<IoResult<void>> write_each(std::vector<Outgoing>& outgoing) {
        for (auto& o : outgoing) {
            const std::uint64_t id = next_id_++;
            // Each entry's clock starts when it is queued for writing, so a slow write counts
            // toward its timeout.
            pending_[id] = Pending{std::move(o.command), std::move(o.probe), clock::now(), o.kind};
            const message::ClientMessage line = message::RequestMessage{id, std::move(o.body)};
            auto written = co_await send(channel_, line);
            if (!written) co_return written;
        }
        co_return IoResult<void>{};
    }

    asio::awaitable<std::optional<ClientRequest>> next_request() {
        // A closed queue is not waited on again on this connection.
        if (requests_closed_) {
            co_await sleep_until(std::nullopt);
            co_return std::nullopt;
        }
        co_return co_await requests_.async_recv();
    }

    // Ids are collected before any extraction so the map is never modified while it is being
    // iterated; an entry aged exactly request_limit already counts as expired, and a late answer
    // then finds no entry in dispatch.
    void expire() {
        const auto now = clock::now();
        std::vector<std::uint64_t> expired;
        for (const auto& [id, entry] : pending_) {
            if (now - entry.sent_at >= timings_.request_limit) expired.push_back(id);
        }
        for (auto id : expired) {
            auto node = pending_.extract(id);
            Pending& entry = node.mapped();
            emit(events_, events::RequestFailed{
                              entry.kind, std::move(entry.command),
                              std::string(label(entry.kind)) + ": no answer within the timeout"});
        }
    }

    // A line that fails to decode is logged and dropped while the connection stays up; message
    // kinds other than push and response fall through unhandled.
    void handle_line(const std::string& line) {
        if (is_blank(line)) return;
        auto msg = codec::decode_server_line(line);
        if (!msg) {
            log::warn(kTarget, "undecodable line from the agent", {{"error", msg.error().message}});
            return;
        }
        if (auto* push = std::get_if<message::PushMessage>(&*msg)) {
            emit(events_, events::Push{std::move(push->push)});
        } else if (auto* answer = std::get_if<message::ResponseMessage>(&*msg)) {
            dispatch(answer->id, std::move(answer->res));
        }
        // A second welcome changes nothing.
    }

    void unmatched(std::uint64_t id, const message::Response& res) {
        log::warn(kTarget, "unmatched response id", {{"id", id}, {"other", json::debug(res)}});
    }

    void unexpected_variant(const message::Response& res, RequestKind kind) {
        log::debug(kTarget, "unexpected response variant",
                   {{"other", json::debug(res)}, {"kind", debug_name(kind)}});
    }

    // The entry is extracted first, so each id is consumed by its first answer. Plain Ok emits an
    // event only for Command, Enroll and SetConfig and is silent otherwise; data answers such as
    // snapshots are emitted whether or not an entry matched.
    void dispatch(std::uint64_t id, message::Response res) {
        std::optional<Pending> entry;
        if (auto node = pending_.extract(id)) entry = std::move(node.mapped());

        if (std::holds_alternative<message::Ok>(res)) {
            if (!entry) return;
            if (entry->kind == RequestKind::Command) {
                // A default CommandRef is used when the entry stored none.
                auto command = entry->command.value_or(CommandRef{});
                emit(events_, events::CommandDone{std::move(command.first), command.second});
            } else if (entry->kind == RequestKind::Enroll) {
                emit(events_, events::Enrolled{});
            } else if (entry->kind == RequestKind::SetConfig) {
                emit(events_, events::ConfigSaved{});
            }
        } else if (auto* warned = std::get_if<message::OkWithWarning>(&res)) {
            if (entry && entry->kind == RequestKind::Enroll) {
                emit(events_, events::Enrolled{std::move(warned->message)});
            } else if (entry && entry->kind == RequestKind::SetConfig) {
                emit(events_, events::ConfigSaved{std::move(warned->message)});
            } else if (entry) {
                log::warn(kTarget, "ok with warning for a request that has no handler for it",
                          {{"kind", debug_name(entry->kind)}, {"message", warned->message}});
            } else {
                log::warn(kTarget, "ok with warning for a request that has no handler for it",
                          {{"message", warned->message}});
            }
        } else if (auto* snapshot = std::get_if<payload::SnapshotPayload>(&res)) {
            emit(events_, events::Snapshot{std::move(*snapshot)});
        } else if (auto* status = std::get_if<payload::ServiceStatus>(&res)) {
            emit(events_, events::Status{std::move(*status)});
        } else if (auto* view = std::get_if<config::ConfigView>(&res)) {
            emit(events_, events::ConfigView{std::move(*view)});
        } else if (auto* notice = std::get_if<message::ShutdownNoticeAnswer>(&res)) {
            emit(events_, events::ShutdownNotice{std::move(notice->notice)});
        } else if (std::holds_alternative<message::ConfigRaw>(res)) {
            if (entry) {
                unexpected_variant(res, entry->kind);
            } else {
                unmatched(id, res);
            }
        } else if (auto* probe = std::get_if<config::SnmpProbeResult>(&res)) {
            // A probe result needs an entry that is both a TestSnmp and holds the probed address;
            // otherwise it is only logged.
            if (entry && entry->kind == RequestKind::TestSnmp && entry->probe) {
                emit(events_, events::SnmpProbeDone{std::move(entry->probe->first),
                                                    entry->probe->second, std::move(*probe)});
            } else if (entry) {
                unexpected_variant(res, entry->kind);
            } else {
                unmatched(id, res);
            }
        } else if (auto* denied = std::get_if<message::Denied>(&res)) {
            // Denied and Error are reported only for a known id, since RequestFailed needs the
            // request's kind.
            if (!entry) return unmatched(id, res);
            emit(events_, events::RequestFailed{entry->kind, std::move(entry->command),
                                                deny_text(denied->reason, entry->kind)});
        } else if (auto* error = std::get_if<message::Error>(&res)) {
            if (!entry) return unmatched(id, res);
            emit(events_, events::RequestFailed{entry->kind, std::move(entry->command),
                                                std::move(error->message)});
        }
    }

    Channel& channel_;
    LineReader& reader_;
    const EventSender& events_;
    RequestReceiver& requests_;
    PendingTable& pending_;
    const Timings& timings_;
    std::uint64_t next_id_ = 1;
    bool requests_closed_ = false;
};

asio::awaitable<IoResult<void>> run_session_with_requests(Channel& channel, LineReader& reader,
                                                          const EventSender& events,
                                                          RequestReceiver& requests,
                                                          PendingTable& pending,
                                                          const Timings& timings) {
    Session session(channel, reader, events, requests, pending, timings);
    co_return co_await session.run();
}

void disconnected(const EventSender& events, DisconnectClass cls, std::string message) {
    emit(events, events::Disconnected{cls, std::move(message)});
}

void disconnected(const EventSender& events, const IoError& error) {
    disconnected(events, classify(error), error.to_string());
}

// One connection cycle, from opening to the end of the connection. Emits
// exactly one Disconnected; returns whether the agent welcomed it.
asio::awaitable<bool> run_cycle(const transport::Opener& opener, const EventSender& events,
                                RequestReceiver& requests, const Timings& timings) {
    // Every early return in this function emits Disconnected and returns false, so the backoff
    // keeps growing while the agent cannot be reached or refuses the handshake.
    auto opened = co_await opener();
    if (!opened) {
        disconnected(events, opened.error());
        co_return false;
    }
    transport::ChannelPtr channel = std::move(*opened);
    LineReader reader(*channel);

    const message::ClientMessage greeting_line = message::Hello{message::PROTOCOL_VERSION};
    if (auto hello = co_await send(*channel, greeting_line); !hello) {
        disconnected(events, hello.error());
        co_return false;
    }

    auto line = co_await reader.read_line();
    if (!line) {
        disconnected(events, line.error());
        co_return false;
    }
    // A missing line with no error means the input ended before any line arrived.
    if (!*line) {
        disconnected(events, DisconnectClass::Handshake, std::string(kClosedBeforeWelcome));
        co_return false;
    }
    auto greeting = codec::decode_server_line(**line);
    const auto* welcome = greeting ? std::get_if<message::Welcome>(&*greeting) : nullptr;
    // A line that fails to decode, any message other than Welcome, and a Welcome with another
    // version all end the cycle as a Handshake failure.
    if (!welcome || welcome->protocol_version != message::PROTOCOL_VERSION) {
        disconnected(events, DisconnectClass::Handshake, std::string(kIncompatibleProtocol));
        co_return false;
    }
    emit(events, events::Connected{welcome->agent_version, welcome->privileged});

    // Local to the cycle, so whatever the session leaves in it, whether it ended by error or by
    // close, is failed as interrupted before Disconnected is sent.
    PendingTable pending;
    auto outcome =
        co_await run_session_with_requests(*channel, reader, events, requests, pending, timings);
    for (auto& [id, entry] : pending) {
        emit(events, events::RequestFailed{
                         entry.kind, std::move(entry.command),
                         std::string(label(entry.kind)) + ": the connection was interrupted"});
    }
    if (outcome) {
        disconnected(events, DisconnectClass::Closed, std::string(kConnectionClosed));
    } else {
        disconnected(events, outcome.error());
    }
    // True even when the session failed at once, because the welcome arrived; the caller then
    // resets its attempt count.
    co_return true;
}

asio::awaitable<void> sleep_for(clock::duration delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// The token is checked only between cycles and during the backoff wait, so a running cycle is not
// interrupted by this loop.
asio::awaitable<void> run_client_with(transport::Opener opener, EventSender events,
                                      RequestReceiver requests, runtime::CancelToken token,
                                      Timings timings) {
    std::uint32_t attempts = 0;
    for (;;) {
        if (token.is_cancelled()) co_return;
        const bool welcomed = co_await run_cycle(opener, events, requests, timings);
        // The reset happens before the delay is computed, so the first retry after a welcomed
        // connection waits the base delay; three failed opens in a row then wait base, 2×base and
        // 4×base.
        if (welcomed) attempts = 0;
        const auto delay = backoff_after(attempts, timings);
        // Saturating increment; backoff_after caps the shift at 16 anyway.
        if (attempts != std::numeric_limits<std::uint32_t>::max()) ++attempts;
        // A backoff_wait hook, when set, replaces the real timer.
        auto wait = timings.backoff_wait ? timings.backoff_wait(delay) : sleep_for(delay);
        auto waited = co_await runtime::until_cancelled(token, std::move(wait));
        // A wait that did not complete means the token fired, which ends the client.
        if (!waited) co_return;
    }
}

// The production entry point: the default channel opener with default timings.
asio::awaitable<void> run_client(EventSender events, RequestReceiver requests,
                                 runtime::CancelToken token) {
    return run_client_with([]() { return transport::open_channel(); }, std::move(events),
                           std::move(requests), std::move(token), Timings{});
}

}  // namespace ambrix_ipc::client
