#pragma once

// A loopback stand-in for the cloud API, for tests. It listens on 127.0.0.1 at
// a port chosen when it starts, answers every endpoint of the API like a small
// cloud (enrollment codes, client credentials, bearer tokens, configuration,
// device declarations, signed downlink commands, ingest), records every
// request it receives, and can be scripted per endpoint (status, body, delay,
// dropped connection).
//
// In-process:
//   ambrix_test::TestCloud cloud({.enroll_codes = {"CODE1"}});
//   cloud.script(Endpoint::heartbeat, {.status = 500});
//   ... point a client at cloud.base_url() ...
//   auto seen = cloud.requests_to(Endpoint::heartbeat);
//
// Out of process, the ambrix-test-cloud program prints its port on its first
// line and offers the same controls under /_control/ (see the program).

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ambrix_test {

enum class Endpoint : std::uint8_t {
    token,      // POST /oauth/token
    enroll,     // POST /v1/enroll
    heartbeat,  // POST /v1/heartbeat
    config,     // GET /v1/config
    devices,    // PUT /v1/devices
    commands,   // GET /v1/commands
    ack,        // POST /v1/commands/{id}/ack
    ingest,     // POST /v1/ingest
    other,      // anything else: answered 404
};

// "token", "enroll", ... as used by the control API.
std::string_view endpoint_name(Endpoint e);
std::optional<Endpoint> endpoint_from_name(std::string_view name);

struct RecordedRequest {
    std::string method{};
    std::string target{};  // as sent: path (still percent-encoded) and query
    std::string path{};    // the target without its query
    Endpoint endpoint = Endpoint::other;
    std::vector<std::pair<std::string, std::string>> headers{};  // ordered by name, any case
    std::string body{};
    int remote_port = 0;  // the client's side of the connection

    // The first value of a header (name compared without case), or none.
    std::optional<std::string> header(std::string_view name) const;
};

// One scripted answer. With neither `status` nor `body` set the cloud answers
// normally (after the delay); with either, it answers exactly that (status
// 200 and an empty body by default) and changes no state.
struct Script {
    std::optional<int> status{};
    std::optional<std::string> body{};
    std::chrono::milliseconds delay{0};  // before answering; cut short when the cloud stops
    bool drop = false;                   // close the connection instead of answering
    bool stall_body = false;             // send the head, then no body until the cloud stops
    bool repeat = false;                 // stays in place instead of being used once
    std::string content_type = "application/json";  // of a scripted answer
    // Of a scripted answer: announce the whole body but send only this many bytes, then close.
    std::optional<std::size_t> truncate_at{};
};

// A downlink command waiting for an agent. It is signed when fetched, for the
// agent that fetches it unless `agent_id` says otherwise.
struct QueuedCommand {
    std::string command_id{};
    std::string device_uid{};
    std::uint8_t type = 1;
    std::optional<std::string> params_json{};  // none leaves the key out
    std::optional<std::string> not_after{};    // default: ten minutes after the fetch
    std::optional<std::string> issued_at{};    // default: the time of the fetch
    std::optional<std::string> agent_id{};     // the agent id that is signed
    std::optional<std::string> signature{};    // sent in place of a real signature
};

// What GET /v1/config answers.
struct CloudConfig {
    std::int64_t config_version = 1;
    std::uint32_t heartbeat_interval_s = 30;
    std::uint32_t grace_s = 90;
    std::string sampling_json = "null";
    std::set<std::string> disabled_devices{};    // listed with enabled false
    std::optional<std::string> branding_json{};  // none leaves the key out
    bool send_signing_key = true;                // when the cloud has a key
};

struct Agent {
    std::string agent_id{};
    std::string client_id{};
    std::string client_secret{};
};

struct AckRecord {
    std::string agent_id{};
    std::string command_id{};  // decoded from the path
    std::string body{};
};

class TestCloud {
  public:
    struct Options {
        std::vector<std::string> enroll_codes{};  // each accepted once
        std::vector<Agent> agents{};              // already enrolled
        std::uint64_t token_ttl_s = 3600;         // expires_in of new tokens
        // Ed25519 seed that signs downlink commands; none sends no signature.
        std::optional<std::array<std::uint8_t, 32>> signing_seed{};
        bool reject_unknown_devices = false;  // ingest answers 3 "unknown_device"
        // Ingest as a cloud that validates payloads: a batch, item or event payload holding a
        // key the wire model lacks is answered 400 as a whole, and nothing of it is taken.
        bool strict_payloads = false;
    };

    explicit TestCloud(Options options);
    TestCloud() : TestCloud(Options{}) {}
    ~TestCloud();
    TestCloud(const TestCloud&) = delete;
    TestCloud& operator=(const TestCloud&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:{port}"
    std::string base_url() const;

    void script(Endpoint endpoint, Script script);
    void clear_scripts();

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(Endpoint endpoint) const;
    void clear_requests();
    // The requests recorded so far, forgotten in the same step (long runs keep the log small).
    std::vector<RecordedRequest> take_requests();
    // How many of the recorded requests went to `endpoint` (cheap enough to poll).
    std::size_t request_count(Endpoint endpoint) const;
    // Waits until at least `count` recorded requests went to `endpoint`; false after `limit`.
    bool wait_for_requests(Endpoint endpoint, std::size_t count,
                           std::chrono::milliseconds limit) const;

    void add_enroll_code(std::string code);
    void add_agent(Agent agent);
    std::vector<Agent> agents() const;
    void set_token_ttl(std::uint64_t seconds);
    void set_strict_payloads(bool strict);
    // Every token issued so far is refused from now on.
    void revoke_tokens();
    void set_config(CloudConfig config);
    CloudConfig config() const;
    void queue_command(QueuedCommand command);
    std::vector<AckRecord> acks() const;
    // How often each idempotency key reached the cloud in an accepted ingest item (an idempotent
    // cloud counts each key once: the size of this map).
    std::map<std::string, std::uint32_t> ingested() const;
    // The device uids the last PUT /v1/devices of an agent declared.
    std::set<std::string> declared_devices(const std::string& agent_id) const;

    // Base64 (standard, padded) of the signing public key, if there is a key.
    std::optional<std::string> public_key() const;

    // The bytes the cloud signs for a command: compact JSON of command_id,
    // agent_id, device_uid, type, params (re-written, keys sorted) and
    // not_after, in that order.
    static std::string canonical_bytes(const std::string& command_id, const std::string& agent_id,
                                       const std::string& device_uid, std::uint8_t type,
                                       const std::optional<std::string>& params_json,
                                       const std::string& not_after);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ambrix_test
