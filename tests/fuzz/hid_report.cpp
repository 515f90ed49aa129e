// The HID report-descriptor parser and everything that reads reports through
// it, on a pretend UPS whose descriptor, strings and reports come from the
// input: first the parser and the field access alone, then the whole driver
// (open, polls, variables, commands, writes) with its real subdrivers.
//
// Input: a byte choosing the device's USB ids among the driver's tables, a
// length-prefixed product string, a two-byte little-endian descriptor length
// and the descriptor, then reports as [id][len][bytes]: a feature report for
// that id, or with bit 7 of len set an interrupt report of len & 0x7f bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ambrix_driver/reader.hpp"
#include "common.hpp"
#include "fuzz_check.hpp"
#include "hid_access.hpp"
#include "hid_parser.hpp"
#include "reader_env.hpp"
#include "subdrivers.hpp"
#include "tests/fake_comm.hpp"
#include "usage_tables.hpp"

namespace drv = ambrix_driver;
using drv::test::FakeClock;
using drv::test::FakeComm;

namespace {

// Filled once by LLVMFuzzerInitialize with the vendor and product id of every entry in the listed
// device tables; each input picks one pair by its first byte modulo the count.
std::vector<std::pair<std::uint16_t, std::uint16_t>> g_ids;

// A read cursor over the fuzz input that never reads past its end: byte() yields 0 once the input
// is used up, and bytes() returns fewer bytes than asked for, possibly none.
class Input {
  public:
    Input(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
    bool empty() const { return pos_ >= n_; }
    std::uint8_t byte() { return pos_ < n_ ? d_[pos_++] : 0; }
    std::vector<std::uint8_t> bytes(std::size_t want) {
        // Caps the request at what is left, e.g. n_ = 10, pos_ = 8, want = 5 gives k = 2 and
        // leaves pos_ at 10.
        std::size_t k = std::min(want, n_ - std::min(pos_, n_));
        std::vector<std::uint8_t> out(d_ + pos_, d_ + pos_ + k);
        pos_ += k;
        return out;
    }

  private:
    const std::uint8_t* d_;
    std::size_t n_;
    std::size_t pos_ = 0;
};

// The parser and field access on their own, over the same reports.
void fields(const std::vector<std::uint8_t>& rdesc, FakeComm& comm) {
    // A null result means the parser refused the descriptor, which is counted as a refusal rather
    // than a failure.
    std::unique_ptr<drv::HIDDesc> desc = drv::parse_report_desc(rdesc);
    if (!desc) return ambrix_fuzz::refused("parse_report_desc: no fields");
    FUZZ_CHECK(!desc->items.empty(), "a descriptor without fields was accepted");
    FUZZ_CHECK(desc->items.size() <= drv::kMaxItems, "more fields than the parser keeps");
    const drv::usage_table_t* tables[] = {&drv::hid_usage_lkp};
    drv::usage_tables_t utab{tables};
    for (const drv::HIDData& item : desc->items) {
        FUZZ_CHECK(item.Path.Size <= drv::kMaxPathNodes, "a path longer than its array");
        // Sized to the report's length plus its leading id byte; a scripted feature report is
        // copied in, cut to this size, and a shorter one leaves the tail zero.
        std::vector<std::uint8_t> buf(1 + desc->replen[item.ReportID], 0);
        buf[0] = item.ReportID;
        if (auto it = comm.feature.find(item.ReportID); it != comm.feature.end())
            std::copy_n(it->second.begin(), std::min(it->second.size(), buf.size()), buf.begin());
        std::int64_t v = drv::GetValue(buf, item);
        // A reversed logical range cannot bound the value, so the range check runs only when
        // LogMin <= LogMax.
        if (item.LogMin <= item.LogMax)
            FUZZ_CHECK(v >= item.LogMin && v <= item.LogMax, "a value outside the logical range");
        // Writes the value just read back into the same buffer, exercising the packing path on the
        // same bit positions.
        drv::SetValue(item, buf, v);
        (void)drv::hid_get_data_item(item, utab);
    }

    FakeClock clock;
    drv::DriverSettings settings;
    std::unique_ptr<drv::ReportBuffer> reports = drv::new_report_buffer(*desc);
    if (!reports) return;
    // The context ties the parsed descriptor, the report buffer and the fake transport together;
    // every access below goes through it.
    drv::HidContext ctx{&comm, desc.get(), reports.get(), &settings, &clock, 0};
    FakeComm::Handle handle(comm);
    drv::FatalTrap trap;
    try {
        for (const drv::HIDData& item : desc->items) {
            double value = 0;
            // Only values read successfully (result 1) from feature items are written back, since
            // only feature reports can be set.
            if (drv::hid_get_data_value(ctx, &handle, &item, value, 0) == 1 &&
                item.Type == drv::ITEM_FEATURE)
                (void)drv::hid_set_data_value(ctx, &handle, &item, value);
        }
        std::vector<drv::HIDData*> events;
        // Keeps asking for events while interrupt reports remain queued, stopping early on a
        // negative result.
        while (!comm.interrupts.empty())
            if (drv::hid_get_events(ctx, &handle, events, 32) < 0) break;
    } catch (const drv::DriverFatal&) {
    }
}

// The whole driver through its flat interface.
void driver(const FakeComm& script, const std::string& value) {
    FakeClock clock;
    // Each open gets its own copy of the scripted transport, so the driver sees the same device,
    // strings and reports the caller built, with the real subdriver list.
    drv::reader_reset_for_testing({[&script] { return std::make_unique<FakeComm>(script); },
                                   &clock,
                                   drv::subdriver_list(),
                                   {}});
    int code = 0;
    drv::reader_handle* h = drv::reader_open(nullptr, &code);
    // A failed open must report a non-OK code; the reader is reset before returning so the next
    // input starts clean.
    if (!h) {
        FUZZ_CHECK(code != drv::READER_OK, "no handle but success");
        ambrix_fuzz::refused("reader_open: code " + std::to_string(code));
        drv::reader_reset_for_testing({});
        return;
    }
    // Three polls, with the fake clock moved 31 units between each.
    for (int i = 0; i < 3; ++i) {
        drv::reader_status st{};
        (void)drv::reader_poll(h, &st);
        clock.t += 31;
    }
    drv::reader_var* vars = nullptr;
    std::size_t nvars = 0;
    if (drv::reader_enumerate_vars(h, &vars, &nvars) == drv::READER_OK) {
        if (ambrix_fuzz::verbose()) std::fprintf(stderr, "fuzz: opened, %zu variables\n", nvars);
        // At most eight variables, and only writable ones, are set to the value taken from report
        // id 0xFF, or "42" if no such report was given.
        for (std::size_t i = 0; i < nvars && i < 8; ++i)
            if (vars[i].rw) (void)drv::reader_setvar(h, vars[i].name, value.c_str());
        drv::reader_free_vars(vars, nvars);
    }
    char** cmds = nullptr;
    std::size_t ncmds = 0;
    if (drv::reader_list_instcmds(h, &cmds, &ncmds) == drv::READER_OK) {
        // At most eight instant commands are run.
        for (std::size_t i = 0; i < ncmds && i < 8; ++i) (void)drv::reader_instcmd(h, cmds[i]);
        drv::reader_free_instcmds(cmds, ncmds);
    }
    drv::reader_status st{};
    (void)drv::reader_poll(h, &st);
    drv::reader_close(h);
    drv::reader_reset_for_testing({});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The driver's diagnostics would drown the engine's output.
    if (!std::getenv("AMBRIX_FUZZ_VERBOSE")) drv::set_log_sink([](std::string_view) {});
    const std::span<const drv::usb_device_id> tables[] = {
        drv::apc_usb_device_table,       drv::arduino_usb_device_table,
        drv::belkin_usb_device_table,    drv::cps_usb_device_table,
        drv::delta_ups_usb_device_table, drv::ever_usb_device_table,
        drv::idowell_usb_device_table,   drv::legrand_usb_device_table,
        drv::liebert_usb_device_table,   drv::openups_usb_device_table,
        drv::powercom_usb_device_table,  drv::powervar_usb_device_table,
        drv::salicru_usb_device_table,   drv::mge_usb_device_table,
        drv::tripplite_usb_device_table,
    };
    for (auto t : tables)
        for (const auto& id : t) g_ids.emplace_back(id.vendorID, id.productID);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    // The first byte picks the device identity, so one input can steer to any subdriver's ids.
    auto [vid, pid] = g_ids[in.byte() % g_ids.size()];
    std::vector<std::uint8_t> product = in.bytes(in.byte());
    std::size_t len = in.byte();
    // The descriptor length is little-endian: bytes 0x34 then 0x12 give 0x1234, i.e. 4660 bytes,
    // cut to what the input still holds.
    len |= std::size_t{in.byte()} << 8;
    std::vector<std::uint8_t> rdesc = in.bytes(len);

    FakeComm comm;
    drv::USBDevice dev;
    dev.VendorID = vid;
    dev.ProductID = pid;
    dev.Vendor = "AEG Fuzz";
    dev.Product = std::string(product.begin(), product.end());
    dev.Serial = "F0001";
    dev.Bus = "001";
    dev.Device = "002";
    comm.devices.push_back({dev, rdesc});
    // Index strings as units name them: models, battery types, dates.
    static const char* const strings[] = {"650",        "PbAc",
                                          "Evolution",  "2023/05/17",
                                          "HID UPS",    "Back-UPS ES 525 FW:1.0 USB FW:2",
                                          "AEG PROTECT"};
    // String indexes start at 1; index 0 is left unset.
    for (int i = 0; i < 7; ++i) comm.strings[i + 1] = strings[i];
    std::string value = "42";
    while (!in.empty()) {
        // Each record is id, length byte, then bytes; e.g. id 3 with length 0x85 queues a
        // five-byte interrupt report, while length 0x80 with no bytes queues an empty one.
        std::uint8_t id = in.byte(), n = in.byte();
        std::vector<std::uint8_t> b = in.bytes(n & 0x7F);
        if (n & 0x80) {
            if (b.empty())
                comm.interrupts.emplace_back(0);  // a time-out
            else
                comm.interrupts.emplace_back(std::move(b));
        } else {
            // Feature reports carry their id as the first byte; id 0xFF also supplies the text
            // written to variables.
            b.insert(b.begin(), id);
            if (id == 0xFF) value.assign(b.begin() + 1, b.end());
            comm.report(std::move(b));
        }
    }
    // fields() works on its own copy so whatever it consumes leaves the driver's script untouched.
    FakeComm alone = comm;
    fields(rdesc, alone);
    driver(comm, value);
    return 0;
}
