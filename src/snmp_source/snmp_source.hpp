#pragma once

// The SNMP source: one UPS per configured SNMP v2c target, identified from the
// system group and the UPS-MIB (RFC 1628) and read from its status objects,
// alarm table and measurements. Every identification and every snapshot uses
// a client and UDP socket of its own, on the source's own blocking threads,
// so all targets are read at once and a silent one delays no other.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "snmp_source/client.hpp"
#include "source/source.hpp"

namespace boost::asio {
class thread_pool;
}

namespace ambrix_agent::snmp_source {

// The OIDs read (system group and UPS-MIB).
namespace oids {
inline constexpr std::string_view sysDescr = "1.3.6.1.2.1.1.1.0";
inline constexpr std::string_view sysObjectID = "1.3.6.1.2.1.1.2.0";
inline constexpr std::string_view sysName = "1.3.6.1.2.1.1.5.0";
inline constexpr std::string_view upsIdentManufacturer = "1.3.6.1.2.1.33.1.1.1.0";
inline constexpr std::string_view upsIdentModel = "1.3.6.1.2.1.33.1.1.2.0";
inline constexpr std::string_view upsOutputSource = "1.3.6.1.2.1.33.1.4.1.0";
inline constexpr std::string_view upsBatteryStatus = "1.3.6.1.2.1.33.1.2.1.0";
inline constexpr std::string_view upsAlarmDescr = "1.3.6.1.2.1.33.1.6.2.1.2";
inline constexpr std::string_view upsOutputPercentLoad = "1.3.6.1.2.1.33.1.4.4.1.5.1";
inline constexpr std::string_view upsEstimatedChargeRemaining = "1.3.6.1.2.1.33.1.2.4.0";
inline constexpr std::string_view upsEstimatedMinutesRemaining = "1.3.6.1.2.1.33.1.2.3.0";
inline constexpr std::string_view upsBatteryVoltage = "1.3.6.1.2.1.33.1.2.5.0";
inline constexpr std::string_view upsBatteryTemperature = "1.3.6.1.2.1.33.1.2.7.0";
inline constexpr std::string_view upsInputVoltage = "1.3.6.1.2.1.33.1.3.3.1.3.1";
inline constexpr std::string_view upsInputFrequency = "1.3.6.1.2.1.33.1.3.3.1.2.1";
inline constexpr std::string_view upsOutputVoltage = "1.3.6.1.2.1.33.1.4.4.1.2.1";
inline constexpr std::string_view upsOutputFrequency = "1.3.6.1.2.1.33.1.4.2.0";
}  // namespace oids

// One usable target, resolved once when the source is built.
struct ResolvedTarget {
    std::string host;  // as configured
    std::string community;
    SocketAddr addr;
    std::uint16_t port = 161;
};

struct DeviceCache {
    std::vector<model::DeviceDecl> devices;
    std::optional<std::chrono::steady_clock::time_point> refreshed_at;
    std::unordered_map<std::string, std::size_t> index;  // device uid -> target position
};

struct SnmpTimings {
    std::chrono::seconds cache_ttl{300};  // how long an identification stays valid
    std::function<std::chrono::steady_clock::time_point()> now;  // default: steady_clock
};

class SnmpSource final : public source::Source {
  public:
    // Resolves the targets on the calling thread (it may block on the
    // resolver); v3 and unresolvable targets are skipped with a warning. A
    // target without a community gets the section's default community.
    static std::shared_ptr<SnmpSource> with_params(const config::SnmpConfig& snmp,
                                                   std::chrono::milliseconds request_timeout,
                                                   unsigned retries, SnmpTimings timings = {});
    ~SnmpSource() override;

    // The identified targets, from the first identification on. Reused for cache_ttl; after
    // that the list is answered as it stands while the targets are identified again in the
    // background, each on its own lane, and the next call gets the new list. A target has at
    // most one identification running: callers that come meanwhile share it, and a caller that
    // stops waiting leaves it running for the next one.
    boost::asio::awaitable<std::vector<model::DeviceDecl>> devices() const override;
    // Needs a uid of the last identification; never identifies by itself.
    boost::asio::awaitable<std::optional<source::Snapshot>> snapshot(
        std::string device_uid) const override;

    const std::vector<ResolvedTarget>& targets() const { return targets_; }

    struct Private;
    SnmpSource(std::vector<ResolvedTarget> targets, std::chrono::milliseconds timeout,
               unsigned retries, SnmpTimings timings);

  private:
    std::vector<ResolvedTarget> targets_;
    std::chrono::milliseconds timeout_;
    unsigned retries_;
    SnmpTimings timings_;
    // Writes one identification of every target into the cache; yields the list.
    std::vector<model::DeviceDecl> store(
        std::vector<std::optional<model::DeviceDecl>> results) const;
    using Identified = std::function<void(const std::optional<model::DeviceDecl>&)>;
    // Calls `done` on the target's lane with the outcome of its running identification, or of
    // one started now.
    void identify_target(std::size_t i, Identified done) const;
    // Identifies every target that way, stores the list once all have ended and hands it on.
    void identify_all(std::function<void(std::vector<model::DeviceDecl>)> then) const;

    mutable std::mutex cache_mutex_;
    mutable DeviceCache cache_;
    mutable bool refreshing_ = false;   // a background identification runs (cache_mutex_)
    std::shared_ptr<Private> private_;  // the blocking threads and the stop flag
};

// ---------------------------------------------------------------- pieces

// An OctetString as text: invalid UTF-8 replaced, white space trimmed;
// every other kind gives none.
std::optional<std::string> value_as_string(const Value& v);
// Integer sign-extended; Counter32, Unsigned32, TimeTicks unsigned; Counter64
// as its bit pattern; every other kind gives none.
std::optional<std::int64_t> value_as_int(const Value& v);

// The device uid and identity method: sysname (5), sysoid@host (3) or
// host:port (6).
std::pair<std::string, std::uint8_t> device_identity(const ResolvedTarget& target,
                                                     const std::optional<std::string>& sysname,
                                                     const std::optional<std::string>& sysoid);

// The well-known alarm numbers (upsWellKnownAlarms.N) among the rows of the
// alarm table's description column.
std::vector<std::uint32_t> well_known_alarms(const std::vector<std::pair<Oid, Value>>& rows);

// The status flag word from upsOutputSource, upsBatteryStatus and the alarms.
std::uint32_t status_flags(std::optional<std::int64_t> output_source,
                           std::optional<std::int64_t> battery_status,
                           const std::vector<std::uint32_t>& alarms);

}  // namespace ambrix_agent::snmp_source
