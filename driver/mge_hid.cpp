// MGE / Eaton subdriver: usage names, mapping table, converters and model names.

#include "mge_hid.hpp"

#include <cmath>
#include <ctime>

#include "usage_tables.hpp"

namespace ambrix_driver {

namespace {

using namespace rows;

// Names for the vendor usage codes in the 0xFFFF page, listed in rising order with gaps. For
// example, nothing lies between 0xFFFF002E and 0xFFFF0040. mge_usage_lkp wraps these rows, and
// mge_utab_list consults them before hid_usage_lkp.
constexpr usage_name_row_t mge_usage_rows[] = {
    {"Undefined", 0xFFFF0000},
    {"STS", 0xFFFF0001},
    {"Environment", 0xFFFF0002},
    {"Statistic", 0xFFFF0003},
    {"StatisticSystem", 0xFFFF0004},
    {"Phase", 0xFFFF0010},
    {"PhaseID", 0xFFFF0011},
    {"Chopper", 0xFFFF0012},
    {"ChopperID", 0xFFFF0013},
    {"Inverter", 0xFFFF0014},
    {"InverterID", 0xFFFF0015},
    {"Rectifier", 0xFFFF0016},
    {"RectifierID", 0xFFFF0017},
    {"LCMSystem", 0xFFFF0018},
    {"LCMSystemID", 0xFFFF0019},
    {"LCMAlarm", 0xFFFF001A},
    {"LCMAlarmID", 0xFFFF001B},
    {"HistorySystem", 0xFFFF001C},
    {"HistorySystemID", 0xFFFF001D},
    {"Event", 0xFFFF001E},
    {"EventID", 0xFFFF001F},
    {"CircuitBreaker", 0xFFFF0020},
    {"TransferForbidden", 0xFFFF0021},
    {"OverallAlarm", 0xFFFF0022},
    {"Dephasing", 0xFFFF0023},
    {"BypassBreaker", 0xFFFF0024},
    {"PowerModule", 0xFFFF0025},
    {"PowerRate", 0xFFFF0026},
    {"PowerSource", 0xFFFF0027},
    {"CurrentPowerSource", 0xFFFF0028},
    {"RedundancyLevel", 0xFFFF0029},
    {"RedundancyLost", 0xFFFF002A},
    {"NotificationStatus", 0xFFFF002B},
    {"ProtectionLost", 0xFFFF002C},
    {"ConfigurationFailure", 0xFFFF002D},
    {"CompatibilityFailure", 0xFFFF002E},
    {"SwitchType", 0xFFFF0040},
    {"ConverterType", 0xFFFF0041},
    {"FrequencyConverterMode", 0xFFFF0042},
    {"AutomaticRestart", 0xFFFF0043},
    {"ForcedReboot", 0xFFFF0044},
    {"TestPeriod", 0xFFFF0045},
    {"EnergySaving", 0xFFFF0046},
    {"StartOnBattery", 0xFFFF0047},
    {"Schedule", 0xFFFF0048},
    {"DeepDischargeProtection", 0xFFFF0049},
    {"ShortCircuit", 0xFFFF004A},
    {"ExtendedVoltageMode", 0xFFFF004B},
    {"SensitivityMode", 0xFFFF004C},
    {"RemainingCapacityLimitSetting", 0xFFFF004D},
    {"ExtendedFrequencyMode", 0xFFFF004E},
    {"FrequencyConverterModeSetting", 0xFFFF004F},
    {"LowVoltageBoostTransfer", 0xFFFF0050},
    {"HighVoltageBoostTransfer", 0xFFFF0051},
    {"LowVoltageBuckTransfer", 0xFFFF0052},
    {"HighVoltageBuckTransfer", 0xFFFF0053},
    {"OverloadTransferEnable", 0xFFFF0054},
    {"OutOfToleranceTransferEnable", 0xFFFF0055},
    {"ForcedTransferEnable", 0xFFFF0056},
    {"LowVoltageBypassTransfer", 0xFFFF0057},
    {"HighVoltageBypassTransfer", 0xFFFF0058},
    {"FrequencyRangeBypassTransfer", 0xFFFF0059},
    {"LowVoltageEcoTransfer", 0xFFFF005A},
    {"HighVoltageEcoTransfer", 0xFFFF005B},
    {"FrequencyRangeEcoTransfer", 0xFFFF005C},
    {"ShutdownTimer", 0xFFFF005D},
    {"StartupTimer", 0xFFFF005E},
    {"RestartLevel", 0xFFFF005F},
    {"PhaseOutOfRange", 0xFFFF0060},
    {"CurrentLimitation", 0xFFFF0061},
    {"ThermalOverload", 0xFFFF0062},
    {"SynchroSource", 0xFFFF0063},
    {"FuseFault", 0xFFFF0064},
    {"ExternalProtectedTransfert", 0xFFFF0065},
    {"ExternalForcedTransfert", 0xFFFF0066},
    {"Compensation", 0xFFFF0067},
    {"EmergencyStop", 0xFFFF0068},
    {"PowerFactor", 0xFFFF0069},
    {"PeakFactor", 0xFFFF006A},
    {"ChargerType", 0xFFFF006B},
    {"HighPositiveDCBusVoltage", 0xFFFF006C},
    {"LowPositiveDCBusVoltage", 0xFFFF006D},
    {"HighNegativeDCBusVoltage", 0xFFFF006E},
    {"LowNegativeDCBusVoltage", 0xFFFF006F},
    {"FrequencyRangeTransfer", 0xFFFF0070},
    {"WiringFaultDetection", 0xFFFF0071},
    {"ControlStandby", 0xFFFF0072},
    {"ShortCircuitTolerance", 0xFFFF0073},
    {"VoltageTooHigh", 0xFFFF0074},
    {"VoltageTooLow", 0xFFFF0075},
    {"DCBusUnbalanced", 0xFFFF0076},
    {"FanFailure", 0xFFFF0077},
    {"WiringFault", 0xFFFF0078},
    {"Floating", 0xFFFF0079},
    {"OverCurrent", 0xFFFF007A},
    {"RemainingActivePower", 0xFFFF007B},
    {"Energy", 0xFFFF007C},
    {"Threshold", 0xFFFF007D},
    {"OverThreshold", 0xFFFF007E},
    {"Sensor", 0xFFFF0080},
    {"LowHumidity", 0xFFFF0081},
    {"HighHumidity", 0xFFFF0082},
    {"LowTemperature", 0xFFFF0083},
    {"HighTemperature", 0xFFFF0084},
    {"ECOControl", 0xFFFF0085},
    {"Efficiency", 0xFFFF0086},
    {"ABMEnable", 0xFFFF0087},
    {"NegativeCurrent", 0xFFFF0088},
    {"AutomaticStart", 0xFFFF0089},
    {"Count", 0xFFFF0090},
    {"Timer", 0xFFFF0091},
    {"Interval", 0xFFFF0092},
    {"TimerExpired", 0xFFFF0093},
    {"Mode", 0xFFFF0094},
    {"Country", 0xFFFF0095},
    {"State", 0xFFFF0096},
    {"Time", 0xFFFF0097},
    {"Code", 0xFFFF0098},
    {"DataValid", 0xFFFF0099},
    {"ToggleTimer", 0xFFFF009A},
    {"BypassTransferDelay", 0xFFFF009B},
    {"HysteresysVoltageTransfer", 0xFFFF009C},
    {"SlewRate", 0xFFFF009D},
    {"PDU", 0xFFFF00A0},
    {"Breaker", 0xFFFF00A1},
    {"BreakerID", 0xFFFF00A2},
    {"OverVoltage", 0xFFFF00A3},
    {"Tripped", 0xFFFF00A4},
    {"OverEnergy", 0xFFFF00A5},
    {"OverHumidity", 0xFFFF00A6},
    {"ConfigurationReset", 0xFFFF00A7},
    {"Level", 0xFFFF00A8},
    {"PDUType", 0xFFFF00A9},
    {"ReactivePower", 0xFFFF00AA},
    {"Pole", 0xFFFF00AB},
    {"PoleID", 0xFFFF00AC},
    {"Reset", 0xFFFF00AD},
    {"WatchdogReset", 0xFFFF00AE},
    {"COPIBridge", 0xFFFF00E0},
    {"iModel", 0xFFFF00F0},
    {"iVersion", 0xFFFF00F1},
    {"iTechnicalLevel", 0xFFFF00F2},
    {"iPartNumber", 0xFFFF00F3},
    {"iReferenceNumber", 0xFFFF00F4},
    {"iGang", 0xFFFF00F5},
};

// The sense is inverted: a set bit (1) gives "!online" and a clear one gives "online". mge_rows
// applies it to the [3] input converter's Used bit and to the [1] input's VoltageTooLow bit.
constexpr lookup_row_t onbatt_rows[] = {{1, "!online"}, {0, "online"}};
// Codes 0 to 2. mge_rows exposes them as input.sensitivity, a writable string row of length 10.
constexpr lookup_row_t sensitivity_rows[] = {{0, "normal"}, {1, "high"}, {2, "low"}};
// Converter type codes 1 to 5 as text. A code outside that range has no row here.
constexpr lookup_row_t upstype_rows[] = {
    {1, "offline / line interactive"},      {2, "online"},
    {3, "online - unitary/parallel"},       {4, "online - parallel with hot standy"},
    {5, "online - hot standby redundancy"},
};
// The ups.shutdown row uses this two-entry table together with WALK_ENUM.
constexpr lookup_row_t enable_disable_rows[] = {{0, "disabled"}, {1, "enabled"}};
// Alarm tables have no row for 0: a clear field appends nothing.
constexpr lookup_row_t short_circuit_rows[] = {{1, "Output short circuit!"}};
constexpr lookup_row_t inverter_voltlo_rows[] = {{1, "Inverter AC voltage too low!"}};
constexpr lookup_row_t inverter_volthi_rows[] = {{1, "Inverter AC voltage too high!"}};
constexpr lookup_row_t config_failure_rows[] = {{1, "Fatal EEPROM fault!"}};
constexpr lookup_row_t wiring_fault_rows[] = {{1, "Wiring fault!"}};
constexpr lookup_row_t emergency_stop_rows[] = {{1, "Emergency stop!"}};

// Single-row tables whose converter does all the work. From here down to compute_realpower, a
// converter either formats the number or records it in the shared MgeState for the later
// converters to test.
constexpr lookup_row_t country_rows[] = {{0, nullptr, eaton_check_country_fun}};
constexpr lookup_row_t battery_capacity_rows[] = {{0, nullptr, mge_battery_capacity_fun}};
constexpr lookup_row_t battery_voltage_rows[] = {{0, nullptr, mge_battery_voltage_fun}};
constexpr lookup_row_t battery_voltage_nominal_rows[] = {
    {0, nullptr, mge_battery_voltage_nominal_fun}};
constexpr lookup_row_t powerfactor_rows[] = {{0, nullptr, mge_powerfactor_conversion_fun}};
// The time, date and pegasus yes/no tables also carry a second function that turns text back into
// a number. Their rows in mge_rows are writable (RWS).
constexpr lookup_row_t time_rows[] = {
    {0, nullptr, mge_time_conversion_fun, mge_time_conversion_nuf}};
constexpr lookup_row_t date_rows[] = {
    {0, nullptr, mge_date_conversion_fun, mge_date_conversion_nuf}};
// The converter stores the monitoring flag that the charger status, charging and discharging
// converters below then read.
constexpr lookup_row_t abm_enabled_rows[] = {{0, nullptr, eaton_abm_enabled_fun}};
constexpr lookup_row_t abm_status_rows[] = {{0, nullptr, eaton_abm_status_fun}};
constexpr lookup_row_t charging_rows[] = {{0, nullptr, eaton_abm_check_chrg_fun}};
constexpr lookup_row_t discharging_rows[] = {{0, nullptr, eaton_abm_check_dischrg_fun}};
constexpr lookup_row_t abm_chrg_dischrg_rows[] = {{0, nullptr, eaton_abm_chrg_dischrg_fun}};
constexpr lookup_row_t converter_online_rows[] = {{0, nullptr, eaton_converter_online_fun}};
constexpr lookup_row_t compute_realpower_rows[] = {{0, nullptr, eaton_compute_realpower_fun}};
// The converter row comes first, followed by the two choices, 0 "no" and 1 "yes".
constexpr lookup_row_t pegasus_yes_no_rows[] = {
    {0, nullptr, pegasus_yes_no_info_fun, pegasus_yes_no_info_nuf}, {0, "no"}, {1, "yes"}};
// A converter row, then the fixed thresholds 10, 25 and 60, each paired with its decimal text.
// outlet.power uses this table with WALK_ENUM.
constexpr lookup_row_t pegasus_threshold_rows[] = {
    {0, nullptr, eaton_check_pegasus_fun}, {10, "10"}, {25, "25"}, {60, "60"}};
// Candidate nominal voltages, 200 to 240 and then 100 to 127. nominal_output_voltage_fun returns
// text only for those that fit the unit's present nominal.
constexpr lookup_row_t nominal_output_voltage_rows[] = {
    {0, nullptr, nominal_output_voltage_fun},
    {200, "200"},
    {208, "208"},
    {220, "220"},
    {230, "230"},
    {240, "240"},
    {100, "100"},
    {110, "110"},
    {120, "120"},
    {127, "127"},
};

}  // namespace

// The anonymous row arrays above become named tables here, exported for use outside this file.
const usage_table_t mge_usage_lkp{mge_usage_rows};

const lookup_table_t mge_onbatt_info{onbatt_rows};
const lookup_table_t mge_sensitivity_info{sensitivity_rows};
const lookup_table_t mge_upstype_conversion{upstype_rows};
const lookup_table_t eaton_enable_disable_info{enable_disable_rows};
const lookup_table_t mge_short_circuit{short_circuit_rows};
const lookup_table_t mge_inverter_voltlo{inverter_voltlo_rows};
const lookup_table_t mge_inverter_volthi{inverter_volthi_rows};
const lookup_table_t mge_config_failure{config_failure_rows};
const lookup_table_t mge_wiring_fault{wiring_fault_rows};
const lookup_table_t mge_emergency_stop{emergency_stop_rows};

// The converter-backed tables, exported under the names the mapping rows and other files use.
const lookup_table_t eaton_check_country_info{country_rows};
const lookup_table_t mge_battery_capacity{battery_capacity_rows};
const lookup_table_t mge_battery_voltage{battery_voltage_rows};
const lookup_table_t mge_battery_voltage_nominal{battery_voltage_nominal_rows};
const lookup_table_t mge_powerfactor_conversion{powerfactor_rows};
const lookup_table_t mge_time_conversion{time_rows};
const lookup_table_t mge_date_conversion{date_rows};
const lookup_table_t eaton_abm_enabled_info{abm_enabled_rows};
const lookup_table_t eaton_abm_status_info{abm_status_rows};
const lookup_table_t eaton_charging_info{charging_rows};
const lookup_table_t eaton_discharging_info{discharging_rows};
const lookup_table_t eaton_abm_chrg_dischrg_info{abm_chrg_dischrg_rows};
const lookup_table_t eaton_converter_online_info{converter_online_rows};
const lookup_table_t eaton_compute_realpower_info{compute_realpower_rows};
const lookup_table_t pegasus_yes_no_info{pegasus_yes_no_rows};
const lookup_table_t pegasus_threshold_info{pegasus_threshold_rows};
const lookup_table_t nominal_output_voltage_info{nominal_output_voltage_rows};

namespace {

// Lookup order for path names: the vendor table first, so the 0xFFFF usages resolve, then
// hid_usage_lkp.
constexpr const usage_table_t* mge_utab_list[] = {&mge_usage_lkp, &hid_usage_lkp};

// Short names that keep the rows below on one line each: Q is quick poll, S static, SS
// semi-static, and RWS a writable string row.
constexpr std::uint64_t Q = WALK_QUICK_POLL;
constexpr std::uint64_t S = WALK_STATIC;
constexpr std::uint64_t SS = WALK_SEMI_STATIC;
constexpr int RWS = ROW_RW | ROW_STRING;

// Order matters in this table. The two battery.charger.status rows store the monitoring flag
// before the Charging, Discharging and Charger.Mode status rows test it, and Charger.Mode comes
// after the two plain bits. PresentStatus.Good comes before the Input.[1].Used row, which tests
// the OFF bit. ups.date and ups.time share UPS.PowerSummary.Time, and each one's text-to-number
// function reads the other variable. Some variables have two paths, among them battery.voltage,
// battery.voltage.nominal, ups.beeper.status and outlet.1.status.
constexpr mapping_row_t mge_rows[] = {
    conv("device.country", "UPS.PowerSummary.Country", eaton_check_country_info, S, ROW_STRING, 20),
    var("battery.charge", "UPS.PowerSummary.RemainingCapacity", "%.0f"),
    rw("battery.charge.low", "UPS.PowerSummary.RemainingCapacityLimitSetting", "%.0f"),
    var("battery.charge.low", "UPS.PowerSummary.RemainingCapacityLimit", "%.0f", S),
    rw("battery.charge.restart", "UPS.PowerSummary.RestartLevel", "%.0f"),
    conv("battery.capacity", "UPS.BatterySystem.Battery.DesignCapacity", mge_battery_capacity, S),
    var("battery.runtime", "UPS.PowerSummary.RunTimeToEmpty", "%.0f"),
    rw("battery.runtime.low", "UPS.PowerSummary.RemainingTimeLimit", "%.0f", 0),
    var("battery.runtime.elapsed", "UPS.BatterySystem.Battery.Statistic.Time", "%.0f", Q),
    conv("battery.temperature", "UPS.BatterySystem.Battery.Temperature", kelvin_celsius_conversion),
    text("battery.type", "UPS.PowerSummary.iDeviceChemistry", stringid_conversion, S),
    var("battery.voltage", "UPS.BatterySystem.Battery.Voltage", "%.1f"),
    conv("battery.voltage", "UPS.PowerSummary.Voltage", mge_battery_voltage),
    var("battery.voltage.nominal", "UPS.BatterySystem.Battery.ConfigVoltage", "%.0f", S),
    conv("battery.voltage.nominal", "UPS.PowerSummary.ConfigVoltage", mge_battery_voltage_nominal,
         S),
    conv("battery.protection", "UPS.BatterySystem.Battery.DeepDischargeProtection", yes_no_info, SS,
         RWS, 5),
    conv("battery.energysave", "UPS.PowerConverter.Input.[3].EnergySaving", yes_no_info, SS, RWS,
         5),
    rw("battery.energysave.load", "UPS.PowerConverter.Input.[3].ConfigPercentLoad", "%.0f"),
    rw("battery.energysave.delay", "UPS.PowerConverter.Input.[3].ShutdownTimer", "%.0f"),
    rw("battery.energysave.realpower", "UPS.PowerConverter.Input.[3].ConfigActivePower", "%.0f"),
    // Monitoring on/off must be known before the charger mode and the status rows are read.
    text("battery.charger.status", "UPS.BatterySystem.Charger.ABMEnable", eaton_abm_enabled_info,
         Q),
    text("battery.charger.status", "UPS.BatterySystem.Charger.Mode", eaton_abm_status_info, Q),
    var("ups.efficiency", "UPS.PowerConverter.Output.Efficiency", "%.0f"),
    text("ups.firmware", "UPS.PowerSummary.iVersion", stringid_conversion, S),
    var("ups.load", "UPS.PowerSummary.PercentLoad", "%.0f"),
    rw("ups.load.high", "UPS.Flow.[4].ConfigPercentLoad", "%.0f"),
    absent("ups.delay.start", "UPS.PowerSummary.DelayBeforeStartup", "30"),
    absent("ups.delay.shutdown", "UPS.PowerSummary.DelayBeforeShutdown", "20"),
    var("ups.timer.start", "UPS.PowerSummary.DelayBeforeStartup", "%.0f", Q),
    var("ups.timer.shutdown", "UPS.PowerSummary.DelayBeforeShutdown", "%.0f", Q),
    var("ups.timer.reboot", "UPS.PowerSummary.DelayBeforeReboot", "%.0f", Q),
    text("ups.test.result", "UPS.BatterySystem.Battery.Test", test_read_info),
    rw("ups.test.interval", "UPS.BatterySystem.Battery.TestPeriod", "%.0f"),
    text("ups.beeper.status", "UPS.BatterySystem.Battery.AudibleAlarmControl", beeper_info, SS),
    text("ups.beeper.status", "UPS.PowerSummary.AudibleAlarmControl", beeper_info, SS),
    conv("ups.temperature", "UPS.PowerSummary.Temperature", kelvin_celsius_conversion),
    var("ups.power", "UPS.PowerConverter.Output.ApparentPower", "%.0f"),
    var("ups.L1.power", "UPS.PowerConverter.Output.Phase.[1].ApparentPower", "%.0f"),
    var("ups.L2.power", "UPS.PowerConverter.Output.Phase.[2].ApparentPower", "%.0f"),
    var("ups.L3.power", "UPS.PowerConverter.Output.Phase.[3].ApparentPower", "%.0f"),
    var("ups.power.nominal", "UPS.Flow.[4].ConfigApparentPower", "%.0f", S),
    var("ups.realpower", "UPS.PowerConverter.Output.ActivePower", "%.0f"),
    // Units without an active power field: computed from load and nominal power.
    conv("ups.realpower", "UPS.Flow.[4].ConfigApparentPower", eaton_compute_realpower_info),
    var("ups.L1.realpower", "UPS.PowerConverter.Output.Phase.[1].ActivePower", "%.0f"),
    var("ups.L2.realpower", "UPS.PowerConverter.Output.Phase.[2].ActivePower", "%.0f"),
    var("ups.L3.realpower", "UPS.PowerConverter.Output.Phase.[3].ActivePower", "%.0f"),
    var("ups.realpower.nominal", "UPS.Flow.[4].ConfigActivePower", "%.0f", S),
    conv("ups.start.auto", "UPS.PowerConverter.Input.[1].AutomaticRestart", yes_no_info, SS, RWS,
         5),
    conv("ups.start.battery", "UPS.PowerConverter.Input.[3].StartOnBattery", yes_no_info, SS, RWS,
         5),
    conv("ups.start.reboot", "UPS.PowerConverter.Output.ForcedReboot", yes_no_info, SS, RWS, 5),
    conv("ups.shutdown", "UPS.PowerSummary.PresentStatus.Switchable", eaton_enable_disable_info,
         SS | WALK_ENUM, RWS, 10),
    conv("ups.date", "UPS.PowerSummary.Time", mge_date_conversion, 0, RWS, 10),
    conv("ups.time", "UPS.PowerSummary.Time", mge_time_conversion, 0, RWS, 10),
    text("ups.type", "UPS.PowerConverter.ConverterType", mge_upstype_conversion, S, 40),

    var("input.voltage", "UPS.PowerConverter.Input.[1].Voltage", "%.1f"),
    var("input.L1-N.voltage", "UPS.PowerConverter.Input.[1].Phase.[1].Voltage", "%.1f"),
    var("input.L2-N.voltage", "UPS.PowerConverter.Input.[1].Phase.[2].Voltage", "%.1f"),
    var("input.L3-N.voltage", "UPS.PowerConverter.Input.[1].Phase.[3].Voltage", "%.1f"),
    var("input.L1-L2.voltage", "UPS.PowerConverter.Input.[1].Phase.[12].Voltage", "%.1f"),
    var("input.L2-L3.voltage", "UPS.PowerConverter.Input.[1].Phase.[23].Voltage", "%.1f"),
    var("input.L3-L1.voltage", "UPS.PowerConverter.Input.[1].Phase.[31].Voltage", "%.1f"),
    var("input.voltage.nominal", "UPS.Flow.[1].ConfigVoltage", "%.0f", S),
    var("input.current", "UPS.PowerConverter.Input.[1].Current", "%.2f"),
    var("input.L1.current", "UPS.PowerConverter.Input.[1].Phase.[1].Current", "%.1f"),
    var("input.L2.current", "UPS.PowerConverter.Input.[1].Phase.[2].Current", "%.1f"),
    var("input.L3.current", "UPS.PowerConverter.Input.[1].Phase.[3].Current", "%.1f"),
    var("input.current.nominal", "UPS.Flow.[1].ConfigCurrent", "%.2f", S),
    var("input.frequency", "UPS.PowerConverter.Input.[1].Frequency", "%.1f"),
    var("input.frequency.nominal", "UPS.Flow.[1].ConfigFrequency", "%.0f", S),
    rw("input.transfer.low", "UPS.PowerConverter.Output.LowVoltageTransfer", "%.0f"),
    rw("input.transfer.boost.low", "UPS.PowerConverter.Output.LowVoltageBoostTransfer", "%.0f"),
    rw("input.transfer.boost.high", "UPS.PowerConverter.Output.HighVoltageBoostTransfer", "%.0f"),
    rw("input.transfer.trim.low", "UPS.PowerConverter.Output.LowVoltageBuckTransfer", "%.0f"),
    rw("input.transfer.high", "UPS.PowerConverter.Output.HighVoltageTransfer", "%.0f"),
    rw("input.transfer.trim.high", "UPS.PowerConverter.Output.HighVoltageBuckTransfer", "%.0f"),
    conv("input.sensitivity", "UPS.PowerConverter.Output.SensitivityMode", mge_sensitivity_info, SS,
         RWS, 10),
    conv("input.voltage.extended", "UPS.PowerConverter.Output.ExtendedVoltageMode", yes_no_info, SS,
         RWS, 5),
    conv("input.frequency.extended", "UPS.PowerConverter.Output.ExtendedFrequencyMode", yes_no_info,
         SS, RWS, 5),

    var("input.bypass.voltage", "UPS.PowerConverter.Input.[2].Voltage", "%.1f"),
    var("input.bypass.L1-N.voltage", "UPS.PowerConverter.Input.[2].Phase.[1].Voltage", "%.1f"),
    var("input.bypass.L2-N.voltage", "UPS.PowerConverter.Input.[2].Phase.[2].Voltage", "%.1f"),
    var("input.bypass.L3-N.voltage", "UPS.PowerConverter.Input.[2].Phase.[3].Voltage", "%.1f"),
    var("input.bypass.L1-L2.voltage", "UPS.PowerConverter.Input.[2].Phase.[12].Voltage", "%.1f"),
    var("input.bypass.L2-L3.voltage", "UPS.PowerConverter.Input.[2].Phase.[23].Voltage", "%.1f"),
    var("input.bypass.L3-L1.voltage", "UPS.PowerConverter.Input.[2].Phase.[31].Voltage", "%.1f"),
    var("input.bypass.voltage.nominal", "UPS.Flow.[2].ConfigVoltage", "%.0f", S),
    var("input.bypass.current", "UPS.PowerConverter.Input.[2].Current", "%.2f"),
    var("input.bypass.L1.current", "UPS.PowerConverter.Input.[2].Phase.[1].Current", "%.1f"),
    var("input.bypass.L2.current", "UPS.PowerConverter.Input.[2].Phase.[2].Current", "%.1f"),
    var("input.bypass.L3.current", "UPS.PowerConverter.Input.[2].Phase.[3].Current", "%.1f"),
    var("input.bypass.current.nominal", "UPS.Flow.[2].ConfigCurrent", "%.2f", S),
    var("input.bypass.frequency", "UPS.PowerConverter.Input.[2].Frequency", "%.1f"),
    var("input.bypass.frequency.nominal", "UPS.Flow.[2].ConfigFrequency", "%.0f", S),

    var("output.voltage", "UPS.PowerConverter.Output.Voltage", "%.1f"),
    var("output.L1-N.voltage", "UPS.PowerConverter.Output.Phase.[1].Voltage", "%.1f"),
    var("output.L2-N.voltage", "UPS.PowerConverter.Output.Phase.[2].Voltage", "%.1f"),
    var("output.L3-N.voltage", "UPS.PowerConverter.Output.Phase.[3].Voltage", "%.1f"),
    var("output.L1-L2.voltage", "UPS.PowerConverter.Output.Phase.[12].Voltage", "%.1f"),
    var("output.L2-L3.voltage", "UPS.PowerConverter.Output.Phase.[23].Voltage", "%.1f"),
    var("output.L3-L1.voltage", "UPS.PowerConverter.Output.Phase.[31].Voltage", "%.1f"),
    conv("output.voltage.nominal", "UPS.Flow.[4].ConfigVoltage", nominal_output_voltage_info,
         SS | WALK_ENUM, RWS, 3),
    var("output.current", "UPS.PowerConverter.Output.Current", "%.2f"),
    var("output.L1.current", "UPS.PowerConverter.Output.Phase.[1].Current", "%.1f"),
    var("output.L2.current", "UPS.PowerConverter.Output.Phase.[2].Current", "%.1f"),
    var("output.L3.current", "UPS.PowerConverter.Output.Phase.[3].Current", "%.1f"),
    var("output.current.nominal", "UPS.Flow.[4].ConfigCurrent", "%.2f"),
    var("output.frequency", "UPS.PowerConverter.Output.Frequency", "%.1f"),
    var("output.frequency.nominal", "UPS.Flow.[4].ConfigFrequency", "%.0f", S),
    conv("output.powerfactor", "UPS.PowerConverter.Output.PowerFactor", mge_powerfactor_conversion),

    var("outlet.id", "UPS.OutletSystem.Outlet.[1].OutletID", "%.0f", S),
    absent("outlet.desc", "UPS.OutletSystem.Outlet.[1].OutletID", "Main Outlet", ROW_STRING, 20),
    text("outlet.switchable", "UPS.OutletSystem.Outlet.[1].PresentStatus.Switchable", yes_no_info,
         S),
    conv("outlet.power", "UPS.OutletSystem.Outlet.[1].ConfigApparentPower", pegasus_threshold_info,
         SS | WALK_ENUM, RWS, 6),
    var("outlet.realpower", "UPS.OutletSystem.Outlet.[1].ActivePower", "%.0f"),
    var("outlet.current", "UPS.OutletSystem.Outlet.[1].Current", "%.2f"),
    var("outlet.powerfactor", "UPS.OutletSystem.Outlet.[1].PowerFactor", "%.2f"),

    var("outlet.1.id", "UPS.OutletSystem.Outlet.[2].OutletID", "%.0f", S),
    absent("outlet.1.desc", "UPS.OutletSystem.Outlet.[2].OutletID", "PowerShare Outlet 1",
           ROW_STRING, 20),
    text("outlet.1.switchable", "UPS.OutletSystem.Outlet.[2].PresentStatus.Switchable", yes_no_info,
         S),
    text("outlet.1.status", "UPS.OutletSystem.Outlet.[2].PresentStatus.SwitchOn/Off", on_off_info),
    text("outlet.1.status", "UPS.PowerSummary.PresentStatus.ACPresent", on_off_info),
    rw("outlet.1.autoswitch.charge.low", "UPS.OutletSystem.Outlet.[2].RemainingCapacityLimit",
       "%.0f"),
    rw("outlet.1.delay.shutdown", "UPS.OutletSystem.Outlet.[2].ShutdownTimer", "%.0f"),
    rw("outlet.1.delay.start", "UPS.OutletSystem.Outlet.[2].StartupTimer", "%.0f"),
    var("outlet.1.power", "UPS.OutletSystem.Outlet.[2].ApparentPower", "%.0f"),
    var("outlet.1.realpower", "UPS.OutletSystem.Outlet.[2].ActivePower", "%.0f"),
    var("outlet.1.current", "UPS.OutletSystem.Outlet.[2].Current", "%.2f"),
    var("outlet.1.powerfactor", "UPS.OutletSystem.Outlet.[2].PowerFactor", "%.2f"),

    var("outlet.2.id", "UPS.OutletSystem.Outlet.[3].OutletID", "%.0f", S),
    absent("outlet.2.desc", "UPS.OutletSystem.Outlet.[3].OutletID", "PowerShare Outlet 2",
           ROW_STRING, 20),
    conv("outlet.2.switchable", "UPS.OutletSystem.Outlet.[3].PresentStatus.Switchable",
         pegasus_yes_no_info, SS, RWS, 3),
    text("outlet.2.switchable", "UPS.OutletSystem.Outlet.[3].PresentStatus.Switchable",
         yes_no_info),
    text("outlet.2.status", "UPS.OutletSystem.Outlet.[3].PresentStatus.SwitchOn/Off", on_off_info),
    rw("outlet.2.autoswitch.charge.low", "UPS.OutletSystem.Outlet.[3].RemainingCapacityLimit",
       "%.0f"),
    rw("outlet.2.delay.shutdown", "UPS.OutletSystem.Outlet.[3].ShutdownTimer", "%.0f"),
    rw("outlet.2.delay.start", "UPS.OutletSystem.Outlet.[3].StartupTimer", "%.0f"),
    var("outlet.2.power", "UPS.OutletSystem.Outlet.[3].ApparentPower", "%.0f"),
    var("outlet.2.realpower", "UPS.OutletSystem.Outlet.[3].ActivePower", "%.0f"),
    var("outlet.2.current", "UPS.OutletSystem.Outlet.[3].Current", "%.2f"),
    var("outlet.2.powerfactor", "UPS.OutletSystem.Outlet.[3].PowerFactor", "%.2f"),

    status("UPS.PowerSummary.PresentStatus.ACPresent", online_info, Q),
    status("UPS.PowerConverter.Input.[3].PresentStatus.Used", mge_onbatt_info),
    status("UPS.PowerSummary.PresentStatus.Discharging", eaton_discharging_info, Q),
    status("UPS.PowerSummary.PresentStatus.Charging", eaton_charging_info, Q),
    status("UPS.BatterySystem.Charger.Mode", eaton_abm_chrg_dischrg_info, Q),
    status("UPS.PowerSummary.PresentStatus.BelowRemainingCapacityLimit", lowbatt_info, Q),
    status("UPS.PowerConverter.Output.Overload.[1].PresentStatus.OverThreshold", overload_info),
    status("UPS.PowerConverter.Output.Overload.[2].PresentStatus.OverThreshold", overload_info),
    status("UPS.PowerSummary.PresentStatus.Overload", overload_info),
    status("UPS.PowerSummary.PresentStatus.NeedReplacement", replacebatt_info),
    status("UPS.LCMSystem.LCMAlarm.[2].PresentStatus.TimerExpired", replacebatt_info),
    status("UPS.PowerConverter.Input.[1].PresentStatus.Buck", trim_info),
    status("UPS.PowerConverter.Input.[1].PresentStatus.Boost", boost_info),
    status("UPS.PowerConverter.Input.[1].PresentStatus.VoltageOutOfRange", vrange_info),
    status("UPS.PowerConverter.Input.[1].PresentStatus.FrequencyOutOfRange", frange_info),
    status("UPS.PowerSummary.PresentStatus.Good", off_info),
    status("UPS.PowerConverter.Input.[1].PresentStatus.Used", eaton_converter_online_info),
    status("UPS.PowerConverter.Input.[2].PresentStatus.Used", bypass_auto_info),
    status("UPS.PowerConverter.Input.[4].PresentStatus.Used", bypass_manual_info),
    status("UPS.PowerSummary.PresentStatus.FanFailure", fanfail_info),
    status("UPS.BatterySystem.Battery.PresentStatus.Present", nobattery_info),
    status("UPS.BatterySystem.Charger.PresentStatus.InternalFailure", chargerfail_info),
    status("UPS.BatterySystem.Charger.PresentStatus.VoltageTooHigh", battvolthi_info),
    status("UPS.PowerConverter.Input.[1].PresentStatus.VoltageTooHigh", battvolthi_info),
    status("UPS.BatterySystem.Battery.PresentStatus.VoltageTooHigh", battvolthi_info),
    status("UPS.BatterySystem.Charger.PresentStatus.VoltageTooLow", battvoltlo_info),
    status("UPS.PowerConverter.Input.[1].PresentStatus.VoltageTooLow", mge_onbatt_info),
    status("UPS.PowerSummary.PresentStatus.InternalFailure", commfault_info),
    status("UPS.PowerSummary.PresentStatus.OverTemperature", overheat_info),
    status("UPS.PowerSummary.PresentStatus.ShutdownImminent", shutdownimm_info),

    alarm("UPS.PowerSummary.PresentStatus.EmergencyStop", mge_emergency_stop),
    alarm("UPS.PowerConverter.Input.[1].PresentStatus.WiringFault", mge_wiring_fault),
    alarm("UPS.PowerSummary.PresentStatus.ConfigurationFailure", mge_config_failure),
    alarm("UPS.PowerConverter.Inverter.PresentStatus.VoltageTooHigh", mge_inverter_volthi),
    alarm("UPS.PowerConverter.Inverter.PresentStatus.VoltageTooLow", mge_inverter_voltlo),
    alarm("UPS.PowerConverter.Output.PresentStatus.ShortCircuit", mge_short_circuit),

    cmd("test.battery.start.quick", "UPS.BatterySystem.Battery.Test", "1"),
    cmd("test.battery.start.deep", "UPS.BatterySystem.Battery.Test", "2"),
    cmd("test.battery.stop", "UPS.BatterySystem.Battery.Test", "3"),
    cmd("load.off.delay", "UPS.PowerSummary.DelayBeforeShutdown", "20"),
    cmd("load.on.delay", "UPS.PowerSummary.DelayBeforeStartup", "30"),
    cmd("shutdown.stop", "UPS.PowerSummary.DelayBeforeShutdown", "-1"),
    cmd("shutdown.reboot", "UPS.PowerSummary.DelayBeforeReboot", "10"),
    cmd("beeper.off", "UPS.PowerSummary.AudibleAlarmControl", "1"),
    cmd("beeper.on", "UPS.PowerSummary.AudibleAlarmControl", "2"),
    cmd("beeper.mute", "UPS.BatterySystem.Battery.AudibleAlarmControl", "3"),
    cmd("beeper.mute", "UPS.PowerSummary.AudibleAlarmControl", "3"),
    cmd("beeper.disable", "UPS.BatterySystem.Battery.AudibleAlarmControl", "1"),
    cmd("beeper.disable", "UPS.PowerSummary.AudibleAlarmControl", "1"),
    cmd("beeper.enable", "UPS.BatterySystem.Battery.AudibleAlarmControl", "2"),
    cmd("beeper.enable", "UPS.PowerSummary.AudibleAlarmControl", "2"),
    cmd("outlet.1.load.off", "UPS.OutletSystem.Outlet.[2].DelayBeforeShutdown", "0"),
    cmd("outlet.1.load.on", "UPS.OutletSystem.Outlet.[2].DelayBeforeStartup", "0"),
    cmd("outlet.2.load.off", "UPS.OutletSystem.Outlet.[3].DelayBeforeShutdown", "0"),
    cmd("outlet.2.load.on", "UPS.OutletSystem.Outlet.[3].DelayBeforeStartup", "0"),
};

// Product and model pairs with a type code and an optional display name. mge_model_text scans them
// in order and stops at the first match. The high byte of the type selects the class tested by
// mge_group and mge_has_battery_voltage: 0x110 falls in class 0x100, and 0x305 in 0x300. A null
// display means the name shown is built from the product and model texts.
constexpr mge_model_name_t mge_model_rows[] = {
    {"ELLIPSE", "300", 0x000, "ellipse 300"},
    {"ELLIPSE", "500", 0x000, "ellipse 500"},
    {"ELLIPSE", "650", 0x000, "ellipse 650"},
    {"ELLIPSE", "800", 0x000, "ellipse 800"},
    {"ELLIPSE", "1200", 0x000, "ellipse 1200"},
    {"ellipse", "PR500", 0x000, "ellipse premium 500"},
    {"ellipse", "PR650", 0x000, "ellipse premium 650"},
    {"ellipse", "PR800", 0x000, "ellipse premium 800"},
    {"ellipse", "PR1200", 0x000, "ellipse premium 1200"},
    {"ELLIPSE", "600", 0x000, "Ellipse 600"},
    {"ELLIPSE", "750", 0x000, "Ellipse 750"},
    {"ELLIPSE", "1000", 0x000, "Ellipse 1000"},
    {"ELLIPSE", "1500", 0x000, "Ellipse 1500"},
    {"Ellipse MAX", "600", 0x000, nullptr},
    {"Ellipse MAX", "850", 0x000, nullptr},
    {"Ellipse MAX", "1100", 0x000, nullptr},
    {"Ellipse MAX", "1500", 0x000, nullptr},
    {"PROTECTIONCENTER", "420", 0x000, "Protection Center 420"},
    {"PROTECTIONCENTER", "500", 0x000, "Protection Center 500"},
    {"PROTECTIONCENTER", "675", 0x000, "Protection Center 675"},
    {"Protection Station", "500", 0x100, nullptr},
    {"Protection Station", "650", 0x100, nullptr},
    {"Protection Station", "800", 0x100, nullptr},
    {"Ellipse ECO", "650", 0x100, nullptr},
    {"Ellipse ECO", "800", 0x100, nullptr},
    {"Ellipse ECO", "1200", 0x100, nullptr},
    {"Ellipse ECO", "1600", 0x100, nullptr},
    {"3S", "450", 0x000, nullptr},
    {"3S", "550", 0x000, nullptr},
    {"3S", "700", 0x110, nullptr},
    {"3S", "750", 0x110, nullptr},
    {"Evolution", "500", 0x200, "Pulsar Evolution 500"},
    {"Evolution", "800", 0x200, "Pulsar Evolution 800"},
    {"Evolution", "1100", 0x200, "Pulsar Evolution 1100"},
    {"Evolution", "1500", 0x200, "Pulsar Evolution 1500"},
    {"Evolution", "2200", 0x200, "Pulsar Evolution 2200"},
    {"Evolution", "3000", 0x200, "Pulsar Evolution 3000"},
    {"Evolution", "3000XL", 0x200, "Pulsar Evolution 3000 XL"},
    {"Evolution", "650", 0x301, nullptr},
    {"Evolution", "850", 0x302, nullptr},
    {"Evolution", "1150", 0x303, nullptr},
    {"Evolution", "S 1250", 0x304, nullptr},
    {"Evolution", "1550", 0x305, nullptr},
    {"Evolution", "S 1750", 0x306, nullptr},
    {"Evolution", "2000", 0x307, nullptr},
    {"Evolution", "S 2500", 0x308, nullptr},
    {"Evolution", "S 3000", 0x309, nullptr},
    {"Eaton 5P", "650", 0x500, "5P 650"},
    {"Eaton 5P", "850", 0x500, "5P 850"},
    {"Eaton 5P", "1150", 0x500, "5P 1150"},
    {"Eaton 5P", "1550", 0x500, "5P 1550"},
    {"PULSAR M", "2200", 0x401, nullptr},
    {"PULSAR M", "3000", 0x402, nullptr},
    {"PULSAR M", "3000 XL", 0x403, nullptr},
    {"EX", "2200", 0x401, nullptr},
    {"EX", "3000", 0x402, nullptr},
    {"EX", "3000 XL", 0x402, nullptr},
    {"PULSAR", "MX4000", 0x200, "Pulsar MX 4000 RT"},
    {"PULSAR", "MX5000", 0x200, "Pulsar MX 5000 RT"},
    {"NOVA AVR", "500", 0x200, "Nova 500 AVR"},
    {"NOVA AVR", "600", 0x200, "Nova 600 AVR"},
    {"NOVA AVR", "625", 0x200, "Nova 625 AVR"},
    {"NOVA AVR", "1100", 0x200, "Nova 1100 AVR"},
    {"NOVA AVR", "1250", 0x200, "Nova 1250 AVR"},
    {"EXtreme", "700C", 0x200, "Pulsar EXtreme 700C"},
    {"EXtreme", "1000C", 0x200, "Pulsar EXtreme 1000C"},
    {"EXtreme", "1500C", 0x200, "Pulsar EXtreme 1500C"},
    {"EXtreme", "1500CCLA", 0x200, "Pulsar EXtreme 1500C CLA"},
    {"EXtreme", "2200C", 0x200, "Pulsar EXtreme 2200C"},
    {"EXtreme", "3200C", 0x200, "Pulsar EXtreme 3200C"},
    {"EX", "700RT", 0x200, "Pulsar EX 700 RT"},
    {"EX", "1000RT", 0x200, "Pulsar EX 1000 RT"},
    {"EX", "1500RT", 0x200, "Pulsar EX 1500 RT"},
    {"EX", "2200RT", 0x200, "Pulsar EX 2200 RT"},
    {"EX", "3200RT", 0x200, "Pulsar EX 3200 RT"},
    {"EX", "5RT31", 0x200, "EX 5 RT 3:1"},
    {"EX", "7RT31", 0x200, "EX 7 RT 3:1"},
    {"EX", "11RT31", 0x200, "EX 11 RT 3:1"},
    {"EX", "5RT", 0x200, "EX 5 RT"},
    {"EX", "7RT", 0x200, "EX 7 RT"},
    {"EX", "11RT", 0x200, "EX 11 RT"},
    {"GALAXY", "3000_10", 0x200, "Galaxy 3000 10 kVA"},
    {"GALAXY", "3000_15", 0x200, "Galaxy 3000 15 kVA"},
    {"GALAXY", "3000_20", 0x200, "Galaxy 3000 20 kVA"},
    {"GALAXY", "3000_30", 0x200, "Galaxy 3000 30 kVA"},
};

// Model classes the converters test.
bool mge_group(const MgeState& m, std::uint32_t group) {
    // Compares only the high byte. For example, 0x301 & 0xFF00 = 0x300, so type 0x301 is in group
    // 0x300, and 0x110 is in group 0x100.
    return (m.mge_type & 0xFF00) == group;
}
bool mge_has_battery_voltage(const MgeState& m) {
    // True for the 0x300 group and for any type from 0x400 to 0x5FF, because the 0xFE00 mask drops
    // bit 8. For example, 0x500 & 0xFE00 = 0x400 gives true, while 0x200 and 0x000 give false.
    return mge_group(m, 0x300) || (m.mge_type & 0xFE00) == 0x400;
}

// Shows an epoch-seconds reading in local time with the given strftime format. The result is
// accepted only when it is exactly length characters long.
std::optional<std::string> format_time(double value, const char* format, std::size_t length) {
    // A NaN or infinite reading has no time to show, so it is refused before the cast.
    if (!std::isfinite(value)) return std::nullopt;
    auto t = static_cast<std::time_t>(value);
    std::tm tm{};
    // Fails when the C library cannot split the time into local fields.
    if (!localtime_r(&t, &tm)) return std::nullopt;
    char buf[20];
    // strftime returns 0 when the text plus its NUL does not fit in the 20 bytes.
    std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    // The exact length check also rejects short or odd output. For example, a five-digit year
    // makes "%Y/%m/%d" 11 characters instead of 10, so the result is nullopt.
    if (n != length) return std::nullopt;
    return std::string(buf, n);
}

// Epoch seconds of "YYYY/MM/DD HH:MM:SS" read as local time; nullopt when it does not
// parse, so a bad text never sets the unit's clock to the epoch.
std::optional<double> parse_local_time(std::string joined) {
    // 19 is the length of "YYYY/MM/DD HH:MM:SS". Anything after that, such as fractional seconds,
    // is cut before parsing.
    if (joined.size() > 19) joined.resize(19);
    std::tm tm{};
    const char* rest = strptime(joined.c_str(), "%Y/%m/%d %H:%M:%S", &tm);
    // strptime must consume the whole text. Leftover characters or a failed match give nullopt.
    if (!rest || *rest != '\0') return std::nullopt;
    // -1 lets mktime decide daylight saving itself, so the text is read as the local clock would
    // show it.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    // mktime signals failure with -1, and that result is refused rather than returned.
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<double>(t);
}

}  // namespace

const usage_tables_t mge_utab{mge_utab_list};
const mapping_table_t mge_hid2var{mge_rows};
// A span over the model rows, read by mge_model_text.
const std::span<const mge_model_name_t> mge_model_names{mge_model_rows};

// Keeps the reported country code, truncated to int, in the shared MGE state. It returns no text,
// so this row publishes nothing itself.
std::optional<std::string> eaton_check_country_fun(ConverterContext& ctx, double value) {
    ctx.state().mge.country_code = static_cast<int>(value);
    return std::nullopt;
}

// Divides by 3600 and prints two decimals. Example: 7200 gives "2.00".
std::optional<std::string> mge_battery_capacity_fun(ConverterContext&, double value) {
    return format_bounded(20, "%.2f", value / 3600);
}

// Only types accepted by mge_has_battery_voltage publish this path. Type 0x200, for example,
// returns nullopt and leaves battery.voltage to its other row.
std::optional<std::string> mge_battery_voltage_fun(ConverterContext& ctx, double value) {
    if (!mge_has_battery_voltage(ctx.state().mge)) return std::nullopt;
    return format_bounded(20, "%.1f", value);
}

// Applies the same type test as mge_battery_voltage_fun, then prints whole numbers.
std::optional<std::string> mge_battery_voltage_nominal_fun(ConverterContext& ctx, double value) {
    const auto& mge = ctx.state().mge;
    if (!mge_has_battery_voltage(mge)) return std::nullopt;
    // Type 0x301 always shows "12", whatever it reports. Another 0x300-group type reporting 24
    // shows "24".
    if (mge.mge_type == 0x301) return "12";  // reports a wrong nominal
    return format_bounded(20, "%.0f", value);
}

// Divides by 100. Example: 95 gives "0.95".
std::optional<std::string> mge_powerfactor_conversion_fun(ConverterContext&, double value) {
    return format_bounded(20, "%.2f", value / 100);
}

// The time-of-day half of UPS.PowerSummary.Time, as HH:MM:SS (8 characters).
std::optional<std::string> mge_time_conversion_fun(ConverterContext&, double value) {
    return format_time(value, "%H:%M:%S", 8);
}

// Used when ups.time is written. The new time is joined to the current ups.date text, for example
// "YYYY/MM/DD" + " " + "12:30:05", and parsed as local time. It returns nullopt if either part is
// missing or the joined text does not parse.
std::optional<double> mge_time_conversion_nuf(ConverterContext& ctx,
                                              std::optional<std::string_view> text) {
    auto date = ctx.var_text("ups.date");
    if (!text || !date) return std::nullopt;
    return parse_local_time(*date + " " + std::string(*text));
}

// The date half of the same field, as YYYY/MM/DD (10 characters).
std::optional<std::string> mge_date_conversion_fun(ConverterContext&, double value) {
    return format_time(value, "%Y/%m/%d", 10);
}

// The mirror of mge_time_conversion_nuf: the new date text comes first, joined to the current
// ups.time text.
std::optional<double> mge_date_conversion_nuf(ConverterContext& ctx,
                                              std::optional<std::string_view> text) {
    auto time = ctx.var_text("ups.time");
    if (!text || !time) return std::nullopt;
    return parse_local_time(std::string(*text) + " " + *time);
}

// Stores the ABMEnable value. The charger status, charging and discharging converters read it
// later in the same table walk.
std::optional<std::string> eaton_abm_enabled_fun(ConverterContext& ctx, double value) {
    ctx.state().mge.advanced_battery_monitoring = static_cast<int>(value);
    return std::nullopt;
}

// With monitoring off (exactly 0), it removes battery.charger.status instead of showing a stale
// mode. Otherwise it maps modes 1 to 4 and 6. Mode 5, or any other value, gives nullopt.
std::optional<std::string> eaton_abm_status_fun(ConverterContext& ctx, double value) {
    if (ctx.state().mge.advanced_battery_monitoring == 0) {
        ctx.delete_var("battery.charger.status");
        return std::nullopt;
    }
    switch (static_cast<long>(value)) {
        case 1:
            return "charging";
        case 2:
            return "discharging";
        case 3:
            return "floating";
        case 4:
            return "resting";
        case 6:
            return "off";
        default:
            return std::nullopt;
    }
}

// With monitoring on (or not yet known) the charger mode decides charging; the plain
// status bits would blink during the resting phases.
std::optional<std::string> eaton_abm_check_chrg_fun(ConverterContext& ctx, double value) {
    // "chrg" only when monitoring is 0 and the bit reads 1. With monitoring on, this row always
    // gives "!chrg", and the Charger.Mode row that follows in mge_rows may set it again.
    bool abm_off = ctx.state().mge.advanced_battery_monitoring == 0;
    return abm_off && static_cast<long>(value) == 1 ? "chrg" : "!chrg";
}

// Same rule as the charging check, for the discharging bit.
std::optional<std::string> eaton_abm_check_dischrg_fun(ConverterContext& ctx, double value) {
    bool abm_off = ctx.state().mge.advanced_battery_monitoring == 0;
    return abm_off && static_cast<long>(value) == 1 ? "dischrg" : "!dischrg";
}

// Runs after the plain charging and discharging rows. With monitoring on, modes 1 (charging) and 3
// (floating) give "chrg" and mode 2 gives "dischrg". Resting (4), off (6) and unknown modes give
// nullopt, so both flags stay cleared by the earlier rows.
std::optional<std::string> eaton_abm_chrg_dischrg_fun(ConverterContext& ctx, double value) {
    if (ctx.state().mge.advanced_battery_monitoring == 0) return std::nullopt;
    switch (static_cast<long>(value)) {
        case 1:
        case 3:
            return "chrg";
        case 2:
            return "dischrg";
        default:
            return std::nullopt;
    }
}

// Relies on the OFF bit already being known. In mge_rows the PresentStatus.Good row with off_info
// comes before the Input.[1].Used row that uses this converter.
std::optional<std::string> eaton_converter_online_fun(ConverterContext& ctx, double value) {
    // An unit that is off is not online, whatever its input converter says.
    if (ctx.ups_status() & (1u << STATUS_BIT_OFF)) return std::nullopt;
    // Any nonzero Used value counts as online, so 2 gives "online" just as 1 does.
    return value != 0 ? "online" : "!online";
}

// Derives real power from the load percentage and the nominal apparent power. The reported number
// itself is ignored. Example: load 50 and nominal 1500 with no power factor variable give 50 ×
// 0.01 × 1500 × 0.8 = 600, shown as "600".
std::optional<std::string> eaton_compute_realpower_fun(ConverterContext& ctx, double) {
    auto load = var_number(ctx, "ups.load");
    auto nominal = var_number(ctx, "ups.power.nominal");
    // Without either input, nothing can be derived and the row publishes nothing.
    if (!load || !nominal) return std::nullopt;
    double pf = 0.8;  // typical when the unit does not publish its own
    // If output.powerfactor exists but does not read as a number, the result is nullopt rather
    // than falling back to 0.8.
    if (ctx.var_text("output.powerfactor")) {
        auto given = var_number(ctx, "output.powerfactor");
        if (!given) return std::nullopt;
        pf = *given;
    }
    // Both inputs are truncated first. A load of 49.7 counts as 49: 49 × 0.01 × 1500 × 0.8 = 588.
    double watts = std::trunc(*load) * 0.01 * std::trunc(*nominal) * pf;
    return format_bounded(20, "%.0f", std::round(watts));
}

// Only types in group 0x100 show this row. Value 0 gives "no", and any other value gives "yes".
std::optional<std::string> pegasus_yes_no_info_fun(ConverterContext& ctx, double value) {
    if (!mge_group(ctx.state().mge, 0x100)) return std::nullopt;
    return value == 0 ? "no" : "yes";
}

std::optional<double> pegasus_yes_no_info_nuf(ConverterContext& ctx,
                                              std::optional<std::string_view> text) {
    // Other models show this outlet through a read-only row; refuse rather than write "no".
    if (!mge_group(ctx.state().mge, 0x100) || !text) return std::nullopt;
    // Any text starting with "yes" writes 1, so "yes" and "yesx" both give 1, while "no" or
    // "maybe" give 0.
    return text->starts_with("yes") ? 1 : 0;
}

// Group 0x100 only. The threshold is printed whole, so 25 gives "25".
std::optional<std::string> eaton_check_pegasus_fun(ConverterContext& ctx, double value) {
    if (!mge_group(ctx.state().mge, 0x100)) return std::nullopt;
    return format_bounded(20, "%.0f", value);
}

// Tells whether a voltage can be set, given the unit's present nominal. The first value seen fixes
// that nominal in the MGE state. Example: with nominal 230 and type 0x100, 208 gives nullopt and
// 240 gives "240". With type 0x200, 208 is also accepted.
std::optional<std::string> nominal_output_voltage_fun(ConverterContext& ctx, double value) {
    auto& mge = ctx.state().mge;
    // A negative stored nominal means none is known yet, so this value becomes the reference for
    // all later calls.
    if (mge.nominal_output_voltage < 0)
        mge.nominal_output_voltage = static_cast<std::int64_t>(value);
    const auto n = mge.nominal_output_voltage;
    const auto v = static_cast<std::int64_t>(value);
    // True for type 0x200 and above, compared on the high byte. Types 0x000, 0x100 and 0x110 are
    // limited to their own voltage family.
    const bool wide = (mge.mge_type & 0xFF00) >= 0x200;  // can switch between 200 and 230 V
    // Tests membership in a short list of exact integer voltages.
    auto in = [](std::int64_t x, std::initializer_list<std::int64_t> set) {
        for (auto s : set)
            if (x == s) return true;
        return false;
    };
    bool ok;
    if (in(n, {200, 208})) {
        ok = in(v, {200, 208}) || (wide && in(v, {220, 230, 240}));
    } else if (in(n, {220, 230, 240})) {
        ok = in(v, {220, 230, 240}) || (wide && in(v, {200, 208}));
    } else if (in(n, {100, 110, 120, 127})) {
        // The 100 to 127 family never crosses over, whatever the type.
        ok = in(v, {100, 110, 120, 127});
    } else {
        // A nominal in no known family, such as 250, is logged at level 3, and every value is then
        // allowed.
        ctx.debug(3, format_bounded(128,
                                    "nominal_output_voltage_fun: can't autodetect settable "
                                    "voltages from %g",
                                    value));
        ok = true;
    }
    if (!ok) return std::nullopt;
    return format_bounded(20, "%.0f", value);
}

// Turns a product and model pair into the name to show, and records the matching row's type in the
// MGE state.
std::string mge_model_text(MgeState& mge, std::string_view product, std::string_view model) {
    for (const auto& row : mge_model_names) {
        // Exact, case-sensitive match on both texts. The first matching row wins.
        if (product == row.product && model == row.model) {
            mge.mge_type = row.type;
            if (row.display) return row.display;
            // A matched row without a display text still sets mge_type, then falls through to the
            // built name.
            break;
        }
    }
    // Built as product, a space, then model. With no match, mge_type is left as it was.
    std::string text = std::string(product) + " " + std::string(model);
    // Caps the built name at 511 characters.
    if (text.size() > 511) text.resize(511);
    return text;
}

}  // namespace ambrix_driver
