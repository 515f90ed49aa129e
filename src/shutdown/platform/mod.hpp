#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "shutdown/halt.hpp"

namespace ambrix_agent::shutdown::platform {

// Marks this process as the ambrix-agent service, the only kind of process that may
// power the host off. Set once by the program entry for `service run`; never cleared.
void arm();

// Powers the host off through systemd, but only in an armed process.
class RealHalt final : public halt::Halt {
  public:
    std::expected<void, std::string> power_off(std::string_view reason) override;
};

std::shared_ptr<halt::Halt> real_halt();

}  // namespace ambrix_agent::shutdown::platform
