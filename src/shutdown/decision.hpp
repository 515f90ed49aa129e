#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ambrix_core/json/describe.hpp"

namespace ambrix_agent::shutdown::decide {

// Why a countdown started; the numbers are those of the wire ShutdownCause.
enum class Cause : std::uint8_t {
    LowBattery = 1,
    TimeCap = 2,
};

// "LowBattery" / "TimeCap".
std::string_view debug_name(Cause cause);

// The user settings of the automatic shutdown (the "shutdown" key of config.json).
struct ShutdownSettings {
    bool enabled = false;
    std::optional<std::string> mains_device_id;
    std::uint32_t max_on_battery_min = 10;
    std::uint32_t countdown_s = 60;

    // The id devices are matched against when the settings are armed (enabled and a
    // mains device id that is not blank), else none. The id is trimmed of surrounding
    // white space: device uids never carry any, so an id stored with stray blanks
    // would otherwise arm the feature and never match the UPS it names.
    std::optional<std::string_view> armed_device() const;

    bool operator==(const ShutdownSettings&) const = default;

    // Every key may be missing and takes its default; a null id is none.
    static constexpr auto json_type() {
        namespace json = ambrix_core::json;
        return json::record<ShutdownSettings>(
                   "ShutdownSettings", json::field("enabled", &ShutdownSettings::enabled),
                   json::field("mains_device_id", &ShutdownSettings::mains_device_id),
                   json::field("max_on_battery_min", &ShutdownSettings::max_on_battery_min),
                   json::field("countdown_s", &ShutdownSettings::countdown_s))
            .defaults();
    }
};

}  // namespace ambrix_agent::shutdown::decide
