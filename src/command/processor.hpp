#pragma once

// The downlink command processor: fetches the cloud's signed commands, checks
// each (duplicate, device, signature, expiry), runs it through the source's
// executor and acknowledges it. One per enrolled run, used by its cloud loop.
//
//   command::CommandProcessor proc(identity.agent_id, cfg.command_signing_public_key,
//                                  source->command_executor());
//   if (auto r = co_await proc.fetch_and_process(cloud, identity, 0); !r)
//       log::warn(target, "command fetch failed", {{"error", r.error()}});

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ambrix_core/error.hpp"
#include "ambrix_core/json/value.hpp"
#include "ambrix_core/runtime/cancel.hpp"
#include "command/executor.hpp"
#include "identity/identity.hpp"
#include "model/model.hpp"

namespace ambrix_agent::client {
class CloudClient;
}

namespace ambrix_agent::command {

// The status and result object of one acknowledgement.
struct Outcome {
    std::uint8_t status = model::ack_status::refused;
    ambrix_core::json::Value result;

    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// How long one command may take on the device, and its acknowledgement at the cloud. Together
// they bound how long a stop waits for a command that had begun.
struct CommandLimits {
    std::chrono::steady_clock::duration execution = std::chrono::seconds(7);
    std::chrono::steady_clock::duration ack = std::chrono::seconds(10);
};

inline constexpr std::string_view kExecutionTimedOut =
    "timeout: the device did not answer the command in time";

class CommandProcessor {
  public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    // Logs a warning when no key is given: every command is then refused.
    CommandProcessor(std::string agent_id, std::optional<std::string> public_key,
                     std::unique_ptr<CommandExecutor> executor, WallClock now = {},
                     CommandLimits limits = {});

    // Adopts a key from the cloud configuration (logged when it changes).
    void set_pubkey(std::string key);
    // The uids commands may address; while empty, every uid is accepted.
    void update_known_devices(const std::vector<std::string>& device_uids);

    // Fetches the pending commands, handles and acknowledges each in order.
    // Fails only when the fetch fails. A cancellation of the caller cuts the fetch
    // short; once a command has begun, its execution and its acknowledgement run
    // to their end (each within its limit) whatever comes. Once `stop` is
    // cancelled no further command begins: the cloud hands those out again.
    boost::asio::awaitable<ambrix_core::Result<void>> fetch_and_process(
        client::CloudClient& client, identity::Identity identity, std::uint32_t wait,
        ambrix_core::runtime::CancelToken stop = {});

    // Handles one command: its acknowledgement's status and result.
    boost::asio::awaitable<Outcome> process_one(model::Command command);

    const std::optional<std::string>& pubkey() const { return pubkey_; }

  private:
    boost::asio::awaitable<std::expected<ambrix_core::json::Value, std::string>> run(
        const model::Command& command);
    boost::asio::awaitable<std::expected<ambrix_core::json::Value, std::string>> carry_out(
        model::Command command);
    // process_one and the acknowledgement; never throws.
    boost::asio::awaitable<void> handle_and_ack(client::CloudClient& client,
                                                const identity::Identity& identity,
                                                model::Command command);

    std::string agent_id_;
    std::optional<std::string> pubkey_;
    // Shared with an execution abandoned after its limit, which may still be winding down.
    std::shared_ptr<CommandExecutor> executor_;
    WallClock now_;
    CommandLimits limits_;
    std::set<std::string> processed_;
    std::set<std::string> known_devices_;
};

}  // namespace ambrix_agent::command
