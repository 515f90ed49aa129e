#pragma once

// How an automatic-shutdown episode and the shutdown settings are shown to
// local clients. The service copies the supervisor's notice into a
// ShutdownNotice field by field; the numbers of the phase and the cause are
// the same on both sides.

#include <cstdint>
#include <optional>
#include <string>

#include "ambrix_core/json/json.hpp"

namespace ambrix_ipc::shutdown {

enum class ShutdownPhase : std::uint8_t {
    Counting = 1,
    Deferred = 2,
    Ignored = 3,
    Cancelled = 4,
    Expired = 5,
};

constexpr auto json_type(ambrix_core::json::of<ShutdownPhase>) {
    return ambrix_core::json::numeric_enum<ShutdownPhase>("ShutdownPhase",
                                                          {{ShutdownPhase::Counting, "Counting"},
                                                           {ShutdownPhase::Deferred, "Deferred"},
                                                           {ShutdownPhase::Ignored, "Ignored"},
                                                           {ShutdownPhase::Cancelled, "Cancelled"},
                                                           {ShutdownPhase::Expired, "Expired"}});
}

enum class ShutdownCause : std::uint8_t {
    LowBattery = 1,
    TimeCap = 2,
};

constexpr auto json_type(ambrix_core::json::of<ShutdownCause>) {
    return ambrix_core::json::numeric_enum<ShutdownCause>(
        "ShutdownCause",
        {{ShutdownCause::LowBattery, "LowBattery"}, {ShutdownCause::TimeCap, "TimeCap"}});
}

// One power-failure episode. All six keys are required on reading.
struct ShutdownNotice {
    std::uint64_t episode = 0;
    ShutdownPhase phase = ShutdownPhase::Counting;
    ShutdownCause cause = ShutdownCause::LowBattery;
    std::string device_uid;
    // Unix seconds; 0 in the phases without a countdown.
    std::int64_t deadline_ts = 0;
    bool can_defer = true;

    friend bool operator==(const ShutdownNotice&, const ShutdownNotice&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<ShutdownNotice>(
            "ShutdownNotice", ambrix_core::json::field("episode", &ShutdownNotice::episode),
            ambrix_core::json::field("phase", &ShutdownNotice::phase),
            ambrix_core::json::field("cause", &ShutdownNotice::cause),
            ambrix_core::json::field("device_uid", &ShutdownNotice::device_uid),
            ambrix_core::json::field("deadline_ts", &ShutdownNotice::deadline_ts),
            ambrix_core::json::field("can_defer", &ShutdownNotice::can_defer));
    }
};

// The shutdown summary inside the service status.
struct ShutdownStatus {
    // Armed: switched on and with a non-blank mains device id.
    bool enabled = false;
    // The armed mains device id; none when not armed.
    std::optional<std::string> mains_device_id;

    friend bool operator==(const ShutdownStatus&, const ShutdownStatus&) = default;

    static constexpr auto json_type() {
        return ambrix_core::json::record<ShutdownStatus>(
            "ShutdownStatus", ambrix_core::json::field("enabled", &ShutdownStatus::enabled),
            ambrix_core::json::field("mains_device_id", &ShutdownStatus::mains_device_id));
    }
};

}  // namespace ambrix_ipc::shutdown
