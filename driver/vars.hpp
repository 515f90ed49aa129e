#pragma once
// The driver's published state: variables, instant commands, the stale flag,
// and the assembly of ups.status and ups.alarm.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "var_tree.hpp"

namespace ambrix_driver {

class DriverVars {
  public:
    static constexpr std::size_t kValueLimit = 255;
    static constexpr std::size_t kBufSize = 256;

    // 1 when created or changed, else 0. A value that differs from the stored
    // one only in letter case is not stored.
    int set_info(std::string_view name, std::string_view value);
    int set_infof(std::string_view name, const char* fmt, ...)
        __attribute__((format(printf, 3, 4)));
    // The served (escaped) value, or nothing.
    // set_info for a value that is words, not a number: also flags it as text,
    // so a reader never takes "0764" or a digits-only serial for a number.
    int set_text(std::string_view name, std::string_view value);
    int set_textf(std::string_view name, const char* fmt, ...)
        __attribute__((format(printf, 3, 4)));
    std::optional<std::string_view> get_info(std::string_view name) const;
    int del_info(std::string_view name);
    void set_flags(std::string_view name, std::uint32_t flags);
    void set_aux(std::string_view name, std::int64_t aux);
    int add_enum(std::string_view name, std::string_view value);
    void add_cmd(std::string_view name);

    const VarTree& tree() const { return tree_; }
    const CmdList& cmds() const { return cmds_; }

    void data_ok() { stale_ = false; }
    void data_stale() { stale_ = true; }
    bool is_stale() const { return stale_; }

    void status_init();
    void status_set(std::string_view token);
    void status_commit();
    std::string_view status_buf() const { return status_buf_; }

    void alarm_init();
    void device_alarm_init();
    void alarm_set(std::string_view text);
    void alarm_commit();
    bool alarm_active() const { return alarm_active_; }
    std::string_view alarm_buf() const { return alarm_buf_; }

  private:
    VarTree tree_;
    CmdList cmds_;
    bool stale_ = true;  // stale until the first complete update cycle
    char status_buf_[kBufSize] = {};
    char alarm_buf_[kBufSize] = {};
    bool alarm_active_ = false;
};

}  // namespace ambrix_driver
