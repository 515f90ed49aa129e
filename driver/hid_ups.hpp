#pragma once
// The HID UPS driver core: opens one USB HID power device, picks its
// subdriver, walks the subdriver's mapping table into driver variables, status
// tokens and alarms, reconnects when the device goes away, and runs variable
// writes and instant commands.

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "hid_access.hpp"
#include "hid_parser.hpp"
#include "hid_types.hpp"
#include "usb_match.hpp"
#include "usb_transport.hpp"
#include "vars.hpp"

namespace ambrix_driver {

struct subdriver_t;

inline constexpr std::size_t kMaxEventsPerUpdate = 32;

// Bits of the status set, in the order of the status table.
enum StatusBit : int {
    STATUS_ONLINE,
    STATUS_DISCHRG,
    STATUS_CHRG,
    STATUS_LOWBATT,
    STATUS_OVERLOAD,
    STATUS_REPLACEBATT,
    STATUS_SHUTDOWNIMM,
    STATUS_TRIM,
    STATUS_BOOST,
    STATUS_BYPASSAUTO,
    STATUS_BYPASSMAN,
    STATUS_OFF,
    STATUS_CAL,
    STATUS_OVERHEAT,
    STATUS_COMMFAULT,
    STATUS_DEPLETED,
    STATUS_TIMELIMITEXP,
    STATUS_FULLYCHARGED,
    STATUS_AWAITINGPOWER,
    STATUS_FANFAIL,
    STATUS_NOBATTERY,
    STATUS_BATTVOLTLO,
    STATUS_BATTVOLTHI,
    STATUS_CHARGERFAIL,
    STATUS_VRANGE,
    STATUS_FRANGE,
};
extern const std::array<const char*, 26> status_info;

// Answers of setvar and instcmd.
inline constexpr int STAT_SET_HANDLED = 0;
inline constexpr int STAT_SET_FAILED = 1;
inline constexpr int STAT_INSTCMD_HANDLED = 0;
inline constexpr int STAT_INSTCMD_UNKNOWN = 2;
inline constexpr int STAT_INSTCMD_FAILED = 3;

// Walk modes.
enum class WalkMode { Initial, Quick, Full };

class HidUps final : public ConverterContext {
  public:
    HidUps(CommDriver& comm, Clock& clock, std::span<const subdriver_t* const> subdrivers,
           DriverTimings timings = {});
    explicit HidUps(CommDriver& comm);  // the system clock and the built-in subdrivers
    ~HidUps();
    HidUps(const HidUps&) = delete;
    HidUps& operator=(const HidUps&) = delete;

    // Entry points, in calling order. init_device ends with DriverFatal when no
    // device can be opened and walked.
    void driver_make_var_table();
    void driver_init_device();
    void driver_init_info();
    void driver_update_info();
    void driver_cleanup();

    // Handlers installed by driver_init_info.
    bool handlers_installed() const { return handlers_installed_; }
    int setvar(std::string_view name, std::string_view value);
    int instcmd(std::string_view name, std::optional<std::string_view> extra);

    // State for subdrivers, the reader interface and tests.
    DriverVars& vars() { return vars_; }
    const DriverVars& vars() const { return vars_; }
    DriverSettings& settings() { return settings_; }
    CommDriver& comm() { return comm_; }
    USBDevice& device() { return cur_device_; }
    DeviceHandle* udev() { return udev_; }
    HidContext& hid() { return hid_; }
    HIDDesc* descriptor() { return desc_.get(); }
    const subdriver_t* subdriver() const { return subdriver_; }
    std::uint32_t ups_status_get() const { return ups_status_; }
    bool connected() const { return hd_ != nullptr; }
    const DriverTimings& timings() const { return timings_; }

    // Not-supported message for a device whose vendor a subdriver knows.
    void possibly_supported(const char* vendor, const USBDevice& dev);

    // Row of the subdriver's table that feeds a name (ignoring case) and is in use.
    std::optional<std::size_t> find_var_info(std::string_view name) const;
    const HIDData* row_field(std::size_t row) const {
        return row < hiddata_.size() ? hiddata_[row] : nullptr;
    }
    std::optional<std::string> find_text_for_value(const lookup_table_t& table, double value);
    std::optional<std::int64_t> find_value_for_text(const lookup_table_t& table,
                                                    std::optional<std::string_view> text);
    // 1 variable set, 0 status bit or alarm handled, -1 no text for the value.
    int var_set_from_value(std::size_t row, double value);
    // 1 done, 0 the device must be reconnected.
    int mapping_walk(WalkMode mode);

    // ConverterContext
    SubdriverState& state() override { return settings_.sub; }
    std::optional<std::string> var_text(std::string_view name) const override;
    void delete_var(std::string_view name) override { vars_.del_info(name); }
    std::uint32_t ups_status() const override { return ups_status_; }
    std::span<const std::uint8_t> report_bytes(std::uint8_t report_id) const override;
    std::optional<std::string> index_string(std::int64_t index, std::size_t size) override;
    void log(std::string_view line) override;
    void debug(int level, std::string_view line) override;

  private:
    class SubdriverMatcher : public UsbMatcher {
      public:
        explicit SubdriverMatcher(HidUps& drv) : drv_(drv) {}
        int match(USBDevice& dev) override;

      private:
        HidUps& drv_;
    };

    int open_callback(DeviceHandle& h, USBDevice& dev, std::span<const std::uint8_t> rdesc);
    // The first subdriver that claims the device, or none.
    const subdriver_t* claim(USBDevice& dev);
    void lose_device(bool count_eio);
    // false when the read result means the device is gone.
    bool handle_read_result(int r);
    std::optional<std::int64_t> convert_text(std::size_t row, std::optional<std::string_view> text,
                                             bool check_range);
    int set_row(std::size_t row, std::int64_t value);
    mapping_table_t table() const;
    usage_tables_t utab() const;
    void set_status_bit(int bit, bool on);
    void publish_status();

    CommDriver& comm_;
    Clock& clock_;
    std::span<const subdriver_t* const> subdrivers_;
    DriverTimings timings_;

    DriverVars vars_;
    DriverSettings settings_;
    HidContext hid_;
    USBDevice cur_device_;
    USBDevice* hd_ = nullptr;  // set while connected
    std::unique_ptr<DeviceHandle> udev_owner_;
    DeviceHandle* udev_ = nullptr;  // also set while the open callback runs
    std::unique_ptr<HIDDesc> desc_;
    std::unique_ptr<ReportBuffer> reports_;
    const subdriver_t* subdriver_ = nullptr;
    std::vector<HIDData*> hiddata_;  // field of each mapping row on this device
    SubdriverMatcher subdriver_matcher_{*this};
    std::unique_ptr<RegexMatcher> regex_matcher_;
    std::unique_ptr<ExactMatcher> exact_matcher_;

    std::time_t lastpoll_ = 0;
    bool data_has_changed_ = false;
    std::uint32_t ups_status_ = 0;
    long interrupt_pipe_eio_count_ = 0;
    bool handlers_installed_ = false;
};

}  // namespace ambrix_driver
