#pragma once

// A blocking SNMP v2c client for one agent, over Net-SNMP's single-session
// API (no MIB loading, no configuration files). Each request waits at most
// its time-out per attempt, and gives up early once the stop flag is set, so
// a caller that abandons the work gets its thread back at once.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ambrix_agent::snmp_source {

using Oid = std::vector<std::uint32_t>;

// "1.3.6.1.2.1.1.5.0" as arcs; none for any other shape.
std::optional<Oid> parse_oid(std::string_view text);
std::string oid_text(const Oid& oid);

// An IPv4 or IPv6 socket address with its port.
struct SocketAddr {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    std::uint16_t port() const;
    // "10.0.0.5:161", "[2001:db8::1]:161"
    std::string to_string() const;

    // A numeric address (dotted IPv4, or IPv6 without brackets), no lookup.
    static std::optional<SocketAddr> numeric(std::string_view host, std::uint16_t port);
    // The first address the system resolver gives; may block.
    static std::optional<SocketAddr> resolve(const std::string& host, std::uint16_t port);
};

struct Value {
    enum class Kind {
        Integer,
        OctetString,
        ObjectIdentifier,
        IpAddress,
        Counter32,
        Unsigned32,
        TimeTicks,
        Opaque,
        Counter64,
    };
    Kind kind = Kind::Integer;
    std::int64_t integer = 0;     // Integer: signed 32-bit
    std::uint64_t unsigned_ = 0;  // Counter32, Unsigned32, TimeTicks, Counter64
    std::string bytes;            // OctetString, Opaque, IpAddress
    Oid oid;                      // ObjectIdentifier

    friend bool operator==(const Value&, const Value&) = default;
};

struct GetError {
    enum class Kind {
        Timeout,      // no answer within the time-out and its retries
        Absent,       // noSuchObject, noSuchInstance or endOfMibView
        Unspecified,  // the answer carried the unspecified (null) value
        Other,        // sending, receiving, decoding, an unexpected reply, stopped
    };
    Kind kind = Kind::Other;
    std::string detail;

    // "Timeout", "Absent", "Unspecified", or "Other(detail)".
    std::string debug() const;
};

template <class T>
using SnmpResult = std::expected<T, GetError>;

class Client {
  public:
    struct Params {
        SocketAddr addr;
        std::string community;
        std::chrono::milliseconds timeout{2000};
        unsigned retries = 1;
        // Checked while waiting; once set, requests end with Other.
        const std::atomic<bool>* stop = nullptr;
        const std::atomic<bool>* stop_too = nullptr;
    };

    // Opens the session and its UDP socket, bound to the unspecified address
    // of the target's family; the error text says why it failed.
    static std::expected<Client, std::string> open(const Params& params);

    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();  // closes the socket

    SnmpResult<Value> get(std::string_view oid);
    // The pairs under `prefix`, in ascending OID order.
    SnmpResult<std::vector<std::pair<Oid, Value>>> walk(std::string_view prefix);

  private:
    struct Session;
    explicit Client(std::unique_ptr<Session> s);
    std::unique_ptr<Session> s_;
};

}  // namespace ambrix_agent::snmp_source
