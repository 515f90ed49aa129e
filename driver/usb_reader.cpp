/*
 * Wraps the C reader interface in a C++ UsbReader whose methods return std::expected values. Each
 * call passes the held handle to the matching reader_* function and turns any code other than
 * READER_OK into a ReaderError through from_code. On success, the C structures are copied into
 * owned strings, optionals and vectors. Each list the C side hands out is released with its
 * reader_free_* call on both the success path and the allocation-failure path, so results never
 * point into reader memory.
 */
#include "ambrix_driver/usb_reader.hpp"

#include <new>

#include "ambrix_core/text.hpp"
#include "ambrix_driver/reader.hpp"

namespace ambrix_agent::usb_reader {

using namespace ambrix_driver;

// Maps each known C result code to its Kind and keeps the raw code. Codes outside the list become
// Unknown but still carry their value.
ReaderError ReaderError::from_code(int code) {
    switch (code) {
        case READER_NOT_FOUND:
            return {Kind::NotFound, code};
        case READER_NOT_OPEN:
            return {Kind::OpenFailed, code};
        case READER_IO:
            return {Kind::Io, code};
        case READER_PARSE:
            return {Kind::Parse, code};
        case READER_BAD_ARG:
            return {Kind::BadArgument, code};
        case READER_ALREADY_OPEN:
            return {Kind::AlreadyOpen, code};
        case READER_STALE:
            return {Kind::Stale, code};
        default:
            return {Kind::Unknown, code};
    }
}

// Goes through from_code so an error built from a Kind carries the same numeric code as one
// received from the C side.
ReaderError ReaderError::of(Kind kind) {
    switch (kind) {
        case Kind::NotFound:
            return from_code(READER_NOT_FOUND);
        case Kind::OpenFailed:
            return from_code(READER_NOT_OPEN);
        case Kind::Io:
            return from_code(READER_IO);
        case Kind::Parse:
            return from_code(READER_PARSE);
        case Kind::BadArgument:
            return from_code(READER_BAD_ARG);
        case Kind::AlreadyOpen:
            return from_code(READER_ALREADY_OPEN);
        case Kind::Stale:
            return from_code(READER_STALE);
        case Kind::Unknown:
            break;
    }
    // Unknown has no C code of its own, so it is given 0.
    return {Kind::Unknown, 0};
}

std::string_view ReaderError::text() const {
    switch (kind_) {
        case Kind::NotFound:
            return "no matching HID UPS found";
        case Kind::OpenFailed:
            return "device present but could not be opened";
        case Kind::Io:
            return "I/O error talking to the device";
        case Kind::Parse:
            return "HID parse error";
        case Kind::BadArgument:
            return "bad argument";
        case Kind::AlreadyOpen:
            return "reader already open / re-open forbidden in-process";
        case Kind::Stale:
            return "stale data (comm lost); values are last-known";
        case Kind::Unknown:
            break;
    }
    return "unknown reader error";
}

std::ostream& operator<<(std::ostream& os, const ReaderError& e) {
    return os << e.text();
}

namespace {

std::string to_string(const char* text) {
    return ambrix_core::text::utf8_lossy(text);
}

// Checked before passing text as a C string, since an embedded NUL would silently cut the name or
// value short at that point.
bool has_nul(std::string_view s) {
    return s.find('\0') != std::string_view::npos;
}

}  // namespace

// Reads a fixed-width char field up to the first NUL or the width, whichever comes first. An
// 8-byte field filled with "ABCDEFGH" and no terminator gives all 8 characters and never reads
// past the field.
std::string field_to_string(const char* field, std::size_t width) {
    std::size_t n = 0;
    while (n < width && field[n] != '\0') ++n;
    return ambrix_core::text::utf8_lossy(std::string_view(field, n));
}

std::expected<UsbReader, ReaderError> UsbReader::open(std::optional<std::string_view> port) {
    std::string text;
    if (port) {
        if (has_nul(*port)) return std::unexpected(ReaderError::of(ReaderError::Kind::BadArgument));
        text = *port;
    }
    int code = READER_OK;
    // A missing port is passed as a null pointer, leaving the device choice to reader_open.
    reader_handle* h = reader_open(port ? text.c_str() : nullptr, &code);
    if (h) return UsbReader(h);
    // A null handle with the code still READER_OK is reported as OpenFailed, so a failure is never
    // returned without a kind.
    if (code == READER_OK) return std::unexpected(ReaderError::of(ReaderError::Kind::OpenFailed));
    return std::unexpected(ReaderError::from_code(code));
}

std::expected<ReaderStatus, ReaderError> UsbReader::poll() {
    reader_status st{};
    int code = reader_poll(handle_, &st);
    if (code != READER_OK) return std::unexpected(ReaderError::from_code(code));
    ReaderStatus out;
    out.status_flags = st.status_flags;
    out.status_valid = st.status_valid != 0;
    // This order must follow the index order of the C values and valid arrays. Entries whose valid
    // flag is clear stay nullopt instead of taking a stale or zero number.
    std::optional<double>* fields[READER_VALUES] = {
        &out.load_pct,        &out.battery_charge,   &out.battery_runtime_s,
        &out.input_voltage,   &out.output_voltage,   &out.battery_voltage,
        &out.input_frequency, &out.output_frequency, &out.temperature,
    };
    for (std::size_t i = 0; i < READER_VALUES; ++i)
        if (st.valid[i]) *fields[i] = st.values[i];
    return out;
}

std::expected<std::vector<ReaderVar>, ReaderError> UsbReader::list_vars() {
    reader_var* list = nullptr;
    std::size_t count = 0;
    int code = reader_enumerate_vars(handle_, &list, &count);
    if (code != READER_OK) return std::unexpected(ReaderError::from_code(code));
    std::vector<ReaderVar> out;
    try {
        out.reserve(count);
        // A null list is treated as empty even when count is nonzero.
        for (std::size_t i = 0; list && i < count; ++i)
            out.push_back({field_to_string(list[i].name, sizeof list[i].name),
                           field_to_string(list[i].value, sizeof list[i].value), list[i].rw != 0,
                           list[i].numeric != 0});
    } catch (const std::bad_alloc&) {
        // The C list is freed before returning the error so it is not lost when a copy throws.
        reader_free_vars(list, count);
        return std::unexpected(ReaderError::of(ReaderError::Kind::BadArgument));
    }
    reader_free_vars(list, count);
    return out;
}

std::expected<std::vector<std::string>, ReaderError> UsbReader::list_instcmds() {
    char** list = nullptr;
    std::size_t count = 0;
    int code = reader_list_instcmds(handle_, &list, &count);
    if (code != READER_OK) return std::unexpected(ReaderError::from_code(code));
    std::vector<std::string> out;
    try {
        // Null entries in the command list are skipped rather than copied.
        for (std::size_t i = 0; list && i < count; ++i)
            if (list[i]) out.push_back(to_string(list[i]));
    } catch (const std::bad_alloc&) {
        reader_free_instcmds(list, count);
        return std::unexpected(ReaderError::of(ReaderError::Kind::BadArgument));
    }
    reader_free_instcmds(list, count);
    return out;
}

std::expected<void, ReaderError> UsbReader::set_var(std::string_view name, std::string_view value) {
    if (has_nul(name) || has_nul(value))
        return std::unexpected(ReaderError::of(ReaderError::Kind::BadArgument));
    std::string n(name), v(value);
    int code = reader_setvar(handle_, n.c_str(), v.c_str());
    if (code != READER_OK) return std::unexpected(ReaderError::from_code(code));
    return {};
}

namespace {

// Every field is read with its declared width, so unterminated C fields are handled the same way
// in device() and scan().
ReaderDevice to_device(const reader_device& d) {
    return {field_to_string(d.vendor_id, sizeof d.vendor_id),
            field_to_string(d.product_id, sizeof d.product_id),
            field_to_string(d.path, sizeof d.path),
            field_to_string(d.serial, sizeof d.serial),
            field_to_string(d.manufacturer, sizeof d.manufacturer),
            field_to_string(d.product, sizeof d.product)};
}

}  // namespace

std::expected<ReaderDevice, ReaderError> UsbReader::device() const {
    reader_device d{};
    int code = reader_device_info(handle_, &d);
    if (code != READER_OK) return std::unexpected(ReaderError::from_code(code));
    try {
        return to_device(d);
    } catch (const std::bad_alloc&) {
        return std::unexpected(ReaderError::of(ReaderError::Kind::BadArgument));
    }
}

// Enumerates devices without an open handle. The scan list is freed with reader_free_scan, which,
// unlike the other free calls, takes no count.
std::expected<std::vector<ReaderDevice>, ReaderError> scan() {
    reader_device* list = nullptr;
    std::size_t count = 0;
    int code = reader_scan(&list, &count);
    if (code != READER_OK) return std::unexpected(ReaderError::from_code(code));
    std::vector<ReaderDevice> out;
    try {
        for (std::size_t i = 0; list && i < count; ++i) out.push_back(to_device(list[i]));
    } catch (const std::bad_alloc&) {
        reader_free_scan(list);
        return std::unexpected(ReaderError::of(ReaderError::Kind::BadArgument));
    }
    reader_free_scan(list);
    return out;
}

}  // namespace ambrix_agent::usb_reader
