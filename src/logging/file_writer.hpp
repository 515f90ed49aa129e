#pragma once

// The pieces of the file output: the daily file and the queue in front of it
// with its one writer thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include "ambrix_core/error.hpp"
#include "ambrix_core/files.hpp"

namespace ambrix_agent::logging {

using Clock = std::chrono::system_clock;

// Appends lines to "{prefix}.YYYY-MM-DD" in a directory, by the UTC date of
// each line. Files are opened for appending, created when missing, never
// through a symbolic link, and must be regular files.
class DailyFile {
  public:
    // Opens the file for the date of `now`.
    static ambrix_core::Result<DailyFile> open(std::filesystem::path dir, std::string prefix,
                                               Clock::time_point now);

    // Switches to the file of `t`'s date first when that date is new. If the
    // new file cannot be opened the line goes to the current one, and the
    // switch is tried again with the next line.
    ambrix_core::Result<void> write(Clock::time_point t, std::string_view line);

    const std::filesystem::path& current_path() const noexcept { return path_; }

  private:
    DailyFile(std::filesystem::path dir, std::string prefix)
        : dir_(std::move(dir)), prefix_(std::move(prefix)) {}
    ambrix_core::Result<void> open_for(const std::string& date);

    std::filesystem::path dir_;
    std::string prefix_;
    std::string date_;
    std::filesystem::path path_;
    ambrix_core::files::Fd fd_;
};

// The UTC date of `t` as YYYY-MM-DD.
std::string utc_date(Clock::time_point t);

// A log sink that formats each line in the caller and hands it to one
// background writer through a bounded queue. When the queue holds `capacity`
// lines, new lines are dropped; the queue grows only as lines arrive.
class QueuedFileSink final : public spdlog::sinks::sink {
  public:
    using Writer = std::function<void(Clock::time_point, std::string_view line)>;

    QueuedFileSink(Writer writer, std::size_t capacity);
    ~QueuedFileSink() override;

    void log(const spdlog::details::log_msg& msg) override;
    // Waits until the writer has written every line queued so far.
    void flush() override;
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

    // Writes out every queued line, then ends the writer. Idempotent.
    void stop() noexcept;

    std::size_t dropped() const;

  private:
    struct Entry {
        Clock::time_point time;
        std::string line;
    };
    void run();

    Writer writer_;
    const std::size_t capacity_;

    std::mutex format_mu_;
    std::unique_ptr<spdlog::formatter> formatter_;

    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Entry> queue_;
    bool writing_ = false;
    bool stopping_ = false;
    bool finished_ = false;
    std::size_t dropped_ = 0;
    std::thread thread_;
};

}  // namespace ambrix_agent::logging
