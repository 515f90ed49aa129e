#include "cli_client/watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ambrix_core/runtime/queue.hpp"
#include "ambrix_core/runtime/race.hpp"
#include "cli_client/output.hpp"
#include "cli_client/render.hpp"

namespace ambrix_agent::cli_client::watch {

namespace asio = boost::asio;
namespace runtime = ambrix_core::runtime;
namespace payload = ambrix_ipc::payload;
namespace events = client::events;

ServiceDigest ServiceDigest::of(const ServiceStatus& s) {
    return ServiceDigest{s.cloud_url, s.source,   s.agent_version,  s.source_unavailable,
                         s.shutdown,  s.enrolled, s.cloud_reachable};
}

bool WatchState::devices_changed(const std::vector<DeviceView>& devices) const {
    if (!last_devices || last_devices->size() != devices.size()) return true;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if ((*last_devices)[i] != devices[i].device_uid) return true;
    }
    return false;
}

StepResult WatchState::step(client::ClientEvent event) {
    using Items = std::vector<WatchItem>;
    auto status_item = [this](ServiceStatus status) -> StepResult {
        auto digest = ServiceDigest::of(status);
        if (last_status && *last_status == digest) return Items{};
        last_status = std::move(digest);
        return Items{WatchItem{std::move(status)}};
    };
    return std::visit(
        [&](auto&& e) -> StepResult {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, events::Connected>) {
                ever_connected = true;
                last_disconnect.reset();
                return Items{WatchItem{item::Connected{std::move(e.agent_version), e.privileged}}};
            } else if constexpr (std::is_same_v<T, events::Snapshot>) {
                if (!devices_changed(e.payload.devices)) return Items{};
                std::vector<std::string> uids;
                for (const auto& d : e.payload.devices) uids.push_back(d.device_uid);
                last_devices = std::move(uids);
                return Items{WatchItem{item::Snapshot{std::move(e.payload.devices)}}};
            } else if constexpr (std::is_same_v<T, events::Status>) {
                return status_item(std::move(e.status));
            } else if constexpr (std::is_same_v<T, events::Push>) {
                if (auto* s = std::get_if<payload::ServiceStatus>(&e.push)) {
                    return status_item(std::move(*s));
                }
                if (auto* s = std::get_if<payload::Sample>(&e.push)) return Items{WatchItem{*s}};
                if (auto* ev = std::get_if<payload::Event>(&e.push)) return Items{WatchItem{*ev}};
                return Items{WatchItem{std::get<ShutdownNotice>(e.push)}};
            } else if constexpr (std::is_same_v<T, events::RequestFailed>) {
                if (e.kind == client::RequestKind::Subscribe) {
                    return CliOutcome::failure(
                        "The agent accepted the connection but refused the subscription (" +
                        e.message + "), so nothing would ever arrive on this stream.");
                }
                return Items{WatchItem{
                    item::Trouble{std::string(client::label(e.kind)), std::move(e.message)}}};
            } else if constexpr (std::is_same_v<T, events::Disconnected>) {
                const auto cls = static_cast<std::uint8_t>(e.disconnect_class);
                if (!ever_connected) return outcome_from_disconnect(cls, std::move(e.message));
                last_devices.reset();
                last_status.reset();
                if (last_disconnect && last_disconnect->first == cls &&
                    last_disconnect->second == e.message) {
                    return Items{};
                }
                last_disconnect = std::pair(cls, e.message);
                return Items{WatchItem{item::Disconnected{cls, std::move(e.message)}}};
            } else {
                // The notice answer of a new connection, and the answers to
                // requests this command never makes.
                return Items{};
            }
        },
        std::move(event));
}

namespace {

std::int64_t system_now() {
    return unix_now();
}

// Waits until cancelled.
asio::awaitable<void> forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
}

// Sends once when nobody can read standard output any more: the reader of a
// pipe went away (a write would fail with EPIPE) or the terminal hung up.
// A thread of its own polls for that, since handing the descriptor to the
// reactor would make standard output non-blocking for everyone sharing it.
class StdoutWatch {
  public:
    explicit StdoutWatch(runtime::UnboundedSender<bool> closed) {
        if (::pipe2(wake_, O_CLOEXEC) != 0) {
            wake_[0] = wake_[1] = -1;
            return;  // the sender goes: nothing is ever reported
        }
        try {
            thread_ = std::thread([closed = std::move(closed), wake = wake_[0]] {
                pollfd fds[2] = {{STDOUT_FILENO, 0, 0}, {wake, POLLIN, 0}};
                for (;;) {
                    if (::poll(fds, 2, -1) < 0) {
                        if (errno == EINTR) continue;
                        return;
                    }
                    if (fds[1].revents != 0) return;
                    if ((fds[0].revents & POLLNVAL) != 0) fds[0].fd = -1;  // no output at all
                    if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) {
                        (void)closed.send(true);
                        return;
                    }
                }
            });
        } catch (const std::system_error&) {
        }
    }
    ~StdoutWatch() {
        if (thread_.joinable()) {
            const char byte = 1;
            (void)!::write(wake_[1], &byte, 1);
            thread_.join();
        }
        for (int fd : wake_) {
            if (fd >= 0) ::close(fd);
        }
    }
    StdoutWatch(const StdoutWatch&) = delete;
    StdoutWatch& operator=(const StdoutWatch&) = delete;

  private:
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace

asio::awaitable<CliOutcome> watch(bool json) {
    WatchDeps deps;  // named: g++ 12 destroys a temporary in a co_await expression twice
    co_return co_await watch_with(json, std::move(deps));
}

asio::awaitable<CliOutcome> watch_with(bool json, WatchDeps deps) {
    auto ex = co_await asio::this_coro::executor;
    auto now = deps.now ? deps.now : std::function<std::int64_t()>(system_now);

    // One signal set for the whole run: an interrupt that arrives while a
    // line is being printed waits in it instead of ending the process.
    std::optional<asio::signal_set> signals;
    if (!deps.interrupt) {
        try {
            signals.emplace(ex, SIGINT);
        } catch (const std::exception&) {
            signals.reset();
        }
    }
    std::function<asio::awaitable<void>()> interrupt = deps.interrupt;
    if (!interrupt) {
        interrupt = [&signals]() -> asio::awaitable<void> {
            if (!signals) co_return;  // no way to wait for it: stop as if it came
            try {
                co_await signals->async_wait(asio::use_awaitable);
            } catch (const boost::system::system_error& e) {
                if (e.code() == asio::error::operation_aborted) throw;
            }
        };
    }

    auto [event_tx, event_rx] = runtime::unbounded_queue<client::ClientEvent>();
    auto [request_tx, request_rx] = runtime::unbounded_queue<client::ClientRequest>();
    runtime::CancelToken token;
    // Shared with the task's completion, so the signal outlives the task's use of it.
    auto abort_client = std::make_shared<asio::cancellation_signal>();
    auto task = deps.opener ? client::run_client_with(deps.opener, std::move(event_tx),
                                                      std::move(request_rx), token, deps.timings)
                            : client::run_client(std::move(event_tx), std::move(request_rx), token);
    // The client runs on a strand of its own, and is cut off on it: a cancellation emitted from
    // another thread could reach a socket the task is destroying there.
    auto client_strand = asio::make_strand(ex);
    asio::co_spawn(
        client_strand, std::move(task),
        asio::bind_cancellation_slot(abort_client->slot(), [abort_client](std::exception_ptr) {}));

    // Nobody reading is the end of the watch, as ctrl-c is.
    auto [closed_tx, closed_rx] = runtime::unbounded_queue<bool>();
    std::optional<StdoutWatch> stdout_watch;
    std::function<asio::awaitable<void>()> closed = deps.output_closed;
    if (!closed) {
        stdout_watch.emplace(std::move(closed_tx));
        closed = [&closed_rx]() -> asio::awaitable<void> {
            auto gone = co_await closed_rx.async_recv();
            if (!gone) co_await forever();  // the watch could not be set up
        };
    }

    WatchState state;
    std::optional<CliOutcome> outcome;
    while (!outcome) {
        auto next_event = event_rx.async_recv();
        auto next_interrupt = interrupt();
        auto next_close = closed();
        auto [event, interrupted, gone] = co_await runtime::race(
            std::move(next_event), std::move(next_interrupt), std::move(next_close));
        if (interrupted || gone) {
            outcome = CliOutcome::success();
            break;
        }
        if (!*event) {
            outcome = CliOutcome::failure(std::string(kClientStopped));
            break;
        }
        auto result = state.step(std::move(**event));
        if (auto* done = std::get_if<CliOutcome>(&result)) {
            outcome = std::move(*done);
            break;
        }
        const auto& items = std::get<std::vector<WatchItem>>(result);
        if (items.empty()) continue;
        const auto t = now();
        std::string lines;
        for (const auto& item : items) {
            lines += json ? render::render_watch_json(item, t) : render::render_watch_line(item, t);
            lines += '\n';
        }
        if (!output::out(lines)) {
            // A reader that went away ends the watch as ctrl-c does.
            if (output::out_error() == EPIPE) {
                output::clear_out_error();
                outcome = CliOutcome::success();
            } else {
                outcome = CliOutcome::failure(output::out_error_message());
            }
        }
    }

    // The client is told to stop and cut off; nobody waits for it.
    token.cancel();
    asio::dispatch(client_strand,
                   [abort_client] { abort_client->emit(asio::cancellation_type::terminal); });
    co_return std::move(*outcome);
}

}  // namespace ambrix_agent::cli_client::watch
