/*
 * Keeps the driver's variables in a VarTree and its instant commands in a set. Each value is
 * stored raw and also escaped for readers when conf_encode changes it. Immutable nodes refuse
 * value changes, flag updates and deletion. ups.status and ups.alarm are built by appending tokens
 * into fixed buffers and then committing. alarm_commit sets the flag that status_commit reads, so
 * alarms committed first show up as an ALARM prefix on the same status.
 */
#include "vars.hpp"

#include <cstdarg>
#include <cstring>

#include "common.hpp"
#include "conf_encode.hpp"
#include "str_util.hpp"

namespace ambrix_driver {
namespace {

std::string_view cut(std::string_view s, std::size_t n) {
    return s.size() > n ? s.substr(0, n) : s;
}

// raw always holds the value as given; escaped is dropped when encoding changes nothing, so
// value() falls back to raw.
void store_value(VarNode& node, std::string_view value) {
    node.raw.assign(value);
    std::string enc = conf_encode(node.raw, DriverVars::kValueLimit);
    if (enc != node.raw)
        node.escaped = std::move(enc);
    else
        node.escaped.reset();
}

}  // namespace

// Values are cut to kValueLimit characters before comparing. Returns 1 when a value was stored or
// a node created. Returns 0 when the node is immutable or already holds the same text ignoring
// case: raw "OL" and new "ol" changes nothing.
int DriverVars::set_info(std::string_view name, std::string_view value) {
    value = cut(value, kValueLimit);
    if (VarNode* node = tree_.find(name)) {
        if ((node->flags & VAR_FLAG_IMMUTABLE) || ci_equal(node->raw, value)) return 0;
        store_value(*node, value);
        return 1;
    }
    VarNode& node = tree_.insert(name);
    store_value(node, value);
    return 1;
}

int DriverVars::set_infof(std::string_view name, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string value = vstrfmt(fmt, ap);
    va_end(ap);
    return set_info(name, value);
}

// The STRING flag is added even when set_info reported no change, but never on an immutable node.
int DriverVars::set_text(std::string_view name, std::string_view value) {
    const int changed = set_info(name, value);
    if (VarNode* node = tree_.find(name); node && !(node->flags & VAR_FLAG_IMMUTABLE))
        node->flags |= VAR_FLAG_STRING;
    return changed;
}

int DriverVars::set_textf(std::string_view name, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string value = vstrfmt(fmt, ap);
    va_end(ap);
    return set_text(name, value);
}

// The view points into the node, so it is valid only until that node is changed or deleted.
std::optional<std::string_view> DriverVars::get_info(std::string_view name) const {
    const VarNode* node = tree_.find(name);
    if (!node) return std::nullopt;
    return std::string_view(node->value());
}

int DriverVars::del_info(std::string_view name) {
    const VarNode* node = tree_.find(name);
    if (!node) return 0;
    if (node->flags & VAR_FLAG_IMMUTABLE) {
        std::string n(name);
        s_drv_debugx(6, "%s: not deleting immutable variable [%s]", "vars_del_info", n.c_str());
        return 0;
    }
    tree_.erase(name);
    return 1;
}

void DriverVars::set_flags(std::string_view name, std::uint32_t flags) {
    std::string n(name);
    VarNode* node = tree_.find(name);
    if (!node) {
        drv_logx(kLogErr, "%s: base variable (%s) does not exist", "vars_set_flags", n.c_str());
        return;
    }
    if (node->flags & VAR_FLAG_IMMUTABLE) {
        drv_logx(kLogWarning, "%s: base variable (%s) is immutable", "vars_set_flags", n.c_str());
        return;
    }
    node->flags = flags;
}

void DriverVars::set_aux(std::string_view name, std::int64_t aux) {
    VarNode* node = tree_.find(name);
    if (!node) {
        std::string n(name);
        drv_logx(kLogErr, "vars_set_aux: base variable (%s) does not exist", n.c_str());
        return;
    }
    node->aux = aux;
}

// Duplicates are found by comparing encoded forms; returns 1 only when a new allowed value was
// appended.
int DriverVars::add_enum(std::string_view name, std::string_view value) {
    VarNode* node = tree_.find(name);
    if (!node) {
        std::string n(name);
        drv_logx(kLogErr, "state_addenum: base variable (%s) does not exist", n.c_str());
        return 0;
    }
    std::string enc = conf_encode(cut(value, kValueLimit), kValueLimit);
    for (const auto& e : node->enums)
        if (e == enc) return 0;
    node->enums.push_back(std::move(enc));
    return 1;
}

void DriverVars::add_cmd(std::string_view name) {
    cmds_.emplace(name);
}

void DriverVars::status_init() {
    status_buf_[0] = '\0';
}

// Tokens are joined by single spaces, so "OL" then "CHRG" gives "OL CHRG"; the buffer's size caps
// the result.
void DriverVars::status_set(std::string_view token) {
    std::string t(token);
    snprintfcat(status_buf_, sizeof status_buf_, "%s%s", status_buf_[0] ? " " : "", t.c_str());
}

void DriverVars::status_commit() {
    if (alarm_active_)
        set_textf("ups.status", "ALARM %s", status_buf_);
    else
        set_text("ups.status", status_buf_);
}

void DriverVars::alarm_init() {
    alarm_active_ = false;
    device_alarm_init();
}

void DriverVars::device_alarm_init() {
    alarm_buf_[0] = '\0';
}

// A negative result from snprintfcat is logged as an error; a result larger than the buffer means
// the appended text was cut.
void DriverVars::alarm_set(std::string_view text) {
    std::string t(text);
    const char* sep = alarm_buf_[0] ? " " : "";
    int ret = snprintfcat(alarm_buf_, sizeof alarm_buf_, "%s%s", sep, t.c_str());
    if (ret < 0) {
        drv_logx(kLogErr, "%s: error setting alarm_buf to: %s%s", "alarm_set", t.c_str(),
                 t.size() >= 1024 ? "...<truncated>" : "");
    } else if (static_cast<std::size_t>(ret) > sizeof alarm_buf_) {
        drv_logx(kLogWarning,
                 "%s: result was truncated while setting or appending alarm_buf (limited to %zu "
                 "bytes), with message: %s%s",
                 "alarm_set", sizeof alarm_buf_, t.c_str(),
                 t.size() >= 1024 ? "...<also truncated>" : "");
    }
}

// An empty buffer removes ups.alarm, unless that variable is immutable, and clears the alarm flag
// for the next status_commit.
void DriverVars::alarm_commit() {
    if (alarm_buf_[0]) {
        set_text("ups.alarm", alarm_buf_);
        alarm_active_ = true;
    } else {
        del_info("ups.alarm");
        alarm_active_ = false;
    }
}

}  // namespace ambrix_driver
