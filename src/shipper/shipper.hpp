#pragma once

// The cloud loop of an enrolled run. The Shipper holds what the loop needs (cloud client,
// credentials, outbox, source, command processor, channels, counters); run() declares the
// devices, fetches the cloud configuration and then repeats a tick (heartbeat, outbox drain,
// service status, device re-sync, downlink commands) and a wait of one heartbeat interval that
// serves local and denied commands.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ambrix_core/error.hpp"
#include "ambrix_core/runtime/cancel.hpp"
#include "ambrix_core/runtime/queue.hpp"
#include "ambrix_core/runtime/watch.hpp"
#include "buffer/buffer.hpp"
#include "client/cloud_client.hpp"
#include "command/processor.hpp"
#include "identity/identity.hpp"
#include "ipc_server/shared_state.hpp"
#include "model/model.hpp"
#include "shipper/config.hpp"
#include "shipper/env.hpp"
#include "shipper/local_loop.hpp"

namespace ambrix_agent::source {
class Source;
}

namespace ambrix_agent::shipper {

inline constexpr std::uint32_t kStartupSyncAttempts = 3;
inline constexpr std::size_t kBatchSize = 100;
inline constexpr std::uint32_t kResyncEveryTicks = 20;
inline constexpr std::uint32_t kCommandsEveryTicks = 11;
inline constexpr std::uint32_t kUnknownDeviceDropAt = 10;
// Audit events of refused commands written in one tick, at most; the other peers' counts wait.
inline constexpr std::size_t kDeniedAuditsPerTick = 16;

// Ticks without a drain after `streak` consecutive failed ingest calls: 0, 1, 3, then 5.
std::uint32_t backoff_skip(std::uint32_t streak);

struct Shipper {
    using CommandReply = ipc_server::backend::CommandReply;

    client::CloudClient client;
    identity::Identity identity;
    Config config;
    std::shared_ptr<source::Source> source;
    std::shared_ptr<buffer::Buffer> buffer;
    std::optional<command::CommandProcessor> processor;
    std::shared_ptr<ipc_server::backend::SharedState> shared;
    std::optional<ambrix_core::runtime::UnboundedReceiver<ipc_server::backend::LocalCommand>>
        local_rx;
    std::optional<ipc_server::backend::DeniedReceiver> denied_rx;
    std::optional<ambrix_core::runtime::WatchSender<HeartbeatInterval>> heartbeat_tx;
    std::optional<ambrix_core::runtime::WatchSender<DisabledDevices>> disabled_tx;

    CloudTimings timings{};
    std::shared_ptr<Clock> clock = system_clock();
    // The outbox statements run here, off the io threads (each may sync to disk); none: inline.
    boost::asio::thread_pool* outbox_pool = nullptr;

    HeartbeatInterval heartbeat_interval{};
    DisabledDevices disabled_devices{};
    std::set<std::string> known_devices{};
    std::uint64_t seq = 0;
    std::int64_t applied_config_version = 0;
    std::int64_t seen_config_version = 0;
    std::int64_t refetched_config_version = 0;
    bool commands_pending = false;
    bool resync_needed = false;
    std::uint32_t ticks_since_sync = 0;
    std::uint32_t ticks_since_commands = 0;
    std::uint32_t streak = 0;
    std::uint32_t skip = 0;
    std::optional<std::int64_t> last_ship_ts{};
    // The token run() was given: a request that fails once it is cancelled was cut short by the
    // stop, which is no failure to log, count or back off from.
    ambrix_core::runtime::CancelToken run_token{};
    // The last drain saw the whole outbox and left no event in it, so audit events written now
    // are older than every event that follows and go first if the event cap is ever reached.
    bool audit_room = false;

    Shipper(client::CloudClient client, identity::Identity identity, Config config,
            std::shared_ptr<source::Source> source, std::shared_ptr<buffer::Buffer> buffer,
            CloudTimings timings, std::shared_ptr<Clock> clock);

    // Loads the identity (enrolling with the settings' code when there is none), builds the
    // cloud client and, when the source offers an executor, the command processor.
    static boost::asio::awaitable<ambrix_core::Result<std::unique_ptr<Shipper>>> ensure_enrolled(
        Config config, std::shared_ptr<source::Source> source,
        std::shared_ptr<buffer::Buffer> buffer, boost::asio::thread_pool& blocking_pool,
        client::HttpTimings http = {}, CloudTimings timings = {},
        std::shared_ptr<Clock> clock = system_clock());

    // The loop, until `token` is cancelled or `tick_limit` ticks have run. Without a limit it
    // always succeeds; with one, a failed start-up device sync is returned at once.
    boost::asio::awaitable<ambrix_core::Result<void>> run(std::optional<std::uint64_t> tick_limit,
                                                          ambrix_core::runtime::CancelToken token);

    boost::asio::awaitable<void> tick();
    boost::asio::awaitable<void> drain();

    // Device declarations and cloud configuration.
    boost::asio::awaitable<ambrix_core::Result<void>> sync_devices();
    boost::asio::awaitable<ambrix_core::Result<void>> refresh_config();
    void publish_cloud_settings();

    // Downlink and local commands.
    boost::asio::awaitable<void> process_commands();
    // The stop of the run withdraws a local command that has not reached the UPS: it is dropped
    // unanswered, as one still queued. One the UPS has begun is carried out, answered and
    // audited; the stop waits for it within the command's limit.
    boost::asio::awaitable<void> handle_local_command(ipc_server::backend::LocalCommand command);
    // None: withdrawn by the stop.
    boost::asio::awaitable<std::optional<CommandReply>> run_local_command(std::string device_uid,
                                                                          std::uint8_t kind);
    boost::asio::awaitable<std::optional<CommandReply>> execute_local_command(std::string instcmd);
    boost::asio::awaitable<void> handle_denied_command(
        const ipc_server::backend::DeniedCommand& command);
    // Refusals counted since the last audit, one event per peer, device and command, while the
    // outbox has room.
    boost::asio::awaitable<void> audit_denied();
    // As the run ends: closes the audit and writes the refusals still counted.
    boost::asio::awaitable<void> audit_before_close();
    boost::asio::awaitable<void> enqueue_item(model::IngestItem item);

  private:
    boost::asio::awaitable<ambrix_core::Result<void>> loop(std::optional<std::uint64_t> tick_limit,
                                                           ambrix_core::runtime::CancelToken token);
    // Refusals that had no entry of their own, per peer.
    static void log_left_out(std::vector<ipc_server::backend::DeniedOverflow> left_out);
    // The wait between ticks; true when the loop is to stop.
    boost::asio::awaitable<bool> wait(
        std::optional<ambrix_core::runtime::UnboundedReceiver<ipc_server::backend::LocalCommand>>&
            local,
        const ambrix_core::runtime::CancelToken& token);
    // `work` on the outbox pool, or inline without one.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F&>> on_outbox(F work);
    boost::asio::awaitable<std::uint64_t> outbox_depth();
    std::uint64_t tick_interval_s() const;
};

}  // namespace ambrix_agent::shipper
