/*
 * Builds the built-in subdriver records and the list that hands them out, explore first, in a
 * fixed order. Each record bundles a name, a claim function, usage and mapping tables, three
 * functions producing model, manufacturer and serial text, and an optional report-descriptor
 * repair. Claims check the device against a USB id table through is_usb_device_supported. They
 * answer 1 to take the device and 0 to refuse, and on a possible match most print a not-supported
 * message through HidUps::possibly_supported. Some id entries carry a fix-up that adjusts
 * DriverSettings for that product. Some claims and text functions also write comm parameters,
 * settings, device strings or firmware variables.
 */
#include "subdrivers.hpp"

#include <cstring>
#include <string_view>

#include "apc_hid.hpp"
#include "arduino_hid.hpp"
#include "belkin_hid.hpp"
#include "common.hpp"
#include "cps_hid.hpp"
#include "delta_ups_hid.hpp"
#include "ever_hid.hpp"
#include "hid_access.hpp"
#include "hid_ups.hpp"
#include "idowell_hid.hpp"
#include "legrand_hid.hpp"
#include "liebert_hid.hpp"
#include "mge_hid.hpp"
#include "openups_hid.hpp"
#include "powercom_hid.hpp"
#include "powervar_hid.hpp"
#include "salicru_hid.hpp"
#include "str_util.hpp"
#include "tripplite_hid.hpp"
#include "usage_tables.hpp"

namespace ambrix_driver {

namespace {

// The explore record gets only the common usage table and an empty mapping table.
const usage_table_t* const explore_tables[] = {&hid_usage_lkp};
const usage_tables_t explore_utab{explore_tables};
const mapping_table_t explore_hid2var{};

// ---------------------------------------------------------------------------
// Per-device fix-ups

void general_apc_check(USBDevice& dev, DriverSettings& s) {
    // std::string::starts_with is case-sensitive. Any matching prefix sets max_report_size, and
    // nothing here clears it.
    static const char* const tweak_max_report[] = {"Back-UPS ES 525", "Back-UPS CS"};
    if (!dev.Product) {
        drv_logx(kLogWarning,
                 "device->Product is NULL so it is not possible to determine whether to activate "
                 "max_report_size workaround");
        return;
    }
    for (const char* prefix : tweak_max_report)
        if (dev.Product->starts_with(prefix)) s.max_report_size = true;
}

// Logs only when the pipe was actually on, so a second call leaves nothing in the log.
void disable_interrupt_pipe(USBDevice&, DriverSettings& s) {
    if (s.use_interrupt_pipe) {
        s.use_interrupt_pipe = false;
        drv_logx(kLogInfo, "interrupt pipe disabled (this device is read by polling only)");
    }
}

void cps_battery_scale(USBDevice&, DriverSettings& s) {
    s.sub.cps.might_need_battery_scale = true;
}

// Sets all four openups scale factors per product id. For any id other than 0xD004 or 0xD005 the
// scales are left as they were.
void get_voltage_multiplier(USBDevice& dev, DriverSettings& s) {
    OpenupsState& o = s.sub.openups;
    if (dev.ProductID == 0xD004) {
        o.vin_scale = 3.545;
        o.vout_scale = 2.571;
        o.ccharge_scale = 0.08274;
        o.cdischarge_scale = 1.6113;
    } else if (dev.ProductID == 0xD005) {
        o.vin_scale = o.vout_scale = o.ccharge_scale = o.cdischarge_scale = 0.1;
    }
}

void battery_scale_1dot0(USBDevice&, DriverSettings& s) {
    s.sub.tripplite.battery_scale = 1.0;
}
void battery_scale_0dot1(USBDevice&, DriverSettings& s) {
    s.sub.tripplite.battery_scale = 0.1;
}
// Sets the battery and I/O voltage scales to one value, and the frequency and current scales to
// another.
void smart1500lcdt_scale(USBDevice&, DriverSettings& s) {
    TrippliteState& t = s.sub.tripplite;
    t.battery_scale = t.io_voltage_scale = 100000.0;
    t.io_frequency_scale = t.io_current_scale = 0.01;
}

// ---------------------------------------------------------------------------
// USB ids

const usb_device_id apc_ids[] = {
    {0x051D, 0x0000, nullptr},
    {0x051D, 0x0002, general_apc_check},
    {0x051D, 0x0003, disable_interrupt_pipe},
    {0x051D, 0x0004, disable_interrupt_pipe},
};
const usb_device_id arduino_ids[] = {
    {0x2341, 0x0036, nullptr}, {0x2341, 0x8036, nullptr}, {0x2A03, 0x0036, nullptr},
    {0x2A03, 0x8036, nullptr}, {0x2A03, 0x0040, nullptr}, {0x2A03, 0x8040, nullptr},
};
const usb_device_id belkin_ids[] = {
    {0x050D, 0x0980, nullptr}, {0x050D, 0x0900, nullptr}, {0x050D, 0x0910, nullptr},
    {0x050D, 0x0912, nullptr}, {0x050D, 0x0551, nullptr}, {0x050D, 0x0750, nullptr},
    {0x050D, 0x0751, nullptr}, {0x050D, 0x0375, nullptr}, {0x050D, 0x0F51, nullptr},
    {0x050D, 0x1100, nullptr}, {0x10AF, 0x0000, nullptr}, {0x10AF, 0x0001, nullptr},
    {0x10AF, 0x0002, nullptr}, {0x10AF, 0x0004, nullptr}, {0x10AF, 0x0008, nullptr},
};
const usb_device_id cps_ids[] = {
    {0x0764, 0x0005, nullptr},
    {0x0764, 0x0501, cps_battery_scale},
    {0x0764, 0x0601, nullptr},
    {0x0483, 0xA430, nullptr},
};
const usb_device_id delta_ups_ids[] = {{0x05DD, 0x041B, nullptr}};
const usb_device_id ever_ids[] = {
    {0x0483, 0xA113, nullptr}, {0x2E51, 0xFFFF, nullptr}, {0x2E51, 0x0000, nullptr}};
const usb_device_id idowell_ids[] = {{0x075D, 0x0300, nullptr}};
const usb_device_id legrand_ids[] = {{0x1CB0, 0x0038, disable_interrupt_pipe},
                                     {0x1CB0, 0x0032, disable_interrupt_pipe}};
const usb_device_id liebert_ids[] = {{0x06DA, 0xFFFF, nullptr}};
const usb_device_id openups_ids[] = {{0x04D8, 0xD004, get_voltage_multiplier},
                                     {0x04D8, 0xD005, get_voltage_multiplier}};
const usb_device_id powercom_ids[] = {
    {0x0D9F, 0x00A2, nullptr}, {0x0D9F, 0x00A3, nullptr}, {0x0D9F, 0x00A4, nullptr},
    {0x0D9F, 0x00A5, nullptr}, {0x0D9F, 0x00A6, nullptr}, {0x0D9F, 0x0004, nullptr},
    {0x0D9F, 0x0001, nullptr},
};
const usb_device_id powervar_ids[] = {{0x4234, 0x0002, nullptr}};
const usb_device_id salicru_ids[] = {
    {0x2E66, 0x0101, nullptr}, {0x2E66, 0x0201, nullptr}, {0x2E66, 0x0202, nullptr},
    {0x2E66, 0x0203, nullptr}, {0x2E66, 0x0300, nullptr}, {0x2E66, 0x0302, nullptr},
};
const usb_device_id mge_ids[] = {
    {0x0463, 0x0001, nullptr}, {0x0463, 0xFFFF, nullptr}, {0x047C, 0xFFFF, nullptr},
    {0x0592, 0x0004, nullptr}, {0x03F0, 0x1FE5, nullptr}, {0x03F0, 0x1FE6, nullptr},
    {0x03F0, 0x1FE7, nullptr}, {0x03F0, 0x1FE8, nullptr}, {0x2B2D, 0xFFFF, nullptr},
    {0x06DA, 0xFFFF, nullptr}, {0x04B3, 0x0001, nullptr},
};
// Every entry here carries a scale fix-up: most set the battery scale to 0.1 or 1.0, and two
// entries use smart1500lcdt_scale.
const usb_device_id tripplite_ids[] = {
    {0x09AE, 0x1003, battery_scale_0dot1}, {0x09AE, 0x1007, battery_scale_0dot1},
    {0x09AE, 0x1008, battery_scale_0dot1}, {0x09AE, 0x1009, battery_scale_0dot1},
    {0x09AE, 0x1010, battery_scale_0dot1}, {0x09AE, 0x1330, battery_scale_1dot0},
    {0x09AE, 0x2005, battery_scale_0dot1}, {0x09AE, 0x2007, battery_scale_0dot1},
    {0x09AE, 0x2008, battery_scale_0dot1}, {0x09AE, 0x2009, battery_scale_0dot1},
    {0x09AE, 0x2010, battery_scale_0dot1}, {0x09AE, 0x2011, battery_scale_0dot1},
    {0x09AE, 0x2012, battery_scale_0dot1}, {0x09AE, 0x2013, battery_scale_0dot1},
    {0x09AE, 0x2014, battery_scale_0dot1}, {0x09AE, 0x3008, battery_scale_1dot0},
    {0x09AE, 0x3009, battery_scale_1dot0}, {0x09AE, 0x3010, battery_scale_1dot0},
    {0x09AE, 0x3011, battery_scale_1dot0}, {0x09AE, 0x3012, battery_scale_1dot0},
    {0x09AE, 0x3013, battery_scale_1dot0}, {0x09AE, 0x3014, battery_scale_1dot0},
    {0x09AE, 0x3015, battery_scale_1dot0}, {0x09AE, 0x3016, smart1500lcdt_scale},
    {0x09AE, 0x3024, smart1500lcdt_scale}, {0x09AE, 0x4001, battery_scale_1dot0},
    {0x09AE, 0x4002, battery_scale_1dot0}, {0x09AE, 0x4003, battery_scale_1dot0},
    {0x09AE, 0x4004, battery_scale_1dot0}, {0x09AE, 0x4005, battery_scale_1dot0},
    {0x09AE, 0x4006, battery_scale_1dot0}, {0x09AE, 0x4007, battery_scale_1dot0},
    {0x09AE, 0x4008, battery_scale_1dot0}, {0x03F0, 0x0001, battery_scale_1dot0},
    {0x03F0, 0x1FE0, battery_scale_1dot0}, {0x03F0, 0x1FE1, battery_scale_1dot0},
    {0x03F0, 0x1FE2, battery_scale_1dot0}, {0x03F0, 0x1FE3, battery_scale_1dot0},
    {0x03F0, 0x1F06, battery_scale_1dot0}, {0x03F0, 0x1F08, battery_scale_1dot0},
    {0x03F0, 0x1F09, battery_scale_1dot0}, {0x03F0, 0x1F0A, battery_scale_1dot0},
    {0x05DD, 0xA011, battery_scale_1dot0}, {0x05DD, 0xA0A0, battery_scale_1dot0},
};

// ---------------------------------------------------------------------------
// Claims

// The common rule: claim listed devices; for a known vendor with an unknown
// product write the not-supported message and refuse.
int claim_listed(HidUps& drv, USBDevice& dev, std::span<const usb_device_id> ids,
                 const char* vendor) {
    // SUPPORTED claims the device. POSSIBLY_SUPPORTED writes the message naming `vendor` and
    // refuses. Any other level refuses silently.
    switch (is_usb_device_supported(ids, dev, drv.settings())) {
        case SUPPORTED:
            return 1;
        case POSSIBLY_SUPPORTED:
            drv.possibly_supported(vendor, dev);
            return 0;
        default:
            return 0;
    }
}

// Returns 0 for every device, so explore_subdriver never takes one through its claim.
int explore_claim(HidUps&, USBDevice&) {
    return 0;
}

bool contains(const std::optional<std::string>& s, const char* needle) {
    // A missing string never matches, and the search is case-sensitive.
    return s && s->find(needle) != std::string::npos;
}

// Vendor 0x06DA also appears in liebert_ids. For it, any match that is not NOT_SUPPORTED is
// claimed only when the vendor or product string holds the checked text, and it never gets a
// message. Possible matches from vendors 0x03F0 and 0x047C are refused without a message.
int mge_claim(HidUps& drv, USBDevice& dev) {
    SupportLevel r = is_usb_device_supported(mge_ids, dev, drv.settings());
    if (dev.VendorID == 0x06DA) {
        if (r == NOT_SUPPORTED) return 0;
        return (contains(dev.Vendor, "AEG") || contains(dev.Product, "AEG")) ? 1 : 0;
    }
    if (r == SUPPORTED) return 1;
    if (r == POSSIBLY_SUPPORTED) {
        if (dev.VendorID == 0x03F0 || dev.VendorID == 0x047C) return 0;
        drv.possibly_supported("Eaton / MGE", dev);
    }
    return 0;
}

int apc_claim(HidUps& drv, USBDevice& dev) {
    return claim_listed(drv, dev, apc_ids, "APC");
}

int arduino_claim(HidUps& drv, USBDevice& dev) {
    SupportLevel r = is_usb_device_supported(arduino_ids, dev, drv.settings());
    if (r == SUPPORTED) {
        // On a supported device, sets fixed in and out endpoints and the HID report index on the
        // comm parameters before claiming.
        UsbParams& p = drv.comm().params;
        p.ep_in = 4;
        p.ep_out = 5;
        p.hid_rep_index = 2;
        return 1;
    }
    if (r == POSSIBLY_SUPPORTED) drv.possibly_supported("Arduino", dev);
    return 0;
}

// A possible match for 0x050D/0x0218 is refused without a message. For other possible matches the
// vendor word in the message depends on the vendor id.
int belkin_claim(HidUps& drv, USBDevice& dev) {
    SupportLevel r = is_usb_device_supported(belkin_ids, dev, drv.settings());
    if (r == SUPPORTED) return 1;
    if (r == POSSIBLY_SUPPORTED) {
        if (dev.VendorID == 0x050D && dev.ProductID == 0x0218) return 0;
        drv.possibly_supported(dev.VendorID == 0x10AF ? "Liebert" : "Belkin", dev);
    }
    return 0;
}

int cps_claim(HidUps& drv, USBDevice& dev) {
    return claim_listed(drv, dev, cps_ids, "CyberPower");
}
int delta_ups_claim(HidUps& drv, USBDevice& dev) {
    return claim_listed(drv, dev, delta_ups_ids, "Delta");
}
int ever_claim(HidUps& drv, USBDevice& dev) {
    return claim_listed(drv, dev, ever_ids, "Ever");
}
int idowell_claim(HidUps& drv, USBDevice& dev) {
    return claim_listed(drv, dev, idowell_ids, "iDowell");
}
int legrand_claim(HidUps& drv, USBDevice& dev) {
    return claim_listed(drv, dev, legrand_ids, "Legrand");
}
int liebert_claim(HidUps& drv, USBDevice& dev) {
    return claim_listed(drv, dev, liebert_ids, "Liebert");
}
int openups_claim(HidUps& drv, USBDevice& dev) {
    return claim_listed(drv, dev, openups_ids, "openUPS");
}
int salicru_claim(HidUps& drv, USBDevice& dev) {
    return claim_listed(drv, dev, salicru_ids, "Salicru");
}

int powercom_claim(HidUps& drv, USBDevice& dev) {
    SupportLevel r = is_usb_device_supported(powercom_ids, dev, drv.settings());
    if (r == SUPPORTED) {
        // Product 0x0001 is switched to interrupt-only reading with an interrupt size of 8 before
        // it is claimed.
        if (dev.ProductID == 0x0001) {
            drv.settings().interrupt_only = true;
            drv.settings().interrupt_size = 8;
        }
        return 1;
    }
    if (r == POSSIBLY_SUPPORTED) {
        // Instead of the usual message, a possible match with product 0x0002 gets a debug note
        // that another driver is needed.
        if (dev.ProductID == 0x0002)
            s_drv_debugx(
                0,
                "This Powercom device (%04x/%04x) is not supported by the USB HID driver.\n"
                "It needs a serial-protocol driver instead.\n",
                dev.VendorID, 0x0002);
        else
            drv.possibly_supported("PowerCOM", dev);
    }
    return 0;
}

int powervar_claim(HidUps& drv, USBDevice& dev) {
    SupportLevel r = is_usb_device_supported(powervar_ids, dev, drv.settings());
    if (r == SUPPORTED) {
        // The claimed device is read with HID report index 1.
        drv.comm().params.hid_rep_index = 1;
        return 1;
    }
    if (r == POSSIBLY_SUPPORTED) drv.possibly_supported("Powervar", dev);
    return 0;
}

int tripplite_claim(HidUps& drv, USBDevice& dev) {
    SupportLevel r = is_usb_device_supported(tripplite_ids, dev, drv.settings());
    if (r == SUPPORTED) return 1;
    if (r != POSSIBLY_SUPPORTED) return 0;
    // Possible matches from these two vendors are refused without a message. 0x09AE/0x0001 gets a
    // debug note instead, and any other possible match gets the usual message.
    if (dev.VendorID == 0x03F0 || dev.VendorID == 0x05DD) return 0;
    if (dev.VendorID == 0x09AE && dev.ProductID == 0x0001) {
        s_drv_debugx(0,
                     "This Tripp Lite device (%04x/%04x) is not supported by the USB HID driver.\n"
                     "It needs a vendor-protocol driver instead.\n",
                     0x09AE, 0x0001);
        return 0;
    }
    drv.possibly_supported("TrippLite", dev);
    return 0;
}

// ---------------------------------------------------------------------------
// Manufacturer, model and serial texts

std::optional<std::string> device_model(HidUps&, USBDevice& dev) {
    // These three hand back the strings read from the device as they are, so any of them may be
    // empty (nullopt).
    return dev.Product;
}
std::optional<std::string> device_serial(HidUps&, USBDevice& dev) {
    return dev.Serial;
}
std::optional<std::string> device_mfr(HidUps&, USBDevice& dev) {
    return dev.Vendor;
}

// Falls back to the fixed word when the device gives no vendor string. A template argument of this
// kind needs a char array with static storage, which is what the constants below provide.
template <const char* Word>
std::optional<std::string> mfr_or(HidUps&, USBDevice& dev) {
    return dev.Vendor ? dev.Vendor : std::optional<std::string>(Word);
}

constexpr char kEaton[] = "Eaton", kApc[] = "APC", kArduino[] = "Arduino", kCps[] = "CPS",
               kDelta[] = "Delta", kEver[] = "Ever", kIdowell[] = "iDowell", kLegrand[] = "Legrand",
               kLiebert[] = "Liebert", kOpenups[] = "openUPS", kPowercom[] = "PowerCOM",
               kPowervar[] = "Powervar", kSalicru[] = "Salicru";

// Leading spaces and tabs are dropped, so "  Acme" gives "Acme". A missing or all-blank vendor
// string falls back to the fixed word.
std::optional<std::string> belkin_format_mfr(HidUps&, USBDevice& dev) {
    if (dev.Vendor) {
        std::size_t b = dev.Vendor->find_first_not_of(" \t");
        if (b != std::string::npos) return dev.Vendor->substr(b);
    }
    return std::string("Belkin");
}

std::optional<std::string> belkin_format_model(HidUps&, USBDevice& dev) {
    // A missing or empty product string gives "unknown".
    if (!dev.Product || dev.Product->empty()) return std::string("unknown");
    return dev.Product;
}

// Uses the USB serial when present. Otherwise reads the serial item from the HID report with a
// length limit of 64, and caches a non-empty result in dev.Serial so later calls skip the device
// read.
std::optional<std::string> belkin_format_serial(HidUps& drv, USBDevice& dev) {
    if (dev.Serial) return dev.Serial;
    std::string s = hid_get_item_string(drv.hid(), drv.udev(), "UPS.PowerSummary.iSerialNumber", 64,
                                        belkin_utab);
    if (s.empty()) return std::nullopt;
    dev.Serial = s;
    return s;
}

// The HID model-name item wins; when it is empty, the USB product string is used.
std::optional<std::string> delta_ups_format_model(HidUps& drv, USBDevice& dev) {
    std::string s = hid_get_item_string(drv.hid(), drv.udev(), "UPS.DeltaCustom.[1].DeltaModelName",
                                        512, delta_ups_utab);
    if (!s.empty()) return s;
    return dev.Product;
}

// Splits firmware text off the product string. Example: "Model 500 FW:9.a USB FW:b1" gives model
// "Model 500", ups.firmware "9.a" and ups.firmware.aux "b1". The character just before each marker
// is dropped with it. Because the 63-character cut comes before the search, a marker past that
// point is not found.
std::optional<std::string> apc_format_model(HidUps& drv, USBDevice& dev) {
    std::string model = dev.Product ? *dev.Product : "unknown";
    if (model.size() > 63) model.resize(63);
    std::size_t fw = model.find("FW:");
    if (fw == std::string::npos) return model;
    std::string rest = model.substr(fw + 3);
    model.resize(fw == 0 ? 0 : fw - 1);  // the character before the marker goes too
    std::size_t usb = rest.find("USB FW:");
    if (usb != std::string::npos) {
        drv.vars().set_text("ups.firmware.aux", rest.substr(usb + 7));
        rest.resize(usb == 0 ? 0 : usb - 1);
    }
    drv.vars().set_text("ups.firmware", rest);
    return model;
}

// Vendor 0x047C keeps the plain product string. Otherwise the model comes from the iModel item, or
// failing that from the apparent power value as a whole number (1500.0 gives "1500"). With
// neither, the product string is returned as is. The combined text from mge_model_text replaces
// dev.Product, so later readers of Product see it.
std::optional<std::string> mge_format_model(HidUps& drv, USBDevice& dev) {
    if (dev.VendorID == 0x047C) return dev.Product;
    std::string product = dev.Product ? *dev.Product : "unknown";
    if (product.size() > 511) product.resize(511);
    std::string model =
        hid_get_item_string(drv.hid(), drv.udev(), "UPS.PowerSummary.iModel", 512, mge_utab);
    if (model.empty()) {
        double power = 0;
        if (hid_get_item_value(drv.hid(), drv.udev(), "UPS.Flow.[4].ConfigApparentPower", power,
                               mge_utab) == 1)
            model = strfmt("%i", static_cast<int>(power));
    }
    if (model.empty()) return dev.Product;
    std::string text = mge_model_text(drv.settings().sub.mge, product, model);
    dev.Product = text;
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Descriptor repairs

int fix_report_desc(HidUps&, USBDevice&, HIDDesc&) {
    // Leaves the descriptor as it is and reports 0, meaning nothing changed.
    return 0;
}

// Acts only on product 0x051D/0x0002, using the HighVoltageTransfer maximum h as the reference. A
// Voltage range whose maximum is below h becomes 0..2h (h 140 with max 100 gives 0..280), and a
// ConfigVoltage maximum below h becomes 255. Returns 1 when either was changed.
int apc_fix_report_desc(HidUps&, USBDevice& dev, HIDDesc& desc) {
    if (dev.VendorID != 0x051D || dev.ProductID != 0x0002) return 0;
    HIDData* high = find_object_with_id_node(desc, 0x33, 0x00840054);  // HighVoltageTransfer
    if (!high) return 0;
    std::int64_t h = high->LogMax;
    int changed = 0;
    if (HIDData* v = find_object_with_id_node(desc, 0x31, 0x00840030);
        v && v->LogMax < h) {  // Voltage
        v->LogMin = 0;
        v->LogMax = 2 * h;
        changed = 1;
    }
    if (HIDData* c = find_object_with_id_node(desc, 0x30, 0x00840040);
        c && c->LogMax < h) {  // ConfigVoltage
        c->LogMax = 255;
        changed = 1;
    }
    return changed;
}

// Uses the same node ids that apc_fix_report_desc labels HighVoltageTransfer and Voltage. The
// ranges are rewritten only when report 0x12's Voltage range equals report 0x10's transfer range;
// then that Voltage and, if present, report 0x0F's Voltage get 0..511, and 1 is returned.
int cps_fix_report_desc(HidUps&, USBDevice& dev, HIDDesc& desc) {
    if (dev.VendorID != 0x0764 || (dev.ProductID != 0x0501 && dev.ProductID != 0x0601)) return 0;
    HIDData* high = find_object_with_id_node(desc, 0x10, 0x00840054);
    HIDData* volt = find_object_with_id_node(desc, 0x12, 0x00840030);
    if (!high || !volt || high->LogMin != volt->LogMin || high->LogMax != volt->LogMax) return 0;
    volt->LogMin = 0;
    volt->LogMax = 511;
    if (HIDData* in = find_object_with_id_node(desc, 0x0F, 0x00840030)) {
        in->LogMin = 0;
        in->LogMax = 511;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Records

const subdriver_t explore_subdriver = {"EXPLORE HID 0.2", explore_claim, &explore_utab,
                                       &explore_hid2var,  device_model,  device_mfr,
                                       device_serial,     nullptr};
// Field order in every record: name, claim, usage tables, mapping table, then the model,
// manufacturer and serial text functions, then the descriptor repair or nullptr.
const subdriver_t mge_subdriver = {"MGE HID 1.46",   mge_claim,      &mge_utab,     &mge_hid2var,
                                   mge_format_model, mfr_or<kEaton>, device_serial, nullptr};
const subdriver_t apc_subdriver = {"APC HID 0.100", apc_claim,          &apc_utab,
                                   &apc_hid2var,    apc_format_model,   mfr_or<kApc>,
                                   device_serial,   apc_fix_report_desc};
const subdriver_t arduino_subdriver = {"Arduino HID 0.21", arduino_claim, &arduino_utab,
                                       &arduino_hid2var,   device_model,  mfr_or<kArduino>,
                                       device_serial,      nullptr};
const subdriver_t belkin_subdriver = {
    "Belkin/Liebert HID 0.21", belkin_claim,      &belkin_utab,         &belkin_hid2var,
    belkin_format_model,       belkin_format_mfr, belkin_format_serial, nullptr};
const subdriver_t cps_subdriver = {"CyberPower HID 0.80", cps_claim,          &cps_utab,
                                   &cps_hid2var,          device_model,       mfr_or<kCps>,
                                   device_serial,         cps_fix_report_desc};
const subdriver_t delta_ups_subdriver = {
    "Delta UPS HID 0.6",    delta_ups_claim, &delta_ups_utab, &delta_ups_hid2var,
    delta_ups_format_model, mfr_or<kDelta>,  device_serial,   nullptr};
const subdriver_t ever_subdriver = {"Ever HID 0.10", ever_claim,    &ever_utab,    &ever_hid2var,
                                    device_model,    mfr_or<kEver>, device_serial, nullptr};
const subdriver_t idowell_subdriver = {"iDowell HID 0.2", idowell_claim, &idowell_utab,
                                       &idowell_hid2var,  device_model,  mfr_or<kIdowell>,
                                       device_serial,     nullptr};
const subdriver_t legrand_subdriver = {"Legrand HID 0.2", legrand_claim, &legrand_utab,
                                       &legrand_hid2var,  device_model,  mfr_or<kLegrand>,
                                       device_serial,     nullptr};
const subdriver_t liebert_subdriver = {"Phoenixtec/Liebert HID 0.41",
                                       liebert_claim,
                                       &liebert_utab,
                                       &liebert_hid2var,
                                       device_model,
                                       mfr_or<kLiebert>,
                                       device_serial,
                                       nullptr};
const subdriver_t openups_subdriver = {"openUPS HID 0.5", openups_claim, &openups_utab,
                                       &openups_hid2var,  device_model,  mfr_or<kOpenups>,
                                       device_serial,     nullptr};
const subdriver_t powercom_subdriver = {"PowerCOM HID 0.7", powercom_claim, &powercom_utab,
                                        &powercom_hid2var,  device_model,   mfr_or<kPowercom>,
                                        device_serial,      nullptr};
const subdriver_t powervar_subdriver = {"Powervar HID 0.20", powervar_claim, &powervar_utab,
                                        &powervar_hid2var,   device_model,   mfr_or<kPowervar>,
                                        device_serial,       nullptr};
const subdriver_t salicru_subdriver = {"Salicru HID 0.4", salicru_claim, &salicru_utab,
                                       &salicru_hid2var,  device_model,  mfr_or<kSalicru>,
                                       device_serial,     nullptr};
// This is the one record whose manufacturer text has no fallback word: a missing vendor string
// stays nothing.
const subdriver_t tripplite_subdriver = {"TrippLite HID 0.85", tripplite_claim, &tripplite_utab,
                                         &tripplite_hid2var,   device_model,    device_mfr,
                                         device_serial,        nullptr};

// Read-only views of the id arrays, with lengths taken from the arrays themselves.
const std::span<const usb_device_id> apc_usb_device_table{apc_ids},
    arduino_usb_device_table{arduino_ids}, belkin_usb_device_table{belkin_ids},
    cps_usb_device_table{cps_ids}, delta_ups_usb_device_table{delta_ups_ids},
    ever_usb_device_table{ever_ids}, idowell_usb_device_table{idowell_ids},
    legrand_usb_device_table{legrand_ids}, liebert_usb_device_table{liebert_ids},
    openups_usb_device_table{openups_ids}, powercom_usb_device_table{powercom_ids},
    powervar_usb_device_table{powervar_ids}, salicru_usb_device_table{salicru_ids},
    mge_usb_device_table{mge_ids}, tripplite_usb_device_table{tripplite_ids};

std::span<const subdriver_t* const> subdriver_list() {
    // A function-local static, so the array is built once. Callers see the records in this order,
    // explore first.
    static const subdriver_t* const list[] = {
        &explore_subdriver,  &mge_subdriver,      &apc_subdriver,       &arduino_subdriver,
        &belkin_subdriver,   &cps_subdriver,      &delta_ups_subdriver, &ever_subdriver,
        &idowell_subdriver,  &legrand_subdriver,  &liebert_subdriver,   &openups_subdriver,
        &powercom_subdriver, &powervar_subdriver, &salicru_subdriver,   &tripplite_subdriver,
    };
    return list;
}

}  // namespace ambrix_driver
