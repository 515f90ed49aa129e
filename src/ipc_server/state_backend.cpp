/*
 * Answers the local endpoint's requests from the shared state. Reads copy a field under its read
 * lock. Commands and shutdown requests go to the service loops through the queue ends installed in
 * the state, and fail with a fixed text when no end is installed or it is closed. Requests
 * expecting an answer carry a oneshot reply end and wait no longer than the configured reply time.
 * The constructor falls back to the blocking pool for the configuration and cloud pools, to an
 * SNMP probe on that pool, and to the process environment when none is given.
 */
#include "ipc_server/state_backend.hpp"

#include <utility>

#include "ambrix_ipc/version.hpp"

namespace ambrix_agent::ipc_server::backend {

namespace asio = boost::asio;

namespace {

// A copy of an installed queue end, taken under the field's read lock.
template <class Sender>
asio::awaitable<std::optional<Sender>> installed(rt::RwLock<std::optional<Sender>>& slot) {
    // The guard lives until the coroutine returns, so the copy is made under the lock and the lock
    // is released before the caller sends anything.
    auto guard = co_await slot.read();
    co_return *guard;
}

std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

}  // namespace

StateBackend::StateBackend(std::shared_ptr<SharedState> state, asio::thread_pool& blocking_pool,
                           ProbeFn probe, BackendTimings timings, config::EnvLookup env,
                           asio::thread_pool* config_pool, std::shared_ptr<const void> keep_alive,
                           asio::thread_pool* cloud_pool)
    : state_(std::move(state)),
      pool_(blocking_pool),
      config_pool_(config_pool ? *config_pool : blocking_pool),
      cloud_pool_(cloud_pool ? *cloud_pool : blocking_pool),
      keep_alive_(std::move(keep_alive)),
      probe_(probe ? std::move(probe) : snmp_probe_on(blocking_pool)),
      timings_(timings),
      env_(env ? std::move(env) : config::process_env()) {}

asio::awaitable<std::vector<DeviceView>> StateBackend::snapshot() {
    auto table = co_await state_->devices.read();
    co_return *table;
}

asio::awaitable<ServiceStatus> StateBackend::service_status() {
    Brand brand;
    {
        // The brand is read in its own block so its lock is released before the status lock is
        // taken, keeping to one field lock at a time.
        auto guard = co_await state_->brand.read();
        brand = *guard;
    }
    const ShutdownStatus shutdown = state_->shutdown_status();
    auto stored = co_await state_->status.read();
    // A stored status is returned as stored, already stamped when set_service_status stored it.
    // The brand and shutdown summary read above serve only the default.
    if (*stored) co_return **stored;
    // What a service that has not reported yet looks like.
    ServiceStatus status;
    status.agent_version = std::string(ambrix_ipc::kAgentVersion);
    status.agent_id.reset();
    status.enrolled = false;
    status.cloud_url.clear();
    status.cloud_reachable = false;
    status.last_ship_ts.reset();
    status.buffer_depth = 0;
    status.source.clear();
    status.source_unavailable.reset();
    status.tick_interval_s = 0;
    status.branding = std::move(brand);
    status.shutdown = shutdown;
    co_return status;
}

asio::awaitable<std::string> StateBackend::config_raw() {
    auto text = co_await state_->config_raw.read();
    co_return *text;
}

asio::awaitable<Outcome> StateBackend::send_command(std::string device_uid, std::uint8_t kind) {
    auto tx = co_await installed(state_->command_tx);
    if (!tx) co_return fail(kNotYetEnrolled);
    auto [reply_tx, reply_rx] = rt::oneshot<CommandReply>();
    // A failed send means the cloud loop's receiving end is closed.
    if (!tx->send(LocalCommand{std::move(device_uid), kind, std::move(reply_tx)})) {
        co_return fail(kCommandChannelGone);
    }
    // The wait is abandoned after the limit; a later answer goes nowhere.
    auto reply = co_await reply_rx.recv_for(timings_.reply);
    if (!reply) {
        // A timeout and a reply end dropped without an answer get different texts.
        co_return fail(reply.error() == rt::OneshotError::TimedOut ? kReplyTimedOut
                                                                   : kCommandUnanswered);
    }
    // The outer result is the wait and the inner one the cloud loop's answer; its failure text is
    // returned unchanged.
    if (!*reply) co_return std::unexpected(std::move(reply->error()));
    co_return Outcome{};
}

asio::awaitable<void> StateBackend::audit_denied_command(std::uint32_t uid, std::string device_uid,
                                                         std::uint8_t kind) {
    std::optional<DeniedSender> tx;
    {
        // The sender is copied out so the send happens with the lock released, and a failed send
        // is ignored.
        auto guard = co_await state_->denied_tx.read();
        tx = *guard;
    }
    // Without a cloud loop to record it, the refusal goes unaudited.
    if (tx) (void)tx->send(uid, device_uid, kind);
}

asio::awaitable<Outcome> StateBackend::answer_shutdown(std::uint64_t episode, bool defer,
                                                       std::uint32_t peer_uid) {
    auto tx = co_await installed(state_->shutdown_answer_tx);
    // Success means only that the queue took the answer. put may still have dropped it as unable
    // to change the countdown, and the caller cannot tell.
    if (!tx || !tx->send(ShutdownAnswer{episode, defer, peer_uid}))
        co_return fail(kNoShutdownToAnswer);
    // Queued only: the supervisor applies it if it fits the running episode.
    co_return Outcome{};
}

asio::awaitable<std::expected<std::optional<ShutdownNotice>, std::string>>
StateBackend::shutdown_notice() {
    auto tx = co_await installed(state_->notice_query_tx);
    if (!tx) co_return fail(kNoSupervisor);
    auto [reply_tx, reply_rx] = rt::oneshot<std::optional<ShutdownNotice>>();
    if (!tx->send(ShutdownNoticeQuery{std::move(reply_tx)})) co_return fail(kNoSupervisor);
    auto reply = co_await reply_rx.recv_for(timings_.reply);
    if (!reply) {
        co_return fail(reply.error() == rt::OneshotError::TimedOut ? kReplyTimedOut
                                                                   : kRequestUnanswered);
    }
    // An empty optional is a valid answer: the sampling pass had no notice to give.
    co_return std::move(*reply);
}

}  // namespace ambrix_agent::ipc_server::backend
