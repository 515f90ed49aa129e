/*
 * Checks claim_instance, which decides at start-up whether another agent is already running. It
 * refuses when another process holds an exclusive flock on instance_lock_path(cfg), or, only while
 * the endpoint is enabled, when something listens on the configured socket path. A socket file
 * with no listener does not refuse the start, and a later UnixIpcListener::bind takes its place.
 * The returned holder keeps the lock until it is destroyed. If the lock file cannot be opened,
 * claim_instance logs a warning and still succeeds, with held() reporting false.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ambrix_core/log.hpp"
#include "ipc_server/single_instance.hpp"
#include "ipc_server/tests/support.hpp"

namespace ambrix_agent::ipc_server {
namespace {

using namespace testing;
namespace log = ambrix_core::log;

// A listening (or, once closed, stale) socket at `path`.
int listen_at(const std::filesystem::path& path) {
    // listen_at returns -1 if bind or listen fails, closing the descriptor first.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most sizeof sun_path - 1 bytes are copied, so the zero from the value-initialised addr
    // stays as terminator.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(SingleInstance, AStartBesideAnotherAgentIsRefusedAndAStaleSocketIsNot) {
    log::Capture logs;
    struct Case {
        const char* name;
        bool socket_live;   // something listens on the socket path
        bool socket_stale;  // a socket file with nothing behind it
        bool lock_held;     // another agent holds the lock beside the outbox
        bool ipc_enabled;
        std::string error;  // empty: the start goes on
    };
    const Case cases[] = {
        {"nothing there", false, false, false, true, ""},
        {"stale socket", false, true, false, true, ""},
        {"live socket", true, false, false, true, "a service answers on "},
        {"lock held", false, false, true, true, "it holds "},
        {"live socket, endpoint off", true, false, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        config::AgentConfig cfg;
        cfg.buffer_path = dir.path() / "buffer.db";
        cfg.ipc_socket_path = dir.path() / "agent.sock";
        cfg.ipc_enabled = c.ipc_enabled;
        int sock = -1;
        // The same helper makes both kinds: a stale socket is a live one closed right after,
        // leaving the file with no listener.
        if (c.socket_live || c.socket_stale) sock = listen_at(*cfg.ipc_socket_path);
        ASSERT_TRUE(!(c.socket_live || c.socket_stale) || sock >= 0);
        if (c.socket_stale) ::close(sock);
        int other = -1;
        if (c.lock_held) {
            // A separate open file description holding an exclusive flock stands for the other
            // agent; LOCK_NB makes the test fail instead of blocking.
            other = ::open(instance_lock_path(cfg).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
        }

        auto claimed = claim_instance(cfg);
        if (c.error.empty()) {
            ASSERT_TRUE(claimed) << claimed.error().to_string();
            EXPECT_TRUE(claimed->held());
            // While it is held, a second claim is refused.
            auto second = claim_instance(cfg);
            ASSERT_FALSE(second);
            EXPECT_EQ(second.error().message(), "another ambrix-agent is already running");
        } else {
            ASSERT_FALSE(claimed);
            EXPECT_EQ(claimed.error().message(), "another ambrix-agent is already running");
            ASSERT_EQ(claimed.error().causes().size(), 1u);
            // Only the start of the cause is fixed; the text after it, such as the path, is not
            // checked.
            EXPECT_TRUE(claimed.error().causes()[0].starts_with(c.error))
                << claimed.error().causes()[0];
        }
        if (c.socket_stale) {
            // The bind of the endpoint replaces it.
            Runtime rt;
            auto bound =
                UnixIpcListener::bind(rt.io.get_executor(), *cfg.ipc_socket_path, "ambrix");
            EXPECT_TRUE(bound);
        }
        // The live listener is closed only after both claims, so it answered during them.
        if (c.socket_live) ::close(sock);
        if (other >= 0) ::close(other);
    }
    // Released with its holder: the next start goes on.
    TempDir dir;
    config::AgentConfig cfg;
    cfg.buffer_path = dir.path() / "buffer.db";
    // With the endpoint off, only the lock decides.
    cfg.ipc_enabled = false;
    {
        auto first = claim_instance(cfg);
        // The holder is destroyed at the end of this block, releasing the lock.
        ASSERT_TRUE(first);
    }
    EXPECT_TRUE(claim_instance(cfg));
}

TEST(SingleInstance, ALockThatCannotBeMadeIsLoggedAndTheStartGoesOn) {
    log::Capture logs;
    TempDir dir;
    config::AgentConfig cfg;
    // The buffer path sits in a directory that does not exist, so the lock beside it cannot be
    // opened.
    cfg.buffer_path = dir.path() / "missing" / "buffer.db";
    cfg.ipc_enabled = false;
    auto claimed = claim_instance(cfg);
    ASSERT_TRUE(claimed);
    // The start goes on without holding the lock.
    EXPECT_FALSE(claimed->held());
    EXPECT_EQ(
        logs.find("could not open the instance lock; a second agent would go unnoticed").size(),
        1u);
}

}  // namespace
}  // namespace ambrix_agent::ipc_server
