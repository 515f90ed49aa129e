/*
 * Writes log lines into a file chosen by UTC date, fed from a bounded in-memory queue that one
 * background thread drains. QueuedFileSink::log formats in the caller under format_mu_, then
 * appends under mu_. run swaps the whole queue into a local batch and calls the writer with mu_
 * released, so file I/O never holds up callers. flush waits on idle_ until the queue is empty and
 * no batch is in progress. stop sets stopping_, lets run drain what is left, and joins the thread.
 */
#include "logging/file_writer.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>

namespace ambrix_agent::logging {

using ambrix_core::Error;
using ambrix_core::Result;

std::string utc_date(Clock::time_point t) {
    const std::time_t secs = Clock::to_time_t(t);
    std::tm tm{};
    // gmtime_r fails only for times beyond what std::tm can hold; a fixed placeholder keeps the
    // file name well formed instead of failing the write.
    if (::gmtime_r(&secs, &tm) == nullptr) return "0000-00-00";
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

Result<DailyFile> DailyFile::open(std::filesystem::path dir, std::string prefix,
                                  Clock::time_point now) {
    DailyFile file(std::move(dir), std::move(prefix));
    if (auto r = file.open_for(utc_date(now)); !r) return std::unexpected(std::move(r.error()));
    return file;
}

Result<void> DailyFile::open_for(const std::string& date) {
    auto path = dir_ / (prefix_ + "." + date);
    // O_NOFOLLOW: a link planted under a log file's name must not lead the
    // service into another file. O_NONBLOCK: a FIFO there must not hang it.
    const int fd = ::open(
        path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(Error::from_errno("opening log file " + path.string()));
    ambrix_core::files::Fd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return std::unexpected(Error::from_errno("opening log file " + path.string()));
    }
    // A FIFO opened without blocking, or any other non-regular entry under the name, is refused
    // here.
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(Error("opening log file " + path.string(), {"not a regular file"}));
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // Blocking mode is restored once the file is known to be regular; if F_GETFL fails the flag
    // stays, which has no effect on a regular file.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // The state changes only after every check has passed, so a failed switch leaves the previous
    // descriptor, date and path in place.
    fd_ = std::move(owned);
    date_ = date;
    path_ = std::move(path);
    return {};
}

Result<void> DailyFile::write(Clock::time_point t, std::string_view line) {
    // Example: with date_ "2026-12-14", a line stamped 2026-12-15T00:00:00Z opens
    // "{prefix}.2026-12-15" first; date_ stays unchanged when that fails, so the next line tries
    // again.
    if (auto date = utc_date(t); date != date_) {
        // On failure the line still goes to the file already open.
        (void)open_for(date);
    }
    return ambrix_core::files::write_all(fd_.get(), line);
}

QueuedFileSink::QueuedFileSink(Writer writer, std::size_t capacity)
    : writer_(std::move(writer)),
      capacity_(capacity),
      formatter_(std::make_unique<spdlog::pattern_formatter>()) {
    // thread_ is the last member, so every field run touches is constructed before the thread
    // starts.
    thread_ = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "log-writer");
        run();
    });
}

QueuedFileSink::~QueuedFileSink() {
    stop();
}

void QueuedFileSink::log(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t buf;
    {
        std::lock_guard lock(format_mu_);
        // Formatting happens outside mu_ so the writer thread's lock stays short; format_mu_
        // exists because set_formatter can replace formatter_ concurrently.
        formatter_->format(msg, buf);
    }
    std::lock_guard lock(mu_);
    // After stop, lines are discarded without being counted in dropped_.
    if (stopping_) return;
    if (queue_.size() >= capacity_) {
        ++dropped_;
        return;
    }
    queue_.push_back(Entry{msg.time, std::string(buf.data(), buf.size())});
    // Only the change from empty needs a wake-up: with lines already queued, the writer has been
    // signalled or is busy with a batch.
    if (queue_.size() == 1) wake_.notify_one();
}

void QueuedFileSink::flush() {
    std::unique_lock lock(mu_);
    // finished_ releases waiters once the writer thread has ended.
    idle_.wait(lock, [&] { return (queue_.empty() && !writing_) || finished_; });
}

void QueuedFileSink::set_pattern(const std::string& pattern) {
    set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
}

void QueuedFileSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
    std::lock_guard lock(format_mu_);
    formatter_ = std::move(formatter);
}

void QueuedFileSink::stop() noexcept {
    {
        std::lock_guard lock(mu_);
        // A second call, including the destructor's after an explicit stop, returns here and never
        // joins twice.
        if (stopping_) return;
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

std::size_t QueuedFileSink::dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
}

void QueuedFileSink::run() {
    std::deque<Entry> batch;
    std::unique_lock lock(mu_);
    for (;;) {
        wake_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        // While stopping with lines still queued, the loop runs again, so stop writes every queued
        // line before the thread ends.
        if (queue_.empty()) break;  // stopping, and everything is written
        // The swap leaves queue_ empty, so callers can queue up to capacity_ new lines while this
        // batch is written.
        batch.swap(queue_);
        // writing_ tells flush that a batch is still out even though queue_ is empty.
        writing_ = true;
        lock.unlock();
        for (const auto& e : batch) {
            try {
                writer_(e.time, e.line);
            } catch (...) {
                // A line that cannot be written is lost; the writer goes on.
            }
        }
        batch.clear();
        lock.lock();
        writing_ = false;
        if (queue_.empty()) idle_.notify_all();
    }
    writing_ = false;
    // Set under mu_ before notifying, so a flush that arrives later still sees it and returns.
    finished_ = true;
    idle_.notify_all();
}

}  // namespace ambrix_agent::logging
