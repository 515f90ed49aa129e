#pragma once

// Telemetry sources: the Source interface, one reading (Snapshot) with its
// status flag bits and metrics, the factory that builds the configured source,
// and the two simple sources (unavailable, mock).
//
//   std::shared_ptr<source::Source> src = source::from_config(cfg, config_path);
//   for (auto& decl : co_await src->devices())
//       if (auto snap = co_await src->snapshot(decl.device_uid))
//           item.metrics = snap->to_metrics();
//
// Every Source is shared and safe to call from several tasks and threads at
// once. Sources report no errors: no devices, or no snapshot.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ambrix_core/json/value.hpp"
#include "command/executor.hpp"
#include "config/config.hpp"
#include "model/model.hpp"

namespace ambrix_agent::source {

namespace json = ambrix_core::json;

// Bits of Snapshot::status_flags; bits 10 to 31 are always 0.
namespace status {
inline constexpr std::uint32_t OL = 0x1;        // on line: mains present
inline constexpr std::uint32_t OB = 0x2;        // on battery
inline constexpr std::uint32_t LB = 0x4;        // low battery
inline constexpr std::uint32_t RB = 0x8;        // replace battery
inline constexpr std::uint32_t CHRG = 0x10;     // charging
inline constexpr std::uint32_t DISCHRG = 0x20;  // discharging
inline constexpr std::uint32_t OVER = 0x40;     // overload
inline constexpr std::uint32_t BYPASS = 0x80;   // on bypass
inline constexpr std::uint32_t OFF = 0x100;     // output off
inline constexpr std::uint32_t ALARM = 0x200;   // an alarm is active
}  // namespace status

// One reading of one device. Absent measurements were not reported.
struct Snapshot {
    std::optional<double> load_pct;          // percent of rated load
    std::optional<double> battery_charge;    // percent
    std::optional<double> battery_voltage;   // volts
    std::optional<double> input_voltage;     // volts
    std::optional<double> output_voltage;    // volts
    std::optional<double> input_frequency;   // hertz
    std::optional<double> output_frequency;  // hertz
    std::optional<double> temperature;       // degrees Celsius
    std::optional<std::string> status_raw;
    std::optional<std::uint32_t> battery_runtime_s;
    std::map<std::string, json::Value> extra;  // further device variables
    std::uint32_t status_flags = 0;

    friend bool operator==(const Snapshot&, const Snapshot&) = default;

    // "status_flags" always; "status_raw" and the present measurements under
    // their field names (non-finite floats as null); then the extras, which
    // replace a measurement of the same name.
    model::Metrics to_metrics() const;
};

class Source {
  public:
    virtual ~Source() = default;

    // The devices declared at this moment; empty when none can be listed.
    virtual boost::asio::awaitable<std::vector<model::DeviceDecl>> devices() const = 0;
    // A reading of one device, or none (a uid not served, a device that
    // cannot be read now).
    virtual boost::asio::awaitable<std::optional<Snapshot>> snapshot(
        std::string device_uid) const = 0;
    // A new executor for UPS commands, owned by the caller; none by default.
    virtual std::unique_ptr<command::CommandExecutor> command_executor() const { return nullptr; }
    // Why the source produces no data; none by default.
    virtual std::optional<std::string_view> unavailable() const { return std::nullopt; }
};

// Builds the configured source (a new one on every call) and logs which one.
// Never fails; a configuration without a source gives an UnavailableSource.
std::shared_ptr<Source> from_config(const config::AgentConfig& cfg,
                                    const std::filesystem::path& config_path);

// Why nothing is read, when the configuration's source is unset.
std::optional<std::string> unavailable_reason(const config::AgentConfig& cfg,
                                              const std::filesystem::path& config_path);

// No devices, no snapshots; says why.
class UnavailableSource final : public Source {
  public:
    explicit UnavailableSource(std::string reason) : reason_(std::move(reason)) {}

    boost::asio::awaitable<std::vector<model::DeviceDecl>> devices() const override;
    boost::asio::awaitable<std::optional<Snapshot>> snapshot(std::string device_uid) const override;
    std::optional<std::string_view> unavailable() const override { return reason_; }

  private:
    std::string reason_;
};

// A fixed demonstration source: "mock-online" on mains, "mock-onbattery" on
// battery.
class MockSource final : public Source {
  public:
    boost::asio::awaitable<std::vector<model::DeviceDecl>> devices() const override;
    boost::asio::awaitable<std::optional<Snapshot>> snapshot(std::string device_uid) const override;
    std::unique_ptr<command::CommandExecutor> command_executor() const override;
};

// Offers "beeper.enable"; accepts every command and every write.
class MockExecutor final : public command::CommandExecutor {
  public:
    boost::asio::awaitable<std::vector<std::string>> supported_instcmds() override;
    boost::asio::awaitable<std::expected<void, std::string>> execute(std::string name) override;
    boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> set_var(
        std::string name, std::string value) override;
};

}  // namespace ambrix_agent::source
