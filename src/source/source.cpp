/*
 * Builds the telemetry source the configuration names and implements the two sources that need no
 * hardware. from_config switches on cfg.source, logs the choice, and hands USB and SNMP
 * construction to the detail factories. An Unset source falls through to an UnavailableSource that
 * carries the text unavailable_reason builds. Snapshot::to_metrics flattens one reading into a
 * metrics map, writing non-finite floats as null and the extras last. MockSource serves two fixed
 * uids, and its executor accepts every command and every write.
 */
#include "source/source.hpp"

#include <cmath>
#include <utility>

#include "ambrix_core/log.hpp"
#include "ambrix_core/text.hpp"
#include "source/factories.hpp"

namespace ambrix_agent::source {

namespace log = ambrix_core::log;

namespace {

// Every log call in this file uses this target; the factory test checks logged events against
// exactly this text.
constexpr std::string_view kLogTarget = "ambrix_agent::source";

// The request limits the SNMP source is built with.
constexpr std::chrono::seconds kSnmpRequestTimeout{2};
constexpr unsigned kSnmpRetries = 1;

// JSON has no literal for NaN or infinity, so those values become null while finite ones pass
// through: NaN gives null, 12.5 gives 12.5.
json::Value number(double v) {
    if (!std::isfinite(v)) return json::Value(nullptr);
    return json::Value(v);
}

}  // namespace

// status_flags is inserted first, then each present optional field, then every extra.
// insert_or_assign lets a later key replace an earlier one, so an extra named "battery_charge"
// overrides the field: the test's 90.0 becomes "from driver".
model::Metrics Snapshot::to_metrics() const {
    model::Metrics m;
    m.insert_or_assign("status_flags", json::Value(status_flags));
    if (status_raw) m.insert_or_assign("status_raw", json::Value(*status_raw));
    // Absent fields add no key at all, so null appears only for a field that is present but
    // non-finite.
    auto put = [&m](const char* key, const std::optional<double>& v) {
        if (v) m.insert_or_assign(key, number(*v));
    };
    put("load_pct", load_pct);
    put("battery_charge", battery_charge);
    // The runtime is an integer and does not go through number(), so it stays an integer JSON
    // value; 4294967295 is written without a decimal point.
    if (battery_runtime_s) m.insert_or_assign("battery_runtime_s", json::Value(*battery_runtime_s));
    put("battery_voltage", battery_voltage);
    put("input_voltage", input_voltage);
    put("output_voltage", output_voltage);
    put("input_frequency", input_frequency);
    put("output_frequency", output_frequency);
    put("temperature", temperature);
    for (const auto& [key, value] : extra) m.insert_or_assign(key, value);
    return m;
}

std::optional<std::string> unavailable_reason(const config::AgentConfig& cfg,
                                              const std::filesystem::path& config_path) {
    // Only Unset gets a reason; Mock, Usb and Snmp all return nullopt.
    if (cfg.source != config::SourceKind::Unset) return std::nullopt;
    return "The configuration does not say which UPS to read: the agent produces no "
           "measurements. Set \"source\" (usb or snmp) in " +
           ambrix_core::text::utf8_lossy(config_path.native()) + ".";
}

std::shared_ptr<Source> from_config(const config::AgentConfig& cfg,
                                    const std::filesystem::path& config_path) {
    // There is no default case. Each kind except Unset returns from its case; Unset breaks out to
    // the fallback below.
    switch (cfg.source) {
        case config::SourceKind::Mock:
            log::info(kLogTarget, "source = mock");
            return std::make_shared<MockSource>();
        case config::SourceKind::Usb:
            log::info(kLogTarget, "source = usb (HID/libusb)");
            return detail::make_usb_source();
        case config::SourceKind::Snmp:
            log::info(kLogTarget, "source = snmp (RFC-1628)",
                      {{"targets", cfg.snmp.targets.size()}});
            // The timeout and retry count come from the constants above, not from the
            // configuration.
            return detail::make_snmp_source(cfg.snmp, kSnmpRequestTimeout, kSnmpRetries);
        case config::SourceKind::Unset:
            break;
    }
    // Reached after Unset, for which unavailable_reason always returns a value. The reason is
    // logged first and only then moved into the source.
    std::string reason = *unavailable_reason(cfg, config_path);
    log::error(kLogTarget, "no telemetry source", {{"source", "unset"}, {"reason", reason}});
    return std::make_shared<UnavailableSource>(std::move(reason));
}

// ---------------------------------------------------------------- unavailable

boost::asio::awaitable<std::vector<model::DeviceDecl>> UnavailableSource::devices() const {
    // Reporting no devices is the only signal; the reason is exposed through unavailable().
    co_return std::vector<model::DeviceDecl>{};
}

boost::asio::awaitable<std::optional<Snapshot>> UnavailableSource::snapshot(std::string) const {
    co_return std::nullopt;
}

// ---------------------------------------------------------------- mock

namespace {

constexpr std::string_view kMockOnline = "mock-online";
constexpr std::string_view kMockOnBattery = "mock-onbattery";

// Both mock devices share these fields: the usb source kind, identity method 1, the vendor and the
// "beeper_enable" capability token.
model::DeviceDecl mock_decl(std::string_view uid, std::string_view model) {
    model::DeviceDecl d;
    d.device_uid = std::string(uid);
    d.source = model::device_source::usb;
    d.identity_method = 1;
    d.vendor = "MockCorp";
    d.model = std::string(model);
    d.capabilities = std::vector<std::string>{"beeper_enable"};
    return d;
}

}  // namespace

boost::asio::awaitable<std::vector<model::DeviceDecl>> MockSource::devices() const {
    std::vector<model::DeviceDecl> list;
    list.push_back(mock_decl(kMockOnline, "Mock Online UPS"));
    // Only the online device gets metric_caps. The on-battery one leaves it unset, so the encoded
    // body omits the key for that device.
    list.back().metric_caps =
        std::map<std::string, model::MetricCap>{{"output.realpower", {false, "number"}}};
    list.push_back(mock_decl(kMockOnBattery, "Mock OnBattery UPS"));
    co_return list;
}

boost::asio::awaitable<std::optional<Snapshot>> MockSource::snapshot(std::string device_uid) const {
    Snapshot s;
    // The uid is compared byte for byte, so a different case, a trailing space or a prefix all
    // miss and fall through to nullopt.
    if (device_uid == kMockOnline) {
        s.load_pct = 38.0;
        s.battery_charge = 100.0;
        s.input_voltage = 230.0;
        s.status_flags = status::OL;
        s.extra.emplace("output.realpower", json::Value(42.0));
        co_return s;
    }
    if (device_uid == kMockOnBattery) {
        s.load_pct = 61.0;
        s.battery_charge = 44.0;
        // Zero input volts goes with the OB flag, which models lost mains.
        s.input_voltage = 0.0;
        s.battery_runtime_s = 720;
        s.status_flags = status::OB;
        co_return s;
    }
    co_return std::nullopt;
}

std::unique_ptr<command::CommandExecutor> MockSource::command_executor() const {
    return std::make_unique<MockExecutor>();
}

boost::asio::awaitable<std::vector<std::string>> MockExecutor::supported_instcmds() {
    co_return std::vector<std::string>{"beeper.enable"};
}

// The command name is ignored, and every call succeeds.
boost::asio::awaitable<std::expected<void, std::string>> MockExecutor::execute(std::string) {
    co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>>
MockExecutor::set_var(std::string, std::string value) {
    // The written value is echoed back as if it had been read again from a device.
    co_return std::optional<std::string>(std::move(value));
}

}  // namespace ambrix_agent::source
