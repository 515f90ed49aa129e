// One SNMP snapshot pass (every device at once, as the sampling pass reads
// them) over 1, 10 and 50 targets on loopback. The targets are simulated in
// this process: one UDP socket each, every answer sent 5 ms after its request,
// as a UPS on a LAN might. Since all targets are read at once, the pass over
// 50 should cost about what the pass over one costs (goal: at most 1.5x).

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "snmp_source/snmp_source.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Every answer is held this long after its request arrives. Since all targets are read at once, a
// pass over any number of targets should take about one such delay plus the exchanges themselves.
constexpr auto kReplyDelay = 5ms;

// ---------------------------------------------------------------- minimal BER

struct Reader {
    const Bytes& b;
    std::size_t i = 0;
    // Turns false on the first header that runs past the end. After that, header returns 0, so
    // later integer and raw calls read nothing, and answer checks the flag once at the end instead
    // of after each step.
    bool ok = true;

    // Tag and length; the content starts at `i` afterwards.
    std::size_t header(std::uint8_t& tag) {
        // A header needs at least a tag byte and a length byte.
        if (i + 2 > b.size()) return ok = false, 0;
        tag = b[i++];
        std::size_t len = b[i++];
        // Long form: the low seven bits count the length bytes that follow, big-endian. For
        // example 0x82 0x01 0x2C gives n = 2 and len = 0x012C = 300.
        if (len & 0x80) {
            std::size_t n = len & 0x7F;
            len = 0;
            while (n-- && i < b.size()) len = (len << 8) | b[i++];
        }
        // The content must fit in what is left, so integer and raw can index without further
        // checks.
        if (i + len > b.size()) return ok = false, 0;
        return len;
    }
    // Reads any TLV's content as a big-endian value, whatever its tag: content 0x01 0x00 gives
    // 256.
    long integer() {
        std::uint8_t tag = 0;
        std::size_t len = header(tag);
        long v = 0;
        for (std::size_t k = 0; k < len; ++k) v = (v << 8) | b[i++];
        return v;
    }
    // Copies a TLV's content and steps past it; the community and the OID are echoed back with
    // these bytes unchanged.
    Bytes raw() {
        std::uint8_t tag = 0;
        std::size_t len = header(tag);
        Bytes out(b.begin() + static_cast<long>(i), b.begin() + static_cast<long>(i + len));
        i += len;
        return out;
    }
};

// Short form below 128, else 0x81 or 0x82 followed by one or two length bytes: 200 becomes 0x81
// 0xC8 and 300 becomes 0x82 0x01 0x2C.
void put_len(Bytes& out, std::size_t len) {
    if (len < 0x80) {
        out.push_back(static_cast<std::uint8_t>(len));
    } else if (len < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(len));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(len >> 8));
        out.push_back(static_cast<std::uint8_t>(len));
    }
}
Bytes tlv(std::uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    put_len(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
// Always four content bytes, the low 32 bits big-endian: integer(3) is 02 04 00 00 00 03.
Bytes integer(long v) {
    Bytes c;
    for (int shift = 24; shift >= 0; shift -= 8) c.push_back(static_cast<std::uint8_t>(v >> shift));
    return tlv(0x02, c);
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The answer to a v2c GET (every object an INTEGER 3) or GETNEXT (end of the
// view), or nothing for anything else.
std::optional<Bytes> answer(const Bytes& request) {
    // Walks the request in order: message, version, community, PDU header, request id, error
    // status, error index, varbind list, then the first varbind's name only.
    Reader r{request};
    std::uint8_t tag = 0;
    r.header(tag);  // message
    long version = r.integer();
    Bytes community = r.raw();
    std::uint8_t pdu_type = 0;
    r.header(pdu_type);
    long reqid = r.integer();
    r.integer();
    r.integer();
    r.header(tag);  // varbind list
    r.header(tag);  // varbind
    Bytes name = r.raw();
    // Version 1 is v2c, 0xA0 is GET and 0xA1 is GETNEXT; anything else, or a request cut short,
    // gets no reply.
    if (!r.ok || version != 1 || (pdu_type != 0xA0 && pdu_type != 0xA1)) return std::nullopt;
    // A GET of any OID gets INTEGER 3; a GETNEXT gets the zero-length context tag 0x82
    // (endOfMibView), so a walk stops after one step.
    Bytes value = pdu_type == 0xA0 ? integer(3) : Bytes{0x82, 0x00};
    Bytes varbind = tlv(0x30, cat({tlv(0x06, name), value}));
    // 0xA2 is the response PDU; it repeats the request's id so the client can match it, with zero
    // error status and index.
    Bytes pdu = tlv(0xA2, cat({integer(reqid), integer(0), integer(0), tlv(0x30, varbind)}));
    return tlv(0x30, cat({integer(1), tlv(0x04, community), pdu}));
}

// ---------------------------------------------------------------- the agents

class SimulatedAgents {
  public:
    // One UDP socket per target on loopback, bound with port 0 so the kernel picks a free port,
    // which getsockname then reads back.
    explicit SimulatedAgents(std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) {
            int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            socklen_t len = sizeof a;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            fds_.push_back(fd);
            ports_.push_back(ntohs(a.sin_port));
        }
        // Started only after every socket exists, since serve copies fds_ once and never sees
        // later ones.
        thread_ = std::thread([this] { serve(); });
    }
    // serve sees stop_ within one 1 ms poll timeout, and pending replies are dropped. The sockets
    // are closed only after the join, so the thread never uses a closed descriptor.
    ~SimulatedAgents() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_) ::close(fd);
    }
    const std::vector<std::uint16_t>& ports() const { return ports_; }

  private:
    struct Reply {
        int fd;
        sockaddr_storage to;
        socklen_t to_len;
        Bytes data;
    };

    void serve() {
        std::vector<pollfd> pfds;
        for (int fd : fds_) pfds.push_back({fd, POLLIN, 0});
        // Pending replies ordered by send time; a multimap because several replies can fall on the
        // same time point.
        std::multimap<std::chrono::steady_clock::time_point, Reply> due;
        while (!stop_) {
            auto now = std::chrono::steady_clock::now();
            // Each reply leaves from the socket its request arrived on, to that request's sender,
            // so the client hears back from the target it asked.
            while (!due.empty() && due.begin()->first <= now) {
                const Reply& r = due.begin()->second;
                ::sendto(r.fd, r.data.data(), r.data.size(), 0,
                         reinterpret_cast<const sockaddr*>(&r.to), r.to_len);
                due.erase(due.begin());
            }
            // The 1 ms timeout bounds both how late a due reply goes out and how long stop_ goes
            // unnoticed.
            int wait = 1;
            if (::poll(pfds.data(), pfds.size(), wait) <= 0) continue;
            for (auto& p : pfds) {
                if (!(p.revents & POLLIN)) continue;
                Bytes buf(65536);
                // to_len starts at the full storage size, as recvfrom expects, and comes back as
                // the sender's address length.
                Reply r{p.fd, {}, sizeof(sockaddr_storage), {}};
                ssize_t n = ::recvfrom(p.fd, buf.data(), buf.size(), 0,
                                       reinterpret_cast<sockaddr*>(&r.to), &r.to_len);
                if (n <= 0) continue;
                buf.resize(static_cast<std::size_t>(n));
                if (auto a = answer(buf)) {
                    r.data = std::move(*a);
                    due.emplace(std::chrono::steady_clock::now() + kReplyDelay, std::move(r));
                }
            }
        }
    }

    std::vector<int> fds_;
    std::vector<std::uint16_t> ports_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---------------------------------------------------------------- the pass

void BM_SnmpSnapshotPass(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    SimulatedAgents agents(n);
    ambrix_agent::config::SnmpConfig cfg;
    for (std::uint16_t port : agents.ports()) {
        ambrix_agent::config::SnmpTarget t;
        t.host = "127.0.0.1";
        t.port = port;
        t.community = "public";
        cfg.targets.push_back(t);
    }
    auto source = ambrix_agent::snmp_source::SnmpSource::with_params(cfg, 2s, 1);

    // Identification runs once, before the timed loop, so only snapshot passes are measured.
    boost::asio::io_context io;
    std::vector<ambrix_agent::model::DeviceDecl> devices;
    // Capture-free, with the source passed by shared_ptr as a parameter, so the coroutine frame
    // holds its own reference while it runs.
    auto identify =
        [](std::shared_ptr<ambrix_agent::snmp_source::SnmpSource> s,
           std::vector<ambrix_agent::model::DeviceDecl>& out) -> boost::asio::awaitable<void> {
        out = co_await s->devices();
    };
    boost::asio::co_spawn(io, identify(source, devices), boost::asio::detached);
    io.run();
    // Every target must be identified, or the timed pass would read fewer devices than the
    // argument asks for.
    if (devices.size() != n) {
        state.SkipWithError("identification failed");
        return;
    }

    // Successful snapshots summed over all iterations and checked once at the end.
    std::size_t read = 0;
    auto one = [](std::shared_ptr<ambrix_agent::snmp_source::SnmpSource> s, std::string uid,
                  std::size_t& count) -> boost::asio::awaitable<void> {
        if (co_await s->snapshot(uid)) ++count;
    };
    for (auto _ : state) {
        // The previous run left the context stopped; restart is needed before it can run again.
        io.restart();
        // All snapshots are spawned before run, so they wait on their replies together and one
        // iteration costs about one reply delay, not n of them.
        for (const auto& d : devices)
            boost::asio::co_spawn(io, one(source, d.device_uid, read), boost::asio::detached);
        io.run();
    }
    // Example: 10 targets over 40 iterations must leave read at 400.
    if (read != n * state.iterations()) state.SkipWithError("a snapshot failed");
    state.counters["targets"] = static_cast<double>(n);
}

// Real time, because the pass mostly waits on the 5 ms replies, which CPU time would miss. The
// reported names, such as BM_SnmpSnapshotPass/50/real_time, are the ones whole_agent reads back.
BENCHMARK(BM_SnmpSnapshotPass)
    ->Arg(1)
    ->Arg(10)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
