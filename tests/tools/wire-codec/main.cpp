// wire-codec: reads one JSON text (or connection string) per line on stdin
// and prints one line per input.
//
//   wire-codec decode TYPE      compact re-encoding, or "error: " and the reader's message
//   wire-codec debug TYPE       debug text, or "error: " and the reader's message
//   wire-codec fingerprint      configuration fingerprint of each line's text
//   wire-codec connect-encode   URL<TAB>CODE -> connection string
//   wire-codec connect-decode   connection string -> URL<TAB>CODE, or "error: " and the kind
//
// Exit status 0 even when lines fail; 2 for an unknown mode or TYPE.

#include <array>
#include <iostream>
#include <span>
#include <string>
#include <string_view>

#include "ambrix_core/json/json.hpp"
#include "ambrix_ipc/brand.hpp"
#include "ambrix_ipc/config.hpp"
#include "ambrix_ipc/connect.hpp"
#include "ambrix_ipc/message.hpp"
#include "ambrix_ipc/payload.hpp"
#include "ambrix_ipc/shutdown.hpp"
#include "config/config.hpp"
#include "shutdown/decision.hpp"

namespace {

namespace json = ambrix_core::json;
namespace config = ambrix_ipc::config;
namespace connect = ambrix_ipc::connect;

using LineFn = std::string (*)(std::string_view line);

struct TypeEntry {
    std::string_view name;
    LineFn decode;
    LineFn debug;
};

// The configuration file's records report reader errors with their position;
// wire lines report the bare message.
template <bool kPositioned>
std::string reader_error(const json::Error& e) {
    return "error: " + (kPositioned ? e.to_string() : e.message);
}

template <class T, bool kPositioned>
std::string decode_line(std::string_view line) {
    auto value = json::decode<T>(line);
    if (!value) return reader_error<kPositioned>(value.error());
    auto text = json::encode(*value);
    if (!text) return "error: " + text.error().message;
    return *text;
}

template <class T, bool kPositioned>
std::string debug_line(std::string_view line) {
    auto value = json::decode<T>(line);
    if (!value) return reader_error<kPositioned>(value.error());
    return json::debug(*value);
}

template <class T>
constexpr TypeEntry config_type(std::string_view name) {
    return {name, &decode_line<T, true>, &debug_line<T, true>};
}

// A type read and written by the JSON layer's own rules. A type with rules
// of its own (defaults filled in, positions in errors) gets a TypeEntry with
// its own functions instead.
template <class T>
constexpr TypeEntry wire_type(std::string_view name) {
    return {name, &decode_line<T, false>, &debug_line<T, false>};
}

// One line per type. Types of the agent library join the same way, with
// ambrix_agent added to the tool's link libraries.
constexpr std::array kTypes = {
    wire_type<ambrix_ipc::message::ClientMessage>("ClientMessage"),
    wire_type<ambrix_ipc::message::ServerMessage>("ServerMessage"),
    wire_type<ambrix_ipc::message::Request>("Request"),
    wire_type<ambrix_ipc::message::Response>("Response"),
    wire_type<ambrix_ipc::payload::DeviceState>("DeviceState"),
    wire_type<ambrix_ipc::payload::DeviceView>("DeviceView"),
    wire_type<ambrix_ipc::payload::ServiceStatus>("ServiceStatus"),
    wire_type<ambrix_ipc::payload::SnapshotPayload>("SnapshotPayload"),
    wire_type<ambrix_ipc::payload::Push>("Push"),
    wire_type<config::ConfigView>("ConfigView"),
    wire_type<config::SnmpProbeResult>("SnmpProbeResult"),
    wire_type<config::ConfigPatch>("ConfigPatch"),
    wire_type<config::SecretPatch>("SecretPatch"),
    wire_type<config::SnmpTargetPatch>("SnmpTargetPatch"),
    wire_type<ambrix_ipc::shutdown::ShutdownNotice>("ShutdownNotice"),
    wire_type<ambrix_ipc::shutdown::ShutdownStatus>("ShutdownStatus"),
    wire_type<ambrix_ipc::branding::Brand>("Brand"),
    config_type<ambrix_agent::config::AgentConfig>("AgentConfig"),
    config_type<ambrix_agent::config::SnmpTarget>("SnmpTarget"),
    config_type<ambrix_agent::config::ShutdownSettings>("ShutdownSettings"),
};

const TypeEntry* find_type(std::string_view name) {
    for (const auto& entry : kTypes) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

std::string_view kind_name(connect::DecodeError e) {
    switch (e) {
        case connect::DecodeError::TooLong:
            return "TooLong";
        case connect::DecodeError::BadPrefix:
            return "BadPrefix";
        case connect::DecodeError::TooShort:
            return "TooShort";
        case connect::DecodeError::BadChar:
            return "BadChar";
        case connect::DecodeError::TrailingBits:
            return "TrailingBits";
        case connect::DecodeError::BadCheck:
            return "BadCheck";
        case connect::DecodeError::BadJson:
            return "BadJson";
        case connect::DecodeError::BadHost:
            return "BadHost";
        case connect::DecodeError::BadCode:
            return "BadCode";
    }
    return "Unknown";
}

std::string fingerprint_line(std::string_view line) {
    return config::fingerprint(line);
}

std::string connect_encode_line(std::string_view line) {
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) return "error: expected URL<TAB>CODE";
    return connect::encode(line.substr(0, tab), line.substr(tab + 1));
}

std::string connect_decode_line(std::string_view line) {
    auto decoded = connect::decode(line);
    if (!decoded) return "error: " + std::string(kind_name(decoded.error()));
    return decoded->url + "\t" + decoded->code;
}

int usage() {
    std::cerr << "usage: wire-codec decode TYPE | debug TYPE | fingerprint | connect-encode | "
                 "connect-decode\nTYPE:";
    for (const auto& entry : kTypes) std::cerr << ' ' << entry.name;
    std::cerr << '\n';
    return 2;
}

int run(LineFn fn) {
    std::string line;
    while (std::getline(std::cin, line)) std::cout << fn(line) << '\n';
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::span<char*> args(argv, static_cast<std::size_t>(argc));
    if (args.size() < 2) return usage();
    const std::string_view mode = args[1];
    if (mode == "decode" || mode == "debug") {
        if (args.size() != 3) return usage();
        const TypeEntry* type = find_type(args[2]);
        if (type == nullptr) return usage();
        return run(mode == "decode" ? type->decode : type->debug);
    }
    if (args.size() != 2) return usage();
    if (mode == "fingerprint") return run(&fingerprint_line);
    if (mode == "connect-encode") return run(&connect_encode_line);
    if (mode == "connect-decode") return run(&connect_decode_line);
    return usage();
}
