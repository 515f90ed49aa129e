/*
 * Implements a blocking SNMP v2c client over Net-SNMP's single-session API, along with OID text
 * parsing and IPv4/IPv6 address helpers. Client::open builds a session and keeps its UDP socket.
 * get and walk turn an OID into Session::request, which builds a one-binding PDU and passes it to
 * exchange. exchange sends the PDU asynchronously, then polls the socket in slices of at most
 * kStopPollSlice and feeds reads and due timeouts back to the library. It stops when on_response
 * marks the Pending record done or a stop flag is seen. Net-SNMP calls are made under the
 * process-wide library lock, but the poll runs without it, so other sessions can proceed
 * meanwhile.
 */
#include "snmp_source/client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/large_fd_set.h>
// clang-format on

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

namespace ambrix_agent::snmp_source {

namespace {

// Net-SNMP is built without its reentrant locks: its statistics, request ids
// and transports are process-wide. Every call into it holds this lock; the
// waits for answers do not.
std::mutex& library_lock() {
    // A function-local static, so one mutex is shared by every session and is built safely on
    // first use from any thread. std::mutex is not recursive, so code holding it must not call
    // PduDeleter or ~Session.
    static std::mutex m;
    return m;
}

// How long one wait for an answer lasts before the stop flags are looked at.
constexpr std::chrono::milliseconds kStopPollSlice{20};

// More rows than any alarm table holds; a walk that goes on is refused.
constexpr std::size_t kMaxWalkRows = 1024;

}  // namespace

// ---------------------------------------------------------------- OIDs

std::optional<Oid> parse_oid(std::string_view text) {
    // Splits the text on dots; each arc must be a non-empty run of decimal digits that fits in 32
    // bits. "1.3.6" gives [1,3,6], while "1..3", "1.3." (empty last arc), "-1", "+1" and
    // 4294967296 all give none.
    Oid out;
    if (text.empty()) return std::nullopt;
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t dot = text.find('.', i);
        if (dot == std::string_view::npos) dot = text.size();
        std::string_view arc = text.substr(i, dot - i);
        std::uint32_t v = 0;
        auto [end, ec] = std::from_chars(arc.data(), arc.data() + arc.size(), v);
        if (arc.empty() || ec != std::errc() || end != arc.data() + arc.size()) return std::nullopt;
        out.push_back(v);
        i = dot + 1;
        // Leaves once the last arc is read; otherwise i would pass the end and the loop would run
        // again.
        if (dot == text.size()) break;
    }
    // MAX_OID_LEN is Net-SNMP's cap on arcs, so a longer OID could not be placed in a request.
    if (out.size() > MAX_OID_LEN) return std::nullopt;
    return out;
}

// The inverse of parse_oid for any Oid; an empty Oid gives an empty string.
std::string oid_text(const Oid& oid) {
    std::string out;
    for (std::size_t i = 0; i < oid.size(); ++i) {
        if (i) out += '.';
        out += std::to_string(oid[i]);
    }
    return out;
}

// ---------------------------------------------------------------- addresses

std::uint16_t SocketAddr::port() const {
    // The port is stored in network byte order; any family other than IPv4 or IPv6 reports 0.
    if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
    if (family() == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
    return 0;
}

std::string SocketAddr::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(storage).sin_addr, buf,
                  sizeof buf);
        return std::string(buf) + ":" + std::to_string(port());
    }
    if (family() == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr, buf,
                  sizeof buf);
        // The brackets keep the port's colon apart from the colons inside the IPv6 address.
        return "[" + std::string(buf) + "]:" + std::to_string(port());
    }
    return "?";
}

std::optional<SocketAddr> SocketAddr::numeric(std::string_view host, std::uint16_t port) {
    // inet_pton needs a null-terminated string, and a string_view need not be one, so the host is
    // copied first.
    std::string h(host);
    SocketAddr a;
    sockaddr_in v4{};
    // IPv4 is tried first; an IPv6 address written in brackets matches neither family, so the
    // result is none.
    if (inet_pton(AF_INET, h.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(&a.storage, &v4, sizeof v4);
        a.length = sizeof v4;
        return a;
    }
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        std::memcpy(&a.storage, &v6, sizeof v6);
        a.length = sizeof v6;
        return a;
    }
    return std::nullopt;
}

std::optional<SocketAddr> SocketAddr::resolve(const std::string& host, std::uint16_t port) {
    // An embedded NUL would cut the name short at c_str(), so such a host is refused instead of
    // being looked up under a different name.
    if (host.empty() || host.find('\0') != std::string::npos) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    // The service is always the decimal port, so AI_NUMERICSERV skips the services lookup;
    // SOCK_DGRAM keeps one entry per address, for UDP.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || !list)
        return std::nullopt;
    std::optional<SocketAddr> out;
    // Takes the first IPv4 or IPv6 entry that fits in sockaddr_storage; the list is freed only
    // after that entry has been copied out.
    for (addrinfo* ai = list; ai && !out; ai = ai->ai_next) {
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ||
            ai->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        SocketAddr a;
        std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
        a.length = ai->ai_addrlen;
        out = a;
    }
    freeaddrinfo(list);
    return out;
}

std::string GetError::debug() const {
    switch (kind) {
        case Kind::Timeout:
            return "Timeout";
        case Kind::Absent:
            return "Absent";
        case Kind::Unspecified:
            return "Unspecified";
        case Kind::Other:
            break;
    }
    // Only Other reaches this point; the other kinds return without their detail.
    return "Other(" + detail + ")";
}

namespace {

// Maps the binding's ASN type to a Value. A numeric type whose value pointer is null falls to the
// Other error at the end.
SnmpResult<Value> value_of(const netsnmp_variable_list& v) {
    Value out;
    switch (v.type) {
        case ASN_INTEGER:
            if (!v.val.integer) break;
            out.kind = Value::Kind::Integer;
            // Net-SNMP stores integers in a long; the cast keeps the signed 32-bit meaning before
            // the value is widened into the int64 field.
            out.integer = static_cast<std::int32_t>(*v.val.integer);
            return out;
        case ASN_OCTET_STR:
        case ASN_OPAQUE:
        case ASN_IPADDRESS:
            out.kind = v.type == ASN_OCTET_STR ? Value::Kind::OctetString
                       : v.type == ASN_OPAQUE  ? Value::Kind::Opaque
                                               : Value::Kind::IpAddress;
            if (v.val_len && v.val.string)
                out.bytes.assign(reinterpret_cast<const char*>(v.val.string), v.val_len);
            return out;
        case ASN_OBJECT_ID:
            out.kind = Value::Kind::ObjectIdentifier;
            if (v.val.objid)
                for (std::size_t i = 0; i < v.val_len / sizeof(oid); ++i)
                    out.oid.push_back(static_cast<std::uint32_t>(v.val.objid[i]));
            return out;
        case ASN_COUNTER:
        case ASN_GAUGE:
        case ASN_TIMETICKS:
            if (!v.val.integer) break;
            out.kind = v.type == ASN_COUNTER ? Value::Kind::Counter32
                       : v.type == ASN_GAUGE ? Value::Kind::Unsigned32
                                             : Value::Kind::TimeTicks;
            out.unsigned_ = static_cast<std::uint32_t>(*v.val.integer);
            return out;
        case ASN_COUNTER64:
            if (!v.val.counter64) break;
            out.kind = Value::Kind::Counter64;
            // Joins the two 32-bit halves: high 1 and low 5 give 4294967301.
            out.unsigned_ = (static_cast<std::uint64_t>(v.val.counter64->high) << 32) |
                            static_cast<std::uint32_t>(v.val.counter64->low);
            return out;
        case ASN_NULL:
            // The null value that request places in each binding, returned as-is by the agent.
            return std::unexpected(GetError{GetError::Kind::Unspecified, {}});
        case SNMP_NOSUCHOBJECT:
        case SNMP_NOSUCHINSTANCE:
        case SNMP_ENDOFMIBVIEW:
            return std::unexpected(GetError{GetError::Kind::Absent, {}});
        default:
            break;
    }
    return std::unexpected(
        GetError{GetError::Kind::Other, "unexpected value type " + std::to_string(v.type)});
}

Oid name_of(const netsnmp_variable_list& v) {
    Oid out;
    for (std::size_t i = 0; i < v.name_length; ++i)
        out.push_back(static_cast<std::uint32_t>(v.name[i]));
    return out;
}

// Frees a PDU under the library lock, so a PduPtr must never be destroyed while the same thread
// already holds that lock.
struct PduDeleter {
    void operator()(netsnmp_pdu* p) const {
        std::lock_guard lock(library_lock());
        snmp_free_pdu(p);
    }
};
using PduPtr = std::unique_ptr<netsnmp_pdu, PduDeleter>;

}  // namespace

// ---------------------------------------------------------------- session

struct Client::Session {
    // The opaque single-session handle from snmp_sess_open; closed in the destructor.
    void* handle = nullptr;
    // The session's socket, taken from its transport and polled directly by exchange.
    int fd = -1;
    // Used as the wait when the library reports no timer pending; it is then clamped to
    // kStopPollSlice anyway.
    std::chrono::milliseconds timeout{};
    const std::atomic<bool>* stop = nullptr;
    const std::atomic<bool>* stop_too = nullptr;

    // The one request in flight; lives as long as the session, because
    // closing the session may still report it.
    struct Pending {
        // The id returned by the send; on_response ignores callbacks for any other id.
        int reqid = 0;
        bool done = false;
        // The callback operation that ended the request, e.g. received message or timed out.
        int op = 0;
        // A copy of the answer, owned here until exchange hands it to its caller.
        netsnmp_pdu* response = nullptr;
    } pending;

    ~Session() {
        // s_ is declared before open's lock_guard, so on a failed open the lock is released before
        // this takes it again.
        std::lock_guard lock(library_lock());
        if (handle) snmp_sess_close(handle);
        if (pending.response) snmp_free_pdu(pending.response);
    }

    bool stopped() const {
        return (stop && stop->load(std::memory_order_relaxed)) ||
               (stop_too && stop_too->load(std::memory_order_relaxed));
    }

    // Called by Net-SNMP from within read2, timeout or close, so the library lock is already held;
    // magic is the session's Pending.
    static int on_response(int op, netsnmp_session*, int reqid, netsnmp_pdu* pdu, void* magic) {
        auto* p = static_cast<Pending*>(magic);
        // A late answer to an earlier request, or a retransmission notice.
        if (p->done || reqid != p->reqid || op == NETSNMP_CALLBACK_OP_RESEND ||
            op == NETSNMP_CALLBACK_OP_CONNECT)
            return 1;
        // Any other operation, such as a time-out, also ends the wait; only a received message
        // carries a response.
        p->done = true;
        p->op = op;
        if (op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && pdu) p->response = snmp_clone_pdu(pdu);
        return 1;
    }

    // Sends `pdu` (taken) and waits for its answer; the answer is the caller's.
    SnmpResult<netsnmp_pdu*> exchange(netsnmp_pdu* pdu) {
        // Frees any answer left over and resets done and reqid for this request.
        if (pending.response) snmp_free_pdu(pending.response);
        pending = Pending{};
        {
            std::lock_guard lock(library_lock());
            pending.reqid = snmp_sess_async_send(handle, pdu, &Session::on_response, &pending);
            // A zero id means the send failed and the PDU is still ours, so it is freed here.
            if (pending.reqid == 0) {
                snmp_free_pdu(pdu);
                return std::unexpected(GetError{GetError::Kind::Other, "send failed"});
            }
        }
        netsnmp_large_fd_set fds;
        netsnmp_large_fd_set_init(&fds, fd + 1);
        while (!pending.done) {
            if (stopped()) {
                netsnmp_large_fd_set_cleanup(&fds);
                return std::unexpected(GetError{GetError::Kind::Other, "stopped"});
            }
            // block = 1: no limit of ours, so tv becomes the time to the next timeout.
            int numfds = 0, block = 1;
            timeval tv{};
            NETSNMP_LARGE_FD_ZERO(&fds);
            {
                std::lock_guard lock(library_lock());
                // With block = 1, the library lowers block to 0 and fills tv only when a
                // retransmission or time-out timer is pending.
                snmp_sess_select_info2(handle, &numfds, &fds, &tv, &block);
            }
            // Rounded up, so a wait never ends just before the time-out.
            auto until_timeout =
                std::chrono::milliseconds(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
            if (block) until_timeout = timeout;
            int wait_ms = static_cast<int>(
                std::clamp(until_timeout, std::chrono::milliseconds(0), kStopPollSlice).count());
            pollfd p{fd, POLLIN, 0};
            // The wait happens without the lock; a poll error (ready < 0) takes neither branch and
            // the loop just tries again.
            int ready = ::poll(&p, 1, wait_ms);
            // Held through the read or time-out processing, including any on_response call it
            // triggers.
            std::lock_guard lock(library_lock());
            if (ready > 0) {
                NETSNMP_LARGE_FD_ZERO(&fds);
                NETSNMP_LARGE_FD_SET(fd, &fds);
                // Only this session's socket is marked, so only its datagrams are read.
                snmp_sess_read2(handle, &fds);
            } else if (ready == 0) {
                snmp_sess_timeout(handle);  // acts only on requests that are due
            }
        }
        netsnmp_large_fd_set_cleanup(&fds);
        // The library reports a time-out only after the configured retries are used up.
        if (pending.op == NETSNMP_CALLBACK_OP_TIMED_OUT)
            return std::unexpected(GetError{GetError::Kind::Timeout, {}});
        if (pending.op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || !pending.response)
            return std::unexpected(GetError{GetError::Kind::Other,
                                            "exchange ended (" + std::to_string(pending.op) + ")"});
        netsnmp_pdu* out = pending.response;
        // Ownership passes to the caller; clearing the pointer keeps the next exchange and the
        // destructor from freeing it.
        pending.response = nullptr;
        return out;
    }

    // One request for one OID; the answer's single binding, checked: its name, and its value or
    // why the value is not one of ours.
    SnmpResult<std::pair<Oid, SnmpResult<Value>>> request(int type, const Oid& name,
                                                          bool same_name) {
        netsnmp_pdu* pdu = nullptr;
        {
            std::lock_guard lock(library_lock());
            pdu = snmp_pdu_create(type);
            if (!pdu) return std::unexpected(GetError{GetError::Kind::Other, "out of memory"});
            // Copied into Net-SNMP's own oid type, whose width may differ from uint32_t.
            std::vector<::oid> arcs(name.begin(), name.end());
            // A GET or GETNEXT request carries the name with an empty (null) value.
            snmp_add_null_var(pdu, arcs.data(), arcs.size());
        }
        auto answer = exchange(pdu);
        if (!answer) return std::unexpected(answer.error());
        // Frees the response on every return path below; no lock is held here, so the deleter can
        // take it.
        PduPtr response(*answer);
        if (response->errstat != SNMP_ERR_NOERROR)
            return std::unexpected(GetError{GetError::Kind::Other,
                                            "error status " + std::to_string(response->errstat)});
        const netsnmp_variable_list* v = response->variables;
        // Exactly one binding is accepted, matching the one that was sent.
        if (!v || v->next_variable)
            return std::unexpected(GetError{GetError::Kind::Other, "unexpected bindings"});
        Oid got = name_of(*v);
        // A GET must echo the name it asked for; GETNEXT passes false, because its answer names
        // the next OID.
        if (same_name && got != name)
            return std::unexpected(GetError{GetError::Kind::Other, "answer for another OID"});
        // Transport success; the inner value may still be an error such as Absent or Unspecified,
        // left for the caller to judge.
        return std::pair<Oid, SnmpResult<Value>>(std::move(got), value_of(*v));
    }
};

// Defined here, where Session is complete, because the unique_ptr needs its full type to destroy
// it.
Client::Client(std::unique_ptr<Session> s) : s_(std::move(s)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::expected<Client, std::string> Client::open(const Params& params) {
    if (params.addr.family() != AF_INET && params.addr.family() != AF_INET6)
        return std::unexpected(std::string("unsupported address family"));
    std::string addr = params.addr.to_string();
    std::string peer = (params.addr.family() == AF_INET6 ? "udp6:" : "udp:") + addr;
    // A mutable copy, because the session config takes a non-const pointer to the community bytes.
    std::string community = params.community;

    auto s = std::make_unique<Session>();
    s->timeout = params.timeout;
    s->stop = params.stop;
    s->stop_too = params.stop_too;

    std::lock_guard lock(library_lock());
    netsnmp_session cfg;
    snmp_sess_init(&cfg);
    cfg.version = SNMP_VERSION_2c;
    cfg.peername = peer.data();
    cfg.community = reinterpret_cast<u_char*>(community.data());
    cfg.community_len = community.size();
    // The library takes microseconds: a 2000 ms time-out becomes 2000000.
    cfg.timeout = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(params.timeout).count());
    cfg.retries = static_cast<int>(params.retries);
    s->handle = snmp_sess_open(&cfg);
    if (!s->handle) {
        int liberr = 0, syserr = 0;
        char* text = nullptr;
        snmp_error(&cfg, &liberr, &syserr, &text);
        std::string why = text ? text : "cannot open the session";
        // The text from snmp_error is heap-allocated, so it is released with free once copied.
        std::free(text);
        return std::unexpected(why);
    }
    netsnmp_transport* t = snmp_sess_transport(s->handle);
    // exchange polls this socket directly, so a session without one cannot be used.
    if (!t || t->sock < 0) return std::unexpected(std::string("session has no socket"));
    s->fd = t->sock;
    return Client(std::move(s));
}

SnmpResult<Value> Client::get(std::string_view text) {
    auto name = parse_oid(text);
    if (!name) return std::unexpected(GetError{GetError::Kind::Other, "bad OID"});
    // A bad OID, a transport failure and a value-level error all come back as one flat SnmpResult.
    auto r = s_->request(SNMP_MSG_GET, *name, true);
    if (!r) return std::unexpected(r.error());
    return std::move(r->second);  // the value, or why there is none
}

SnmpResult<std::vector<std::pair<Oid, Value>>> Client::walk(std::string_view text) {
    auto prefix = parse_oid(text);
    if (!prefix) return std::unexpected(GetError{GetError::Kind::Other, "bad OID"});
    std::vector<std::pair<Oid, Value>> rows;
    Oid cursor = *prefix;
    // Each step sends GETNEXT from the last name seen, starting at the prefix itself.
    for (std::size_t steps = 0;; ++steps) {
        auto r = s_->request(SNMP_MSG_GETNEXT, cursor, false);
        if (!r) return std::unexpected(r.error());
        const SnmpResult<Value>& value = r->second;
        // Absent also covers noSuchObject and noSuchInstance, which end the walk the same way.
        if (!value && value.error().kind == GetError::Kind::Absent) break;  // endOfMibView
        const Oid& name = r->first;
        if (name.size() <= prefix->size() ||
            !std::equal(prefix->begin(), prefix->end(), name.begin()))
            break;
        // An agent that does not move forward would keep us here for ever.
        if (!(cursor < name))
            return std::unexpected(GetError{GetError::Kind::Other, "walk does not advance"});
        // Counts from 0, so the 1025th in-prefix answer fails the walk and at most 1024 rows are
        // gathered.
        if (steps == kMaxWalkRows)
            return std::unexpected(GetError{GetError::Kind::Other, "walk too long"});
        cursor = name;
        // A row of a kind this client does not read is passed over; the walk goes on.
        if (value) rows.emplace_back(std::move(r->first), std::move(*r->second));
    }
    return rows;
}

}  // namespace ambrix_agent::snmp_source
