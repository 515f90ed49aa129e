#pragma once

// The signature check of downlink commands: the canonical bytes the cloud
// signs and their strict Ed25519 verification, then the expiry.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/model.hpp"

namespace ambrix_agent::command::verify {

enum class VerifyError {
    NoPublicKey,
    BadPublicKey,
    BadSignature,
    SignatureMismatch,
    BadNotAfter,
    CommandExpired,
};

// The rejection reason: "no command signing public key configured", ...
std::string_view reason_text(VerifyError e);

// Compact JSON of command_id, agent_id (the caller's, not the command's),
// device_uid, type, params (re-written from their parsed form, keys sorted)
// and not_after (as received), in that order.
std::string canonical_bytes(const model::Command& command, std::string_view agent_id);

// Strict RFC 8032 verification of one detached signature: a non-canonical
// S, small-order keys and small-order R points are refused.
bool signature_valid(std::span<const std::uint8_t> public_key, std::string_view message,
                     std::span<const std::uint8_t> signature);

// Checks, in order: a key is given; it is base64 of 32 bytes encoding a
// curve point; the signature is base64 of 64 bytes; strict Ed25519 over the
// canonical bytes; not_after is RFC 3339 and not earlier than `now`.
std::expected<void, VerifyError> verify(const model::Command& command, std::string_view agent_id,
                                        const std::optional<std::string>& public_key,
                                        std::chrono::system_clock::time_point now);

}  // namespace ambrix_agent::command::verify
