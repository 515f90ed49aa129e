/*
 * Formats diagnostics printf-style and sends each finished line to an installed sink or, if none
 * is installed, to standard error, with one mutex serializing output. Debug lines are dropped when
 * their level exceeds a process-wide verbosity. Fatal errors go through raise_fatal: it throws
 * DriverFatal when the calling thread has a FatalTrap alive, and otherwise logs the message and
 * exits the process. The errno variants capture the system error number on entry, before
 * formatting can change it.
 */
#include "common.hpp"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "str_util.hpp"

namespace ambrix_driver {
namespace {

int g_debug_level = 0;
// This flag is per thread, so a trap armed on one thread never turns another thread's fatal exits
// into exceptions.
thread_local bool t_trap_armed = false;

std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}
LogSink& sink() {
    static LogSink s;
    return s;
}

// The sink runs with the lock held, so lines never interleave. A sink must not log through these
// routines itself, or it would block on the same mutex.
void emit(const std::string& line) {
    std::lock_guard lock(sink_mutex());
    if (sink()) {
        sink()(line);
        return;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void vlog(bool with_errno, int saved_errno, const char* fmt, va_list ap) {
    std::string line = vstrfmt(fmt, ap);
    if (with_errno) {
        line += ": ";
        line += std::strerror(saved_errno);
    }
    emit(line);
}

[[noreturn]] void raise_fatal(int status, std::string msg) {
    if (t_trap_armed) {
        // Only the thrown message is cut to 255 characters; the exit path logs it whole.
        if (msg.size() > 255) msg.resize(255);
        throw DriverFatal(status, std::move(msg));
    }
    emit(msg);
    std::exit(status);
}

}  // namespace

void drv_logx(int, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(false, 0, fmt, ap);
    va_end(ap);
}

void drv_log_with_errno(int, const char* fmt, ...) {
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    vlog(true, saved, fmt, ap);
    va_end(ap);
}

void s_drv_debugx(int level, const char* fmt, ...) {
    if (level > g_debug_level) return;
    va_list ap;
    va_start(ap, fmt);
    vlog(false, 0, fmt, ap);
    va_end(ap);
}

void s_drv_debug_with_errno(int level, const char* fmt, ...) {
    int saved = errno;
    if (level > g_debug_level) return;
    va_list ap;
    va_start(ap, fmt);
    vlog(true, saved, fmt, ap);
    va_end(ap);
}

void s_drv_debug_hex(int level, const char* label, const void* bytes, std::size_t count) {
    if (level > g_debug_level) return;
    std::string line = label ? label : "";
    line += ':';
    const auto* p = static_cast<const unsigned char*>(bytes);
    char hex[4];
    // Each byte adds three characters: label "rx" with bytes 0x01 0xab gives "rx: 01 ab". A null
    // buffer yields just the label and colon. hex holds those three characters plus the
    // terminator.
    for (std::size_t i = 0; p && i < count; ++i) {
        std::snprintf(hex, sizeof hex, " %02x", p[i]);
        line += hex;
    }
    emit(line);
}

Clock& system_clock() {
    struct System : Clock {
        std::time_t now() override { return std::time(nullptr); }
        void sleep_ms(int ms) override {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
    };
    static System clock;
    return clock;
}

int driver_debug_level() {
    return g_debug_level;
}
void set_driver_debug_level(int level) {
    g_debug_level = level;
}

LogSink set_log_sink(LogSink s) {
    std::lock_guard lock(sink_mutex());
    LogSink old = std::move(sink());
    sink() = std::move(s);
    return old;
}

FatalTrap::FatalTrap() : previous_(t_trap_armed) {
    t_trap_armed = true;
}
FatalTrap::~FatalTrap() {
    t_trap_armed = previous_;
}
bool FatalTrap::armed() {
    return t_trap_armed;
}

void fatal_exit(int status, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string msg = vstrfmt(fmt, ap);
    va_end(ap);
    raise_fatal(status, std::move(msg));
}

void fatal_exit_with_errno(int status, const char* fmt, ...) {
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    std::string msg = vstrfmt(fmt, ap);
    va_end(ap);
    if (saved > 0) {
        msg += ": ";
        msg += std::strerror(saved);
    }
    raise_fatal(status, std::move(msg));
}

void fatal_out_of_memory() {
    errno = ENOMEM;
    fatal_exit_with_errno(EXIT_FAILURE, "Out of memory");
}

}  // namespace ambrix_driver
