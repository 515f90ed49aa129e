/*
 * Runs the agent's local endpoint. The spawn overloads end in one that builds a StateBackend from
 * the shared state and work pools. spawn_with binds the unix listener and starts serve as a
 * detached coroutine on a strand. serve accepts connections, asks Admission for a slot, and logs
 * refusals through a per-user log limit. Each admitted connection runs as connection_task on a
 * strand of its own over the base executor, and an optional flush_counts task writes counts of
 * left-out log lines. Every task watches one CancelToken, and log_task_end logs any task that ends
 * by an exception.
 */
#include "ipc_server/mod.hpp"

#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ambrix_core/log.hpp"
#include "ambrix_core/runtime/pools.hpp"
#include "ambrix_core/runtime/race.hpp"
#include "ambrix_ipc/version.hpp"
#include "ipc_server/log_limit.hpp"

namespace ambrix_agent::ipc_server {

namespace asio = boost::asio;
namespace log = ambrix_core::log;
namespace runtime = ambrix_core::runtime;

namespace {

constexpr std::string_view kTarget = "ambrix_agent::ipc_server";

// A task of the endpoint must not end unseen.
void log_task_end(std::string_view what, std::exception_ptr e) {
    // A null exception_ptr means the task returned normally, so nothing is logged.
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        log::error(kTarget, what, {{"error", std::string(ex.what())}});
    } catch (...) {
        log::error(kTarget, what, {{"error", "unknown failure"}});
    }
}

// The executor connections get strands of: the accept loop's own executor is normally a strand
// already, and a strand made from it would run every connection on it, one handler at a time.
asio::any_io_executor base_executor(asio::any_io_executor executor) {
    using IoExecutor = asio::io_context::executor_type;
    // Peels strand layers one at a time. A strand over an io_context executor yields that executor
    // directly. A strand over any_io_executor may wrap another strand, so the loop unwraps again;
    // such a strand over a strand takes two passes. Any other executor comes back unchanged.
    for (;;) {
        if (const auto* s = executor.target<asio::strand<IoExecutor>>())
            return s->get_inner_executor();
        if (const auto* s = executor.target<asio::strand<asio::any_io_executor>>()) {
            asio::any_io_executor inner = s->get_inner_executor();
            // The inner executor is copied out before `executor`, whose target `s` points into, is
            // replaced.
            executor = std::move(inner);
            continue;
        }
        return executor;
    }
}

// Used between accept retries; the timer runs on the calling coroutine's executor.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Writes the counts of left-out lines whose window has ended with no line to carry them. The
// timer runs only while a count waits, set for the end of its window: with no flood the task
// sleeps without one. Runs on a strand, which every use of the timer goes through.
asio::awaitable<void> flush_counts(std::vector<std::shared_ptr<PeerLogLimit>> limits,
                                   runtime::CancelToken token) {
    using Clock = PeerLogLimit::Clock;
    const auto strand = co_await asio::this_coro::executor;
    // The timer is held by shared_ptr so that hooks registered with the limits and the token,
    // which can outlive this frame, can see through the weak_ptr whether the task still exists.
    auto timer = std::make_shared<asio::steady_timer>(strand, Clock::time_point::max());
    const std::weak_ptr<asio::steady_timer> weak = timer;
    // A count that starts waiting brings the timer forward; so does the service stopping.
    auto bring_forward = [strand, weak](Clock::time_point due) {
        // expires_at runs on the strand, serialized with the loop's own use of the timer. It only
        // ever moves the expiry earlier, and moving it cancels the pending wait, which wakes the
        // loop.
        asio::post(strand, [weak, due] {
            if (auto t = weak.lock(); t && due < t->expiry()) t->expires_at(due);
        });
    };
    // Each limit calls bring_forward with the end of a window when a count starts waiting there.
    for (const auto& limit : limits) limit->on_waiting(bring_forward);
    // Clears the hooks when the frame ends, by return or by exception, so the limits stop posting
    // to a finished task.
    struct Unhook {
        const std::vector<std::shared_ptr<PeerLogLimit>>& limits;
        ~Unhook() {
            for (const auto& limit : limits) limit->on_waiting({});
        }
    } unhook{limits};
    // On cancellation the expiry is brought forward to the minimum time point. The wait wakes, the
    // loop sees the cancelled token and ends.
    const auto stopping =
        token.on_cancel([bring_forward] { bring_forward(Clock::time_point::min()); });
    while (!token.is_cancelled()) {
        std::optional<Clock::time_point> due;
        for (const auto& limit : limits) {
            limit->flush();
            // Keeps the earliest next_due over all limits. For example, dues at now+3s and now+1s
            // arm the timer for now+1s; no due at all leaves it at max until a hook brings it
            // forward.
            if (auto next = limit->next_due(); next && (!due || *next < *due)) due = next;
        }
        timer->expires_at(due.value_or(Clock::time_point::max()));
        // Woken at the due time, or earlier when it moved (cancelled): either way look again.
        (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// One connection, holding its place until it ends, whatever the reason.
asio::awaitable<void> connection_task(Accepted accepted, std::shared_ptr<IpcBackend> backend,
                                      conn::PushSender push, std::string agent_version,
                                      runtime::CancelToken token, Admission::Slot slot,
                                      conn::Timings timings) {
    (void)slot;
    // The slot is a parameter, so it lives in the coroutine frame and gives the admission place
    // back only when this task ends.
    std::string error;
    try {
        auto serving = conn::handle_connection_with_timeout(
            std::move(accepted.stream), std::move(accepted.peer), std::move(backend),
            std::move(push), std::move(agent_version), timings);
        // An empty result means the token won; otherwise the connection's own outcome, which is
        // true on a clean end.
        auto ended = co_await runtime::until_cancelled(token, std::move(serving));
        if (!ended) co_return;  // the service stops: close without a word
        if (*ended) co_return;
        error = ended->error().to_string();
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown failure";
    }
    // Only failed connections reach this line; clean ends and cancellation return above.
    log::debug(kTarget, "ipc: connection ended", {{"error", error}});
}

}  // namespace

std::filesystem::path socket_path(const config::AgentConfig& cfg) {
    if (cfg.ipc_socket_path) return *cfg.ipc_socket_path;
    return std::filesystem::path(std::string(kDefaultSocketPath));
}

asio::awaitable<void> serve(std::unique_ptr<IpcListener> listener,
                            std::shared_ptr<IpcBackend> backend, conn::PushSender push,
                            std::string agent_version, runtime::CancelToken token,
                            ServeTimings timings) {
    auto executor = co_await asio::this_coro::executor;
    // Connections get strands of the unwrapped executor, so they run in parallel across its
    // threads while this loop stays on its own strand.
    const auto connections = base_executor(executor);
    Admission admission(timings.admission);
    // A connection the listener then marks refused is dropped at once, without asking admission.
    listener->skip_identifying(admission.surely_refused());
    auto cap_log = std::make_shared<PeerLogLimit>();
    // Fills in defaults so every connection shares one refusal log and one pace unless the caller
    // gives its own.
    if (!timings.conn.refusal_log) timings.conn.refusal_log = std::make_shared<PeerLogLimit>();
    if (!timings.conn.refusal_pace) timings.conn.refusal_pace = std::make_shared<PeerPace>();
    // With flush_counts off no task runs; left-out counts then ride only on the next line for that
    // user.
    if (timings.flush_counts) {
        asio::co_spawn(asio::make_strand(connections),
                       flush_counts(std::vector{cap_log, timings.conn.refusal_log}, token),
                       [](std::exception_ptr e) { log_task_end("ipc: log task failed", e); });
    }
    // taken starts at 1, so the first yield comes on the 16th pass and one follows every 16 after
    // that.
    for (std::size_t taken = 1;; ++taken) {
        // Connections already waiting are taken at once; the race is for an empty backlog.
        // Now and then the loop lets the connections' work run on this thread too.
        if (taken % 16 == 0) co_await asio::post(executor, asio::use_awaitable);
        std::optional<IoResult<Accepted>> accepted;
        // After cancellation try_accept is skipped, so the race below sees the cancellation and
        // stops the loop.
        if (!token.is_cancelled()) accepted = listener->try_accept();
        if (!accepted) {
            auto [stop, next] = co_await runtime::race(token.cancelled(), listener->accept());
            if (stop) {
                log::info(kTarget, "ipc: shutdown requested; stopping listener");
                // Dropping the listener closes the socket, so no further connection is taken.
                listener.reset();  // a connection accepted meanwhile closes with it
                co_return;
            }
            accepted = std::move(next);
        }
        if (!*accepted) {
            log::warn(kTarget, "ipc: accept failed", {{"error", accepted->error().to_string()}});
            (void)co_await runtime::until_cancelled(token, pause(timings.accept_retry));
            continue;
        }
        Accepted conn = std::move(**accepted);
        if (conn.gone) continue;  // closed unanswered, as the peer already is
        auto slot =
            conn.refused ? std::optional<Admission::Slot>() : admission.try_admit(conn.peer);
        if (!slot) {
            // Keyed by the peer's uid, so one user repeatedly hitting the cap writes a bounded
            // number of lines.
            cap_log->write(conn.peer.uid, log::Level::warn, kTarget,
                           "ipc: connection cap reached; dropping client", {"who", conn.peer.who},
                           {"max", kMaxConnections});
            continue;  // the stream closes unanswered
        }
        log::debug(kTarget, "ipc: client connected",
                   {{"who", conn.peer.who}, {"privileged", conn.peer.privileged}});
        asio::co_spawn(
            asio::make_strand(connections),
            connection_task(std::move(conn), backend, push, agent_version, token, std::move(*slot),
                            timings.conn),
            [](std::exception_ptr e) { log_task_end("ipc: connection task failed", e); });
    }
}

void spawn_with(asio::any_io_executor executor, const config::AgentConfig& cfg,
                std::shared_ptr<IpcBackend> backend, conn::PushSender push,
                runtime::CancelToken token, ServeTimings timings) {
    if (!cfg.ipc_enabled) {
        log::info(kTarget, "ipc: disabled by configuration");
        return;
    }
    const auto path = socket_path(cfg);
    auto listener = UnixIpcListener::bind(executor, path, std::string(kServiceGroup));
    if (!listener) {
        log::warn(kTarget, "ipc: bind failed",
                  {{"error", listener.error().to_string()}, {"path", path}});
        return;
    }
    log::info(kTarget, "ipc: listening", {{"path", path}});
    // This strand is what base_executor later peels off in serve.
    asio::co_spawn(asio::make_strand(executor),
                   serve(std::move(*listener), std::move(backend), std::move(push),
                         std::string(ambrix_ipc::kAgentVersion), std::move(token), timings),
                   [](std::exception_ptr e) { log_task_end("ipc: listener task failed", e); });
}

void spawn(asio::any_io_executor executor, const config::AgentConfig& cfg,
           std::shared_ptr<backend::SharedState> state, runtime::CancelToken token,
           asio::thread_pool& blocking_pool, std::shared_ptr<runtime::WorkPools> pools) {
    // Installs the pools into the state before the backend is built, so state-side config writes
    // use the same configuration pool.
    state->set_work_pools(pools);
    // The default SNMP probe runs on the probe pool of these pools.
    backend::ProbeFn probe = backend::snmp_probe_on(pools->probe());
    spawn(std::move(executor), cfg, std::move(state), std::move(token), blocking_pool,
          std::move(probe), std::move(pools));
}

void spawn(asio::any_io_executor executor, const config::AgentConfig& cfg,
           std::shared_ptr<backend::SharedState> state, runtime::CancelToken token,
           asio::thread_pool& blocking_pool) {
    // These pools are new and used by this endpoint alone.
    spawn(std::move(executor), cfg, std::move(state), std::move(token), blocking_pool,
          std::make_shared<runtime::WorkPools>());
}

void spawn(asio::any_io_executor executor, const config::AgentConfig& cfg,
           std::shared_ptr<backend::SharedState> state, runtime::CancelToken token,
           asio::thread_pool& blocking_pool, backend::ProbeFn probe,
           std::shared_ptr<runtime::WorkPools> pools) {
    // The push sender is taken out before `state` is moved into the backend.
    conn::PushSender push = state->push_tx;
    // The backend gets raw pointers to the config and cloud pools. It also holds `pools` itself,
    // which keeps those pointers valid while it serves.
    auto ops = std::make_shared<backend::StateBackend>(
        std::move(state), blocking_pool, std::move(probe), backend::BackendTimings{},
        config::EnvLookup{}, &pools->config(), pools, &pools->cloud());
    spawn_with(std::move(executor), cfg, std::move(ops), std::move(push), std::move(token));
}

}  // namespace ambrix_agent::ipc_server
