#pragma once
// Typed wrapper over the flat reader interface: owned records, and errors as
// values with fixed display texts.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace ambrix_driver {
struct reader_handle;
}

namespace ambrix_agent::usb_reader {

class ReaderError {
  public:
    enum class Kind { NotFound, OpenFailed, Io, Parse, BadArgument, AlreadyOpen, Stale, Unknown };

    // The variant of a flat result code other than success.
    static ReaderError from_code(int code);
    static ReaderError of(Kind kind);

    Kind kind() const { return kind_; }
    int code() const { return code_; }  // the raw code (kept for Unknown)
    std::string_view text() const;
    bool operator==(const ReaderError& o) const {
        return kind_ == o.kind_ && (kind_ != Kind::Unknown || code_ == o.code_);
    }

  private:
    ReaderError(Kind kind, int code) : kind_(kind), code_(code) {}
    Kind kind_;
    int code_;
};

std::ostream& operator<<(std::ostream& os, const ReaderError& e);

struct ReaderStatus {
    std::uint32_t status_flags = 0;
    bool status_valid = false;
    std::optional<double> load_pct;
    std::optional<double> battery_charge;
    std::optional<double> battery_runtime_s;
    std::optional<double> input_voltage;
    std::optional<double> output_voltage;
    std::optional<double> battery_voltage;
    std::optional<double> input_frequency;
    std::optional<double> output_frequency;
    std::optional<double> temperature;
};

struct ReaderVar {
    std::string name;
    std::string value;
    bool rw = false;
    bool numeric = false;
};

struct ReaderDevice {
    std::string vendor_id;
    std::string product_id;
    std::string path;
    std::string serial;
    std::string manufacturer;
    std::string product;
};

// A fixed-width character field as text: its bytes up to the first NUL (or all
// of them), with invalid UTF-8 replaced by U+FFFD.
std::string field_to_string(const char* field, std::size_t width);

class UsbReader {
  public:
    // port: none, empty or "auto" for no filter; "vvvv:pppp" for USB ids; any
    // other text for a serial number.
    static std::expected<UsbReader, ReaderError> open(std::optional<std::string_view> port);

    std::expected<ReaderStatus, ReaderError> poll();
    std::expected<std::vector<ReaderVar>, ReaderError> list_vars();
    std::expected<std::vector<std::string>, ReaderError> list_instcmds();
    std::expected<void, ReaderError> set_var(std::string_view name, std::string_view value);
    // The USB device the driver is connected to, as `scan` would list it.
    std::expected<ReaderDevice, ReaderError> device() const;

    // The flat handle; closing it (reader_close) is the holder's business.
    ambrix_driver::reader_handle* handle() const { return handle_; }

  private:
    explicit UsbReader(ambrix_driver::reader_handle* h) : handle_(h) {}
    ambrix_driver::reader_handle* handle_;
};

std::expected<std::vector<ReaderDevice>, ReaderError> scan();

}  // namespace ambrix_agent::usb_reader
