/*
 * Reads one USB UPS through the driver's reader on a dedicated thread, and exposes it as a Source
 * and a CommandExecutor. UsbSource::create starts the thread in run_worker, which takes Cmd
 * variants from an unbounded queue and serves them one at a time through a Worker that owns the
 * reader handle, the declaration and the cached capability lists. Each caller sends a request
 * carrying a oneshot reply sender and awaits the matching receiver; commands that act on the UPS
 * also carry a Claim, so a cancelled caller and the thread agree on whether it runs. Every
 * UsbSource and UsbExecutor holds a Link. When the last Link goes, the queue closes, the worker
 * closes the device, and ReaderThread's destructor joins the thread, or abandons it after one
 * second. The helpers above the thread section turn scan entries, status words and variables into
 * declarations and snapshots.
 */
#include "source/usb.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "ambrix_core/log.hpp"
#include "ambrix_core/runtime/oneshot.hpp"
#include "ambrix_core/runtime/queue.hpp"
#include "ambrix_core/text.hpp"
#include "ambrix_driver/reader.hpp"
#include "command/command_map.hpp"
#include "source/factories.hpp"

namespace ambrix_agent::source::usb {

namespace log = ambrix_core::log;
namespace rt = ambrix_core::runtime;
using usb_reader::ReaderError;
using usb_reader::UsbReader;

namespace {

constexpr std::string_view kLogTarget = "ambrix_agent::source::usb";

// Logged instead of the plain failure text when opening fails while the last scan saw a likely UPS
// candidate.
constexpr std::string_view kPermissionHint =
    "a UPS is present on the USB bus but the agent cannot open it -- almost always a permission "
    "problem: check that the 'ambrix' group can access the device node (`ls -l "
    "/dev/bus/usb/...`); a stale or overriding udev rule can put it in another group, and udev "
    "may need `udevadm trigger` or a reboot to apply the rule to an already-attached device";

using InstcmdResult = std::expected<void, std::string>;
using SetVarResult = std::expected<std::optional<std::string>, std::string>;

// Each request carries its own reply sender. Worker::serve checks that sender first and skips the
// request once the requester has stopped waiting.
struct DevicesCmd {
    rt::OneshotSender<std::vector<model::DeviceDecl>> reply;
};
struct SnapshotCmd {
    std::string uid;
    rt::OneshotSender<std::optional<Snapshot>> reply;
};
struct SupportedCmd {
    rt::OneshotSender<std::vector<std::string>> reply;
};
// Who comes first for a request that acts on the UPS: the reader, as it begins it, or its
// requester, as it withdraws it. A withdrawn request never reaches the UPS; a begun one is
// carried out and always answered.
class Claim {
  public:
    // Whichever of begin or withdraw moves the state out of kQueued first returns true, and the
    // other then returns false. For example, withdraw after begin returns false, so the requester
    // keeps waiting for the reply.
    bool begin() { return settle(kBegun); }
    bool withdraw() { return settle(kWithdrawn); }

  private:
    static constexpr int kQueued = 0, kBegun = 1, kWithdrawn = 2;
    // The compare-exchange succeeds only from kQueued, so a Claim settles exactly once, even when
    // the two threads race.
    bool settle(int to) {
        int queued = kQueued;
        return state_.compare_exchange_strong(queued, to);
    }
    std::atomic<int> state_{kQueued};
};

struct ExecuteCmd {
    std::string name;
    rt::OneshotSender<InstcmdResult> reply;
    std::shared_ptr<Claim> claim;
};
struct SetVarCmd {
    std::string name;
    std::string value;
    rt::OneshotSender<SetVarResult> reply;
    std::shared_ptr<Claim> claim;
};
using Cmd = std::variant<DevicesCmd, SnapshotCmd, SupportedCmd, ExecuteCmd, SetVarCmd>;

// Only the bytes A to Z change; bytes of 0x80 and above are left alone, so UTF-8 sequences pass
// through intact.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool blank(std::string_view s) {
    return ambrix_core::text::trim(s).empty();
}

// When the text is not blank it is returned untrimmed, so " Emulated UPS " keeps its spaces.
std::optional<std::string> unless_blank(const std::string& s) {
    if (blank(s)) return std::nullopt;
    return s;
}

// A whole decimal floating-point number, or inf/infinity/nan in any case,
// with an optional sign.
std::optional<double> parse_float(std::string_view s) {
    // The sign is stripped here because from_chars does not accept a leading '+'. A second sign,
    // as in "+-1", is rejected just below.
    if (s.empty()) return std::nullopt;
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    // The case check runs on the unsigned rest, so "-Inf" gives minus infinity. The sign of "nan"
    // is ignored.
    std::string word = lower_ascii(s);
    if (word == "inf" || word == "infinity") return negative ? -INFINITY : INFINITY;
    if (word == "nan") return NAN;
    // from_chars would also take "nan(...)" and hexadecimal forms.
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
            return std::nullopt;
    // from_chars must consume the whole text. "1e" parses only the "1" and stops early, so it is
    // rejected.
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    // The sign removed earlier is applied here, so "-2.5" parses "2.5" and returns -2.5.
    return negative ? -v : v;
}

// Variables already carried by the snapshot's own fields.
constexpr std::string_view kFieldVars[] = {
    "ups.load",      "ups.status",     "battery.charge",  "battery.runtime",  "battery.voltage",
    "input.voltage", "output.voltage", "input.frequency", "output.frequency", "ups.temperature",
};

// Absent values show as "none" in the debug poll log instead of being left out.
std::string opt_text(const std::optional<double>& v) {
    return v ? json::format_float(*v) : "none";
}

}  // namespace

// ---------------------------------------------------------------- pieces

std::optional<std::size_t> choose_candidate(const std::vector<ReaderDevice>& scan) {
    // The scan's vendor id is lowercased before it is compared, so this table must stay in
    // lowercase. The first pass scans the whole list before any product string is considered.
    static constexpr std::string_view kUpsVendors[] = {"0463", "051d", "0764", "09ae", "10af",
                                                       "0d9f", "06da", "0665", "0925"};
    for (std::size_t i = 0; i < scan.size(); ++i) {
        std::string vid = lower_ascii(scan[i].vendor_id);
        if (std::find(std::begin(kUpsVendors), std::end(kUpsVendors), vid) != std::end(kUpsVendors))
            return i;
    }
    // The second pass runs only when no listed vendor was found, and returns the first entry whose
    // product is not blank.
    for (std::size_t i = 0; i < scan.size(); ++i)
        if (!blank(scan[i].product)) return i;
    return std::nullopt;
}

bool serial_usable(std::string_view serial) {
    std::string_view s = ambrix_core::text::trim(serial);
    // Everything below judges the trimmed text; "  ab  " becomes "ab" and fails this length test.
    if (s.size() < 3) return false;
    static constexpr std::string_view kPlaceholders[] = {
        "n/a",     "none",        "null",     "blank",    "serial",      "unknown",
        "default", "unspecified", "00000000", "ffffffff", "000000000000"};
    std::string lower = lower_ascii(s);
    for (std::string_view p : kPlaceholders)
        if (lower == p) return false;
    // One character repeated: compare whole UTF-8 sequences, not bytes.
    std::size_t first = ambrix_core::text::utf8_sequence_length(s, 0);
    if (first == 0) first = 1;
    // The length must be a whole multiple of the unit: "aaaa" repeats "a" four times and is
    // rejected, while "aab" fails the multiple test at once.
    bool repeated = s.size() % first == 0;
    for (std::size_t i = first; repeated && i < s.size(); i += first)
        repeated = s.substr(i, first) == s.substr(0, first);
    if (repeated) return false;
    // At least one ASCII letter or digit is required. "#*#*" is not one repeated character, but it
    // has none, so it is rejected.
    return std::any_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

model::DeviceDecl decl_from_device(const ReaderDevice& d) {
    model::DeviceDecl decl;
    decl.source = model::device_source::usb;
    std::string vid_pid = d.vendor_id + ":" + d.product_id;
    decl.vendor = unless_blank(d.manufacturer);
    decl.model = unless_blank(d.product);
    decl.serial_raw = unless_blank(d.serial);
    decl.port_path = unless_blank(d.path);
    if (serial_usable(d.serial)) {
        // The uid uses the trimmed serial, while serial_raw above keeps the untrimmed text.
        decl.device_uid = "usb:serial:" + std::string(ambrix_core::text::trim(d.serial));
        decl.identity_method = 1;
    } else {
        // The fallback identity depends on the bus path, so it changes if the device moves to
        // another port. An empty path leaves a trailing colon.
        decl.device_uid = "usb:" + vid_pid + ":" + d.path;
        decl.identity_method = 2;
    }
    decl.vid_pid = std::move(vid_pid);
    return decl;
}

std::uint32_t remap_status(std::uint32_t f) {
    using namespace ambrix_driver;
    struct Bit {
        std::uint32_t driver;
        std::uint32_t snapshot;
    };
    // Only these ten driver bits are carried over, each to its snapshot bit; any other driver bit
    // is dropped, so the result never exceeds 0x3FF.
    static constexpr Bit kMap[] = {
        {READER_STATUS_OL, status::OL},     {READER_STATUS_OB, status::OB},
        {READER_STATUS_LB, status::LB},     {READER_STATUS_RB, status::RB},
        {READER_STATUS_CHRG, status::CHRG}, {READER_STATUS_DISCHRG, status::DISCHRG},
        {READER_STATUS_OVER, status::OVER}, {READER_STATUS_BYPASS, status::BYPASS},
        {READER_STATUS_OFF, status::OFF},   {READER_STATUS_ALARM, status::ALARM},
    };
    std::uint32_t out = 0;
    for (const Bit& b : kMap)
        if (f & b.driver) out |= b.snapshot;
    return out;
}

std::uint32_t runtime_seconds(double seconds) {
    // NaN fails every comparison, so it is tested explicitly; zero and negative values give 0.
    if (std::isnan(seconds) || seconds <= 0) return 0;
    double r = std::round(seconds);
    // The clamp comes before the cast because converting an out-of-range double to an integer is
    // undefined behaviour; infinity also takes this branch.
    if (r >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(r);
}

Snapshot snapshot_from(const ReaderStatus& st, const std::vector<ReaderVar>* vars) {
    Snapshot s;
    // Each field is copied whether or not it is set, so an absent reading stays absent.
    s.load_pct = st.load_pct;
    s.battery_charge = st.battery_charge;
    if (st.battery_runtime_s) s.battery_runtime_s = runtime_seconds(*st.battery_runtime_s);
    s.input_voltage = st.input_voltage;
    s.output_voltage = st.output_voltage;
    s.battery_voltage = st.battery_voltage;
    s.input_frequency = st.input_frequency;
    s.output_frequency = st.output_frequency;
    s.temperature = st.temperature;
    s.status_flags = remap_status(st.status_flags);
    if (!vars) return s;
    for (const ReaderVar& v : *vars) {
        // A variable named like a field is skipped even when that field is absent, so the fields
        // come only from the poll status.
        if (std::find(std::begin(kFieldVars), std::end(kFieldVars), v.name) != std::end(kFieldVars))
            continue;
        std::optional<double> number;
        // Only the parse sees trimmed text; a variable that fails to parse keeps its original
        // text, spaces included.
        if (v.numeric) number = parse_float(ambrix_core::text::trim(v.value));
        // Finite numbers become floats and non-finite ones null. Non-numeric or unparsable
        // variables are stored as strings, and a repeated name keeps the last value.
        if (number)
            s.extra.insert_or_assign(
                v.name, std::isfinite(*number) ? json::Value(*number) : json::Value(nullptr));
        else
            s.extra.insert_or_assign(v.name, json::Value(v.value));
    }
    return s;
}

// ---------------------------------------------------------------- the thread

namespace detail {

// This flag is process-wide and is read by reader_abandoned(). Once any reader thread is abandoned
// it stays true.
std::atomic<bool> g_reader_abandoned{false};

// Set by the reader thread as it ends.
struct EndSignal {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    std::atomic<bool> abandoned{false};

    // ended is set under the mutex so the waiter in ~ReaderThread cannot miss it between its check
    // and its wait; notify runs after the unlock.
    void end() {
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        changed.notify_all();
    }
};

// The reader thread, joined by the last Link to go: a process that drops its source and
// exits must not tear down the driver's and libusb's globals while the thread still closes
// the device. A thread that does not end within kEndLimit is stuck in a transfer (a UPS that
// stopped answering): it is abandoned, and the process must then end with _exit.
struct ReaderThread {
    static constexpr auto kEndLimit = std::chrono::seconds(1);

    std::thread thread;
    std::shared_ptr<EndSignal> end = std::make_shared<EndSignal>();

    ~ReaderThread() {
        // The last handle can be released on the reader thread itself, and joining the current
        // thread throws, so it is detached instead.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();  // the last handle went on the thread itself
            return;
        }
        // A thread that is not joinable leaves nothing to wait for.
        if (!thread.joinable()) return;
        bool ended = false;
        {
            std::unique_lock lock(end->mutex);
            // wait_for with a predicate returns the flag itself, so a timeout after kEndLimit
            // gives false.
            ended = end->changed.wait_for(lock, kEndLimit, [this] { return end->ended; });
        }
        if (ended) {
            thread.join();
            return;
        }
        // The shared EndSignal outlives this object, so the detached thread still sees abandoned
        // and stops without closing the device.
        end->abandoned.store(true);
        g_reader_abandoned.store(true);
        log::warn(kLogTarget, "the UPS does not answer; not waiting for usb-reader to end");
        thread.detach();
    }
};

// One sending end of the request queue; the thread ends once every Link is gone.
struct Link {
    // Members are destroyed in reverse order, so tx goes before worker. The queue closes first and
    // the thread can finish; in the other order the join would always wait out the full limit.
    std::shared_ptr<ReaderThread> worker;  // released after tx, so the queue is closed first
    rt::UnboundedSender<Cmd> tx;
};

}  // namespace detail

namespace {

// The reader thread's state; touched by that thread only.
class Worker {
  public:
    void serve(Cmd cmd) {
        // Whoever stopped waiting (a read over its limit, a client that went, a service that
        // stops) is not served: the UPS is not kept busy, nor a command carried out, for nobody.
        if (std::visit([](const auto& c) { return c.reply.is_closed(); }, cmd)) return;
        // Cleared per request, so each request scans the bus at most once unless ensure_open
        // clears it again after a failed open.
        scanned_ = false;
        // Until a declaration exists, every request tries to build it.
        if (!decl_) refresh_decl();
        std::visit([this](auto& c) { handle(c); }, cmd);
    }

    void finish() {
        decl_.reset();
        // The driver handle is closed explicitly before the UsbReader is dropped. This runs only
        // on a normal end, never after abandonment.
        if (reader_) ambrix_driver::reader_close(reader_->handle());
        reader_.reset();
    }

  private:
    // Builds the declaration once the driver has a device: the scan entry that
    // is the device it opened. Before that, notes whether the bus holds a
    // likely UPS (for the permission hint).
    void refresh_decl() {
        scanned_ = true;
        auto devices = usb_reader::scan();
        if (!devices) {
            // A failed scan also clears the candidate flag, so the next open failure logs the
            // plain message rather than the permission hint.
            candidate_seen_ = false;
            return;
        }
        if (!reader_) {
            // Without an open reader, the scan only records whether the bus holds a likely UPS,
            // for the permission hint.
            candidate_seen_ = choose_candidate(*devices).has_value();
            return;
        }
        auto opened = reader_->device();
        if (!opened) return;
        // All four fields must match the opened device exactly. If none does, decl_ stays empty
        // and a later request scans again.
        for (const ReaderDevice& d : *devices) {
            if (d.vendor_id == opened->vendor_id && d.product_id == opened->product_id &&
                d.serial == opened->serial && d.path == opened->path) {
                decl_ = decl_from_device(d);
                // What was learnt before the declaration could be built belongs on it.
                if (capabilities_) decl_->capabilities = capabilities_;
                if (metric_caps_ && !metric_caps_->empty()) decl_->metric_caps = metric_caps_;
                return;
            }
        }
    }

    bool ensure_open() {
        // The scan comes before the open so candidate_seen_ describes the bus at the moment an
        // open attempt fails.
        if (!decl_ && !scanned_) refresh_decl();
        if (reader_) return true;
        auto opened = UsbReader::open("auto");
        if (opened) {
            reader_.emplace(*opened);
            // After a successful open, the declaration is built at once; that costs a second scan
            // within the same request.
            if (!decl_) refresh_decl();
            return true;
        }
        std::string error(opened.error().text());
        // Logged when the failure first appears or changes, not at every request.
        OpenFailure failure{candidate_seen_, error};
        // OpenFailure compares the candidate flag and the error text: an unchanged failure is
        // logged once, and any change logs again.
        if (failure != last_failure_) {
            log::warn(kLogTarget, candidate_seen_ ? kPermissionHint : "UsbReader::open failed",
                      {{"error", error}});
            last_failure_ = std::move(failure);
        }
        scanned_ = false;  // a second attempt in the same request rescans
        return false;
    }

    template <class T>
    static void reply(rt::OneshotSender<T>& tx, T value) {
        (void)tx.send(std::move(value));  // a requester that stopped waiting is no error
    }

    void handle(DevicesCmd& c) {
        // The lists are loaded before the copy, so the returned declaration carries them. Without
        // a declaration the reply is an empty list.
        ensure_capabilities();
        ensure_metric_caps();
        std::vector<model::DeviceDecl> out;
        if (decl_) out.push_back(*decl_);
        reply(c.reply, std::move(out));
    }

    void ensure_capabilities() {
        // caps_done_ is set only after a successful listing, so a failure is retried at the next
        // devices request.
        if (caps_done_ || !ensure_open()) return;
        auto names = reader_->list_instcmds();
        if (!names) {
            log::warn(kLogTarget, "list_instcmds failed", {{"error", names.error().text()}});
            return;
        }
        caps_done_ = true;
        // Driver command names become tokens, and names with no table row are dropped.
        capabilities_ = command_map::instcmds_to_tokens(*names);
        if (decl_) decl_->capabilities = capabilities_;
    }

    void ensure_metric_caps() {
        if (metric_caps_done_ || !ensure_open()) return;
        auto vars = reader_->list_vars();
        if (!vars) {
            log::warn(kLogTarget, "list_vars failed", {{"error", vars.error().text()}});
            return;
        }
        metric_caps_done_ = true;
        std::map<std::string, model::MetricCap> caps;
        for (const ReaderVar& v : *vars)
            caps.insert_or_assign(v.name, model::MetricCap{v.rw, v.numeric ? "number" : "string"});
        metric_caps_ = std::move(caps);
        if (decl_) {
            // An empty list clears any caps already on the declaration, so it never carries an
            // empty map.
            if (metric_caps_->empty())
                decl_->metric_caps.reset();
            else
                decl_->metric_caps = metric_caps_;
        }
    }

    void handle(SnapshotCmd& c) { reply(c.reply, read(c.uid)); }

    std::optional<Snapshot> read(const std::string& uid) {
        // Before a declaration exists, any uid is polled; once it exists, only its own uid gets an
        // answer.
        if (decl_ && uid != decl_->device_uid) return std::nullopt;
        if (!ensure_open()) return std::nullopt;
        auto st = reader_->poll();
        if (!st) {
            // Either way the reader handle is kept and the request answers none; a stale reading
            // logs at debug level only.
            if (st.error().kind() == ReaderError::Kind::Stale)
                log::debug(kLogTarget, "reader data is stale; skipping snapshot this tick");
            else
                log::warn(kLogTarget, "reader poll failed; keeping handle, will retry next tick",
                          {{"error", st.error().text()}});
            return std::nullopt;
        }
        using namespace ambrix_driver;
        log::debug(kLogTarget, "usb reader poll ok",
                   {{"battery_charge", opt_text(st->battery_charge)},
                    {"battery_runtime_s", opt_text(st->battery_runtime_s)},
                    {"load_pct", opt_text(st->load_pct)},
                    {"input_voltage", opt_text(st->input_voltage)},
                    {"output_voltage", opt_text(st->output_voltage)},
                    {"online", (st->status_flags & READER_STATUS_OL) != 0},
                    {"on_battery", (st->status_flags & READER_STATUS_OB) != 0},
                    {"low_battery", (st->status_flags & READER_STATUS_LB) != 0},
                    {"charging", (st->status_flags & READER_STATUS_CHRG) != 0}});
        auto vars = reader_->list_vars();
        // If the variable listing fails, the snapshot still goes out, without extras.
        return snapshot_from(*st, vars ? &*vars : nullptr);
    }

    void handle(SupportedCmd& c) {
        std::vector<std::string> names;
        // A closed device or a failed listing both give an empty list, not an error.
        if (ensure_open())
            if (auto list = reader_->list_instcmds()) names = std::move(*list);
        reply(c.reply, std::move(names));
    }

    void handle(ExecuteCmd& c) {
        if (!ensure_open()) return reply(c.reply, InstcmdResult(std::unexpect, "device not open"));
        // c_str() would cut the name at an embedded NUL, so such a name is refused before the
        // claim is taken.
        if (c.name.find('\0') != std::string::npos)
            return reply(c.reply, InstcmdResult(std::unexpect, "bad argument"));
        // begin fails only when the requester has withdrawn, and it is no longer listening, so no
        // reply is sent.
        if (!c.claim->begin()) return;  // withdrawn
        int code = ambrix_driver::reader_instcmd(reader_->handle(), c.name.c_str());
        if (code == ambrix_driver::READER_OK) return reply(c.reply, InstcmdResult());
        reply(c.reply,
              InstcmdResult(std::unexpect, std::string(ReaderError::from_code(code).text())));
    }

    void handle(SetVarCmd& c) {
        if (!ensure_open()) return reply(c.reply, SetVarResult(std::unexpect, "device not open"));
        if (!c.claim->begin()) return;  // withdrawn
        // After a successful write, all variables are read again so the reply holds the value the
        // device reports, not the value that was sent.
        if (auto set = reader_->set_var(c.name, c.value); !set)
            return reply(c.reply, SetVarResult(std::unexpect, std::string(set.error().text())));
        auto vars = reader_->list_vars();
        if (!vars)
            return reply(c.reply,
                         SetVarResult(std::unexpect, "set ok but re-read failed: " +
                                                         std::string(vars.error().text())));
        for (const ReaderVar& v : *vars)
            if (v.name == c.name) return reply(c.reply, SetVarResult(v.value));
        // A write that succeeded for a name missing from the re-read still reports success, with
        // no value.
        reply(c.reply, SetVarResult(std::nullopt));
    }

    struct OpenFailure {
        bool candidate_seen = false;
        std::string error;
        friend bool operator==(const OpenFailure&, const OpenFailure&) = default;
    };

    std::optional<UsbReader> reader_;
    std::optional<model::DeviceDecl> decl_;
    bool caps_done_ = false;
    bool metric_caps_done_ = false;
    // Kept apart from the declaration, which may be built only after they were read.
    std::optional<std::vector<std::string>> capabilities_;
    std::optional<std::map<std::string, model::MetricCap>> metric_caps_;
    std::optional<OpenFailure> last_failure_;
    bool candidate_seen_ = false;
    bool scanned_ = false;  // the bus was scanned for the request being served
};

boost::asio::awaitable<void> serve_all(rt::UnboundedReceiver<Cmd>& rx, Worker& worker,
                                       const detail::EndSignal& end) {
    // The loop ends when the receive yields no command, that is, once the queue is closed.
    while (auto cmd = co_await rx.async_recv()) {
        worker.serve(std::move(*cmd));
        // The flag is checked only between requests; a request stuck in the driver keeps the
        // thread there regardless.
        if (end.abandoned.load()) co_return;  // the process is ending without this thread
    }
}

void run_worker(rt::UnboundedReceiver<Cmd> rx, std::function<void()> on_end,
                std::shared_ptr<detail::EndSignal> end) {
    Worker worker;
    {
        // A private io_context only to wait on the queue; requests are served
        // on this thread, one at a time.
        boost::asio::io_context ctx;
        // detached discards the coroutine's result. ctx.run returns once serve_all finishes, and
        // the context is destroyed before the device is closed.
        boost::asio::co_spawn(ctx, serve_all(rx, worker, *end), boost::asio::detached);
        ctx.run();
    }
    // Abandoned, the thread leaves the device to the process's end.
    if (end->abandoned.load()) return;
    worker.finish();
    // on_end runs before end(), so it completes before a waiting destructor joins the thread.
    if (on_end) on_end();
    end->end();
}

// Sends one request and waits for its reply; `closed` and `dropped` answer
// when the thread is gone or dropped the request.
template <class T, class Make>
boost::asio::awaitable<T> request(const detail::Link& link, Make make, T closed, T dropped) {
    auto [tx, rx] = rt::oneshot<T>();
    // A failed send means the thread has gone, so the caller's closed value is returned.
    if (!link.tx.send(make(std::move(tx)))) co_return closed;
    auto reply = co_await rx.recv();
    // A receive error means the sender was dropped without a reply, for example when the thread
    // was ending, so the dropped value is returned.
    if (!reply) co_return dropped;
    co_return std::move(*reply);
}

template <class T>
boost::asio::awaitable<std::expected<T, rt::OneshotError>> reply_of(rt::OneshotReceiver<T> rx) {
    // recv is wrapped in a coroutine of its own so act can co_spawn it apart from the caller's
    // cancellation.
    co_return co_await rx.recv();
}

// Sends a request that acts on the UPS and waits for its reply. A cancelled wait withdraws the
// request unless the reader has begun it: a begun one is carried out, so its reply is awaited
// all the same and returned, and the caller learns what the UPS did.
template <class T, class Make>
boost::asio::awaitable<T> act(const detail::Link& link, Make make, T closed, T dropped) {
    auto claim = std::make_shared<Claim>();
    auto [tx, rx] = rt::oneshot<T>();
    if (!link.tx.send(make(std::move(tx), claim))) co_return closed;
    std::optional<std::expected<T, rt::OneshotError>> reply;
    try {
        reply.emplace(co_await rx.recv());
    } catch (const boost::system::system_error& e) {
        // Other errors are rethrown. A cancellation that wins withdraw is rethrown too, because
        // that request never runs. A cancellation after begin is swallowed and leaves reply empty.
        if (e.code() != boost::asio::error::operation_aborted || claim->withdraw()) throw;
    }
    if (!reply) {
        // Begun: waited for in a task of its own, out of reach of the cancellation.
        const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        auto ex = co_await boost::asio::this_coro::executor;
        // Binding an empty cancellation slot keeps the outer cancellation from reaching this wait,
        // so the begun request's reply is always collected.
        reply.emplace(co_await boost::asio::co_spawn(
            ex, reply_of(std::move(rx)),
            boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                                boost::asio::use_awaitable)));
        co_await boost::asio::this_coro::throw_if_cancelled(throws);
    }
    // A begun request whose sender vanished without answering reports the dropped value.
    if (!*reply) co_return dropped;
    co_return std::move(**reply);
}

}  // namespace

// ---------------------------------------------------------------- handles

bool reader_abandoned() {
    return detail::g_reader_abandoned.load();
}

std::shared_ptr<UsbSource> UsbSource::create(std::function<void()> on_end) {
    auto [tx, rx] = rt::unbounded_queue<Cmd>();
    auto worker = std::make_shared<detail::ReaderThread>();
    try {
        // The thread gets the receiver, the callback and its own reference to the EndSignal, which
        // outlives a detached ReaderThread.
        worker->thread = std::thread(run_worker, std::move(rx), std::move(on_end), worker->end);
        pthread_setname_np(worker->thread.native_handle(), "usb-reader");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed to spawn usb-reader worker thread: %s\n", e.what());
        // std::thread reports a failed start by throwing; here the process stops at once.
        std::abort();
    }
    return std::make_shared<UsbSource>(
        std::make_shared<detail::Link>(detail::Link{std::move(worker), std::move(tx)}));
}

UsbSource::UsbSource(std::shared_ptr<detail::Link> link) : link_(std::move(link)) {}
UsbSource::~UsbSource() = default;

boost::asio::awaitable<std::vector<model::DeviceDecl>> UsbSource::devices() const {
    using T = std::vector<model::DeviceDecl>;
    auto make = [](rt::OneshotSender<T> tx) { return Cmd(DevicesCmd{std::move(tx)}); };
    // A gone thread and a dropped request both give an empty device list.
    co_return co_await request<T>(*link_, make, T{}, T{});
}

boost::asio::awaitable<std::optional<Snapshot>> UsbSource::snapshot(std::string device_uid) const {
    using T = std::optional<Snapshot>;
    auto make = [uid = std::move(device_uid)](rt::OneshotSender<T> tx) mutable {
        return Cmd(SnapshotCmd{std::move(uid), std::move(tx)});
    };
    co_return co_await request<T>(*link_, std::move(make), T{}, T{});
}

std::unique_ptr<command::CommandExecutor> UsbSource::command_executor() const {
    // The executor gets a Link of its own that shares the thread and copies the sender, so the
    // reader lives while the source or any executor lives.
    return std::make_unique<UsbExecutor>(
        std::make_shared<detail::Link>(detail::Link{link_->worker, link_->tx}));
}

UsbExecutor::UsbExecutor(std::shared_ptr<detail::Link> link) : link_(std::move(link)) {}
UsbExecutor::~UsbExecutor() = default;

boost::asio::awaitable<std::vector<std::string>> UsbExecutor::supported_instcmds() {
    using T = std::vector<std::string>;
    auto make = [](rt::OneshotSender<T> tx) { return Cmd(SupportedCmd{std::move(tx)}); };
    co_return co_await request<T>(*link_, make, T{}, T{});
}

boost::asio::awaitable<InstcmdResult> UsbExecutor::execute(std::string name) {
    auto make = [name = std::move(name)](rt::OneshotSender<InstcmdResult> tx,
                                         std::shared_ptr<Claim> claim) mutable {
        return Cmd(ExecuteCmd{std::move(name), std::move(tx), std::move(claim)});
    };
    co_return co_await act<InstcmdResult>(
        *link_, std::move(make), InstcmdResult(std::unexpect, "reader worker is gone"),
        InstcmdResult(std::unexpect, "reader worker dropped the request"));
}

boost::asio::awaitable<SetVarResult> UsbExecutor::set_var(std::string name, std::string value) {
    auto make = [name = std::move(name), value = std::move(value)](
                    rt::OneshotSender<SetVarResult> tx, std::shared_ptr<Claim> claim) mutable {
        return Cmd(SetVarCmd{std::move(name), std::move(value), std::move(tx), std::move(claim)});
    };
    co_return co_await act<SetVarResult>(
        *link_, std::move(make), SetVarResult(std::unexpect, "reader worker is gone"),
        SetVarResult(std::unexpect, "reader worker dropped the request"));
}

}  // namespace ambrix_agent::source::usb

namespace ambrix_agent::source::detail {

std::shared_ptr<Source> make_usb_source() {
    // The factory passes no end callback.
    return usb::UsbSource::create();
}

}  // namespace ambrix_agent::source::detail
