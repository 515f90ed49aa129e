#include "ipc_server/polkit.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <expected>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/thread_pool.hpp>

#include "ambrix_core/log.hpp"
#include "ambrix_core/runtime/blocking.hpp"

extern char** environ;

namespace ambrix_agent::ipc_server::polkit {

namespace log = ambrix_core::log;

namespace {

constexpr std::string_view kTarget = "ambrix_agent::ipc_server::polkit";
// A stat file is a few hundred bytes; anything near this is not one.
constexpr std::size_t kStatLimit = 16 * 1024;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::optional<std::string> read_small(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char chunk[1024];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || out.size() + static_cast<std::size_t>(n) > kStatLimit) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// What running pkcheck came to: its verdict, or why it could not be run.
using Verdict = std::expected<bool, std::string>;

Verdict run_pkcheck(const std::string& action, const std::string& subject) {
    posix_spawn_file_actions_t files;
    if (int rc = posix_spawn_file_actions_init(&files); rc != 0) {
        return std::unexpected(std::string(std::strerror(rc)));
    }
    // Standard streams on the null device; nothing else of ours is inherited
    // (an inherited client socket would stay open while pkcheck runs).
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&files, 3);

    std::string program(kProgram);
    std::string action_flag = "--action-id";
    std::string process_flag = "--process";
    std::string action_arg = action;
    std::string subject_arg = subject;
    char* argv[] = {program.data(),      action_flag.data(), action_arg.data(),
                    process_flag.data(), subject_arg.data(), nullptr};

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, program.c_str(), &files, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) {
        return std::unexpected(fmt::format("{} (os error {})", std::strerror(rc), rc));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            const int err = errno;
            return std::unexpected(fmt::format("{} (os error {})", std::strerror(err), err));
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::optional<std::uint64_t> start_time_from_stat(std::string_view stat) {
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    // Field 22 is the 20th field after the process name.
    std::string_view field;
    for (int i = 0; i < 20; ++i) {
        std::size_t start = 0;
        while (start < rest.size() && is_blank(rest[start])) ++start;
        std::size_t end = start;
        while (end < rest.size() && !is_blank(rest[end])) ++end;
        if (start == end) return std::nullopt;
        field = rest.substr(start, end - start);
        rest.remove_prefix(end);
    }
    if (field.starts_with('+')) field.remove_prefix(1);
    if (field.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc() || ptr != field.data() + field.size()) return std::nullopt;
    return value;
}

std::optional<Subject> subject_of(std::int32_t pid, std::uint32_t uid) {
    auto text = read_small(fmt::format("/proc/{}/stat", pid));
    if (!text) return std::nullopt;
    auto start = start_time_from_stat(*text);
    if (!start) return std::nullopt;
    return Subject{pid, *start, uid};
}

std::string subject_text(const Subject& subject) {
    return fmt::format("{},{},{}", subject.pid, subject.start_time, subject.uid);
}

boost::asio::awaitable<bool> may(boost::asio::thread_pool& pool, std::string action,
                                 Subject subject) {
    auto work = [action = std::move(action), text = subject_text(subject)] {
        return run_pkcheck(action, text);
    };
    Verdict verdict;
    try {
        verdict = co_await ambrix_core::runtime::spawn_blocking(pool, std::move(work));
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) throw;
        log::debug(kTarget, "pkcheck task failed to run", {{"error", std::string(e.what())}});
        co_return false;
    } catch (const std::exception& e) {
        log::debug(kTarget, "pkcheck task failed to run", {{"error", std::string(e.what())}});
        co_return false;
    }
    if (!verdict) {
        log::debug(kTarget, "pkcheck could not be run; polkit road unavailable",
                   {{"error", verdict.error()}});
        co_return false;
    }
    co_return *verdict;
}

}  // namespace ambrix_agent::ipc_server::polkit
