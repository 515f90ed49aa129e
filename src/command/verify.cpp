/*
 * Builds the exact bytes a downlink command is signed over and checks a command against a
 * configured Ed25519 public key. verify runs a fixed sequence: key present, key decodes to a
 * 32-byte curve point, signature decodes to 64 bytes, signature holds over canonical_bytes, then
 * not_after parses and has not passed; it returns the first failure as a VerifyError.
 * signature_valid wraps libsodium's strict detached verification for raw bytes, and reason_text
 * gives each error a fixed message.
 */
#include "command/verify.hpp"

#include <sodium.h>

#include "ambrix_core/crypto.hpp"
#include "ambrix_core/rfc3339.hpp"
#include "ambrix_core/text.hpp"

namespace ambrix_agent::command::verify {

namespace crypto = ambrix_core::crypto;
namespace json = ambrix_core::json;
using ambrix_core::text::trim;

std::string_view reason_text(VerifyError e) {
    switch (e) {
        case VerifyError::NoPublicKey:
            return "no command signing public key configured";
        case VerifyError::BadPublicKey:
            return "malformed signing public key";
        case VerifyError::BadSignature:
            return "malformed signature";
        case VerifyError::SignatureMismatch:
            return "signature verification failed";
        case VerifyError::BadNotAfter:
            return "malformed not_after timestamp";
        case VerifyError::CommandExpired:
            return "command expired (past not_after)";
    }
    // Reached only for a value outside the listed enumerators, which is reported as a verification
    // failure.
    return "signature verification failed";
}

std::string canonical_bytes(const model::Command& command, std::string_view agent_id) {
    // Writes each string through the JSON writer, so quotes, backslashes and control characters
    // are escaped exactly as strings inside params.
    auto q = [](std::string_view s) { return json::write_compact(json::Value(s)); };
    std::string out;
    out.reserve(128);
    // Field names and order are fixed here, not by the writer, so signer and verifier must build
    // the same sequence; the caller's agent id binds a signature to one agent.
    out += "{\"command_id\":";
    out += q(command.command_id);
    out += ",\"agent_id\":";
    out += q(agent_id);
    out += ",\"device_uid\":";
    out += q(command.device_uid);
    out += ",\"type\":";
    out += std::to_string(command.type);
    out += ",\"params\":";
    // params are written from the parsed value, so spacing and member order in the received JSON
    // do not affect the signed bytes.
    out += json::write_compact(command.params);
    out += ",\"not_after\":";
    // not_after goes in untrimmed, exactly as received.
    out += q(command.not_after);
    out += '}';
    return out;
}

namespace {

// Decompresses the point only: small-order and mixed-order points pass here
// and are refused by the strict verification.
bool is_curve_point(const crypto::Bytes& key) {
    unsigned char sum[crypto_core_ed25519_BYTES];
    // crypto_core_ed25519_add fails when an input does not decode to a point; sum is thrown away,
    // so the call serves only as that decoding check.
    return crypto_core_ed25519_add(sum, key.data(), key.data()) == 0;
}

}  // namespace

bool signature_valid(std::span<const std::uint8_t> public_key, std::string_view message,
                     std::span<const std::uint8_t> signature) {
    // Wrong lengths return false before libsodium reads either buffer.
    if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES)
        return false;
    if (!crypto::init()) return false;
    // libsodium's verification is strict: S must be canonical, and small-order
    // R points and keys are refused.
    return crypto_sign_verify_detached(signature.data(),
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), public_key.data()) == 0;
}

std::expected<void, VerifyError> verify(const model::Command& command, std::string_view agent_id,
                                        const std::optional<std::string>& public_key,
                                        std::chrono::system_clock::time_point now) {
    if (!public_key) return std::unexpected(VerifyError::NoPublicKey);
    // A failed library init is reported as BadPublicKey.
    if (!crypto::init()) return std::unexpected(VerifyError::BadPublicKey);

    auto key = crypto::base64_decode(trim(*public_key));
    if (!key || key->size() != crypto_sign_PUBLICKEYBYTES || !is_curve_point(*key))
        return std::unexpected(VerifyError::BadPublicKey);

    auto sig = crypto::base64_decode(trim(command.signature));
    if (!sig || sig->size() != crypto_sign_BYTES) return std::unexpected(VerifyError::BadSignature);

    // Checked before not_after, so an expired command with a bad signature gives
    // SignatureMismatch, and the timestamp is parsed only once the bytes are known to be signed.
    if (!signature_valid(*key, canonical_bytes(command, agent_id), *sig))
        return std::unexpected(VerifyError::SignatureMismatch);

    auto not_after = ambrix_core::rfc3339::parse(trim(command.not_after));
    if (!not_after) return std::unexpected(VerifyError::BadNotAfter);
    // Strictly before now: a now equal to not_after still passes.
    if (*not_after < now) return std::unexpected(VerifyError::CommandExpired);
    return {};
}

}  // namespace ambrix_agent::command::verify
