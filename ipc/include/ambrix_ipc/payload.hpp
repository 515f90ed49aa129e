#pragma once

// What the agent tells local clients about its devices and itself: readings,
// device views, the service status, the snapshot answer and the pushes sent
// to subscribed clients.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ambrix_core/json/json.hpp"
#include "ambrix_ipc/brand.hpp"
#include "ambrix_ipc/shutdown.hpp"

namespace ambrix_ipc::payload {

// One reading of one device. A measurement that is absent or not finite is
// written as null.
struct DeviceState {
    // Unix seconds of the sampling pass that made the reading.
    std::int64_t ts = 0;
    std::uint32_t status_flags = 0;
    std::optional<double> load_pct;
    std::optional<double> battery_charge;
    std::optional<std::uint32_t> battery_runtime_s;
    std::optional<double> battery_voltage;
    std::optional<double> input_voltage;
    std::optional<double> output_voltage;
    std::optional<double> input_frequency;
    std::optional<double> output_frequency;
    std::optional<double> temperature;

    friend bool operator==(const DeviceState&, const DeviceState&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<DeviceState>(
            "DeviceState", ambrix_core::json::field("ts", &DeviceState::ts),
            ambrix_core::json::field("status_flags", &DeviceState::status_flags),
            ambrix_core::json::field("load_pct", &DeviceState::load_pct),
            ambrix_core::json::field("battery_charge", &DeviceState::battery_charge),
            ambrix_core::json::field("battery_runtime_s", &DeviceState::battery_runtime_s),
            ambrix_core::json::field("battery_voltage", &DeviceState::battery_voltage),
            ambrix_core::json::field("input_voltage", &DeviceState::input_voltage),
            ambrix_core::json::field("output_voltage", &DeviceState::output_voltage),
            ambrix_core::json::field("input_frequency", &DeviceState::input_frequency),
            ambrix_core::json::field("output_frequency", &DeviceState::output_frequency),
            ambrix_core::json::field("temperature", &DeviceState::temperature));
    }
};

// One declared device with its latest reading.
struct DeviceView {
    std::string device_uid;
    std::optional<std::string> vendor;
    std::optional<std::string> model;
    std::optional<std::string> serial;
    // The declaration's source code: 1 USB (and mock), 2 SNMP.
    std::uint8_t source = 0;
    std::vector<std::string> capabilities;
    // None until the device's first reading.
    std::optional<DeviceState> state;

    friend bool operator==(const DeviceView&, const DeviceView&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<DeviceView>(
            "DeviceView", ambrix_core::json::field("device_uid", &DeviceView::device_uid),
            ambrix_core::json::field("vendor", &DeviceView::vendor),
            ambrix_core::json::field("model", &DeviceView::model),
            ambrix_core::json::field("serial", &DeviceView::serial),
            ambrix_core::json::field("source", &DeviceView::source),
            ambrix_core::json::field("capabilities", &DeviceView::capabilities).or_default(),
            ambrix_core::json::field("state", &DeviceView::state));
    }
};

struct ServiceStatus {
    std::string agent_version;
    std::optional<std::string> agent_id;
    bool enrolled = false;
    std::string cloud_url;
    bool cloud_reachable = false;
    std::optional<std::int64_t> last_ship_ts;
    std::uint64_t buffer_depth = 0;
    // "unset", "mock", "usb" or "snmp".
    std::string source;
    std::optional<std::string> source_unavailable;
    std::uint64_t tick_interval_s = 30;
    branding::Brand branding;
    std::optional<shutdown::ShutdownStatus> shutdown;

    friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<ServiceStatus>(
            "ServiceStatus",
            ambrix_core::json::field("agent_version", &ServiceStatus::agent_version),
            ambrix_core::json::field("agent_id", &ServiceStatus::agent_id),
            ambrix_core::json::field("enrolled", &ServiceStatus::enrolled),
            ambrix_core::json::field("cloud_url", &ServiceStatus::cloud_url),
            ambrix_core::json::field("cloud_reachable", &ServiceStatus::cloud_reachable),
            ambrix_core::json::field("last_ship_ts", &ServiceStatus::last_ship_ts),
            ambrix_core::json::field("buffer_depth", &ServiceStatus::buffer_depth),
            ambrix_core::json::field("source", &ServiceStatus::source),
            ambrix_core::json::field("source_unavailable", &ServiceStatus::source_unavailable),
            ambrix_core::json::field("tick_interval_s", &ServiceStatus::tick_interval_s),
            ambrix_core::json::field("branding", &ServiceStatus::branding).or_default(),
            ambrix_core::json::field("shutdown", &ServiceStatus::shutdown));
    }
};

// The answer to a snapshot request.
struct SnapshotPayload {
    std::vector<DeviceView> devices;

    friend bool operator==(const SnapshotPayload&, const SnapshotPayload&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<SnapshotPayload>(
            "SnapshotPayload", ambrix_core::json::field("devices", &SnapshotPayload::devices));
    }
};

// ---------------------------------------------------------------- pushes

struct Sample {
    std::string device_uid;
    DeviceState state;

    friend bool operator==(const Sample&, const Sample&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<Sample>(
            "Sample", ambrix_core::json::field("device_uid", &Sample::device_uid),
            ambrix_core::json::field("state", &Sample::state));
    }
};

// A status change derived by the sampling pass.
struct Event {
    std::string device_uid;
    std::uint8_t event_type = 0;
    std::uint8_t severity = 0;
    std::int64_t ts = 0;

    friend bool operator==(const Event&, const Event&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<Event>(
            "Event", ambrix_core::json::field("device_uid", &Event::device_uid),
            ambrix_core::json::field("event_type", &Event::event_type),
            ambrix_core::json::field("severity", &Event::severity),
            ambrix_core::json::field("ts", &Event::ts));
    }
};

// The status and the notice variants write their record's keys right after
// "t" in one flat object; a sample nests its reading under "state".
struct Push : std::variant<Sample, Event, ServiceStatus, shutdown::ShutdownNotice> {
    using variant::variant;

    static constexpr auto json_type() {
        return ambrix_core::json::tagged<Push>(
            "Push", ambrix_core::json::alt<Sample>("sample"),
            ambrix_core::json::alt<Event>("event"),
            ambrix_core::json::alt<ServiceStatus>("service_status").wrap("ServiceStatus"),
            ambrix_core::json::alt<shutdown::ShutdownNotice>("shutdown").wrap("Shutdown"));
    }
};

// The status as one object that opens with the entry `tag_key`:`tag_value`
// before its twelve keys, as the status answer, the status push and the
// command line's watch lines write it.
std::expected<std::string, ambrix_core::json::Error> encode_tagged(const ServiceStatus& status,
                                                                   std::string_view tag_key,
                                                                   std::string_view tag_value);

}  // namespace ambrix_ipc::payload
