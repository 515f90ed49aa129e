#include "shipper/service.hpp"

#include <sys/stat.h>

#include <utility>

#include "ambrix_core/log.hpp"
#include "ambrix_core/runtime/blocking.hpp"
#include "ambrix_core/runtime/queue.hpp"
#include "ambrix_core/runtime/race.hpp"
#include "ambrix_ipc/version.hpp"
#include "identity/identity.hpp"
#include "ipc_server/mod.hpp"
#include "ipc_server/shared_state.hpp"
#include "ipc_server/single_instance.hpp"
#include "shipper/config.hpp"
#include "shipper/enrolled.hpp"
#include "shipper/local_loop.hpp"
#include "shipper/protector.hpp"
#include "shipper/sampling.hpp"
#include "shipper/wait_branch.hpp"
#include "source/source.hpp"

#include <boost/asio/this_coro.hpp>

namespace ambrix_agent::shipper {

namespace json = ambrix_core::json;
namespace log = ambrix_core::log;
namespace rt = ambrix_core::runtime;
using ambrix_core::Error;
using ambrix_core::Result;
using identity::Identity;
using ipc_server::backend::ServiceStatus;
using ipc_server::backend::SharedState;

namespace {

constexpr const char* kLogTarget = "ambrix_agent::shipper";

// A change of the shutdown settings, or nothing once the channel is closed (then never again).
boost::asio::awaitable<std::expected<void, rt::Closed>> settings_change(
    rt::WatchReceiver<ipc_server::backend::ShutdownSettings>& rx, bool open) {
    if (!open) return detail::never<std::expected<void, rt::Closed>>();
    return rx.changed();
}

// Whether an identity file is there now: an enrollment through the endpoint saves it before it
// stores the status that names the enrollment.
bool identity_present(const std::filesystem::path& path) {
    struct ::stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Stores the not-enrolled status, unless an enrollment through the endpoint has saved its
// identity meanwhile: the status that enrollment stores (or is about to) names it and stays.
// The check and the store are made under the status lock, and pushed there too, so the pushes
// come in the order the statuses were stored.
boost::asio::awaitable<void> store_unenrolled_status(SharedState& shared, ServiceStatus status,
                                                     const std::filesystem::path& identity_path) {
    {
        auto brand = co_await shared.brand.read();
        status.branding = *brand;
    }
    auto guard = co_await shared.status.write();
    if (identity_present(identity_path)) co_return;
    status.shutdown = shared.shutdown_status();
    *guard = status;
    (void)shared.push_tx.send(ambrix_ipc::payload::Push(std::move(status)));
}

// The stored status with the summary of the current shutdown settings, changed in place under
// the status lock: whatever was stored meanwhile (an enrollment's status) is kept.
boost::asio::awaitable<void> restamp_shutdown(SharedState& shared) {
    auto guard = co_await shared.status.write();
    if (!*guard) co_return;
    (*guard)->shutdown = shared.shutdown_status();
    (void)shared.push_tx.send(ambrix_ipc::payload::Push(**guard));
}

// Beside the not-enrolled loop: ends the run (true) on a saved change of the sources, and
// re-stamps the stored status on every change of the shutdown settings so its summary follows
// them.
boost::asio::awaitable<bool> unenrolled_watcher(
    rt::WatchReceiver<std::uint64_t> reconfig,
    rt::WatchReceiver<ipc_server::backend::ShutdownSettings> settings,
    std::shared_ptr<SharedState> shared, rt::CancelToken token) {
    bool settings_open = true;
    for (;;) {
        auto ready = co_await rt::race(reconfig.changed(), settings_change(settings, settings_open),
                                       token.cancelled());
        auto& [changed, adjusted, cancelled] = ready;
        if (changed) {
            if (*changed) token.cancel();
            co_return changed->has_value();
        }
        if (adjusted) {
            if (!*adjusted) {
                settings_open = false;
            } else {
                co_await restamp_shutdown(*shared);
            }
        }
        if (cancelled) co_return false;
    }
}

// The cloud URL of an enrollment through the endpoint, or none once `token` is cancelled. A
// signal without a URL is no enrollment; a signal whose sender is gone never comes again.
boost::asio::awaitable<std::optional<std::string>> enrollment_signal(
    rt::WatchReceiver<std::optional<std::string>>& enrolled_rx, const rt::CancelToken& token) {
    bool open = true;
    for (;;) {
        if (!open) {
            co_await token.cancelled();
            co_return std::nullopt;
        }
        auto ready = co_await rt::race(token.cancelled(), enrolled_rx.changed());
        auto& [cancelled, changed] = ready;
        const bool ending = cancelled || token.is_cancelled();
        if (changed && !*changed) open = false;
        if (changed && *changed) {
            if (ending) {
                // Left to the mode loop, which takes it with the identity.
                enrolled_rx.mark_changed();
                co_return std::nullopt;
            }
            if (std::optional<std::string> url = enrolled_rx.get()) {
                log::info(kLogTarget, "enrolled from the local endpoint; resuming",
                          {{"cloud_url", *url}});
                co_return url;
            }
        }
        if (ending) co_return std::nullopt;
    }
}

// After a run ended for a saved change of the sources. The counter counts as seen before the
// file is re-read, so a change saved from here on ends the next run at once.
boost::asio::awaitable<void> reload(config::AgentConfig& cfg,
                                    const std::filesystem::path& config_path,
                                    rt::WatchReceiver<std::uint64_t>& reconfig_rx,
                                    SharedState& shared,
                                    std::optional<config::SourceKind> source_override) {
    reconfig_rx.mark_seen();
    auto fresh = config::AgentConfig::load(config_path);
    if (fresh) {
        // The command line's source wins over the file's, as it did at start.
        if (source_override) fresh->source = *source_override;
        adopt_hot_reload(cfg, std::move(*fresh));
    } else {
        log::error(kLogTarget,
                   "could not re-read the configuration after a change; continuing with the "
                   "previous one",
                   {{"error", fresh.error()}, {"path", config_path}});
    }
    co_await shared.set_config_raw(config_text(cfg));
}

// The identity, read under the configuration lock that an enrollment through the endpoint
// holds from saving the identity to signalling its address: either none of that enrollment is
// seen (and the next not-enrolled run gets its signal) or all of it, and then a signal not yet
// taken carries the address the enrolled run must use.
boost::asio::awaitable<identity::LoadOutcome> load_identity(
    config::AgentConfig& cfg, SharedState& shared,
    rt::WatchReceiver<std::optional<std::string>>& enrolled_rx) {
    auto held = co_await shared.config_lock.lock();
    identity::LoadOutcome outcome = Identity::load_outcome(cfg.identity_path);
    if (outcome.loaded() && enrolled_rx.has_changed()) {
        std::optional<std::string> url = enrolled_rx.get();
        enrolled_rx.mark_seen();
        if (url) {
            log::info(kLogTarget, "enrolled from the local endpoint; resuming",
                      {{"cloud_url", *url}});
            cfg.cloud_url = std::move(*url);
            co_await shared.set_config_raw(config_text(cfg));
        }
    }
    co_return outcome;
}

}  // namespace

std::string config_text(const config::AgentConfig& cfg) {
    auto text = json::encode(cfg);
    return text ? std::move(*text) : std::string("{}");
}

ServiceStatus unenrolled_status(const config::AgentConfig& cfg,
                                std::optional<std::string> unavailable) {
    ServiceStatus status;
    status.agent_version = std::string(ambrix_ipc::kAgentVersion);
    status.enrolled = false;
    status.cloud_url = cfg.cloud_url;
    status.cloud_reachable = false;
    status.buffer_depth = 0;
    status.source = std::string(config::name_of(cfg.source));
    status.source_unavailable = std::move(unavailable);
    status.tick_interval_s = 30;
    return status;
}

void adopt_hot_reload(config::AgentConfig& running, config::AgentConfig fresh) {
    running.source = fresh.source;
    running.snmp = std::move(fresh.snmp);
    running.shutdown = std::move(fresh.shutdown);
    running.branding = std::move(fresh.branding);
}

boost::asio::awaitable<UnenrolledEnd> run_unenrolled(
    const config::AgentConfig& cfg, const std::filesystem::path& config_path,
    std::shared_ptr<SharedState> shared, rt::CancelToken root,
    rt::WatchReceiver<std::optional<std::string>>& enrolled_rx,
    const rt::WatchReceiver<std::uint64_t>& reconfig_rx, RunSources& sources, Sampling& sampling) {
    log::info(kLogTarget, "not enrolled; reading the UPS locally and serving the local endpoint",
              {{"identity_path", cfg.identity_path}});
    // Taken before the first status is stored, so a change of the settings made while the run
    // starts is seen by the watcher and never lost under an older summary.
    auto settings_rx = shared->shutdown_settings_rx();
    std::shared_ptr<source::Source> source = co_await sources.for_run(cfg, config_path);
    std::optional<std::string> unavailable;
    if (auto why = source->unavailable()) unavailable = std::string(*why);
    co_await store_unenrolled_status(*shared, unenrolled_status(cfg, std::move(unavailable)),
                                     cfg.identity_path);
    // Nothing is recorded while not enrolled: outcomes are only logged.
    // (Built before the co_await: g++ 12 destroys braced temporaries of one twice.)
    RunParts parts{source, std::nullopt};
    co_await sampling.hand(std::move(parts));

    // The run's own token: the watcher ends it on a saved change of the sources.
    const rt::CancelToken child = root.child();
    auto ex = co_await boost::asio::this_coro::executor;
    auto watcher =
        rt::spawn(ex, unenrolled_watcher(reconfig_rx, std::move(settings_rx), shared, child));
    std::optional<std::string> url = co_await enrollment_signal(enrolled_rx, child);
    child.cancel();
    bool reconfigure = false;
    try {
        reconfigure = co_await watcher.join();
    } catch (...) {
        reconfigure = false;
    }
    if (url) co_return UnenrolledEnd{UnenrolledEnd::Kind::Enrolled, std::move(*url)};
    // An enrollment that comes as the run ends for a change of the sources is taken with the
    // identity, by the mode loop.
    if (root.is_cancelled() || !reconfigure) co_return UnenrolledEnd{};
    co_return UnenrolledEnd{UnenrolledEnd::Kind::Reconfigure, {}};
}

boost::asio::awaitable<std::optional<std::string>> await_enrollment(
    const config::AgentConfig& cfg, const std::filesystem::path& config_path,
    std::shared_ptr<SharedState> shared, rt::WatchReceiver<std::optional<std::string>>& enrolled_rx,
    rt::CancelToken token, std::string reason) {
    log::warn(
        kLogTarget,
        "identity file exists but could not be read/parsed; NOT overwriting it \u2014 serving "
        "the local endpoint and waiting for an operator",
        {{"identity_path", cfg.identity_path}, {"reason", reason}});
    ServiceStatus status = unenrolled_status(cfg, source::unavailable_reason(cfg, config_path));
    status.tick_interval_s = 0;
    co_await shared->set_service_status(std::move(status));

    auto ready = co_await rt::race(token.cancelled(), enrolled_rx.changed());
    auto& [cancelled, changed] = ready;
    if (changed) {
        if (!*changed) co_return std::nullopt;  // the sender is gone
        std::optional<std::string> url = enrolled_rx.get();
        if (!url) co_return std::nullopt;
        log::info(kLogTarget, "enrolled from the local endpoint; resuming", {{"cloud_url", *url}});
        co_return url;
    }
    (void)cancelled;
    log::info(kLogTarget, "shutdown requested while awaiting enrollment");
    co_return std::nullopt;
}

namespace {

// The mode loop: the mode the identity allows, again after each enrollment and rebuilt run.
boost::asio::awaitable<Result<void>> run_modes(config::AgentConfig& cfg,
                                               const std::filesystem::path& config_path,
                                               rt::CancelToken root, const ServiceEnv& env,
                                               std::shared_ptr<SharedState> shared,
                                               Sampling& sampling) {
    rt::WatchReceiver<std::optional<std::string>> enrolled_rx = shared->enrolled_rx();
    rt::WatchReceiver<std::uint64_t> reconfig_rx = shared->reconfig_rx();
    std::optional<config::SourceKind> previous_source;
    RunSources sources(env.blocking_pool, env.make_source);

    for (;;) {
        co_await shared->set_enroll_context(enroll_context(cfg, config_path));
        identity::LoadOutcome outcome = co_await load_identity(cfg, *shared, enrolled_rx);

        if (outcome.missing()) {
            UnenrolledEnd ended = co_await run_unenrolled(
                cfg, config_path, shared, root, enrolled_rx, reconfig_rx, sources, sampling);
            if (ended.kind == UnenrolledEnd::Kind::Stop) co_return Result<void>{};
            if (ended.kind == UnenrolledEnd::Kind::Reconfigure) {
                co_await reload(cfg, config_path, reconfig_rx, *shared, env.source_override);
                continue;
            }
            cfg.cloud_url = std::move(ended.cloud_url);
            previous_source.reset();
            co_await shared->set_config_raw(config_text(cfg));
            continue;
        }

        if (const identity::Unreadable* unreadable = outcome.unreadable()) {
            auto url = co_await await_enrollment(cfg, config_path, shared, enrolled_rx, root,
                                                 unreadable->reason);
            if (!url) co_return Result<void>{};
            log::warn(kLogTarget,
                      "an enrollment was signalled while the identity file is unreadable; "
                      "ignoring it and continuing to wait for an operator",
                      {{"cloud_url", *url}});
            co_await root.cancelled();
            co_return Result<void>{};
        }

        const config::SourceKind configured = cfg.source;
        auto ended = co_await run_enrolled(*outcome.loaded(), cfg, config_path, previous_source,
                                           root, shared, reconfig_rx, env, sources, sampling);
        if (!ended) co_return std::unexpected(std::move(ended.error()));
        if (*ended == EnrolledRunEnd::Stop) co_return Result<void>{};
        co_await reload(cfg, config_path, reconfig_rx, *shared, env.source_override);
        previous_source = configured;
    }
}

}  // namespace

boost::asio::awaitable<Result<void>> run_agent(config::AgentConfig cfg,
                                               std::filesystem::path config_path,
                                               rt::CancelToken root, ServiceEnv env) {
    // Held until the service ends: a second agent on the same socket or outbox refuses to start.
    auto instance = ipc_server::claim_instance(cfg);
    if (!instance) co_return std::unexpected(std::move(instance.error()));
    const std::shared_ptr<SharedState> shared = SharedState::create();
    co_await shared->set_config_raw(config_text(cfg));
    // Arguments are built before the co_await: g++ 12 destroys braced temporaries of a co_await
    // expression twice.
    ambrix_ipc::branding::Brand brand = cfg.branding.value_or(ambrix_ipc::branding::Brand());
    co_await shared->set_brand(std::move(brand));
    shared->set_shutdown_settings(cfg.shutdown);
    co_await shared->set_enroll_context(enroll_context(cfg, config_path));
    ipc_server::backend::ConfigContext config_context{config_path};
    co_await shared->set_config_context(std::move(config_context));
    if (env.start_endpoint) {
        env.start_endpoint(cfg, shared, root);
    } else {
        auto ex = co_await boost::asio::this_coro::executor;
        ipc_server::spawn(ex, cfg, shared, root, env.blocking_pool, env.pools);
    }

    if (auto valid = config::check_start(cfg, config_path); !valid)
        co_return std::unexpected(std::move(valid.error()));

    // One supervisor for the process, as one USB source: an episode, its time on battery and its
    // countdown go on across every rebuilt run and the switch to the enrolled mode, and each
    // step reads the settings as they are then, so saved settings apply to it as within a run.
    // One sampling loop steps it for the process too, so that nothing stops while a run is
    // rebuilt.
    const auto supervisor = std::make_shared<shutdown::supervisor::Supervisor>(
        shared->shutdown_settings_rx(), env.halt(),
        std::make_shared<shutdown::halt::DiscardingRecorder>());
    Sampling sampling(shared, supervisor, env, root);
    Result<void> result = co_await run_modes(cfg, config_path, root, env, shared, sampling);
    co_await sampling.stop();
    co_return result;
}

}  // namespace ambrix_agent::shipper
