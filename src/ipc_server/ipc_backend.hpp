#pragma once

// IpcBackend: what a connection of the local endpoint may ask of the agent.
// One object serves every connection at once, so each operation must be safe
// to call concurrently. Failures are texts for the client (sent as `error`);
// an operation never throws except for a cancellation of its caller.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ambrix_ipc/config.hpp"
#include "ambrix_ipc/payload.hpp"
#include "ambrix_ipc/shutdown.hpp"

namespace ambrix_agent::ipc_server {

// Success, or the text the client is told.
using Outcome = std::expected<void, std::string>;
// Success with an optional warning text, or the text the client is told.
using WarnOutcome = std::expected<std::optional<std::string>, std::string>;

class IpcBackend {
  public:
    virtual ~IpcBackend() = default;

    virtual boost::asio::awaitable<std::vector<ambrix_ipc::payload::DeviceView>> snapshot() = 0;
    virtual boost::asio::awaitable<ambrix_ipc::payload::ServiceStatus> service_status() = 0;
    virtual boost::asio::awaitable<std::string> config_raw() = 0;
    virtual boost::asio::awaitable<Outcome> send_command(std::string device_uid,
                                                         std::uint8_t kind) = 0;
    // Records a UPS command the privilege rules refused to the peer with
    // this uid; never fails.
    virtual boost::asio::awaitable<void> audit_denied_command(std::uint32_t uid,
                                                              std::string device_uid,
                                                              std::uint8_t kind) = 0;
    virtual boost::asio::awaitable<WarnOutcome> enroll(std::string blob) = 0;
    virtual boost::asio::awaitable<std::expected<ambrix_ipc::config::ConfigView, std::string>>
    config_view() = 0;
    // The patch is lent for the call.
    virtual boost::asio::awaitable<WarnOutcome> set_config(
        const ambrix_ipc::config::ConfigPatch& patch) = 0;
    virtual boost::asio::awaitable<std::expected<ambrix_ipc::config::SnmpProbeResult, std::string>>
    test_snmp_target(const ambrix_ipc::config::SnmpTargetPatch& target, std::string based_on) = 0;
    // `defer` true defers the countdown of `episode`, false ignores it; `peer_uid` is the user
    // id of the client that answered.
    virtual boost::asio::awaitable<Outcome> answer_shutdown(std::uint64_t episode, bool defer,
                                                            std::uint32_t peer_uid) = 0;
    virtual boost::asio::awaitable<
        std::expected<std::optional<ambrix_ipc::shutdown::ShutdownNotice>, std::string>>
    shutdown_notice() = 0;
};

}  // namespace ambrix_agent::ipc_server
