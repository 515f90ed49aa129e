#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace ambrix_agent::shutdown::platform::linux_host {

struct Timings {
    // How long `systemctl poweroff` may take before it is killed.
    std::chrono::milliseconds limit{std::chrono::seconds(10)};
    // How often the child is checked while it runs.
    std::chrono::milliseconds poll{100};
};

// Runs `systemctl poweroff` (looked up on PATH) and waits for it within
// `timings.limit`. Success means it exited with status 0; otherwise the error text
// says why. `reason` only goes into the log. Does not check arming: callers do.
std::expected<void, std::string> power_off(std::string_view reason, const Timings& timings = {});

}  // namespace ambrix_agent::shutdown::platform::linux_host
