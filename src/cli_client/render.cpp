/*
 * Formats what the agent returns for the terminal: the status report, the shutdown notice, the
 * stored configuration and each item of the watch stream. Each has a readable text form and a JSON
 * form. Text forms pass agent-supplied strings through harmless, and JSON forms go through
 * encoded, which escapes what a terminal must not get raw. Small label and number helpers in the
 * anonymous namespace feed both render_status and the one-line watch text. The shutdown texts
 * reuse answerable_of and message_for from mod.cpp, so the command and the watch stream word an
 * ended countdown the same way.
 */
#include "cli_client/render.hpp"

#include <cmath>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "ambrix_core/json/json.hpp"
#include "ambrix_core/text.hpp"
#include "ambrix_ipc/form.hpp"
#include "cli_client/mod.hpp"

namespace ambrix_agent::cli_client::render {

namespace json = ambrix_core::json;
namespace cfg = ambrix_ipc::config;
namespace payload = ambrix_ipc::payload;
using ambrix_ipc::shutdown::ShutdownCause;

namespace {

struct FlagLabel {
    std::uint32_t mask;
    std::string_view label;
};
// Labels come out in the order of this table, not of the bit values. For example, a word with bits
// 0x1 and 0x200 set reads "fault, on mains".
constexpr FlagLabel kFlagLabels[] = {
    {0x200, "fault"},    {0x4, "low battery"},  {0x8, "replace battery"}, {0x40, "overload"},
    {0x2, "on battery"}, {0x80, "bypass"},      {0x100, "output off"},    {0x1, "on mains"},
    {0x10, "charging"},  {0x20, "discharging"},
};

// The wire form of `value`, with what a terminal must not get raw as \u escapes.
template <class T>
std::string encoded(const T& value) {
    auto text = json::encode(value);
    // When encode fails the value is written as the JSON literal null, so the enclosing object
    // stays valid JSON.
    return text ? ambrix_core::text::json_unsafe_escaped(*text) : std::string("null");
}

std::string joined(const std::vector<std::string_view>& parts, std::string_view sep) {
    // A separator goes only between parts, so an empty list gives an empty string and one part
    // gives that part alone.
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += sep;
        out += parts[i];
    }
    return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    return joined(std::vector<std::string_view>(parts.begin(), parts.end()), sep);
}

std::string flags_text(std::uint32_t status_flags) {
    const auto labels = flag_labels(status_flags);
    // A word with none of the table's bits set reads "no status reported" instead of an empty
    // string.
    return labels.empty() ? std::string("no status reported") : joined(labels, ", ");
}

// Seconds until the deadline, capped to what runtime_human takes.
std::uint32_t capped(std::int64_t remaining) {
    // For example, a deadline 90 s away gives 90 and one already passed gives 0. Anything above
    // 4294967295 s is held at that value.
    if (remaining <= 0) return 0;
    return remaining > std::numeric_limits<std::uint32_t>::max()
               ? std::numeric_limits<std::uint32_t>::max()
               : static_cast<std::uint32_t>(remaining);
}

std::string cause_text(const ShutdownNotice& notice) {
    const auto uid = harmless(notice.device_uid);
    // Any cause other than LowBattery is worded as too long on battery.
    if (notice.cause == ShutdownCause::LowBattery) {
        return "Mains power is out and the battery of UPS \"" + uid + "\" is about to run out.";
    }
    return "UPS \"" + uid + "\" has been on battery for too long.";
}

bool counting(const ShutdownNotice& notice) {
    // Phases below 3 mean the countdown is still running, the same split as the <= 2 in
    // answerable_of.
    return static_cast<std::uint8_t>(notice.phase) < 3;
}

std::string_view source_label(cfg::SourceChoice source) {
    switch (source) {
        case cfg::SourceChoice::Mock:
            return "mock (simulated UPS)";
        case cfg::SourceChoice::Usb:
            return "usb";
        case cfg::SourceChoice::Snmp:
            return "snmp";
        case cfg::SourceChoice::Unconfigured:
            break;
    }
    // Unconfigured, and any value the switch does not list, reads as no source chosen.
    return "none chosen - the agent reads no UPS";
}

std::string_view level_label(cfg::SecurityLevel level) {
    switch (level) {
        case cfg::SecurityLevel::NoAuthNoPriv:
            return "no authentication, no privacy";
        case cfg::SecurityLevel::AuthNoPriv:
            return "authentication, no privacy";
        case cfg::SecurityLevel::AuthPriv:
            break;
    }
    // AuthPriv and any value the switch does not list fall through to the last label.
    return "authentication and privacy";
}

std::string_view auth_label(const std::optional<cfg::AuthProto>& proto) {
    if (!proto) return "none";
    switch (*proto) {
        case cfg::AuthProto::Md5:
            return "md5";
        case cfg::AuthProto::Sha:
            return "sha";
        case cfg::AuthProto::Sha256:
            break;
    }
    // Sha256 and any value the switch does not list are shown as sha256.
    return "sha256";
}

std::string_view priv_label(const std::optional<cfg::PrivProto>& proto) {
    if (!proto) return "none";
    // Every PrivProto other than Des is shown as aes.
    return *proto == cfg::PrivProto::Des ? "des" : "aes";
}

std::string_view set_label(bool set) {
    return set ? "set" : "not set";
}

std::string_view disconnect_text(std::uint8_t reason) {
    // The codes 1 to 3 mean the same as in outcome_from_disconnect. Code 4 is a connection that
    // ended, and anything else is an unknown reason.
    switch (reason) {
        case 1:
            return "the service is not running";
        case 2:
            return "the endpoint is not owned by the service";
        case 3:
            return "incompatible protocol version";
        case 4:
            return "the connection ended";
        default:
            return "unknown reason";
    }
}

std::string event_text(std::uint8_t type) {
    static constexpr std::string_view kTexts[] = {"switched to battery",
                                                  "back on mains",
                                                  "battery low",
                                                  "fault",
                                                  "replace battery",
                                                  "battery test result",
                                                  "communication lost",
                                                  "communication restored",
                                                  "overload",
                                                  "overload cleared"};
    // Types 1 to 10 index the table one-based, so type 3 gives "battery low". Any other value, 0
    // included, gives "event type N" with the raw number.
    if (type >= 1 && type <= 10) return std::string(kTexts[type - 1]);
    return fmt::format("event type {}", type);
}

std::string severity_text(std::uint8_t severity) {
    switch (severity) {
        case 1:
            return "info";
        case 2:
            return "warning";
        case 3:
            return "critical";
        default:
            // Unknown severities keep their number, as in "severity 7".
            return fmt::format("severity {}", severity);
    }
}

std::string timestamp(std::int64_t ts) {
    const auto t = static_cast<std::time_t>(ts);
    std::tm tm{};
    // The raw number is printed when the value does not fit in time_t or gmtime_r fails. Otherwise
    // the time is shown in UTC, so 0 gives 1970-01-01T00:00:00Z. tm_year is widened to long before
    // 1900 is added.
    if (static_cast<std::int64_t>(t) != ts || ::gmtime_r(&t, &tm) == nullptr) {
        return std::to_string(ts);
    }
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<long>(tm.tm_year) + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::int64_t item_time(const watch::WatchItem& item, std::int64_t now) {
    // Samples and events carry their own timestamps. Every other item takes now, the time of
    // rendering.
    if (const auto* s = std::get_if<payload::Sample>(&item)) return s->state.ts;
    if (const auto* e = std::get_if<payload::Event>(&item)) return e->ts;
    return now;
}

std::string item_text(const watch::WatchItem& item, std::int64_t now) {
    namespace wi = watch::item;
    // Each alternative of WatchItem is tried in turn. Trouble is the one left, taken by std::get
    // at the end.
    if (const auto* c = std::get_if<wi::Connected>(&item)) {
        return "connected to ambrix-agent " + harmless(c->agent_version) + " (" +
               (c->privileged ? "privileged" : "unprivileged") + " session)";
    }
    if (const auto* d = std::get_if<wi::Disconnected>(&item)) {
        return "DISCONNECTED - " + std::string(disconnect_text(d->reason)) + " (" +
               harmless(d->detail) +
               "). This stream is not live; whatever the agent reports meanwhile is lost. "
               "Reconnecting.";
    }
    if (const auto* s = std::get_if<wi::Snapshot>(&item)) {
        if (s->devices.empty()) return "the agent sees no UPS";
        std::vector<std::string> names;
        for (const auto& d : s->devices) {
            const auto label = display_label(d);
            // The label is added in parentheses only when it differs from the uid. display_label
            // returns the uid itself when neither model nor vendor is known.
            names.push_back(label == d.device_uid
                                ? harmless(d.device_uid)
                                : harmless(d.device_uid) + " (" + harmless(label) + ")");
        }
        return fmt::format("watching {} UPS: {}", s->devices.size(), joined(names, ", "));
    }
    if (const auto* st = std::get_if<payload::ServiceStatus>(&item)) {
        std::string out = "agent " + harmless(st->agent_version) + ": " +
                          (st->enrolled ? "enrolled with " + harmless(st->cloud_url)
                                        : std::string("not enrolled")) +
                          "; cloud " + (st->cloud_reachable ? "reachable" : "not reachable") +
                          "; source " + harmless(st->source);
        if (st->source_unavailable) {
            out += "; WARNING - source unavailable: " + harmless(*st->source_unavailable);
        }
        return out;
    }
    if (const auto* s = std::get_if<payload::Sample>(&item)) {
        std::string out = harmless(s->device_uid) + ": " + flags_text(s->state.status_flags);
        const auto body = sample_body(s->state);
        // The readings part is left off when the state has none of the fields that sample_body
        // reports.
        if (!body.empty()) out += "; " + joined(body, ", ");
        return out;
    }
    if (const auto* e = std::get_if<payload::Event>(&item)) {
        return harmless(e->device_uid) + " EVENT: " + event_text(e->event_type) + " (" +
               severity_text(e->severity) + ")";
    }
    if (const auto* n = std::get_if<ShutdownNotice>(&item)) {
        // A notice whose countdown is over takes the text message_for gives for that phase, the
        // same sentence shutdown_show prints. A phase that message_for has no text for leaves just
        // "SHUTDOWN: ".
        if (!counting(*n)) {
            return "SHUTDOWN: " +
                   message_for(answerable::Over{n->phase}, false).value_or(std::string());
        }
        const auto remaining = n->deadline_ts - now;
        // Less than one second left reads as time is up. Otherwise capped keeps the count within
        // runtime_human's range, so 125 s left gives "time left 2 min 5 s".
        const auto time = remaining < 1 ? std::string("time is up")
                                        : "time left " + *runtime_human(capped(remaining));
        const std::string hint =
            n->can_defer
                ? "answer with \"ambrix-agent shutdown defer\" or \"ambrix-agent shutdown ignore\""
                : "the one postponement is spent; \"ambrix-agent shutdown ignore\" is still "
                  "available";
        return "SHUTDOWN: " + cause_text(*n) + " " + time + "; " + hint;
    }
    const auto& t = std::get<wi::Trouble>(item);
    // When the reason already begins with the what text, only the reason is shown, so the same
    // words do not appear twice.
    if (t.reason.starts_with(t.what)) return "TROUBLE " + harmless(t.reason);
    return "TROUBLE " + harmless(t.what) + ": " + harmless(t.reason);
}

}  // namespace

std::optional<std::string> runtime_human(std::optional<std::uint32_t> seconds) {
    // No value gives no text. Otherwise 59 gives "59 s", 125 gives "2 min 5 s" and 3725 gives "1 h
    // 2 min": seconds are dropped from one hour up.
    if (!seconds) return std::nullopt;
    const auto s = *seconds;
    if (s < 60) return fmt::format("{} s", s);
    if (s < 3600) return fmt::format("{} min {} s", s / 60, s % 60);
    return fmt::format("{} h {} min", s / 3600, (s % 3600) / 60);
}

std::vector<std::string_view> flag_labels(std::uint32_t status_flags) {
    std::vector<std::string_view> out;
    for (const auto& f : kFlagLabels) {
        // Each mask that matches adds its label; bits missing from the table add nothing.
        if (status_flags & f.mask) out.push_back(f.label);
    }
    return out;
}

std::string percentage(double value) {
    std::int64_t n = 0;
    // NaN is shown as 0%. Other values are rounded half away from zero, so 49.5 gives "50%". They
    // are clamped to the int64 range, whose bounds are plus and minus 2^63, before the conversion,
    // which would be undefined outside it.
    if (!std::isnan(value)) {
        const double r = std::round(value);
        if (r >= 9223372036854775808.0) {
            n = std::numeric_limits<std::int64_t>::max();
        } else if (r < -9223372036854775808.0) {
            n = std::numeric_limits<std::int64_t>::min();
        } else {
            n = static_cast<std::int64_t>(r);
        }
    }
    return std::to_string(n) + "%";
}

std::string measure(double value, std::string_view unit) {
    // Always one decimal: 230.04 gives "230.0 V".
    return fmt::format("{:.1f} {}", value, unit);
}

std::string_view display_label(const DeviceView& device) {
    // The model comes first, then the vendor, then the uid. The returned view points into the
    // device, so it must not outlive it.
    if (device.model) return *device.model;
    if (device.vendor) return *device.vendor;
    return device.device_uid;
}

std::string render_status(const ServiceStatus& status, const std::vector<DeviceView>& devices) {
    std::string out;
    if (status.enrolled) {
        out += "Enrolled with " + harmless(status.cloud_url) + " (agent " +
               (status.agent_id ? harmless(*status.agent_id) : std::string("?")) + ").\n";
    } else {
        out += "Agent not enrolled: no cloud manages it yet.\n";
    }
    if (status.source_unavailable) {
        out += "WARNING - source unavailable: " + harmless(*status.source_unavailable) + "\n";
    }
    out += std::string("Cloud: ") + (status.cloud_reachable ? "reachable" : "not reachable") + "\n";
    out += "Configured source: " + harmless(status.source) + "\n";
    out += "Queued items: " + std::to_string(status.buffer_depth) + "\n";
    out += "Agent version: " + harmless(status.agent_version) + "\n";
    out += "\n";
    // A blank line separates the service part from the device list, or from the line that says no
    // UPS was detected.
    if (devices.empty()) {
        out += "No UPS detected by the agent.\n";
        return out;
    }
    for (const auto& d : devices) {
        out += "- " + harmless(display_label(d)) + "\n";
        out += "    Device uid: " + harmless(d.device_uid) + "\n";
        // A device with no state gets only its label line, its uid line and this note.
        if (!d.state) {
            out += "    No reading received.\n";
            continue;
        }
        const auto& s = *d.state;
        out += "    Status: " + flags_text(s.status_flags) + "\n";
        // line writes a labelled line only when the value is present, so missing readings leave no
        // line. pct and unit turn an optional number into an optional text for line.
        auto line = [&](std::string_view label, const std::optional<std::string>& value) {
            if (value) out += "    " + std::string(label) + ": " + *value + "\n";
        };
        auto pct = [](const std::optional<double>& v) {
            return v ? std::optional(percentage(*v)) : std::nullopt;
        };
        auto unit = [](const std::optional<double>& v, std::string_view u) {
            return v ? std::optional(measure(*v, u)) : std::nullopt;
        };
        line("Battery charge", pct(s.battery_charge));
        line("Estimated runtime", runtime_human(s.battery_runtime_s));
        line("Load", pct(s.load_pct));
        line("Battery voltage", unit(s.battery_voltage, "V"));
        line("Input voltage", unit(s.input_voltage, "V"));
        line("Output voltage", unit(s.output_voltage, "V"));
        line("Input frequency", unit(s.input_frequency, "Hz"));
        line("Output frequency", unit(s.output_frequency, "Hz"));
        line("Temperature", unit(s.temperature, "C"));
    }
    return out;
}

std::string render_status_json(const ServiceStatus& status,
                               const std::vector<DeviceView>& devices) {
    // Built by concatenation: the service status under "service" and the device list under
    // "devices".
    return "{\"service\":" + encoded(status) + ",\"devices\":" + encoded(devices) + "}";
}

std::string render_notice(const std::optional<ShutdownNotice>& notice, std::int64_t now) {
    // No notice, or a countdown that is over, gives the single line from message_for. A phase
    // message_for has no text for gives an empty line.
    if (!notice || !counting(*notice)) {
        return message_for(answerable_of(notice), false).value_or(std::string()) + "\n";
    }
    std::string out = "Automatic shutdown in progress on this machine.\n";
    out += cause_text(*notice) + "\n";
    const auto remaining = notice->deadline_ts - now;
    // Both values are whole seconds, so <= 0 here is the same split as the < 1 in item_text.
    if (remaining <= 0) {
        out += "Time is up: the shutdown is about to start.\n";
    } else {
        out += "Time left: " + *runtime_human(capped(remaining)) + ".\n";
    }
    // The closing sentence depends on can_defer: it offers both answers while a postponement is
    // left, and only ignore after it is spent.
    out += notice->can_defer
               ? "You can postpone it with \"ambrix-agent shutdown defer\", or ignore it with "
                 "\"ambrix-agent shutdown ignore\".\n"
               : "The one postponement has already been used and no other is available; you can "
                 "still ignore it with \"ambrix-agent shutdown ignore\".\n";
    return out;
}

std::string render_notice_json(const std::optional<ShutdownNotice>& notice) {
    // An absent notice gives {"notice":null}.
    return "{\"notice\":" + (notice ? encoded(*notice) : std::string("null")) + "}";
}

std::string render_config(const ConfigView& view) {
    std::string out = "Source: " + std::string(source_label(view.source)) + "\n\n";
    if (view.snmp_targets.empty()) {
        out += "SNMP targets: none.\n";
    } else {
        out += "SNMP targets:\n";
        // Targets are numbered from 0 in list order. The community and SNMPv3 keys appear only as
        // set or not set, which is all the view holds of them.
        for (std::size_t i = 0; i < view.snmp_targets.size(); ++i) {
            const auto& t = view.snmp_targets[i];
            out += fmt::format("- [{}] {}:{}", i, harmless(t.host), t.port);
            // The name is added only when it is present and non-empty.
            if (t.name && !t.name->empty()) out += " (" + harmless(*t.name) + ")";
            out += "\n";
            out += std::string("    SNMP version: ") +
                   (t.version == cfg::SnmpVersionChoice::V2c ? "2c" : "3") + "\n";
            out += "    Community: " + std::string(set_label(t.community_set)) + "\n";
            // The SNMPv3 lines appear only when the target has v3 settings.
            if (t.v3) {
                out += "    SNMPv3 user: " + harmless(t.v3->user) + "\n";
                out +=
                    "    SNMPv3 security: " + std::string(level_label(t.v3->security_level)) + "\n";
                out += "    SNMPv3 authentication: " + std::string(auth_label(t.v3->auth_proto)) +
                       ", key " + std::string(set_label(t.v3->auth_key_set)) + "\n";
                out += "    SNMPv3 privacy: " + std::string(priv_label(t.v3->priv_proto)) +
                       ", key " + std::string(set_label(t.v3->priv_key_set)) + "\n";
            }
        }
    }
    out += "\n";
    // The shutdown settings are read through form::view_shutdown, not directly from the view.
    const auto sd = ambrix_ipc::form::view_shutdown(view);
    out += std::string("Automatic shutdown: ") + (sd.enabled ? "on" : "off") + "\n";
    // An absent or empty mains device id reads "not declared".
    out += "    UPS powering this machine: " +
           (sd.mains_device_id && !sd.mains_device_id->empty() ? harmless(*sd.mains_device_id)
                                                               : std::string("not declared")) +
           "\n";
    out += "    Countdown: " + std::to_string(sd.countdown_s) + " s\n";
    out += "    Max time on battery: " + std::to_string(sd.max_on_battery_min) + " min\n";
    out += "\n";
    out += "Configuration fingerprint: " + harmless(view.based_on) + "\n";
    return out;
}

std::string render_config_json(const ConfigView& view) {
    // The whole view is encoded under one "config" key.
    return "{\"config\":" + encoded(view) + "}";
}

std::vector<std::string> sample_body(const DeviceState& state) {
    // This covers fewer readings than render_status: no battery voltage and no frequencies. Each
    // field appears only when present, and a state with none gives an empty list.
    std::vector<std::string> out;
    if (state.battery_charge) out.push_back("battery " + percentage(*state.battery_charge));
    if (state.battery_runtime_s)
        out.push_back("runtime " + *runtime_human(state.battery_runtime_s));
    if (state.load_pct) out.push_back("load " + percentage(*state.load_pct));
    if (state.input_voltage) out.push_back("input " + measure(*state.input_voltage, "V"));
    if (state.output_voltage) out.push_back("output " + measure(*state.output_voltage, "V"));
    if (state.temperature) out.push_back("temperature " + measure(*state.temperature, "C"));
    return out;
}

std::string render_watch_json(const watch::WatchItem& item, std::int64_t now) {
    // The item's time from item_time goes under "ts", and the encoded item under "event".
    return "{\"ts\":" + std::to_string(item_time(item, now)) + ",\"event\":" + encoded(item) + "}";
}

std::string render_watch_line(const watch::WatchItem& item, std::int64_t now) {
    // Two spaces separate the UTC timestamp from the item text.
    return timestamp(item_time(item, now)) + "  " + item_text(item, now);
}

}  // namespace ambrix_agent::cli_client::render
