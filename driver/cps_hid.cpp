// CyberPower subdriver: mapping table and battery converters.

#include "cps_hid.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "usage_tables.hpp"

namespace ambrix_driver {

namespace {

using namespace rows;

// Each table has one row with no text that names a converter function; this is how the
// battery.charge and battery.voltage rows reach the functions at the end of this file.
constexpr lookup_row_t cps_battcharge_rows[] = {{0, nullptr, cps_battcharge_fun}};
constexpr lookup_row_t cps_battvolt_rows[] = {{0, nullptr, cps_battvolt_fun}};

}  // namespace

// The table is empty, so of the two tables cps_utab lists, only hid_usage_lkp contributes names.
const usage_table_t cps_usage_lkp{};
const lookup_table_t cps_battcharge{cps_battcharge_rows};
const lookup_table_t cps_battvolt{cps_battvolt_rows};

namespace {

// The CyberPower name table comes ahead of the shared hid_usage_lkp.
constexpr const usage_table_t* cps_utab_list[] = {&cps_usage_lkp, &hid_usage_lkp};

constexpr std::uint64_t Q = WALK_QUICK_POLL;

// Two rows feed battery.mfr.date: one from the battery manufacture date and one from the OEM
// information string. The absent rows carry 30 and 20 for ups.delay.start and ups.delay.shutdown,
// the same values that load.on.delay and load.off.delay write. shutdown.stop writes -1 to the
// shutdown delay. beeper.on and beeper.enable both write 2, and beeper.off and beeper.mute both
// write 3.
constexpr mapping_row_t cps_rows[] = {
    text("battery.type", "UPS.PowerSummary.iDeviceChemistry", stringid_conversion),
    conv("battery.mfr.date", "UPS.Battery.ManufacturerDate", date_conversion, WALK_SEMI_STATIC,
         ROW_RW | ROW_STRING, 10),
    text("battery.mfr.date", "UPS.PowerSummary.iOEMInformation", stringid_conversion),
    var("battery.charge.warning", "UPS.PowerSummary.WarningCapacityLimit", "%.0f"),
    rw("battery.charge.low", "UPS.PowerSummary.RemainingCapacityLimit", "%.0f"),
    conv("battery.charge", "UPS.PowerSummary.RemainingCapacity", cps_battcharge),
    var("battery.runtime", "UPS.PowerSummary.RunTimeToEmpty", "%.0f"),
    rw("battery.runtime.low", "UPS.PowerSummary.RemainingTimeLimit", "%.0f"),
    var("battery.voltage.nominal", "UPS.PowerSummary.ConfigVoltage", "%.0f"),
    conv("battery.voltage", "UPS.PowerSummary.Voltage", cps_battvolt),
    var("ups.load", "UPS.Output.PercentLoad", "%.0f"),
    text("ups.beeper.status", "UPS.PowerSummary.AudibleAlarmControl", beeper_info),
    text("ups.test.result", "UPS.Output.Test", test_read_info),
    var("ups.realpower.nominal", "UPS.Output.ConfigActivePower", "%.0f"),
    absent("ups.delay.start", "UPS.Output.DelayBeforeStartup", "30"),
    absent("ups.delay.shutdown", "UPS.Output.DelayBeforeShutdown", "20"),
    var("ups.timer.start", "UPS.Output.DelayBeforeStartup", "%.0f", Q),
    var("ups.timer.shutdown", "UPS.Output.DelayBeforeShutdown", "%.0f", Q),
    var("ups.timer.reboot", "UPS.Output.DelayBeforeReboot", "%.0f", Q),
    var("input.frequency", "UPS.Input.Frequency", "%.1f"),
    var("input.voltage.nominal", "UPS.Input.ConfigVoltage", "%.0f"),
    var("input.voltage", "UPS.Input.Voltage", "%.1f"),
    rw("input.transfer.low", "UPS.Input.LowVoltageTransfer", "%.0f"),
    rw("input.transfer.high", "UPS.Input.HighVoltageTransfer", "%.0f"),
    var("output.frequency", "UPS.Output.Frequency", "%.1f"),
    var("output.voltage", "UPS.Output.Voltage", "%.1f"),
    var("output.voltage.nominal", "UPS.Output.ConfigVoltage", "%.0f"),

    status("UPS.PowerSummary.PresentStatus.ACPresent", online_info, Q),
    status("UPS.PowerSummary.PresentStatus.Charging", charging_info, Q),
    status("UPS.PowerSummary.PresentStatus.Discharging", discharging_info, Q),
    status("UPS.PowerSummary.PresentStatus.BelowRemainingCapacityLimit", lowbatt_info, Q),
    status("UPS.PowerSummary.PresentStatus.FullyCharged", fullycharged_info),
    status("UPS.PowerSummary.PresentStatus.RemainingTimeLimitExpired", timelimitexpired_info),
    status("UPS.Output.Boost", boost_info),
    status("UPS.Output.Overload", overload_info),

    cmd("test.battery.start.quick", "UPS.Output.Test", "1"),
    cmd("test.battery.start.deep", "UPS.Output.Test", "2"),
    cmd("test.battery.stop", "UPS.Output.Test", "3"),
    cmd("load.off.delay", "UPS.Output.DelayBeforeShutdown", "20"),
    cmd("load.on.delay", "UPS.Output.DelayBeforeStartup", "30"),
    cmd("shutdown.stop", "UPS.Output.DelayBeforeShutdown", "-1"),
    cmd("shutdown.reboot", "UPS.Output.DelayBeforeReboot", "10"),
    cmd("beeper.on", "UPS.PowerSummary.AudibleAlarmControl", "2"),
    cmd("beeper.off", "UPS.PowerSummary.AudibleAlarmControl", "3"),
    cmd("beeper.enable", "UPS.PowerSummary.AudibleAlarmControl", "2"),
    cmd("beeper.disable", "UPS.PowerSummary.AudibleAlarmControl", "1"),
    cmd("beeper.mute", "UPS.PowerSummary.AudibleAlarmControl", "3"),
};

}  // namespace

const usage_tables_t cps_utab{cps_utab_list};
const mapping_table_t cps_hid2var{cps_rows};

// Values above 100 are capped and nothing else is changed: 104.6 gives "100" and 87.4 gives "87".
std::optional<std::string> cps_battcharge_fun(ConverterContext&, double value) {
    // Some units report more than 100 % while charging.
    return format_bounded(8, "%.0f", std::min(value, 100.0));
}

// The decision state lives in ctx.state().cps, so it persists across calls. While the nominal
// voltage is missing or within DBL_EPSILON of zero, battery_scale_decided stays false and every
// later reading retries. Once the nominal voltage is known, the check runs exactly once, whatever
// its outcome.
std::optional<std::string> cps_battvolt_fun(ConverterContext& ctx, double value) {
    auto& cps = ctx.state().cps;
    // Some firmware reports the battery voltage 1.5 times too high; decide once, against
    // the nominal voltage, as soon as that is known.
    if (cps.might_need_battery_scale && !cps.battery_scale_decided) {
        auto nominal = var_number(ctx, "battery.voltage.nominal");
        if (nominal && std::fabs(*nominal) >= DBL_EPSILON) {
            // With nominal 12 and a reading of 20.4, the ratio is 1.7, so the scale becomes 2/3
            // and this same reading prints 13.6. A reading of 13.5 gives a ratio of 1.125 and
            // leaves the scale as it is.
            if (value / *nominal > 1.4) {
                ctx.log("cps_adjust_battery_scale: battery readings will be scaled by 2/3");
                cps.battery_scale = 2.0 / 3.0;
            }
            cps.battery_scale_decided = true;
        }
    }
    return format_bounded(8, "%.1f", value * cps.battery_scale);
}

}  // namespace ambrix_driver
