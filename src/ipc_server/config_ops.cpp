// Configuration editing through the endpoint.

#include <fmt/format.h>
#include <boost/asio/thread_pool.hpp>

#include "ambrix_core/json/codec.hpp"
#include "ambrix_core/log.hpp"
#include "ambrix_core/runtime/blocking.hpp"
#include "config/persist.hpp"
#include "ipc_server/state_backend.hpp"

namespace ambrix_agent::ipc_server::backend {

namespace asio = boost::asio;
namespace json = ambrix_core::json;
namespace log = ambrix_core::log;
namespace patch = ambrix_agent::config_patch;
namespace wire = ambrix_ipc::config;

namespace {

// Copies the current context pointer out under the read lock so the lock is not held across later
// awaits; callers treat a null context as an unreachable configuration.
asio::awaitable<std::shared_ptr<const ConfigContext>> context_of(SharedState& state) {
    auto guard = co_await state.config_ctx.read();
    co_return *guard;
}

// The file is read and written off the io threads: a merge-write syncs to disk.
asio::awaitable<patch::PatchResult<patch::Stored>> read_stored(asio::thread_pool& pool,
                                                               const std::filesystem::path& path) {
    // The path is copied into the lambda so the pool thread does not read through a reference
    // owned by the caller.
    auto work = [path] { return patch::read_stored(path); };
    co_return co_await rt::spawn_blocking(pool, std::move(work));
}

// Joins warnings with single spaces and no separator before the first; an empty list gives an
// empty string.
std::string joined(const std::vector<std::string>& warnings) {
    std::string out;
    for (const auto& w : warnings) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

}  // namespace

// The returned function holds blocking_pool by reference, so the pool must outlive it; each call
// runs the probe on that pool with the given per-request timeout and overall deadline.
ProbeFn snmp_probe_on(asio::thread_pool& blocking_pool) {
    return [&blocking_pool](config::SnmpTarget target, std::string default_community,
                            std::chrono::milliseconds per_request,
                            std::chrono::milliseconds deadline) {
        return snmp_probe::probe_with_params(std::move(target), std::move(default_community),
                                             per_request, deadline, blocking_pool);
    };
}

asio::awaitable<std::expected<wire::ConfigView, std::string>> StateBackend::config_view() {
    // No configuration lock: the store replaces the file in one rename, so a
    // view shows it either before or after a save.
    auto ctx = co_await context_of(*state_);
    if (!ctx) co_return std::unexpected(std::string(kConfigUnreachable));
    auto stored = co_await read_stored(config_pool_, ctx->path);
    if (!stored) co_return std::unexpected(stored.error().user_message());
    co_return patch::view_of(*stored);
}

asio::awaitable<WarnOutcome> StateBackend::set_config(const wire::ConfigPatch& change) {
    // Held from reading the file to updating the shared state, so every edit
    // is checked against the file as the previous one left it.
    auto held = co_await state_->config_lock.lock();
    auto ctx = co_await context_of(*state_);
    if (!ctx) co_return std::unexpected(std::string(kConfigUnreachable));
    auto stored = co_await read_stored(config_pool_, ctx->path);
    if (!stored) co_return std::unexpected(stored.error().user_message());
    // A refusal from apply_patch returns its user message before anything is written to the file
    // or the shared state.
    auto applied = patch::apply_patch(*stored, change, env_);
    if (!applied) co_return std::unexpected(applied.error().user_message());

    // Only the merged update goes to persist_merge, and it runs on the config pool because the
    // write syncs to disk.
    auto write = [path = ctx->path, update = applied->update] {
        return config::persist_merge(path, update);
    };
    auto written = co_await rt::spawn_blocking(config_pool_, std::move(write));
    // A write failure is wrapped as a WriteFailed patch error naming the path, so its user message
    // is built like those of the other refusals.
    if (!written) {
        const patch::PatchError refusal =
            patch::WriteFailed{ctx->path.string(), written.error().to_string()};
        co_return std::unexpected(refusal.user_message());
    }

    const config::AgentConfig& cfg = applied->config;
    auto text = json::encode(cfg);
    // If the new config cannot be encoded the raw copy becomes "{}"; the shared state is updated
    // only after the file write succeeded, so it never runs ahead of the file.
    auto storing = state_->set_config_raw(text ? std::move(*text) : std::string("{}"));
    co_await std::move(storing);
    state_->set_shutdown_settings(cfg.shutdown);
    const bool hot = applied->mode == patch::ApplyMode::Live;
    // Bumping the counter signals whoever watches reconfig_tx; it is skipped when no source
    // changed or the change does not apply live.
    if (applied->sources_touched && hot) {
        state_->reconfig_tx.send_modify([](std::uint64_t& counter) { ++counter; });
    }
    log::info(kLogTarget, "configuration updated from the local endpoint",
              {{"source", config::name_of(cfg.source)},
               {"targets", static_cast<std::uint64_t>(cfg.snmp.targets.size())},
               {"hot", hot}});
    // Success without warnings is an empty optional; otherwise all warnings are joined into one
    // string.
    if (applied->warnings.empty()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(joined(applied->warnings));
}

asio::awaitable<std::expected<wire::SnmpProbeResult, std::string>> StateBackend::test_snmp_target(
    const wire::SnmpTargetPatch& entry, std::string based_on) {
    config::SnmpTarget target;
    std::string default_community;
    {
        // Only the preparation is serialised with edits; a slow target must
        // not hold them up.
        auto held = co_await state_->config_lock.lock();
        auto ctx = co_await context_of(*state_);
        if (!ctx) co_return std::unexpected(std::string(kConfigUnreachable));
        // The target is resolved against the file as it stands under the lock, so it reflects
        // every finished edit.
        auto stored = co_await read_stored(config_pool_, ctx->path);
        if (!stored) co_return std::unexpected(stored.error().user_message());
        auto resolved = patch::resolve_probe_target(*stored, entry, based_on);
        if (!resolved) co_return std::unexpected(resolved.error().user_message());
        target = std::move(*resolved);
        default_community = stored->config.snmp.resolved_default_community();
    }
    log::info(kLogTarget, "probing an snmp target from the local endpoint",
              {{"host", target.host}, {"port", target.port}});
    // The lock was released when the block above ended; the probe is bounded by
    // timings_.probe_request per request and timings_.probe_overall in all.
    auto probing = probe_(std::move(target), std::move(default_community), timings_.probe_request,
                          timings_.probe_overall);
    co_return co_await std::move(probing);
}

}  // namespace ambrix_agent::ipc_server::backend
