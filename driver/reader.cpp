/*
 * Provides a C-style reader interface over one process-wide HidUps driver. reader_open builds a
 * transport and driver from the environment hooks or the defaults, runs initialisation under
 * guarded so that driver fatals become messages, and then checks the vendor:product or serial
 * filter parsed from the port string against the driver's variables. Only one handle exists at a
 * time, kept in ReaderState. Once an open succeeds, or fails after the device was initialised, the
 * state stays spent even after reader_close, and only reader_reset_for_testing makes it fresh
 * again. Every list handed out is freed by its matching reader_free_* call.
 */
#include "reader_env.hpp"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "common.hpp"
#include "hid_ups.hpp"
#include "str_util.hpp"
#include "subdrivers.hpp"
#include "usb_transport.hpp"

namespace ambrix_driver {

// Handed to callers; state becomes 1 once open succeeds, and the three text fields hold the port
// filter, left empty when not given.
struct reader_handle {
    std::int32_t state;
    char vendor[8];
    char product[8];
    char serial[64];
};

namespace {

// The interface's process-wide state: fresh (no handle, not poisoned), open,
// or spent (poisoned, no handle).
struct ReaderState {
    reader_handle* handle = nullptr;
    // Set once an open has gone far enough that any later open is refused; reader_close does not
    // clear it.
    bool poisoned = false;
    // Lets the failure path of reader_open tell whether driver_init_device finished.
    bool init_done = false;
    ReaderEnvironment env;
    std::unique_ptr<CommDriver> comm;
    std::unique_ptr<HidUps> driver;
};

ReaderState& state() {
    static ReaderState s;
    return s;
}

// Runs driver code with the fatal trap armed; answers the trapped message.
template <typename F>
std::optional<std::string> guarded(F&& f) {
    FatalTrap trap;
    try {
        f();
        // An empty answer means f returned normally; callers treat any message as failure.
        return std::nullopt;
    } catch (const DriverFatal& e) {
        return e.message();
    } catch (const std::bad_alloc&) {
        return std::string("Out of memory: ") + std::strerror(ENOMEM);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

void parse_port(reader_handle& h, const char* port) {
    // A null, empty or auto (any case) port sets no filter.
    if (!port || !*port || ci_equal(port, "auto")) return;
    std::string_view p(port);
    std::size_t colon = p.find(':');
    // Up to 4 characters before the colon and 1 to 4 after it form vendor:product, as in
    // 0d9f:0004. Anything else, such as 12345:1 with its colon at index 5, is taken whole as a
    // serial.
    if (colon != std::string_view::npos && colon <= 4 && p.size() - colon - 1 >= 1 &&
        p.size() - colon - 1 <= 4) {
        copy_field(h.vendor, sizeof h.vendor, p.substr(0, colon));
        copy_field(h.product, sizeof h.product, p.substr(colon + 1));
        return;
    }
    copy_field(h.serial, sizeof h.serial, p);
}

std::optional<std::string> var_text(const char* name) {
    HidUps* d = state().driver.get();
    // Without a driver, or when the variable is unset, there is no text; a present value is copied
    // out.
    if (!d) return std::nullopt;
    auto v = d->vars().get_info(name);
    if (!v) return std::nullopt;
    return std::string(*v);
}

bool filter_matches(const reader_handle& h) {
    // Giving either vendor or product checks both, compared as hex with leading zeros and case
    // ignored, so an unset driver id fails the match. A serial is compared case-insensitively.
    if (h.vendor[0] || h.product[0]) {
        auto vid = var_text("ups.vendorid");
        auto pid = var_text("ups.productid");
        if (!hex4_eq(vid ? vid->c_str() : nullptr, h.vendor) ||
            !hex4_eq(pid ? pid->c_str() : nullptr, h.product))
            return false;
    }
    if (h.serial[0]) {
        auto serial = var_text("ups.serial");
        if (!serial || !ci_equal(*serial, h.serial)) return false;
    }
    return true;
}

// The driver objects of one open attempt.
void build_driver(ReaderState& s) {
    // Environment hooks override the transport, clock and subdriver list; an empty subdriver list
    // means the default one.
    s.comm = s.env.make_comm ? s.env.make_comm() : make_libusb_transport();
    Clock& clock = s.env.clock ? *s.env.clock : system_clock();
    auto subdrivers = s.env.subdrivers.empty() ? subdriver_list() : s.env.subdrivers;
    s.driver = std::make_unique<HidUps>(*s.comm, clock, subdrivers, s.env.timings);
}

void drop_driver(ReaderState& s) {
    // The driver was built over *comm, so it is released before the transport.
    s.driver.reset();  // closes the device
    s.comm.reset();
}

// A bus number or device address as the driver writes it ("001").
std::optional<unsigned> usb_number(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // "001" gives 1; text that does not parse, or lies outside 0..255, gives nothing.
    auto v = parse_decimal(*text);
    if (!v || *v < 0 || *v > 255) return std::nullopt;
    return static_cast<unsigned>(*v);
}

bool is_open_handle(reader_handle* h) {
    // Only the pointer stored as the open handle counts; null or any other pointer fails.
    return h && h == state().handle;
}

int map_handler_result(int r) {
    // Handler results 1 and 2 map to READER_BAD_ARG, and every value other than 0, 1 and 2 maps to
    // READER_IO.
    if (r == 0) return READER_OK;
    if (r == 1 || r == 2) return READER_BAD_ARG;
    return READER_IO;
}

bool read_num(const char* name, double& out) {
    auto v = var_text(name);
    if (!v || v->empty()) return false;
    const char* begin = v->c_str();
    char* end = nullptr;
    // strtod reads a leading number, so 230.5V gives 230.5, while a value with no leading number
    // is reported as unreadable.
    double d = std::strtod(begin, &end);
    if (end == begin) return false;
    out = d;
    return true;
}

}  // namespace

bool hex4_eq(const char* a, const char* b) {
    if (!a || !b) return false;
    auto strip = [](std::string_view s) {
        while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
        return s;
    };
    return ci_equal(strip(a), strip(b));
}

std::uint32_t parse_status_flags(const char* text) {
    if (!text) return 0;
    static const char* const tokens[] = {"OL",   "OB",      "LB",     "HB",  "RB",
                                         "CHRG", "DISCHRG", "BYPASS", "CAL", "OFF",
                                         "OVER", "TRIM",    "BOOST",  "FSD", "ALARM"};
    // Only the first 255 characters are scanned.
    std::string_view s(text, strnlen(text, 255));
    std::uint32_t flags = 0;
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t b = s.find_first_not_of(" \t", pos);
        if (b == std::string_view::npos) break;
        std::size_t e = s.find_first_of(" \t", b);
        std::string_view tok =
            s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
        // Token i sets bit i, so OL CHRG gives 0x01 | 0x20 = 0x21; unknown tokens add nothing, and
        // repeats set the same bit again.
        for (std::size_t i = 0; i < std::size(tokens); ++i)
            if (ci_equal(tok, tokens[i])) flags |= 1u << i;
        pos = e == std::string_view::npos ? s.size() : e;
    }
    return flags;
}

reader_handle* reader_open(const char* port, int* code) {
    ReaderState& s = state();
    auto answer = [code](int c) {
        if (code) *code = c;
    };
    // Only one handle may be open at a time, and a spent state is refused as well.
    if (s.handle || s.poisoned) {
        answer(READER_ALREADY_OPEN);
        return nullptr;
    }
    auto* h = new (std::nothrow) reader_handle{};
    if (!h) {
        answer(READER_BAD_ARG);
        return nullptr;
    }
    parse_port(*h, port);

    set_driver_debug_level(0);
    s.init_done = false;
    std::optional<std::string> fatal = guarded([&s] {
        build_driver(s);
        s.driver->driver_make_var_table();
        s.driver->driver_init_device();
        // Set between device init and the info reads, so a later failure marks the attempt as
        // having touched the device.
        s.init_done = true;
        s.driver->driver_init_info();
        s.driver->driver_update_info();
    });
    if (fatal) {
        drv_logx(kLogErr, "reader_open: driver init failed: %s", fatal->c_str());
        // Whatever the attempt opened or claimed is released; a failure before
        // the device was initialised leaves the interface fresh for a retry.
        drop_driver(s);
        if (s.init_done) s.poisoned = true;
        delete h;
        answer(READER_NOT_FOUND);
        return nullptr;
    }
    // From here the state is spent: a filter mismatch below still leaves it poisoned, though its
    // driver is dropped.
    s.poisoned = true;

    if (!filter_matches(*h)) {
        drop_driver(s);
        delete h;
        answer(READER_NOT_FOUND);
        return nullptr;
    }
    h->state = 1;
    s.handle = h;
    answer(READER_OK);
    return h;
}

int reader_poll(reader_handle* h, reader_status* st) {
    if (!is_open_handle(h) || !st) return READER_BAD_ARG;
    if (h->state == 0) return READER_NOT_OPEN;
    *st = reader_status{};
    ReaderState& s = state();
    // A failed update reports READER_IO and a stale variable set reports READER_STALE, both before
    // any values are read, so st stays zeroed in either case.
    if (guarded([&s] { s.driver->driver_update_info(); })) return READER_IO;
    if (s.driver->vars().is_stale()) return READER_STALE;

    auto status = var_text("ups.status");
    if (status && !status->empty()) {
        st->status_flags = parse_status_flags(status->c_str());
        st->status_valid = 1;
        // An ups.alarm variable with any text, even empty, adds the alarm flag.
        if (var_text("ups.alarm")) st->status_flags |= READER_STATUS_ALARM;
    }
    // The order fixes the index in values and valid; index 1 is battery.charge.
    static const char* const names[READER_VALUES] = {
        "ups.load",        "battery.charge",   "battery.runtime",
        "input.voltage",   "output.voltage",   "battery.voltage",
        "input.frequency", "output.frequency", "ups.temperature",
    };
    for (std::size_t i = 0; i < READER_VALUES; ++i) {
        double v = 0;
        if (read_num(names[i], v)) {
            st->values[i] = v;
            st->valid[i] = 1;
        }
    }
    // A poll counts as successful when the status parsed or battery.charge was read.
    return (st->status_valid || st->valid[1]) ? READER_OK : READER_IO;
}

void reader_close(reader_handle* h) {
    // Only the open handle is ours to release; any other pointer was freed
    // already (or never came from here) and must not be touched.
    if (!is_open_handle(h)) return;
    ReaderState& s = state();
    drop_driver(s);
    s.handle = nullptr;
    delete h;
}

int reader_list_instcmds(reader_handle* h, char*** out, std::size_t* count) {
    if (!is_open_handle(h) || !out || !count) return READER_BAD_ARG;
    if (h->state == 0) return READER_NOT_OPEN;
    *out = nullptr;
    *count = 0;
    const CmdList& cmds = state().driver->vars().cmds();
    // With no commands, the call returns OK with a null list and a count of 0.
    if (cmds.empty()) return READER_OK;
    // The caller owns this calloc'd array of strdup'd names and must free it with
    // reader_free_instcmds; if a copy fails, the n names copied so far are freed.
    auto** list = static_cast<char**>(std::calloc(cmds.size(), sizeof(char*)));
    if (!list) return READER_BAD_ARG;
    std::size_t n = 0;
    for (const std::string& name : cmds) {
        char* copy = strdup(name.c_str());
        if (!copy) {
            reader_free_instcmds(list, n);
            return READER_BAD_ARG;
        }
        list[n++] = copy;
    }
    *out = list;
    *count = n;
    return READER_OK;
}

void reader_free_instcmds(char** list, std::size_t count) {
    // count must be the number of filled entries, as it is when reader_list_instcmds hands the
    // list out.
    if (!list) return;
    for (std::size_t i = 0; i < count; ++i) std::free(list[i]);
    std::free(list);
}

int reader_enumerate_vars(reader_handle* h, reader_var** out, std::size_t* count) {
    if (!out || !count) return READER_BAD_ARG;
    *out = nullptr;
    *count = 0;
    // Unlike the other calls, a bad or unopened handle reports READER_NOT_FOUND here, with the
    // outputs already cleared.
    if (!is_open_handle(h) || h->state == 0) return READER_NOT_FOUND;
    const VarTree& tree = state().driver->vars().tree();
    if (tree.size() == 0) return READER_OK;
    auto* list = static_cast<reader_var*>(std::calloc(tree.size(), sizeof(reader_var)));
    if (!list) return READER_IO;
    std::size_t n = 0;
    for (const auto& [key, node] : tree) {
        if (n >= tree.size()) break;
        // Nodes without a name are skipped, so count may be smaller than the allocated size.
        if (node.name.empty()) continue;
        reader_var& r = list[n++];
        copy_field(r.name, sizeof r.name, node.name);
        copy_field(r.value, sizeof r.value, node.value());
        r.rw = (node.flags & VAR_FLAG_RW) ? 1 : 0;
        // A variable is numeric unless it carries the string flag.
        r.numeric = (node.flags & VAR_FLAG_STRING) ? 0 : 1;
    }
    *out = list;
    *count = n;
    return READER_OK;
}

void reader_free_vars(reader_var* list, std::size_t) {
    // Names and values are held inside each entry, so one free releases everything and the count
    // is not needed.
    std::free(list);
}

int reader_instcmd(reader_handle* h, const char* name) {
    if (!is_open_handle(h) || !name) return READER_BAD_ARG;
    if (h->state == 0) return READER_NOT_OPEN;
    HidUps& d = *state().driver;
    // Commands and set requests need the driver's handlers; without them the call reports
    // READER_IO.
    if (!d.handlers_installed()) return READER_IO;
    int r = 0;
    // A trapped fatal or exception is reported as READER_IO; otherwise the handler result is
    // mapped.
    if (guarded([&] { r = d.instcmd(name, std::nullopt); })) return READER_IO;
    return map_handler_result(r);
}

int reader_setvar(reader_handle* h, const char* name, const char* value) {
    if (!is_open_handle(h) || !name || !value) return READER_BAD_ARG;
    if (h->state == 0) return READER_NOT_OPEN;
    HidUps& d = *state().driver;
    if (!d.handlers_installed()) return READER_IO;
    int r = 0;
    if (guarded([&] { r = d.setvar(name, value); })) return READER_IO;
    return map_handler_result(r);
}

int reader_device_info(reader_handle* h, reader_device* out) {
    if (!is_open_handle(h) || !out) return READER_BAD_ARG;
    if (h->state == 0) return READER_NOT_OPEN;
    std::memset(out, 0, sizeof *out);
    // The driver keeps the bus and address of the device it is connected to;
    // the rest is read from the bus the way the scan reads it.
    const USBDevice& dev = state().driver->device();
    auto bus = usb_number(dev.Bus);
    auto address = usb_number(dev.Device);
    // Bus and address must be the driver's decimal text within 0..255; otherwise the call reports
    // READER_NOT_FOUND.
    if (!bus || !address) return READER_NOT_FOUND;
    std::unique_ptr<UsbBackend> backend;
    try {
        backend = make_libusb_backend();
    } catch (const std::bad_alloc&) {
        // A failed backend allocation reports READER_BAD_ARG.
        return READER_BAD_ARG;
    }
    return reader_locate_with(*backend, *bus, *address, out);
}

HidUps* reader_driver_for_testing() {
    return state().driver.get();
}

void reader_reset_for_testing(ReaderEnvironment env) {
    // Drops the driver, frees any open handle, clears both flags and installs the new environment;
    // this is the only path from spent back to fresh.
    ReaderState& s = state();
    drop_driver(s);
    delete s.handle;
    s.handle = nullptr;
    s.poisoned = false;
    s.init_done = false;
    s.env = std::move(env);
}

}  // namespace ambrix_driver
