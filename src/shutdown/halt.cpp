/*
 * Maps each shutdown outcome to its enumerator's name for logs and test output.
 */
#include "shutdown/halt.hpp"

namespace ambrix_agent::shutdown::halt {

std::string_view debug_name(ShutdownOutcome outcome) {
    switch (outcome) {
        case ShutdownOutcome::Expired:
            return "Expired";
        case ShutdownOutcome::Deferred:
            return "Deferred";
        case ShutdownOutcome::Ignored:
            return "Ignored";
        case ShutdownOutcome::Cancelled:
            return "Cancelled";
    }
    // A value outside the four enumerators falls through the switch to this placeholder.
    return "ShutdownOutcome(?)";
}

}  // namespace ambrix_agent::shutdown::halt
