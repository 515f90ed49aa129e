/*
 * Drives an enrolled agent's exchange with the cloud. ensure_enrolled builds the client, identity
 * and optional command processor; run first retries the device sync with doubling backoff, fetches
 * the cloud config, then alternates tick and wait until the stop or a tick limit. Each tick sends
 * a heartbeat, drains one outbox batch to ingest, audits refused local commands when the drain
 * left room, publishes service status, re-syncs devices and fetches downlink commands. Between
 * ticks, wait serves local commands from a queue. State carried across ticks (seq, streak, skip,
 * audit_room, resync_needed, the config versions) ties these steps together, and every buffer call
 * goes through on_outbox.
 */
#include "shipper/shipper.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "ambrix_core/log.hpp"
#include "ambrix_core/rfc3339.hpp"
#include "ambrix_core/runtime/blocking.hpp"
#include "ambrix_core/runtime/race.hpp"
#include "ambrix_core/ulid.hpp"
#include "ambrix_ipc/version.hpp"
#include "command/command_map.hpp"
#include "enroll/enroll.hpp"
#include "shipper/wait_branch.hpp"
#include "source/source.hpp"

namespace ambrix_agent::shipper {

namespace json = ambrix_core::json;
namespace log = ambrix_core::log;
namespace rt = ambrix_core::runtime;
using ambrix_core::Error;
using ambrix_core::Result;
using ipc_server::backend::DeniedCommand;
using ipc_server::backend::LocalCommand;

namespace {

constexpr const char* kLogTarget = "ambrix_agent::shipper";
// Event type written for refused local commands; executed and abandoned local commands are written
// with type 12 further down.
constexpr std::uint8_t kDeniedType = 13;
constexpr const char* kAbandonedText =
    "command abandoned: the caller was no longer waiting for the answer";

using detail::never;
using detail::next_of;

// Maps a command kind to its token for audit payloads; a kind the map does not know is written as
// "unknown" rather than failing.
std::string token_of(std::uint8_t kind) {
    return std::string(command_map::ctype_to_token(kind).value_or("unknown"));
}

// Each audit gets a freshly generated ULID as its idempotency key, so two audits of the same
// command are distinct rows and a resend of one row is recognised as the same item.
model::IngestItem audit_item(const std::string& device_uid, std::int64_t now, std::uint8_t type,
                             std::uint8_t severity, json::Value payload) {
    model::IngestItem item;
    item.kind = model::item_kind::event;
    item.idempotency_key = ambrix_core::ulid::generate();
    item.device_uid = device_uid;
    item.ts_device = ambrix_core::rfc3339::format_unix(now);
    item.type = type;
    item.severity = severity;
    item.payload = std::move(payload);
    return item;
}

// The executor stays alive with the task, so an execution abandoned after its time limit may
// finish on its own. None: the task was aborted before the UPS began the command, which is
// withdrawn.
boost::asio::awaitable<std::optional<std::expected<void, std::string>>> execute_on(
    std::shared_ptr<command::CommandExecutor> executor, std::string name) {
    try {
        co_return co_await executor->execute(std::move(name));
    } catch (const boost::system::system_error& e) {
        // Only operation_aborted, raised when the task is aborted, becomes the empty result; any
        // other error propagates to whoever joins the task.
        if (e.code() != boost::asio::error::operation_aborted) throw;
    }
    co_return std::nullopt;
}

}  // namespace

// Without an outbox pool the buffer work runs inline on the coroutine's executor; with one it runs
// on the pool so blocking buffer I/O does not hold up the loop. The result type is whatever `work`
// returns.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> Shipper::on_outbox(F work) {
    if (!outbox_pool) co_return work();
    co_return co_await rt::spawn_blocking(*outbox_pool, std::move(work));
}

boost::asio::awaitable<std::uint64_t> Shipper::outbox_depth() {
    // The lambda holds its own copy of the buffer pointer, so the buffer stays alive while the
    // work runs on the pool; a failed read is reported as depth 0.
    auto read = [buf = buffer] { return buf->depth(); };
    auto depth = co_await on_outbox(std::move(read));
    co_return depth ? *depth : 0;
}

// Number of ticks to skip draining after `streak` consecutive failed ingests: the streak is
// clamped to 1..6, then 2^(m-1)-1 is capped at 5. Streak 0 or 1 gives 0, 2 gives 1, 3 gives 3, and
// 4 (7) or more gives 5.
std::uint32_t backoff_skip(std::uint32_t streak) {
    const std::uint32_t m = std::min<std::uint32_t>(std::max<std::uint32_t>(streak, 1), 6);
    return std::min<std::uint32_t>((1u << (m - 1)) - 1, 5);
}

// heartbeat_interval starts at the default until a cloud config supplies one; the command
// processor is attached afterwards by ensure_enrolled.
Shipper::Shipper(client::CloudClient c, identity::Identity id, Config cfg,
                 std::shared_ptr<source::Source> src, std::shared_ptr<buffer::Buffer> buf,
                 CloudTimings t, std::shared_ptr<Clock> clk)
    : client(std::move(c)),
      identity(std::move(id)),
      config(std::move(cfg)),
      source(std::move(src)),
      buffer(std::move(buf)),
      timings(t),
      clock(std::move(clk)),
      heartbeat_interval(t.default_interval) {}

boost::asio::awaitable<Result<std::unique_ptr<Shipper>>> Shipper::ensure_enrolled(
    Config config, std::shared_ptr<source::Source> source, std::shared_ptr<buffer::Buffer> buffer,
    boost::asio::thread_pool& blocking_pool, client::HttpTimings http, CloudTimings timings,
    std::shared_ptr<Clock> clock) {
    client::CloudClient cloud(config.cloud_url, blocking_pool, http);
    // An identity failure is returned unchanged and no Shipper is built.
    auto id = co_await enroll::ensure_identity(cloud, config);
    if (!id) co_return std::unexpected(std::move(id.error()));
    std::optional<command::CommandProcessor> processor;
    // A processor exists only when the source offers an executor; without one, process_commands
    // returns at once, so downlink commands are never fetched.
    if (auto executor = source->command_executor())
        processor.emplace(id->agent_id, config.command_signing_public_key, std::move(executor),
                          command::CommandProcessor::WallClock{},
                          command::CommandLimits{timings.command_limit, timings.ack_limit});
    auto shipper =
        std::make_unique<Shipper>(std::move(cloud), std::move(*id), std::move(config),
                                  std::move(source), std::move(buffer), timings, std::move(clock));
    shipper->processor = std::move(processor);
    co_return shipper;
}

std::uint64_t Shipper::tick_interval_s() const {
    // A non-positive cloud_second would divide by zero, so 0 is reported. Otherwise the interval
    // is a whole count of cloud seconds, e.g. 30 s over 1 s gives 30.
    if (timings.cloud_second.count() <= 0) return 0;
    return static_cast<std::uint64_t>(heartbeat_interval / timings.cloud_second);
}

// ---------------------------------------------------------------- the loop

boost::asio::awaitable<Result<void>> Shipper::run(std::optional<std::uint64_t> tick_limit,
                                                  rt::CancelToken token) {
    auto ran = co_await loop(tick_limit, std::move(token));
    // However the run ends, what it counted goes to the outbox.
    co_await audit_before_close();
    co_return ran;
}

boost::asio::awaitable<Result<void>> Shipper::loop(std::optional<std::uint64_t> tick_limit,
                                                   rt::CancelToken token) {
    // Kept so tick and its helpers can tell a request cut short by the stop from a real failure
    // and stay quiet about the former.
    run_token = token;
    std::uint32_t attempts = 0;
    // Startup retry delay: it doubles after each failed sync up to startup_retry_max, e.g. 1 s, 2
    // s, 4 s, … until the cap.
    Clock::duration backoff = timings.startup_retry;
    for (;;) {
        if (token.is_cancelled()) co_return Result<void>{};
        auto synced = co_await rt::until_cancelled(token, sync_devices());
        // A request cut short by the stop is no failed sync.
        if (!synced || token.is_cancelled()) co_return Result<void>{};
        if (*synced) break;
        // A bounded run (tick limit set) does not retry: the first failed sync is its result.
        if (tick_limit) co_return std::unexpected(std::move(synced->error()));
        ++attempts;
        // After kStartupSyncAttempts failures the loop starts anyway, with resync_needed set so
        // the first tick tries the sync again.
        if (attempts >= kStartupSyncAttempts) {
            log::warn(kLogTarget,
                      "startup device sync still failing; entering the run loop anyway -- the "
                      "periodic re-sync will keep trying",
                      {{"error", synced->error()}, {"attempts", attempts}});
            resync_needed = true;
            break;
        }
        log::warn(kLogTarget, "startup device sync failed (cloud unreachable?); retrying",
                  {{"error", synced->error()},
                   {"backoff_s", std::chrono::duration_cast<std::chrono::seconds>(backoff).count()},
                   {"attempts", attempts}});
        auto slept =
            co_await rt::until_cancelled(token, clock->sleep_until(clock->now() + backoff));
        if (!slept) co_return Result<void>{};
        backoff = std::min(backoff * 2, timings.startup_retry_max);
    }

    auto configured = co_await rt::until_cancelled(token, refresh_config());
    if (!configured || token.is_cancelled()) co_return Result<void>{};
    // A failed config fetch is not fatal; the default interval and an empty disabled set stay in
    // force.
    if (!*configured)
        log::warn(kLogTarget, "initial GET /v1/config failed; using default interval",
                  {{"error", configured->error()}});
    // Published even after a failed fetch, so watchers always receive the values the loop actually
    // uses.
    publish_cloud_settings();

    // The queue moves into the loop; resetting the member leaves it empty rather than a moved-from
    // engaged optional. wait resets the local copy once the queue closes.
    auto local = std::move(local_rx);
    local_rx.reset();

    std::uint64_t ticks = 0;
    for (;;) {
        if (token.is_cancelled()) {
            log::info(kLogTarget, "shutdown requested; stopping run loop");
            break;
        }
        if (tick_limit && ticks >= *tick_limit) break;
        // The stop cuts a tick's requests short: a cut heartbeat leaves `seq` as it was, a cut
        // ingest leaves its rows in the outbox (their keys make a resend harmless). A downlink
        // command that has begun is carried out and acknowledged all the same.
        auto ticked = co_await rt::until_cancelled(token, tick());
        // An empty result means the stop cut the tick; it is not counted, and the cancellation
        // check at the top ends the loop.
        if (!ticked) continue;
        ++ticks;
        // Checked again right after the tick so a bounded run does not sit through one more
        // interval after its last tick.
        if (tick_limit && ticks >= *tick_limit) break;
        const bool stop = co_await wait(local, token);
        if (stop) break;
    }
    co_return Result<void>{};
}

boost::asio::awaitable<bool> Shipper::wait(
    std::optional<rt::UnboundedReceiver<LocalCommand>>& local, const rt::CancelToken& token) {
    // One deadline per wait: a closed queue sends the loop round again towards the same deadline
    // instead of restarting the interval.
    const auto deadline = clock->now() + heartbeat_interval;
    for (;;) {
        // Refused commands do not end the wait: they are counted, and the next tick audits them.
        auto ready =
            co_await rt::race(clock->sleep_until(deadline), token.cancelled(), next_of(local));
        // Each element is set only if its branch finished. For `command`, an engaged inner value
        // is a received command and an empty inner value means the queue closed.
        auto& [timer, cancelled, command] = ready;
        bool handled = false;
        // Whatever else ended the wait, a command taken from its queue is served.
        if (command) {
            if (!*command) {
                // The closed queue is dropped so later rounds do not keep reading from it.
                local.reset();
            } else {
                // Not cut by the stop, which it watches itself: a command the UPS has begun is
                // answered and audited.
                co_await handle_local_command(std::move(**command));
                handled = true;
            }
        }
        if (cancelled || token.is_cancelled()) {
            log::info(kLogTarget, "shutdown requested during interval; stopping");
            co_return true;
        }
        // A served command ends the interval early, so the next tick runs at once and drains the
        // audit event just enqueued. Timer expiry ends it normally.
        if (handled || timer) co_return false;
        // Only a queue closed: keep waiting for the same deadline.
    }
}

boost::asio::awaitable<void> Shipper::tick() {
    // Heartbeat.
    bool reachable = false;
    {
        model::HeartbeatRequest request;
        // seq is sent as is and advanced only after an answered heartbeat, so a failed or cut
        // heartbeat is retried with the same number.
        request.seq = seq;
        request.ts_device = ambrix_core::rfc3339::format_unix(clock->unix_seconds());
        request.agent.hostname = config.hostname;
        request.agent.version = config.agent_version;
        const std::uint64_t depth = co_await outbox_depth();
        // The depth is clamped to the 32-bit field of the request rather than wrapped.
        request.agent.buffer_depth = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(depth, std::numeric_limits<std::uint32_t>::max()));
        auto answer = co_await client.heartbeat(identity, std::move(request));
        if (answer) {
            reachable = true;
            seen_config_version = answer->config_version;
            if (answer->commands_pending) commands_pending = true;
            ++seq;
            // The version check avoids refetching on every tick. Example: applied 4, heartbeat
            // announces 5, and the refetch still returns config_version 4. Applied becomes 4 and
            // refetched becomes 5, so later heartbeats announcing 5 only log a warning until a
            // different version appears.
            if (seen_config_version == applied_config_version) {
                // in step
            } else if (seen_config_version == refetched_config_version) {
                log::warn(kLogTarget,
                          "config_version still disagrees with /v1/config; already refetched",
                          {{"seen", seen_config_version}, {"applied", applied_config_version}});
            } else {
                log::info(kLogTarget, "config_version changed; refetching /v1/config",
                          {{"seen", seen_config_version}, {"applied", applied_config_version}});
                // Captured before refresh_config, which overwrites seen_config_version with the
                // version the config itself reports.
                const std::int64_t announced = seen_config_version;
                auto refreshed = co_await refresh_config();
                if (refreshed) {
                    refetched_config_version = announced;
                    publish_cloud_settings();
                } else if (!run_token.is_cancelled()) {
                    log::warn(kLogTarget, "refetch of /v1/config failed; will retry next tick",
                              {{"error", refreshed.error()}});
                }
            }
        } else if (run_token.is_cancelled()) {
            co_return;  // cut short by the stop
        } else {
            const Error e = std::move(answer.error()).context("heartbeat");
            log::warn(kLogTarget, "tick failed \u2014 will retry next interval", {{"error", e}});
        }
    }

    // Drain, then the audit of refused commands when the drain left room for it.
    audit_room = false;
    // While skip is positive, each tick counts it down and neither drains nor audits refused
    // commands.
    if (skip > 0)
        --skip;
    else
        co_await drain();
    if (audit_room) co_await audit_denied();

    // Service status.
    if (shared) {
        ambrix_ipc::payload::ServiceStatus status;
        status.agent_version = std::string(ambrix_ipc::kAgentVersion);
        status.agent_id = identity.agent_id;
        status.enrolled = true;
        status.cloud_url = config.cloud_url;
        status.cloud_reachable = reachable;
        status.last_ship_ts = last_ship_ts;
        // Read again after the drain so the status shows what the drain left behind.
        status.buffer_depth = co_await outbox_depth();
        status.source = std::string(config::name_of(config.source));
        if (auto why = source->unavailable()) status.source_unavailable = std::string(*why);
        status.tick_interval_s = tick_interval_s();
        co_await shared->set_service_status(std::move(status));
    }

    // Device re-sync.
    ++ticks_since_sync;
    // A re-sync runs every kResyncEveryTicks ticks, or sooner when the startup sync gave up or an
    // ingest reported unknown_device.
    if (resync_needed || ticks_since_sync >= kResyncEveryTicks) {
        resync_needed = false;
        ticks_since_sync = 0;
        auto synced = co_await sync_devices();
        if (!synced && !run_token.is_cancelled())
            log::warn(kLogTarget, "device re-sync failed; will retry", {{"error", synced.error()}});
    }

    // Downlink commands.
    if (commands_pending || ticks_since_commands >= kCommandsEveryTicks - 1) {
        commands_pending = false;
        ticks_since_commands = 0;
        co_await process_commands();
    } else {
        ++ticks_since_commands;
    }
}

boost::asio::awaitable<void> Shipper::drain() {
    // Rows are only peeked here; they leave the outbox solely through the remove calls below, so a
    // crash or failed ingest keeps them for a resend.
    auto peek = [buf = buffer] { return buf->peek_batch(kBatchSize); };
    auto rows = co_await on_outbox(std::move(peek));
    if (!rows) {
        log::warn(kLogTarget, "buffer peek failed", {{"error", rows.error().message()}});
        co_return;
    }
    // An empty outbox clears the backoff and leaves room for the audit.
    if (rows->empty()) {
        streak = 0;
        skip = 0;
        audit_room = true;
        co_return;
    }
    // Events this drain saw; when the batch was the whole outbox and every one of them leaves,
    // no event is left older than what is written next.
    const bool whole = rows->size() < kBatchSize;
    std::set<std::string> events;
    for (const buffer::BufferedItem& row : *rows)
        if (row.kind == model::item_kind::event) events.insert(row.idempotency_key);
    std::vector<model::IngestItem> items;
    std::vector<std::string> corrupt;
    items.reserve(rows->size());
    for (const buffer::BufferedItem& row : *rows) {
        auto item = model::from_stored(row.payload);
        if (item)
            items.push_back(std::move(*item));
        else
            corrupt.push_back(row.idempotency_key);
    }
    if (!corrupt.empty()) {
        log::warn(kLogTarget, "dropping corrupt buffered items", {{"count", corrupt.size()}});
        // Corrupt rows are removed so they cannot block every later batch. Their keys leave
        // `events` only if the removal succeeded.
        auto drop = [buf = buffer, corrupt] { return buf->remove(corrupt); };
        auto dropped = co_await on_outbox(std::move(drop));
        if (dropped)
            for (const auto& key : corrupt) events.erase(key);
    }
    // Only corrupt rows were peeked: nothing to send, and room for the audit is judged as after a
    // normal drain.
    if (items.empty()) {
        audit_room = whole && events.empty();
        co_return;
    }

    model::IngestBatch batch;
    batch.batch_id = ambrix_core::ulid::generate();
    batch.ts_device = ambrix_core::rfc3339::format_unix(clock->unix_seconds());
    // Uses seq as it stands after this tick's heartbeat, which advanced it only on success.
    batch.seq = seq;
    batch.items = std::move(items);
    auto answer = co_await client.ingest(identity, std::move(batch));
    if (!answer) {
        // A stop-cut ingest neither counts towards the streak nor triggers backoff.
        if (run_token.is_cancelled()) co_return;  // cut short by the stop: the rows stay
        ++streak;
        skip = backoff_skip(streak);
        log::warn(kLogTarget, "drain ingest failed; leaving batch and backing off",
                  {{"error", answer.error().message()}, {"streak", streak}, {"skip", skip}});
        co_return;
    }
    if (answer->commands_pending) commands_pending = true;
    streak = 0;
    skip = 0;
    last_ship_ts = clock->unix_seconds();

    std::vector<std::string> done;
    std::vector<std::string> unknown;
    for (const model::IngestResultItem& r : answer->results) {
        // Statuses 1 and 2 and any 3 other than unknown_device leave the outbox; a 3 with
        // unknown_device stays and is counted; any other status leaves the row for a later resend.
        if (r.status == 1 || r.status == 2) {
            done.push_back(r.idempotency_key);
        } else if (r.status == 3 && r.reason && *r.reason == "unknown_device") {
            unknown.push_back(r.idempotency_key);
        } else if (r.status == 3) {
            log::warn(kLogTarget, "cloud permanently rejected item; dropping",
                      {{"idempotency_key", r.idempotency_key},
                       {"reason", r.reason ? std::string_view(*r.reason) : "unspecified"}});
            done.push_back(r.idempotency_key);
        }
    }
    if (!unknown.empty()) {
        resync_needed = true;
        // record_rejects returns a per-key reject count. A row rejected kUnknownDeviceDropAt times
        // or more is dropped even though its device is still unknown.
        auto count_rejects = [buf = buffer, unknown] { return buf->record_rejects(unknown); };
        auto counts = co_await on_outbox(std::move(count_rejects));
        if (!counts) {
            log::warn(kLogTarget, "record_rejects failed", {{"error", counts.error().message()}});
        } else {
            for (const auto& [key, count] : *counts) {
                if (count < kUnknownDeviceDropAt) continue;
                log::warn(kLogTarget, "device still unknown after repeated rejects; dropping item",
                          {{"idempotency_key", key}, {"count", count}});
                done.push_back(key);
            }
        }
    }
    if (!done.empty()) {
        auto remove = [buf = buffer, done] { return buf->remove(done); };
        auto removed = co_await on_outbox(std::move(remove));
        // If the removal fails, audit_room stays false and the rows are sent again next drain,
        // which their idempotency keys make harmless.
        if (!removed) {
            log::warn(kLogTarget, "buffer remove failed", {{"error", removed.error().message()}});
            co_return;
        }
        for (const auto& key : done) events.erase(key);
    }
    // Room for the audit only when the whole outbox was in this batch and every event in it left,
    // so a refusal audit is never written behind an older event still pending.
    audit_room = whole && events.empty();
}

// ---------------------------------------------------------------- declarations and config

boost::asio::awaitable<Result<void>> Shipper::sync_devices() {
    // Device views are published locally before the upload, so the local endpoint updates even
    // when put_devices fails. known_devices and the processor's list change only after the cloud
    // accepts.
    std::vector<model::DeviceDecl> decls = co_await source->devices();
    log::info(kLogTarget, "syncing devices", {{"count", decls.size()}});
    std::vector<std::string> uids;
    uids.reserve(decls.size());
    for (const auto& d : decls) uids.push_back(d.device_uid);
    if (shared) co_await shared->set_devices(device_views(decls));
    model::DevicesSyncRequest request;
    request.devices = std::move(decls);
    auto answer = co_await client.put_devices(identity, std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()).context("put_devices"));
    if (processor) processor->update_known_devices(uids);
    known_devices = std::set<std::string>(uids.begin(), uids.end());
    co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> Shipper::refresh_config() {
    auto answer = co_await client.get_config(identity);
    if (!answer) co_return std::unexpected(std::move(answer.error()).context("GET /v1/config"));
    const model::ConfigResponse& cfg = *answer;
    // An interval of 0 keeps the current one.
    if (cfg.heartbeat_interval_s != 0)
        heartbeat_interval = cfg.heartbeat_interval_s * timings.cloud_second;
    // Rebuilt from scratch, so a device enabled again in the cloud leaves the set.
    disabled_devices.clear();
    for (const auto& d : cfg.devices)
        if (!d.enabled) disabled_devices.insert(d.device_uid);
    applied_config_version = cfg.config_version;
    seen_config_version = cfg.config_version;
    if (cfg.branding && shared) {
        ambrix_ipc::branding::Brand shown;
        {
            // The read guard lives only in this block, so it is no longer held when
            // apply_cloud_branding runs; branding is applied only if it differs from what is
            // shown.
            auto guard = co_await shared->brand.read();
            shown = *guard;
        }
        if (!(shown == *cfg.branding)) co_await shared->apply_cloud_branding(*cfg.branding);
    }
    // The cloud's signing key is adopted only when the local config has none; a locally configured
    // key always wins.
    if (!config.command_signing_public_key && cfg.command_signing_public_key && processor)
        processor->set_pubkey(*cfg.command_signing_public_key);
    log::info(kLogTarget, "applied cloud config",
              {{"config_version", cfg.config_version},
               {"heartbeat_interval_s", cfg.heartbeat_interval_s},
               {"disabled_devices", disabled_devices.size()}});
    co_return Result<void>{};
}

void Shipper::publish_cloud_settings() {
    // Send results are ignored: with no receiver left, the values are simply not delivered.
    if (heartbeat_tx) (void)heartbeat_tx->send(heartbeat_interval);
    if (disabled_tx) (void)disabled_tx->send(disabled_devices);
}

// ---------------------------------------------------------------- commands

boost::asio::awaitable<void> Shipper::process_commands() {
    if (!processor) co_return;
    // A stop cuts the fetch short, never a command that has begun: it is carried out and
    // acknowledged, or the next run would fetch and carry it out again.
    auto done = co_await processor->fetch_and_process(client, identity, 0, run_token);
    if (!done && !run_token.is_cancelled())
        log::warn(kLogTarget, "command fetch/process failed", {{"error", done.error()}});
}

// An abandoned command is not run: it is audited as failed with severity 2 and "abandoned" true,
// and no reply is sent.
boost::asio::awaitable<void> Shipper::handle_local_command(LocalCommand command) {
    if (command.reply.is_closed()) {
        log::warn(kLogTarget,
                  "ipc: local command abandoned by its caller (reply channel closed) before it "
                  "could run; skipping execution and auditing the abandonment",
                  {{"device_uid", command.device_uid}, {"kind", command.kind}});
        json::Value payload = json::Value::object();
        payload.set("command", token_of(command.kind));
        payload.set("source", "local");
        payload.set("ok", false);
        payload.set("error", kAbandonedText);
        payload.set("abandoned", true);
        co_await enqueue_item(
            audit_item(command.device_uid, clock->unix_seconds(), 12, 2, std::move(payload)));
        co_return;
    }
    // Taken before the run so the audit is stamped with the start, not the end, of a command that
    // may take up to the command limit.
    const std::int64_t started = clock->unix_seconds();
    std::optional<CommandReply> outcome =
        co_await run_local_command(command.device_uid, command.kind);
    // Withdrawn by the stop before reaching the UPS: no audit, and the reply object is dropped
    // without an answer.
    if (!outcome) {
        log::info(kLogTarget,
                  "shutdown requested; a local command was withdrawn before it reached the UPS",
                  {{"device_uid", command.device_uid}, {"kind", command.kind}});
        co_return;
    }
    CommandReply result = std::move(*outcome);
    json::Value payload = json::Value::object();
    payload.set("command", token_of(command.kind));
    payload.set("source", "local");
    payload.set("ok", result.has_value());
    payload.set("error", result ? json::Value() : json::Value(result.error()));
    // The audit is enqueued before the caller is answered.
    co_await enqueue_item(audit_item(command.device_uid, started, 12, 1, std::move(payload)));
    (void)command.reply.send(std::move(result));
}

boost::asio::awaitable<std::optional<Shipper::CommandReply>> Shipper::run_local_command(
    std::string device_uid, std::uint8_t kind) {
    using Fail = std::unexpected<std::string>;
    // An unknown kind or device fails before the executor is asked anything.
    const auto instcmd = command_map::ctype_to_instcmd(kind);
    if (!instcmd) co_return Fail("unknown command");
    if (!known_devices.contains(device_uid)) co_return Fail("unknown device");
    co_return co_await execute_local_command(std::string(*instcmd));
}

boost::asio::awaitable<std::optional<Shipper::CommandReply>> Shipper::execute_local_command(
    std::string instcmd) {
    using Fail = std::unexpected<std::string>;
    std::shared_ptr<command::CommandExecutor> executor = source->command_executor();
    if (!executor) co_return Fail("this source cannot execute commands");
    // Nothing has reached the UPS yet: the stop withdraws the command here at once.
    auto supported = co_await rt::until_cancelled(run_token, executor->supported_instcmds());
    // Empty only when the stop cut the query.
    if (!supported) co_return std::nullopt;
    if (std::find(supported->begin(), supported->end(), instcmd) == supported->end())
        co_return Fail("this UPS does not support that command");
    // One deadline for both waits below, so the stop never extends the total time beyond
    // command_limit.
    const auto deadline = std::chrono::steady_clock::now() + timings.command_limit;
    auto ex = co_await boost::asio::this_coro::executor;
    auto task = rt::spawn(ex, execute_on(executor, std::move(instcmd)));
    std::optional<std::optional<CommandReply>> done;  // set when the task ended in time
    // `first` is empty on timeout; its value is empty when the stop came first; otherwise it holds
    // the task's own result, which is empty only if the task was aborted.
    auto first = co_await rt::with_timeout(rt::until_cancelled(run_token, task.join()),
                                           timings.command_limit);
    if (first && *first) {
        done.emplace(std::move(**first));
    } else if (first) {
        // The stop: the abort withdraws the command unless the UPS has begun it; one begun is
        // awaited to its answer within the same limit.
        task.abort();
        // Example: limit 10 s, stop at 4 s: a command the UPS has begun gets the remaining 6 s,
        // and a withdrawn one comes back empty, so the function returns empty.
        const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                                   std::chrono::steady_clock::duration::zero());
        if (auto late = co_await rt::with_timeout(task.join(), left))
            done.emplace(std::move(*late));
    }
    if (!done) {
        // Abandons the task after the limit; execute_on keeps the executor alive, so a late
        // command may still finish on its own.
        task.abort();
        co_return Fail("timeout: the device did not answer the command in time");
    }
    co_return std::move(*done);
}

boost::asio::awaitable<void> Shipper::handle_denied_command(const DeniedCommand& command) {
    json::Value payload = json::Value::object();
    payload.set("command", token_of(command.kind));
    payload.set("source", "local");
    payload.set("reason", "not_privileged");
    // Written with severity 2, the same as an abandoned command.
    co_await enqueue_item(
        audit_item(command.device_uid, clock->unix_seconds(), kDeniedType, 2, std::move(payload)));
    // How many refusals the one event stands for is told here, not on the wire.
    if (command.count > 1)
        log::info(kLogTarget, "refused local commands audited as one event",
                  {{"uid", command.uid},
                   {"device_uid", command.device_uid},
                   {"kind", command.kind},
                   {"count", command.count}});
}

boost::asio::awaitable<void> Shipper::audit_denied() {
    if (!denied_rx) co_return;
    // Refusals the receiver could not hold are only logged, never audited.
    log_left_out(denied_rx->take_overflow());
    // What a tick cut short has taken and not written goes back for a later audit.
    struct PutBack {
        // If the coroutine is destroyed mid-loop by a cut tick, the destructor returns the
        // unwritten entries to the receiver. Example: 5 taken, 2 written puts the last 3 back.
        ipc_server::backend::DeniedReceiver& rx;
        std::vector<DeniedCommand> taken;
        std::size_t written = 0;
        ~PutBack() {
            if (written == taken.size()) return;
            taken.erase(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(written));
            rx.put_back(std::move(taken));
        }
    } audit{*denied_rx, denied_rx->take(kDeniedAuditsPerTick)};
    for (; audit.written < audit.taken.size(); ++audit.written)
        co_await handle_denied_command(audit.taken[audit.written]);
}

boost::asio::awaitable<void> Shipper::audit_before_close() {
    if (!denied_rx) co_return;
    // Refusals counted since the last audit, and any a cut tick put back, are written whatever
    // the outbox holds, as every event is; the next run delivers them.
    auto remains = denied_rx->close();
    denied_rx.reset();
    log_left_out(std::move(remains.overflow));
    for (const DeniedCommand& refused : remains.entries) co_await handle_denied_command(refused);
}

// Overflow entries carry only a count, with the user when known; they are logged and never become
// events.
void Shipper::log_left_out(std::vector<ipc_server::backend::DeniedOverflow> left_out) {
    for (const auto& peer : left_out) {
        if (peer.uid)
            log::info(kLogTarget, "refused local commands not audited: too many kinds at once",
                      {{"uid", *peer.uid}, {"count", peer.count}});
        else
            log::info(kLogTarget,
                      "refused local commands not audited: too many kinds of too many users",
                      {{"count", peer.count}});
    }
}

boost::asio::awaitable<void> Shipper::enqueue_item(model::IngestItem item) {
    // The item moves into a mutable lambda holding its own buffer pointer, so it can be handed to
    // the store when the work runs on the pool.
    auto store = [buf = buffer, item = std::move(item)]() mutable {
        buffer::enqueue_into(buf, std::move(item));
    };
    co_await on_outbox(std::move(store));
}

}  // namespace ambrix_agent::shipper
