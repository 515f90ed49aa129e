#pragma once

// The USB source: one UPS on the local USB bus, read through the driver on a
// thread of its own, "usb-reader", which owns the driver and serves requests
// from a queue one at a time. UsbSource and every UsbExecutor made from it
// send on that queue; the thread ends, closing the driver, once all of them
// are gone and the queue is drained.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrix_driver/usb_reader.hpp"
#include "command/executor.hpp"
#include "source/source.hpp"

namespace ambrix_agent::source::usb {

namespace detail {
struct Link;
}

class UsbSource final : public Source {
  public:
    // Starts the reader thread. A process that cannot start it stops with
    // "failed to spawn usb-reader worker thread". `on_end` runs on that thread
    // as it ends, after the driver is closed.
    static std::shared_ptr<UsbSource> create(std::function<void()> on_end = {});

    boost::asio::awaitable<std::vector<model::DeviceDecl>> devices() const override;
    boost::asio::awaitable<std::optional<Snapshot>> snapshot(std::string device_uid) const override;
    // A new UsbExecutor on every call, also when no UPS is present.
    std::unique_ptr<command::CommandExecutor> command_executor() const override;

    explicit UsbSource(std::shared_ptr<detail::Link> link);
    ~UsbSource() override;

  private:
    std::shared_ptr<detail::Link> link_;
};

// True once a reader thread stuck in a transfer was left running as its source went: the
// process must then end with _exit, not run its exit handlers under that thread.
bool reader_abandoned();

class UsbExecutor final : public command::CommandExecutor {
  public:
    explicit UsbExecutor(std::shared_ptr<detail::Link> link);
    ~UsbExecutor() override;

    boost::asio::awaitable<std::vector<std::string>> supported_instcmds() override;
    // Cancelled before the reader has begun the command, execute (and set_var) ends with
    // operation_aborted and the command never reaches the UPS; once begun, it is carried out and
    // its result returned all the same.
    boost::asio::awaitable<std::expected<void, std::string>> execute(std::string name) override;
    boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> set_var(
        std::string name, std::string value) override;

  private:
    std::shared_ptr<detail::Link> link_;
};

// ---------------------------------------------------------------- the pieces,
// exposed for tests

using usb_reader::ReaderDevice;
using usb_reader::ReaderStatus;
using usb_reader::ReaderVar;

// The scan entry that is probably a UPS: the first with a vendor id of a
// known UPS maker, else the first with a product string.
std::optional<std::size_t> choose_candidate(const std::vector<ReaderDevice>& scan);

// Whether a serial number can name the device: at least 3 bytes trimmed, not
// a placeholder word, not one character repeated, some letter or digit.
bool serial_usable(std::string_view serial);

// The declaration of one scan entry: uid from the serial number
// ("usb:serial:{}", method 1) or from the ids and the path ("usb:{}:{}",
// method 2); capabilities and metric capabilities absent.
model::DeviceDecl decl_from_device(const ReaderDevice& device);

// Driver status bits to Snapshot bits.
std::uint32_t remap_status(std::uint32_t driver_flags);

// A runtime in seconds, rounded half away from zero, saturated to 0 and
// 4294967295; NaN is 0.
std::uint32_t runtime_seconds(double seconds);

// The snapshot of one poll, with the variables (other than the ten already
// in its fields) as extras when `vars` is given.
Snapshot snapshot_from(const ReaderStatus& status, const std::vector<ReaderVar>* vars);

}  // namespace ambrix_agent::source::usb
