#pragma once

// The constructors from_config calls for the two real sources, kept out of
// source.hpp so its users do not see the USB and SNMP machinery.

#include <chrono>
#include <memory>

#include "config/config.hpp"

namespace ambrix_agent::source {
class Source;
}

namespace ambrix_agent::source::detail {

std::shared_ptr<Source> make_usb_source();
std::shared_ptr<Source> make_snmp_source(const config::SnmpConfig& snmp,
                                         std::chrono::milliseconds request_timeout,
                                         unsigned retries);

}  // namespace ambrix_agent::source::detail
