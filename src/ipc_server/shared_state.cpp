/*
 * SharedState holds what the agent's tasks share with the endpoint. The device table, raw config
 * text, contexts, status and brand sit behind async read-write locks. Sender slots hold commands
 * and answers, watch channels carry enrollment, reconfiguration and shutdown settings, and a
 * broadcast channel carries pushes to clients. Setters swap values under a write lock and let the
 * old value die after the lock is released. Changes clients must see, such as samples, status,
 * events and shutdown notices, also go out as pushes. Work pools sit behind a plain mutex and can
 * be swapped by set_work_pools.
 */
#include "ipc_server/shared_state.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

#include "ambrix_core/log.hpp"
#include "ambrix_core/runtime/blocking.hpp"
#include "ambrix_core/runtime/pools.hpp"
#include "ambrix_core/text.hpp"
#include "config/persist.hpp"

namespace ambrix_agent::ipc_server::backend {

namespace json = ambrix_core::json;
namespace log = ambrix_core::log;

namespace {

// Shared by the four sender setters. The previous sender is moved into `replaced`, so it is
// destroyed only after the guard's scope has ended.
template <class Sender, class T>
boost::asio::awaitable<void> install(rt::RwLock<std::optional<Sender>>& slot, T tx) {
    std::optional<Sender> replaced;  // dropped after the lock is released
    {
        auto guard = co_await slot.write();
        replaced = std::exchange(*guard, std::optional<Sender>(std::move(tx)));
    }
}

}  // namespace

// ------------------------------------------------------------ the state

ShutdownStatus shutdown_status_of(const ShutdownSettings& settings) {
    // A mains device id counts only when it is non-blank after trimming. With an id of "  " the
    // status reports disabled and no id. When armed, the id is returned untrimmed.
    const bool armed = settings.enabled && settings.mains_device_id &&
                       !ambrix_core::text::trim(*settings.mains_device_id).empty();
    if (!armed) return ShutdownStatus{.enabled = false, .mains_device_id = std::nullopt};
    return ShutdownStatus{.enabled = true, .mains_device_id = settings.mains_device_id};
}

// Only the sending halves of the watch channels are kept; readers subscribe later. Default pools
// serve until set_work_pools replaces them.
SharedState::SharedState()
    : config_raw(std::string("{}")),
      push_tx(rt::broadcast_channel<Push>(kPushCapacity)),
      enrolled_tx(rt::watch_channel<std::optional<std::string>>(std::nullopt).first),
      reconfig_tx(rt::watch_channel<std::uint64_t>(0).first),
      shutdown_tx(rt::watch_channel<ShutdownSettings>(ShutdownSettings{}).first),
      pools_(std::make_shared<rt::WorkPools>()) {}

SharedState::~SharedState() = default;

void SharedState::set_work_pools(std::shared_ptr<rt::WorkPools> pools) {
    std::lock_guard lk(pools_mtx_);
    pools_ = std::move(pools);
}

std::shared_ptr<rt::WorkPools> SharedState::work_pools() const {
    std::lock_guard lk(pools_mtx_);
    return pools_;
}

std::shared_ptr<SharedState> SharedState::create() {
    return std::shared_ptr<SharedState>(new SharedState());
}

boost::asio::awaitable<void> SharedState::set_devices(std::vector<DeviceView> views) {
    std::vector<DeviceView> old;  // destroyed after the lock is released
    {
        auto table = co_await devices.write();
        // A new view with no state takes the state of the previous view with the same device_uid.
        // For example, a re-sent list with device "a" and no state keeps "a"'s last known state
        // rather than blanking it.
        for (auto& view : views) {
            if (view.state) continue;
            for (const auto& prev : *table) {
                if (prev.device_uid == view.device_uid) {
                    view.state = prev.state;
                    break;
                }
            }
        }
        // The previous table moves into `old`, so it is freed after the write lock is released.
        old = std::exchange(*table, std::move(views));
    }
}

boost::asio::awaitable<void> SharedState::set_device_state(std::string device_uid,
                                                           DeviceState state) {
    bool known = false;
    {
        auto table = co_await devices.write();
        for (auto& view : *table) {
            if (view.device_uid == device_uid) {
                view.state = state;
                known = true;
                break;
            }
        }
        // A state for a device not in the table is dropped and sends no push.
        if (!known)
            log::debug(kLogTarget, "ipc: state for unknown device dropped",
                       {{"device_uid", device_uid}});
    }
    // The push goes out after the lock is released; its result is ignored.
    if (known)
        (void)push_tx.send(
            Push(ambrix_ipc::payload::Sample{.device_uid = std::move(device_uid), .state = state}));
}

boost::asio::awaitable<void> SharedState::set_config_raw(std::string text) {
    // After the swap the old text sits in the parameter and is freed when the coroutine frame
    // ends.
    auto guard = co_await config_raw.write();
    guard->swap(text);
}

boost::asio::awaitable<void> SharedState::set_enroll_context(EnrollContext context) {
    // A shared const context lets readers keep a snapshot after releasing the lock.
    auto shared = std::make_shared<const EnrollContext>(std::move(context));
    std::shared_ptr<const EnrollContext> replaced;
    {
        auto guard = co_await enroll_ctx.write();
        replaced = std::exchange(*guard, std::move(shared));
    }
}

boost::asio::awaitable<void> SharedState::set_config_context(ConfigContext context) {
    auto shared = std::make_shared<const ConfigContext>(std::move(context));
    std::shared_ptr<const ConfigContext> replaced;
    {
        auto guard = co_await config_ctx.write();
        replaced = std::exchange(*guard, std::move(shared));
    }
}

boost::asio::awaitable<void> SharedState::set_service_status(ServiceStatus stamped) {
    {
        // Branding and shutdown are always overwritten from current state, whatever the caller
        // set. The brand lock is released before the status lock is taken.
        auto current = co_await brand.read();
        stamped.branding = *current;
    }
    stamped.shutdown = shutdown_status();
    {
        auto guard = co_await status.write();
        *guard = stamped;
    }
    (void)push_tx.send(Push(std::move(stamped)));
}

boost::asio::awaitable<void> SharedState::set_brand(Brand new_brand) {
    {
        auto guard = co_await brand.write();
        *guard = std::move(new_brand);
    }
    // Re-stamps the stored status so clients get the new brand. Before the first
    // set_service_status nothing is pushed.
    std::optional<ServiceStatus> stored;
    {
        auto guard = co_await status.read();
        stored = *guard;
    }
    if (stored) co_await set_service_status(std::move(*stored));
}

boost::asio::awaitable<void> SharedState::apply_cloud_branding(Brand new_brand) {
    std::shared_ptr<const ConfigContext> ctx;
    {
        auto guard = co_await config_ctx.read();
        ctx = *guard;
    }
    // Without a config context the brand is only applied in memory. A failed serialization or
    // write is logged and the brand is still applied.
    if (ctx) {
        auto value = json::to_value(new_brand);
        if (!value) {
            log::warn(kLogTarget, "could not serialize the cloud brand",
                      {{"error", value.error().to_string()}});
        } else {
            json::Object update;
            update.push_back(json::Member{.key = "branding", .value = std::move(*value)});
            const auto pools = work_pools();
            // config_lock is held across the blocking merge, so it does not interleave with other
            // writers taking the same lock. The lambda's references stay valid because the job is
            // awaited.
            auto held = co_await config_lock.lock();
            auto write = [&ctx, &update] {
                auto written = config::persist_merge(ctx->path, update);
                if (!written)
                    log::warn(kLogTarget,
                              "could not persist the cloud brand; it is shown this run and "
                              "fetched again at the next start",
                              {{"error", written.error().to_string()}, {"path", ctx->path}});
            };
            co_await rt::spawn_blocking(pools->config(), std::move(write));
        }
    }
    co_await set_brand(std::move(new_brand));
}

boost::asio::awaitable<void> SharedState::set_command_sender(rt::UnboundedSender<LocalCommand> tx) {
    co_await install(command_tx, std::move(tx));
}

boost::asio::awaitable<void> SharedState::set_denied_sender(DeniedSender tx) {
    co_await install(denied_tx, std::move(tx));
}

boost::asio::awaitable<void> SharedState::set_shutdown_answer_sender(ShutdownAnswerSender tx) {
    co_await install(shutdown_answer_tx, std::move(tx));
}

boost::asio::awaitable<void> SharedState::set_shutdown_notice_query_sender(
    rt::UnboundedSender<ShutdownNoticeQuery> tx) {
    co_await install(notice_query_tx, std::move(tx));
}

void SharedState::set_shutdown_settings(ShutdownSettings settings) {
    (void)shutdown_tx.send_replace(std::move(settings));
}

void SharedState::push_event(std::string device_uid, std::uint8_t event_type, std::uint8_t severity,
                             std::int64_t ts) {
    (void)push_tx.send(Push(ambrix_ipc::payload::Event{.device_uid = std::move(device_uid),
                                                       .event_type = event_type,
                                                       .severity = severity,
                                                       .ts = ts}));
}

void SharedState::push_shutdown(ShutdownNotice notice) {
    (void)push_tx.send(Push(std::move(notice)));
}

rt::WatchReceiver<std::optional<std::string>> SharedState::enrolled_rx() const {
    return enrolled_tx.subscribe();
}

rt::WatchReceiver<std::uint64_t> SharedState::reconfig_rx() const {
    return reconfig_tx.subscribe();
}

rt::WatchReceiver<ShutdownSettings> SharedState::shutdown_settings_rx() const {
    return shutdown_tx.subscribe();
}

rt::BroadcastReceiver<Push> SharedState::subscribe_pushes() const {
    return push_tx.subscribe();
}

// Recomputed on each call from the latest settings in the watch channel.
ShutdownStatus SharedState::shutdown_status() const {
    return shutdown_status_of(*shutdown_tx.borrow());
}

}  // namespace ambrix_agent::ipc_server::backend
