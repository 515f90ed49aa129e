/*
 * A loopback HTTP server that stands in for the agent's cloud in tests. Each request outside
 * /_control/ is first recorded in a log. It is then answered either from a queued Script for its
 * endpoint or by a built-in handler for token, enrollment, heartbeat, config, devices, commands,
 * acknowledgements or ingest. All state lives in Impl behind one mutex, which is shared by the
 * server's handler threads, the /_control/ HTTP API and the TestCloud methods that tests call
 * directly. Bearer tokens come from the token endpoint and gate every endpoint except token and
 * enroll. Queued commands are served until acknowledged, signed with an Ed25519 key when a seed is
 * given.
 */
#include "cloud/test_cloud.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "ambrix_core/crypto.hpp"
#include "ambrix_core/json/value.hpp"
#include "ambrix_core/rfc3339.hpp"
#include "ambrix_core/text.hpp"

namespace ambrix_test {

namespace json = ambrix_core::json;
namespace crypto = ambrix_core::crypto;
using Clock = std::chrono::steady_clock;

namespace {

// endpoint_name indexes this array by the enum's numeric value and endpoint_from_name casts an
// index back to the enum, so the order here and the order of Endpoint's values must agree.
constexpr std::string_view kEndpointNames[] = {
    "token", "enroll", "heartbeat", "config", "devices", "commands", "ack", "ingest", "other"};

// Returns -1 for anything but a hex digit in either case; percent_decode uses that to leave a
// malformed escape in the output as literal text.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX decoding; `plus_is_space` for form bodies.
std::string percent_decode(std::string_view in, bool plus_is_space) {
    // A '%' is decoded only when two more characters follow and both are hex digits, so "a%2Fb"
    // gives "a/b" while "%G1" or a trailing "%4" is copied unchanged. '+' becomes a space only
    // with plus_is_space, so ack() keeps a literal '+' in command ids.
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%' && i + 2 < in.size()) {
            int hi = hex_digit(in[i + 1]), lo = hex_digit(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += (plus_is_space && c == '+') ? ' ' : c;
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view body) {
    // Splits on '&', then at the first '=' of each part. A part without '=' gets an empty value,
    // "a&&b" yields an empty pair between the two, and a trailing '&' adds nothing. Duplicate keys
    // are all kept in order, so token() ends up with the last value of each key.
    std::vector<std::pair<std::string, std::string>> fields;
    while (!body.empty()) {
        std::size_t amp = body.find('&');
        std::string_view part = body.substr(0, amp);
        std::size_t eq = part.find('=');
        fields.emplace_back(percent_decode(part.substr(0, eq), true),
                            eq == std::string_view::npos
                                ? std::string()
                                : percent_decode(part.substr(eq + 1), true));
        if (amp == std::string_view::npos) break;
        body.remove_prefix(amp + 1);
    }
    return fields;
}

std::string random_hex(std::size_t bytes) {
    // Draws `bytes` random bytes and hex-encodes them, giving twice as many characters:
    // random_hex(16) is 32 characters long.
    std::vector<std::uint8_t> buf(bytes);
    crypto::random_bytes(buf);
    return crypto::hex_encode(buf);
}

std::string now_text() {
    // Reads wall-clock time for reply fields. Token expiry uses the steady Clock instead, so it is
    // not moved by wall-clock changes.
    return ambrix_core::rfc3339::format(std::chrono::system_clock::now());
}

const std::string* string_member(const json::Value& v, std::string_view key) {
    // Returns null both when the key is absent and when the member is not a string; every caller
    // treats the two cases alike.
    const json::Value* m = v.find(key);
    return m ? m->as_string() : nullptr;
}

// Shuts the server's socket of one connection, found by its two ports, so the
// client sees the connection close without an answer. The HTTP library does
// not hand its sockets to handlers.
void drop_connection(const httplib::Request& req) {
    // Walks this process's open descriptors. Where /proc/self/fd cannot be opened, the function
    // quietly does nothing.
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return;
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        // Skips entries that are not plain numbers, such as "." and "..", and skips the
        // directory's own descriptor, which the listing also contains.
        if (end == e->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        // Only connected sockets answer both calls. Files, pipes and the listening socket fail
        // getpeername and are skipped.
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
            ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
            continue;
        if (local.ss_family != AF_INET || peer.ss_family != AF_INET) continue;
        auto lp = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
        auto pp = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
        if (lp == req.local_port && pp == req.remote_port) {
            ::shutdown(static_cast<int>(fd), SHUT_RDWR);
            // At most one descriptor can match, so the walk stops at the first hit.
            break;
        }
    }
    ::closedir(dir);
}

// The keys the wire model has: of a batch, of an item, and of the payload of each event type.
const std::set<std::string_view> kBatchKeys = {"batch_id", "ts_device", "seq", "items"};
// One set covers every item kind: stray_key checks each item against this union whatever its kind.
const std::set<std::string_view> kItemKeys = {
    "kind",     "idempotency_key", "device_uid", "ts_device", "type",
    "severity", "payload",         "metrics",    "metric",    "value"};
// Maps an event type number to the payload keys it allows. Unlisted types return null, and
// unknown_key then reports any key at all, so such an event passes strict checking only with an
// empty or non-object payload.
const std::set<std::string_view>* event_payload_keys(std::uint64_t type) {
    static const std::set<std::string_view> status = {"from", "to"};
    static const std::set<std::string_view> shutdown = {"cause", "episode", "error", "ok",
                                                        "outcome"};
    static const std::set<std::string_view> local = {"command", "source", "ok", "error",
                                                     "abandoned"};
    static const std::set<std::string_view> denied = {"command", "source", "reason"};
    switch (type) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 9:
        case 10:
            return &status;
        case 11:
            return &shutdown;
        case 12:
            return &local;
        case 13:
            return &denied;
        default:
            return nullptr;
    }
}

// The first key of `v` (an object) that `allowed` lacks, or none.
std::optional<std::string> unknown_key(const json::Value& v,
                                       const std::set<std::string_view>* allowed) {
    // A value that is not an object has no keys to check, so arrays, strings and null always pass.
    const json::Object* members = v.as_object();
    if (members == nullptr) return std::nullopt;
    for (const json::Member& m : *members)
        if (allowed == nullptr || allowed->count(m.key) == 0) return m.key;
    return std::nullopt;
}

// Where a batch strays from the wire model ("items[3].payload.count"), or none.
std::optional<std::string> stray_key(const json::Value& batch) {
    // Checks run in this order, and the first stray key found wins: top-level keys, then each
    // item's keys, then the payload of kind-2 items. For example, a "count" key in the payload of
    // the fourth item, an event of type 1, gives "items[3].payload.count".
    if (auto k = unknown_key(batch, &kBatchKeys)) return *k;
    const json::Value* items = batch.find("items");
    // When called from ingest, items has already been checked to be an array, since ingest answers
    // bad_batch before calling this.
    if (items == nullptr || !items->is_array()) return std::nullopt;
    std::size_t i = 0;
    for (const json::Value& item : *items->as_array()) {
        const std::string at = "items[" + std::to_string(i++) + "]";
        if (auto k = unknown_key(item, &kItemKeys)) return at + "." + *k;
        const json::Value* kind = item.find("kind");
        const json::Value* payload = item.find("payload");
        // A missing or non-numeric kind reads as not 2, so that item's payload is not checked.
        if (kind == nullptr || kind->as_u64() != 2u || payload == nullptr) continue;
        const json::Value* type = item.find("type");
        // A missing or non-integer type counts as 0, which has no key set, so every payload key of
        // such an event is reported.
        const auto* allowed = event_payload_keys(type ? type->as_u64().value_or(0) : 0);
        if (auto k = unknown_key(*payload, allowed)) return at + ".payload." + *k;
    }
    return std::nullopt;
}

// One issued access token: the agent it stands for, its steady-clock expiry, and whether it has
// been revoked. Entries are never erased; they only become revoked or expire.
struct Token {
    std::string agent_id;
    Clock::time_point expiry;
    bool revoked = false;
};

}  // namespace

std::string_view endpoint_name(Endpoint e) {
    // Indexes without a bounds check, so `e` must be one of the enum's declared values.
    return kEndpointNames[static_cast<std::size_t>(e)];
}

std::optional<Endpoint> endpoint_from_name(std::string_view name) {
    // Linear, exact and case-sensitive match: "Heartbeat" gives none, and the control API then
    // answers "unknown endpoint".
    for (std::size_t i = 0; i < std::size(kEndpointNames); ++i) {
        if (kEndpointNames[i] == name) return static_cast<Endpoint>(i);
    }
    return std::nullopt;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // Compares names case-insensitively over ASCII and returns the first match when a header
    // repeats.
    for (const auto& [k, v] : headers) {
        if (ambrix_core::text::ascii_iequal(k, name)) return v;
    }
    return std::nullopt;
}

std::string TestCloud::canonical_bytes(const std::string& command_id, const std::string& agent_id,
                                       const std::string& device_uid, std::uint8_t type,
                                       const std::optional<std::string>& params_json,
                                       const std::string& not_after) {
    // Builds the exact bytes a command signature covers: a compact JSON object with keys in the
    // fixed order command_id, agent_id, device_uid, type, params, not_after. Strings pass through
    // the JSON writer, so they are quoted and escaped, and type is written as a bare number.
    // Because params is re-serialised after parsing, whitespace in params_json does not change the
    // bytes. Throws invalid_argument when params_json is not JSON.
    json::Value params;  // a missing key reads as null
    if (params_json) {
        auto parsed = json::parse(*params_json);
        if (!parsed) throw std::invalid_argument("params is not JSON: " + *params_json);
        params = std::move(*parsed);
    }
    auto q = [](const std::string& s) { return json::write_compact(json::Value(s)); };
    return "{\"command_id\":" + q(command_id) + ",\"agent_id\":" + q(agent_id) +
           ",\"device_uid\":" + q(device_uid) + ",\"type\":" + std::to_string(type) +
           ",\"params\":" + json::write_compact(params) + ",\"not_after\":" + q(not_after) + "}";
}

// Every field from `log` down is guarded by mtx. Handler threads take it in answer(), control()
// and handle(), and the TestCloud methods take it too. pk, sk and has_key are written only in the
// constructor, before the server thread starts, so public_key() reads them without the lock.
struct TestCloud::Impl {
    Options options;
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mtx;
    // Notified only by the destructor, after stopping is set. Scripted delays and stalled bodies
    // wait on it.
    std::condition_variable wake;
    mutable std::condition_variable logged;  // a request joined the log
    // Set once, under the lock, before wake is notified, so a waiter checking its predicate cannot
    // miss it.
    bool stopping = false;

    std::vector<RecordedRequest> log;
    // Per endpoint, a FIFO of scripted answers. The front one is used and popped, unless it has
    // repeat set; a repeating script stays at the front for every later request and hides the
    // scripts queued behind it.
    std::map<Endpoint, std::deque<Script>> scripts;
    std::set<std::string> codes;
    std::vector<Agent> agents;
    // Keyed by the whole access token string, including its "tok-" prefix.
    std::map<std::string, Token> tokens;
    CloudConfig cfg;
    std::deque<QueuedCommand> pending;
    std::vector<AckRecord> acks;
    // Per agent, the uids from its most recent PUT /v1/devices; each PUT replaces the set.
    // config() and ingest() reach it through operator[], which inserts an empty set for an agent
    // that never declared.
    std::map<std::string, std::set<std::string>> declared;
    // Counts how often each idempotency key was accepted, so a re-sent item shows up as a count
    // above one.
    std::map<std::string, std::uint32_t> ingested;
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    bool has_key = false;
    // Numbers enrolled agents from 1, as agent-1 and client-1; agents given in Options keep the
    // ids they came with.
    int next_agent = 1;

    explicit Impl(Options o) : options(std::move(o)) {
        // libsodium is initialised before anything derives keys from it. Enroll codes go into a
        // set, so duplicates collapse. A seed always derives the same keypair, so public_key() is
        // stable across runs that use the same seed.
        if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
        codes.insert(options.enroll_codes.begin(), options.enroll_codes.end());
        agents = options.agents;
        if (options.signing_seed) {
            crypto_sign_seed_keypair(pk.data(), sk.data(), options.signing_seed->data());
            has_key = true;
        }
    }

    // ------------------------------------------------------------ routing

    static Endpoint classify(std::string_view method, std::string_view path) {
        // Matches the method and the exact path, with the query already cut off by handle(). A
        // wrong method on a known path, such as GET /v1/heartbeat, is classified as other.
        if (method == "POST" && path == "/oauth/token") return Endpoint::token;
        if (method == "POST" && path == "/v1/enroll") return Endpoint::enroll;
        if (method == "POST" && path == "/v1/heartbeat") return Endpoint::heartbeat;
        if (method == "GET" && path == "/v1/config") return Endpoint::config;
        if (method == "PUT" && path == "/v1/devices") return Endpoint::devices;
        if (method == "GET" && path == "/v1/commands") return Endpoint::commands;
        if (method == "POST" && path == "/v1/ingest") return Endpoint::ingest;
        constexpr std::string_view prefix = "/v1/commands/", suffix = "/ack";
        // An ack path needs a non-empty id with no '/' in it: "/v1/commands//ack" is too short and
        // "/v1/commands/a/b/ack" is other. The id is still percent-encoded here; ack() decodes it.
        if (method == "POST" && path.size() > prefix.size() + suffix.size() &&
            path.starts_with(prefix) && path.ends_with(suffix)) {
            std::string_view id =
                path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
            if (id.find('/') == std::string_view::npos) return Endpoint::ack;
        }
        return Endpoint::other;
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        // Control requests skip recording and scripts entirely. Every other request is logged and
        // announced on `logged` before any script or answer runs, so wait_for_requests also sees
        // requests whose reply is delayed or dropped.
        std::string_view target = req.target;
        // Strips the query string for routing and for the stored path, while `target` keeps the
        // full text.
        std::string_view path = target.substr(0, target.find('?'));
        if (path.starts_with("/_control/")) {
            control(req, std::string(path), res);
            return;
        }
        RecordedRequest rec;
        rec.method = req.method;
        rec.target = req.target;
        rec.path = std::string(path);
        rec.endpoint = classify(req.method, path);
        for (const auto& [k, v] : req.headers) {
            // The HTTP library files the socket's addresses among the headers.
            if (k == "LOCAL_ADDR" || k == "LOCAL_PORT" || k == "REMOTE_ADDR" || k == "REMOTE_PORT")
                continue;
            rec.headers.emplace_back(k, v);
        }
        rec.body = req.body;
        rec.remote_port = req.remote_port;

        std::optional<Script> script;
        {
            std::lock_guard lk(mtx);
            log.push_back(rec);
            logged.notify_all();
            auto it = scripts.find(rec.endpoint);
            if (it != scripts.end() && !it->second.empty()) {
                script = it->second.front();
                if (!script->repeat) it->second.pop_front();
            }
        }
        if (script) {
            if (script->delay.count() > 0) {
                // wait_for releases the lock while sleeping. It returns early only once stopping
                // is set, so the destructor never sits out a long scripted delay.
                std::unique_lock lk(mtx);
                wake.wait_for(lk, script->delay, [this] { return stopping; });
            }
            // A drop takes precedence over any status, body or stall in the same script.
            if (script->drop) {
                drop_connection(req);
                return;
            }
            if (script->stall_body) {
                // Declares a 1024-byte body whose provider blocks until stopping. Returning false
                // then ends the response without writing a single body byte.
                res.status = script->status.value_or(200);
                res.set_content_provider(1024, "application/json",
                                         [this](std::size_t, std::size_t, httplib::DataSink&) {
                                             std::unique_lock lk(mtx);
                                             wake.wait(lk, [this] { return stopping; });
                                             return false;
                                         });
                return;
            }
            // A script with neither a status nor a body, for example one holding only a delay,
            // falls through to the normal answer once its delay has passed.
            if (script->status || script->body) {
                res.status = script->status.value_or(200);
                std::string body = script->body.value_or("");
                // Declares the full length but writes only the first `cut` bytes. For a 100-byte
                // body with truncate_at 40, the call at offset 0 writes 40 bytes and the call at
                // offset 40 returns false. A truncate_at at or beyond the body's size sends the
                // whole body unchanged.
                if (script->truncate_at && *script->truncate_at < body.size()) {
                    const std::size_t cut = *script->truncate_at;
                    res.set_content_provider(
                        body.size(), script->content_type,
                        [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                            if (offset < cut) sink.write(body.data() + offset, cut - offset);
                            return offset < cut;
                        });
                    return;
                }
                res.set_content(body, script->content_type);
                return;
            }
        }
        // No lock is held at this point; answer() takes it itself.
        answer(rec, res);
    }

    static void reply(httplib::Response& res, int status, const json::Value& body) {
        res.status = status;
        res.set_content(json::write_compact(body), "application/json");
    }
    static void error_reply(httplib::Response& res, int status, std::string_view error) {
        // Every error answer has the shape {"error": "<code>"} with the given status.
        json::Value body = json::Value::object();
        body.set("error", std::string(error));
        reply(res, status, body);
    }

    // The agent a bearer token belongs to; caller holds the lock.
    std::optional<std::string> authorised(const RecordedRequest& rec) {
        // The token must follow "Bearer " exactly, case and single space included; any other
        // scheme counts as no token at all.
        auto auth = rec.header("Authorization");
        constexpr std::string_view scheme = "Bearer ";
        if (!auth || !auth->starts_with(scheme)) return std::nullopt;
        auto it = tokens.find(auth->substr(scheme.size()));
        // The check is now >= expiry, so a token is already rejected at its expiry instant.
        if (it == tokens.end() || it->second.revoked || Clock::now() >= it->second.expiry)
            return std::nullopt;
        return it->second.agent_id;
    }

    void answer(const RecordedRequest& rec, httplib::Response& res) {
        // Holds the lock for the whole answer, so endpoint handlers run one at a time against
        // consistent state. token and enroll need no bearer token, and an unknown path answers 404
        // before any token check, even when the request is unauthenticated.
        std::lock_guard lk(mtx);
        switch (rec.endpoint) {
            case Endpoint::token:
                return token(rec, res);
            case Endpoint::enroll:
                return enroll(rec, res);
            case Endpoint::other:
                return error_reply(res, 404, "not_found");
            default:
                break;
        }
        auto agent = authorised(rec);
        if (!agent) return error_reply(res, 401, "invalid_token");
        switch (rec.endpoint) {
            case Endpoint::heartbeat: {
                // Only checks that the body parses as JSON and ignores its content.
                // commands_pending is true while any queued command awaits its ack, whichever
                // agent it names.
                if (!json::parse(rec.body)) return error_reply(res, 400, "bad_json");
                json::Value body = json::Value::object();
                body.set("server_time", now_text());
                body.set("commands_pending", !pending.empty());
                body.set("config_version", cfg.config_version);
                return reply(res, 200, body);
            }
            case Endpoint::config:
                return config(*agent, res);
            case Endpoint::devices:
                return devices(*agent, rec, res);
            case Endpoint::commands:
                return commands(*agent, res);
            case Endpoint::ack:
                return ack(*agent, rec, res);
            case Endpoint::ingest:
                return ingest(*agent, rec, res);
            default:
                return error_reply(res, 404, "not_found");
        }
    }

    // ------------------------------------------------------------ endpoints

    void token(const RecordedRequest& rec, httplib::Response& res) {
        std::string grant, id, secret;
        // An unsupported grant type gets 400 before the credentials are looked at. Credentials are
        // matched against every agent: those from Options, from enrollment and from add_agent
        // alike.
        for (const auto& [k, v] : parse_form(rec.body)) {
            if (k == "grant_type") grant = v;
            if (k == "client_id") id = v;
            if (k == "client_secret") secret = v;
        }
        if (grant != "client_credentials") return error_reply(res, 400, "unsupported_grant_type");
        auto agent = std::find_if(agents.begin(), agents.end(), [&](const Agent& a) {
            return a.client_id == id && a.client_secret == secret;
        });
        if (agent == agents.end()) return error_reply(res, 401, "invalid_client");
        std::string access = "tok-" + random_hex(16);
        // Server-side lifetimes of more than a century are treated as endless.
        auto ttl = std::min<std::uint64_t>(options.token_ttl_s, 100ull * 365 * 24 * 3600);
        // The cap keeps now() plus the TTL within the steady clock's range, while expires_in still
        // reports the uncapped value. A TTL of 0 gives expiry == now, so every later use of the
        // token is rejected with 401.
        tokens[access] = Token{agent->agent_id, Clock::now() + std::chrono::seconds(ttl)};
        json::Value body = json::Value::object();
        body.set("access_token", access);
        body.set("token_type", "Bearer");
        body.set("expires_in", options.token_ttl_s);
        reply(res, 200, body);
    }

    void enroll(const RecordedRequest& rec, httplib::Response& res) {
        auto parsed = json::parse(rec.body);
        if (!parsed || !parsed->is_object()) return error_reply(res, 400, "bad_json");
        const std::string* code = string_member(*parsed, "enrollment_code");
        // erase both checks and consumes the code, so each code enrolls once and a second use gets
        // 422. A missing or non-string code gets 422 as well.
        if (code == nullptr || codes.erase(*code) == 0)
            return error_reply(res, 422, "invalid_code");
        // next_agent advances only on a successful enrollment.
        int n = next_agent++;
        Agent agent{"agent-" + std::to_string(n), "client-" + std::to_string(n), random_hex(16)};
        agents.push_back(agent);
        json::Value body = json::Value::object();
        body.set("agent_id", agent.agent_id);
        body.set("client_id", agent.client_id);
        body.set("client_secret", agent.client_secret);
        // Points the agent back at this server's own port.
        body.set("token_url", "http://127.0.0.1:" + std::to_string(port) + "/oauth/token");
        body.set("config_version", cfg.config_version);
        reply(res, 200, body);
    }

    void config(const std::string& agent, httplib::Response& res) {
        // The device list is the union of the agent's declared uids and every disabled uid, in the
        // set's sorted order; only the disabled ones have enabled false. Declared {a, b} with
        // disabled {c} gives a and b enabled and c disabled.
        json::Value body = json::Value::object();
        body.set("config_version", cfg.config_version);
        body.set("heartbeat_interval_s", cfg.heartbeat_interval_s);
        body.set("grace_s", cfg.grace_s);
        // A sampling_json that fails to parse is sent as null.
        auto sampling = json::parse(cfg.sampling_json);
        body.set("sampling", sampling ? std::move(*sampling) : json::Value());
        json::Array devs;
        std::set<std::string> uids = declared[agent];
        uids.insert(cfg.disabled_devices.begin(), cfg.disabled_devices.end());
        for (const std::string& uid : uids) {
            json::Value d = json::Value::object();
            d.set("device_uid", uid);
            d.set("enabled", cfg.disabled_devices.count(uid) == 0);
            devs.push_back(std::move(d));
        }
        body.set("devices", json::Value(std::move(devs)));
        // branding is left out when unset and sent as null when it fails to parse.
        if (cfg.branding_json) {
            auto brand = json::parse(*cfg.branding_json);
            body.set("branding", brand ? std::move(*brand) : json::Value());
        }
        // The public key is sent only when a seed was given and the current config has
        // send_signing_key set.
        if (has_key && cfg.send_signing_key) body.set("command_signing_public_key", pubkey_b64());
        reply(res, 200, body);
    }

    void devices(const std::string& agent, const RecordedRequest& rec, httplib::Response& res) {
        // An entry without a string device_uid rejects the whole request before `declared` is
        // touched, so the previous set stays. Each uid maps to "dev-" plus the first 12 hex
        // characters of its SHA-256, which is the same across runs and agents. Duplicate uids
        // collapse.
        auto parsed = json::parse(rec.body);
        const json::Value* list = parsed ? parsed->find("devices") : nullptr;
        if (list == nullptr || !list->is_array()) return error_reply(res, 400, "bad_devices");
        std::set<std::string> uids;
        json::Value mapping = json::Value::object();
        for (const json::Value& d : *list->as_array()) {
            const std::string* uid = string_member(d, "device_uid");
            if (uid == nullptr) return error_reply(res, 400, "bad_devices");
            uids.insert(*uid);
            mapping.set(*uid, "dev-" + crypto::sha256_hex(*uid).substr(0, 12));
        }
        // Replaces the agent's set rather than merging into it.
        declared[agent] = std::move(uids);
        json::Value body = json::Value::object();
        body.set("mapping", std::move(mapping));
        reply(res, 200, body);
    }

    void commands(const std::string& agent, httplib::Response& res) {
        // Every pending command goes to every authorised agent, whatever its agent_id or device,
        // and is sent again on each poll until acknowledged. A missing issued_at or not_after is
        // filled in afresh on each poll, so an unset not_after moves ten minutes ahead of each
        // poll.
        json::Array list;
        for (const QueuedCommand& c : pending) {
            std::string issued = c.issued_at.value_or(now_text());
            std::string not_after = c.not_after.value_or(ambrix_core::rfc3339::format(
                std::chrono::system_clock::now() + std::chrono::minutes(10)));
            json::Value cmd = json::Value::object();
            cmd.set("command_id", c.command_id);
            cmd.set("device_uid", c.device_uid);
            cmd.set("type", c.type);
            if (c.params_json) {
                auto params = json::parse(*c.params_json);
                cmd.set("params", params ? std::move(*params) : json::Value());
            }
            cmd.set("not_after", not_after);
            cmd.set("issued_at", issued);
            std::string signature;
            // A preset signature is sent verbatim. Otherwise the command is signed with the
            // requesting agent's id unless agent_id overrides it, and with no key the signature is
            // an empty string.
            if (c.signature) {
                signature = *c.signature;
            } else if (has_key) {
                // Signs the same not_after text that is sent, so the signature matches the field
                // even when that text was just generated.
                std::string msg = canonical_bytes(c.command_id, c.agent_id.value_or(agent),
                                                  c.device_uid, c.type, c.params_json, not_after);
                std::array<std::uint8_t, crypto_sign_BYTES> sig{};
                crypto_sign_detached(sig.data(), nullptr,
                                     reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                     sk.data());
                signature = crypto::base64_encode(sig);
            }
            cmd.set("signature", signature);
            list.push_back(std::move(cmd));
        }
        json::Value body = json::Value::object();
        body.set("commands", json::Value(std::move(list)));
        reply(res, 200, body);
    }

    void ack(const std::string& agent, const RecordedRequest& rec, httplib::Response& res) {
        // The id lies between the prefix and the 4-character "/ack" suffix and is decoded without
        // mapping '+', so "/v1/commands/cmd%2D1/ack" gives "cmd-1". Any authorised agent may
        // acknowledge any command. An unknown or already acknowledged id gets 404. The body is
        // stored as sent and the reply has no body.
        constexpr std::size_t prefix = std::string_view("/v1/commands/").size();
        std::string id = percent_decode(
            std::string_view(rec.path).substr(prefix, rec.path.size() - prefix - 4), false);
        auto it = std::find_if(pending.begin(), pending.end(),
                               [&](const QueuedCommand& c) { return c.command_id == id; });
        if (it == pending.end()) return error_reply(res, 404, "unknown_command");
        // Erasing the command stops it being served on later polls and clears commands_pending
        // once none remain.
        pending.erase(it);
        acks.push_back(AckRecord{agent, id, rec.body});
        res.status = 200;
    }

    void ingest(const std::string& agent, const RecordedRequest& rec, httplib::Response& res) {
        // Checks run in this order: the batch's shape, then the strict key check, then each item
        // in turn. An item lacking a string key or uid makes the whole reply 400, but the items
        // before it have already been counted in `ingested`.
        auto parsed = json::parse(rec.body);
        const json::Value* items = parsed ? parsed->find("items") : nullptr;
        if (items == nullptr || !items->is_array()) return error_reply(res, 400, "bad_batch");
        if (options.strict_payloads) {
            if (auto stray = stray_key(*parsed)) {
                json::Value body = json::Value::object();
                body.set("error", "unknown_key");
                body.set("at", *stray);
                return reply(res, 400, body);
            }
        }
        json::Array results;
        // operator[] gives an agent that never declared an empty set, so with
        // reject_unknown_devices every one of its items gets status 3.
        const std::set<std::string>& known = declared[agent];
        for (const json::Value& item : *items->as_array()) {
            const std::string* key = string_member(item, "idempotency_key");
            const std::string* uid = string_member(item, "device_uid");
            if (key == nullptr || uid == nullptr) return error_reply(res, 400, "bad_item");
            json::Value r = json::Value::object();
            r.set("idempotency_key", *key);
            // Status 1 marks an accepted item and status 3 a rejected one; only accepted items are
            // counted in `ingested`.
            if (options.reject_unknown_devices && known.count(*uid) == 0) {
                r.set("status", 3u);
                r.set("reason", "unknown_device");
            } else {
                r.set("status", 1u);
                ++ingested[*key];
            }
            results.push_back(std::move(r));
        }
        json::Value body = json::Value::object();
        body.set("server_time", now_text());
        body.set("results", json::Value(std::move(results)));
        body.set("commands_pending", !pending.empty());
        body.set("config_version", cfg.config_version);
        reply(res, 200, body);
    }

    // Base64 of the public key; callers check has_key before sending it.
    std::string pubkey_b64() const { return crypto::base64_encode(pk); }

    // ------------------------------------------------------------ control API

    void control(const httplib::Request& req, const std::string& path, httplib::Response& res) {
        // An empty body counts as an empty object, so control calls without a body go through; a
        // body that is not JSON gets 400 with the parser's message. The lock is held from here to
        // the return of every control action.
        auto parsed = req.body.empty() ? json::Value::object() : json::parse(req.body);
        if (!parsed) return error_reply(res, 400, parsed.error().to_string());
        const json::Value& in = *parsed;
        auto opt_string = [&](std::string_view key) -> std::optional<std::string> {
            const std::string* s = string_member(in, key);
            return s ? std::optional<std::string>(*s) : std::nullopt;
        };
        std::unique_lock lk(mtx);
        if (req.method == "GET" && path == "/_control/requests") {
            json::Array list;
            for (const RecordedRequest& r : log) {
                json::Value v = json::Value::object();
                v.set("method", r.method);
                v.set("target", r.target);
                v.set("path", r.path);
                v.set("endpoint", std::string(endpoint_name(r.endpoint)));
                json::Array headers;
                for (const auto& [k, val] : r.headers)
                    headers.push_back(json::Value(json::Array{json::Value(k), json::Value(val)}));
                v.set("headers", json::Value(std::move(headers)));
                v.set("body", r.body);
                list.push_back(std::move(v));
            }
            return reply(res, 200, json::Value(std::move(list)));
        }
        if (req.method == "DELETE" && path == "/_control/requests") {
            log.clear();
            return reply(res, 200, json::Value::object());
        }
        if (req.method == "POST" && path == "/_control/script") {
            // An unknown endpoint name is rejected. Any other field that is missing, or not
            // readable as its expected type, keeps Script's default.
            auto name = opt_string("endpoint");
            auto ep = name ? endpoint_from_name(*name) : std::nullopt;
            if (!ep) return error_reply(res, 400, "unknown endpoint");
            Script s;
            if (const json::Value* v = in.find("status"); v && v->as_i64())
                s.status = static_cast<int>(*v->as_i64());
            s.body = opt_string("body");
            if (const json::Value* v = in.find("delay_ms"); v && v->as_u64())
                s.delay = std::chrono::milliseconds(*v->as_u64());
            if (const json::Value* v = in.find("drop")) s.drop = v->as_bool().value_or(false);
            if (const json::Value* v = in.find("stall_body"))
                s.stall_body = v->as_bool().value_or(false);
            if (const json::Value* v = in.find("repeat")) s.repeat = v->as_bool().value_or(false);
            if (auto ct = opt_string("content_type")) s.content_type = *ct;
            if (const json::Value* v = in.find("truncate_at"); v && v->as_u64())
                s.truncate_at = static_cast<std::size_t>(*v->as_u64());
            // Appends behind the scripts already queued for that endpoint, so scripts run in the
            // order they were posted.
            scripts[*ep].push_back(std::move(s));
            return reply(res, 200, json::Value::object());
        }
        if (req.method == "DELETE" && path == "/_control/scripts") {
            scripts.clear();
            return reply(res, 200, json::Value::object());
        }
        if (req.method == "POST" && path == "/_control/commands") {
            QueuedCommand c;
            // Without a command_id, one is made from 4 random bytes: "cmd-" plus 8 hex characters.
            c.command_id = opt_string("command_id").value_or("cmd-" + random_hex(4));
            c.device_uid = opt_string("device_uid").value_or("");
            if (const json::Value* v = in.find("type"); v && v->as_u64())
                c.type = static_cast<std::uint8_t>(*v->as_u64());
            // Any JSON value, null included, is stored and later sent as params. Leaving the key
            // out leaves params_json unset, and the command then has no params key.
            if (const json::Value* v = in.find("params")) c.params_json = json::write_compact(*v);
            c.not_after = opt_string("not_after");
            c.issued_at = opt_string("issued_at");
            c.agent_id = opt_string("agent_id");
            c.signature = opt_string("signature");
            pending.push_back(std::move(c));
            return reply(res, 200, json::Value::object());
        }
        if (req.method == "GET" && path == "/_control/acks") {
            json::Array list;
            for (const AckRecord& a : acks) {
                json::Value v = json::Value::object();
                v.set("agent_id", a.agent_id);
                v.set("command_id", a.command_id);
                v.set("body", a.body);
                list.push_back(std::move(v));
            }
            return reply(res, 200, json::Value(std::move(list)));
        }
        if (req.method == "PUT" && path == "/_control/config") {
            // Starts from a default CloudConfig, so a PUT replaces the whole config: any field
            // left out returns to its default rather than keeping its current value.
            CloudConfig c;
            if (const json::Value* v = in.find("config_version"); v && v->as_i64())
                c.config_version = *v->as_i64();
            if (const json::Value* v = in.find("heartbeat_interval_s"); v && v->as_u64())
                c.heartbeat_interval_s = static_cast<std::uint32_t>(*v->as_u64());
            if (const json::Value* v = in.find("grace_s"); v && v->as_u64())
                c.grace_s = static_cast<std::uint32_t>(*v->as_u64());
            if (const json::Value* v = in.find("sampling"))
                c.sampling_json = json::write_compact(*v);
            // Entries of disabled_devices that are not strings are skipped.
            if (const json::Value* v = in.find("disabled_devices"); v && v->as_array()) {
                for (const json::Value& d : *v->as_array())
                    if (d.as_string()) c.disabled_devices.insert(*d.as_string());
            }
            if (const json::Value* v = in.find("branding"))
                c.branding_json = json::write_compact(*v);
            // A send_signing_key that is not a boolean counts as true.
            if (const json::Value* v = in.find("send_signing_key"))
                c.send_signing_key = v->as_bool().value_or(true);
            cfg = std::move(c);
            return reply(res, 200, json::Value::object());
        }
        if (req.method == "POST" && path == "/_control/enroll_codes") {
            auto code = opt_string("code");
            if (!code) return error_reply(res, 400, "code required");
            codes.insert(*code);
            return reply(res, 200, json::Value::object());
        }
        if (req.method == "POST" && path == "/_control/revoke_tokens") {
            // Revokes only the tokens issued so far; the token endpoint keeps issuing new, valid
            // tokens afterwards.
            for (auto& [_, t] : tokens) t.revoked = true;
            return reply(res, 200, json::Value::object());
        }
        if (req.method == "GET" && path == "/_control/agents") {
            json::Array list;
            for (const Agent& a : agents) {
                json::Value v = json::Value::object();
                v.set("agent_id", a.agent_id);
                v.set("client_id", a.client_id);
                v.set("client_secret", a.client_secret);
                list.push_back(std::move(v));
            }
            return reply(res, 200, json::Value(std::move(list)));
        }
        // Any other control path or method gets 404.
        error_reply(res, 404, "unknown control");
    }
};

TestCloud::TestCloud(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
    // One handler serves every method and path, and handle() splits control traffic from cloud
    // traffic. The raw Impl pointer stays valid for the server's whole life, because Impl owns the
    // server and the destructor joins the server thread before Impl is freed.
    Impl* impl = impl_.get();
    auto handler = [impl](const httplib::Request& req, httplib::Response& res) {
        impl->handle(req, res);
    };
    impl->server.Get(".*", handler);
    impl->server.Post(".*", handler);
    impl->server.Put(".*", handler);
    impl->server.Delete(".*", handler);
    impl->server.Patch(".*", handler);
    // Idle keep-alive connections hold a worker until this passes, also at stop.
    impl->server.set_keep_alive_timeout(1);
    impl->server.set_keep_alive_max_count(1000);
    // Head and body go out as two writes; without this the body waits for a delayed ACK.
    impl->server.set_tcp_nodelay(true);
    // Lets the system pick a free port on loopback, so several test clouds can run side by side.
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
    if (impl->port <= 0) throw std::runtime_error("test cloud: cannot bind 127.0.0.1");
    impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
    // A stop() before the accept loop runs would be lost and the join hang.
    while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestCloud::~TestCloud() {
    {
        std::lock_guard lk(impl_->mtx);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t TestCloud::port() const {
    // The port came from a successful bind, so it fits in 16 bits.
    return static_cast<std::uint16_t>(impl_->port);
}

std::string TestCloud::base_url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void TestCloud::script(Endpoint endpoint, Script script) {
    // Feeds the same per-endpoint queue as POST /_control/script, so scripts from the two paths
    // run in the order they were added.
    std::lock_guard lk(impl_->mtx);
    impl_->scripts[endpoint].push_back(std::move(script));
}

void TestCloud::clear_scripts() {
    std::lock_guard lk(impl_->mtx);
    impl_->scripts.clear();
}

std::vector<RecordedRequest> TestCloud::requests() const {
    // Returns a copy taken under the lock, so it stays unchanged while new requests arrive.
    std::lock_guard lk(impl_->mtx);
    return impl_->log;
}

std::vector<RecordedRequest> TestCloud::requests_to(Endpoint endpoint) const {
    std::lock_guard lk(impl_->mtx);
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : impl_->log) {
        if (r.endpoint == endpoint) out.push_back(r);
    }
    return out;
}

void TestCloud::clear_requests() {
    std::lock_guard lk(impl_->mtx);
    impl_->log.clear();
}

std::vector<RecordedRequest> TestCloud::take_requests() {
    // Reads and empties the log under a single lock, so a request arriving meanwhile is neither
    // lost nor returned twice.
    std::lock_guard lk(impl_->mtx);
    return std::exchange(impl_->log, {});
}

std::size_t TestCloud::request_count(Endpoint endpoint) const {
    std::lock_guard lk(impl_->mtx);
    return static_cast<std::size_t>(
        std::count_if(impl_->log.begin(), impl_->log.end(),
                      [endpoint](const RecordedRequest& r) { return r.endpoint == endpoint; }));
}

bool TestCloud::wait_for_requests(Endpoint endpoint, std::size_t count,
                                  std::chrono::milliseconds limit) const {
    // Counts every logged request to the endpoint, including those from before the call, so clear
    // or take the log first to wait for new requests only. The predicate is checked once before
    // waiting, so a count already reached returns true at once. handle() notifies for each request
    // logged, and false means the limit ran out.
    std::unique_lock lk(impl_->mtx);
    return impl_->logged.wait_for(lk, limit, [&] {
        return static_cast<std::size_t>(std::count_if(impl_->log.begin(), impl_->log.end(),
                                                      [endpoint](const RecordedRequest& r) {
                                                          return r.endpoint == endpoint;
                                                      })) >= count;
    });
}

void TestCloud::add_enroll_code(std::string code) {
    // Added codes are single-use, just like those from Options.
    std::lock_guard lk(impl_->mtx);
    impl_->codes.insert(std::move(code));
}

void TestCloud::add_agent(Agent agent) {
    std::lock_guard lk(impl_->mtx);
    impl_->agents.push_back(std::move(agent));
}

std::vector<Agent> TestCloud::agents() const {
    std::lock_guard lk(impl_->mtx);
    return impl_->agents;
}

void TestCloud::set_token_ttl(std::uint64_t seconds) {
    // Only tokens issued after this call get the new TTL; tokens already issued keep their expiry.
    std::lock_guard lk(impl_->mtx);
    impl_->options.token_ttl_s = seconds;
}

void TestCloud::set_strict_payloads(bool strict) {
    // Read by the next ingest request, under the same lock.
    std::lock_guard lk(impl_->mtx);
    impl_->options.strict_payloads = strict;
}

void TestCloud::revoke_tokens() {
    std::lock_guard lk(impl_->mtx);
    for (auto& [_, t] : impl_->tokens) t.revoked = true;
}

void TestCloud::set_config(CloudConfig config) {
    // Replaces the whole config, as PUT /_control/config does.
    std::lock_guard lk(impl_->mtx);
    impl_->cfg = std::move(config);
}

CloudConfig TestCloud::config() const {
    std::lock_guard lk(impl_->mtx);
    return impl_->cfg;
}

void TestCloud::queue_command(QueuedCommand command) {
    // Unlike the control API, nothing is filled in here: the command_id and other fields are used
    // exactly as given.
    std::lock_guard lk(impl_->mtx);
    impl_->pending.push_back(std::move(command));
}

std::vector<AckRecord> TestCloud::acks() const {
    std::lock_guard lk(impl_->mtx);
    return impl_->acks;
}

std::map<std::string, std::uint32_t> TestCloud::ingested() const {
    std::lock_guard lk(impl_->mtx);
    return impl_->ingested;
}

std::set<std::string> TestCloud::declared_devices(const std::string& agent_id) const {
    // Returns an empty set for an agent that never declared, without inserting an entry as
    // config() and ingest() do.
    std::lock_guard lk(impl_->mtx);
    auto it = impl_->declared.find(agent_id);
    return it == impl_->declared.end() ? std::set<std::string>{} : it->second;
}

std::optional<std::string> TestCloud::public_key() const {
    // Reads without the lock, since the key never changes after construction.
    if (!impl_->has_key) return std::nullopt;
    return impl_->pubkey_b64();
}

}  // namespace ambrix_test
