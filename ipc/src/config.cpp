#include "ambrix_ipc/config.hpp"

#include <string>

#include "ambrix_core/crypto.hpp"

namespace ambrix_ipc::config {

namespace crypto = ambrix_core::crypto;

namespace {

// Vendor and model, those present, joined by a space; "a device" when that
// leaves nothing.
std::string device_description(const SnmpProbeResult& r) {
    // Joins only the parts that are present; vendor "X" with no model gives "X", and both absent
    // gives "a device".
    std::string out;
    bool first = true;
    for (const auto* part : {&r.vendor, &r.model}) {
        if (!part->has_value()) continue;
        if (!first) out += ' ';
        out += **part;
        first = false;
    }
    if (out.empty()) return "a device";
    return out;
}

}  // namespace

// Builds the user-facing line for each probe outcome; host and port are used only in the
// NoResponse and Unresolved texts, and the empty return covers a value outside the enum.
std::string SnmpProbeResult::user_message(std::string_view host, std::uint16_t port) const {
    switch (outcome) {
        case ProbeOutcome::Reachable: {
            std::string out = "Answers: " + device_description(*this);
            // For example, vendor X, model Y and sysname "core" give "Answers: X Y (core).".
            if (sysname) out += " (" + *sysname + ")";
            return out + ".";
        }
        case ProbeOutcome::NoResponse:
            return std::string(host) + ":" + std::to_string(port) +
                   " does not answer. Check the address, the port and the firewall; a wrong "
                   "community also leaves an SNMPv2c agent silent.";
        case ProbeOutcome::AuthRefused:
            return "The device answers but refuses the credentials.";
        case ProbeOutcome::NotAUps:
            return "It answers, but exposes no UPS data.";
        case ProbeOutcome::Unresolved:
            return "Host name cannot be resolved: " + std::string(host) + ".";
        case ProbeOutcome::VersionUnsupported:
            return "This agent does not query SNMPv3 yet: the target can be saved, but it will "
                   "not be read.";
    }
    return "";
}

// The first 8 bytes of the SHA-256 digest, hex-encoded into 16 characters.
std::string fingerprint(std::string_view bytes) {
    const auto digest = crypto::sha256(bytes);
    return crypto::hex_encode(crypto::ByteView(digest.data(), 8));
}

}  // namespace ambrix_ipc::config
