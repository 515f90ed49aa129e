#include "ambrix_ipc/form.hpp"

namespace ambrix_ipc::form {

namespace {
// The agent's own defaults for the shutdown settings.
constexpr std::uint32_t kDefaultMaxOnBatteryMin = 10;
constexpr std::uint32_t kDefaultCountdownS = 60;
}  // namespace

config::ShutdownView view_shutdown(const config::ConfigView& view) {
    if (view.shutdown == config::ShutdownView{}) {
        config::ShutdownView defaults;
        defaults.max_on_battery_min = kDefaultMaxOnBatteryMin;
        defaults.countdown_s = kDefaultCountdownS;
        return defaults;
    }
    return view.shutdown;
}

}  // namespace ambrix_ipc::form
