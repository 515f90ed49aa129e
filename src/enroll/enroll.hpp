#pragma once

// Enrollment: attaching the agent to the cloud once. A one-time code and a
// description of the agent go to POST /v1/enroll; the credentials that come
// back are saved in the identity file, which is never overwritten.
//
// Two roads:
//   enroll_from_blob   a connection string, as the local endpoint receives it;
//                      failures are EnrollError values with a user text.
//   ensure_identity    the service's start step: loads the identity, or
//                      enrolls with the code of the settings; failures
//                      are error chains.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client/cloud_client.hpp"
#include "enroll/context.hpp"

namespace ambrix_agent::enroll {

using ambrix_core::Error;
using ambrix_core::Result;
using identity::Identity;

// Why an enrollment failed; user_message() is what people read.
struct EnrollError {
    enum class Kind : std::uint8_t {
        InvalidConnectionCode,
        AlreadyAttached,
        IdentityUnreadable,
        CodeRejected,
        Unreachable,
        Timeout,
        Unexpected,
        CredentialsNotSaved,
    };
    Kind kind = Kind::Unexpected;
    std::string host{};      // AlreadyAttached, Unreachable
    std::string agent_id{};  // AlreadyAttached
    // IdentityUnreadable: the reason (for logs only); Unexpected: the
    // description; CredentialsNotSaved: the save error; InvalidConnectionCode:
    // why a code that decodes is still refused (its address), else empty.
    std::string detail{};

    static EnrollError invalid_connection_code(std::string why = {});
    static EnrollError already_attached(std::string host, std::string agent_id);
    static EnrollError identity_unreadable(std::string reason);
    static EnrollError code_rejected();
    static EnrollError unreachable(std::string host);
    static EnrollError timeout();
    static EnrollError unexpected(std::string text);
    static EnrollError credentials_not_saved(std::string error);

    std::string user_message() const;

    friend bool operator==(const EnrollError&, const EnrollError&) = default;
};

// A successful enrollment whose cloud address could not be written to the
// configuration file.
struct EnrollCaveat {
    std::string path{};   // the configuration file
    std::string error{};  // the write error's outermost message

    std::string user_message() const;

    friend bool operator==(const EnrollCaveat&, const EnrollCaveat&) = default;
};

struct Enrolled {
    std::string cloud_url{};  // decoded from the connection string
    std::string host{};       // its host (and port)
    std::string agent_id{};
    std::optional<EnrollCaveat> caveat{};

    friend bool operator==(const Enrolled&, const Enrolled&) = default;
};

// Refuses when an identity file exists: AlreadyAttached (host of `cloud_url`
// and the stored agent id) when it loads, IdentityUnreadable (with a warning
// logged) when it does not. Nothing is written.
std::expected<void, EnrollError> refuse_if_already_attached(
    const std::filesystem::path& identity_path, std::string_view cloud_url);

// The whole enrollment from a connection string: decode, refuse over an
// existing identity, enroll, save the identity, merge the cloud address into
// the configuration file (a failure there is a caveat, not a failure). Only https:// addresses, or
// http:// ones of this machine's loopback, are used.
client::Task<std::expected<Enrolled, EnrollError>> enroll_from_blob(
    EnrollContext context, std::string blob, boost::asio::thread_pool& blocking_pool,
    client::HttpTimings timings = {});

// The same, blocking the calling thread; `stop` ends a request in flight.
// It is attach_from_blob_blocking followed by record_enrollment.
std::expected<Enrolled, EnrollError> enroll_from_blob_blocking(
    const EnrollContext& context, std::string_view blob, client::HttpTimings timings = {},
    const std::atomic<bool>* stop = nullptr);

// The steps up to the saved identity: decode, refuse over an existing
// identity, enroll, save. The configuration file is not touched.
std::expected<Enrolled, EnrollError> attach_from_blob_blocking(
    const EnrollContext& context, std::string_view blob, client::HttpTimings timings = {},
    const std::atomic<bool>* stop = nullptr);

// attach_from_blob_blocking in two steps, so that a caller can hold a lock
// around the save alone: the request (decode, refuse over an existing identity,
// enroll; nothing is written), then the save of the identity it returned.
struct Requested {
    Enrolled done;
    Identity identity;
};
std::expected<Requested, EnrollError> request_enrollment_blocking(
    const EnrollContext& context, std::string_view blob, client::HttpTimings timings = {},
    const std::atomic<bool>* stop = nullptr);
std::expected<void, EnrollError> save_identity(const EnrollContext& context,
                                               const Identity& identity);

// The last step: merges the cloud address, and nothing else, into the
// configuration file as it is now (a failure is logged and kept as the caveat
// of `done`), then logs the enrollment. A caller that serialises
// configuration writes holds its lock around this step.
void record_enrollment(const EnrollContext& context, Enrolled& done);

// The enrollment step of the service's start: the identity at the settings'
// identity path, or, when there is none and the settings carry a code, a new
// one obtained through `client` and saved there. Log target
// "ambrix_agent::shipper".
client::Task<Result<Identity>> ensure_identity(client::CloudClient& client, Settings settings);

// The same, blocking.
Result<Identity> ensure_identity_blocking(const Settings& settings, client::CloudCalls& calls,
                                          const std::atomic<bool>* stop = nullptr);

}  // namespace ambrix_agent::enroll
