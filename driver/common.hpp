#pragma once
// Driver support routines: log lines on standard error, the fatal-exit trap and
// the debug verbosity. Every driver diagnostic goes through here.

#include <cstddef>
#include <ctime>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace ambrix_driver {

// System-log priorities, as the log routines take them.
inline constexpr int kLogErr = 3;
inline constexpr int kLogWarning = 4;
inline constexpr int kLogNotice = 5;
inline constexpr int kLogInfo = 6;
inline constexpr int kLogDebug = 7;

// One line of text to standard error (no time stamp); the priority is not shown.
void drv_logx(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The same with ": " and the text of the current system error number appended.
void drv_log_with_errno(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Written only when level <= the debug verbosity (which stays 0).
void s_drv_debugx(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void s_drv_debug_with_errno(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void s_drv_debug_hex(int level, const char* label, const void* bytes, std::size_t count);

int driver_debug_level();
void set_driver_debug_level(int level);

// Where log lines go: standard error unless a test installs its own sink. The
// sink receives the line without its newline. Returns the previous sink.
using LogSink = std::function<void(std::string_view)>;
LogSink set_log_sink(LogSink sink);

// Wall clock and pauses of the driver, replaceable in tests.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual std::time_t now() = 0;  // whole seconds
    virtual void sleep_ms(int ms) = 0;
};
Clock& system_clock();

// Fixed driver timings; tests may shorten them.
struct DriverTimings {
    std::time_t poll_interval = 2;   // report age; spacing of reconnection attempts
    int pollfreq = 30;               // a full update once more than this has passed
    int shutdown_pause_ms = 125;     // between the two writes of a composite shutdown
    int interrupt_timeout_ms = 750;  // wait for one interrupt report
};

// A fatal driver error. Thrown by the fatal exits while a trap is armed and
// caught by the guarded reader call that armed it.
class DriverFatal : public std::exception {
  public:
    DriverFatal(int status, std::string message) : status_(status), message_(std::move(message)) {}
    int status() const noexcept { return status_; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

  private:
    int status_;
    std::string message_;
};

// Arms the fatal trap for this thread for its lifetime (the previous state comes
// back when it ends). While armed, the fatal exits throw DriverFatal (message cut
// to 255 characters); while not armed they log the message and end the process
// with the given status.
class FatalTrap {
  public:
    FatalTrap();
    ~FatalTrap();
    FatalTrap(const FatalTrap&) = delete;
    FatalTrap& operator=(const FatalTrap&) = delete;
    static bool armed();

  private:
    bool previous_;
};

[[noreturn]] void fatal_exit(int status, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
[[noreturn]] void fatal_exit_with_errno(int status, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
// Allocation failure: fatal with "Out of memory" and the system error text.
[[noreturn]] void fatal_out_of_memory();

}  // namespace ambrix_driver
