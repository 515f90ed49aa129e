#pragma once

// JSON form of the automatic-shutdown settings, the "shutdown" key of
// config.json: every key optional with its default, null allowed only for
// mains_device_id, the whole value never null.

#include "ambrix_ipc/json/json.hpp"
#include "shutdown/decision.hpp"

namespace ambrix_agent::shutdown::decide {

constexpr auto json_type(ambrix_ipc::json::of<ShutdownSettings>) {
    namespace json = ambrix_ipc::json;
    return json::record<ShutdownSettings>(
               "ShutdownSettings", json::field("enabled", &ShutdownSettings::enabled),
               json::field("mains_device_id", &ShutdownSettings::mains_device_id),
               json::field("max_on_battery_min", &ShutdownSettings::max_on_battery_min),
               json::field("countdown_s", &ShutdownSettings::countdown_s))
        .defaults();
}

}  // namespace ambrix_agent::shutdown::decide
