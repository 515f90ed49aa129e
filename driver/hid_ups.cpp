/*
 * Drives a HID UPS. It opens the device through the communication driver, picks a subdriver, binds
 * each mapping-table row to a report field, and turns field values into variables, status flags
 * and alarms. open_callback parses the descriptor, claims a subdriver and publishes the identity
 * variables. mapping_walk reads the bound fields in initial, full or quick mode and passes each
 * value to var_set_from_value, which uses the row's table, converter or format. driver_update_info
 * reconnects after a loss, applies interrupt events, walks, then publishes status. setvar and
 * instcmd convert texts back to values, write them, and set data_has_changed_ so the next update
 * does a full walk.
 */
#include "hid_ups.hpp"

#include <libusb.h>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "str_util.hpp"
#include "subdrivers.hpp"

namespace ambrix_driver {

// Index n is status bit n, and BOOL row texts are matched against these names ignoring case. "off"
// sits at index 11, which equals STATUS_BIT_OFF.
const std::array<const char*, 26> status_info = {
    "online",        "dischrg",  "chrg",      "lowbatt",    "overload",     "replacebatt",
    "shutdownimm",   "trim",     "boost",     "bypassauto", "bypassman",    "off",
    "cal",           "overheat", "commfault", "depleted",   "timelimitexp", "fullycharged",
    "awaitingpower", "fanfail",  "nobattery", "battvoltlo", "battvolthi",   "chargerfail",
    "vrange",        "frange",
};

namespace {

bool has(std::uint32_t set, int bit) {
    return (set >> bit) & 1u;
}

// A null name never matches.
bool starts_with(const char* s, std::string_view prefix) {
    return s && std::string_view(s).substr(0, prefix.size()) == prefix;
}

// Whether a value can be written to a field: inside its physical range when it
// has a usable one, else inside its logical range.
bool fits_field(const HIDData& f, double value) {
    // The value is divided by 10 raised to the field's unit exponent, which brings it into the
    // units of the field's ranges before comparing.
    double v = value / exponent(10, get_unit_expo(f));
    // The tolerance grows with the magnitude, so a value exactly at a limit still passes after
    // rounding in the division.
    double eps = 1e-9 * (std::fabs(v) + 1);
    if (has_physical_range(f))
        return v >= static_cast<double>(f.PhyMin) - eps && v <= static_cast<double>(f.PhyMax) + eps;
    // Only a non-empty logical range is checked. When neither range is usable, any value is
    // accepted.
    if (f.LogMin < f.LogMax)
        return v >= static_cast<double>(f.LogMin) - eps && v <= static_cast<double>(f.LogMax) + eps;
    return true;
}

// utab() builds its empty span from this array, so the span never has a null data pointer.
const usage_table_t* const kNoTables[] = {nullptr};

}  // namespace

// desc and reports stay null here; open_callback fills them once a descriptor has been parsed.
HidUps::HidUps(CommDriver& comm, Clock& clock, std::span<const subdriver_t* const> subdrivers,
               DriverTimings timings)
    : comm_(comm), clock_(clock), subdrivers_(subdrivers), timings_(timings) {
    hid_.comm = &comm_;
    hid_.settings = &settings_;
    hid_.clock = &clock_;
    hid_.interrupt_timeout_ms = timings_.interrupt_timeout_ms;
}

// Uses the default timings.
HidUps::HidUps(CommDriver& comm) : HidUps(comm, system_clock(), subdriver_list()) {}

HidUps::~HidUps() {
    driver_cleanup();
}

// Without a subdriver or mapping table this is empty, so walks and name lookups find nothing.
mapping_table_t HidUps::table() const {
    return subdriver_ && subdriver_->hid2var ? *subdriver_->hid2var : mapping_table_t{};
}

usage_tables_t HidUps::utab() const {
    return subdriver_ && subdriver_->utab ? *subdriver_->utab : usage_tables_t{kNoTables, 0};
}

// ---------------------------------------------------------------------------
// Opening

// Claims run here for every device examined (and have their side effects); only
// the open callback makes the choice.
int HidUps::SubdriverMatcher::match(USBDevice& dev) {
    // Answers 1 as soon as any subdriver's claim accepts the device.
    return drv_.claim(dev) ? 1 : 0;
}

// Tries subdrivers in list order and skips null entries and entries without a claim. Each claim
// tried before the accepting one still runs.
const subdriver_t* HidUps::claim(USBDevice& dev) {
    for (const subdriver_t* sd : subdrivers_)
        if (sd && sd->claim && sd->claim(*this, dev)) return sd;
    return nullptr;
}

// Returns 1 to accept the device and 0 to refuse it. The descriptor and report buffer are built
// before the claim. hiddata_ is sized to the chosen table before the descriptor fix-up runs.
int HidUps::open_callback(DeviceHandle& h, USBDevice& dev, std::span<const std::uint8_t> rdesc) {
    hd_ = &dev;
    udev_ = &h;

    // Row fields point into the descriptor being replaced.
    hiddata_.clear();
    // The context is cleared before the old buffers are freed, so it never points at freed
    // objects.
    hid_.desc = nullptr;
    hid_.reports = nullptr;
    reports_.reset();
    desc_ = parse_report_desc(rdesc);
    if (!desc_) {
        s_drv_debugx(1, "Failed to parse report descriptor!");
        return 0;
    }
    reports_ = new_report_buffer(*desc_);
    if (!reports_) {
        s_drv_debugx(1, "Failed to allocate report buffer!");
        // hid_.desc is still null here, so the context and desc_ agree that there is no
        // descriptor.
        desc_.reset();
        return 0;
    }
    hid_.desc = desc_.get();
    hid_.reports = reports_.get();

    subdriver_ = claim(dev);
    if (!subdriver_) return 0;
    drv_logx(kLogInfo, "Using subdriver: %s", subdriver_->name);
    // One binding per table row, all unbound until the initial walk.
    hiddata_.assign(table().size(), nullptr);

    // A subdriver's own fix-up replaces the general one rather than adding to it.
    if (subdriver_->fix_report_desc)
        subdriver_->fix_report_desc(*this, dev, *desc_);
    else
        fix_report_desc(*this, dev, *desc_);

    // Remembers this exact device so later reconnects choose it. The matcher is chained after the
    // regex matcher when that exists.
    if (usb_new_exact_matcher(exact_matcher_, dev) != 0) return 0;
    if (regex_matcher_) regex_matcher_->next = exact_matcher_.get();

    // A missing formatter, or one answering nullopt, removes the variable instead of leaving an
    // old text.
    auto publish = [this, &dev](const char* var, auto fn) {
        std::optional<std::string> text = fn ? fn(*this, dev) : std::nullopt;
        if (text)
            vars_.set_text(var, *text);
        else
            vars_.del_info(var);
    };
    publish("ups.mfr", subdriver_->format_mfr);
    publish("ups.model", subdriver_->format_model);
    publish("ups.serial", subdriver_->format_serial);
    // Written as four lowercase hex digits.
    vars_.set_textf("ups.vendorid", "%04x", dev.VendorID);
    vars_.set_textf("ups.productid", "%04x", dev.ProductID);
    return 1;
}

void HidUps::driver_make_var_table() {
    transport_add_vars(vars_);
}

void HidUps::driver_init_device() {
    // The chain is built as subdriver matcher, then regex matcher, then, once open_callback runs,
    // the exact matcher.
    subdriver_matcher_.next = nullptr;
    if (usb_new_regex_matcher(
            regex_matcher_,
            {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
            REG_ICASE | REG_EXTENDED) != 0) {
        // Some failures leave errno at 0; ENOMEM gives the fatal message a cause.
        if (errno == 0) errno = ENOMEM;
        fatal_exit_with_errno(EXIT_FAILURE, "HIDNewRegexMatcher()");
    }
    subdriver_matcher_.next = regex_matcher_.get();

    OpenCallback cb = [this](DeviceHandle& h, USBDevice& dev, std::span<const std::uint8_t> rdesc) {
        return open_callback(h, dev, rdesc);
    };
    int ret = comm_.open(udev_owner_, cur_device_, &subdriver_matcher_, &cb);
    // udev_ follows the owner whether or not the open succeeded.
    udev_ = udev_owner_.get();
    if (ret < 1) {
        hd_ = nullptr;
        fatal_exit(EXIT_FAILURE, "No matching HID UPS found");
    }
    hd_ = &cur_device_;

    // The first walk binds rows to fields; failing here ends the process.
    if (!mapping_walk(WalkMode::Initial))
        fatal_exit(EXIT_FAILURE, "Can't initialize data from HID UPS");

    // The delay variables count only when a row is bound to them. The two shutdown commands need
    // both, because instcmd carries them out by writing both delays.
    bool off_delay = find_var_info("load.off.delay").has_value();
    bool on_delay = find_var_info("load.on.delay").has_value();
    if (off_delay) vars_.add_cmd("load.off");
    if (on_delay) vars_.add_cmd("load.on");
    if (off_delay && on_delay) {
        vars_.add_cmd("shutdown.return");
        vars_.add_cmd("shutdown.stayoff");
    }
}

void HidUps::driver_init_info() {
    vars_.set_text("driver.version.data", subdriver_ ? subdriver_->name : "");
    vars_.set_infof("driver.parameter.pollfreq", "%d", timings_.pollfreq);
    // The first update after this does a quick walk; a full walk waits until pollfreq seconds have
    // passed or a write has changed data.
    lastpoll_ = clock_.now();
    handlers_installed_ = true;
}

void HidUps::driver_cleanup() {
    // The same order as in open_callback: the context is cleared before the buffers it points to
    // are freed.
    hd_ = nullptr;
    udev_ = nullptr;
    if (udev_owner_) comm_.close(udev_owner_);
    udev_owner_.reset();
    hiddata_.clear();
    hid_.desc = nullptr;
    hid_.reports = nullptr;
    reports_.reset();
    desc_.reset();
    subdriver_matcher_.next = nullptr;
    exact_matcher_.reset();
    regex_matcher_.reset();
    cur_device_ = USBDevice{};
}

// ---------------------------------------------------------------------------
// Update cycle

void HidUps::lose_device(bool count_eio) {
    vars_.set_text("driver.state", "reconnect.trying");
    if (count_eio) ++interrupt_pipe_eio_count_;
    hd_ = nullptr;
}

// Returns false only for errors that mean the device was lost, with LIBUSB_ERROR_IO counted
// separately. Other results, including 0, let the caller go on.
bool HidUps::handle_read_result(int r) {
    switch (r) {
        case LIBUSB_ERROR_IO:
            lose_device(true);
            return false;
        case LIBUSB_ERROR_BUSY:
            drv_log_with_errno(kLogErr, "Got disconnected by another driver");
            [[fallthrough]];
        case LIBUSB_ERROR_ACCESS:
        case LIBUSB_ERROR_NO_DEVICE:
        case LIBUSB_ERROR_NOT_FOUND:
        case LIBUSB_ERROR_NO_MEM:
            lose_device(false);
            return false;
        default:
            return true;
    }
}

void HidUps::driver_update_info() {
    std::time_t now = clock_.now();

    if (!hd_) {
        // While disconnected, reopening is tried at most once every poll_interval seconds.
        if (now < lastpoll_ + timings_.poll_interval) return;
        if (settings_.use_interrupt_pipe && interrupt_pipe_eio_count_ != 0)
            s_drv_debugx(
                0,
                "\nReconnecting. If you saw \"transport_get_interrupt: Input/Output Error\" or "
                "similar "
                "message in the log above, this device may need to be read by polling only!\n");
        vars_.set_text("driver.state", "reconnect.trying");
        if (udev_owner_) comm_.close(udev_owner_);
        udev_owner_.reset();
        udev_ = nullptr;
        // No open callback here: the descriptor, subdriver and row bindings from the first open
        // stay in use.
        int ret = comm_.open(udev_owner_, cur_device_, &subdriver_matcher_, nullptr);
        udev_ = udev_owner_.get();
        // A failed reopen marks the data stale and restarts the wait before the next try.
        if (ret <= 0) {
            vars_.set_text("driver.state", "quiet");
            lastpoll_ = now;
            vars_.data_stale();
            return;
        }
        hd_ = &cur_device_;
        interrupt_pipe_eio_count_ = 0;
        // Bound rows keep their fields, so this walk reads all of them again and binds only rows
        // still unbound.
        if (!mapping_walk(WalkMode::Initial)) {
            hd_ = nullptr;
            return;
        }
    }

    if (settings_.use_interrupt_pipe) {
        std::vector<HIDData*> events;
        // A negative result that does not mean a lost device leaves r negative, so the loop below
        // does nothing.
        int r = hid_get_events(hid_, udev_, events, kMaxEventsPerUpdate);
        if (r < 0 && !handle_read_result(r)) return;
        mapping_table_t rows = table();
        for (int n = 0; n < r && static_cast<std::size_t>(n) < events.size(); ++n) {
            HIDData* event = events[n];
            double value = 0;
            if (hid_get_data_value(hid_, udev_, event, value, timings_.poll_interval) != 1)
                continue;
            // The event is matched to a row through the first field sharing its path: a Feature
            // field, falling back to an Input field, or only Input fields when interrupt_only is
            // set.
            HIDData* obj = find_object_with_path(
                *desc_, event->Path, settings_.interrupt_only ? ITEM_INPUT : ITEM_FEATURE);
            if (!obj && !settings_.interrupt_only)
                obj = find_object_with_path(*desc_, event->Path, ITEM_INPUT);
            if (!obj) continue;
            // Only the first non-absent row bound to that field takes the value.
            for (std::size_t i = 0; i < rows.size(); ++i) {
                if ((rows[i].hidflags & WALK_ABSENT) || hiddata_[i] != obj) continue;
                var_set_from_value(i, value);
                break;
            }
        }
    }

    vars_.status_init();
    // A full walk runs when pollfreq seconds have passed since the last one or when a write
    // changed data; otherwise only quick-poll rows are read. ups_status_ keeps its bits across
    // cycles, and only the rows that are read change them.
    if (lastpoll_ + timings_.pollfreq < now || data_has_changed_) {
        vars_.alarm_init();
        if (!mapping_walk(WalkMode::Full)) return;
        lastpoll_ = now;
        data_has_changed_ = false;
        static const std::pair<int, const char*> alarms[] = {
            {STATUS_REPLACEBATT, "Replace battery!"},
            {STATUS_SHUTDOWNIMM, "Shutdown imminent!"},
            {STATUS_FANFAIL, "Fan failure!"},
            {STATUS_NOBATTERY, "No battery installed!"},
            {STATUS_BATTVOLTLO, "Battery voltage too low!"},
            {STATUS_BATTVOLTHI, "Battery voltage too high!"},
            {STATUS_CHARGERFAIL, "Battery charger fail!"},
            {STATUS_OVERHEAT, "Temperature too high!"},
            {STATUS_COMMFAULT, "Internal UPS fault!"},
            {STATUS_AWAITINGPOWER, "Awaiting power!"},
            {STATUS_BYPASSAUTO, "Automatic bypass mode!"},
            {STATUS_BYPASSMAN, "Manual bypass mode!"},
        };
        // These alarms are added to those set by alarm rows during the walk, before the commit.
        for (const auto& [bit, text] : alarms)
            if (has(ups_status_, bit)) vars_.alarm_set(text);
        vars_.alarm_commit();
    } else {
        if (!mapping_walk(WalkMode::Quick)) return;
    }

    // A voltage reason wins over a frequency reason; with neither bit set, the variable is
    // removed.
    if (has(ups_status_, STATUS_VRANGE))
        vars_.set_text("input.transfer.reason", "input voltage out of range");
    else if (has(ups_status_, STATUS_FRANGE))
        vars_.set_text("input.transfer.reason", "input frequency out of range");
    else
        vars_.del_info("input.transfer.reason");

    publish_status();
    vars_.status_commit();
    vars_.data_ok();
}

// Exactly one of OL and OB is always set. DISCHRG is hidden while depleted and CHRG while fully
// charged. Any of three bits gives LB.
void HidUps::publish_status() {
    std::uint32_t s = ups_status_;
    if (has(s, STATUS_CAL)) vars_.status_set("CAL");
    vars_.status_set(has(s, STATUS_ONLINE) ? "OL" : "OB");
    if (has(s, STATUS_DISCHRG) && !has(s, STATUS_DEPLETED)) vars_.status_set("DISCHRG");
    if (has(s, STATUS_CHRG) && !has(s, STATUS_FULLYCHARGED)) vars_.status_set("CHRG");
    if (has(s, STATUS_LOWBATT) || has(s, STATUS_SHUTDOWNIMM) || has(s, STATUS_TIMELIMITEXP))
        vars_.status_set("LB");
    if (has(s, STATUS_OVERLOAD)) vars_.status_set("OVER");
    if (has(s, STATUS_REPLACEBATT)) vars_.status_set("RB");
    if (has(s, STATUS_TRIM)) vars_.status_set("TRIM");
    if (has(s, STATUS_BOOST)) vars_.status_set("BOOST");
    if (has(s, STATUS_BYPASSAUTO) || has(s, STATUS_BYPASSMAN)) vars_.status_set("BYPASS");
    if (has(s, STATUS_OFF)) vars_.status_set("OFF");
}

// Returns 0 as soon as a read shows the device is lost (hd_ is then null), otherwise 1.
int HidUps::mapping_walk(WalkMode mode) {
    mapping_table_t rows = table();
    // A table of another size drops every binding.
    if (hiddata_.size() != rows.size()) hiddata_.assign(rows.size(), nullptr);
    // For this one vendor and product id pair, fields of report 0x54 are never read.
    bool skip_report_54 = cur_device_.VendorID == 0x09AE && cur_device_.ProductID == 0x1330;

    for (std::size_t i = 0; i < rows.size(); ++i) {
        const mapping_row_t& row = rows[i];
        if (!row.info_type) continue;
        switch (mode) {
            case WalkMode::Initial:
                // Binds unbound rows. An absent row gets its default text and flags once and is
                // never read. Among non-alarm rows, the first one bound to a variable wins and
                // later ones are unbound again. Rows bound earlier are simply read again.
                if (!hiddata_[i]) {
                    if (!row.hidpath) continue;
                    hiddata_[i] = hid_get_item_data(hid_, row.hidpath, utab());
                    if (!hiddata_[i]) continue;
                    if (row.hidflags & WALK_ABSENT) {
                        // A default never overwrites a value already present, such as one set
                        // through setvar.
                        if (!vars_.get_info(row.info_type)) {
                            vars_.set_info(row.info_type, row.dfl ? row.dfl : "");
                            vars_.set_flags(row.info_type,
                                            static_cast<std::uint32_t>(row.info_flags));
                            if (row.info_flags & ROW_STRING)
                                vars_.set_aux(row.info_type, row.info_len);
                        }
                        continue;
                    }
                    if (!starts_with(row.info_type, ALARM_ROW) && vars_.get_info(row.info_type)) {
                        hiddata_[i] = nullptr;  // an earlier row supplies this variable
                        continue;
                    }
                }
                break;
            case WalkMode::Quick:
                // Quick mode reads quick-poll rows only.
                if (!(row.hidflags & WALK_QUICK_POLL)) continue;
                break;
            case WalkMode::Full:
                if (row.hidflags & (WALK_ABSENT | WALK_COMMAND | WALK_STATIC)) continue;
                if ((row.hidflags & WALK_SEMI_STATIC) && !data_has_changed_) continue;
                break;
        }
        if (skip_report_54 && hiddata_[i] && hiddata_[i]->ReportID == 0x54) continue;

        double value = 0;
        int r = hid_get_data_value(hid_, udev_, hiddata_[i], value, timings_.poll_interval);
        // A failed read that does not mean a lost device skips just this row.
        if (r != 1) {
            if (!handle_read_result(r)) return 0;
            continue;
        }
        // A readable command field registers the command. Full walks skip command rows, so only
        // initial and quick walks do this.
        if (row.hidflags & WALK_COMMAND) {
            vars_.add_cmd(row.info_type);
            continue;
        }
        int set = var_set_from_value(i, value);
        // Flags, length and enum values are set only in the initial walk, and only for rows that
        // produced a variable; BOOL and alarm rows return 0.
        if (mode != WalkMode::Initial || set != 1) continue;
        vars_.set_flags(row.info_type, static_cast<std::uint32_t>(row.info_flags));
        if (row.info_flags & ROW_STRING) vars_.set_aux(row.info_type, row.info_len);
        // A text row is offered only when its value maps back to a text through the table. For a
        // converter record, the record's function decides, so rows it gives no text for are left
        // out.
        if ((row.hidflags & WALK_ENUM) && (row.info_flags & ROW_RW) && row.hid2info) {
            for (const lookup_row_t& lr : *row.hid2info) {
                if (!lr.text_value) continue;
                if (find_text_for_value(*row.hid2info, static_cast<double>(lr.hid_value)))
                    vars_.add_enum(row.info_type, lr.text_value);
            }
        }
    }
    return 1;
}

void HidUps::set_status_bit(int bit, bool on) {
    if (on)
        ups_status_ |= 1u << bit;
    else
        ups_status_ &= ~(1u << bit);
}

// Returns 1 when a variable was set, 0 for BOOL and alarm rows, and -1 when no text results. For
// BOOL rows, a text "name" sets the status bit of that name and "!name" clears it; for example,
// "!online" clears bit 0. Unknown names change nothing.
int HidUps::var_set_from_value(std::size_t i, double value) {
    const mapping_row_t& row = table()[i];
    if (!row.hid2info) {
        // Without a table, the row's dfl is the printf format of the value.
        std::optional<std::string> text = format_double(row.dfl, value);
        if (!text) return -1;
        vars_.set_info(row.info_type, *text);
        return 1;
    }
    std::optional<std::string> text = find_text_for_value(*row.hid2info, value);
    if (!text) return -1;
    if (starts_with(row.info_type, BOOL_ROW)) {
        std::string_view name = *text;
        bool clear = !name.empty() && name.front() == '!';
        if (clear) name.remove_prefix(1);
        for (std::size_t bit = 0; bit < status_info.size(); ++bit) {
            if (ci_equal(status_info[bit], name)) {
                set_status_bit(static_cast<int>(bit), !clear);
                break;
            }
        }
        return 0;
    }
    if (starts_with(row.info_type, ALARM_ROW)) {
        vars_.alarm_set(*text);
        return 0;
    }
    vars_.set_info(row.info_type, *text);
    return 1;
}

// A converter record's function alone decides. Otherwise the value is truncated toward zero and
// matched exactly, first row first, so 1.9 finds the row for 1.
std::optional<std::string> HidUps::find_text_for_value(const lookup_table_t& table, double value) {
    if (table.empty()) return std::nullopt;
    if (table.front().fun) return table.front().fun(*this, value);
    std::int64_t v = truncate_to_int64(value);
    for (const lookup_row_t& r : table)
        if (r.text_value && r.hid_value == v) return std::string(r.text_value);
    return std::nullopt;
}

// A record with a write converter decides by it. Otherwise the first row whose text matches
// exactly, case included, wins; a missing text matches nothing.
std::optional<std::int64_t> HidUps::find_value_for_text(const lookup_table_t& table,
                                                        std::optional<std::string_view> text) {
    if (table.empty()) return std::nullopt;
    if (table.front().nuf) {
        std::optional<double> v = table.front().nuf(*this, text);
        if (!v) return std::nullopt;
        return truncate_to_int64(*v);
    }
    if (!text) return std::nullopt;
    for (const lookup_row_t& r : table)
        if (r.text_value && *text == r.text_value) return r.hid_value;
    return std::nullopt;
}

// Only bound rows count, and names are compared ignoring case. Command rows are found the same
// way, which is how instcmd locates them.
std::optional<std::size_t> HidUps::find_var_info(std::string_view name) const {
    mapping_table_t rows = table();
    for (std::size_t i = 0; i < rows.size() && i < hiddata_.size(); ++i)
        if (rows[i].info_type && hiddata_[i] && ci_equal(rows[i].info_type, name)) return i;
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Writes and commands

// A table text through the row's table; any other text must be a whole decimal
// number (and, for variable writes, one the field can hold): a lenient parse
// would turn "abc" into 0, which for a delay means "now".
std::optional<std::int64_t> HidUps::convert_text(std::size_t i,
                                                 std::optional<std::string_view> text,
                                                 bool check_range) {
    const mapping_row_t& row = table()[i];
    if (row.hid2info) return find_value_for_text(*row.hid2info, text);
    if (!text) return std::nullopt;
    std::optional<long long> v = parse_decimal(*text);
    if (!v) return std::nullopt;
    // Only variable writes to a bound field are range-checked; command arguments skip the check.
    if (check_range && hiddata_[i] && !fits_field(*hiddata_[i], static_cast<double>(*v)))
        return std::nullopt;
    return *v;
}

int HidUps::set_row(std::size_t i, std::int64_t value) {
    // Returns hid_set_data_value's result, where 1 means the write succeeded.
    return hid_set_data_value(hid_, udev_, hiddata_[i], static_cast<double>(value));
}

int HidUps::setvar(std::string_view name, std::string_view value) {
    std::optional<std::size_t> i = find_var_info(name);
    // Only variables with a bound row can be written.
    if (!i) return STAT_SET_FAILED;
    const mapping_row_t& row = table()[*i];
    if (!(row.info_flags & ROW_RW)) return STAT_SET_FAILED;
    if (row.hidflags & WALK_ABSENT) {
        // Driver-held delays become command arguments later (through a
        // command's own conversion): keep only whole numbers.
        if (!parse_decimal(value)) return STAT_SET_FAILED;
        vars_.set_info(row.info_type, value);
        return STAT_SET_HANDLED;
    }
    if (!row.hidpath) return STAT_SET_FAILED;
    std::optional<std::int64_t> v = convert_text(*i, value, true);
    if (!v) return STAT_SET_FAILED;
    // A successful write forces a full walk on the next update, which also rereads semi-static
    // rows.
    if (set_row(*i, *v) == 1) {
        data_has_changed_ = true;
        return STAT_SET_HANDLED;
    }
    return STAT_SET_FAILED;
}

int HidUps::instcmd(std::string_view name, std::optional<std::string_view> extra) {
    // The old names are redirected with a warning and called without an argument.
    if (ci_equal(name, "beeper.off")) {
        drv_logx(kLogWarning, "The 'beeper.off' command has been renamed to 'beeper.disable'");
        return instcmd("beeper.disable", std::nullopt);
    }
    if (ci_equal(name, "beeper.on")) {
        drv_logx(kLogWarning, "The 'beeper.on' command has been renamed to 'beeper.enable'");
        return instcmd("beeper.enable", std::nullopt);
    }

    if (std::optional<std::size_t> i = find_var_info(name)) {
        const mapping_row_t& row = table()[*i];
        // A variable row with this name is not a command.
        if (!(row.hidflags & WALK_COMMAND)) return STAT_INSTCMD_UNKNOWN;
        std::optional<std::string_view> text = extra;
        // Without an argument, the row's default text is used.
        if (!text && row.dfl) text = row.dfl;
        std::optional<std::int64_t> v = convert_text(*i, text, false);
        // A text that cannot be converted counts as an unknown command; a failed write counts as a
        // failed command.
        if (!v) return STAT_INSTCMD_UNKNOWN;
        if (set_row(*i, *v) == 1) {
            data_has_changed_ = true;
            return STAT_INSTCMD_HANDLED;
        }
        return STAT_INSTCMD_FAILED;
    }

    // Used only when no command row has these names: the load commands become delay commands with
    // argument 0.
    if (ci_equal(name, "load.on")) return instcmd("load.on.delay", "0");
    if (ci_equal(name, "load.off")) return instcmd("load.off.delay", "0");
    bool stayoff = ci_equal(name, "shutdown.stayoff");
    // stayoff writes -1 as the start delay, while return writes ups.delay.start. If that step is
    // handled, the code pauses shutdown_pause_ms and then writes ups.delay.shutdown as the off
    // delay. A missing delay variable falls back to the command row's default. The result is the
    // off-delay result, or the on-delay result when that step was not handled.
    if (stayoff || ci_equal(name, "shutdown.return")) {
        // ups.start.auto goes through setvar, so it is written only when it is writable and bound.
        if (vars_.get_info("ups.start.auto")) setvar("ups.start.auto", stayoff ? "no" : "yes");
        std::optional<std::string> start =
            stayoff ? std::optional<std::string>("-1") : var_text("ups.delay.start");
        int r = instcmd("load.on.delay",
                        start ? std::optional<std::string_view>(*start) : std::nullopt);
        if (r == STAT_INSTCMD_HANDLED) {
            clock_.sleep_ms(timings_.shutdown_pause_ms);
            std::optional<std::string> off = var_text("ups.delay.shutdown");
            r = instcmd("load.off.delay",
                        off ? std::optional<std::string_view>(*off) : std::nullopt);
        }
        return r;
    }
    return STAT_INSTCMD_UNKNOWN;
}

void HidUps::possibly_supported(const char* vendor, const USBDevice& dev) {
    // Written at debug level 0, so it always appears.
    s_drv_debugx(
        0,
        "This %s device (%04x:%04x) is not (or perhaps not yet) supported\n"
        "by the USB HID driver. Please make sure you have an up-to-date version of the agent. If\n"
        "this does not fix the problem, please report product id %04x and your results\n"
        "to the agent's maintainers.\n",
        vendor, dev.VendorID, dev.ProductID, dev.ProductID);
}

// ---------------------------------------------------------------------------
// What converters see

std::optional<std::string> HidUps::var_text(std::string_view name) const {
    auto v = vars_.get_info(name);
    if (!v) return std::nullopt;
    return std::string(*v);
}

std::span<const std::uint8_t> HidUps::report_bytes(std::uint8_t report_id) const {
    const ReportBuffer::Entry* e = reports_ ? reports_->find(report_id) : nullptr;
    if (!e) return {};
    // The span covers len bytes including the id byte, and is empty when there is no buffer or no
    // such report.
    return std::span<const std::uint8_t>(e->data.data(), e->len);
}

std::optional<std::string> HidUps::index_string(std::int64_t index, std::size_t size) {
    return hid_get_index_string(hid_, udev_, index, size);
}

void HidUps::log(std::string_view line) {
    // The copy gives drv_logx a NUL-terminated string for %s.
    std::string l(line);
    drv_logx(kLogInfo, "%s", l.c_str());
}

void HidUps::debug(int level, std::string_view line) {
    // The copy gives s_drv_debugx a NUL-terminated string for %s.
    std::string l(line);
    s_drv_debugx(level, "%s", l.c_str());
}

}  // namespace ambrix_driver
