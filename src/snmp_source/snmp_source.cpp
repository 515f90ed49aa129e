/*
 * Polls UPS devices over SNMP v2c. with_params resolves the configured targets once. identify and
 * read_snapshot then send blocking get and walk requests through a Client opened for each call,
 * and the pure pieces turn the answers into text, integers, a device uid and a status flag word.
 * Identifications run on one strand per target in a private thread pool, and concurrent callers
 * share the run for a given target. Each completed round stores the list and a uid-to-position
 * index in a cache guarded by cache_mutex_. devices() must have filled that index before
 * snapshot() can find a target, and snapshot() reads on the same strand as that target's
 * identifications.
 */
#include "snmp_source/snmp_source.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "ambrix_core/log.hpp"
#include "ambrix_core/runtime/oneshot.hpp"
#include "ambrix_core/text.hpp"
#include "snmp_source/jobs.hpp"
#include "source/factories.hpp"

namespace ambrix_agent::snmp_source {

namespace log = ambrix_core::log;
using source::Snapshot;
namespace status = source::status;

namespace {

constexpr std::string_view kLogTarget = "ambrix_agent::snmp_source";

// One blocking thread per target, so every target is read at once; beyond
// this many targets a pass takes longer.
constexpr std::size_t kMaxThreads = 64;

using Lane = boost::asio::strand<boost::asio::thread_pool::executor_type>;

// upsWellKnownAlarms: an alarm's description is upsWellKnownAlarms.N.
constexpr std::uint32_t kWellKnownAlarms[] = {1, 3, 6, 1, 2, 1, 33, 1, 6, 3};

// Folds only A to Z and leaves every other byte, UTF-8 sequences included, as it is; it serves
// only the placeholder comparison in device_identity, so "N/A" and "n/a" are rejected alike.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Turns an answered but empty string into none, so the declaration field stays unset and identify
// can fall back from an empty upsIdentModel to sysDescr.
std::optional<std::string> non_empty(std::optional<std::string> s) {
    if (s && s->empty()) return std::nullopt;
    return s;
}

// Gives none both when the agent does not answer and when it answers with a kind value_as_int
// rejects, so callers cannot tell these two cases apart.
std::optional<std::int64_t> get_int(Client& c, std::string_view oid) {
    auto v = c.get(oid);
    if (!v) return std::nullopt;
    return value_as_int(*v);
}

std::optional<std::string> get_string(Client& c, std::string_view oid) {
    auto v = c.get(oid);
    if (!v) return std::nullopt;
    return value_as_string(*v);
}

// A failed walk yields no alarms, so the flags then rest on upsOutputSource and upsBatteryStatus
// alone.
std::vector<std::uint32_t> get_active_alarms(Client& c) {
    auto rows = c.walk(oids::upsAlarmDescr);
    if (!rows) return {};
    return well_known_alarms(*rows);
}

// The Params hold pointers to stop and closing, not copies, so both flags must outlive every
// client opened with them.
Client::Params params_for(const ResolvedTarget& t, std::chrono::milliseconds timeout,
                          unsigned retries, const std::atomic<bool>& stop,
                          const std::atomic<bool>& closing) {
    return Client::Params{t.addr, t.community, timeout, retries, &stop, &closing};
}

// Logs the open error and swallows it; callers treat none like a target that answered nothing.
std::optional<Client> open_client(const Client::Params& p) {
    auto c = Client::open(p);
    if (!c) {
        std::string addr = p.addr.to_string();
        log::warn(kLogTarget, "SNMP client init failed", {{"addr", addr}, {"error", c.error()}});
        return std::nullopt;
    }
    return std::move(*c);
}

// Empty strings are dropped only after the uid is chosen, so device_identity still sees an empty
// sysname and rejects it as not varied.
model::DeviceDecl declaration(const ResolvedTarget& t, std::optional<std::string> vendor,
                              std::optional<std::string> model, std::optional<std::string> sysname,
                              const std::optional<std::string>& sysoid) {
    auto [uid, method] = device_identity(t, sysname, sysoid);
    model::DeviceDecl d;
    d.device_uid = std::move(uid);
    d.source = model::device_source::snmp;
    d.identity_method = method;
    d.vendor = non_empty(std::move(vendor));
    d.model = non_empty(std::move(model));
    d.ip = t.host;
    d.sysname = non_empty(std::move(sysname));
    return d;
}

// The five identification requests, one after another.
model::DeviceDecl identify(const ResolvedTarget& t, const Client::Params& p) {
    // All four start as none; if the client cannot be opened they stay that way, and the target is
    // declared by host and port.
    std::optional<std::string> vendor, model, sysname, sysoid;
    if (auto c = open_client(p)) {
        vendor = get_string(*c, oids::upsIdentManufacturer);
        model = non_empty(get_string(*c, oids::upsIdentModel));
        if (!model) model = get_string(*c, oids::sysDescr);
        sysname = get_string(*c, oids::sysName);
        // sysObjectID counts only when the answer is an OID value; any other kind leaves sysoid
        // unset, so the identity falls back to host and port unless sysname is usable.
        if (auto id = c->get(oids::sysObjectID); id && id->kind == Value::Kind::ObjectIdentifier)
            sysoid = oid_text(id->oid);
    }
    return declaration(t, std::move(vendor), std::move(model), std::move(sysname), sysoid);
}

// A target of which nothing could be read.
model::DeviceDecl unidentified(const ResolvedTarget& t) {
    return declaration(t, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

// Widens to double before dividing, e.g. a frequency of 499 with divisor 10 gives 49.9; none
// passes through unchanged.
std::optional<double> scaled(std::optional<std::int64_t> v, double divisor = 1.0) {
    if (!v) return std::nullopt;
    return static_cast<double>(*v) / divisor;
}

// Opens a client of its own for this one pass and sends every get in sequence on the calling
// thread.
std::optional<Snapshot> read_snapshot(const Client::Params& p) {
    auto c = open_client(p);
    if (!c) return std::nullopt;
    // The target counts as reachable if either sysObjectID or upsOutputSource answers; if neither
    // does, the snapshot is none rather than an all-empty reading.
    bool system_answered = c->get(oids::sysObjectID).has_value();
    auto output_source = get_int(*c, oids::upsOutputSource);
    if (!system_answered && !output_source) return std::nullopt;
    auto battery_status = get_int(*c, oids::upsBatteryStatus);
    auto alarms = get_active_alarms(*c);

    Snapshot s;
    s.status_flags = status_flags(output_source, battery_status, alarms);
    s.load_pct = scaled(get_int(*c, oids::upsOutputPercentLoad));
    s.battery_charge = scaled(get_int(*c, oids::upsEstimatedChargeRemaining));
    if (auto minutes = get_int(*c, oids::upsEstimatedMinutesRemaining)) {
        // More minutes than the field holds in seconds saturate.
        constexpr std::int64_t kMaxMinutes = std::numeric_limits<std::uint32_t>::max() / 60;
        // kMaxMinutes is 4294967295 / 60 = 71582788. Negative minutes clamp to 0, and 10 minutes
        // gives 600 s. Anything from 71582789 up is clamped there and then saturates to
        // 4294967295, so the multiply cannot overflow.
        std::int64_t m = std::clamp<std::int64_t>(*minutes, 0, kMaxMinutes + 1);
        s.battery_runtime_s = m > kMaxMinutes ? std::numeric_limits<std::uint32_t>::max()
                                              : static_cast<std::uint32_t>(m * 60);
    }
    // Battery voltage and the two frequencies arrive in tenths under UPS-MIB, hence divisor 10:
    // 273 becomes 27.3.
    s.battery_voltage = scaled(get_int(*c, oids::upsBatteryVoltage), 10.0);
    s.temperature = scaled(get_int(*c, oids::upsBatteryTemperature));
    s.input_voltage = scaled(get_int(*c, oids::upsInputVoltage));
    s.input_frequency = scaled(get_int(*c, oids::upsInputFrequency), 10.0);
    s.output_voltage = scaled(get_int(*c, oids::upsOutputVoltage));
    s.output_frequency = scaled(get_int(*c, oids::upsOutputFrequency), 10.0);
    return s;
}

}  // namespace

// ---------------------------------------------------------------- pieces

std::optional<std::string> value_as_string(const Value& v) {
    // Only OctetString counts as text; Opaque and every other kind give none even when they carry
    // bytes. Invalid UTF-8 is replaced before trimming, and embedded NUL bytes survive.
    if (v.kind != Value::Kind::OctetString) return std::nullopt;
    std::string text = ambrix_core::text::utf8_lossy(v.bytes);
    return std::string(ambrix_core::text::trim(text));
}

std::optional<std::int64_t> value_as_int(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Integer:
            return v.integer;
        case Value::Kind::Counter32:
        case Value::Kind::Unsigned32:
        case Value::Kind::TimeTicks:
            // The double cast keeps only the low 32 bits and zero-extends them, so 4294967295
            // stays positive instead of turning negative.
            return static_cast<std::int64_t>(static_cast<std::uint32_t>(v.unsigned_));
        case Value::Kind::Counter64:
            // Values above INT64_MAX wrap: 2^64 minus 1 comes out as -1.
            return static_cast<std::int64_t>(v.unsigned_);
        default:
            return std::nullopt;
    }
}

// Tries three identities in order: a usable sysname on its own, then sysObjectID tied to the
// configured host, then host and port.
std::pair<std::string, std::uint8_t> device_identity(const ResolvedTarget& target,
                                                     const std::optional<std::string>& sysname,
                                                     const std::optional<std::string>& sysoid) {
    if (sysname) {
        std::string_view name = ambrix_core::text::trim(*sysname);
        // At least two different characters (whole UTF-8 sequences).
        bool varied = false;
        // Compares whole UTF-8 sequences rather than bytes; a length of 0 from
        // utf8_sequence_length is taken as one byte so the loop always advances.
        std::size_t first = ambrix_core::text::utf8_sequence_length(name, 0);
        if (first == 0) first = 1;
        for (std::size_t i = first; i < name.size() && !varied;) {
            std::size_t n = ambrix_core::text::utf8_sequence_length(name, i);
            if (n == 0) n = 1;
            // For "rack2", first is 1 and "a" differs from "r", so the loop stops at once. "zzzz"
            // never differs and "x" never enters the loop, so both fall through.
            varied = name.substr(i, n) != name.substr(0, first);
            i += n;
        }
        std::string lower = lower_ascii(name);
        // Even a varied name is rejected if it matches one of these placeholders regardless of
        // ASCII case, e.g. "Unknown".
        if (varied && lower != "n/a" && lower != "none" && lower != "null" && lower != "unknown")
            return {"snmp:sysname:" + std::string(name), 5};
    }
    // An empty sysoid counts as absent; appending the host gives two devices that report the same
    // sysObjectID different uids.
    if (sysoid && !sysoid->empty()) return {"snmp:sysoid:" + *sysoid + "@" + target.host, 3};
    return {"snmp:host:" + target.host + ":" + std::to_string(target.port), 6};
}

std::vector<std::uint32_t> well_known_alarms(const std::vector<std::pair<Oid, Value>>& rows) {
    std::vector<std::uint32_t> out;
    for (const auto& [name, value] : rows) {
        // A well-known alarm is an OID value exactly 11 arcs long whose first 10 match
        // kWellKnownAlarms, e.g. 1.3.6.1.2.1.33.1.6.3.8 yields 8. A longer OID, another prefix or
        // a text value is skipped.
        if (value.kind != Value::Kind::ObjectIdentifier || value.oid.size() != 11) continue;
        if (!std::equal(std::begin(kWellKnownAlarms), std::end(kWellKnownAlarms),
                        value.oid.begin()))
            continue;
        out.push_back(value.oid[10]);
    }
    return out;
}

std::uint32_t status_flags(std::optional<std::int64_t> output_source,
                           std::optional<std::int64_t> battery_status,
                           const std::vector<std::uint32_t>& alarms) {
    // Flags are only ORed in, so output source, battery status and alarms each add to the word;
    // the final OB rule is the only step that removes a flag.
    std::uint32_t f = 0;
    if (output_source) {
        switch (*output_source) {
            case 2:  // none
                f |= status::OFF;
                break;
            case 3:  // normal
            case 6:  // booster
            case 7:  // reducer
                f |= status::OL;
                break;
            case 4:  // bypass
                f |= status::BYPASS;
                break;
            case 5:  // battery
                f |= status::OB | status::DISCHRG;
                break;
            // Values not listed, 1 among them, add nothing.
            default:
                break;
        }
    }
    if (battery_status) {
        if (*battery_status == 3) f |= status::LB;                  // batteryLow
        if (*battery_status == 4) f |= status::LB | status::ALARM;  // batteryDepleted
    }
    for (std::uint32_t alarm : alarms) {
        switch (alarm) {
            case 1:  // upsAlarmBatteryBad
                f |= status::RB;
                break;
            case 2:  // upsAlarmOnBattery
                f |= status::OB | status::DISCHRG;
                break;
            case 3:  // upsAlarmLowBattery
                f |= status::LB;
                break;
            case 4:  // upsAlarmDepletedBattery
                f |= status::LB | status::ALARM;
                break;
            case 5:   // upsAlarmTempBad
            case 6:   // upsAlarmInputBad
            case 7:   // upsAlarmOutputBad
            case 17:  // upsAlarmFuseFailure
            case 18:  // upsAlarmGeneralFault
                f |= status::ALARM;
                break;
            case 8:  // upsAlarmOutputOverload
                f |= status::OVER;
                break;
            case 9:  // upsAlarmOnBypass
                f |= status::BYPASS;
                break;
            default:
                break;
        }
    }
    // On battery wins over online: output source 3 (OL) together with alarm 2 (OB and DISCHRG)
    // leaves OB and DISCHRG without OL.
    if (f & status::OB) f &= ~status::OL;
    return f;
}

// ---------------------------------------------------------------- the source

// The identification of one target in flight, with everyone waiting for its outcome.
struct Identification {
    // Callbacks of every caller waiting on this run; they are moved out under running_mutex when
    // the run ends, so no caller that joined can be missed.
    std::vector<std::function<void(const std::optional<model::DeviceDecl>&)>> done;
};

struct SnmpSource::Private {
    // The pool gets one thread per target, at least 1 and at most kMaxThreads; running starts with
    // one null entry per target.
    explicit Private(std::size_t targets)
        : pool(std::clamp<std::size_t>(targets, 1, kMaxThreads)), running(targets) {
        // Each target gets a strand that keeps its jobs in order; with more than 64 targets the
        // strands share the 64 threads, so a job may wait for a free thread.
        for (std::size_t i = 0; i < targets; ++i) lanes.push_back(boost::asio::make_strand(pool));
    }
    // Set when the source goes away: running requests give up at once.
    std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
    boost::asio::thread_pool pool;
    // One lane per target: the identifications and snapshots of one target run one after
    // another, and never wait behind another target's (as many threads as lanes).
    std::vector<Lane> lanes;
    // Guards running and the done list of every Identification.
    std::mutex running_mutex;
    std::vector<std::shared_ptr<Identification>> running;  // per target; none when idle
};

// The remaining targets keep their config order, and that position indexes lanes, running and the
// cache index.
std::shared_ptr<SnmpSource> SnmpSource::with_params(const config::SnmpConfig& snmp,
                                                    std::chrono::milliseconds request_timeout,
                                                    unsigned retries, SnmpTimings timings) {
    std::vector<ResolvedTarget> targets;
    for (const config::SnmpTarget& t : snmp.targets) {
        // Each check logs and drops only that target: never readable first, then not v2c, then
        // unresolvable.
        if (auto why = config::never_readable(t)) {
            log::warn(kLogTarget, "SNMP target can never be read; skipping",
                      {{"host", t.host}, {"port", t.port}, {"reason", *why}});
            continue;
        }
        if (t.version != config::SnmpVersion::V2c) {
            log::warn(kLogTarget,
                      "SNMP v3 target skipped: the v3 client is not yet implemented (this agent's "
                      "SNMP client speaks version 2c only)",
                      {{"host", t.host}});
            continue;
        }
        auto addr = SocketAddr::resolve(t.host, t.port);
        if (!addr) {
            log::warn(kLogTarget, "could not resolve SNMP target; skipping", {{"host", t.host}});
            continue;
        }
        targets.push_back(ResolvedTarget{t.host, snmp.community_for(t), *addr, t.port});
    }
    // An empty list still gives a working source; devices() then stores and returns an empty list.
    if (targets.empty())
        log::error(kLogTarget,
                   "source=snmp but no usable SNMP targets remain after resolution (all "
                   "unresolved or v3-only); the agent will ship no SNMP telemetry");
    return std::make_shared<SnmpSource>(std::move(targets), request_timeout, retries,
                                        std::move(timings));
}

SnmpSource::SnmpSource(std::vector<ResolvedTarget> targets, std::chrono::milliseconds timeout,
                       unsigned retries, SnmpTimings timings)
    : targets_(std::move(targets)),
      timeout_(timeout),
      retries_(retries),
      timings_(std::move(timings)),
      private_(std::make_shared<Private>(targets_.size())) {
    // Tests can inject a clock through timings; otherwise steady_clock measures cache age, so
    // wall-clock changes do not affect it.
    if (!timings_.now) timings_.now = [] { return std::chrono::steady_clock::now(); };
}

// Sets closing before joining, so running requests give up at once instead of running out their
// time-outs; join returns only after every posted job has ended.
SnmpSource::~SnmpSource() {
    private_->closing->store(true);
    private_->pool.join();
}

// results[i] belongs to targets_[i], which is why a missing result can be declared from that
// target.
std::vector<model::DeviceDecl> SnmpSource::store(
    std::vector<std::optional<model::DeviceDecl>> results) const {
    std::vector<model::DeviceDecl> devices;
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < results.size(); ++i) {
        // A job that failed without an answer declares its target as one that read nothing.
        devices.push_back(results[i] ? std::move(*results[i]) : unidentified(targets_[i]));
        // If two targets produce the same uid, the later position wins in the index, so snapshot
        // reads the later target while the list still holds both.
        index.insert_or_assign(devices.back().device_uid, i);
    }
    std::lock_guard lock(cache_mutex_);
    cache_.refreshed_at = timings_.now();
    // The list is copied into the cache, and the local list is returned to the caller.
    cache_.devices = devices;
    cache_.index = std::move(index);
    return devices;
}

void SnmpSource::identify_target(std::size_t i, Identified done) const {
    std::shared_ptr<Identification> started;
    {
        std::lock_guard lock(private_->running_mutex);
        // A running identification for this target is joined instead of starting another; its
        // outcome reaches this caller too.
        if (const auto& running = private_->running[i]) {
            running->done.push_back(std::move(done));
            return;
        }
        started = std::make_shared<Identification>();
        started->done.push_back(std::move(done));
        private_->running[i] = started;
    }
    // Shared, so no single caller stops it: it ends on its own time-outs, or at once when the
    // source goes away. The destructor joins the pool, so the job may use this source.
    boost::asio::post(private_->lanes[i], [this, i, started] {
        // No caller can stop this run on its own; only the source's closing flag cuts it short.
        const std::atomic<bool> no_stop{false};
        std::optional<model::DeviceDecl> decl;
        try {
            const ResolvedTarget& t = targets_[i];
            decl = identify(t, params_for(t, timeout_, retries_, no_stop, *private_->closing));
        } catch (...) {
        }
        std::vector<Identified> waiting;
        {
            // Clearing running[i] and taking the callbacks under one lock means a caller arriving
            // afterwards starts a fresh run rather than joining one that has already reported.
            std::lock_guard lock(private_->running_mutex);
            private_->running[i].reset();
            waiting.swap(started->done);
        }
        // Callbacks run on the lane's thread outside the lock, so they may call identify_target
        // again without deadlocking.
        for (auto& tell : waiting) tell(decl);
    });
}

void SnmpSource::identify_all(std::function<void(std::vector<model::DeviceDecl>)> then) const {
    struct Round {
        std::mutex mtx;
        std::vector<std::optional<model::DeviceDecl>> results;
        std::size_t remaining = 0;
        std::function<void(std::vector<model::DeviceDecl>)> then;
    };
    auto round = std::make_shared<Round>();
    round->results.resize(targets_.size());
    round->remaining = targets_.size();
    round->then = std::move(then);
    // With zero targets no callback runs and then is never called; devices() handles that case
    // itself.
    for (std::size_t i = 0; i < targets_.size(); ++i) {
        identify_target(i, [this, round, i](const std::optional<model::DeviceDecl>& decl) {
            {
                std::lock_guard lock(round->mtx);
                round->results[i] = decl;
                // Only the last callback to finish gets past here, and it calls store outside
                // round's lock; the results are moved out, so this happens once per round.
                if (--round->remaining != 0) return;
            }
            round->then(store(std::move(round->results)));
        });
    }
}

boost::asio::awaitable<std::vector<model::DeviceDecl>> SnmpSource::devices() const {
    bool refresh = false;
    {
        std::lock_guard lock(cache_mutex_);
        // No refreshed_at means nothing has been stored yet, so the caller falls through and waits
        // for a first identification.
        if (cache_.refreshed_at) {
            // refreshing_ stops a second caller on a stale cache from starting another round; with
            // no targets the empty list is never refreshed.
            if (timings_.now() - *cache_.refreshed_at >= timings_.cache_ttl && !refreshing_ &&
                !targets_.empty()) {
                refreshing_ = true;
                refresh = true;
            }
            if (!refresh) co_return cache_.devices;
        }
    }
    if (refresh) {
        // A stale list is answered as it is while the targets are identified again, so a
        // silent target's identification holds up no pass.
        identify_all([this](std::vector<model::DeviceDecl>) {
            std::lock_guard lock(cache_mutex_);
            refreshing_ = false;
        });
        std::lock_guard lock(cache_mutex_);
        co_return cache_.devices;
    }
    // identify_all never calls back with zero targets, so the empty list is stored here directly
    // to set refreshed_at.
    if (targets_.empty()) co_return store({});
    // Concurrent first callers each start a round, but identify_target lets them share each
    // target's run.
    auto [tx, rx] = ambrix_core::runtime::oneshot<std::vector<model::DeviceDecl>>();
    auto reply = std::make_shared<decltype(tx)>(std::move(tx));
    identify_all(
        [reply](std::vector<model::DeviceDecl> list) { (void)reply->send(std::move(list)); });
    auto list = co_await rx.recv();
    // If the channel yields nothing, the caller gets an empty list rather than an error.
    if (!list) co_return std::vector<model::DeviceDecl>{};
    co_return std::move(*list);
}

boost::asio::awaitable<std::optional<Snapshot>> SnmpSource::snapshot(std::string device_uid) const {
    std::optional<std::size_t> position;
    {
        std::lock_guard lock(cache_mutex_);
        auto it = cache_.index.find(device_uid);
        // Only uids from the last store resolve, and the bounds check keeps the position inside
        // targets_; any other uid gives none without a request.
        if (it != cache_.index.end() && it->second < targets_.size()) position = it->second;
    }
    if (!position) co_return std::nullopt;
    std::vector<std::pair<Lane, Job<std::optional<Snapshot>>>> jobs;
    // Posted on the target's own lane, so a snapshot never overlaps that target's identification.
    jobs.emplace_back(private_->lanes[*position],
                      [t = targets_[*position], timeout = timeout_, retries = retries_,
                       closing = private_->closing](const std::atomic<bool>& stop) {
                          return read_snapshot(params_for(t, timeout, retries, stop, *closing));
                      });
    auto results = co_await run_jobs_on(std::move(jobs));
    if (!results[0]) co_return std::nullopt;  // the job failed
    co_return std::move(*results[0]);
}

}  // namespace ambrix_agent::snmp_source

namespace ambrix_agent::source::detail {

std::shared_ptr<Source> make_snmp_source(const config::SnmpConfig& snmp,
                                         std::chrono::milliseconds request_timeout,
                                         unsigned retries) {
    return snmp_source::SnmpSource::with_params(snmp, request_timeout, retries);
}

}  // namespace ambrix_agent::source::detail
