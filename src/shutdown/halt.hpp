#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shutdown/decision.hpp"

namespace ambrix_agent::shutdown::halt {

using decide::Cause;

// How an episode step ended; the numbers are those the cloud event carries.
enum class ShutdownOutcome : std::uint8_t {
    Expired = 1,
    Deferred = 2,
    Ignored = 3,
    Cancelled = 4,
};

// "Expired" / "Deferred" / "Ignored" / "Cancelled".
std::string_view debug_name(ShutdownOutcome outcome);

// The record of how an episode step ended.
struct ShutdownEvent {
    std::string device_uid;
    // The halt's refusal text; only on the second record of a refused power-off.
    std::optional<std::string> error;
    std::uint64_t episode = 0;
    Cause cause = Cause::TimeCap;
    ShutdownOutcome outcome = ShutdownOutcome::Expired;

    bool operator==(const ShutdownEvent&) const = default;
};

// Powers the host off. Implementations are shared between threads; power_off may
// block for several seconds.
class Halt {
  public:
    virtual ~Halt() = default;
    // Success, or the reason the power-off was refused or failed.
    virtual std::expected<void, std::string> power_off(std::string_view reason) = 0;
};

// Records an episode's outcome. Failures stay inside the recorder.
class ShutdownRecorder {
  public:
    virtual ~ShutdownRecorder() = default;
    virtual void record(const ShutdownEvent& event) = 0;
};

// For runs that have nowhere to store outcomes.
class DiscardingRecorder final : public ShutdownRecorder {
  public:
    void record(const ShutdownEvent&) override {}
};

}  // namespace ambrix_agent::shutdown::halt
