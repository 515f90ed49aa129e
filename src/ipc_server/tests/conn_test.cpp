/*
 * Drives a running IPC server through real client connections and checks what each kind of input
 * brings back: the hello handshake and its refusals, the 65536-byte line cap, the requests an
 * unprivileged peer is denied, pushes to subscribers, and the limits on refusal logging and
 * refusal pace. Each ConnTest case starts a Server on the fixture's Runtime with a shared
 * FakeBackend, whose recorded calls show what was carried out, and a trace-level log capture,
 * whose found lines show what was written. Clients greet first, then call or send raw bytes and
 * read the next server message. The PeerLogLimit cases run on an injected clock, and PeerPace is
 * handed explicit times.
 */
#include <gtest/gtest.h>

#include <random>

#include "ambrix_core/log.hpp"
#include "ipc_server/conn.hpp"
#include "ipc_server/tests/support.hpp"

namespace ambrix_agent::ipc_server {
namespace {

using namespace testing;
namespace log = ambrix_core::log;
using msg::DenyReason;

// The one first line the server accepts; the lines test sends it again after the handshake to show
// that a second hello is refused.
constexpr std::string_view kHello = R"({"t":"hello","protocol_version":1})";

// An unprivileged peer whose identity text and uid 1000 show up in audit records, shutdown answers
// and denial log fields.
PeerIdentity stranger() {
    return PeerIdentity{"uid=1000 gid=1000", false, std::nullopt, 1000};
}
// A privileged peer; the shutdown answers it gives are recorded with "uid=0".
PeerIdentity root() {
    return PeerIdentity{"uid=0 gid=0", true, std::nullopt};
}

// Encodes a request as one wire line without a newline, dereferencing the encoder's result on the
// assumption that encoding a well-formed message succeeds.
std::string request_line(std::uint64_t id, const msg::Request& req) {
    return *ambrix_ipc::codec::encode_line(msg::ClientMessage{msg::RequestMessage{id, req}});
}

// Fixture shared by the connection tests; the backend is shared so a test can set its outcomes and
// read its recorded calls while the server holds it.
struct ConnTest : ::testing::Test {
    Runtime rt;
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    // Captures from trace level up, so the debug and info lines the tests count are kept.
    log::Capture logs{log::Filter::at(log::Level::trace)};

    // Timings with a 200 ms handshake limit, so the timeout test finishes quickly.
    ServeTimings quick() {
        ServeTimings t;
        t.conn.handshake = 200ms;
        return t;
    }
};

// ---------------------------------------------------------------- handshake

TEST_F(ConnTest, FirstLineThatIsNotAHelloOfVersionOneIsRefusedAndTheConnectionEnds) {
    // One server serves every attempt below; each attempt opens a fresh client because every
    // refusal also ends its connection.
    Server server(rt, backend, root());
    // Empty, blank, a request before any hello, a hello of version 2, a hello with no version, and
    // text that is not JSON: each gets the same ProtocolMismatch answer.
    const std::vector<std::string> firsts = {
        "",
        "   ",
        request_line(1, msg::GetSnapshot{}),
        R"({"t":"hello","protocol_version":2})",
        R"({"t":"hello"})",
        "not json",
    };
    for (const auto& first : firsts) {
        Client c(server.path);
        ASSERT_TRUE(c.connected());
        c.send_line(first);
        // Before the handshake no request id is known, so the refusal carries id 0.
        EXPECT_TRUE(is_denied(c.next(), 0, DenyReason::ProtocolMismatch)) << first;
        EXPECT_TRUE(c.closed_silently()) << first;
    }
    // The request sent as a first line was refused, never carried out: the backend saw no call.
    EXPECT_TRUE(backend->recorded().empty());
}

TEST_F(ConnTest, WelcomeCarriesVersionsAndThePeersPrivilege) {
    // Runs once as privileged and once not, so the welcome's privileged flag must follow the peer
    // identity in both directions.
    for (bool privileged : {true, false}) {
        Server server(rt, backend, PeerIdentity{"uid=5 gid=5", privileged, std::nullopt});
        Client c(server.path);
        auto w = c.greet();
        ASSERT_TRUE(w);
        EXPECT_EQ(w->protocol_version, 1u);
        EXPECT_EQ(w->agent_version, "0.4.3");
        EXPECT_EQ(w->privileged, privileged);
    }
}

TEST_F(ConnTest, NoFirstLineInTimeClosesWithoutAByte) {
    // With the 200 ms handshake limit, both clients below must be dropped without the server
    // writing anything.
    Server server(rt, backend, root(), quick());
    Client silent(server.path);
    Client half(server.path);
    // The partial line shows that bytes without a newline do not hold the handshake open beyond
    // its limit.
    half.send(R"({"t":"hel)");  // half a line, then nothing
    EXPECT_TRUE(silent.closed_silently());
    EXPECT_TRUE(half.closed_silently());
    // One timeout log line per dropped connection, two in all.
    EXPECT_EQ(logs.find("ipc: handshake timed out").size(), 2u);
}

TEST_F(ConnTest, EndOfStreamBeforeHelloEndsQuietly) {
    Server server(rt, backend, root());
    Client c(server.path);
    // Closing only the write side ends the stream before any hello; the server closes too, writing
    // nothing and not waiting for the handshake limit.
    c.shutdown_write();
    EXPECT_TRUE(c.closed_silently());
}

TEST_F(ConnTest, OverlongOrInvalidFirstLineIsMalformed) {
    Server server(rt, backend, root());
    // A 70000-byte line is over the cap, and the second line is not valid UTF-8; both are
    // Malformed rather than ProtocolMismatch.
    const std::vector<std::string> firsts = {std::string(70000, 'a'), "\xff\xfe{}"};
    for (const auto& first : firsts) {
        Client c(server.path);
        c.send_line(first);
        EXPECT_TRUE(is_denied(c.next(), 0, DenyReason::Malformed)) << first.size();
        EXPECT_TRUE(c.closed_silently());
    }
    // Each named for what is wrong with it.
    EXPECT_EQ(logs.find("ipc: overlong line during handshake").size(), 1u);
    // Each reason is logged once, since each of the two lines trips exactly one of them.
    EXPECT_EQ(logs.find("ipc: line that is not valid UTF-8 during handshake").size(), 1u);
}

// ---------------------------------------------------------------- lines

TEST_F(ConnTest, ProtocolSlipsAfterTheHandshakeAreAnsweredAndTheConnectionStays) {
    // After the welcome, bad lines are answered with a refusal but the connection stays open,
    // unlike the handshake tests where every refusal closes it.
    Server server(rt, backend, root());
    Client c(server.path);
    ASSERT_TRUE(c.greet());

    // A repeated hello is a protocol mismatch, not malformed, and it is not counted among the four
    // malformed lines logged below.
    c.send_line(kHello);
    EXPECT_TRUE(is_denied(c.next(), 0, DenyReason::ProtocolMismatch));
    c.send_line("{not json");
    EXPECT_TRUE(is_denied(c.next(), 0, DenyReason::Malformed));
    c.send_line(R"({"t":"request","id":"7","req":{"t":"get_snapshot"}})");  // id of the wrong type
    EXPECT_TRUE(is_denied(c.next(), 0, DenyReason::Malformed));
    c.send_line(R"({"t":"request","id":8,"req":{"t":"reboot"}})");  // unknown request kind
    EXPECT_TRUE(is_denied(c.next(), 0, DenyReason::Malformed));
    // A negative id cannot be an unsigned id, so the whole line is malformed and the refusal
    // carries id 0, not -1.
    c.send_line(R"({"t":"request","id":-1,"req":{"t":"get_snapshot"}})");
    EXPECT_TRUE(is_denied(c.next(), 0, DenyReason::Malformed));

    // Blank lines get no answer; CRLF is fine; ids come back unchanged.
    c.send("\n  \t\n\r\n");
    // Id 0 is a valid request id; this answer is told apart from the id 0 refusals above by
    // carrying a snapshot.
    c.send(request_line(0, msg::GetSnapshot{}) + "\r\n");
    auto r = as_response(c.next());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, 0u);
    EXPECT_TRUE(std::holds_alternative<payload::SnapshotPayload>(r->res));
    // The largest 64-bit id comes back unchanged, so ids are not narrowed on the way through.
    auto big = as_response(c.call(UINT64_MAX, msg::GetConfigRaw{}));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->id, UINT64_MAX);
    EXPECT_EQ(big->res, msg::Response{msg::ConfigRaw{"{}"}});
    // Four malformed lines: not JSON, string id, unknown kind and negative id.
    EXPECT_EQ(logs.find("ipc: malformed line").size(), 4u);
}

TEST_F(ConnTest, LineCapIsExactly65536Bytes) {
    // Five connections, each probing one side of the cap; the counts at the end add up over all of
    // them.
    Server server(rt, backend, root());
    {
        Client c(server.path);
        ASSERT_TRUE(c.greet());
        std::string line = request_line(3, msg::GetSnapshot{});
        // Pads the encoded request with spaces to exactly kMaxLineLength bytes, not counting the
        // newline that send_line adds; trailing spaces still parse as JSON.
        line.append(conn::kMaxLineLength - line.size(), ' ');
        ASSERT_EQ(line.size(), 65536u);
        c.send_line(line);
        auto r = as_response(c.next());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->id, 3u);
        // And the connection still serves.
        EXPECT_TRUE(as_response(c.call(4, msg::GetSnapshot{})));
    }
    {
        Client c(server.path);
        ASSERT_TRUE(c.greet());
        std::string line = request_line(3, msg::GetSnapshot{});
        // One byte longer than the cap: refused as malformed and the connection closed, unlike
        // malformed lines within the cap.
        line.append(conn::kMaxLineLength + 1 - line.size(), ' ');
        c.send_line(line);
        EXPECT_TRUE(is_denied(c.next(), 0, DenyReason::Malformed));
        EXPECT_TRUE(c.closed_silently());
    }
    {
        // The cap strikes before the line ends: the server does not wait for "\n".
        Client c(server.path);
        ASSERT_TRUE(c.greet());
        // No newline is ever sent, so the answer and close can only come from the server counting
        // bytes before a line ends.
        c.send(std::string(conn::kMaxLineLength + 1, 'x'));
        EXPECT_TRUE(is_denied(c.next(), 0, DenyReason::Malformed));
        EXPECT_TRUE(c.closed_silently());
    }
    {
        Client c(server.path);
        ASSERT_TRUE(c.greet());
        // A well-formed request followed by a trailing 0xC3 byte with no continuation byte after
        // it, so the line is not valid UTF-8; this case closes the connection too.
        c.send_line("{\"t\":\"request\",\"id\":1,\"req\":{\"t\":\"get_snapshot\"}}\xc3");
        EXPECT_TRUE(is_denied(c.next(), 0, DenyReason::Malformed));
        EXPECT_TRUE(c.closed_silently());
    }
    {
        // A whole request read together with the start of an overlong line is still answered.
        Client c(server.path);
        ASSERT_TRUE(c.greet());
        // The request and an overlong tail go out in one write; id 5 is answered first and the
        // refusal follows, so lines already complete in a read are handled before the cap closes
        // the connection.
        c.send(request_line(5, msg::GetSnapshot{}) + "\n" +
               std::string(conn::kMaxLineLength + 10, 'x') + "\n");
        auto r = as_response(c.next());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->id, 5u);
        EXPECT_TRUE(is_denied(c.next(), 0, DenyReason::Malformed));
        EXPECT_TRUE(c.closed_silently());
    }
    // Three overlong lines: the padded one, the unterminated one and the tail in the last block.
    EXPECT_EQ(logs.find("ipc: overlong line").size(), 3u);
    EXPECT_EQ(logs.find("ipc: line that is not valid UTF-8").size(), 1u);
    // Ids 3, 4 and 5 reached the backend; the oversized padded request and the invalid UTF-8 one
    // did not.
    EXPECT_EQ(backend->recorded(), (std::vector<std::string>{"snapshot", "snapshot", "snapshot"}));
}

TEST_F(ConnTest, TheLineCapCountsBytesSinceTheLastLineFeed) {
    // Many short lines add up to far more than the cap.
    Server server(rt, backend, root());
    Client c(server.path);
    ASSERT_TRUE(c.greet());
    std::string batch;
    // Ids run 0 to 2999, so the check below also proves the answers come back in request order.
    for (int i = 0; i < 3000; ++i) batch += request_line(i, msg::GetConfigRaw{}) + "\n";
    // Over twice the cap in total, so a cap counted over everything received, rather than since
    // the last line feed, would refuse this batch.
    ASSERT_GT(batch.size(), 2 * conn::kMaxLineLength);
    // Writes on another thread so answers are read while the batch is still going out; writing it
    // all before reading could leave both ends blocked once socket buffers fill.
    std::thread writer([&] { c.send(batch); });
    for (int i = 0; i < 3000; ++i) {
        auto r = as_response(c.next());
        ASSERT_TRUE(r) << i;
        ASSERT_EQ(r->id, static_cast<std::uint64_t>(i));
    }
    writer.join();
}

// ---------------------------------------------------------------- answers

TEST_F(ConnTest, EveryRequestOfAPrivilegedPeerIsCarriedOutAndAnswered) {
    // A present string makes config-changing calls succeed with that warning; an empty optional
    // makes them succeed with plain Ok, as the end of this test shows.
    backend->config_outcome = std::optional<std::string>("Saved. Mind this.");
    Server server(rt, backend, root());
    Client c(server.path);
    ASSERT_TRUE(c.greet());

    ambrix_ipc::config::ConfigPatch patch;
    patch.based_on = "abc";
    ambrix_ipc::config::SnmpTargetPatch target;
    target.host = "ups.lan";
    // Each case pairs a request with the backend call it must record and a check on the answer; an
    // empty call name skips the record check.
    struct Case {
        msg::Request req;
        std::string call;
        std::function<bool(const msg::Response&)> check;
    };
    // Builds a check that the answer equals a given response exactly.
    auto is = [](msg::Response want) {
        return [want](const msg::Response& got) { return got == want; };
    };
    const std::vector<Case> cases = {
        {msg::Subscribe{}, "", is(msg::Ok{})},
        {msg::GetSnapshot{}, "snapshot", is(payload::SnapshotPayload{})},
        {msg::GetServiceStatus{}, "service_status",
         [](const msg::Response& r) { return std::holds_alternative<payload::ServiceStatus>(r); }},
        {msg::GetConfigRaw{}, "config_raw", is(msg::ConfigRaw{"{}"})},
        {msg::SendCommand{"ups-1", 4}, "send_command ups-1 4", is(msg::Ok{})},
        {msg::Enroll{"UPS1XYZ"}, "enroll UPS1XYZ", is(msg::OkWithWarning{"Saved. Mind this."})},
        {msg::GetConfigView{}, "config_view",
         [](const msg::Response& r) {
             return std::holds_alternative<ambrix_ipc::config::ConfigView>(r);
         }},
        {msg::SetConfig{patch}, "set_config abc", is(msg::OkWithWarning{"Saved. Mind this."})},
        {msg::TestSnmpTarget{target, "abc"}, "test_snmp_target ups.lan abc",
         [](const msg::Response& r) {
             return std::holds_alternative<ambrix_ipc::config::SnmpProbeResult>(r);
         }},
        {msg::ShutdownDefer{7}, "answer_shutdown 7 defer uid=0", is(msg::Ok{})},
        {msg::ShutdownIgnore{8}, "answer_shutdown 8 ignore uid=0", is(msg::Ok{})},
        {msg::GetShutdownNotice{}, "shutdown_notice", is(msg::ShutdownNoticeAnswer{})},
    };
    // Ids start at 100 and rise by one per case, so each answer must carry its own request's id.
    std::uint64_t id = 100;
    for (const auto& c_ : cases) {
        // Clears the backend's record so each case sees only its own call.
        backend->forget();
        auto r = as_response(c.call(id, c_.req));
        ASSERT_TRUE(r) << c_.call;
        EXPECT_EQ(r->id, id);
        EXPECT_TRUE(c_.check(r->res)) << c_.call;
        if (!c_.call.empty()) {
            EXPECT_EQ(backend->recorded(), std::vector<std::string>{c_.call});
        }
        ++id;
    }
    // Failures become `error` with the backend's text.
    backend->command_outcome = std::unexpected(std::string("the agent did not answer the command"));
    backend->config_outcome = std::unexpected(std::string("nope"));
    EXPECT_EQ(as_response(c.call(1, msg::SendCommand{"u", 1}))->res,
              msg::Response{msg::Error{"the agent did not answer the command"}});
    EXPECT_EQ(as_response(c.call(2, msg::SetConfig{patch}))->res,
              msg::Response{msg::Error{"nope"}});
    // An empty optional outcome gives plain Ok, with no warning.
    backend->config_outcome = std::optional<std::string>();
    EXPECT_EQ(as_response(c.call(3, msg::Enroll{"x"}))->res, msg::Response{msg::Ok{}});
}

TEST_F(ConnTest, UnprivilegedPeerWithoutSubjectIsRefusedConfigureAndCommandOnly) {
    // A log limit of 100 lines, so all six denials checked below are written rather than left out.
    ServeTimings every_line;
    every_line.conn.refusal_log =
        std::make_shared<PeerLogLimit>(PeerLogLimit::Limits{.lines = 100});
    Server server(rt, backend, stranger(), every_line);
    Client c(server.path);
    ASSERT_TRUE(c.greet());
    // Six requests refused to this peer; each must come back NotPrivileged with its own id.
    const std::vector<msg::Request> refused = {
        msg::GetConfigRaw{},       msg::SendCommand{"ups-1", 2},
        msg::Enroll{"UPS1SECRET"}, msg::GetConfigView{},
        msg::SetConfig{},          msg::TestSnmpTarget{},
    };
    std::uint64_t id = 40;
    for (const auto& req : refused) {
        EXPECT_TRUE(is_denied(c.call(id, req), id, DenyReason::NotPrivileged)) << id;
        ++id;
    }
    // Six requests open to any peer; each must be answered with its own id and not denied.
    const std::vector<msg::Request> open = {msg::Subscribe{},        msg::GetSnapshot{},
                                            msg::GetServiceStatus{}, msg::ShutdownDefer{1},
                                            msg::ShutdownIgnore{1},  msg::GetShutdownNotice{}};
    for (const auto& req : open) {
        auto r = as_response(c.call(id, req));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->id, id);
        EXPECT_FALSE(std::holds_alternative<msg::Denied>(r->res));
        ++id;
    }
    // Only the refused command was audited; nothing refused was carried out.
    auto calls = backend->recorded();
    // Only the refused command leaves an audit record; the other refusals leave none.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "audit ups-1 2"), 1);
    // Countdown answers carry who gave them.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "answer_shutdown 1 defer uid=1000"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "answer_shutdown 1 ignore uid=1000"), 1);
    // No refused request reached the backend under any of its real call names.
    for (const auto& call : calls) {
        EXPECT_FALSE(call.starts_with("send_command") || call.starts_with("enroll") ||
                     call.starts_with("config") || call.starts_with("set_config") ||
                     call.starts_with("test_snmp"))
            << call;
    }
    auto denials = logs.find("ipc: privileged request denied");
    ASSERT_EQ(denials.size(), 6u);
    // Log lines are in request order, so index 2 is the Enroll refusal, whose blob is written
    // redacted, while index 1 shows the command fields in full.
    EXPECT_EQ(denials[2].field("req"), "Enroll { blob: <redacted> }");
    EXPECT_EQ(denials[1].field("req"), R"(SendCommand { device_uid: "ups-1", kind: 2 })");
    EXPECT_EQ(denials[0].field("who"), "uid=1000 gid=1000");
    // That line is written once per refusal, six in all.
    EXPECT_EQ(logs.find("ipc: no process to name to polkit; group road only").size(), 6u);
}

TEST_F(ConnTest, RefusedCommandIsAuditedBeforeTheClientHearsOfIt) {
    Server server(rt, backend, stranger());
    Client c(server.path);
    ASSERT_TRUE(c.greet());
    // Refused with its own id 9 and reason NotPrivileged.
    EXPECT_TRUE(is_denied(c.call(9, msg::SendCommand{"ups-9", 5}), 9, DenyReason::NotPrivileged));
    // Read after the answer arrived: the audit has already happened.
    EXPECT_EQ(backend->recorded(), std::vector<std::string>{"audit ups-9 5"});
}

// ---------------------------------------------------------------- pushes

payload::Push sample(std::string uid, std::int64_t ts) {
    // Builds a push that is equal to another only when device uid and timestamp match, which is
    // how the tests name and order pushes.
    payload::Sample s;
    s.device_uid = std::move(uid);
    s.state.ts = ts;
    return s;
}

// Gives the push from a server message, or nullopt when nothing was read or the message is not a
// push.
std::optional<payload::Push> as_push(const std::optional<msg::ServerMessage>& m) {
    if (!m) return std::nullopt;
    if (const auto* p = std::get_if<msg::PushMessage>(&*m)) return p->push;
    return std::nullopt;
}

TEST_F(ConnTest, SubscribersGetEveryLaterPushOnce) {
    Server server(rt, backend, stranger());
    Client c(server.path);
    ASSERT_TRUE(c.greet());
    (void)server.push.send(sample("before", 1));  // nobody subscribed: dropped
    EXPECT_EQ(as_response(c.call(1, msg::Subscribe{}))->res, msg::Response{msg::Ok{}});
    // Subscribing twice must not double delivery: each later push arrives once, and the silence
    // check after the two reads shows there is no second copy.
    EXPECT_EQ(as_response(c.call(2, msg::Subscribe{}))->res, msg::Response{msg::Ok{}});
    ASSERT_TRUE(server.push.send(sample("ups-1", 10)));
    ASSERT_TRUE(server.push.send(sample("ups-1", 11)));
    EXPECT_EQ(as_push(c.next()), sample("ups-1", 10));
    EXPECT_EQ(as_push(c.next()), sample("ups-1", 11));
    EXPECT_TRUE(c.silent_for(50ms));
    // Requests still work between pushes.
    EXPECT_TRUE(as_response(c.call(3, msg::GetSnapshot{})));
}

TEST_F(ConnTest, ASlowRequestHoldsBackItsOwnPushesAndReportsTheLag) {
    // The backend holds SendCommand until this promise is set, keeping the request in progress
    // while pushes pile up.
    auto gate = std::make_shared<std::promise<void>>();
    backend->command_gate = gate->get_future().share();
    Server server(rt, backend, root());
    Client c(server.path);
    ASSERT_TRUE(c.greet());
    ASSERT_TRUE(as_response(c.call(1, msg::Subscribe{})));
    // Sent without waiting for the answer, since the answer comes only after the gate opens.
    c.send_line(request_line(2, msg::SendCommand{"ups-1", 1}));
    // Wait until the command is being carried out.
    for (int i = 0; i < 500 && backend->recorded().empty(); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(backend->recorded().size(), 1u);

    // Meanwhile another connection is served at once.
    Client other(server.path);
    ASSERT_TRUE(other.greet());
    EXPECT_TRUE(as_response(other.call(5, msg::GetConfigRaw{})));

    // 300 pushes while the subscriber's connection is busy; only the newest 256 are kept, so 300
    // minus 256 gives 44 overwritten.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(server.push.send(sample("ups-1", i)));
    gate->set_value();
    // The held answer arrives before any held push.
    auto answer = as_response(c.next());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, 2u);
    // The oldest 44 were overwritten; the 256 still held arrive in order.
    for (int i = 44; i < 300; ++i) ASSERT_EQ(as_push(c.next()), sample("ups-1", i)) << i;
    auto lag = logs.find("ipc: subscriber lagged");
    ASSERT_EQ(lag.size(), 1u);
    // The lag line reports the 44 pushes that were overwritten, not the 300 that were sent.
    EXPECT_EQ(lag[0].field("skipped"), "44");
}

TEST_F(ConnTest, AClientThatNeverReadsStallsOnlyItself) {
    Server server(rt, backend, root());
    Client deaf(server.path);
    ASSERT_TRUE(deaf.greet());
    ASSERT_TRUE(as_response(deaf.call(1, msg::Subscribe{})));
    // 20000 pushes of 200-byte uids to a client that never reads, enough that its socket buffers
    // fill and writes to it stop.
    for (int i = 0; i < 20000; ++i) (void)server.push.send(sample(std::string(200, 'u'), i));
    Client other(server.path);
    ASSERT_TRUE(other.greet());
    EXPECT_TRUE(as_response(other.call(2, msg::GetSnapshot{})));
    // Closing the deaf client must hand its connection permit back.
    deaf.close();
    // Its permit comes back: 32 more clients still fit next to `other`.
    std::vector<std::unique_ptr<Client>> many;
    // 31 new clients plus `other` make 32 at once; if the deaf client's permit were still held,
    // one of these would not be welcomed.
    for (int i = 0; i < 31; ++i) {
        many.push_back(welcomed_client(server.path));
        ASSERT_TRUE(many.back()) << i;
    }
}

// ---------------------------------------------------------------- bad input

TEST_F(ConnTest, HalfALineThenSilenceHoldsOnlyThatConnection) {
    Server server(rt, backend, root());
    Client slow(server.path);
    ASSERT_TRUE(slow.greet());
    const std::string line = request_line(21, msg::GetConfigRaw{});
    // Ten bytes of a line with no newline, held by the server while it waits for the rest.
    slow.send(line.substr(0, 10));
    Client other(server.path);
    ASSERT_TRUE(other.greet());
    EXPECT_TRUE(as_response(other.call(22, msg::GetSnapshot{})));
    // The slow client gets nothing while its line is incomplete, and no handshake-like limit
    // closes it.
    EXPECT_TRUE(slow.silent_for(50ms));
    // The rest arrives: nothing of the first half was lost.
    slow.send(line.substr(10) + "\n");
    auto r = as_response(slow.next());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, 21u);
}

TEST_F(ConnTest, RandomFirstLinesAreRefusedWithOneLineAndAClose) {
    log::Capture quiet(log::Filter::at(log::Level::error));
    Server server(rt, backend, root());
    // A fixed seed makes the same 300 lines on every run.
    std::mt19937_64 rng(77);
    for (int i = 0; i < 300; ++i) {
        std::string first;
        // Each line is 0 to 39 random bytes.
        const int n = static_cast<int>(rng() % 40);
        for (int k = 0; k < n; ++k) {
            char ch = static_cast<char>(rng() % 256);
            // A newline byte would split the input into two lines, so it becomes a space to keep
            // one first line per client.
            if (ch == '\n') ch = ' ';
            first += ch;
        }
        Client c(server.path);
        c.send_line(first);
        auto m = c.next();
        auto r = as_response(m);
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->id, 0u);
        // The reason varies with the bytes, mismatch or malformed, so only the refusal itself and
        // its id 0 are checked.
        EXPECT_TRUE(std::holds_alternative<msg::Denied>(r->res));
        EXPECT_TRUE(c.closed_silently()) << i;
    }
    // No random first line got a request carried out.
    EXPECT_TRUE(backend->recorded().empty());
}

TEST_F(ConnTest, HundredThousandRandomLinesNeverBreakTheServer) {
    log::Capture quiet(log::Filter::at(log::Level::error));
    Server server(rt, backend, root());
    std::mt19937_64 rng(20240607);
    // Fragments of JSON, protocol keys and values, escapes, non-ASCII, invalid bytes and CR and
    // tab, joined at random so many lines come close to valid messages.
    const std::vector<std::string> pieces = {"{",
                                             "}",
                                             "[",
                                             "]",
                                             "\"t\"",
                                             ":",
                                             ",",
                                             "\"request\"",
                                             "\"hello\"",
                                             "\"id\"",
                                             "\"req\"",
                                             "1",
                                             "-1",
                                             "1e999",
                                             "18446744073709551616",
                                             "null",
                                             "true",
                                             "\"get_snapshot\"",
                                             "\"subscribe\"",
                                             "\"send_command\"",
                                             "\"protocol_version\"",
                                             " ",
                                             "\\",
                                             "\"",
                                             "\xc3\xa9",
                                             "\xff",
                                             "\r",
                                             "\t",
                                             "\"set_config\"",
                                             "\"patch\"",
                                             "\"based_on\"",
                                             "{\"t\":\"keep\"}"};
    // Builds a line of 0 to 23 random fragments.
    auto random_line = [&] {
        std::string line;
        const int n = static_cast<int>(rng() % 24);
        for (int i = 0; i < n; ++i) line += pieces[rng() % pieces.size()];
        return line;
    };
    constexpr int kLines = 100000;
    constexpr int kBatch = 200;
    int sent = 0, reconnects = 0;
    // Sentinel ids start above 1000000000, out of reach of the numeric fragments above, so a
    // random line can never yield an answer that passes for the sentinel's.
    std::uint64_t sentinel = 1;
    auto c = std::make_unique<Client>(server.path);
    ASSERT_TRUE(c->greet());
    while (sent < kLines) {
        std::string batch;
        for (int i = 0; i < kBatch; ++i) batch += random_line() + "\n";
        sent += kBatch;
        const std::uint64_t id = 1'000'000'000 + sentinel++;
        // Each batch of 200 random lines ends with a valid request whose answer proves the server
        // handled the whole batch.
        batch += request_line(id, msg::GetSnapshot{}) + "\n";
        c->send(batch);
        bool answered = false;
        // Reads past refusals and other answers until the sentinel's answer or the end of the
        // stream.
        while (auto m = c->next()) {
            auto r = as_response(m);
            if (r && r->id == id) {
                answered = true;
                break;
            }
        }
        if (!answered) {
            // Only a clean close may stand in for the answer.
            ASSERT_TRUE(c->eof()) << "stuck after " << sent << " lines";
            // A new connection and greeting for the next batch, counted so the end of the test can
            // check that closing paths were reached.
            c = std::make_unique<Client>(server.path);
            ASSERT_TRUE(c->greet());
            ++reconnects;
        }
    }
    // Closes the last client before filling the server, so its permit must be free too.
    c.reset();
    // No permit leaked: a full house still gets in.
    std::vector<std::unique_ptr<Client>> many;
    // 32 clients at once must all be welcomed, which fails if any closed connection kept its
    // permit.
    for (int i = 0; i < 32; ++i) {
        many.push_back(welcomed_client(server.path));
        ASSERT_TRUE(many.back()) << i;
    }
    EXPECT_GT(reconnects, 0);  // the corpus does reach the closing paths
}

// A peer refused over and over: every request is answered and audited, but the log takes a few
// lines per window, and the next line after a quiet spell says how many were left out.
// The window runs on a test clock, so a slow machine cannot end it early.
TEST_F(ConnTest, RepeatedRefusalsAreLoggedWithinALimitPerUserAndCountTheRest) {
    // A test clock held in an atomic; the log limit reads it through the lambda, and the test
    // moves it forward by hand.
    auto now =
        std::make_shared<std::atomic<PeerLogLimit::Clock::time_point>>(PeerLogLimit::Clock::now());
    ServeTimings limited;
    limited.flush_counts = false;  // only the next line carries the count
    // Two lines per 300 ms window for each user.
    limited.conn.refusal_log = std::make_shared<PeerLogLimit>(
        PeerLogLimit::Limits{.lines = 2, .window = std::chrono::milliseconds(300)},
        [now] { return now->load(); });
    Server nobody(rt, backend, PeerIdentity{"uid=65534 gid=65534", false, std::nullopt, 65534},
                  limited);
    Client c(nobody.path);
    ASSERT_TRUE(c.greet());
    // A device uid of 60000 bytes, long enough to check that the logged request is cut short.
    const std::string huge(60000, 'u');
    for (std::uint64_t id = 1; id <= 6; ++id)
        EXPECT_TRUE(
            is_denied(c.call(id, msg::SendCommand{huge, 2}), id, DenyReason::NotPrivileged));
    auto denials = logs.find("ipc: privileged request denied");
    // Six refusals in one window: two are written, and four are left out.
    ASSERT_EQ(denials.size(), 2u);
    // A line inside the limit carries no suppressed field at all.
    EXPECT_EQ(denials[0].field("suppressed"), std::nullopt);
    EXPECT_LT(denials[0].field("req")->size(), 1200u);  // the 60 KB uid is cut
    auto calls = backend->recorded();
    // All six refusals are audited, including the four left out of the log.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "audit " + huge + " 2"), 6);

    // Moves the clock 350 ms on, past the 300 ms window, so the next refusal starts a new window.
    now->store(now->load() + 350ms);
    // A different refused request from the same user is counted against the same per-user limit.
    EXPECT_TRUE(is_denied(c.call(7, msg::GetConfigRaw{}), 7, DenyReason::NotPrivileged));
    denials = logs.find("ipc: privileged request denied");
    ASSERT_EQ(denials.size(), 3u);
    // The first line of the new window reports the four left out before it.
    EXPECT_EQ(denials[2].field("suppressed"), "4");
    EXPECT_EQ(denials[2].field("who"), "uid=65534 gid=65534");
}

// A flood that stops: when its window has ended with no line to carry the count, flush() writes
// it on a line of its own, once.
TEST(PeerLogLimitTest, TheCountOfAFloodThatStopsIsWrittenWhenItsWindowEnds) {
    log::Capture logs(log::Filter::at(log::Level::debug));
    auto t = PeerLogLimit::Clock::now();
    // Two lines per user per 300 ms window, on a clock the test sets by hand.
    PeerLogLimit limit(PeerLogLimit::Limits{.lines = 2, .window = std::chrono::milliseconds(300)},
                       [&t] { return t; });
    // User 65534 writes five lines: two are written and three left out.
    for (int i = 0; i < 5; ++i)
        limit.write(65534, log::Level::warn, "t", "ipc: connection cap reached; dropping client",
                    {"who", "uid=65534 gid=65534"}, {"max", 32});
    // User 1000 writes three lines: two are written and one left out, counted apart from user
    // 65534.
    for (int i = 0; i < 3; ++i)
        limit.write(1000, log::Level::info, "t", "ipc: privileged request denied",
                    {"who", "uid=1000 gid=1000"}, {"req", "x"});
    // At the window's start time nothing is due, so flush writes no count yet.
    limit.flush();  // the windows have not ended
    EXPECT_EQ(logs.find("ipc: connection cap reached; dropping client").size(), 2u);
    // Exactly 300 ms later the windows count as ended, so the next flush writes the waiting
    // counts.
    t += 300ms;
    limit.flush();
    // A second flush writes nothing more; each count is written once.
    limit.flush();
    auto caps = logs.find("ipc: connection cap reached; dropping client");
    ASSERT_EQ(caps.size(), 3u);
    EXPECT_EQ(caps[2].field("suppressed"), "3");
    EXPECT_EQ(caps[2].field("who"), "uid=65534 gid=65534");
    // The count line keeps the who field and level of the flooded line but drops its other fields.
    EXPECT_EQ(caps[2].field("max"), std::nullopt);
    EXPECT_EQ(caps[2].level, log::Level::warn);
    auto denials = logs.find("ipc: privileged request denied");
    ASSERT_EQ(denials.size(), 3u);
    // User 1000's count is written on its own line at that user's info level.
    EXPECT_EQ(denials[2].field("suppressed"), "1");
    EXPECT_EQ(denials[2].level, log::Level::info);
    // The next line after the flush carries nothing more.
    limit.write(65534, log::Level::warn, "t", "ipc: connection cap reached; dropping client",
                {"who", "uid=65534 gid=65534"}, {"max", 32});
    caps = logs.find("ipc: connection cap reached; dropping client");
    ASSERT_EQ(caps.size(), 4u);
    EXPECT_EQ(caps[3].field("suppressed"), std::nullopt);
}

// Nothing is armed while lines are written; the first line left out in a window arms the end of
// that window, once, and the count is written then, not before.
TEST(PeerLogLimitTest, ACountWaitingArmsTheEndOfItsWindowAndNothingElseDoes) {
    log::Capture logs(log::Filter::at(log::Level::debug));
    const auto t0 = PeerLogLimit::Clock::now();
    auto t = t0;
    // Two lines per user per 300 ms window; the on_waiting callback records each time the end of a
    // window is armed.
    PeerLogLimit limit(PeerLogLimit::Limits{.lines = 2, .window = std::chrono::milliseconds(300)},
                       [&t] { return t; });
    std::vector<PeerLogLimit::Clock::time_point> armed;
    limit.on_waiting([&armed](PeerLogLimit::Clock::time_point due) { armed.push_back(due); });
    const auto refuse = [&limit](std::uint32_t uid) {
        limit.write(uid, log::Level::info, "t", "ipc: privileged request denied",
                    {"who", "uid=" + std::to_string(uid)}, {"req", "x"});
    };
    // Two lines for user 1000 at t0 and one for user 65534 at t0+100 ms, all inside their limits,
    // so nothing is armed and nothing is due.
    refuse(1000);
    refuse(1000);
    t += 100ms;
    refuse(65534);
    EXPECT_TRUE(armed.empty());
    EXPECT_EQ(limit.next_due(), std::nullopt);

    t = t0 + 50ms;
    // At t0+50 ms user 1000 is still in the window that began at t0, so these four are left out;
    // the first arms t0+300 ms and the rest arm nothing more.
    for (int i = 0; i < 4; ++i) refuse(1000);  // four left out
    ASSERT_EQ(armed.size(), 1u);
    EXPECT_EQ(armed[0], t0 + 300ms);
    EXPECT_EQ(limit.next_due(), t0 + 300ms);

    // One millisecond before the window ends, flush writes nothing: three lines so far.
    t = t0 + 299ms;
    limit.flush();
    EXPECT_EQ(logs.find("ipc: privileged request denied").size(), 3u);
    // At exactly t0+300 ms the count of four is written on its own line, and nothing is left due.
    t = t0 + 300ms;
    limit.flush();
    auto denials = logs.find("ipc: privileged request denied");
    ASSERT_EQ(denials.size(), 4u);
    EXPECT_EQ(denials[3].field("suppressed"), "4");
    EXPECT_EQ(denials[3].field("who"), "uid=1000");
    EXPECT_EQ(limit.next_due(), std::nullopt);

    // A line that carries the count itself leaves nothing waiting either.
    t = t0 + 400ms;
    // User 65534's window began at t0+100 ms and ends at t0+400 ms, so these three start a new
    // window: two are written and the third is left out and arms t0+700 ms.
    for (int i = 0; i < 3; ++i) refuse(65534);  // the third is left out: arms
    t = t0 + 450ms;
    refuse(65534);  // left out in the same window: nothing more armed
    ASSERT_EQ(armed.size(), 2u);
    EXPECT_EQ(armed[1], t0 + 700ms);
    // At t0+700 ms a line of the next window carries the count of two itself, so nothing is left
    // waiting: four written lines plus three make seven.
    t = t0 + 700ms;
    refuse(65534);  // its next window: written with the count
    EXPECT_EQ(limit.next_due(), std::nullopt);
    denials = logs.find("ipc: privileged request denied");
    ASSERT_EQ(denials.size(), 7u);
    EXPECT_EQ(denials[6].field("suppressed"), "2");

    // With the callback cleared, user 1000's three lines in a new window leave one out without
    // anything being recorded as armed.
    limit.on_waiting({});
    for (int i = 0; i < 3; ++i) refuse(1000);
    EXPECT_EQ(armed.size(), 2u);
}

// The endpoint writes the count of a flood that stopped once its window ends, with no other line
// to carry it. The window is short and the wait for the line generous.
TEST_F(ConnTest, TheCountOfAStoppedFloodReachesTheLogWhenItsWindowEnds) {
    ServeTimings limited;
    // One line per 200 ms window, so of three refusals one is written and two are left out.
    limited.conn.refusal_log = std::make_shared<PeerLogLimit>(
        PeerLogLimit::Limits{.lines = 1, .window = std::chrono::milliseconds(200)});
    Server nobody(rt, backend, PeerIdentity{"uid=65534 gid=65534", false, std::nullopt, 65534},
                  limited);
    Client c(nobody.path);
    ASSERT_TRUE(c.greet());
    for (std::uint64_t id = 1; id <= 3; ++id)
        EXPECT_TRUE(is_denied(c.call(id, msg::GetConfigRaw{}), id, DenyReason::NotPrivileged));
    // Polls every 20 ms for up to 20 s, since the count is written by the server on its own time
    // once the window ends.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto denials = logs.find("ipc: privileged request denied");
    while (denials.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        denials = logs.find("ipc: privileged request denied");
    }
    ASSERT_EQ(denials.size(), 2u);
    EXPECT_EQ(denials[1].field("suppressed"), "2");
    EXPECT_EQ(denials[1].field("who"), "uid=65534 gid=65534");
    // After the count is written, nothing is left due.
    EXPECT_EQ(limited.conn.refusal_log->next_due(), std::nullopt);
}

// Refusals beyond a burst wait their turn, per user; other users and quiet spells are not held.
TEST(PeerPaceTest, RefusalsBeyondABurstAreAnsweredAtASteadyRatePerUser) {
    // Ten refusals per second, one every 100 ms, with a burst of 2.
    PeerPace pace(PeerPace::Limits{.per_second = 10, .burst = 2});
    const auto t0 = PeerPace::Clock::now();
    struct Step {
        std::uint32_t uid;
        std::chrono::milliseconds at;
        std::chrono::milliseconds wait;
    };
    // User 65534 at time 0: three go without waiting, then the waits grow by 100 ms each; user
    // 1000 at the same moment waits nothing, and user 65534 after a one-second pause waits nothing
    // again.
    const Step steps[] = {
        {65534, 0ms, 0ms},    {65534, 0ms, 0ms},   {65534, 0ms, 0ms},
        {65534, 0ms, 100ms},  {65534, 0ms, 200ms}, {1000, 0ms, 0ms},  // another user
        {65534, 1000ms, 0ms},                                         // after a quiet spell
    };
    for (const Step& st : steps) {
        EXPECT_EQ(
            std::chrono::duration_cast<std::chrono::milliseconds>(pace.delay(st.uid, t0 + st.at)),
            st.wait)
            << st.uid << " at " << st.at.count();
    }
}

// Over a real connection: every refusal is still answered, the later ones later.
TEST_F(ConnTest, ARefusedLoopIsPacedButEveryRequestAnswered) {
    ServeTimings paced;
    // Twenty per second means 50 ms between paced answers.
    paced.conn.refusal_pace =
        std::make_shared<PeerPace>(PeerPace::Limits{.per_second = 20, .burst = 2});
    Server server(rt, backend, PeerIdentity{"uid=65534 gid=65534", false, std::nullopt, 65534},
                  paced);
    Client c(server.path);
    ASSERT_TRUE(c.greet());
    const auto started = std::chrono::steady_clock::now();
    // Eight refusals: the first three are not delayed, the other five wait 50 ms each, 250 ms in
    // all.
    for (std::uint64_t id = 1; id <= 8; ++id)
        EXPECT_TRUE(is_denied(c.call(id, msg::GetConfigRaw{}), id, DenyReason::NotPrivileged));
    // Five paced answers at 50 ms each.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    // Open requests are not paced.
    const auto open = std::chrono::steady_clock::now();
    // An open request right after the paced run still comes back in well under 200 ms.
    EXPECT_TRUE(as_response(c.call(9, msg::GetServiceStatus{})));
    EXPECT_LT(std::chrono::steady_clock::now() - open, 200ms);
}

}  // namespace
}  // namespace ambrix_agent::ipc_server
