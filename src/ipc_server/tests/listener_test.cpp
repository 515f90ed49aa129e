/*
 * Exercises the Unix-socket listener: binding over a leftover socket while refusing to remove
 * anything else, the log line for each outcome of spawn_with, the total connection cap with a
 * per-user share and a privileged reserve, rate-limited cap warnings, cancellation, the checks
 * try_accept makes before a peer is identified, and pauses after failed accepts. The fixture owns
 * a Runtime, a temporary directory and a debug-level log capture, so each test can look up log
 * lines by message and read their fields. Server and Client from the support header drive real
 * connections over a socket in the temporary directory, and FakeBackend stands in for the agent
 * behind them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "ambrix_core/log.hpp"
#include "ipc_server/tests/support.hpp"

namespace ambrix_agent::ipc_server {
namespace {

using namespace testing;
namespace log = ambrix_core::log;
using ambrix_agent::testing::mode_of;
using ambrix_agent::testing::read_file;
using ambrix_agent::testing::write_file;

// lstat does not follow links, so a symlink pointing at a socket counts as no socket here; the
// tests use this to check that the socket file itself is still on disk.
bool socket_at(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Leaves a socket file behind, as a stopped service does.
void leave_socket(Runtime& rt, const std::filesystem::path& p) {
    // The listener is destroyed at the end of this scope, which leaves its file in place; an
    // ASSERT in a void helper returns only from the helper, not from the test that called it.
    auto l = UnixIpcListener::bind(rt.io.get_executor(), p, "ambrix");
    ASSERT_TRUE(l);
}

struct ListenerTest : ::testing::Test {
    Runtime rt;
    TempDir dir;
    // Capturing from debug up lets a test find a line whatever its level; the spawn test still
    // checks that a bind failure is logged as a warning.
    log::Capture logs{log::Filter::at(log::Level::debug)};

    IoResult<std::unique_ptr<UnixIpcListener>> bind(const std::filesystem::path& p) {
        return UnixIpcListener::bind(rt.io.get_executor(), p, "ambrix");
    }
};

TEST_F(ListenerTest, AnOldSocketIsReplacedAndTheNewOneIsOpenToAll) {
    const auto path = dir / "agent.sock";
    leave_socket(rt, path);
    ASSERT_TRUE(socket_at(path));
    // Under umask 077 a new socket file would get no group or other bits, so a mode of 0666
    // afterwards shows the listener sets the mode itself; the umask is restored before any ASSERT
    // so a failure cannot leave the process with it changed.
    const mode_t old_umask = ::umask(077);
    auto l = bind(path);
    ::umask(old_umask);
    ASSERT_TRUE(l) << l.error().to_string();
    EXPECT_EQ(mode_of(path), 0666u);
    Client c(path);
    EXPECT_TRUE(c.connected());
}

// Every bind here must fail and leave the path exactly as it was: a regular file keeps its
// content, a directory stays, a dangling link and a link to a stale socket stay links, and a
// missing parent directory is not created.
TEST_F(ListenerTest, NothingButASocketIsEverRemoved) {
    const auto file = dir / "config.json";
    write_file(file, "{\"keep\":true}");
    EXPECT_FALSE(bind(file));
    EXPECT_EQ(read_file(file), "{\"keep\":true}");

    const auto subdir = dir / "sub";
    std::filesystem::create_directory(subdir);
    EXPECT_FALSE(bind(subdir));
    EXPECT_TRUE(std::filesystem::is_directory(subdir));

    const auto dangling = dir / "dangling.sock";
    std::filesystem::create_symlink(dir / "missing", dangling);
    EXPECT_FALSE(bind(dangling));
    EXPECT_TRUE(std::filesystem::is_symlink(dangling));

    // A link to a stale socket: the link stays, the bind fails.
    const auto target = dir / "real.sock";
    leave_socket(rt, target);
    const auto link = dir / "link.sock";
    std::filesystem::create_symlink(target, link);
    EXPECT_FALSE(bind(link));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(socket_at(target));

    EXPECT_FALSE(bind(dir / "no-such-dir" / "agent.sock"));
    EXPECT_FALSE(std::filesystem::exists(dir / "no-such-dir"));
}

TEST_F(ListenerTest, SpawnLogsEachOutcome) {
    auto backend = std::make_shared<FakeBackend>();
    auto push = ambrix_core::runtime::broadcast_channel<payload::Push>(256);
    ambrix_core::runtime::CancelToken token;
    config::AgentConfig cfg;

    // Disabled: nothing bound, an old socket left alone.
    cfg.ipc_enabled = false;
    cfg.ipc_socket_path = dir / "old.sock";
    // The old socket has no listener behind it, so a client cannot connect while the file still
    // exists.
    leave_socket(rt, *cfg.ipc_socket_path);
    spawn_with(rt.io.get_executor(), cfg, backend, push, token);
    EXPECT_EQ(logs.find("ipc: disabled by configuration").size(), 1u);
    EXPECT_TRUE(socket_at(*cfg.ipc_socket_path));
    EXPECT_FALSE(Client(*cfg.ipc_socket_path).connected());

    cfg.ipc_enabled = true;
    cfg.ipc_socket_path = dir / "missing" / "agent.sock";
    spawn_with(rt.io.get_executor(), cfg, backend, push, token);
    auto failed = logs.find("ipc: bind failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, log::Level::warn);
    EXPECT_EQ(failed[0].field("path"), (dir / "missing" / "agent.sock").string());
    // The error field carries the OS message with its errno; a parent directory that does not
    // exist gives ENOENT.
    EXPECT_EQ(failed[0].field("error"), "No such file or directory (os error 2)");

    cfg.ipc_socket_path = dir / "agent.sock";
    spawn_with(rt.io.get_executor(), cfg, backend, push, token);
    EXPECT_EQ(logs.find("ipc: listening")[0].field("path"), (dir / "agent.sock").string());
    Client c(dir / "agent.sock");
    EXPECT_TRUE(c.greet());
    // Cancelling the token closes the greeted client without sending it anything.
    token.cancel();
    EXPECT_TRUE(c.closed_silently());

    EXPECT_EQ(socket_path(config::AgentConfig{}), "/run/ambrix/agent.sock");
}

// The server gives every connection the same privileged identity, so only the total cap of 32
// applies; the 33rd is accepted by the kernel but closed unanswered even after a hello, and the
// warning names the peer and the cap.
TEST_F(ListenerTest, TheThirtyThirdClientIsIdentifiedLoggedAndClosedUnanswered) {
    auto backend = std::make_shared<FakeBackend>();
    Server server(rt, backend, PeerIdentity{"uid=0 gid=8", true, std::nullopt, 0});
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 32; ++i) {
        clients.push_back(std::make_unique<Client>(server.path));
        ASSERT_TRUE(clients.back()->greet()) << i;
    }
    Client extra(server.path);
    ASSERT_TRUE(extra.connected());
    extra.send_line(R"({"t":"hello","protocol_version":1})");
    EXPECT_TRUE(extra.closed_silently());
    auto dropped = logs.find("ipc: connection cap reached; dropping client");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].field("who"), "uid=0 gid=8");
    EXPECT_EQ(dropped[0].field("max"), "32");
    // The ones inside are not affected.
    EXPECT_TRUE(as_response(clients[5]->call(1, msg::GetSnapshot{})));

    // Freeing one place lets a new client in; 33 "client connected" lines means 32 plus the
    // newcomer, so the dropped client was never logged as connected.
    clients[0].reset();
    EXPECT_TRUE(welcomed_client(server.path));
    EXPECT_EQ(logs.find("ipc: client connected").size(), 33u);
}

// Unprivileged users each get a share of the connections, and all of them together leave a
// reserve that only privileged peers take: an idle crowd never locks the administrator out.
TEST_F(ListenerTest, EachUserGetsAShareAndPrivilegedPeersAlwaysGetIn) {
    const PeerIdentity nobody{"uid=65534 gid=65534", false, std::nullopt, 65534};
    const PeerIdentity carol{"uid=2003 gid=2003", false, std::nullopt, 2003};
    const PeerIdentity dave{"uid=2004 gid=2004", false, std::nullopt, 2004};
    const PeerIdentity erin{"uid=2005 gid=2005", false, std::nullopt, 2005};
    const PeerIdentity root{"uid=0 gid=0", true, std::nullopt, 0};
    const PeerIdentity member{"uid=2001 gid=2100", true, std::nullopt, 2001};
    struct Step {
        PeerIdentity peer;
        int connects;
        int welcomed;  // of those connects
    };
    // Worked numbers: each unprivileged uid gets 8, all unprivileged together 24, and the
    // remaining 8 are kept for privileged peers. nobody's 12 connects give 8 places and 4 drops;
    // carol and dave bring the unprivileged part to 24, so erin's 2 are dropped; root and member
    // fill the last 8, and root's fifth is dropped. Drops total 4 + 2 + 1 = 7.
    const Step steps[] = {
        {nobody, 12, 8},                                // its share
        {carol, 8, 8},   {dave, 8, 8},   {erin, 2, 0},  // the unprivileged part is full
        {root, 4, 4},    {member, 4, 4}, {root, 1, 0},  // all 32 are taken
    };
    // One identity per connect, in the same order as the loop below, refused connects included, so
    // each client meets the identity its step expects.
    auto turn = std::make_shared<std::vector<PeerIdentity>>();
    for (const Step& st : steps)
        for (int i = 0; i < st.connects; ++i) turn->push_back(st.peer);
    auto backend = std::make_shared<FakeBackend>();
    Server server(rt, backend, std::nullopt, ServeTimings{}, "ambrix", turn);
    std::vector<std::unique_ptr<Client>> held;
    for (const Step& st : steps) {
        int welcomed = 0;
        for (int i = 0; i < st.connects; ++i) {
            auto c = std::make_unique<Client>(server.path);
            if (c->greet()) {
                ++welcomed;
                held.push_back(std::move(c));
            } else {
                EXPECT_TRUE(c->closed_silently());
            }
        }
        EXPECT_EQ(welcomed, st.welcomed) << st.peer.who;
    }
    // Root is answered at once beside the crowd.
    EXPECT_TRUE(as_response(held[28]->call(1, msg::GetServiceStatus{})));
    // The first drop is nobody's ninth connect and the last is root's fifth, once all 32 places
    // are taken.
    auto dropped = logs.find("ipc: connection cap reached; dropping client");
    EXPECT_EQ(dropped.size(), 7u);
    EXPECT_EQ(dropped.front().field("who"), "uid=65534 gid=65534");
    EXPECT_EQ(dropped.back().field("who"), "uid=0 gid=0");
}

// Connecting over and over beyond the share: a few warnings per window, then silence.
TEST_F(ListenerTest, CapWarningsAreLimitedPerUser) {
    const PeerIdentity nobody{"uid=65534 gid=65534", false, std::nullopt, 65534};
    auto backend = std::make_shared<FakeBackend>();
    // Every connection is identified as nobody, so its share of 8 fills first and each later
    // connect is over the share.
    Server server(rt, backend, nobody);
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(std::make_unique<Client>(server.path));
        ASSERT_TRUE(held.back()->greet());
    }
    // 200 refusals yield only 5 warnings, which holds as long as the loop ends within one warning
    // window.
    for (int i = 0; i < 200; ++i) {
        Client c(server.path);
        EXPECT_TRUE(c.closed_silently()) << i;
    }
    EXPECT_EQ(logs.find("ipc: connection cap reached; dropping client").size(), 5u);
}

TEST_F(ListenerTest, CancellationStopsListeningAndClosesConnectionsButKeepsTheFile) {
    auto backend = std::make_shared<FakeBackend>();
    Server server(rt, backend, std::nullopt);
    Client a(server.path);
    ASSERT_TRUE(a.greet());
    Client b(server.path);  // still in its handshake
    ASSERT_TRUE(b.connected());
    // Stopping closes the greeted client and the one still in its handshake, refuses new connects,
    // and still leaves the socket file on disk.
    server.stop();
    EXPECT_TRUE(a.closed_silently());
    EXPECT_TRUE(b.closed_silently());
    EXPECT_FALSE(Client(server.path).connected());
    EXPECT_TRUE(socket_at(server.path));
    EXPECT_EQ(logs.find("ipc: shutdown requested; stopping listener").size(), 1u);
}

// Calls try_accept directly, without the serve loop. A peer that closes or shuts its write side
// before sending a byte is marked gone; one that sent its hello before closing is not, because its
// bytes are still waiting to be read. The uid is always the test's own, as the test is the peer.
TEST_F(ListenerTest, APeerThatHungUpBeforeSayingAnythingIsTakenAsGoneUnlessBeyondItsShare) {
    auto l = bind(dir / "agent.sock");
    ASSERT_TRUE(l);
    auto& listener = **l;
    struct Case {
        const char* what;
        std::function<void(Client&)> act;
        bool gone;
    };
    const std::vector<Case> cases{
        {"closed at once", [](Client& c) { c.close(); }, true},
        {"write side shut without a byte", [](Client& c) { c.shutdown_write(); }, true},
        {"still connected, silent", [](Client&) {}, false},
        {"sent its hello, then closed",
         [](Client& c) {
             c.send_line(R"({"t":"hello","protocol_version":1})");
             c.close();
         },
         false},
    };
    for (const auto& k : cases) {
        Client c(dir / "agent.sock");
        ASSERT_TRUE(c.connected()) << k.what;
        k.act(c);
        auto taken = listener.try_accept();
        ASSERT_TRUE(taken && *taken) << k.what;
        EXPECT_EQ((*taken)->gone, k.gone) << k.what;
        EXPECT_EQ((*taken)->peer.uid, ::getuid()) << k.what;
    }
    // Nothing is pending, so the non-blocking try_accept gives nothing rather than waiting.
    EXPECT_FALSE(listener.try_accept());  // nothing left waiting

    // Before a peer is identified only a full house refuses it. A user at its unprivileged share
    // is refused there only once it has hung up (a loop of them is still a crowd, so the cap is
    // logged) or turns out unprivileged: this test runs as root, which is privileged.
    struct Precheck {
        const char* what;
        bool full;
        bool at_share;
        bool hang_up;
        bool refused;
        bool gone;
    };
    const Precheck prechecks[] = {
        {"every place taken", true, false, false, true, false},
        {"every place taken, hung up", true, true, true, true, false},
        {"user at its share, privileged", false, true, false, false, false},
        {"user at its share, hung up", false, true, true, true, false},
        {"room, hung up", false, false, true, false, true},
    };
    for (const auto& k : prechecks) {
        // Only the case expecting a peer to get through needs it privileged; as non-root that peer
        // would be unprivileged and refused at its share, so the case is skipped.
        if (!k.refused && !k.gone && ::getuid() != 0) continue;  // privileged only as root
        // The first callable answers whether every place is taken, the second whether the given
        // uid is at its share; each case fixes both answers.
        listener.skip_identifying(
            AdmissionPrecheck{[full = k.full] { return full; },
                              [at_share = k.at_share](std::uint32_t) { return at_share; }});
        Client c(dir / "agent.sock");
        ASSERT_TRUE(c.connected()) << k.what;
        if (k.hang_up) c.close();
        auto taken = listener.try_accept();
        ASSERT_TRUE(taken && *taken) << k.what;
        EXPECT_EQ((*taken)->refused, k.refused) << k.what;
        EXPECT_EQ((*taken)->gone, k.gone) << k.what;
        // Identified, and served, only when let through.
        const bool through = !k.refused && !k.gone;
        // Refused and gone peers are not identified beyond their uid and get no stream; only a
        // peer let through is checked for privilege and gets a stream to be served on.
        EXPECT_EQ((*taken)->peer.privileged, through) << k.what;
        EXPECT_EQ((*taken)->stream != nullptr, through) << k.what;
        EXPECT_EQ((*taken)->peer.uid, ::getuid()) << k.what;
    }
}

// Fails every accept, counting them.
class FailingListener final : public IpcListener {
  public:
    std::atomic<int> calls{0};
    asio::awaitable<IoResult<Accepted>> accept() override {
        ++calls;
        // EMFILE is errno 24, which shows up in the log as "Too many open files (os error 24)".
        co_return std::unexpected(IoError::from_os(EMFILE));
    }
};

// With accept_retry at 20ms, four failures each followed by a pause mean at least 80ms before the
// fifth accept begins.
TEST_F(ListenerTest, FailedAcceptsArePausedAndRetried) {
    auto listener = std::make_unique<FailingListener>();
    auto* raw = listener.get();
    ambrix_core::runtime::CancelToken token;
    ServeTimings timings;
    timings.accept_retry = 20ms;
    auto done = asio::co_spawn(
        rt.io,
        serve(std::move(listener), std::make_shared<FakeBackend>(),
              ambrix_core::runtime::broadcast_channel<payload::Push>(4), "0.4.3", token, timings),
        asio::use_future);
    const auto start = std::chrono::steady_clock::now();
    // The fifth attempt has begun: four failures, each followed by a pause.
    while (raw->calls < 5) std::this_thread::sleep_for(1ms);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // done.get waits for serve to return, so serve must stop when the token is cancelled or the
    // test hangs here.
    token.cancel();
    done.get();
    EXPECT_GE(elapsed, 80ms);
    auto failed = logs.find("ipc: accept failed");
    ASSERT_GE(failed.size(), 4u);
    EXPECT_EQ(failed[0].field("error"), "Too many open files (os error 24)");
}

}  // namespace
}  // namespace ambrix_agent::ipc_server
