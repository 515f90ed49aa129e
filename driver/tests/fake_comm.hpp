/*
 * Stands in for the USB communication layer. Tests fill devices, feature, strings and interrupts
 * with the answers they want, and the overridden CommDriver methods serve them while counting
 * calls and recording lengths and writes. FakeClock gives a settable time that sleeping never
 * advances. Each Handle ties back to its FakeComm only to count closes, so the FakeComm must
 * outlive every handle it gives out.
 */
#pragma once
// A scripted communication driver: devices on a pretend bus, feature reports,
// strings and interrupt reports served from plain containers.

#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "common.hpp"
#include "usb_transport.hpp"

namespace ambrix_driver::test {

class FakeClock : public Clock {
  public:
    std::time_t now() override { return t; }
    // Sleeping only adds to slept_ms; t moves only when a test sets it.
    void sleep_ms(int ms) override { slept_ms += ms; }
    std::time_t t = 1000;
    long slept_ms = 0;
};

class FakeComm : public CommDriver {
  public:
    struct Device {
        USBDevice info;
        std::vector<std::uint8_t> rdesc;
    };

    class Handle : public DeviceHandle {
      public:
        explicit Handle(FakeComm& c) : comm(c) {}
        // The count happens on destruction, so resetting or dropping the handle is what registers
        // a close.
        ~Handle() override {
            ++comm.closes;
            if (comm.external_closes) ++*comm.external_closes;
        }
        FakeComm& comm;
    };

    const char* name() const override { return "fake"; }
    const char* version() const override { return "0"; }

    // Devices are tried in order, and each must pass every matcher in the chain. A match result of
    // 0 or -2 rejects the device, while -1 ends the run through fatal_exit. With no callback, the
    // first device that passes the chain is opened and 1 is returned. With a callback, a device is
    // kept only if the callback answers above zero, and the result is then its report descriptor
    // size. dev is left holding the last device tried, even when -1 is returned.
    int open(std::unique_ptr<DeviceHandle>& out, USBDevice& dev, UsbMatcher* chain,
             const OpenCallback* callback) override {
        out.reset();
        ++opens;
        if (unplugged) return -1;
        for (auto& d : devices) {
            dev = d.info;
            bool ok = true;
            for (UsbMatcher* m = chain; m && ok; m = m->next) {
                int r = m->match(dev);
                if (r == -1) fatal_exit(1, "matcher");
                ok = r != 0 && r != -2;
            }
            if (!ok) continue;
            auto h = std::make_unique<Handle>(*this);
            if (!callback) {
                out = std::move(h);
                return 1;
            }
            if ((*callback)(*h, dev, d.rdesc) > 0) {
                out = std::move(h);
                return static_cast<int>(d.rdesc.size());
            }
        }
        return -1;
    }

    int get_report(DeviceHandle* h, std::uint8_t id, std::uint8_t* buf, std::size_t len) override {
        // The call and its length are recorded before any check, so failed and handle-less reads
        // are counted too.
        ++get_reports;
        requested_lengths.push_back(len);
        if (!h) return 0;
        // A scripted failure takes precedence over unplugged, so fail_reads can fail one report
        // while the rest of the bus answers.
        if (auto f = fail_reads.find(id); f != fail_reads.end()) return f->second;
        if (unplugged) return -4;
        auto it = feature.find(id);
        if (it == feature.end()) return 0;
        // The stored bytes include the id byte. A short buffer gets a truncated copy, and an
        // unknown id answers 0.
        std::size_t n = std::min(len, it->second.size());
        std::memcpy(buf, it->second.data(), n);
        return static_cast<int>(n);
    }

    int set_report(DeviceHandle* h, std::uint8_t id, const std::uint8_t* buf,
                   std::size_t len) override {
        if (!h) return 0;
        if (unplugged || fail_writes) return -1;
        sets.push_back({id, std::vector<std::uint8_t>(buf, buf + len)});
        return static_cast<int>(len);
    }

    int get_string(DeviceHandle* h, int index, char* buf, std::size_t len) override {
        if (!h) return -1;
        auto it = strings.find(index);
        if (it == strings.end() || len == 0) return 0;
        // Room is left for the terminating NUL: with len 4, an eight-character text yields three
        // characters and returns 3.
        std::size_t n = std::min(len - 1, it->second.size());
        std::memcpy(buf, it->second.data(), n);
        buf[n] = '\0';
        return static_cast<int>(n);
    }

    int get_interrupt(DeviceHandle* h, std::uint8_t* buf, std::size_t len, int) override {
        ++interrupt_reads;
        if (!h) return -1;
        if (interrupts.empty()) return 0;  // time-out
        auto next = interrupts.front();
        interrupts.pop_front();
        // An int entry is a scripted transfer result and is returned as is.
        if (auto* code = std::get_if<int>(&next)) return *code;
        auto& bytes = std::get<std::vector<std::uint8_t>>(next);
        std::size_t n = std::min(len, bytes.size());
        std::memcpy(buf, bytes.data(), n);
        return static_cast<int>(n);
    }

    // Sets a feature report (id byte first).
    void report(std::vector<std::uint8_t> bytes) { feature[bytes.at(0)] = std::move(bytes); }

    std::vector<Device> devices;
    std::map<std::uint8_t, std::vector<std::uint8_t>> feature;
    std::map<std::uint8_t, int> fail_reads;
    std::map<int, std::string> strings;
    std::deque<std::variant<int, std::vector<std::uint8_t>>> interrupts;
    std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> sets;
    std::vector<std::size_t> requested_lengths;
    bool unplugged = false;
    bool fail_writes = false;
    int opens = 0;
    int closes = 0;
    int* external_closes = nullptr;  // also counts closes, for a test that outlives this object
    int get_reports = 0;
    int interrupt_reads = 0;
};

}  // namespace ambrix_driver::test
