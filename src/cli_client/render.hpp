#pragma once

// What the client commands print: the human layouts of the service status,
// the shutdown notice, the configuration view and the watch lines, and their
// JSON forms (the payloads in their wire form). Pure functions; every human
// text but a watch line ends with a line feed, no JSON text does.
//
// Texts that came from the agent are shown harmless (controls, format
// characters and line separators as visible escapes), and the JSON forms carry
// those characters as \u escapes, so whatever answers on the socket cannot
// drive the terminal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrix_ipc/config.hpp"
#include "ambrix_ipc/payload.hpp"
#include "ambrix_ipc/shutdown.hpp"
#include "cli_client/watch_item.hpp"

namespace ambrix_agent::cli_client::render {

using ambrix_ipc::config::ConfigView;
using ambrix_ipc::payload::DeviceState;
using ambrix_ipc::payload::DeviceView;
using ambrix_ipc::payload::ServiceStatus;
using ambrix_ipc::shutdown::ShutdownNotice;

// "45 s", "2 min 5 s", "1 h 0 min".
std::optional<std::string> runtime_human(std::optional<std::uint32_t> seconds);

// The labels of the set status bits, in the fixed display order.
std::vector<std::string_view> flag_labels(std::uint32_t status_flags);

// Rounded half away from zero, then "%": 99.5 gives "100%".
std::string percentage(double value);
// One digit after the point and the unit: "230.0 V".
std::string measure(double value, std::string_view unit);

// The model, else the vendor, else the uid (presence counts, not content).
std::string_view display_label(const DeviceView& device);

std::string render_status(const ServiceStatus& status, const std::vector<DeviceView>& devices);
std::string render_status_json(const ServiceStatus& status, const std::vector<DeviceView>& devices);

std::string render_notice(const std::optional<ShutdownNotice>& notice, std::int64_t now);
std::string render_notice_json(const std::optional<ShutdownNotice>& notice);

std::string render_config(const ConfigView& view);
std::string render_config_json(const ConfigView& view);

// ---------------------------------------------------------------- watch lines

// The measurements shown on a sample line.
std::vector<std::string> sample_body(const DeviceState& state);

// {"ts":…,"event":{"t":…}}
std::string render_watch_json(const watch::WatchItem& item, std::int64_t now);
// "2025-03-01T14:05:09Z  connected to ambrix-agent 0.4.3 (unprivileged session)"
std::string render_watch_line(const watch::WatchItem& item, std::int64_t now);

}  // namespace ambrix_agent::cli_client::render
