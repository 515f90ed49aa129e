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
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ambrix_core/error.hpp"
#include "ambrix_core/json/value.hpp"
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

class CommandProcessor {
  public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    // Logs a warning when no key is given: every command is then refused.
    CommandProcessor(std::string agent_id, std::optional<std::string> public_key,
                     std::unique_ptr<CommandExecutor> executor, WallClock now = {});

    // Adopts a key from the cloud configuration (logged when it changes).
    void set_pubkey(std::string key);
    // The uids commands may address; while empty, every uid is accepted.
    void update_known_devices(const std::vector<std::string>& device_uids);

    // Fetches the pending commands, handles and acknowledges each in order.
    // Fails only when the fetch fails.
    boost::asio::awaitable<ambrix_core::Result<void>> fetch_and_process(client::CloudClient& client,
                                                                        identity::Identity identity,
                                                                        std::uint32_t wait);

    // Handles one command: its acknowledgement's status and result.
    boost::asio::awaitable<Outcome> process_one(model::Command command);

    const std::optional<std::string>& pubkey() const { return pubkey_; }

  private:
    boost::asio::awaitable<std::expected<ambrix_core::json::Value, std::string>> run(
        const model::Command& command);

    std::string agent_id_;
    std::optional<std::string> pubkey_;
    std::unique_ptr<CommandExecutor> executor_;
    WallClock now_;
    std::set<std::string> processed_;
    std::set<std::string> known_devices_;
};

}  // namespace ambrix_agent::command
