#pragma once

// Merge-writes of config.json: the file's top-level object is read, the
// given keys are replaced whole, every other key is kept, and the file is
// replaced through a temporary file, a full sync and a rename.

#include <filesystem>
#include <string>
#include <string_view>

#include "ambrix_core/error.hpp"
#include "ambrix_core/json/value.hpp"
#include "config/config.hpp"

namespace ambrix_agent::config {

// Merges `update` (top-level key -> value) into the file at `path` and writes
// it back as pretty JSON with keys in byte order. A missing file starts from
// an empty object. A new file gets mode 0640, a replaced one keeps its
// permission bits, narrowed to 0640 when the file holds an SNMP secret; the
// file takes the owner and group of its directory.
// Errors name the failed step over the system or JSON error; nothing is
// logged. The old file stays untouched on every failure, and a text larger
// than the loader reads is refused before anything is written.
ambrix_core::Result<void> persist_merge(const std::filesystem::path& path,
                                        const ambrix_core::json::Object& update);

// The text persist_merge would write now, with its refusals, writing nothing.
ambrix_core::Result<std::string> merged_text(const std::filesystem::path& path,
                                             const ambrix_core::json::Object& update);

// The update set of an enrollment: "cloud_url" and "source".
ambrix_core::json::Object enrollment_update(std::string_view cloud_url, SourceKind source);

// The temporary file beside `path`: its extension replaced by "json.tmp"
// ("config.json" -> "config.json.tmp", "config" -> "config.json.tmp").
std::filesystem::path temp_path_for(const std::filesystem::path& path);

}  // namespace ambrix_agent::config
