#include "shutdown/platform/linux.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "ambrix_core/files.hpp"
#include "ambrix_core/log.hpp"
#include "ambrix_core/text.hpp"

extern char** environ;

namespace ambrix_agent::shutdown::platform::linux_host {

namespace {

namespace files = ambrix_core::files;
namespace text = ambrix_core::text;
using Clock = std::chrono::steady_clock;

// `linux` is a predefined macro under the GNU dialects, hence the namespace's
// name; the log target is still the module path.
constexpr std::string_view kLogTarget = "ambrix_agent::shutdown::platform::linux";

std::string os_error(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which need not live in buf.
    return std::string(strerror_r(err, buf, sizeof buf));
}

struct Pipe {
    files::Fd read;
    files::Fd write;
};

bool make_pipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    p.read = files::Fd(fds[0]);
    p.write = files::Fd(fds[1]);
    return true;
}

// Reads the child's stdout (discarded) and stderr (kept) so a chatty child never
// blocks on a full pipe while we wait for it.
class Output {
  public:
    Output(int out_fd, int err_fd) {
        fds_[0] = {out_fd, POLLIN, 0};
        fds_[1] = {err_fd, POLLIN, 0};
        ::fcntl(out_fd, F_SETFL, ::fcntl(out_fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(err_fd, F_SETFL, ::fcntl(err_fd, F_GETFL) | O_NONBLOCK);
    }

    bool open() const { return fds_[0].fd >= 0 || fds_[1].fd >= 0; }
    bool failed() const { return failed_; }
    const std::string& stderr_text() const { return stderr_; }

    // Waits up to `timeout` for output and takes one chunk from each ready pipe.
    // Returns false when nothing arrived within the time.
    bool pump(std::chrono::milliseconds timeout) {
        const int ms = static_cast<int>(std::max<std::int64_t>(timeout.count(), 0));
        if (!open() || failed_) {
            // Nothing left to read: just let the time pass.
            if (ms > 0) ::poll(nullptr, 0, ms);
            return false;
        }
        const int r = ::poll(fds_, 2, ms);
        if (r < 0) {
            if (errno != EINTR) failed_ = true;
            return false;
        }
        if (r == 0) return false;
        for (int i = 0; i < 2; ++i) {
            if (fds_[i].fd < 0 || fds_[i].revents == 0) continue;
            char buf[65536];
            const ssize_t n = ::read(fds_[i].fd, buf, sizeof buf);
            if (n > 0) {
                if (i == 1) stderr_.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0) {
                fds_[i].fd = -1;  // end of file
            } else if (errno != EAGAIN && errno != EINTR) {
                failed_ = true;
            }
        }
        return true;
    }

  private:
    pollfd fds_[2];
    std::string stderr_;
    bool failed_ = false;
};

std::chrono::milliseconds until(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

std::string render_status(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        std::string text = "signal: " + std::to_string(sig);
        if (const char* abbrev = ::sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    return "unrecognised wait status: " + std::to_string(status);
}

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);  // a failure to kill changes nothing we could do
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::expected<void, std::string> power_off(std::string_view reason, const Timings& timings) {
    // The reason is for the log only; systemd is not told.
    ambrix_core::log::warn(kLogTarget, "requesting an orderly poweroff via systemctl",
                           {{"reason", reason}});

    Pipe out, err;
    if (!make_pipe(out) || !make_pipe(err)) {
        return std::unexpected("systemctl could not be run: " + os_error(errno));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);

    // The child starts with no blocked signals and default SIGPIPE, whatever the
    // service's threads have set up.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, pipe_only;
    sigemptyset(&none);
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &pipe_only);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    char arg0[] = "systemctl";
    char arg1[] = "poweroff";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "systemctl", &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected("systemctl could not be run: " + os_error(rc));

    const auto deadline = Clock::now() + timings.limit;
    // Our copies of the write ends must go, or the pipes never reach end of file.
    out.write.reset();
    err.write.reset();
    Output output(out.read.get(), err.read.get());

    for (;;) {
        int status = 0;
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            if (e != ECHILD) kill_and_reap(pid);
            return std::unexpected("waiting for systemctl failed: " + os_error(e));
        }
        if (w == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
            // Collect what is left; a descendant holding the pipes open cannot keep
            // us past the deadline.
            while (output.open() && !output.failed()) {
                const auto left = until(deadline);
                if (!output.pump(left) || left.count() == 0) break;
            }
            if (!output.failed()) {
                const std::string text = text::utf8_lossy(output.stderr_text());
                const std::string_view trimmed = text::trim(text);
                if (!trimmed.empty()) return std::unexpected(std::string(trimmed));
            }
            return std::unexpected("systemctl poweroff: exit " + render_status(status));
        }
        if (Clock::now() >= deadline) {
            kill_and_reap(pid);
            return std::unexpected(
                std::string("systemctl poweroff did not answer within 10 seconds"));
        }
        output.pump(std::min(timings.poll, until(deadline)));
    }
}

}  // namespace ambrix_agent::shutdown::platform::linux_host
