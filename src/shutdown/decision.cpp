#include "shutdown/decision.hpp"

#include "ambrix_ipc/text.hpp"

namespace ambrix_agent::shutdown::decide {

std::string_view debug_name(Cause cause) {
    switch (cause) {
        case Cause::LowBattery:
            return "LowBattery";
        case Cause::TimeCap:
            return "TimeCap";
    }
    return "Cause(?)";
}

std::string_view trim_white_space(std::string_view text) {
    return ambrix_ipc::text::trim(text);
}

std::optional<std::string_view> ShutdownSettings::armed_device() const {
    if (!enabled || !mains_device_id) return std::nullopt;
    const std::string_view id = trim_white_space(*mains_device_id);
    if (id.empty()) return std::nullopt;
    return id;
}

}  // namespace ambrix_agent::shutdown::decide
