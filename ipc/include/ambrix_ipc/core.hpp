#pragma once
// The protocol library is written on the core library; these names read as
// its own inside ambrix_ipc.

#include "ambrix_core/error.hpp"
#include "ambrix_ipc/core.hpp"

namespace ambrix_core::json {}
namespace ambrix_core::runtime {}
namespace ambrix_core::log {}
namespace ambrix_core::text {}
namespace ambrix_core::crypto {}
namespace ambrix_core::files {}
namespace ambrix_core::ulid {}
namespace ambrix_core::rfc3339 {}

namespace ambrix_ipc {
namespace json = ambrix_core::json;
namespace runtime = ambrix_core::runtime;
namespace log = ambrix_core::log;
namespace text = ambrix_core::text;
namespace crypto = ambrix_core::crypto;
namespace files = ambrix_core::files;
namespace ulid = ambrix_core::ulid;
namespace rfc3339 = ambrix_core::rfc3339;
}  // namespace ambrix_ipc
