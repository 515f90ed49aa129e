#pragma once

// Where a process's log lines go. The service commands log to a daily file
// in the log directory (and to standard error when it is a terminal); every
// other command logs to standard error alone. Installed once, right after the
// command line is parsed and the configuration loaded.
//
//   auto guard = logging::init(level, cfg.resolved_log_dir());
//   ...                      // lines go to "ambrix-agent.log.2026-12-14"
//   guard.reset();           // writes out every queued line

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ambrix_core/log.hpp"

namespace ambrix_agent::logging {

inline constexpr std::string_view kTarget = "ambrix_agent::logging";
// The filter variable: directives in the log filter's syntax.
inline constexpr std::string_view kFilterVariable = "SPDLOG_LEVEL";
inline constexpr std::string_view kFilePrefix = "ambrix-agent.log";
// Lines waiting for the file writer; new lines are dropped beyond this.
inline constexpr std::size_t kQueueLines = 128000;

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Colours on standard error: not with NO_COLOR set and not empty, not with
// TERM exactly "dumb"; otherwise yes.
bool ansi_supported();
bool ansi_supported_in(const EnvLookup& env);

// The filter variable when it is set and parses, else `level` when it
// parses, else "info".
ambrix_core::log::Filter build_filter(std::string_view level, const EnvLookup& env);

class QueuedFileSink;

// Keeps the file writer running; releasing it writes out every queued line
// and stops the writer. Later lines are dropped.
class FileGuard {
  public:
    explicit FileGuard(std::shared_ptr<QueuedFileSink> sink);
    FileGuard(FileGuard&&) noexcept;
    FileGuard& operator=(FileGuard&&) noexcept;
    ~FileGuard();

    void release() noexcept;

  private:
    std::shared_ptr<QueuedFileSink> sink_;
};

// The filter and standard error (colour when it is a terminal and
// ansi_supported()).
void init_stderr_layer(std::string_view level);
void init_stderr_only(std::string_view level);

// The daily file in `dir` behind its queue, plus standard error when it is a
// terminal. When the file cannot be used: standard error alone, one warning,
// no guard.
std::optional<FileGuard> init(std::string_view level, const std::filesystem::path& dir);

// "ambrix-agent.log.YYYY-MM-DD" for the UTC date of `t`.
std::string log_file_name(std::chrono::system_clock::time_point t);

// Gives every entry of `dir` whose name begins with the log file prefix the
// owner and group of `dir`, never through a symbolic link. Failures are
// ignored.
void give_files_to_dir_owner(const std::filesystem::path& dir);

}  // namespace ambrix_agent::logging
