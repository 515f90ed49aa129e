#pragma once

// The SNMP target probe: does a target answer, accept the community, and
// carry the UPS-MIB? A handful of v2c GETs on a client of its own, classified
// into an SnmpProbeResult. Independent of the running SNMP source.
//
//   auto result = co_await snmp_probe::probe_with_params(
//       target, cfg.snmp.resolved_default_community(), snmp_probe::kEndpointRequestTimeout,
//       snmp_probe::kEndpointOuterDeadline, pool);
//   std::cout << result.user_message(target.host, target.port);

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ambrix_ipc/config.hpp"
#include "config/config.hpp"
#include "snmp_source/client.hpp"

namespace boost::asio {
class thread_pool;
}

namespace ambrix_agent::snmp_probe {

using ambrix_ipc::config::ProbeOutcome;
using ambrix_ipc::config::SnmpProbeResult;
using snmp_source::SocketAddr;

// The limits the local endpoint probes with.
inline constexpr std::chrono::milliseconds kEndpointRequestTimeout{1000};
inline constexpr std::chrono::milliseconds kEndpointOuterDeadline{8000};

// The outcome of one GET.
enum class Got { Value, Absent, Unspecified, Failed };

struct ProbeTimings {
    std::chrono::milliseconds resolve_limit{2000};  // wait for the system resolver
    // The lookup; default SocketAddr::resolve. Runs on a thread of its own.
    std::function<std::optional<SocketAddr>(const std::string& host, std::uint16_t port)> resolver;
};

// VersionUnsupported for a v3 target at once; otherwise probe_v2c under the
// outer deadline (NoResponse, with a warning, when it passes). Never fails.
// A target without a community is probed with `default_community`.
boost::asio::awaitable<SnmpProbeResult> probe_with_params(config::SnmpTarget target,
                                                          std::string default_community,
                                                          std::chrono::milliseconds request_timeout,
                                                          std::chrono::milliseconds outer_deadline,
                                                          boost::asio::thread_pool& pool,
                                                          ProbeTimings timings = {});

// The probe itself: address, client (no retry), then the GETs in order.
boost::asio::awaitable<SnmpProbeResult> probe_v2c(config::SnmpTarget target,
                                                  std::string default_community,
                                                  std::chrono::milliseconds request_timeout,
                                                  boost::asio::thread_pool& pool,
                                                  ProbeTimings timings = {});

// The first address of host and port, looked up on a thread of its own (not
// on `pool`); none after the time limit (a lookup still running is left to
// finish, its answer dropped), and none at once while 16 look-ups run.
boost::asio::awaitable<std::optional<SocketAddr>> resolve(std::string host, std::uint16_t port,
                                                          boost::asio::thread_pool& pool,
                                                          ProbeTimings timings = {});

}  // namespace ambrix_agent::snmp_probe
