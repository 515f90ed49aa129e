// Placeholder until the SNMP source lands: it reads nothing.

#include "source/factories.hpp"
#include "source/source.hpp"

namespace ambrix_agent::source::detail {

std::shared_ptr<Source> make_snmp_source(const config::SnmpConfig&, std::chrono::milliseconds,
                                         unsigned) {
    return std::make_shared<UnavailableSource>("the SNMP source is not built into this agent yet");
}

}  // namespace ambrix_agent::source::detail
