// Ever subdriver: usage names, mapping table and report-decoding converters.

#include "ever_hid.hpp"

#include <array>
#include <cstdio>

#include "usage_tables.hpp"

namespace ambrix_driver {

namespace {

using namespace rows;

// Vendor usage names and their usage codes. string_to_path matches these names without regard to
// case, and hid_get_data_item turns the codes back into these names, so a name or code changed
// here changes both how paths are parsed and how they are printed.
constexpr usage_name_row_t ever_usage_rows[] = {
    {"EVER1", 0x00000000},   {"EVER2", 0xFF000000},   {"EVER3", 0xFF000001},
    {"EVER4", 0xFF000002},   {"EVER5", 0xFF000003},   {"EVER6", 0xFF000004},
    {"EVER7", 0xFF000005},   {"EVER8", 0xFF000006},   {"EVER9", 0xFF000007},
    {"EVER10", 0xFF000008},  {"EVER11", 0xFF000009},  {"EVER12", 0xFF000010},
    {"EVER13", 0xFF000011},  {"EVER14", 0xFF000012},  {"EVER15", 0xFF000013},
    {"EVER16", 0xFF000014},  {"EVER17", 0xFF000015},  {"EVER18", 0xFF000016},
    {"EVER19", 0xFF000017},  {"EVER20", 0xFF000018},  {"EVER21", 0xFF000019},
    {"EVER22", 0xFF00001A},  {"EVER23", 0xFF00001B},  {"EVER24", 0xFF00001C},
    {"EVER25", 0xFF00001D},  {"EVER26", 0xFF00001E},  {"EVER27", 0xFF00001F},
    {"EVER28", 0xFF000020},  {"EVER29", 0xFF000021},  {"EVER30", 0xFF000022},
    {"EVER31", 0xFF000023},  {"EVER32", 0xFF000030},  {"EVER33", 0xFF000031},
    {"EVER34", 0xFF000032},  {"EVER35", 0xFF000033},  {"EVER36", 0xFF000034},
    {"EVER37", 0xFF000035},  {"EVER38", 0xFF000036},  {"EVER39", 0xFF000037},
    {"EVER40", 0xFF000038},  {"EVER41", 0xFF000039},  {"EVER42", 0xFF000040},
    {"EVER43", 0xFF000041},  {"EVER44", 0xFF000042},  {"EVER45", 0xFF000043},
    {"EVER46", 0xFF000044},  {"EVER47", 0xFF000045},  {"EVER48", 0xFF000046},
    {"EVER49", 0xFF000050},  {"EVER50", 0xFF000051},  {"EVER51", 0xFF000052},
    {"EVER52", 0xFF000053},  {"EVER53", 0xFF000054},  {"EVER54", 0xFF000060},
    {"EVER55", 0xFF000061},  {"EVER56", 0xFF000062},  {"EVER57", 0xFF000063},
    {"EVER58", 0xFF000064},  {"EVER59", 0xFF000066},  {"EVER60", 0xFF000067},
    {"EVER61", 0xFF000068},  {"EVER62", 0xFF000069},  {"EVER63", 0xFF00006A},
    {"EVER64", 0xFF00006B},  {"EVER65", 0xFF00006C},  {"EVER66", 0xFF00006D},
    {"EVER67", 0xFF00006E},  {"EVER68", 0xFF00006F},  {"EVER69", 0xFF000070},
    {"EVER70", 0xFF000071},  {"EVER71", 0xFF000072},  {"EVER72", 0xFF000073},
    {"EVER73", 0xFF000074},  {"EVER74", 0xFF000075},  {"EVER75", 0xFF000076},
    {"EVER76", 0xFF000077},  {"EVER77", 0xFF000078},  {"EVER78", 0xFF000079},
    {"EVER79", 0xFF00007A},  {"EVER80", 0xFF00007B},  {"EVER81", 0xFF00007C},
    {"EVER82", 0xFF00007D},  {"EVER83", 0xFF00007E},  {"EVER84", 0xFF00007F},
    {"EVER85", 0xFF000080},  {"EVER86", 0xFF000081},  {"EVER87", 0xFF000082},
    {"EVER88", 0xFF000083},  {"EVER89", 0xFF000084},  {"EVER90", 0xFF000085},
    {"EVER91", 0xFF000086},  {"EVER92", 0xFF000087},  {"EVER93", 0xFF000088},
    {"EVER94", 0xFF000089},  {"EVER95", 0xFF00008A},  {"EVER96", 0xFF00008B},
    {"EVER97", 0xFF000090},  {"EVER98", 0xFF000091},  {"EVER99", 0xFF000092},
    {"EVER100", 0xFF000093}, {"EVER101", 0xFF000094}, {"EVER102", 0xFF000095},
    {"EVER103", 0xFF000096}, {"EVER104", 0xFF000097},
};

// Each converter record holds a single row with value 0, no name and a converter function. The
// function alone builds the text, either from the value passed in or from cached report bytes.
constexpr lookup_row_t workmode_rows[] = {{0, nullptr, ever_workmode_fun}};
constexpr lookup_row_t on_off_rows[] = {{0, nullptr, ever_on_off_fun}};
constexpr lookup_row_t messages_rows[] = {{0, nullptr, ever_messages_fun}};
constexpr lookup_row_t alarms_rows[] = {{0, nullptr, ever_alarms_fun}};
constexpr lookup_row_t ip_address_rows[] = {{0, nullptr, ever_ip_address_fun}};
constexpr lookup_row_t mac_address_rows[] = {{0, nullptr, ever_mac_address_fun}};
constexpr lookup_row_t packets_rows[] = {{0, nullptr, ever_packets_fun}};
constexpr lookup_row_t format_version_rows[] = {{0, nullptr, ever_format_version_fun}};
constexpr lookup_row_t format_hardware_rows[] = {{0, nullptr, ever_format_hardware_fun}};

}  // namespace

// These definitions sit outside the anonymous namespace so that the header's extern declarations
// bind to them. ever_rows and ever_utab_list refer to them.
const usage_table_t ever_usage_lkp{ever_usage_rows};
const lookup_table_t ever_workmode{workmode_rows};
const lookup_table_t ever_on_off_info{on_off_rows};
const lookup_table_t ever_messages{messages_rows};
const lookup_table_t ever_alarms{alarms_rows};
const lookup_table_t ever_ip_address{ip_address_rows};
const lookup_table_t ever_mac_address{mac_address_rows};
const lookup_table_t ever_packets{packets_rows};
const lookup_table_t ever_format_version{format_version_rows};
const lookup_table_t ever_format_hardware{format_hardware_rows};

namespace {

// Order matters: string_to_path and hid_get_data_item search the tables in this order and stop at
// the first match, so a vendor name here wins over a generic name in hid_usage_lkp.
constexpr const usage_table_t* ever_utab_list[] = {&ever_usage_lkp, &hid_usage_lkp};

// Shorthand for the WALK_QUICK_POLL flag passed as the last argument of the rows that carry it.
constexpr std::uint64_t Q = WALK_QUICK_POLL;

// The rows using ever_ip_address share one rotation of reports, and so do the rows using
// ever_packets. Each call takes the next report in turn, so reordering, adding or removing such
// rows changes which report each row shows. EVER18.EVER28 and EVER32.EVER33 each appear twice:
// once as a text row decoded by a converter, and once as a status flag. DelayBeforeShutdown
// likewise backs an absent default, a quick-poll variable and two commands.
constexpr mapping_row_t ever_rows[] = {
    var("experimental.battery.batteryid", "UPS.BatterySystem.Battery.BatteryID", "%.0f"),
    var("experimental.battery.systemid", "UPS.BatterySystem.BatterySystemID", "%.0f"),
    var("experimental.battery.chargerid", "UPS.BatterySystem.Charger.ChargerID", "%.0f"),
    var("experimental.battery.input_flowid", "UPS.BatterySystem.Input.FlowID", "%.0f"),
    var("experimental.battery.input_id", "UPS.BatterySystem.Input.InputID", "%.0f"),
    var("experimental.battery.output_flowid", "UPS.BatterySystem.Output.FlowID", "%.0f"),
    var("experimental.battery.output_id", "UPS.BatterySystem.Output.OutputID", "%.0f"),
    text("experimental.id.firmware_version_inverter", "UPS.EVER1.EVER13", ever_format_version),
    text("experimental.id.firmware_version_interfaces", "UPS.EVER1.EVER14", ever_format_version),
    text("experimental.id.hardware_version", "UPS.EVER1.EVER15", ever_format_hardware),
    text("experimental.id.protocol_version_inverter", "UPS.EVER1.EVER16", ever_format_version),
    text("experimental.id.protocol_version_interfaces", "UPS.EVER1.EVER17", ever_format_version),
    conv("ups.temperature", "UPS.EVER1.EVER42", kelvin_celsius_conversion),
    conv("battery.temperature", "UPS.EVER1.EVER43", kelvin_celsius_conversion),
    text("experimental.networkcard.mac_address", "UPS.EVER1.EVER72", ever_mac_address, 0, 100),
    text("experimental.networkcard.notification_destination_ip", "UPS.EVER1.EVER73",
         ever_ip_address, 0, 100),
    conv("experimental.networkcard.send_packets", "UPS.EVER1.EVER77", ever_packets),
    conv("experimental.networkcard.received_packets", "UPS.EVER1.EVER78", ever_packets),
    conv("experimental.networkcard.send_packets_err", "UPS.EVER1.EVER79", ever_packets),
    conv("experimental.networkcard.received_packets_err", "UPS.EVER1.EVER80", ever_packets),
    text("experimental.networkcard.ip_address", "UPS.EVER1.EVER93", ever_ip_address, 0, 100),
    text("experimental.networkcard.network_mask", "UPS.EVER1.EVER94", ever_ip_address, 0, 100),
    text("experimental.networkcard.default_gateway", "UPS.EVER1.EVER95", ever_ip_address, 0, 100),
    var("ups.realpower.nominal", "UPS.Flow.ConfigActivePower", "%.0f"),
    var("ups.power.nominal", "UPS.Flow.ConfigApparentPower", "%.0f"),
    var("output.frequency.nominal", "UPS.Flow.ConfigFrequency", "%.0f"),
    var("output.voltage.nominal", "UPS.Flow.ConfigVoltage", "%.0f"),
    var("experimental.ups.flow_id", "UPS.Flow.FlowID", "%.0f"),
    var("outlet.1.id", "UPS.OutletSystem.Outlet.OutletID", "%.0f"),
    text("experimental.outlet.1.present", "UPS.OutletSystem.Outlet.PresentStatus.Present",
         yes_no_info),
    text("outlet.1.switchable", "UPS.OutletSystem.Outlet.PresentStatus.Switchable", yes_no_info),
    var("outlet.1.status", "UPS.OutletSystem.Outlet.PresentStatus.SwitchOn/Off", "%.0f"),
    var("experimental.outlet.1.undefined", "UPS.OutletSystem.Outlet.Undefined", "%.0f"),
    var("experimental.outlet.1.system_id", "UPS.OutletSystem.OutletSystemID", "%.0f"),
    rw("experimental.outlet.1.switch_off_control", "UPS.OutletSystem.Outlet.SwitchOffControl",
       "%.0f", 0),
    rw("experimental.outlet.1.switch_on_control", "UPS.OutletSystem.Outlet.SwitchOnControl", "%.0f",
       0),
    var("experimental.powerconverter.input_flow_id", "UPS.PowerConverter.Input.FlowID", "%.0f"),
    var("input.frequency", "UPS.PowerConverter.Input.Frequency", "%.0f"),
    var("experimental.powerconverter.input_id", "UPS.PowerConverter.Input.InputID", "%.0f"),
    var("input.voltage", "UPS.PowerConverter.Input.Voltage", "%.0f"),
    var("ups.realpower", "UPS.PowerConverter.Output.ActivePower", "%.0f"),
    var("ups.power", "UPS.PowerConverter.Output.ApparentPower", "%.0f"),
    var("output.current", "UPS.PowerConverter.Output.Current", "%.0f"),
    var("experimental.powerconverter.output_flowid", "UPS.PowerConverter.Output.FlowID", "%.0f"),
    var("output.frequency", "UPS.PowerConverter.Output.Frequency", "%.0f"),
    var("experimental.powerconverter.output_id", "UPS.PowerConverter.Output.OutputID", "%.0f"),
    var("ups.load", "UPS.PowerConverter.Output.PercentLoad", "%.0f"),
    var("experimental.powerconverter.powerconverterid", "UPS.PowerConverter.PowerConverterID",
        "%.0f"),
    var("experimental.powersummary.capacity_granularity_1", "UPS.PowerSummary.CapacityGranularity1",
        "%.0f"),
    var("experimental.powersummary.capacity_granularity_2", "UPS.PowerSummary.CapacityGranularity2",
        "%.0f"),
    var("experimental.powersummary.capacity_mode", "UPS.PowerSummary.CapacityMode", "%.0f"),
    absent("ups.delay.shutdown", "UPS.PowerSummary.DelayBeforeShutdown", "20"),
    var("battery.capacity", "UPS.PowerSummary.DesignCapacity", "%.0f"),
    var("experimental.powersummary.flow_id", "UPS.PowerSummary.FlowID", "%.0f"),
    var("battery.type", "UPS.PowerSummary.iDeviceChemistry", "%.0f"),
    var("experimental.powersummary.rechargeable", "UPS.PowerSummary.Rechargeable", "%.0f"),
    var("battery.charge", "UPS.PowerSummary.RemainingCapacity", "%.0f"),
    rw("battery.runtime.low", "UPS.PowerSummary.RemainingTimeLimit", "%.0f", 0),
    var("battery.runtime", "UPS.PowerSummary.RunTimeToEmpty", "%.0f"),
    var("battery.voltage", "UPS.PowerSummary.Voltage", "%.0f"),
    var("ups.timer.shutdown", "UPS.PowerSummary.DelayBeforeShutdown", "%.0f", Q),
    text("experimental.status.workmode", "UPS.EVER1.EVER97.EVER98", ever_workmode),
    text("experimental.status.messages", "UPS.EVER1.EVER18.EVER28", ever_messages, 0, 200),
    text("experimental.status.alarms", "UPS.EVER1.EVER32.EVER33", ever_alarms, 0, 200),

    status("UPS.PowerSummary.PresentStatus.ACPresent", online_info, Q),
    status("UPS.PowerSummary.PresentStatus.AwaitingPower", awaitingpower_info, Q),
    status("UPS.PowerSummary.PresentStatus.BatteryPresent", nobattery_info),
    status("UPS.PowerSummary.PresentStatus.CommunicationLost", commfault_info),
    status("UPS.PowerSummary.PresentStatus.Discharging", discharging_info, Q),
    status("UPS.PowerSummary.PresentStatus.NeedReplacement", replacebatt_info),
    status("UPS.PowerSummary.PresentStatus.Overload", overload_info, Q),
    status("UPS.PowerSummary.PresentStatus.OverTemperature", overheat_info),
    status("UPS.PowerSummary.PresentStatus.ShutdownImminent", shutdownimm_info),
    status("UPS.EVER1.EVER18.EVER19", overload_info),
    status("UPS.EVER1.EVER18.EVER20", lowbatt_info),
    status("UPS.EVER1.EVER18.EVER21", boost_info),
    status("UPS.EVER1.EVER18.EVER22", trim_info),
    status("UPS.EVER1.EVER18.EVER25", charging_info),
    status("UPS.EVER1.EVER18.EVER28", replacebatt_info),
    status("UPS.EVER1.EVER32.EVER33", overload_info),
    status("UPS.EVER1.EVER32.EVER40", commfault_info),
    status("UPS.EVER1.EVER97.EVER102", ever_on_off_info),

    cmd("load.off.delay", "UPS.PowerSummary.DelayBeforeShutdown", "20"),
    cmd("shutdown.return", "UPS.PowerSummary.DelayBeforeShutdown", "20"),
};

// Cached bytes of a report, or empty when it is missing or shorter than `need`.
std::span<const std::uint8_t> report_at_least(ConverterContext& ctx, std::uint8_t id,
                                              std::size_t need) {
    // `need` counts the report ID at index 0. With need 2, byte 1 is the first data byte, and it
    // must exist.
    auto bytes = ctx.report_bytes(id);
    // An empty span stands for missing or short. Every caller turns it into no value rather than
    // reading out of range.
    if (bytes.size() < need) return {};
    return bytes;
}

// One named flag in a vendor status report. The name is reported when any bit of `mask` is set in
// data byte `byte`.
struct BitName {
    int byte;  // 1 or 2
    std::uint8_t mask;
    const char* name;
};

// Names of the set bits of data bytes 1 and 2, joined by single blanks.
std::optional<std::string> bit_names(ConverterContext& ctx, std::uint8_t id,
                                     std::span<const BitName> names) {
    // Asking for three bytes makes indexes 1 and 2 valid for every BitName. A shorter or missing
    // report gives no value at all. A report with no flagged bits gives an empty string instead.
    auto bytes = report_at_least(ctx, id, 3);
    if (bytes.empty()) return std::nullopt;
    std::string out;
    for (const auto& n : names) {
        if (!(bytes[n.byte] & n.mask)) continue;
        std::string_view sep = out.empty() ? "" : " ";
        // Keeps the joined text under 200 characters, the size the messages and alarms rows pass
        // in ever_rows. The first name that would overflow ends the list, so any later names are
        // dropped even if they are short.
        if (out.size() + sep.size() + std::string_view(n.name).size() > 199) break;
        out.append(sep).append(n.name);
    }
    return out;
}

// The data bytes of a report, each printed with `format` and joined by `sep`. Stops before
// an element that would not fit the 100-byte text buffer, however long the report is.
std::string join_report(ConverterContext& ctx, std::uint8_t id, const char* format, char sep) {
    // A missing report yields an empty span here, so the result is an empty string rather than no
    // value.
    auto bytes = ctx.report_bytes(id);
    std::string out;
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        char elem[8];
        // A byte prints as at most three characters in "%d" or "%02x", so it fits in `elem`. `n`
        // is the printed length.
        int n = std::snprintf(elem, sizeof elem, format, bytes[i]);
        std::size_t add = static_cast<std::size_t>(n) + (out.empty() ? 0 : 1);
        // `add` counts the separator only from the second element on. The running total stays at
        // 99 or below, which leaves room for a terminator in a 100-byte buffer.
        if (out.size() + add > 99) break;
        if (!out.empty()) out.push_back(sep);
        out.append(elem, static_cast<std::size_t>(n));
    }
    return out;
}

// Next report of a rotation; `turn` counts from 1.
std::uint8_t next_in_turn(int& turn, const std::array<std::uint8_t, 4>& ids) {
    // Any value outside 1..4, including the 0 a fresh state may hold, restarts the rotation at the
    // first report.
    if (turn < 1 || turn > 4) turn = 1;
    std::uint8_t id = ids[static_cast<std::size_t>(turn - 1)];
    // Advances 1→2→3→4→1. For example, turn 4 returns ids[3] and leaves turn at 1 for the next
    // call.
    turn = turn % 4 + 1;
    return id;
}

}  // namespace

// The list of usage tables handed to path parsing and printing, and the mapping table the
// subdriver walks.
const usage_tables_t ever_utab{ever_utab_list};
const mapping_table_t ever_hid2var{ever_rows};

std::optional<std::string> ever_workmode_fun(ConverterContext& ctx, double) {
    // The work mode is data byte 1 of report 0x4A.
    auto bytes = report_at_least(ctx, 0x4A, 2);
    if (bytes.empty()) return std::nullopt;
    // Only single-bit codes have names. Zero, a combination of bits or any other value reads as
    // "UNKNOWN".
    switch (bytes[1]) {
        case 2:
            return "STOP";
        case 4:
            return "ONLINE";
        case 8:
            return "ONBATTERY";
        case 16:
            return "WATCH";
        case 32:
            return "WAITING";
        case 64:
            return "EMERGENCY";
        default:
            return "UNKNOWN";
    }
}

std::optional<std::string> ever_on_off_fun(ConverterContext& ctx, double) {
    auto bytes = report_at_least(ctx, 0x4A, 2);
    if (bytes.empty()) return std::nullopt;
    // Mode codes 4 and 8 (online, on battery) give "!off". Every other code gives "off", and this
    // feeds the status row for EVER97.EVER102.
    return bytes[1] == 4 || bytes[1] == 8 ? "!off" : "off";  // online or on battery
}

std::optional<std::string> ever_messages_fun(ConverterContext& ctx, double) {
    // Flags of report 0x4B. OVERHEAT's mask covers two bits, and either one alone sets it. The
    // names are listed in the order they appear in the output.
    static constexpr BitName names[] = {
        {1, 0x04, "BOOST"},
        {1, 0x08, "BUCK"},
        {1, 0x10, "BOOST_BLOCKED"},
        {1, 0x20, "BUCK_BLOCKED"},
        {1, 0x40, "CHARGING"},
        {1, 0x80, "FAN_ON"},
        {2, 0x01, "EPO_BLOCKED"},
        {2, 0x02, "NEED_REPLACMENT"},
        {2, 0x0C, "OVERHEAT"},
        {2, 0x10, "WAITING_FOR_MIN_CHARGE"},
        {2, 0x20, "MAINS_OUT_OF_RANGE"},
    };
    // Report 0x4B must hold at least three bytes, or no value is returned.
    return bit_names(ctx, 0x4B, names);
}

std::optional<std::string> ever_alarms_fun(ConverterContext& ctx, double) {
    // Alarm flags of report 0x4C, read from data bytes 1 and 2 in the same way as the messages.
    static constexpr BitName names[] = {
        {1, 0x01, "OVERLOAD"},          {1, 0x02, "SHORT-CIRCUIT"},
        {1, 0x0C, "OVERHEAT"},          {1, 0x10, "EPO"},
        {1, 0x20, "INERNAL_ERROR"},     {1, 0x40, "REVERSE_POWER_SUPPLY"},
        {1, 0x80, "NO_INETERNAL_COMM"}, {2, 0x01, "CRITICAL_BATT_VOLTAGE"},
    };
    return bit_names(ctx, 0x4C, names);
}

std::optional<std::string> ever_ip_address_fun(ConverterContext& ctx, double) {
    // The rotation counter lives in the context state, so it carries over from one call to the
    // next. The first call reads 0xD3, the next 0xE6, and so on.
    auto id = next_in_turn(ctx.state().ever.address_turn, {0xD3, 0xE6, 0xE7, 0xE8});
    return join_report(ctx, id, "%d", '.');
}

std::optional<std::string> ever_mac_address_fun(ConverterContext& ctx, double) {
    // Prints every data byte of report 0xD2 as two lowercase hex digits joined by colons, for
    // example {0xD2, 0x00, 0x1a} gives "00:1a".
    return join_report(ctx, 0xD2, "%02x", ':');
}

std::optional<std::string> ever_packets_fun(ConverterContext& ctx, double) {
    auto id = next_in_turn(ctx.state().ever.packets_turn, {0xD7, 0xD8, 0xD9, 0xDA});
    auto bytes = ctx.report_bytes(id);
    // A report without four data bytes yields an empty string, not a missing value. The rotation
    // has still advanced.
    if (bytes.size() <= 4) return std::string();
    // Little-endian 32-bit count from data bytes 1..4. Byte 4 is widened to unsigned first because
    // shifting it by 24 as an int could overflow into the sign bit.
    std::uint32_t n = bytes[1] | (bytes[2] << 8) | (bytes[3] << 16) |
                      (static_cast<std::uint32_t>(bytes[4]) << 24);
    return format_bounded(20, "%u", n);  // a counter, never negative
}

std::optional<std::string> ever_format_version_fun(ConverterContext&, double value) {
    // The version is packed in the passed value: bits 12–15 are printed as a hex digit, bits 8–11
    // as a hex digit, and the low byte as two decimal digits. For example, 0x1203 gives "v1.2b03".
    // Higher bits are ignored.
    auto v = static_cast<long>(value);
    return format_bounded(10, "v%X.%Xb%02d", static_cast<unsigned>((v >> 12) & 0x0F),
                          static_cast<unsigned>((v >> 8) & 0x0F), static_cast<int>(v & 0xFF));
}

std::optional<std::string> ever_format_hardware_fun(ConverterContext&, double value) {
    // Revision letters by index: 0 prints "0", 1 prints "A", through 26 printing "Z".
    static constexpr const char* letters[] = {"0", "A", "B", "C", "D", "E", "F", "G", "H",
                                              "I", "J", "K", "L", "M", "N", "O", "P", "Q",
                                              "R", "S", "T", "U", "V", "W", "X", "Y", "Z"};
    auto v = static_cast<long>(value);
    // The revision is bits 8–15 of the value, and the low byte follows as two decimal digits. For
    // example, 0x0203 gives "rev.Bv03".
    auto rev = static_cast<std::size_t>((v >> 8) & 0xFF);
    // Revisions 27 to 255 have no entry in `letters`, so they give no value instead of indexing
    // past the array.
    if (rev >= std::size(letters)) return std::nullopt;  // no letter for this revision
    return format_bounded(10, "rev.%sv%02u", letters[rev], static_cast<unsigned>(v & 0xFF));
}

}  // namespace ambrix_driver
