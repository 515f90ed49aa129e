#pragma once

// CommandExecutor: how UPS commands reach a device. Sources hand executors out
// (Source::command_executor); the command processor owns and calls one.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace ambrix_agent::command {

class CommandExecutor {
  public:
    virtual ~CommandExecutor() = default;

    // Instant-command names the device offers, in the driver vocabulary
    // ("beeper.enable"); empty when nothing is known. Never fails.
    virtual boost::asio::awaitable<std::vector<std::string>> supported_instcmds() = 0;

    // Runs one instant command; an error is a text for people.
    virtual boost::asio::awaitable<std::expected<void, std::string>> execute(std::string name) = 0;

    // Writes one variable; on success the value read back after the write,
    // where the executor reads it back.
    virtual boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> set_var(
        std::string name, std::string value) = 0;
};

}  // namespace ambrix_agent::command
