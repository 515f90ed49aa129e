/*
 * Gives readable names for shutdown causes and yields the trimmed device id the shutdown watches,
 * only when enabled and not blank.
 */
#include "shutdown/decision.hpp"

#include "ambrix_core/text.hpp"

namespace ambrix_agent::shutdown::decide {

std::string_view debug_name(Cause cause) {
    switch (cause) {
        case Cause::LowBattery:
            return "LowBattery";
        case Cause::TimeCap:
            return "TimeCap";
    }
    // Reached only by a value outside the named causes.
    return "Cause(?)";
}

std::optional<std::string_view> ShutdownSettings::armed_device() const {
    if (!enabled || !mains_device_id) return std::nullopt;
    const std::string_view id = ambrix_core::text::trim(*mains_device_id);
    if (id.empty()) return std::nullopt;
    return id;
}

}  // namespace ambrix_agent::shutdown::decide
