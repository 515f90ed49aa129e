/*
 * Checks the JSON wire format of the IPC payloads: device state and view, service status,
 * snapshot, the tagged push variants, shutdown notice and status, and branding. Most tests encode
 * a value and compare the exact text, then decode that text and compare it with the original
 * value. Malformed inputs are then fed to the reader, which must refuse them. expect_refused and
 * read_ok wrap json::decode for this. The expected texts kEmptyState and kNotEnrolledStatusKeys
 * are shared between tests, so a change to a default or a key order shows up in several places.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ambrix_core/json/json.hpp"
#include "ambrix_ipc/brand.hpp"
#include "ambrix_ipc/payload.hpp"
#include "ambrix_ipc/shutdown.hpp"

namespace ambrix_ipc {
namespace {

using namespace payload;
namespace json = ambrix_core::json;

// Reads `text` as T and expects the exact error text (or any error when none).
template <class T>
void expect_refused(const std::string& text, const std::optional<std::string>& message) {
    // Tags every failure inside this helper with the input text, so a failing case in one of the
    // loops below can be identified.
    SCOPED_TRACE(text);
    auto read = json::decode<T>(text);
    // ASSERT returns only from this helper, so the calling test goes on. It also keeps
    // read.error() below from being called on a successful read.
    ASSERT_FALSE(read.has_value());
    // With nullopt, only the refusal is checked. The wording of type and range errors is not
    // pinned down.
    if (message) {
        EXPECT_EQ(read.error().message, *message);
    }
}

template <class T>
T read_ok(const std::string& text) {
    auto read = json::decode<T>(text);
    // gtest evaluates the streamed message only when the expectation fails, so read.error() is
    // reached only on an actual error.
    EXPECT_TRUE(read.has_value()) << text << ": " << read.error().message;
    // Falls back to a default T so the test goes on and fails at its later comparisons. T must be
    // default-constructible.
    return read.value_or(T{});
}

// Holds the encoding of a default DeviceState. Every key is written, in a fixed order, and an
// unset measurement is written as null rather than omitted. Offset 6 is the ts value "0", which
// the tests replace to build nested states.
constexpr const char* kEmptyState =
    R"({"ts":0,"status_flags":0,"load_pct":null,"battery_charge":null,"battery_runtime_s":null,)"
    R"("battery_voltage":null,"input_voltage":null,"output_voltage":null,)"
    R"("input_frequency":null,"output_frequency":null,"temperature":null})";

TEST(WireDeviceState, WritesEveryKeyAndMeasurementsAsShortestNumbers) {
    // A default state must produce exactly kEmptyState.
    EXPECT_EQ(json::encode(DeviceState{}).value(), kEmptyState);

    DeviceState s;
    // These values sit at the edges of the number formats: both unsigned fields hold 4294967295,
    // the largest 32-bit value; 1e16 is large enough for exponent form; -0.0 carries a sign; and
    // 1.5e-7 is small.
    s.ts = -1;
    s.status_flags = 4294967295u;
    s.load_pct = 23.0;
    s.battery_charge = 99.5;
    s.battery_runtime_s = 4294967295u;
    s.battery_voltage = 13.65;
    s.input_voltage = 0.1;
    s.output_voltage = 1e16;
    s.input_frequency = 49.95;
    s.output_frequency = -0.0;
    s.temperature = 1.5e-7;
    const std::string text = json::encode(s).value();
    // Whole doubles keep ".0" (23.0), large ones use an exponent with an explicit plus (1e+16),
    // small ones take no padding (1.5e-7), and -0.0 keeps its sign. Integer fields never get a
    // decimal point.
    EXPECT_EQ(text, R"({"ts":-1,"status_flags":4294967295,"load_pct":23.0,"battery_charge":99.5,)"
                    R"("battery_runtime_s":4294967295,"battery_voltage":13.65,"input_voltage":0.1,)"
                    R"("output_voltage":1e+16,"input_frequency":49.95,"output_frequency":-0.0,)"
                    R"("temperature":1.5e-7})");
    // Reading the text back must give an equal state.
    EXPECT_EQ(read_ok<DeviceState>(text), s);
}

// NaN and both infinities have no JSON form, so the writer emits null for them.
TEST(WireDeviceState, NonFiniteMeasurementsAreWrittenNullAndReadAbsent) {
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        DeviceState s;
        s.load_pct = bad;
        s.temperature = bad;
        const std::string text = json::encode(s).value();
        // The bad values leave no trace, and the text is identical to the empty state.
        EXPECT_EQ(text, kEmptyState);
        // The comparison is with a default state, because null reads as absent. NaN would not
        // compare equal anyway.
        EXPECT_EQ(read_ok<DeviceState>(text), DeviceState{});
    }
}

TEST(WireDeviceState, ReaderRules) {
    // Integers count as measurements; unknown keys are skipped.
    DeviceState s = read_ok<DeviceState>(R"({"status_flags":3,"load_pct":12,"ts":5,"x":{}})");
    EXPECT_EQ(s.ts, 5);
    EXPECT_EQ(s.status_flags, 3u);
    // The integer 12 is accepted for the double load_pct.
    EXPECT_EQ(s.load_pct, 12.0);

    // ts and status_flags are the only required keys. When both are missing, ts is the one
    // reported.
    expect_refused<DeviceState>(R"({"status_flags":1})", "missing field `ts`");
    expect_refused<DeviceState>(R"({"ts":1})", "missing field `status_flags`");
    expect_refused<DeviceState>(R"({})", "missing field `ts`");
    // A repeated key is an error, not a case where the last value wins.
    expect_refused<DeviceState>(R"({"ts":1,"ts":1,"status_flags":0})", "duplicate field `ts`");
    // Refused in order: a fractional ts, a null ts, a ts one above the int64 maximum, a
    // status_flags one above the uint32 maximum, a negative runtime, a runtime written as 1.0, and
    // a measurement given as a string.
    for (const char* bad :
         {R"({"ts":1.5,"status_flags":0})", R"({"ts":null,"status_flags":0})",
          R"({"ts":9223372036854775808,"status_flags":0})", R"({"ts":1,"status_flags":4294967296})",
          R"({"ts":1,"status_flags":0,"battery_runtime_s":-1})",
          R"({"ts":1,"status_flags":0,"battery_runtime_s":1.0})",
          R"({"ts":1,"status_flags":0,"load_pct":"1"})"}) {
        expect_refused<DeviceState>(bad, std::nullopt);
    }
    // The int64 minimum is accepted, even though its positive counterpart 9223372036854775808 is
    // refused above.
    EXPECT_EQ(read_ok<DeviceState>(R"({"ts":-9223372036854775808,"status_flags":0})").ts,
              std::numeric_limits<std::int64_t>::min());
}

TEST(WireDeviceView, DefaultsAndNulls) {
    DeviceView v;
    v.device_uid = "usb-051d-0002";
    v.source = 1;
    // Unset optional strings and state are written as null. An empty capability list is written as
    // [], not null.
    EXPECT_EQ(json::encode(v).value(),
              R"({"device_uid":"usb-051d-0002","vendor":null,"model":null,"serial":null,)"
              R"("source":1,"capabilities":[],"state":null})");

    v.vendor = "APC";
    v.capabilities = {"beeper_enable", "test_battery_start_quick"};
    v.state = DeviceState{};
    v.state->ts = 10;
    const std::string text = json::encode(v).value();
    EXPECT_EQ(text,
              R"({"device_uid":"usb-051d-0002","vendor":"APC","model":null,"serial":null,)"
              R"("source":1,"capabilities":["beeper_enable","test_battery_start_quick"],"state":)" +
                  std::string(kEmptyState).replace(6, 1, "10") + "}");
    EXPECT_EQ(read_ok<DeviceView>(text), v);

    // Keys may come in any order. Only device_uid and source are required, and capabilities and
    // state default to empty and absent.
    const DeviceView bare = read_ok<DeviceView>(R"({"source":2,"device_uid":"d"})");
    EXPECT_TRUE(bare.capabilities.empty());
    EXPECT_FALSE(bare.state.has_value());
    // capabilities may be omitted, but an explicit null is refused.
    expect_refused<DeviceView>(R"({"device_uid":"d","source":2,"capabilities":null})",
                               std::nullopt);
    expect_refused<DeviceView>(R"({"source":2})", "missing field `device_uid`");
    expect_refused<DeviceView>(R"({"device_uid":"d"})", "missing field `source`");
    // 256 is out of range for source and is refused.
    expect_refused<DeviceView>(R"({"device_uid":"d","source":256})", std::nullopt);
}

// Sets only the three strings. Every other field keeps its default, as kNotEnrolledStatusKeys
// spells out: tick_interval_s 30, a branding object with null fields, and a null shutdown.
ServiceStatus not_enrolled_status() {
    ServiceStatus s;
    s.agent_version = "0.4.3";
    s.cloud_url = "https://cloud.example";
    s.source = "mock";
    return s;
}

// Leaves out the braces so the same keys can follow a "t" tag in the tagged form.
constexpr const char* kNotEnrolledStatusKeys =
    R"("agent_version":"0.4.3","agent_id":null,"enrolled":false,"cloud_url":"https://cloud.example",)"
    R"("cloud_reachable":false,"last_ship_ts":null,"buffer_depth":0,"source":"mock",)"
    R"("source_unavailable":null,"tick_interval_s":30,)"
    R"("branding":{"product_name":null,"accent_color":null},"shutdown":null)";

TEST(WireServiceStatus, PlainAndTaggedForms) {
    const ServiceStatus s = not_enrolled_status();
    EXPECT_EQ(json::encode(s).value(), std::string("{") + kNotEnrolledStatusKeys + "}");
    // encode_tagged puts the tag key first and then writes exactly the plain keys.
    EXPECT_EQ(encode_tagged(s, "t", "service_status").value(),
              std::string(R"({"t":"service_status",)") + kNotEnrolledStatusKeys + "}");

    // The status push is the same flat object, and reads back as the same status.
    const std::string push = json::encode(Push{s}).value();
    // A Push holding a status is encoded exactly as the tagged form with tag "service_status".
    EXPECT_EQ(push, encode_tagged(s, "t", "service_status").value());
    EXPECT_EQ(read_ok<Push>(push), Push{s});
}

TEST(WireServiceStatus, ReaderDefaultsAndRefusals) {
    // Lists the keys a status must have. agent_id, last_ship_ts, source_unavailable, branding and
    // shutdown may all be left out.
    const std::string required =
        R"("agent_version":"0.4.3","enrolled":false,"cloud_url":"u","cloud_reachable":false,)"
        R"("buffer_depth":0,"source":"mock","tick_interval_s":30)";
    const ServiceStatus bare = read_ok<ServiceStatus>("{" + required + "}");
    // An omitted branding reads as a default Brand.
    EXPECT_EQ(bare.branding, branding::Brand{});
    EXPECT_FALSE(bare.shutdown.has_value());
    EXPECT_FALSE(bare.agent_id.has_value());
    // For shutdown, an explicit null and an omitted key both read as none.
    EXPECT_FALSE(
        read_ok<ServiceStatus>("{" + required + R"(,"shutdown":null})").shutdown.has_value());
    // A nested shutdown object needs only enabled, and mains_device_id defaults to none.
    EXPECT_EQ(read_ok<ServiceStatus>("{" + required + R"(,"shutdown":{"enabled":true}})").shutdown,
              (shutdown::ShutdownStatus{true, std::nullopt}));

    // branding may be omitted, but it is not nullable, so null is refused. A wrongly typed nested
    // field is refused too.
    expect_refused<ServiceStatus>("{" + required + R"(,"branding":null})", std::nullopt);
    expect_refused<ServiceStatus>("{" + required + R"(,"branding":{"accent_color":5}})",
                                  std::nullopt);
    // Both enrolled and source are missing here, but only enrolled, the earlier of the two, is
    // reported.
    expect_refused<ServiceStatus>(
        R"({"agent_version":"0.4.3","cloud_url":"u","cloud_reachable":false,"buffer_depth":0,)"
        R"("tick_interval_s":30})",
        "missing field `enrolled`");
    // enrolled appears in the required keys and again here.
    expect_refused<ServiceStatus>("{" + required + R"(,"enrolled":true})",
                                  "duplicate field `enrolled`");
    // The error from a nested object carries no path prefix.
    expect_refused<ServiceStatus>("{" + required + R"(,"shutdown":{}})", "missing field `enabled`");
}

TEST(WireSnapshotPayload, DevicesRequiredEmptyListWritten) {
    // An empty device list is still written, as [].
    EXPECT_EQ(json::encode(SnapshotPayload{}).value(), R"({"devices":[]})");
    // The unknown key "more" is skipped.
    EXPECT_EQ(read_ok<SnapshotPayload>(R"({"devices":[],"more":1})"), SnapshotPayload{});
    // devices is required, and null is refused for it.
    expect_refused<SnapshotPayload>("{}", "missing field `devices`");
    expect_refused<SnapshotPayload>(R"({"devices":null})", std::nullopt);
}

TEST(WirePush, EveryVariantIsWrittenFlatOrNestedAndReadsBack) {
    DeviceState st;
    st.ts = 7;
    // The fields are positional: episode, phase, cause, device_uid, deadline_ts and can_defer.
    // Counting and LowBattery are written as 1 and 1.
    shutdown::ShutdownNotice notice{1,
                                    shutdown::ShutdownPhase::Counting,
                                    shutdown::ShutdownCause::LowBattery,
                                    "ups-1",
                                    1700000060,
                                    true};
    struct Case {
        Push push;
        std::string json;
    };
    // A sample nests the device state under "state". An event and a shutdown notice have their
    // fields flattened beside the "t" tag, which is written first.
    const std::vector<Case> cases = {
        {Sample{"ups-1", st}, R"({"t":"sample","device_uid":"ups-1","state":)" +
                                  std::string(kEmptyState).replace(6, 1, "7") + "}"},
        {Event{"ups-1", 3, 3, -2},
         R"({"t":"event","device_uid":"ups-1","event_type":3,"severity":3,"ts":-2})"},
        {notice, R"({"t":"shutdown","episode":1,"phase":1,"cause":1,"device_uid":"ups-1",)"
                 R"("deadline_ts":1700000060,"can_defer":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(json::encode(c.push).value(), c.json);
        EXPECT_EQ(read_ok<Push>(c.json), c.push);
    }
    // "t" anywhere, unknown keys beside it skipped.
    EXPECT_EQ(
        read_ok<Push>(
            R"({"ts":-2,"zz":null,"severity":3,"event_type":3,"device_uid":"ups-1","t":"event"})"),
        (Push{Event{"ups-1", 3, 3, -2}}));
}

TEST(WirePush, ReaderRefusals) {
    // The message for an unknown tag lists the four accepted tags in order.
    expect_refused<Push>(R"({"t":"alarm"})",
                         "unknown variant `alarm`, expected one of `sample`, `event`, "
                         "`service_status`, `shutdown`");
    expect_refused<Push>(R"({"device_uid":"u"})", "missing field `t`");
    // A repeated tag is refused before any variant fields are read.
    expect_refused<Push>(R"({"t":"event","t":"event"})", "duplicate field `t`");
    // Once the variant is known, its own missing fields are reported.
    expect_refused<Push>(R"({"t":"event","device_uid":"u","event_type":1,"severity":1})",
                         "missing field `ts`");
    // event_type 256 is out of range. Below, a fractional severity, a null state, a numeric tag
    // and a non-object input are all refused.
    expect_refused<Push>(R"({"t":"event","device_uid":"u","event_type":256,"severity":1,"ts":0})",
                         std::nullopt);
    expect_refused<Push>(R"({"t":"event","device_uid":"u","event_type":1,"severity":2.5,"ts":0})",
                         std::nullopt);
    expect_refused<Push>(R"({"t":"sample","device_uid":"u","state":null})", std::nullopt);
    expect_refused<Push>(R"({"t":7})", std::nullopt);
    expect_refused<Push>(R"("sample")", std::nullopt);
}

TEST(WireShutdownNotice, WriterAndReader) {
    const shutdown::ShutdownNotice counting{
        12,   shutdown::ShutdownPhase::Counting, shutdown::ShutdownCause::TimeCap, "ups-1", 99,
        false};
    // phase and cause are written as numbers, here Counting as 1 and TimeCap as 2.
    EXPECT_EQ(
        json::encode(counting).value(),
        R"({"episode":12,"phase":1,"cause":2,"device_uid":"ups-1","deadline_ts":99,"can_defer":false})");
    // The debug form shows the enumerator names, not the numbers.
    EXPECT_EQ(
        json::debug(counting),
        R"(ShutdownNotice { episode: 12, phase: Counting, cause: TimeCap, device_uid: "ups-1", )"
        R"(deadline_ts: 99, can_defer: false })");

    // Builds a notice whose phase and cause are spliced in as raw JSON text.
    auto with = [](const std::string& phase, const std::string& cause) {
        return R"({"episode":1,"phase":)" + phase + R"(,"cause":)" + cause +
               R"(,"device_uid":"u","deadline_ts":0,"can_defer":true})";
    };
    // Phase 5 reads as Expired.
    EXPECT_EQ(read_ok<shutdown::ShutdownNotice>(with("5", "1")).phase,
              shutdown::ShutdownPhase::Expired);
    // 6, 0 and 255 are read as numbers but match no phase, so the error names the number.
    for (const char* n : {"6", "0", "255"}) {
        expect_refused<shutdown::ShutdownNotice>(with(n, "1"),
                                                 std::string("unknown ShutdownPhase: ") + n);
    }
    // These inputs fail while the number is being read, before any phase lookup, so the error must
    // not be the unknown-phase one.
    for (const char* n : {"256", "-1", "1.0", "null"}) {
        SCOPED_TRACE(n);
        auto read = json::decode<shutdown::ShutdownNotice>(with(n, "1"));
        ASSERT_FALSE(read.has_value());
        EXPECT_FALSE(read.error().message.starts_with("unknown ShutdownPhase"))
            << read.error().message;
    }
    // Causes 3 and 0 match no cause.
    expect_refused<shutdown::ShutdownNotice>(with("1", "3"), "unknown ShutdownCause: 3");
    expect_refused<shutdown::ShutdownNotice>(with("1", "0"), "unknown ShutdownCause: 0");
    expect_refused<shutdown::ShutdownNotice>(
        R"({"episode":1,"phase":1,"cause":1,"device_uid":"u","deadline_ts":0})",
        "missing field `can_defer`");
    expect_refused<shutdown::ShutdownNotice>(
        R"({"episode":1,"episode":1,"phase":1,"cause":1,"device_uid":"u","deadline_ts":0,"can_defer":true})",
        "duplicate field `episode`");
    // A notice must be a JSON object, so an array is refused.
    expect_refused<shutdown::ShutdownNotice>("[]", std::nullopt);
}

TEST(WireShutdownStatus, WriterAndReader) {
    // By default enabled is false and mains_device_id is null.
    EXPECT_EQ(json::encode(shutdown::ShutdownStatus{}).value(),
              R"({"enabled":false,"mains_device_id":null})");
    // The unknown key x is skipped, and mains_device_id may be omitted.
    EXPECT_EQ(read_ok<shutdown::ShutdownStatus>(R"({"enabled":true,"x":1})"),
              (shutdown::ShutdownStatus{true, std::nullopt}));
    // In the debug form an optional shows as Some("…") or None.
    EXPECT_EQ(json::debug(shutdown::ShutdownStatus{true, "ups-1"}),
              R"(ShutdownStatus { enabled: true, mains_device_id: Some("ups-1") })");
    expect_refused<shutdown::ShutdownStatus>(R"({"mains_device_id":"u"})",
                                             "missing field `enabled`");
    expect_refused<shutdown::ShutdownStatus>(R"({"enabled":true,"enabled":true})",
                                             "duplicate field `enabled`");
    expect_refused<shutdown::ShutdownStatus>("true", std::nullopt);
}

TEST(WireBrand, ReadWriteAndGenericValue) {
    using branding::Brand;
    struct Case {
        std::string in;
        Brand expected;
        std::string out;
    };
    // The cases, in order: an empty object gives both fields as none. An empty accent colour stays
    // "" and does not become null. Unknown keys such as logo are skipped. Escaped quotes and
    // non-ASCII text survive. Output always lists product_name before accent_color, whatever the
    // input order.
    const std::vector<Case> cases = {
        {"{}", Brand{}, R"({"product_name":null,"accent_color":null})"},
        {R"({"product_name":"X"})", Brand{"X", std::nullopt},
         R"({"product_name":"X","accent_color":null})"},
        {R"({"product_name":null,"accent_color":""})", Brand{std::nullopt, ""},
         R"({"product_name":null,"accent_color":""})"},
        {R"({"accent_color":"#ff0000","logo":[1,2],"product_name":"Ünï \"q\""})",
         Brand{"Ünï \"q\"", "#ff0000"}, R"({"product_name":"Ünï \"q\"","accent_color":"#ff0000"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const Brand b = read_ok<Brand>(c.in);
        EXPECT_EQ(b, c.expected);
        EXPECT_EQ(json::encode(b).value(), c.out);
    }
    // The refusals cover wrong field types, a repeated key, null, and a bare string in place of an
    // object.
    expect_refused<Brand>(R"({"accent_color":5})", std::nullopt);
    expect_refused<Brand>(R"({"product_name":true})", std::nullopt);
    expect_refused<Brand>(R"({"product_name":"a","product_name":"a"})",
                          "duplicate field `product_name`");
    expect_refused<Brand>("null", std::nullopt);
    expect_refused<Brand>(R"("Acme")", std::nullopt);

    // The generic value is an ordinary object: written out, its keys sort by name.
    const json::Value v = json::to_value(Brand{"X", std::nullopt}).value();
    EXPECT_EQ(json::write_compact(v), R"({"accent_color":null,"product_name":"X"})");
    EXPECT_EQ(json::from_value<Brand>(v).value(), (Brand{"X", std::nullopt}));

    // Optional brand: null is none, an object is read.
    EXPECT_EQ(json::decode<std::optional<Brand>>("null").value(), std::nullopt);
    // "{}" gives a present default Brand, not none.
    EXPECT_EQ(json::decode<std::optional<Brand>>("{}").value(), std::optional<Brand>(Brand{}));

    EXPECT_EQ(json::debug(Brand{"X", std::nullopt}),
              R"(Brand { product_name: Some("X"), accent_color: None })");
}

}  // namespace
}  // namespace ambrix_ipc
