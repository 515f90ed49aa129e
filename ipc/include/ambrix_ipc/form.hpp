#pragma once

// Form values that a client edits, derived from a configuration view.

#include "ambrix_ipc/config.hpp"

namespace ambrix_ipc::form {

// The shutdown section of the view. A section that is entirely unset (what
// the view's reader yields when the agent sent none) gives the agent's own
// defaults: not enabled, no mains device, 10 minutes, 60 seconds.
config::ShutdownView view_shutdown(const config::ConfigView& view);

}  // namespace ambrix_ipc::form
