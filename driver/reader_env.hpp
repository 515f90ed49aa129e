#pragma once
// The hooks tests use to build the flat interface over their own transport,
// clock and subdrivers.

#include <functional>
#include <memory>
#include <span>

#include "ambrix_driver/reader.hpp"
#include "common.hpp"

namespace ambrix_driver {

// What the interface builds its driver from. Production uses libusb, the
// system clock and the built-in subdrivers; tests substitute their own.

class CommDriver;
class UsbBackend;
struct subdriver_t;

struct ReaderEnvironment {
    std::function<std::unique_ptr<CommDriver>()> make_comm;
    Clock* clock = nullptr;
    std::span<const subdriver_t* const> subdrivers;
    DriverTimings timings;
};

// Replaces the environment and puts the interface back to fresh (closing what is
// open). For tests only: in production the interface is fresh exactly once.
void reader_reset_for_testing(ReaderEnvironment env);

// The driver behind the interface while an open attempt or an open handle holds
// one (tests only).
class HidUps;
HidUps* reader_driver_for_testing();

// reader_scan over a given USB backend.
int reader_scan_with(UsbBackend& backend, reader_device** out, std::size_t* count);
// Fills `out` as reader_scan would for the device at this bus number and
// address; code 2 when there is none.
int reader_locate_with(UsbBackend& backend, unsigned bus, unsigned address, reader_device* out);

}  // namespace ambrix_driver
