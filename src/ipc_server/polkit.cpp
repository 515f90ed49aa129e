#include "ipc_server/polkit.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ambrix_core/log.hpp"
#include "ambrix_core/runtime/race.hpp"
#include "ambrix_core/runtime/semaphore.hpp"

extern char** environ;

namespace ambrix_agent::ipc_server::polkit {

namespace asio = boost::asio;
namespace log = ambrix_core::log;
namespace runtime = ambrix_core::runtime;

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

std::string os_error(int err) {
    return fmt::format("{} (os error {})", std::strerror(err), err);
}

// Killed children that had not yet gone when their owner left, reaped by a thread of their
// own: nobody waits for a child on an io thread.
class Reaper {
  public:
    void hand_over(pid_t pid) {
        std::lock_guard lk(mtx_);
        pending_.push_back(pid);
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();
        }
        wake_.notify_one();
    }

  private:
    void run() {
        ::pthread_setname_np(::pthread_self(), "pkcheck-reaper");
        std::unique_lock lk(mtx_);
        for (;;) {
            wake_.wait(lk, [this] { return !pending_.empty(); });
            // One child stuck in the kernel must not keep the others unreaped.
            std::erase_if(pending_, [](pid_t pid) {
                int status = 0;
                const pid_t w = ::waitpid(pid, &status, WNOHANG);
                return w != 0 && !(w < 0 && errno == EINTR);
            });
            if (!pending_.empty()) wake_.wait_for(lk, std::chrono::milliseconds(100));
        }
    }

    std::mutex mtx_;
    std::condition_variable wake_;
    std::vector<pid_t> pending_;
    bool started_ = false;
};

Reaper& reaper() {
    static Reaper* r = new Reaper();
    return *r;
}

// A started pkcheck. Until it has been reaped, leaving kills it; the reaper takes it if it
// has not gone yet.
class Child {
  public:
    Child(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pidfd_ >= 0) ::close(pidfd_);
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == 0) reaper().hand_over(pid_);
    }

    // Hands the descriptor that becomes readable when the child exits to its watcher.
    int take_pidfd() { return std::exchange(pidfd_, -1); }
    void kill() const { ::kill(pid_, SIGKILL); }
    // The exit status once the child has ended; none while it runs.
    std::optional<Verdict> try_reap() {
        int status = 0;
        const pid_t w = ::waitpid(pid_, &status, WNOHANG);
        if (w == 0) return std::nullopt;
        pid_ = -1;
        if (w < 0) return Verdict(std::unexpected(os_error(errno)));
        return Verdict(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

  private:
    pid_t pid_;
    int pidfd_;
};

std::expected<std::unique_ptr<Child>, std::string> start_pkcheck(const std::string& action,
                                                                 const std::string& subject) {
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
    if (rc != 0) return std::unexpected(os_error(rc));
    // Called directly: this glibc's <sys/pidfd.h> declares it without C linkage.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        const int err = errno;
        Child gone(pid, -1);  // killed and reaped here
        return std::unexpected(os_error(err));
    }
    return std::make_unique<Child>(pid, pidfd);
}

// Checks in progress per user; each user's turn is a semaphore of its own.
class UserTurns {
  public:
    std::shared_ptr<runtime::Semaphore> of(std::uint32_t uid) {
        std::lock_guard lk(mtx_);
        if (by_uid_.size() > 64) {
            // Users with no check running or waiting.
            std::erase_if(by_uid_, [](const auto& entry) {
                return entry.second.use_count() == 1 && entry.second->available() == kChecksPerUser;
            });
        }
        auto& turn = by_uid_[uid];
        if (!turn) turn = std::make_shared<runtime::Semaphore>(kChecksPerUser);
        return turn;
    }

  private:
    std::mutex mtx_;
    std::map<std::uint32_t, std::shared_ptr<runtime::Semaphore>> by_uid_;
};

UserTurns& user_turns() {
    static UserTurns* turns = new UserTurns();
    return *turns;
}

// Waits until the descriptor is readable, or for at most `limit`; true when it is.
boost::asio::awaitable<bool> exited_within(asio::posix::stream_descriptor& watch,
                                           std::chrono::milliseconds limit) {
    auto waiting = [&watch]() -> boost::asio::awaitable<void> {
        auto [ec] = co_await watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    };
    auto done = co_await runtime::with_timeout(waiting(), limit);
    co_return done.has_value();
}

boost::asio::awaitable<Verdict> run_pkcheck(std::string action, std::string subject,
                                            std::chrono::milliseconds limit) {
    auto started = start_pkcheck(action, subject);
    if (!started) co_return std::unexpected(std::move(started.error()));
    std::unique_ptr<Child> child = std::move(*started);
    asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, child->take_pidfd());
    const bool exited = co_await exited_within(watch, limit);
    if (!exited) {
        log::debug(kTarget, "pkcheck did not answer in time; refusing",
                   {{"limit_ms", static_cast<std::uint64_t>(limit.count())}});
        child->kill();
        // A killed process is normally gone at once; one that is not is reaped as we leave.
        (void)co_await exited_within(watch, std::chrono::milliseconds(1000));
        (void)child->try_reap();
        co_return false;
    }
    if (auto verdict = child->try_reap()) co_return std::move(*verdict);
    co_return false;  // readable but not reaped: the destructor reaps it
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

boost::asio::awaitable<bool> may(std::string action, Subject subject,
                                 std::chrono::milliseconds limit) {
    auto turn = user_turns().of(subject.uid);
    auto permit = co_await turn->acquire();
    Verdict verdict;
    try {
        verdict = co_await run_pkcheck(std::move(action), subject_text(subject), limit);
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
