#pragma once
// The subdriver framework: the sixteen subdrivers in match order, their claims,
// manufacturer/model/serial texts, descriptor repairs, and the USB id tables
// with their per-device fix-ups.

#include <optional>
#include <span>
#include <string>

#include "hid_parser.hpp"
#include "hid_types.hpp"
#include "usb_match.hpp"

namespace ambrix_driver {

class HidUps;

struct subdriver_t {
    const char* name;  // name and version, published as driver.version.data
    int (*claim)(HidUps& drv, USBDevice& dev);
    const usage_tables_t* utab;
    const mapping_table_t* hid2var;
    std::optional<std::string> (*format_model)(HidUps& drv, USBDevice& dev);
    std::optional<std::string> (*format_mfr)(HidUps& drv, USBDevice& dev);
    std::optional<std::string> (*format_serial)(HidUps& drv, USBDevice& dev);
    int (*fix_report_desc)(HidUps& drv, USBDevice& dev, HIDDesc& desc);
};

// The built-in subdrivers in match order.
std::span<const subdriver_t* const> subdriver_list();

// The default descriptor repair: changes nothing.
int fix_report_desc(HidUps& drv, USBDevice& dev, HIDDesc& desc);

extern const subdriver_t explore_subdriver, mge_subdriver, apc_subdriver, arduino_subdriver,
    belkin_subdriver, cps_subdriver, delta_ups_subdriver, ever_subdriver, idowell_subdriver,
    legrand_subdriver, liebert_subdriver, openups_subdriver, powercom_subdriver, powervar_subdriver,
    salicru_subdriver, tripplite_subdriver;

// USB id tables, in the order of the subdriver list.
extern const std::span<const usb_device_id> apc_usb_device_table, arduino_usb_device_table,
    belkin_usb_device_table, cps_usb_device_table, delta_ups_usb_device_table,
    ever_usb_device_table, idowell_usb_device_table, legrand_usb_device_table,
    liebert_usb_device_table, openups_usb_device_table, powercom_usb_device_table,
    powervar_usb_device_table, salicru_usb_device_table, mge_usb_device_table,
    tripplite_usb_device_table;

int apc_fix_report_desc(HidUps& drv, USBDevice& dev, HIDDesc& desc);
int cps_fix_report_desc(HidUps& drv, USBDevice& dev, HIDDesc& desc);

}  // namespace ambrix_driver
