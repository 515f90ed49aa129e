/*
 * Installs the process's log outputs. A filter comes from the filter variable or the level text,
 * standard error gets colour decided from the environment, and services also get a DailyFile
 * behind a QueuedFileSink. init creates the log directory and opens the day's file before touching
 * the global sinks, so a failure falls back to standard error alone with a single warning.
 * FileGuard holds the queued sink, and releasing it stops the writer once the queue is drained.
 * give_files_to_dir_owner hands the log files to the directory's owner.
 */
#include "logging/logging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "ambrix_core/files.hpp"
#include "ambrix_core/text.hpp"
#include "logging/file_writer.hpp"

namespace ambrix_agent::logging {

namespace log = ambrix_core::log;
using ambrix_core::Error;
using ambrix_core::Result;

namespace {

std::optional<std::string> process_env(std::string_view name) {
    // The value is copied at once, so a later change to the environment cannot affect it.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

bool stderr_is_terminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

std::shared_ptr<spdlog::sinks::sink> stderr_sink() {
    return log::make_stderr_sink(stderr_is_terminal() && ansi_supported());
}

Result<void> create_log_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    // Mode 0777 before the umask, as mkdir -p does.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        return std::unexpected(Error("creating log directory " + dir.string(), {ec.message()}));
    }
    // Checked on its own so that a path ending in something other than a directory is refused with
    // a plain reason.
    if (!std::filesystem::is_directory(dir, ec)) {
        return std::unexpected(
            Error("creating log directory " + dir.string(), {"not a directory"}));
    }
    return {};
}

}  // namespace

FileGuard::FileGuard(std::shared_ptr<QueuedFileSink> sink) : sink_(std::move(sink)) {}
FileGuard::FileGuard(FileGuard&&) noexcept = default;
FileGuard& FileGuard::operator=(FileGuard&& other) noexcept {
    if (this != &other) {
        // The current writer is stopped before the other guard's sink is taken over, and the
        // moved-from guard is left holding null, so its release does nothing.
        release();
        sink_ = std::move(other.sink_);
    }
    return *this;
}
FileGuard::~FileGuard() {
    release();
}

void FileGuard::release() noexcept {
    if (sink_) {
        sink_->stop();
        sink_.reset();
    }
}

bool ansi_supported() {
    return ansi_supported_in(process_env);
}

bool ansi_supported_in(const EnvLookup& env) {
    // Example: NO_COLOR set to "" counts as unset; TERM is compared exactly, so "Dumb" or "dumb "
    // still gets colour.
    if (auto no_color = env("NO_COLOR"); no_color && !no_color->empty()) return false;
    const auto term = env("TERM");
    if (!term) return true;
    return *term != "dumb";
}

log::Filter build_filter(std::string_view level, const EnvLookup& env) {
    if (auto directives = env(kFilterVariable)) {
        // A variable that does not parse falls through to the level text rather than failing.
        if (auto f = log::Filter::parse(*directives)) return std::move(*f);
    }
    if (auto f = log::Filter::parse(level)) return std::move(*f);
    return log::Filter::at(log::Level::info);
}

void init_stderr_layer(std::string_view level) {
    log::set_filter(build_filter(level, process_env));
    log::set_sinks({stderr_sink()});
}

void init_stderr_only(std::string_view level) {
    init_stderr_layer(level);
}

std::optional<FileGuard> init(std::string_view level, const std::filesystem::path& dir) {
    // A service whose standard error is a journal or a pipe logs to its file only.
    std::shared_ptr<spdlog::sinks::sink> err;
    // Decided before the file is tried; only a terminal gets a standard error sink on the file
    // path.
    if (stderr_is_terminal()) err = log::make_stderr_sink(ansi_supported());

    auto file = [&]() -> Result<DailyFile> {
        if (auto made = create_log_dir(dir); !made) return std::unexpected(std::move(made.error()));
        return DailyFile::open(dir, std::string(kFilePrefix), Clock::now());
    }();
    if (!file) {
        // The fallback installs standard error whether or not it is a terminal.
        init_stderr_layer(level);
        log::warn(kTarget, "file logging unavailable; logging to stderr only",
                  {{"dir", dir}, {"error", file.error()}});
        return std::nullopt;
    }

    // Runs after the day's file is opened, so the file just created is handed over too.
    give_files_to_dir_owner(dir);

    // Shared so the copyable writer function keeps the DailyFile alive as long as the sink; the
    // write result is dropped, losing the line on failure.
    auto daily = std::make_shared<DailyFile>(std::move(*file));
    auto sink = std::make_shared<QueuedFileSink>(
        [daily](Clock::time_point t, std::string_view line) { (void)daily->write(t, line); },
        kQueueLines);

    log::set_filter(build_filter(level, process_env));
    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks{sink};
    if (err) sinks.push_back(std::move(err));
    log::set_sinks(std::move(sinks));
    return FileGuard(std::move(sink));
}

std::string log_file_name(Clock::time_point t) {
    return std::string(kFilePrefix) + "." + utc_date(t);
}

void give_files_to_dir_owner(const std::filesystem::path& dir) {
    // Names are resolved relative to this descriptor, so the directory listed, stat'ed and changed
    // is the same one.
    ambrix_core::files::Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd) return;
    struct stat st {};
    if (::fstat(dfd.get(), &st) != 0) return;
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // listed and dfd stays open for fchownat.
    const int list_fd = ::dup(dfd.get());
    if (list_fd < 0) return;
    DIR* d = ::fdopendir(list_fd);
    if (d == nullptr) {
        ::close(list_fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        // Matches on the prefix alone, e.g. "ambrix-agent.log" and "ambrix-agent.log.2026-01-01"
        // but not "other.log"; names are collected first so ownership changes begin only after the
        // listing is closed.
        if (ambrix_core::text::utf8_lossy(name).starts_with(kFilePrefix)) names.emplace_back(name);
    }
    ::closedir(d);
    for (const auto& name : names) {
        // Never through a link: the link itself changes owner, not what it names.
        (void)::fchownat(dfd.get(), name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
    }
}

}  // namespace ambrix_agent::logging
