#pragma once

// `config show`, `config set` and `config test-snmp`: every action is one or
// more requests to the running service, which owns config.json. A change is
// built on the fingerprint of the view read just before it, so the service
// refuses it when another client changed the configuration meanwhile.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "ambrix_ipc/config.hpp"
#include "cli/cli.hpp"
#include "cli_client/mod.hpp"

namespace ambrix_agent::cli_client::config_cmd {

namespace ipc_config = ambrix_ipc::config;
using ipc_config::ConfigPatch;
using ipc_config::ConfigView;
using ipc_config::SecretPatch;
using ipc_config::SnmpProbeResult;
using ipc_config::SnmpTargetPatch;
using ipc_config::SnmpTargetView;

// Yields the community, or a user text saying why there is none.
using CommunityReader = std::function<std::expected<std::string, std::string>()>;

boost::asio::awaitable<CliOutcome> config_command(cli::ConfigAction action);

boost::asio::awaitable<CliOutcome> config_show(bool json);
boost::asio::awaitable<CliOutcome> config_show_with(RequestFn request, bool json);
boost::asio::awaitable<CliOutcome> config_set(cli::ConfigSetArgs args);
boost::asio::awaitable<CliOutcome> config_set_with(RequestFn request, cli::ConfigSetArgs args,
                                                   CommunityReader read_community);
boost::asio::awaitable<CliOutcome> config_test_snmp_with(RequestFn request, cli::TestSnmpArgs args,
                                                         CommunityReader read_community);

boost::asio::awaitable<OrOutcome<ConfigView>> fetch_view(const RequestFn& request);

std::expected<ConfigPatch, std::string> patch_from_args(const ConfigView& view,
                                                        const cli::ConfigSetArgs& args,
                                                        const SecretPatch& community);
std::expected<SnmpTargetPatch, std::string> probe_target_from_args(const ConfigView& view,
                                                                   const cli::TestSnmpArgs& args,
                                                                   const SecretPatch& community);
std::expected<std::uint32_t, std::string> selected_index(std::size_t count,
                                                         std::optional<std::uint32_t> target,
                                                         std::string_view hint);
SnmpTargetPatch unchanged_target(std::uint32_t index, const SnmpTargetView& stored);

// The text to print when the target answered as a UPS; otherwise the outcome
// (a success with the result as its message: an answer that is not a UPS's
// is a result of the test, not a failure of the command).
std::variant<std::string, CliOutcome> probe_verdict(const SnmpProbeResult& result,
                                                    std::string_view host, std::uint16_t port);

// Asks on the terminal, or reads the first line of piped standard input.
std::expected<std::string, std::string> ask_for_community();
// The same on any descriptor.
std::expected<std::string, std::string> read_community(int fd, bool terminal);

}  // namespace ambrix_agent::cli_client::config_cmd
