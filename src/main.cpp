// ambrix-agent: one command line, one process run. `run` (the default) and
// `service run` run the service in the foreground until ctrl-c; the other
// commands talk to the running service and end with their outcome's exit
// status.

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ambrix_core/error.hpp"
#include "ambrix_core/files.hpp"
#include "ambrix_core/log.hpp"
#include "ambrix_core/runtime/cancel.hpp"
#include "ambrix_core/runtime/pools.hpp"
#include "cli/cli.hpp"
#include "cli_client/config_cmd.hpp"
#include "cli_client/device_cmd.hpp"
#include "cli_client/enroll_cmd.hpp"
#include "cli_client/mod.hpp"
#include "cli_client/output.hpp"
#include "cli_client/watch.hpp"
#include "config/config.hpp"
#include "logging/logging.hpp"
#include "shipper/service.hpp"
#include "shutdown/platform/mod.hpp"
#include "source/usb.hpp"

namespace {

namespace asio = boost::asio;
namespace log = ambrix_core::log;
namespace runtime = ambrix_core::runtime;
namespace cli = ambrix_agent::cli;
namespace cli_client = ambrix_agent::cli_client;
namespace config = ambrix_agent::config;
namespace logging = ambrix_agent::logging;
using ambrix_core::Error;
using ambrix_core::Result;
using cli_client::CliOutcome;

constexpr std::string_view kTarget = "ambrix_agent";

// ---------------------------------------------------------------- runtime

// Sized for a 2-core host: the service mostly sleeps between a sampling pass
// and a cloud tick. Two io threads (the main thread and one worker) keep the
// endpoint answering while the other runs a longer step; the service's
// blocking work (one HTTP exchange at a time, SQLite, pkcheck, systemctl)
// keeps a thread free for the rest while a request waits on the network.
// SNMP targets are read on the SNMP source's own pool.
constexpr unsigned kIoThreads = 2;
constexpr unsigned kServiceBlockingThreads = 2;
// A client command's direct enrollment.
constexpr unsigned kClientBlockingThreads = 1;

// Runs `op` to completion on a fresh multi-threaded runtime; the calling
// thread drives it together with the workers, and blocking work goes to a
// pool of `blocking_threads`. An error means the runtime could not be built.
// Stop order: the io_context stops, its workers and the blocking pool are
// joined, then whatever is still pending goes with the context.
template <class T>
std::expected<T, std::system_error> run_on_runtime(
    std::function<asio::awaitable<T>(asio::thread_pool&)> op, unsigned blocking_threads) {
    std::optional<asio::io_context> io;
    std::optional<asio::thread_pool> blocking;
    try {
        io.emplace(static_cast<int>(kIoThreads));
        blocking.emplace(blocking_threads);
        runtime::name_threads(*blocking, blocking_threads, "blocking");
    } catch (const std::system_error& e) {
        return std::unexpected(e);
    }
    auto work = asio::make_work_guard(*io);
    std::vector<std::thread> workers;
    auto stop = [&] {
        io->stop();
        for (auto& t : workers) t.join();
        blocking->join();
        work.reset();
        io.reset();
    };
    try {
        for (unsigned i = 1; i < kIoThreads; ++i)
            workers.emplace_back([&] {
                ::pthread_setname_np(::pthread_self(), "io-worker");
                io->run();
            });
    } catch (const std::system_error& e) {
        stop();
        return std::unexpected(e);
    }

    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(*io, op(*blocking), [&](std::exception_ptr e, T value) {
        if (e) {
            failure = e;
        } else {
            result.emplace(std::move(value));
        }
        io->stop();
    });
    io->run();
    stop();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

CliOutcome block_on_cli(std::function<asio::awaitable<CliOutcome>(asio::thread_pool&)> op) {
    try {
        auto outcome = run_on_runtime<CliOutcome>(std::move(op), kClientBlockingThreads);
        if (!outcome) {
            return CliOutcome::failure(std::string("could not start the async runtime: ") +
                                       outcome.error().code().message());
        }
        return std::move(*outcome);
    } catch (const std::exception& e) {
        return CliOutcome::failure(std::string("internal error: ") + e.what());
    }
}

Result<void> block_on(std::function<asio::awaitable<Result<void>>(asio::thread_pool&)> op) {
    try {
        auto result = run_on_runtime<Result<void>>(std::move(op), kServiceBlockingThreads);
        if (!result) {
            return std::unexpected(
                Error("building the asynchronous runtime", {result.error().code().message()}));
        }
        return std::move(*result);
    } catch (const std::exception& e) {
        return std::unexpected(Error("running the service", {e.what()}));
    }
}

// Ends the process at once with the outcome's exit status.
[[noreturn]] void finish(CliOutcome outcome) {
    // A result that did not reach standard output is no success.
    if (cli_client::output::out_error() != 0 &&
        (outcome.cls == CliOutcome::Class::Success ||
         outcome.cls == CliOutcome::Class::SuccessWithWarning)) {
        outcome = CliOutcome::failure(cli_client::output::out_error_message());
    }
    if (outcome.cls != CliOutcome::Class::Success) {
        (void)ambrix_core::files::write_all(STDERR_FILENO,
                                            cli_client::harmless(outcome.message, true) + "\n");
    }
    ::_exit(outcome.exit_status());
}

// ---------------------------------------------------------------- service run

// Waits for the first interrupt, then stops the service; later interrupts are
// absorbed while it stops. The set is registered by the caller, so no
// interrupt is missed once the service has started.
asio::awaitable<void> interrupt_watcher(std::shared_ptr<asio::signal_set> signals,
                                        runtime::CancelToken token) {
    auto [ec, signal] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    log::info(kTarget, "ctrl-c received; initiating graceful shutdown");
    token.cancel();
    for (;;) {
        auto [again_ec, again] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
        if (again_ec) co_return;
    }
}

asio::awaitable<Result<void>> run_interactive(config::AgentConfig cfg,
                                              std::filesystem::path config_path,
                                              std::optional<config::SourceKind> source,
                                              asio::thread_pool& blocking_pool) {
    runtime::CancelToken root;
    auto ex = co_await asio::this_coro::executor;
    auto signals = std::make_shared<asio::signal_set>(ex);
    boost::system::error_code ec;
    signals->add(SIGINT, ec);
    // Without the handler the service runs until it is killed.
    if (!ec) asio::co_spawn(ex, interrupt_watcher(signals, root), asio::detached);
    // Named: g++ 12 destroys a braced temporary inside a co_await expression twice.
    ambrix_agent::shipper::ServiceEnv env{.blocking_pool = blocking_pool,
                                          .source_override = source};
    // "agent stopped" follows in the caller, once the runtime is gone.
    co_return co_await ambrix_agent::shipper::run_agent(std::move(cfg), std::move(config_path),
                                                        root, std::move(env));
}

// ---------------------------------------------------------------- client commands

asio::awaitable<CliOutcome> shutdown(std::optional<cli::ShutdownAction> action, bool json) {
    auto form = cli_client::shutdown_form_of(action, json);
    if (!form) co_return std::move(form.error());
    if (auto* show = std::get_if<cli_client::shutdown_form::Show>(&*form)) {
        co_return co_await cli_client::shutdown_show(show->json);
    }
    const bool defer = std::get<cli_client::shutdown_form::Answer>(*form).defer;
    auto request = cli_client::oneshot_request();
    co_return co_await cli_client::shutdown_answer_with(std::move(request), defer);
}

asio::awaitable<CliOutcome> enroll(config::AgentConfig cfg, std::filesystem::path config_path,
                                   std::string code, std::optional<std::string> url,
                                   std::optional<config::SourceKind> source,
                                   asio::thread_pool& blocking_pool) {
    auto configured_url = cfg.cloud_url;
    cli_client::enroll_cmd::DirectEnroll direct = [cfg, config_path,
                                                   &blocking_pool](std::string blob) {
        return cli_client::enroll_cmd::enroll_here(cfg, config_path, std::move(blob),
                                                   blocking_pool);
    };
    co_return co_await cli_client::enroll_cmd::enroll(
        std::move(code), std::move(url), std::move(configured_url), source, std::move(direct));
}

std::function<asio::awaitable<CliOutcome>(asio::thread_pool&)> client_command(
    const cli::Command& command, const config::AgentConfig& cfg, const std::filesystem::path& path,
    std::optional<config::SourceKind> source) {
    using namespace cli::command;
    if (const auto* c = std::get_if<Status>(&command)) {
        return [json = c->json](asio::thread_pool&) { return cli_client::status(json); };
    }
    if (const auto* c = std::get_if<Shutdown>(&command)) {
        return [c = *c](asio::thread_pool&) { return shutdown(c.action, c.json); };
    }
    if (const auto* c = std::get_if<Config>(&command)) {
        return [c = *c](asio::thread_pool&) {
            return cli_client::config_cmd::config_command(c.action);
        };
    }
    if (const auto* c = std::get_if<Device>(&command)) {
        return [c = *c](asio::thread_pool&) {
            return cli_client::device_cmd::device_command(c.action);
        };
    }
    if (const auto* c = std::get_if<Watch>(&command)) {
        return [json = c->json](asio::thread_pool&) { return cli_client::watch::watch(json); };
    }
    const auto& e = std::get<Enroll>(command);
    return [cfg, path, e, source](asio::thread_pool& pool) {
        return enroll(cfg, path, e.code, e.url, source, pool);
    };
}

bool config_bound(const cli::Command& command) {
    return std::holds_alternative<cli::command::Run>(command) ||
           std::holds_alternative<cli::command::Enroll>(command) ||
           std::holds_alternative<cli::command::Service>(command);
}

// The entry proper; client commands end in finish() and never return here.
Result<void> run_main(int argc, char** argv) {
    auto parsed = cli::Cli::try_parse(argc, argv);
    if (!parsed) {
        if (!parsed.error().print()) {
            // Help or the version that could not be written.
            const std::error_code ec(errno, std::generic_category());
            (void)ambrix_core::files::write_all(
                STDERR_FILENO, "Could not write to standard output: " + ec.message() + ".\n");
            std::exit(1);
        }
        std::exit(parsed.error().exit_code());
    }
    auto [config_opt, source, verbose, command] = parsed->command_or_default();
    const auto config_path = config_opt ? *config_opt : config::platform_config_path();
    const bool bound = config_bound(command);

    auto loaded = config::AgentConfig::load(config_opt);
    std::optional<Error> kept_error;
    if (!loaded) {
        if (bound) {
            const config::AgentConfig defaults;
            auto guard = logging::init(defaults.log_level, defaults.resolved_log_dir());
            log::error(kTarget, "config not loaded; the agent will not start",
                       {{"error", loaded.error()}, {"path", config_path}});
            guard.reset();
            return std::unexpected(std::move(loaded.error()));
        }
        kept_error = std::move(loaded.error());
        loaded = config::AgentConfig{};
    }
    auto cfg = std::move(*loaded);
    if (source) cfg.source = *source;

    std::string level = bound ? cfg.log_level : std::string("warn");
    if (verbose == 1) level = "debug";
    if (verbose >= 2) level = "trace";
    if (verbose > 0) cfg.log_level = level;

    std::optional<logging::FileGuard> guard;
    if (bound) {
        guard = logging::init(level, cfg.resolved_log_dir());
    } else {
        logging::init_stderr_only(level);
    }

    if (kept_error) {
        if (auto warning = cli_client::config_load_warning(config_path.string(), *kept_error)) {
            (void)ambrix_core::files::write_all(STDERR_FILENO, *warning);
        }
    }

    const auto* service = std::get_if<cli::command::Service>(&command);
    if (service && service->action == cli::ServiceAction::Run) {
        ambrix_agent::shutdown::platform::arm();
    }

    if (std::holds_alternative<cli::command::Run>(command) ||
        (service && service->action == cli::ServiceAction::Run)) {
        auto result = block_on([&cfg, &config_path, &source](asio::thread_pool& pool) {
            return run_interactive(cfg, config_path, source, pool);
        });
        // Once the runtime is gone, so whatever its end logs (a USB reader left behind in a
        // transfer) comes before this line.
        if (result) log::info(kTarget, "agent stopped");
        guard.reset();
        return result;
    }
    if (service) {
        (void)ambrix_core::files::write_all(
            STDERR_FILENO,
            "On Linux, manage the agent with systemd (see packaging/linux/ambrix-agent.service): "
            "`sudo systemctl enable --now ambrix-agent`.\n");
        guard.reset();
        return {};
    }
    CliOutcome outcome = block_on_cli(client_command(command, cfg, config_path, source));
    guard.reset();  // finish() ends the process without running destructors
    finish(std::move(outcome));
}

}  // namespace

int main(int argc, char** argv) {
    // The HTTP client writes to sockets the peer may have closed.
    std::signal(SIGPIPE, SIG_IGN);
    auto result = run_main(argc, argv);
    if (!result) {
        (void)ambrix_core::files::write_all(
            STDERR_FILENO, "Error: " + cli_client::harmless(result.error().report(), true) + "\n");
    }
    const int status = result ? 0 : 1;
    // A USB reader stuck in a transfer still runs in the driver: exit handlers must not tear
    // the driver and libusb down under it.
    if (ambrix_agent::source::usb::reader_abandoned()) ::_exit(status);
    return status;
}
