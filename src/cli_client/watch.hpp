#pragma once

// `watch`: follows the running service through the reconnecting streaming
// client and prints one line per thing worth telling, until ctrl-c. The
// device list and the service status are shown only when they changed, and a
// repeated disconnection only once.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ambrix_ipc/client.hpp"
#include "ambrix_ipc/transport.hpp"
#include "cli_client/mod.hpp"
#include "cli_client/watch_item.hpp"

namespace ambrix_agent::cli_client::watch {

namespace client = ambrix_ipc::client;
using ambrix_ipc::payload::DeviceView;
using ambrix_ipc::payload::ServiceStatus;

// The parts of a service status whose change is worth a line.
struct ServiceDigest {
    std::string cloud_url;
    std::string source;
    std::string agent_version;
    std::optional<std::string> source_unavailable;
    std::optional<ambrix_ipc::shutdown::ShutdownStatus> shutdown;
    bool enrolled = false;
    bool cloud_reachable = false;

    static ServiceDigest of(const ServiceStatus& status);
    friend bool operator==(const ServiceDigest&, const ServiceDigest&) = default;
};

using StepResult = std::variant<std::vector<WatchItem>, CliOutcome>;

struct WatchState {
    bool ever_connected = false;
    std::optional<std::vector<std::string>> last_devices;
    std::optional<ServiceDigest> last_status;
    std::optional<std::pair<std::uint8_t, std::string>> last_disconnect;

    // The items one event gives, or the outcome that ends the watch.
    StepResult step(client::ClientEvent event);
    bool devices_changed(const std::vector<DeviceView>& devices) const;
};

inline constexpr std::string_view kClientStopped =
    "The local client stopped without saying why; this stream is over.";

// What the watch is run with; the defaults are the real ones.
struct WatchDeps {
    // Opens a connection to the agent; empty means the fixed socket path.
    ambrix_ipc::transport::Opener opener;
    client::Timings timings;
    // Completes at the first interrupt (ctrl-c); empty means SIGINT.
    std::function<boost::asio::awaitable<void>()> interrupt;
    // Whole Unix seconds; empty means the system clock.
    std::function<std::int64_t()> now;
    // Completes when nobody reads what the watch prints any more (the reader
    // of a pipe went away); empty means standard output is watched.
    std::function<boost::asio::awaitable<void>()> output_closed;
};

boost::asio::awaitable<CliOutcome> watch(bool json);
boost::asio::awaitable<CliOutcome> watch_with(bool json, WatchDeps deps);

}  // namespace ambrix_agent::cli_client::watch
