// The renderers, as golden texts: the status, the shutdown notice, the
// configuration view and the watch lines, in both forms.

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ambrix_core/json/json.hpp"
#include "ambrix_core/log.hpp"
#include "cli_client/render.hpp"

namespace ambrix_agent::cli_client::render {
namespace {

// Builds a state with only a timestamp and status flags, leaving every optional reading empty, so
// renderers must cope with absent measurements.
ambrix_ipc::payload::DeviceState state_at(std::int64_t ts, std::uint32_t flags) {
    ambrix_ipc::payload::DeviceState s;
    s.ts = ts;
    s.status_flags = flags;
    return s;
}

namespace cfg = ambrix_ipc::config;
namespace payload = ambrix_ipc::payload;
using ambrix_ipc::shutdown::ShutdownCause;
using ambrix_ipc::shutdown::ShutdownPhase;
using watch::WatchItem;

// An enrolled agent with a reachable cloud and a shutdown status set, shared by the status,
// watch-line and hostile-text tests; tests change single fields of their own copy.
ServiceStatus enrolled_status() {
    ServiceStatus s;
    s.agent_version = "0.4.3";
    s.agent_id = "ag-1";
    s.enrolled = true;
    s.cloud_url = "https://cloud.example.com";
    s.cloud_reachable = true;
    s.last_ship_ts = 1700000000;
    s.buffer_depth = 7;
    s.source = "usb";
    s.tick_interval_s = 30;
    s.shutdown = ambrix_ipc::shutdown::ShutdownStatus{true, "ups-1"};
    return s;
}

// A device with every field and reading filled, so the status golden covers each device line;
// flags 0x11 render as "on mains, charging" and 1500 s of runtime as "25 min 0 s".
DeviceView full_device() {
    DeviceView d;
    d.device_uid = "ups-1";
    d.vendor = "APC";
    d.model = "Back-UPS 700";
    d.source = 1;
    d.capabilities = {"beeper_enable"};
    DeviceState st;
    st.ts = 1740837909;
    st.status_flags = 0x11;
    st.battery_charge = 99.5;
    st.battery_runtime_s = 1500;
    st.load_pct = 12.4;
    st.battery_voltage = 13.6;
    st.input_voltage = 230;
    st.output_voltage = 229.96;
    st.input_frequency = 50;
    st.output_frequency = 49.95;
    st.temperature = 31.25;
    d.state = st;
    return d;
}

TEST(RenderNumbers, RuntimeFlagsPercentagesAndUnits) {
    // runtime_human formats whole seconds in three bands: under 60 as "N s", under 3600 as minutes
    // and seconds, and from 3600 on as hours and minutes with the seconds dropped. The largest
    // uint32, 4294967295 s, is 1193046 h plus 1695 s, that is 28 min 15 s, so it prints "1193046 h
    // 28 min".
    const std::pair<std::uint32_t, const char*> runtimes[] = {
        {0, "0 s"},          {45, "45 s"},           {59, "59 s"},
        {60, "1 min 0 s"},   {125, "2 min 5 s"},     {3599, "59 min 59 s"},
        {3600, "1 h 0 min"}, {86399, "23 h 59 min"}, {4294967295u, "1193046 h 28 min"}};
    for (const auto& [s, text] : runtimes) EXPECT_EQ(runtime_human(s), text) << s;
    // An absent runtime stays absent rather than becoming some text.
    EXPECT_EQ(runtime_human(std::nullopt), std::nullopt);

    // Labels come in a fixed order, not in bit order: 0x3 sets bits 0 and 1 yet lists "on battery"
    // before "on mains", and 0x3FF yields all ten labels in the order the next expectation spells
    // out.
    EXPECT_EQ(flag_labels(0x3), (std::vector<std::string_view>{"on battery", "on mains"}));
    EXPECT_EQ(flag_labels(0x3FF),
              (std::vector<std::string_view>{"fault", "low battery", "replace battery", "overload",
                                             "on battery", "bypass", "output off", "on mains",
                                             "charging", "discharging"}));
    EXPECT_TRUE(flag_labels(0).empty());
    // Only the low ten bits have labels; every bit from 0x400 upwards is ignored, so these flags
    // give an empty list just as zero does.
    EXPECT_TRUE(flag_labels(0xFFFFFC00u).empty());

    // percentage rounds to a whole number with halves going away from zero (99.5 to 100, -0.5 to
    // -1); NaN gives 0, and magnitudes past the int64 range saturate at its limits instead of
    // overflowing.
    EXPECT_EQ(percentage(99.5), "100%");
    EXPECT_EQ(percentage(12.4), "12%");
    EXPECT_EQ(percentage(-0.5), "-1%");
    EXPECT_EQ(percentage(std::numeric_limits<double>::quiet_NaN()), "0%");
    EXPECT_EQ(percentage(1e300), "9223372036854775807%");
    EXPECT_EQ(percentage(-1e300), "-9223372036854775808%");
    // measure prints exactly one decimal and the unit after a space, so 230 reads "230.0 V" and
    // 49.95 rounds up to "50.0 Hz".
    EXPECT_EQ(measure(230, "V"), "230.0 V");
    EXPECT_EQ(measure(49.95, "Hz"), "50.0 Hz");
}

// Three devices cover the heading choice and the reading cases: the full device is named by its
// model, one with only a vendor by the vendor, and one with neither by its uid; no state at all
// gives "No reading received.", while a state with zero flags gives "no status reported" and no
// other line.
TEST(RenderStatus, EnrolledWithDevicesGolden) {
    auto status = enrolled_status();
    // A non-empty source_unavailable adds a WARNING line right after the enrolment line.
    status.source_unavailable = "no UPS attached";
    DeviceView vendor_only{"ups-2", "Eaton", std::nullopt, std::nullopt, 1, {}, std::nullopt};
    DeviceView bare{"ups-3", std::nullopt, std::nullopt, std::nullopt, 2, {}, DeviceState{}};
    // Only the timestamp is set, so this state has no flags and no readings.
    bare.state->ts = 5;
    // Absent readings are left out rather than shown empty. The expected text also pins the
    // one-decimal rounding of each value, such as 229.96 shown as 230.0 and 31.25 as 31.2.
    EXPECT_EQ(render_status(status, {full_device(), vendor_only, bare}),
              "Enrolled with https://cloud.example.com (agent ag-1).\n"
              "WARNING - source unavailable: no UPS attached\n"
              "Cloud: reachable\n"
              "Configured source: usb\n"
              "Queued items: 7\n"
              "Agent version: 0.4.3\n"
              "\n"
              "- Back-UPS 700\n"
              "    Device uid: ups-1\n"
              "    Status: on mains, charging\n"
              "    Battery charge: 100%\n"
              "    Estimated runtime: 25 min 0 s\n"
              "    Load: 12%\n"
              "    Battery voltage: 13.6 V\n"
              "    Input voltage: 230.0 V\n"
              "    Output voltage: 230.0 V\n"
              "    Input frequency: 50.0 Hz\n"
              "    Output frequency: 50.0 Hz\n"
              "    Temperature: 31.2 C\n"
              "- Eaton\n"
              "    Device uid: ups-2\n"
              "    No reading received.\n"
              "- ups-3\n"
              "    Device uid: ups-3\n"
              "    Status: no status reported\n");
}

// A default status is not enrolled and not reachable, with zero queued items; with no devices the
// device list is replaced by a single sentence.
TEST(RenderStatus, NotEnrolledWithoutDevicesGolden) {
    ServiceStatus s;
    s.agent_version = "0.4.3";
    s.source = "mock";
    EXPECT_EQ(render_status(s, {}),
              "Agent not enrolled: no cloud manages it yet.\n"
              "Cloud: not reachable\n"
              "Configured source: mock\n"
              "Queued items: 0\n"
              "Agent version: 0.4.3\n"
              "\n"
              "No UPS detected by the agent.\n");
    s.enrolled = true;  // enrolled, but the id unknown
    // The empty URL is printed as it is, leaving two spaces, and the missing id becomes "?".
    EXPECT_TRUE(render_status(s, {}).starts_with("Enrolled with  (agent ?).\n"));
    // An empty model is used as it is.
    DeviceView empty_model{"u", "V", "", std::nullopt, 1, {}, std::nullopt};
    // The heading is "- " with nothing after it; it does not fall back to the vendor.
    EXPECT_NE(render_status(s, {empty_model}).find("\n- \n    Device uid: u\n"), std::string::npos);
}

// The JSON keeps every field, writing absent optionals as null and empty strings as "", with no
// whitespace between tokens; a default status carries a tick interval of 30.
TEST(RenderStatus, JsonIsOneCompactObjectInWireForm) {
    ServiceStatus s;
    s.agent_version = "0.4.3";
    s.source = "mock";
    EXPECT_EQ(render_status_json(s, {}),
              R"({"service":{"agent_version":"0.4.3","agent_id":null,"enrolled":false,)"
              R"("cloud_url":"","cloud_reachable":false,"last_ship_ts":null,"buffer_depth":0,)"
              R"("source":"mock","source_unavailable":null,"tick_interval_s":30,)"
              R"("branding":{"product_name":null,"accent_color":null},"shutdown":null},)"
              R"("devices":[]})");
    // A uid holding a line break must come out escaped as \n, so the whole object stays on one
    // line.
    DeviceView d{"u\n1", std::nullopt, std::nullopt, std::nullopt, 1, {}, std::nullopt};
    const auto text = render_status_json(s, {d});
    EXPECT_NE(text.find(R"("devices":[{"device_uid":"u\n1","vendor":null,"model":null,)"
                        R"("serial":null,"source":1,"capabilities":[],"state":null}]})"),
              std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

// The notice text is a fixed heading, a sentence for the cause, a time line from deadline_ts minus
// now, and advice that depends on can_defer; here 1090 minus 1000 leaves 90 s, printed as "1 min
// 30 s".
TEST(RenderNotice, CountdownsAndEndedEpisodesGolden) {
    ShutdownNotice n{3, ShutdownPhase::Counting, ShutdownCause::LowBattery, "ups-1", 1090, true};
    EXPECT_EQ(render_notice(n, 1000),
              "Automatic shutdown in progress on this machine.\n"
              "Mains power is out and the battery of UPS \"ups-1\" is about to run out.\n"
              "Time left: 1 min 30 s.\n"
              "You can postpone it with \"ambrix-agent shutdown defer\", or ignore it with "
              "\"ambrix-agent shutdown ignore\".\n");
    // With now equal to the deadline no time is left, so the time line says time is up; can_defer
    // false turns the advice into ignoring only, and TimeCap brings its own cause sentence.
    n.phase = ShutdownPhase::Deferred;
    n.cause = ShutdownCause::TimeCap;
    n.can_defer = false;
    EXPECT_EQ(render_notice(n, 1090),
              "Automatic shutdown in progress on this machine.\n"
              "UPS \"ups-1\" has been on battery for too long.\n"
              "Time is up: the shutdown is about to start.\n"
              "The one postponement has already been used and no other is available; you can "
              "still ignore it with \"ambrix-agent shutdown ignore\".\n");
    // Far beyond what a countdown takes: capped, not wrapped.
    n.deadline_ts = std::numeric_limits<std::int64_t>::max();
    // The remaining time is limited in the same way as the largest uint32 runtime, so the text
    // matches the number test rather than a wrapped or negative value.
    EXPECT_NE(render_notice(n, 0).find("Time left: 1193046 h 28 min.\n"), std::string::npos);

    // Without a notice a single sentence is printed.
    EXPECT_EQ(render_notice(std::nullopt, 0),
              "No automatic shutdown is running on this machine.\n");
    // Once an episode is Ignored, Cancelled or Expired, only one sentence for that phase is
    // printed, with no cause, deadline or advice.
    const std::pair<ShutdownPhase, const char*> over[] = {
        {ShutdownPhase::Ignored,
         "This power failure was already ignored: there is no active countdown left to answer.\n"},
        {ShutdownPhase::Cancelled,
         "The countdown was cancelled: mains power came back before it ran out.\n"},
        {ShutdownPhase::Expired,
         "The countdown ran out: this machine is shutting down (or is already down).\n"}};
    for (const auto& [phase, text] : over) {
        n.phase = phase;
        EXPECT_EQ(render_notice(n, 0), text);
    }

    // Phase and cause are written as numbers: Deferred and TimeCap both come out as 2, and the
    // absent notice as null.
    EXPECT_EQ(render_notice_json(std::nullopt), R"({"notice":null})");
    EXPECT_EQ(render_notice_json(ShutdownNotice{3, ShutdownPhase::Deferred, ShutdownCause::TimeCap,
                                                "ups-1", 1090, false}),
              R"({"notice":{"episode":3,"phase":2,"cause":2,"device_uid":"ups-1",)"
              R"("deadline_ts":1090,"can_defer":false}})");
}

// Each target is listed with its index, host:port and, when the label is non-empty, the label in
// parentheses; the view carries only whether a community or key is set, so the text says set or
// not set.
TEST(RenderConfig, TargetsAndShutdownGolden) {
    ConfigView v;
    v.based_on = "0123456789abcdef";
    v.source = cfg::SourceChoice::Snmp;
    // Host, port, version, label, whether a community is set, and an empty SNMPv3 view, which adds
    // no SNMPv3 lines.
    v.snmp_targets.push_back({"10.0.0.5", 161, cfg::SnmpVersionChoice::V2c, "rack A", true, {}});
    // The SNMPv3 view gives user, security level, authentication protocol, whether its key is set,
    // privacy protocol and whether its key is set, each on its own line; the empty label adds no
    // parentheses.
    v.snmp_targets.push_back(
        {"ups.lan", 1161, cfg::SnmpVersionChoice::V3, "", false,
         cfg::SnmpV3View{"monitor", cfg::SecurityLevel::AuthPriv, cfg::AuthProto::Sha256, true,
                         cfg::PrivProto::Aes, false}});
    // Enabled, device "ups-1", at most 15 min on battery and a 120 s countdown, in the field order
    // the JSON object below also uses.
    v.shutdown = {true, "ups-1", 15, 120};
    EXPECT_EQ(render_config(v),
              "Source: snmp\n"
              "\n"
              "SNMP targets:\n"
              "- [0] 10.0.0.5:161 (rack A)\n"
              "    SNMP version: 2c\n"
              "    Community: set\n"
              "- [1] ups.lan:1161\n"
              "    SNMP version: 3\n"
              "    Community: not set\n"
              "    SNMPv3 user: monitor\n"
              "    SNMPv3 security: authentication and privacy\n"
              "    SNMPv3 authentication: sha256, key set\n"
              "    SNMPv3 privacy: aes, key not set\n"
              "\n"
              "Automatic shutdown: on\n"
              "    UPS powering this machine: ups-1\n"
              "    Countdown: 120 s\n"
              "    Max time on battery: 15 min\n"
              "\n"
              "Configuration fingerprint: 0123456789abcdef\n");

    // An empty view has no source and no targets; its text shows a 60 s countdown and a 10 min cap
    // while its JSON holds 0 for both, so the text puts these figures in place of zero values.
    ConfigView empty;
    empty.based_on = "ffffffffffffffff";
    EXPECT_EQ(render_config(empty),
              "Source: none chosen - the agent reads no UPS\n"
              "\n"
              "SNMP targets: none.\n"
              "\n"
              "Automatic shutdown: off\n"
              "    UPS powering this machine: not declared\n"
              "    Countdown: 60 s\n"
              "    Max time on battery: 10 min\n"
              "\n"
              "Configuration fingerprint: ffffffffffffffff\n");
    empty.source = cfg::SourceChoice::Mock;
    EXPECT_TRUE(render_config(empty).starts_with("Source: mock (simulated UPS)\n"));
    // The Mock source is written as 1, and an empty mains device as null.
    EXPECT_EQ(render_config_json(empty),
              R"({"config":{"based_on":"ffffffffffffffff","source":1,"snmp_targets":[],)"
              R"("shutdown":{"enabled":false,"mains_device_id":null,"max_on_battery_min":0,)"
              R"("countdown_s":0}}})");
}

// Each watch line is an ISO UTC stamp, two spaces, then the item text; samples and events are
// stamped with their own ts, every other item with now.
TEST(RenderWatch, EveryKindOfLineGolden) {
    const std::int64_t now = 1740837909;  // 2025-03-01T14:05:09Z
    DeviceState st;
    // Nine seconds before now, so the sample line's stamp differs from the stamp of the other
    // lines.
    st.ts = 1740837900;
    st.status_flags = 0x11;
    st.battery_charge = 87.6;
    st.battery_runtime_s = 1500;
    // Disconnect reason 1 has its own explanation and 9 falls back to "unknown reason", both
    // keeping the detail in parentheses; a snapshot gives the count, then uids with the model in
    // parentheses when present; event type 1 with severity 2 has names, type 11 only numbers; a
    // Trouble reason that already starts with its action text is not prefixed again; the Counting
    // notice at now plus 75 shows "1 min 15 s".
    const std::vector<std::pair<WatchItem, std::string>> cases = {
        {watch::item::Connected{"0.4.3", false},
         "2025-03-01T14:05:09Z  connected to ambrix-agent 0.4.3 (unprivileged session)"},
        {watch::item::Connected{"0.4.3", true},
         "2025-03-01T14:05:09Z  connected to ambrix-agent 0.4.3 (privileged session)"},
        {watch::item::Disconnected{1, "socket missing"},
         "2025-03-01T14:05:09Z  DISCONNECTED - the service is not running (socket missing). This "
         "stream is not live; whatever the agent reports meanwhile is lost. Reconnecting."},
        {watch::item::Disconnected{9, "?"},
         "2025-03-01T14:05:09Z  DISCONNECTED - unknown reason (?). This stream is not live; "
         "whatever the agent reports meanwhile is lost. Reconnecting."},
        {watch::item::Snapshot{}, "2025-03-01T14:05:09Z  the agent sees no UPS"},
        {watch::item::Snapshot{{DeviceView{"ups-1", std::nullopt, "M1", std::nullopt, 1, {}, {}},
                                DeviceView{"ups-2", {}, {}, {}, 1, {}, {}}}},
         "2025-03-01T14:05:09Z  watching 2 UPS: ups-1 (M1), ups-2"},
        {payload::Sample{"ups-1", st},
         "2025-03-01T14:05:00Z  ups-1: on mains, charging; battery 88%, runtime 25 min 0 s"},
        {payload::Sample{"ups-1", state_at(7, 0)},
         "1970-01-01T00:00:07Z  ups-1: no status reported"},
        {payload::Event{"ups-1", 1, 2, 1740837000},
         "2025-03-01T13:50:00Z  ups-1 EVENT: switched to battery (warning)"},
        {payload::Event{"ups-1", 11, 0, 1740837000},
         "2025-03-01T13:50:00Z  ups-1 EVENT: event type 11 (severity 0)"},
        {ShutdownNotice{2, ShutdownPhase::Counting, ShutdownCause::TimeCap, "ups-1", now + 75,
                        true},
         "2025-03-01T14:05:09Z  SHUTDOWN: UPS \"ups-1\" has been on battery for too long. time "
         "left 1 min 15 s; answer with \"ambrix-agent shutdown defer\" or \"ambrix-agent shutdown "
         "ignore\""},
        {ShutdownNotice{2, ShutdownPhase::Deferred, ShutdownCause::LowBattery, "ups-1", now, false},
         "2025-03-01T14:05:09Z  SHUTDOWN: Mains power is out and the battery of UPS \"ups-1\" is "
         "about to run out. time is up; the one postponement is spent; \"ambrix-agent shutdown "
         "ignore\" is still available"},
        {ShutdownNotice{2, ShutdownPhase::Cancelled, ShutdownCause::LowBattery, "ups-1", 0, true},
         "2025-03-01T14:05:09Z  SHUTDOWN: The countdown was cancelled: mains power came back "
         "before it ran out."},
        {watch::item::Trouble{"reading the UPS state",
                              "reading the UPS state: no answer within the timeout"},
         "2025-03-01T14:05:09Z  TROUBLE reading the UPS state: no answer within the timeout"},
        {watch::item::Trouble{"reading the diagnostics", "refused"},
         "2025-03-01T14:05:09Z  TROUBLE reading the diagnostics: refused"},
    };
    for (const auto& [item, line] : cases) EXPECT_EQ(render_watch_line(item, now), line);

    // A status line keeps only version, enrolment with its URL, reachability and source.
    auto status = enrolled_status();
    EXPECT_EQ(render_watch_line(status, now),
              "2025-03-01T14:05:09Z  agent 0.4.3: enrolled with https://cloud.example.com; cloud "
              "reachable; source usb");
    // Without enrolment the URL is dropped, and the source warning goes at the end of the line.
    status.enrolled = false;
    status.source_unavailable = "nothing attached";
    EXPECT_EQ(render_watch_line(status, now),
              "2025-03-01T14:05:09Z  agent 0.4.3: not enrolled; cloud reachable; source usb; "
              "WARNING - source unavailable: nothing attached");
    // A time that is no calendar date is written as its number.
    EXPECT_EQ(render_watch_line(watch::item::Snapshot{}, std::numeric_limits<std::int64_t>::max()),
              "9223372036854775807  the agent sees no UPS");
}

TEST(RenderWatch, JsonLinesCarryTheItemTimeAndTheWireForm) {
    const std::int64_t now = 1000;
    DeviceState st;
    st.ts = 900;
    st.status_flags = 1;
    EXPECT_EQ(render_watch_json(payload::Sample{"ups-1", st}, now),
              R"({"ts":900,"event":{"t":"sample","device_uid":"ups-1","state":{"ts":900,)"
              R"("status_flags":1,"load_pct":null,"battery_charge":null,"battery_runtime_s":null,)"
              R"("battery_voltage":null,"input_voltage":null,"output_voltage":null,)"
              R"("input_frequency":null,"output_frequency":null,"temperature":null}}})");
    EXPECT_EQ(render_watch_json(watch::item::Connected{"0.4.3", true}, now),
              R"({"ts":1000,"event":{"t":"connected","agent_version":"0.4.3","privileged":true}})");
    EXPECT_EQ(render_watch_json(watch::item::Disconnected{4, "gone"}, now),
              R"({"ts":1000,"event":{"t":"disconnected","reason":4,"detail":"gone"}})");
    EXPECT_EQ(render_watch_json(watch::item::Trouble{"a", "b"}, now),
              R"({"ts":1000,"event":{"t":"trouble","what":"a","reason":"b"}})");
    EXPECT_EQ(
        render_watch_json(payload::Event{"u", 3, 3, 5}, now),
        R"({"ts":5,"event":{"t":"event","device_uid":"u","event_type":3,"severity":3,"ts":5}})");
    EXPECT_EQ(render_watch_json(ShutdownNotice{1, ShutdownPhase::Counting,
                                               ShutdownCause::LowBattery, "u", 1060, true},
                                now),
              R"({"ts":1000,"event":{"t":"shutdown","episode":1,"phase":1,"cause":1,)"
              R"("device_uid":"u","deadline_ts":1060,"can_defer":true}})");
    const auto status = render_watch_json(enrolled_status(), now);
    EXPECT_TRUE(status.starts_with(
        R"({"ts":1000,"event":{"t":"service_status","agent_version":"0.4.3","agent_id":"ag-1",)"))
        << status;
    EXPECT_EQ(render_watch_json(watch::item::Snapshot{}, now),
              R"({"ts":1000,"event":{"t":"snapshot","devices":[]}})");
}

// Whatever answers on the socket may send escape sequences; none reaches the terminal.
TEST(RenderHostile, ControlCharactersFromTheAgentAreShownNotObeyed) {
    // The string mixes ESC, BEL, CR, LF, a two-byte UTF-8 C1 control and a byte that is not valid
    // UTF-8.
    const std::string evil =
        "ups\x1b]0;owned\x07\r\n\xc2\x9b"
        "2J\xff";
    auto status = enrolled_status();
    status.cloud_url = evil;
    // The same string goes into uids, model, fingerprint, target host and label, notice device and
    // trouble texts, so every text renderer meets it.
    DeviceView d{evil, std::nullopt, evil, std::nullopt, 1, {}, DeviceState{}};
    ConfigView v;
    v.based_on = evil;
    v.snmp_targets.push_back({evil, 161, cfg::SnmpVersionChoice::V2c, evil, false, {}});
    const std::vector<std::string> outputs = {
        render_status(status, {d}),
        render_notice(
            ShutdownNotice{1, ShutdownPhase::Counting, ShutdownCause::LowBattery, evil, 0, true},
            0),
        render_config(v),
        render_watch_line(watch::item::Snapshot{{d}}, 0),
        render_watch_line(watch::item::Trouble{evil, evil}, 0),
        render_watch_line(payload::Sample{evil, DeviceState{}}, 0),
    };
    for (const auto& out : outputs) {
        EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
        EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
        EXPECT_EQ(out.find('\r'), std::string::npos) << out;
        EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos) << out;
        EXPECT_EQ(out.find('\xff'), std::string::npos) << out;
        EXPECT_NE(out.find("ups\\x1b]0;owned\\x07\\x0d\\x0a\\u{9b}2J\xEF\xBF\xBD"),
                  std::string::npos)
            << out;
    }
}

// One rule for what may not be shown raw: controls (Cc), format characters (Cf: direction
// marks and overrides, invisible ones, tags), line and paragraph separators (Zl, Zp). The same
// characters go through the log, the text output and the JSON output.
TEST(RenderHostile, UnsafeCharactersAreEscapedInTheLogTheTextAndTheJson) {
    // One character and the form each of the three outputs must give it.
    struct Case {
        std::string_view character;
        std::string_view text;  // as the text output shows it
        std::string_view log;   // as a log field shows it
        std::string_view json;  // inside a JSON string
    };
    const Case cases[] = {
        {"\x07", "\\x07", "\\x07", "\\u0007"},
        {"\x1b", "\\x1b", "\\x1b", "\\u001b"},
        {"\x7f", "\\x7f", "\\x7f", "\\u007f"},
        {"\u009b", "\\u{9b}", "\\u009b", "\\u009b"},
        {"\u00ad", "\\u{ad}", "\\u00ad", "\\u00ad"},
        {"\u061c", "\\u{61c}", "\\u061c", "\\u061c"},
        {"\u200b", "\\u{200b}", "\\u200b", "\\u200b"},
        {"\u200e", "\\u{200e}", "\\u200e", "\\u200e"},
        {"\u200f", "\\u{200f}", "\\u200f", "\\u200f"},
        {"\u2028", "\\u{2028}", "\\u2028", "\\u2028"},
        {"\u2029", "\\u{2029}", "\\u2029", "\\u2029"},
        {"\u202e", "\\u{202e}", "\\u202e", "\\u202e"},
        {"\u2066", "\\u{2066}", "\\u2066", "\\u2066"},
        {"\u2069", "\\u{2069}", "\\u2069", "\\u2069"},
        {"\ufeff", "\\u{feff}", "\\ufeff", "\\ufeff"},
        {"\U000e0001", "\\u{e0001}", "\\U000e0001", "\\udb40\\udc01"},
        // Visible characters beyond ASCII stay as they are everywhere.
        {"\u00e9", "\u00e9", "\u00e9", "\u00e9"},
        {"\u00a0", "\u00a0", "\u00a0", "\u00a0"},
        {"\u2030", "\u2030", "\u2030", "\u2030"},
        {"\U0001f600", "\U0001f600", "\U0001f600", "\U0001f600"},
    };
    for (const auto& c : cases) {
        // The character sits between two fixed parts, so each search also checks that the
        // neighbouring bytes are untouched.
        const std::string uid = "ups" + std::string(c.character) + "1";
        SCOPED_TRACE(c.text);
        DeviceView d{uid, std::nullopt, std::nullopt, std::nullopt, 1, {}, std::nullopt};

        const auto text = render_status(enrolled_status(), {d});
        EXPECT_NE(text.find("    Device uid: ups" + std::string(c.text) + "1\n"), std::string::npos)
            << text;

        // The uid goes in as a log field value, the same way device uids reach the log.
        const auto logged = ambrix_core::log::format_event("t", "m", {{"device_uid", uid}});
        EXPECT_NE(logged.find("ups" + std::string(c.log) + "1"), std::string::npos) << logged;

        // The uid sits in a devices array in the status object and in the event object of the
        // watch line, so both shapes are checked.
        for (const auto& json_text : {render_status_json(enrolled_status(), {d}),
                                      render_watch_json(payload::Sample{uid, DeviceState{}}, 0)}) {
            EXPECT_NE(json_text.find("\"device_uid\":\"ups" + std::string(c.json) + "1\""),
                      std::string::npos)
                << json_text;
            // Still JSON, and it reads back as the text the agent sent.
            auto parsed = ambrix_core::json::parse(json_text);
            ASSERT_TRUE(parsed) << json_text;
            const auto* devices = parsed->find("devices");
            // Only the status JSON has a devices key; the watch JSON keeps the uid in its event
            // object.
            const auto* holder = devices ? &devices->as_array()->at(0) : parsed->find("event");
            ASSERT_NE(holder, nullptr) << json_text;
            ASSERT_NE(holder->find("device_uid"), nullptr) << json_text;
            // Reading the escaped JSON back must give the original bytes, so the escaping loses
            // nothing.
            EXPECT_EQ(*holder->find("device_uid")->as_string(), uid);
        }
    }
}

}  // namespace
}  // namespace ambrix_agent::cli_client::render
