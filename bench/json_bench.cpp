// Parse and encode costs of the JSON core on a device snapshot answer, the
// kind of line the local endpoint sends most.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "ambrix_core/json/json.hpp"

namespace json = ambrix_core::json;

namespace {

// Mirrors the device state. json_type names the record and ties each JSON key to a member, and
// both encode and decode follow that mapping.
struct State {
    std::int64_t ts = 0;
    std::uint32_t status_flags = 0;
    std::optional<double> load_pct;
    std::optional<double> battery_charge;
    std::optional<std::uint32_t> battery_runtime_s;
    std::optional<double> input_voltage;
    std::optional<double> output_voltage;
    static constexpr auto json_type() {
        return json::record<State>("DeviceState", json::field("ts", &State::ts),
                                   json::field("status_flags", &State::status_flags),
                                   json::field("load_pct", &State::load_pct),
                                   json::field("battery_charge", &State::battery_charge),
                                   json::field("battery_runtime_s", &State::battery_runtime_s),
                                   json::field("input_voltage", &State::input_voltage),
                                   json::field("output_voltage", &State::output_voltage));
    }
};

// One device as the local endpoint describes it; the nested state is optional.
struct View {
    std::string device_uid;
    std::optional<std::string> vendor;
    std::optional<std::string> model;
    std::uint8_t source = 1;
    std::vector<std::string> capabilities;
    std::optional<State> state;
    static constexpr auto json_type() {
        return json::record<View>("DeviceView", json::field("device_uid", &View::device_uid),
                                  json::field("vendor", &View::vendor),
                                  json::field("model", &View::model),
                                  json::field("source", &View::source),
                                  json::field("capabilities", &View::capabilities).or_default(),
                                  json::field("state", &View::state));
    }
};

// The top-level answer: the list of devices.
struct Snapshot {
    std::vector<View> devices;
    static constexpr auto json_type() {
        return json::record<Snapshot>("SnapshotPayload",
                                      json::field("devices", &Snapshot::devices));
    }
};

// Builds eight devices that are identical apart from the uid's last digit (…0 through …7). Each
// has a state and three capabilities.
Snapshot sample() {
    Snapshot s;
    for (int i = 0; i < 8; ++i) {
        View v;
        v.device_uid = "usb:serial:AS1234567" + std::to_string(i);
        v.vendor = "American Power Conversion";
        v.model = "Back-UPS RS 900G";
        v.capabilities = {"beeper_enable", "beeper_disable", "test_battery_quick"};
        // Aggregate order: ts, status_flags, load_pct, battery_charge, battery_runtime_s,
        // input_voltage, output_voltage.
        v.state = State{1735732805, 0x11, 23.5, 100.0, 2710, 229.8, 230.1};
        s.devices.push_back(std::move(v));
    }
    return s;
}

void BM_ParseGeneric(benchmark::State& st) {
    // The text is encoded once, outside the loop, so only parsing is timed. Bytes processed are
    // iterations × text size.
    const std::string text = *json::encode(sample());
    for (auto _ : st) benchmark::DoNotOptimize(json::parse(text));
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_ParseGeneric);

void BM_WriteGenericCompact(benchmark::State& st) {
    // The value is built once by encoding and reparsing, so the loop times writing alone.
    const json::Value value = *json::parse(*json::encode(sample()));
    for (auto _ : st) benchmark::DoNotOptimize(json::write_compact(value));
}
BENCHMARK(BM_WriteGenericCompact);

void BM_DecodeTyped(benchmark::State& st) {
    const std::string text = *json::encode(sample());
    // Typed decoding of the same text, so it compares directly with BM_ParseGeneric.
    for (auto _ : st) benchmark::DoNotOptimize(json::decode<Snapshot>(text));
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_DecodeTyped);

void BM_EncodeTyped(benchmark::State& st) {
    const Snapshot s = sample();
    for (auto _ : st) benchmark::DoNotOptimize(json::encode(s));
}
BENCHMARK(BM_EncodeTyped);

void BM_FormatFloat(benchmark::State& st) {
    // v rises by 0.1 each iteration (229.8, 229.9, 230.0, …), so the formatter does not see one
    // value over and over.
    double v = 229.8;
    for (auto _ : st) {
        benchmark::DoNotOptimize(json::format_float(v));
        v += 0.1;
    }
}
BENCHMARK(BM_FormatFloat);

}  // namespace
