#pragma once

// The state the local endpoint serves and the channels between the endpoint and the service
// loops. One object per service process, shared by the service tasks, the accept loop and every
// connection; it lives until the process ends.
//
// Locking discipline: every field lock is asynchronous and held only for an in-memory copy or
// swap; an operation holds at most one field lock at a time and releases it before it broadcasts
// or takes the next one. `config_lock` and `enroll_lock` guard no data: they serialise the work
// done while held (file writes, an enrollment), and may be held across I/O.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ambrix_core/runtime/broadcast.hpp"
#include "ambrix_core/runtime/mutex.hpp"
#include "ambrix_core/runtime/oneshot.hpp"
#include "ambrix_core/runtime/queue.hpp"
#include "ambrix_core/runtime/watch.hpp"
#include "ambrix_ipc/brand.hpp"
#include "ambrix_ipc/payload.hpp"
#include "ambrix_ipc/shutdown.hpp"
#include "config_patch/config_patch.hpp"
#include "enroll/context.hpp"
#include "ipc_server/denied_audit.hpp"
#include "ipc_server/shutdown_answers.hpp"
#include "shutdown/decision.hpp"

namespace ambrix_core::runtime {
class WorkPools;
}

namespace ambrix_agent::ipc_server::backend {

namespace rt = ambrix_core::runtime;

using ambrix_agent::shutdown::decide::ShutdownSettings;
using ambrix_ipc::branding::Brand;
using ambrix_ipc::payload::DeviceState;
using ambrix_ipc::payload::DeviceView;
using ambrix_ipc::payload::Push;
using ambrix_ipc::payload::ServiceStatus;
using ambrix_ipc::shutdown::ShutdownNotice;
using ambrix_ipc::shutdown::ShutdownStatus;

inline constexpr const char* kLogTarget = "ambrix_agent::ipc_server::backend";

// Room of the push broadcast: a subscriber further behind loses pushes instead of holding back
// the service.
inline constexpr std::size_t kPushCapacity = 256;

// ------------------------------------------------------------ queue messages

// The outcome of a local UPS command: success or a failure text.
using CommandReply = std::expected<void, std::string>;

// A UPS command from a local client; the cloud loop must answer through `reply`.
struct LocalCommand {
    std::string device_uid;
    std::uint8_t kind = 0;
    rt::OneshotSender<CommandReply> reply;
};

// A request for the current shutdown notice; the sampling pass answers with it or with none.
struct ShutdownNoticeQuery {
    rt::OneshotSender<std::optional<ShutdownNotice>> reply;
};

using EnrollContext = ambrix_agent::enroll::EnrollContext;
using ConfigContext = ambrix_agent::config_patch::ConfigContext;

// ------------------------------------------------------------ the state

class SharedState {
  public:
    template <class T>
    using Task = boost::asio::awaitable<T>;

    // The initial state: no devices, no status, "{}" as configuration text, default shutdown
    // settings, an empty brand, no queue ends or contexts. The channels start without receivers.
    static std::shared_ptr<SharedState> create();

    SharedState(const SharedState&) = delete;
    SharedState& operator=(const SharedState&) = delete;
    ~SharedState();

    // --- fields (the endpoint's operations read and write them under the same discipline)

    rt::RwLock<std::vector<DeviceView>> devices;
    rt::RwLock<std::optional<ServiceStatus>> status;
    rt::RwLock<std::string> config_raw;
    rt::BroadcastSender<Push> push_tx;
    rt::RwLock<std::optional<rt::UnboundedSender<LocalCommand>>> command_tx;
    rt::RwLock<std::optional<DeniedSender>> denied_tx;
    rt::RwLock<std::shared_ptr<const EnrollContext>> enroll_ctx;  // null until installed
    rt::Mutex enroll_lock;
    rt::WatchSender<std::optional<std::string>> enrolled_tx;      // the cloud URL of an enrollment
    rt::RwLock<std::shared_ptr<const ConfigContext>> config_ctx;  // null until installed
    rt::Mutex config_lock;
    rt::WatchSender<std::uint64_t> reconfig_tx;
    rt::RwLock<Brand> brand;
    rt::WatchSender<ShutdownSettings> shutdown_tx;
    rt::RwLock<std::optional<ShutdownAnswerSender>> shutdown_answer_tx;
    rt::RwLock<std::optional<rt::UnboundedSender<ShutdownNoticeQuery>>> notice_query_tx;

    // --- operations of the service; none fails

    // Replaces the device table. A view without a state takes the state of the first old view
    // with the same uid; every other field comes from the new view. No push.
    Task<void> set_devices(std::vector<DeviceView> views);
    // Records the latest reading of a known device and pushes it as a sample; a reading for a
    // device not in the table is dropped (DEBUG line).
    Task<void> set_device_state(std::string device_uid, DeviceState state);
    Task<void> set_config_raw(std::string text);
    Task<void> set_enroll_context(EnrollContext context);
    Task<void> set_config_context(ConfigContext context);
    // Stamps the status with the current brand and shutdown summary, stores and pushes it.
    Task<void> set_service_status(ServiceStatus status);
    // Replaces the brand and re-publishes the stored status, if any.
    Task<void> set_brand(Brand brand);
    // Merge-writes the brand into the configuration file (under the configuration lock, on the
    // configuration pool), then set_brand; a failed write is logged and the brand is still
    // applied for this run.
    Task<void> apply_cloud_branding(Brand brand);
    // The pools file writes of the state run on (by default pools of its own).
    void set_work_pools(std::shared_ptr<ambrix_core::runtime::WorkPools> pools);

    Task<void> set_command_sender(rt::UnboundedSender<LocalCommand> tx);
    Task<void> set_denied_sender(DeniedSender tx);
    Task<void> set_shutdown_answer_sender(ShutdownAnswerSender tx);
    Task<void> set_shutdown_notice_query_sender(rt::UnboundedSender<ShutdownNoticeQuery> tx);

    // Stores the settings (also with no receiver) and wakes every receiver, even for an equal
    // value. Takes no lock, so it does not wait.
    void set_shutdown_settings(ShutdownSettings settings);

    // Broadcasts to subscribed clients; dropped silently when there is none.
    void push_event(std::string device_uid, std::uint8_t event_type, std::uint8_t severity,
                    std::int64_t ts);
    void push_shutdown(ShutdownNotice notice);

    // New receivers of the latest-value channels; each counts the current value as seen.
    rt::WatchReceiver<std::optional<std::string>> enrolled_rx() const;
    rt::WatchReceiver<std::uint64_t> reconfig_rx() const;
    rt::WatchReceiver<ShutdownSettings> shutdown_settings_rx() const;

    // A receiver of the pushes sent from now on.
    rt::BroadcastReceiver<Push> subscribe_pushes() const;

    // The shutdown summary of the current settings: enabled only when switched on with a
    // non-blank mains device id, which is then given exactly as stored.
    ShutdownStatus shutdown_status() const;

  private:
    SharedState();
    std::shared_ptr<ambrix_core::runtime::WorkPools> work_pools() const;

    mutable std::mutex pools_mtx_;
    std::shared_ptr<ambrix_core::runtime::WorkPools> pools_;
};

// The summary rule of shutdown_status, for any settings value.
ShutdownStatus shutdown_status_of(const ShutdownSettings& settings);

}  // namespace ambrix_agent::ipc_server::backend
