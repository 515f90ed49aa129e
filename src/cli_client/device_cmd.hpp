#pragma once

// `device command`: one of the six UPS commands, sent through the running
// service. A battery test needs --yes; without --device the UPS is the one
// the agent sees, when it sees exactly one.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ambrix_ipc/payload.hpp"
#include "cli/cli.hpp"
#include "cli_client/mod.hpp"

namespace ambrix_agent::cli_client::device_cmd {

boost::asio::awaitable<CliOutcome> device_command(cli::DeviceAction action);
boost::asio::awaitable<CliOutcome> device_command_with(RequestFn request,
                                                       cli::DeviceCommandArgs args);

// "Enable beeper", "Quick battery test" ...
std::string_view label(cli::DeviceCommand command);

// "  uid" or "  uid (name)".
std::string device_line(const ambrix_ipc::payload::DeviceView& device);

}  // namespace ambrix_agent::cli_client::device_cmd
