#include "shipper/enrolled.hpp"

#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "ambrix_core/log.hpp"
#include "ambrix_core/runtime/blocking.hpp"
#include "ambrix_core/runtime/race.hpp"
#include "ambrix_ipc/version.hpp"
#include "buffer/pooled.hpp"
#include "buffer/sqlite.hpp"
#include "ipc_server/shared_state.hpp"
#include "shipper/local_loop.hpp"
#include "shipper/protector.hpp"
#include "shipper/sampling.hpp"
#include "shipper/shipper.hpp"
#include "source/source.hpp"

namespace ambrix_agent::shipper {

namespace log = ambrix_core::log;
namespace rt = ambrix_core::runtime;
using ambrix_core::Error;
using ambrix_core::Result;
using ipc_server::backend::DeniedCommand;
using ipc_server::backend::LocalCommand;
using ipc_server::backend::ServiceStatus;
using ipc_server::backend::SharedState;

namespace {

boost::asio::awaitable<bool> reconfig_watcher(rt::WatchReceiver<std::uint64_t> rx,
                                              rt::CancelToken token) {
    auto ready = co_await rt::race(rx.changed(), token.cancelled());
    auto& [changed, cancelled] = ready;
    (void)cancelled;
    if (changed && *changed) {
        token.cancel();
        co_return true;
    }
    co_return false;
}

}  // namespace

boost::asio::awaitable<ServiceStatus> current_status(SharedState& shared) {
    std::optional<ServiceStatus> stored;
    {
        auto guard = co_await shared.status.read();
        stored = *guard;
    }
    if (stored) co_return std::move(*stored);
    ServiceStatus status;
    status.agent_version = std::string(ambrix_ipc::kAgentVersion);
    status.tick_interval_s = 0;
    co_return status;
}

RunSources::RunSources(boost::asio::thread_pool& pool, SourceFactory factory)
    : pool_(pool), factory_(std::move(factory)) {
    if (!factory_)
        factory_ = [](const config::AgentConfig& cfg, const std::filesystem::path& p) {
            return source::from_config(cfg, p);
        };
}

boost::asio::awaitable<std::shared_ptr<source::Source>> RunSources::for_run(
    const config::AgentConfig& cfg, const std::filesystem::path& config_path) {
    const bool usb = cfg.source == config::SourceKind::Usb;
    if (usb && usb_) co_return usb_;
    // Another source: the USB device is let go.
    usb_.reset();
    // An SNMP source resolves its targets while it is built, which may block on the resolver.
    auto build = [this, &cfg, &config_path] { return factory_(cfg, config_path); };
    std::shared_ptr<source::Source> built = co_await rt::spawn_blocking(pool_, build);
    if (usb) usb_ = built;
    co_return built;
}

boost::asio::awaitable<Result<EnrolledRunEnd>> run_enrolled(
    identity::Identity identity, config::AgentConfig cfg, std::filesystem::path config_path,
    std::optional<config::SourceKind> previous_source, rt::CancelToken root,
    std::shared_ptr<SharedState> shared, const rt::WatchReceiver<std::uint64_t>& reconfig_rx,
    const ServiceEnv& env, RunSources& sources, Sampling& sampling) {
    // 1. First status.
    {
        ServiceStatus status = co_await current_status(*shared);
        status.agent_version = std::string(ambrix_ipc::kAgentVersion);
        status.agent_id = identity.agent_id;
        status.enrolled = true;
        status.cloud_url = cfg.cloud_url;
        status.source = std::string(config::name_of(previous_source.value_or(cfg.source)));
        if (!previous_source) {
            status.cloud_reachable = false;
            status.last_ship_ts.reset();
            status.buffer_depth = 0;
            status.tick_interval_s = 30;
        }
        co_await shared->set_service_status(std::move(status));
    }

    // 2, 3. The source, and the status naming it.
    std::shared_ptr<source::Source> source = co_await sources.for_run(cfg, config_path);
    {
        ServiceStatus status = co_await current_status(*shared);
        if (previous_source && *previous_source != cfg.source)
            status.source = std::string(config::name_of(cfg.source));
        if (auto why = source->unavailable())
            status.source_unavailable = std::string(*why);
        else
            status.source_unavailable.reset();
        co_await shared->set_service_status(std::move(status));
    }

    // 4-7. Outbox and shipper.
    // On the outbox pool: the last run's connection may still hold the file's lock for a moment.
    // (A named lambda: g++ 12 destroys the captures of one written inside co_await twice.)
    auto open_outbox = [path = cfg.resolved_buffer_path(), events = cfg.max_events,
                        samples = cfg.max_samples] {
        return buffer::sqlite::SqliteBuffer::open(path, events, samples);
    };
    auto opened = co_await rt::spawn_blocking(env.pools->outbox(), open_outbox);
    if (!opened)
        co_return std::unexpected(std::move(opened.error()).context("opening telemetry buffer"));
    std::shared_ptr<buffer::Buffer> buffer = std::move(*opened);
    Config settings = Config::from_agent_config(cfg, std::nullopt, std::nullopt);
    auto made =
        co_await Shipper::ensure_enrolled(std::move(settings), source, buffer, env.pools->cloud(),
                                          env.timings.http, env.timings.cloud, env.clock);
    if (!made)
        co_return std::unexpected(std::move(made.error()).context("initializing shipper state"));
    std::unique_ptr<Shipper> shipper = std::move(*made);
    shipper->outbox_pool = &env.pools->outbox();
    // The Shipper has its outbox; from here on `buffer` is the sampling task's, which runs on the
    // io threads: its writes are handed to the outbox pool.
    buffer = buffer::writes_on_pool(std::move(buffer), env.pools);

    // 8, 9. Channels to the local endpoint. Those of countdown answers and notice queries are
    // the sampling loop's, installed for the process.
    auto [local_tx, local_rx] = rt::unbounded_queue<LocalCommand>();
    co_await shared->set_command_sender(std::move(local_tx));
    shipper->local_rx.emplace(std::move(local_rx));
    auto [denied_tx, denied_rx] = ipc_server::backend::denied_queue();
    co_await shared->set_denied_sender(std::move(denied_tx));
    shipper->denied_rx.emplace(std::move(denied_rx));
    // 12. Cloud settings for the sampling task.
    auto [heartbeat_tx, heartbeat_rx] =
        rt::watch_channel<HeartbeatInterval>(shipper->heartbeat_interval);
    auto [disabled_tx, disabled_rx] = rt::watch_channel<DisabledDevices>(DisabledDevices{});
    shipper->heartbeat_tx.emplace(std::move(heartbeat_tx));
    shipper->disabled_tx.emplace(std::move(disabled_tx));
    Telemetry telemetry{buffer, std::move(heartbeat_rx), std::move(disabled_rx)};

    // 13, 14.
    if (previous_source) {
        ServiceStatus status = co_await current_status(*shared);
        shipper->last_ship_ts = status.last_ship_ts;
    }
    shipper->shared = shared;

    // 15-17. The watcher, and the sampling loop on this run's parts: from now on the process's
    // supervisor, an episode under way included, records into this run's outbox.
    const rt::CancelToken child = root.child();
    auto ex = co_await boost::asio::this_coro::executor;
    auto watcher = rt::spawn(ex, reconfig_watcher(reconfig_rx, child));
    // (Built before the co_await: g++ 12 destroys braced temporaries of one twice.)
    RunParts parts{source, std::move(telemetry)};
    co_await sampling.hand(std::move(parts));

    // 18. The cloud loop, here.
    Result<void> loop_result;
    try {
        loop_result = co_await shipper->run(std::nullopt, child);
    } catch (const std::exception& e) {
        loop_result = std::unexpected(Error("cloud loop", {e.what()}));
    }

    // 19-22. Wind down: the sampling loop goes on with this run's source until the next run
    // hands it its own, and lets go of the telemetry, and with it the outbox, as it takes this.
    child.cancel();
    RunParts withdrawn{source, std::nullopt};
    co_await sampling.hand(std::move(withdrawn));
    bool reconfigure = false;
    try {
        reconfigure = co_await watcher.join();
    } catch (...) {
        reconfigure = false;
    }
    shipper.reset();
    source.reset();
    buffer.reset();

    // 23.
    if (!loop_result) co_return std::unexpected(std::move(loop_result.error()));
    if (root.is_cancelled()) co_return EnrolledRunEnd::Stop;
    co_return reconfigure ? EnrolledRunEnd::Reconfigure : EnrolledRunEnd::Stop;
}

}  // namespace ambrix_agent::shipper
