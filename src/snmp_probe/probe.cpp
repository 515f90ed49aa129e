/*
 * Probes one SNMP v2c target to learn whether it answers, refuses the community, or is a UPS or
 * another device, and what it calls itself. probe_with_params checks the version and wraps
 * probe_v2c in an outer deadline. probe_v2c takes a numeric address or resolves the name on a
 * detached thread under its own limit, then runs the blocking GET sequence as one job on the
 * thread pool. run_probe maps each GET to a Got value and ends early with AuthRefused when any GET
 * returns an Unspecified error. A process-wide counter caps how many name look-ups run at once.
 */
#include "snmp_probe/probe.hpp"

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "ambrix_core/log.hpp"
#include "ambrix_core/runtime/oneshot.hpp"
#include "ambrix_core/runtime/race.hpp"
#include "snmp_source/jobs.hpp"
#include "snmp_source/snmp_source.hpp"

namespace ambrix_agent::snmp_probe {

namespace log = ambrix_core::log;
namespace rt = ambrix_core::runtime;
namespace oids = snmp_source::oids;
using snmp_source::Client;
using snmp_source::GetError;

namespace {

constexpr std::string_view kLogTarget = "ambrix_agent::snmp_probe";
// Bounds concurrent look-ups, counting ones whose caller has already given up.
constexpr std::size_t kMaxLookups = 16;

struct Answer {
    Got got = Got::Failed;
    std::optional<std::string> text;  // an OctetString that is not empty
};

// An empty OctetString becomes no text, like a non-string value, so callers treat it as no name.
// Timeout becomes Failed quietly; Other is logged at debug level first.
Answer get(Client& c, std::string_view oid) {
    auto v = c.get(oid);
    if (v) {
        auto text = snmp_source::value_as_string(*v);
        if (text && text->empty()) text.reset();
        return {Got::Value, std::move(text)};
    }
    switch (v.error().kind) {
        case GetError::Kind::Absent:
            return {Got::Absent, {}};
        case GetError::Kind::Unspecified:
            return {Got::Unspecified, {}};
        case GetError::Kind::Timeout:
            return {Got::Failed, {}};
        case GetError::Kind::Other:
            break;
    }
    std::string oid_text(oid), error = v.error().debug();
    log::debug(kLogTarget, "snmp probe: exchange failed", {{"oid", oid_text}, {"error", error}});
    return {Got::Failed, {}};
}

// Builds a result with only the outcome set and every text field empty.
SnmpProbeResult outcome(ProbeOutcome o) {
    return SnmpProbeResult{o, std::nullopt, std::nullopt, std::nullopt};
}

// The GETs, one after another on one client without retries.
SnmpProbeResult run_probe(const SocketAddr& addr, const std::string& community,
                          std::chrono::milliseconds timeout, const std::atomic<bool>& stop) {
    auto c = Client::open({addr, community, timeout, 0, &stop, nullptr});
    // A client that cannot be opened counts as NoResponse, the same as silence.
    if (!c) {
        std::string a = addr.to_string();
        log::warn(kLogTarget, "snmp probe: client init failed",
                  {{"addr", a}, {"error", c.error()}});
        return outcome(ProbeOutcome::NoResponse);
    }
    Answer g1 = get(*c, oids::sysObjectID);
    // Any Unspecified answer ends the probe as AuthRefused without further GETs.
    if (g1.got == Got::Unspecified) return outcome(ProbeOutcome::AuthRefused);
    Answer g2 = get(*c, oids::sysName);
    if (g2.got == Got::Unspecified) return outcome(ProbeOutcome::AuthRefused);
    // NoResponse needs both first GETs to fail; one answer, even Absent, is enough to go on.
    if (g1.got == Got::Failed && g2.got == Got::Failed) return outcome(ProbeOutcome::NoResponse);
    // sysName is kept only from a Value, and can still be empty when the string was empty.
    std::optional<std::string> sysname = g2.got == Got::Value ? g2.text : std::nullopt;

    Answer g3 = get(*c, oids::upsOutputSource);
    if (g3.got == Got::Unspecified) return outcome(ProbeOutcome::AuthRefused);
    // Without an upsOutputSource value, whether Absent or Failed, the device is NotAUps, with
    // sysDescr in the model slot.
    if (g3.got != Got::Value) {
        Answer descr = get(*c, oids::sysDescr);
        return {ProbeOutcome::NotAUps, std::nullopt, descr.text, sysname};
    }
    Answer vendor = get(*c, oids::upsIdentManufacturer);
    Answer model = get(*c, oids::upsIdentModel);
    // The model falls back to sysDescr when the UPS model is missing or empty.
    if (!model.text) model = get(*c, oids::sysDescr);
    return {ProbeOutcome::Reachable, vendor.text, model.text, sysname};
}

// Name look-ups running at once, abandoned ones included.
class LookupSlots {
  public:
    // compare_exchange_weak reloads n on failure, so the bound is checked again under contention
    // and the count never passes kMaxLookups.
    bool try_take() {
        std::size_t n = running_.load();
        do {
            if (n >= kMaxLookups) return false;
        } while (!running_.compare_exchange_weak(n, n + 1));
        return true;
    }
    // Must follow exactly one successful try_take.
    void give_back() { running_.fetch_sub(1); }

  private:
    std::atomic<std::size_t> running_{0};
};

LookupSlots& lookup_slots() {
    // Allocated and never deleted, so the counter stays valid for detached threads finishing
    // during exit.
    static LookupSlots* slots = new LookupSlots();
    return *slots;
}

}  // namespace

boost::asio::awaitable<std::optional<SocketAddr>> resolve(std::string host, std::uint16_t port,
                                                          boost::asio::thread_pool& pool,
                                                          ProbeTimings timings) {
    auto [tx, rx] = rt::oneshot<std::optional<SocketAddr>>();
    // A resolver supplied in timings replaces SocketAddr::resolve.
    auto lookup = timings.resolver
                      ? std::move(timings.resolver)
                      : std::function<std::optional<SocketAddr>(const std::string&, std::uint16_t)>(
                            &SocketAddr::resolve);
    (void)pool;
    // A look-up cannot be interrupted, and one for a name nobody answers for may take far longer
    // than the limit: it runs on a thread of its own, so one abandoned after the limit holds no
    // thread of the probe pool. Only so many run at once; beyond them a name is not looked up.
    if (!lookup_slots().try_take()) {
        log::warn(kLogTarget, "snmp probe: too many name look-ups still running; not resolving",
                  {{"host", host}});
        co_return std::nullopt;
    }
    // The lambda owns the sender, the look-up and a copy of host, so nothing refers back to this
    // coroutine frame.
    auto work = [tx = std::move(tx), lookup = std::move(lookup), host = std::move(host),
                 port]() mutable {
        std::optional<SocketAddr> found;
        // Any exception from the look-up is turned into no address.
        try {
            found = lookup(host, port);
        } catch (...) {
        }
        (void)tx.send(std::move(found));  // nobody waits after the time limit
        // The slot is returned only when the look-up ends, so abandoned look-ups keep counting.
        lookup_slots().give_back();
    };
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error& e) {
        // The work never ran, so its slot is returned here.
        lookup_slots().give_back();
        log::warn(kLogTarget, "snmp probe: could not start a name look-up",
                  {{"host", host}, {"error", std::string(e.what())}});
        co_return std::nullopt;
    }
    // Waits at most resolve_limit; on timeout the thread keeps running and its send goes nowhere.
    auto got = co_await rx.recv_for(timings.resolve_limit);
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
}

boost::asio::awaitable<SnmpProbeResult> probe_v2c(config::SnmpTarget target,
                                                  std::string default_community,
                                                  std::chrono::milliseconds request_timeout,
                                                  boost::asio::thread_pool& pool,
                                                  ProbeTimings timings) {
    // Numeric addresses skip resolution and the look-up limit.
    std::optional<SocketAddr> addr = SocketAddr::numeric(target.host, target.port);
    if (!addr) addr = co_await resolve(target.host, target.port, pool, std::move(timings));
    if (!addr) co_return outcome(ProbeOutcome::Unresolved);
    // An empty community stays empty: only a missing one takes the default.
    std::string community =
        target.community ? std::move(*target.community) : std::move(default_community);

    std::vector<snmp_source::Job<SnmpProbeResult>> jobs;
    jobs.push_back([a = *addr, community = std::move(community),
                    request_timeout](const std::atomic<bool>& stop) {
        return run_probe(a, community, request_timeout, stop);
    });
    auto results = co_await snmp_source::run_jobs(pool, std::move(jobs));
    // An empty result slot from run_jobs counts as NoResponse.
    if (!results[0]) co_return outcome(ProbeOutcome::NoResponse);
    co_return std::move(*results[0]);
}

boost::asio::awaitable<SnmpProbeResult> probe_with_params(config::SnmpTarget target,
                                                          std::string default_community,
                                                          std::chrono::milliseconds request_timeout,
                                                          std::chrono::milliseconds outer_deadline,
                                                          boost::asio::thread_pool& pool,
                                                          ProbeTimings timings) {
    if (target.version != config::SnmpVersion::V2c)
        co_return outcome(ProbeOutcome::VersionUnsupported);
    // Copied before target is moved, for the deadline log.
    std::string host = target.host;
    std::uint16_t port = target.port;
    auto result =
        co_await rt::with_timeout(probe_v2c(std::move(target), std::move(default_community),
                                            request_timeout, pool, std::move(timings)),
                                  outer_deadline);
    // The outer deadline ending probe_v2c is logged and reported as NoResponse.
    if (!result) {
        log::warn(kLogTarget, "snmp probe hit its outer deadline",
                  {{"host", host}, {"port", port}});
        co_return outcome(ProbeOutcome::NoResponse);
    }
    co_return std::move(*result);
}

}  // namespace ambrix_agent::snmp_probe
