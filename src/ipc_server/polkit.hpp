#pragma once

// Asking polkit, through its `pkcheck` program, whether a peer process may do
// something that needs an administrator.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace ambrix_agent::ipc_server::polkit {

// The two actions the agent's polkit policy declares.
inline constexpr std::string_view kConfigureAction = "com.ambrix.agent.configure";
inline constexpr std::string_view kCommandAction = "com.ambrix.agent.command";
// Found through the search path.
inline constexpr std::string_view kProgram = "pkcheck";

// The process polkit is asked about. The user id is the one the kernel gave
// for the connection: polkit would otherwise read it from /proc when it
// checks, and judge a process that has since run a set-uid program as
// somebody else.
struct Subject {
    std::int32_t pid = 0;
    std::uint64_t start_time = 0;  // clock ticks since boot, field 22 of /proc/PID/stat
    std::uint32_t uid = 0;

    friend bool operator==(const Subject&, const Subject&) = default;
};

// Field 22 of a stat file's contents, counted after the last ")" so that a
// process name holding ") " cannot shift the fields.
std::optional<std::uint64_t> start_time_from_stat(std::string_view stat);

// The subject for a process, read from "/proc/PID/stat"; none when the file
// cannot be read or parsed.
std::optional<Subject> subject_of(std::int32_t pid, std::uint32_t uid);

// "pid,start-time,uid" as pkcheck's --process takes it.
std::string subject_text(const Subject& subject);

// A pkcheck that has not answered by then is killed, and its answer is no: a
// hung polkit must not hold a connection for ever.
inline constexpr std::chrono::milliseconds kCheckLimit{5000};
// Checks run for one user at a time; more wait for a turn, so one user's
// requests cannot fill the host with pkcheck processes.
inline constexpr std::size_t kChecksPerUser = 2;

// Runs pkcheck for `action` and `subject`; true only when it exits with
// status 0 within `limit`. A pkcheck that cannot be run means no. The child
// is waited for without a thread, and killed and reaped when the limit
// passes or the caller is cancelled.
boost::asio::awaitable<bool> may(std::string action, Subject subject,
                                 std::chrono::milliseconds limit = kCheckLimit);

}  // namespace ambrix_agent::ipc_server::polkit
