/*
 * Attaches the agent to the cloud by two routes that share one request builder and one
 * identity-file check. On the connection-string route, the string is decoded, its address is
 * checked against the transport policy, the request is refused when any identity file exists, the
 * enroll request is sent and the returned credentials are saved. record_enrollment then merges
 * only the cloud address into the configuration file, and a failure there becomes a caveat, not an
 * error. The service-start route, ensure_identity_blocking, loads an existing identity and enrolls
 * only when none exists and the settings carry a code. Connection-string failures are EnrollError
 * values whose user_message gives the text people read, while service-start failures are error
 * chains.
 */
#include "enroll/enroll.hpp"

#include <fmt/format.h>

#include <utility>

#include "ambrix_core/log.hpp"
#include "ambrix_ipc/connect.hpp"
#include "config/persist.hpp"

namespace ambrix_agent::enroll {

namespace log = ambrix_core::log;
namespace connect = ambrix_ipc::connect;
namespace json = ambrix_core::json;

namespace {

// The connection-string route logs under kTarget. ensure_identity_blocking logs under
// kShipperTarget, so its lines appear with the service's other start-up messages, and the tests
// check both targets.
constexpr std::string_view kTarget = "ambrix_agent::enroll";
constexpr std::string_view kShipperTarget = "ambrix_agent::shipper";
// Both routes log this same warning, so one search finds either refusal. kUnreadableText is both
// the IdentityUnreadable user text and the prefix of the service-start error.
constexpr std::string_view kUnreadableWarning =
    "enroll refused: an unreadable identity exists and will NOT be overwritten";
constexpr std::string_view kUnreadableText =
    "An identity already exists on this machine and cannot be read. It will not be overwritten.";

// The code is moved and the description fields are copied. With the test values, the body sent is
// {"enrollment_code":"CODE1","agent":{"hostname":"host-1","platform":2,"arch":1,"version":"0.4.3"}}.
model::EnrollRequest enroll_request(std::string code, const std::string& hostname,
                                    std::uint8_t platform, std::uint8_t arch,
                                    const std::string& version) {
    return model::EnrollRequest{std::move(code), {hostname, platform, arch, version}};
}

// Rejected drops the failure's detail because its user text is fixed. Unreachable keeps the detail
// as the host shown in "Cannot reach {}". Unexpected and any unlisted kind value both reach the
// final return, so the function returns on every path.
EnrollError from_failure(const client::EnrollFailure& f) {
    switch (f.kind) {
        case client::EnrollFailure::Kind::Rejected:
            return EnrollError::code_rejected();
        case client::EnrollFailure::Kind::Unreachable:
            return EnrollError::unreachable(f.detail);
        case client::EnrollFailure::Kind::Timeout:
            return EnrollError::timeout();
        case client::EnrollFailure::Kind::Unexpected:
            break;
    }
    return EnrollError::unexpected(f.detail);
}

}  // namespace

// ---------------------------------------------------------------- texts

EnrollError EnrollError::invalid_connection_code(std::string why) {
    // Each factory fills only the fields its kind's text reads and leaves the rest empty. Two
    // errors of the same kind built from equal arguments therefore compare equal under the
    // defaulted ==.
    return {Kind::InvalidConnectionCode, {}, {}, std::move(why)};
}
EnrollError EnrollError::already_attached(std::string host, std::string agent_id) {
    return {Kind::AlreadyAttached, std::move(host), std::move(agent_id), {}};
}
EnrollError EnrollError::identity_unreadable(std::string reason) {
    return {Kind::IdentityUnreadable, {}, {}, std::move(reason)};
}
EnrollError EnrollError::code_rejected() {
    return {Kind::CodeRejected, {}, {}, {}};
}
EnrollError EnrollError::unreachable(std::string host) {
    return {Kind::Unreachable, std::move(host), {}, {}};
}
EnrollError EnrollError::timeout() {
    return {Kind::Timeout, {}, {}, {}};
}
EnrollError EnrollError::unexpected(std::string text) {
    return {Kind::Unexpected, {}, {}, std::move(text)};
}
EnrollError EnrollError::credentials_not_saved(std::string error) {
    return {Kind::CredentialsNotSaved, {}, {}, std::move(error)};
}

// The detail is placed in the text for Unexpected, CredentialsNotSaved and a policy-refused
// InvalidConnectionCode. IdentityUnreadable never places its detail in the text, so the unreadable
// file's reason reaches the logs and not the user.
std::string EnrollError::user_message() const {
    switch (kind) {
        case Kind::InvalidConnectionCode:
            // Only the transport-policy refusal in request_enrollment_blocking sets a detail. A
            // string that fails to decode leaves the detail empty and gets the copy-again text
            // below.
            if (!detail.empty()) {
                return fmt::format(
                    "Invalid connection code: {}. Ask the portal for a code with an https:// "
                    "address.",
                    detail);
            }
            return "Invalid or incomplete connection code. Copy it again from the portal.";
        case Kind::AlreadyAttached:
            return fmt::format(
                "This agent is already attached to {} (agent {}). Use the portal to move it.", host,
                agent_id);
        case Kind::IdentityUnreadable:
            // The reason in detail is left out on purpose; the tests check that "secret reason"
            // never appears in this text.
            return std::string(kUnreadableText);
        case Kind::CodeRejected:
            return "Invalid code, already used, or expired. Generate a new one from the portal.";
        case Kind::Unreachable:
            return fmt::format("Cannot reach {}. Check the connection.", host);
        case Kind::Timeout:
            return "The server did not answer in time.";
        case Kind::Unexpected:
            return fmt::format("The server answered unexpectedly: {}.", detail);
        case Kind::CredentialsNotSaved:
            // CredentialsNotSaved shares the return below with any kind value not listed above.
            break;
    }
    return fmt::format(
        "Enrollment succeeded but the credentials were not saved: {}. A new code is needed.",
        detail);
}

// This is a success message: the identity is saved and the agent is attached. It only warns that
// the configuration file still holds the old address.
std::string EnrollCaveat::user_message() const {
    return fmt::format(
        "Enrollment succeeded: this agent is now attached to the cloud and running. The address, "
        "however, was not saved to {} ({}), so on the next service restart it would fall back to "
        "the previous address. Fix that file before restarting.",
        path, error);
}

// ---------------------------------------------------------------- steps

std::expected<void, EnrollError> refuse_if_already_attached(
    const std::filesystem::path& identity_path, std::string_view cloud_url) {
    // There are three outcomes. No file means enrollment may go on. A file that loads gives
    // AlreadyAttached. Anything else is unreadable and is also refused, so an existing file is
    // never replaced.
    identity::LoadOutcome outcome = Identity::load_outcome(identity_path);
    if (outcome.missing()) return {};
    if (const Identity* loaded = outcome.loaded()) {
        auto host = connect::host_of(cloud_url);
        return std::unexpected(
            EnrollError::already_attached(std::string(host ? *host : cloud_url), loaded->agent_id));
    }
    // This line is reached only when the file is neither missing nor loaded, which leaves the
    // Unreadable outcome.
    const std::string& reason = outcome.unreadable()->reason;
    log::warn(kTarget, kUnreadableWarning, {{"identity_path", identity_path}, {"reason", reason}});
    return std::unexpected(EnrollError::identity_unreadable(reason));
}

std::expected<Requested, EnrollError> request_enrollment_blocking(const EnrollContext& context,
                                                                  std::string_view blob,
                                                                  client::HttpTimings timings,
                                                                  const std::atomic<bool>* stop) {
    // The checks run in order: decode, transport policy, then the identity check, and only after
    // that the network. A bad string therefore sends no request and touches no file.
    auto decoded = connect::decode(blob);
    if (!decoded) return std::unexpected(EnrollError::invalid_connection_code());
    // The code, and later the client secret, must not cross a network in clear.
    if (auto allowed = client::check_transport_policy(decoded->url); !allowed) {
        return std::unexpected(EnrollError::invalid_connection_code(allowed.error()));
    }

    // Refusing before the request means no request is sent when an identity exists, so the
    // one-time code is never offered to the cloud in that case.
    if (auto refused = refuse_if_already_attached(context.identity_path, context.cloud_url);
        !refused) {
        return std::unexpected(std::move(refused.error()));
    }

    // The request goes to the address decoded from the connection string, not to
    // context.cloud_url. stop may be null when no caller needs to interrupt the request.
    client::CloudCalls calls(decoded->url, timings);
    auto answer = calls.enroll(enroll_request(decoded->code, context.hostname, context.platform,
                                              context.arch, context.agent_version),
                               stop);
    if (!answer) return std::unexpected(from_failure(answer.error()));

    // The credentials are built here but not written. Requested carries them so that the caller
    // can run save_identity separately, for example under its own lock. The caveat starts empty,
    // and only record_enrollment sets it.
    Identity id{answer->agent_id, answer->client_id, answer->client_secret};
    Enrolled done{decoded->url, decoded->host, id.agent_id, std::nullopt};
    return Requested{std::move(done), std::move(id)};
}

std::expected<void, EnrollError> save_identity(const EnrollContext& context,
                                               const Identity& identity) {
    // Identity::save commits without replacing an existing file. An identity that appears between
    // the earlier check and this save therefore makes the save fail, which gives
    // CredentialsNotSaved with the save error's message.
    if (auto saved = identity.save(context.identity_path); !saved) {
        return std::unexpected(EnrollError::credentials_not_saved(saved.error().message()));
    }
    return {};
}

std::expected<Enrolled, EnrollError> attach_from_blob_blocking(const EnrollContext& context,
                                                               std::string_view blob,
                                                               client::HttpTimings timings,
                                                               const std::atomic<bool>* stop) {
    // The two steps are chained with no lock between them; either step's error is moved out
    // unchanged.
    auto requested = request_enrollment_blocking(context, blob, timings, stop);
    if (!requested) return std::unexpected(std::move(requested.error()));
    if (auto saved = save_identity(context, requested->identity); !saved) {
        return std::unexpected(std::move(saved.error()));
    }
    return std::move(requested->done);
}

// done is changed in place, because a failed write is recorded as its caveat.
void record_enrollment(const EnrollContext& context, Enrolled& done) {
    // Only the address belongs to the enrollment: a source saved since the service started is
    // the file's, and stays.
    json::Object update;
    // The update holds the single key cloud_url. The test shows that keys already in the file,
    // such as log_level and source, keep their values.
    update.push_back({"cloud_url", json::Value(done.cloud_url)});
    // A failed write does not undo the enrollment, since the identity is already saved. The
    // failure is logged and its outermost message becomes the caveat the caller shows.
    if (auto persisted = config::persist_merge(context.config_path, update); !persisted) {
        log::warn(kTarget,
                  "enrolled, but the cloud URL was not persisted: a restart would use the "
                  "previous address",
                  {{"config_path", context.config_path}, {"error", persisted.error()}});
        done.caveat = EnrollCaveat{context.config_path.string(), persisted.error().message()};
    }
    // This line is logged whether or not the configuration write succeeded.
    log::info(kTarget, "enrolled from the local endpoint",
              {{"agent_id", done.agent_id}, {"host", done.host}});
}

std::expected<Enrolled, EnrollError> enroll_from_blob_blocking(const EnrollContext& context,
                                                               std::string_view blob,
                                                               client::HttpTimings timings,
                                                               const std::atomic<bool>* stop) {
    // The configuration file is written only after the identity has been saved. Any earlier
    // failure leaves both files untouched.
    auto done = attach_from_blob_blocking(context, blob, timings, stop);
    if (done) record_enrollment(context, *done);
    return done;
}

Result<Identity> ensure_identity_blocking(const Settings& settings, client::CloudCalls& calls,
                                          const std::atomic<bool>* stop) {
    // The order of checks differs from the connection-string route. An unreadable file is refused
    // first, a loaded identity is returned as success, and only then is a code required.
    identity::LoadOutcome outcome = Identity::load_outcome(settings.identity_path);
    if (const identity::Unreadable* unreadable = outcome.unreadable()) {
        log::warn(kShipperTarget, kUnreadableWarning,
                  {{"identity_path", settings.identity_path}, {"reason", unreadable->reason}});
        // Unlike user_message, this error includes the reason in parentheses, because it goes to
        // an error chain rather than to a person.
        return std::unexpected(Error(fmt::format("{} ({})", kUnreadableText, unreadable->reason)));
    }
    if (const Identity* loaded = outcome.loaded()) {
        log::info(kShipperTarget, "loaded existing identity from disk",
                  {{"agent_id", loaded->agent_id}});
        return *loaded;
    }
    // Without an identity or a code, nothing is sent and the service start fails with this
    // message.
    if (!settings.enroll_code) {
        return std::unexpected(Error("UPS_ENROLL_CODE required when no identity file exists"));
    }
    log::info(kShipperTarget, "no identity on disk \u2014 enrolling with cloud");
    // With no connection string on this route, the policy is checked against the address calls was
    // built with. A plain-HTTP address off this machine fails as "enroll: ... HTTPS is required".
    if (auto allowed = client::check_transport_policy(calls.base_url()); !allowed) {
        return std::unexpected(Error("enroll", {allowed.error()}));
    }
    auto answer =
        calls.enroll(enroll_request(*settings.enroll_code, settings.hostname, settings.platform,
                                    settings.arch, settings.agent_version),
                     stop);
    // The failure's text becomes the cause under the context "enroll". For example, an HTTP 422
    // answer gives "enroll: the server rejected the code".
    if (!answer) return std::unexpected(Error("enroll", {answer.error().to_string()}));
    Identity id{answer->agent_id, answer->client_id, answer->client_secret};
    // A failed save keeps its own chain and gains the context "save identity", e.g. "save
    // identity: creating identity directory ...".
    if (auto saved = id.save(settings.identity_path); !saved) {
        return std::unexpected(std::move(saved.error()).context("save identity"));
    }
    log::info(kShipperTarget, "enrolled and saved identity", {{"agent_id", id.agent_id}});
    return id;
}

}  // namespace ambrix_agent::enroll
