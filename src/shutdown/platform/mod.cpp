/*
 * Keeps the process-wide arming flag and the Halt that consults it. arm() sets the flag once, and
 * RealHalt refuses every power-off until it is set; after that it runs the systemd power-off with
 * default timings.
 */
#include "shutdown/platform/mod.hpp"

#include <atomic>

#include "ambrix_core/log.hpp"
#include "shutdown/platform/linux.hpp"

namespace ambrix_agent::shutdown::platform {

namespace {
std::atomic<bool> ARMED{false};
constexpr std::string_view kNotArmed =
    "shutdown not armed: this process is not the ambrix-agent service";
}  // namespace

void arm() {
    ARMED.exchange(true);
}

std::expected<void, std::string> RealHalt::power_off(std::string_view reason) {
    // An unarmed process runs nothing: it logs the refusal with the reason and returns the same
    // text as the error.
    if (!ARMED.load()) {
        ambrix_core::log::error("ambrix_agent::shutdown::platform", kNotArmed,
                                {{"reason", reason}});
        return std::unexpected(std::string(kNotArmed));
    }
    return linux_host::power_off(reason);
}

std::shared_ptr<halt::Halt> real_halt() {
    return std::make_shared<RealHalt>();
}

}  // namespace ambrix_agent::shutdown::platform
