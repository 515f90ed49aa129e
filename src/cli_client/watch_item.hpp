#pragma once

// One thing worth a line of `watch` output. Its JSON form is an object whose
// "t" names the case, followed by the case's fields; a service status and a
// shutdown notice write their fields in place after "t".

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "ambrix_core/json/json.hpp"
#include "ambrix_ipc/payload.hpp"
#include "ambrix_ipc/shutdown.hpp"

namespace ambrix_agent::cli_client::watch {

namespace json = ambrix_core::json;

namespace item {

struct Connected {
    std::string agent_version;
    bool privileged = false;

    friend bool operator==(const Connected&, const Connected&) = default;

    static constexpr auto json_type() {
        return json::record<Connected>("Connected",
                                       json::field("agent_version", &Connected::agent_version),
                                       json::field("privileged", &Connected::privileged));
    }
};

struct Disconnected {
    // The streaming client's disconnect class.
    std::uint8_t reason = 0;
    std::string detail;

    friend bool operator==(const Disconnected&, const Disconnected&) = default;

    static constexpr auto json_type() {
        return json::record<Disconnected>("Disconnected",
                                          json::field("reason", &Disconnected::reason),
                                          json::field("detail", &Disconnected::detail));
    }
};

struct Snapshot {
    std::vector<ambrix_ipc::payload::DeviceView> devices;

    friend bool operator==(const Snapshot&, const Snapshot&) = default;

    static constexpr auto json_type() {
        return json::record<Snapshot>("Snapshot", json::field("devices", &Snapshot::devices));
    }
};

struct Trouble {
    // What the client was doing, and why it failed.
    std::string what;
    std::string reason;

    friend bool operator==(const Trouble&, const Trouble&) = default;

    static constexpr auto json_type() {
        return json::record<Trouble>("Trouble", json::field("what", &Trouble::what),
                                     json::field("reason", &Trouble::reason));
    }
};

}  // namespace item

struct WatchItem : std::variant<item::Connected, item::Disconnected, item::Snapshot,
                                ambrix_ipc::payload::ServiceStatus, ambrix_ipc::payload::Sample,
                                ambrix_ipc::payload::Event, ambrix_ipc::shutdown::ShutdownNotice,
                                item::Trouble> {
    using variant::variant;

    static constexpr auto json_type() {
        return json::tagged<WatchItem>(
            "WatchItem", json::alt<item::Connected>("connected"),
            json::alt<item::Disconnected>("disconnected"), json::alt<item::Snapshot>("snapshot"),
            json::alt<ambrix_ipc::payload::ServiceStatus>("service_status").wrap("ServiceStatus"),
            json::alt<ambrix_ipc::payload::Sample>("sample"),
            json::alt<ambrix_ipc::payload::Event>("event"),
            json::alt<ambrix_ipc::shutdown::ShutdownNotice>("shutdown").wrap("Shutdown"),
            json::alt<item::Trouble>("trouble"));
    }
};

}  // namespace ambrix_agent::cli_client::watch
