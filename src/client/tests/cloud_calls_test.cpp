/*
 * Tests the blocking cloud calls against an in-process test cloud reached over loopback. They
 * cover token caching and renewal against a fixture clock, the method, target, headers and body of
 * each endpoint, and how error statuses, undecodable bodies, transport failures, stop flags and
 * oversized answers are reported. They also check how enrollment failures are classified, and the
 * free helpers of the HTTP layer directly. Each test builds a CloudCalls through make(), which
 * hands it the fixture's `timings` and a lambda reading `clock`, so a test moves token expiry by
 * adding to `clock` and must change `timings` before calling make(). The test cloud records every
 * request it receives, and the tests inspect that log afterwards for counts, targets, headers and
 * the client's remote port.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "client/cloud_calls.hpp"
#include "client/tests/loopback.hpp"
#include "cloud/test_cloud.hpp"

namespace ambrix_agent::client {
namespace {

using ambrix_test::Endpoint;
using ambrix_test::Script;
using ambrix_test::TestCloud;
using loopback::Listener;
using loopback::RefusingPort;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

namespace json = ambrix_core::json;

// The one agent the fixture's cloud is created with, so token requests made with it succeed.
const Identity kIdentity{"agent-1", "client-1", "s3cret"};

// One fixed heartbeat body, reused so a recorded body can be compared with model::encode_body of
// the same value.
model::HeartbeatRequest heartbeat_request() {
    return {4, "2025-03-01T12:00:05Z", {"host-1", "0.4.3", 2, std::nullopt}};
}

// The chain of an error as one line.
std::string chain(const Error& e) {
    return e.to_string();
}

// Each test gets a fresh test cloud whose only agent is kIdentity's and whose tokens last 120 s;
// every request count below relies on starting from that empty log.
class CloudCallsTest : public ::testing::Test {
  protected:
    TestCloud cloud{
        TestCloud::Options{.agents = {{"agent-1", "client-1", "s3cret"}}, .token_ttl_s = 120}};
    // The client reads this member through the lambda given in make(), so a test moves time by
    // adding to it; the start is far from the clock's epoch.
    std::chrono::steady_clock::time_point clock{std::chrono::hours(1000)};
    // Generous, so a loaded sanitizer run never times out a request meant to succeed;
    // the time-out cases set their own.
    HttpTimings timings{};

    // The lambda captures `this`, so a CloudCalls built here must not outlive the fixture.
    CloudCalls make(std::string base) {
        return CloudCalls(std::move(base), timings, [this] { return clock; });
    }
    CloudCalls make() { return make(cloud.base_url()); }

    std::size_t token_requests() const { return cloud.requests_to(Endpoint::token).size(); }
};

// Trace: the token is fetched at t=0 with a 120 s lifetime, giving a usable window of 90 s; at
// t=89 s it is reused, at t=90 s it is renewed, so two token requests serve three heartbeats.
TEST_F(CloudCallsTest, TokenIsReusedUntilThirtySecondsBeforeItsStatedEnd) {
    auto calls = make();
    ASSERT_TRUE(calls.heartbeat(kIdentity, heartbeat_request()));
    // One second short of the renewal point.
    clock += 89s;
    ASSERT_TRUE(calls.heartbeat(kIdentity, heartbeat_request()));
    EXPECT_EQ(token_requests(), 1u);
    clock += 1s;  // 120 s lifetime - 30 s margin
    ASSERT_TRUE(calls.heartbeat(kIdentity, heartbeat_request()));
    EXPECT_EQ(token_requests(), 2u);

    // The first two heartbeats carry the same bearer, the third the renewed one.
    auto hb = cloud.requests_to(Endpoint::heartbeat);
    ASSERT_EQ(hb.size(), 3u);
    EXPECT_EQ(hb[0].header("Authorization"), hb[1].header("Authorization"));
    EXPECT_NE(hb[1].header("Authorization"), hb[2].header("Authorization"));
    // One connection carried all five requests.
    for (const auto& r : cloud.requests()) EXPECT_EQ(r.remote_port, hb[0].remote_port);
}

// A lifetime no longer than the 30 s margin is already due for renewal when it arrives, so each
// call fetches its own token even though the clock never moves.
TEST_F(CloudCallsTest, ShortLifetimesRenewBeforeEveryCall) {
    // A lifetime equal to the margin and one below it.
    for (std::uint64_t ttl : {30u, 1u}) {
        cloud.set_token_ttl(ttl);
        // Clearing the log makes each pass count only its own token requests.
        cloud.clear_requests();
        auto calls = make();
        ASSERT_TRUE(calls.get_config(kIdentity));
        ASSERT_TRUE(calls.get_config(kIdentity));
        EXPECT_EQ(token_requests(), 2u) << ttl;
    }
}

// The largest 64-bit lifetime in seconds cannot be added to the clock as it stands; the token must
// count as never expiring, so it is still reused fifty years on.
TEST_F(CloudCallsTest, EndlessLifetimeDoesNotOverflowTheClock) {
    cloud.set_token_ttl(std::numeric_limits<std::uint64_t>::max());
    auto calls = make();
    ASSERT_TRUE(calls.get_config(kIdentity));
    clock += std::chrono::hours(24 * 365 * 50);
    ASSERT_TRUE(calls.get_config(kIdentity));
    EXPECT_EQ(token_requests(), 1u);
}

// The credentials travel in the form body through form_encode: the space becomes '+', and '&',
// '=', '/', '+' and each byte outside the kept set become %XX, so none of them can split the
// form's fields.
TEST_F(CloudCallsTest, TokenRequestIsAFormWithoutAuthorization) {
    auto calls = make();
    Identity odd{"a", "client 1", "s&e=c/r\xc3\xa9t+"};
    // Registered with the cloud so the token request succeeds and its recorded body can be
    // checked.
    cloud.add_agent({"a", odd.client_id, odd.client_secret});
    auto token = calls.bearer_token(odd);
    ASSERT_TRUE(token) << chain(token.error());
    auto seen = cloud.requests_to(Endpoint::token);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body,
              "grant_type=client_credentials&client_id=client+1"
              "&client_secret=s%26e%3Dc%2Fr%C3%A9t%2B");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(seen[0].header("Authorization"));
    EXPECT_FALSE(seen[0].header("User-Agent"));
}

// Makes one call of every authenticated endpoint and checks the recorded method, target and body
// of each, in send order.
TEST_F(CloudCallsTest, EveryEndpointIsCalledWithItsMethodPathAndBody) {
    auto calls = make();
    ASSERT_TRUE(calls.heartbeat(kIdentity, heartbeat_request()));
    ASSERT_TRUE(calls.get_config(kIdentity));
    model::DeviceDecl decl;
    decl.device_uid = "mock-online";
    ASSERT_TRUE(calls.put_devices(kIdentity, {{decl}}));
    // These ids exercise encode_path_segment in the ack path: '/' and ' ' become %2F and %20, and
    // '..' becomes %2E%2E so it cannot climb out of the commands path.
    cloud.queue_command({.command_id = "a/b c", .device_uid = "mock-online"});
    cloud.queue_command({.command_id = "..", .device_uid = "mock-online"});
    auto cmds = calls.get_commands(kIdentity, 0);
    ASSERT_TRUE(cmds) << chain(cmds.error());
    ASSERT_EQ(cmds->commands.size(), 2u);
    model::AckRequest ack{model::ack_status::refused, json::Value::object(),
                          "2025-03-01T12:00:05Z"};
    ASSERT_TRUE(calls.ack_command(kIdentity, "a/b c", ack));
    ASSERT_TRUE(calls.ack_command(kIdentity, "..", ack));
    ASSERT_TRUE(calls.ingest(kIdentity, {"b1", "2025-03-01T12:00:05Z", 5, {}}));

    auto seen = cloud.requests();
    ASSERT_EQ(seen.size(), 8u);  // one token request, then the calls
    struct Want {
        const char* method;
        const char* target;
        std::string body;
    };
    // In send order: the first call's token request comes before the heartbeat it was fetched for.
    const Want want[] = {
        {"POST", "/oauth/token", {}},
        {"POST", "/v1/heartbeat", model::encode_body(heartbeat_request())},
        {"GET", "/v1/config", ""},
        {"PUT", "/v1/devices",
         R"({"devices":[{"device_uid":"mock-online","source":1,)"
         R"("identity_method":1}]})"},
        {"GET", "/v1/commands?wait=0", ""},
        {"POST", "/v1/commands/a%2Fb%20c/ack",
         R"({"status":4,"result":{},)"
         R"("ts_device":"2025-03-01T12:00:05Z"})"},
        {"POST", "/v1/commands/%2E%2E/ack",
         R"({"status":4,"result":{},)"
         R"("ts_device":"2025-03-01T12:00:05Z"})"},
        {"POST", "/v1/ingest",
         R"({"batch_id":"b1","ts_device":"2025-03-01T12:00:05Z",)"
         R"("seq":5,"items":[]})"},
    };
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(want[i].target);
        EXPECT_EQ(seen[i].method, want[i].method);
        EXPECT_EQ(seen[i].target, want[i].target);
        // The token request is a form without a bearer; its body is checked in
        // TokenRequestIsAFormWithoutAuthorization.
        if (i == 0) continue;
        EXPECT_EQ(seen[i].body, want[i].body);
        EXPECT_THAT(seen[i].header("Authorization").value_or(""), HasSubstr("Bearer tok-"));
        // Content-Type is sent only with a body, so the GET calls carry none.
        EXPECT_EQ(seen[i].header("Content-Type").has_value(), !want[i].body.empty());
        if (!want[i].body.empty()) {
            EXPECT_EQ(seen[i].header("Content-Type"), "application/json");
        }
    }
    // The cloud read the first ack's id back as "a/b c", so the encoding round-trips.
    EXPECT_EQ(cloud.acks().size(), 2u);
    EXPECT_EQ(cloud.acks()[0].command_id, "a/b c");
}

// For each status and endpoint, the error's own message names the method, the path template and
// "status"; the code appears in the chain, and the body the server sent does not.
TEST_F(CloudCallsTest, ErrorStatusesFailWithTheEndpointsStatusContext) {
    auto calls = make();
    ASSERT_TRUE(calls.bearer_token(kIdentity));
    const model::AckRequest ack{model::ack_status::done, json::Value::object(), "t"};
    struct Case {
        Endpoint endpoint;
        std::function<Result<void>()> call;
        const char* context;
    };
    // Reduces each call's result to Result<void> so every case fits one std::function type.
    auto drop = [](auto r) {
        return r ? Result<void>{} : Result<void>(std::unexpected(r.error()));
    };
    const Case cases[] = {
        {Endpoint::heartbeat, [&] { return drop(calls.heartbeat(kIdentity, heartbeat_request())); },
         "POST /v1/heartbeat status"},
        {Endpoint::config, [&] { return drop(calls.get_config(kIdentity)); },
         "GET /v1/config status"},
        {Endpoint::devices, [&] { return drop(calls.put_devices(kIdentity, {})); },
         "PUT /v1/devices status"},
        {Endpoint::commands, [&] { return drop(calls.get_commands(kIdentity, 0)); },
         "GET /v1/commands status"},
        {Endpoint::ack, [&] { return calls.ack_command(kIdentity, "c1", ack); },
         "POST /v1/commands/{id}/ack status"},
        {Endpoint::ingest, [&] { return drop(calls.ingest(kIdentity, {})); },
         "POST /v1/ingest status"},
    };
    // None of these statuses drops the cached token, so the token fetched first serves all
    // eighteen cases and only one token request is made.
    for (int status : {403, 500, 503}) {
        for (const Case& c : cases) {
            cloud.script(c.endpoint, {.status = status, .body = "internal details"});
            auto r = c.call();
            ASSERT_FALSE(r) << c.context;
            // message() is only the outermost context; chain() adds the causes below it.
            EXPECT_EQ(r.error().message(), c.context);
            EXPECT_THAT(chain(r.error()), HasSubstr(std::to_string(status)));
            EXPECT_THAT(chain(r.error()), Not(HasSubstr("internal details")));
        }
    }
    EXPECT_EQ(token_requests(), 1u);
}

// The cached token expired before the refused request; it is not reused and nothing replaces it,
// so the next call asks again: the first token, the refused one and the retry make three.
TEST_F(CloudCallsTest, RefusedTokenRequestKeepsTheCacheAsItWas) {
    auto calls = make();
    ASSERT_TRUE(calls.get_config(kIdentity));
    clock += 200s;  // the cached token is now expired
    cloud.script(Endpoint::token, {.status = 401});
    auto r = calls.get_config(kIdentity);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "POST /oauth/token status");
    EXPECT_THAT(chain(r.error()), HasSubstr("401 Unauthorized"));
    // Nothing valid was cached, so the next call asks again.
    ASSERT_TRUE(calls.get_config(kIdentity));
    EXPECT_EQ(token_requests(), 3u);
    // The refused call never reached the config endpoint; only the first and last calls did.
    EXPECT_EQ(cloud.requests_to(Endpoint::config).size(), 2u);
}

// A revoked token is refused by the endpoint and dropped, so the third heartbeat uses a second
// token: two token requests, three heartbeats.
TEST_F(CloudCallsTest, TokenRefusedByAnEndpointIsDroppedAndRenewed) {
    auto calls = make();
    ASSERT_TRUE(calls.heartbeat(kIdentity, heartbeat_request()));
    cloud.revoke_tokens();
    auto r = calls.heartbeat(kIdentity, heartbeat_request());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "POST /v1/heartbeat status");
    // The next call fetches a fresh token instead of sending the refused one.
    auto again = calls.heartbeat(kIdentity, heartbeat_request());
    ASSERT_TRUE(again) << chain(again.error());
    EXPECT_EQ(token_requests(), 2u);
    auto hb = cloud.requests_to(Endpoint::heartbeat);
    ASSERT_EQ(hb.size(), 3u);
    EXPECT_EQ(hb[0].header("Authorization"), hb[1].header("Authorization"));
    EXPECT_NE(hb[1].header("Authorization"), hb[2].header("Authorization"));
}

// A 403 from the endpoint says nothing against the token, which stays cached.
TEST_F(CloudCallsTest, OtherErrorStatusesKeepTheToken) {
    auto calls = make();
    ASSERT_TRUE(calls.heartbeat(kIdentity, heartbeat_request()));
    cloud.script(Endpoint::heartbeat, {.status = 403});
    ASSERT_FALSE(calls.heartbeat(kIdentity, heartbeat_request()));
    ASSERT_TRUE(calls.heartbeat(kIdentity, heartbeat_request()));
    EXPECT_EQ(token_requests(), 1u);
}

// Decoding follows the endpoint: a heartbeat missing a field and a token answer that is not JSON
// fail as "decode ...", while an ack's body is ignored whatever it holds.
TEST_F(CloudCallsTest, BodiesAreDecodedOrIgnoredAsTheEndpointSays) {
    auto calls = make();
    cloud.script(Endpoint::heartbeat, {.body = R"({"server_time":"x","commands_pending":false})"});
    auto hb = calls.heartbeat(kIdentity, heartbeat_request());
    ASSERT_FALSE(hb);
    EXPECT_EQ(hb.error().message(), "decode HeartbeatResponse");
    EXPECT_THAT(chain(hb.error()), HasSubstr("missing field `config_version` at line 1"));

    // A fresh client, since `calls` already holds a cached token and would not ask again.
    cloud.script(Endpoint::token, {.body = "<html>"});
    CloudCalls fresh = make();
    auto t = fresh.bearer_token(kIdentity);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "decode TokenResponse");

    // An empty body and one that is not JSON both still count as a successful ack.
    for (const char* body : {"", "not json"}) {
        cloud.script(Endpoint::ack, {.body = body});
        model::AckRequest ack{model::ack_status::done, json::Value::object(), "t"};
        EXPECT_TRUE(calls.ack_command(kIdentity, "c1", ack)) << body;
    }
}

// A trailing slash on the base is not trimmed: the token target becomes "//oauth/token", the cloud
// answers it with an error status, and the call fails at the token step.
TEST_F(CloudCallsTest, BaseUrlIsUsedExactlyAsGiven) {
    auto calls = make(cloud.base_url() + "/");
    auto r = calls.get_config(kIdentity);
    ASSERT_FALSE(r);
    ASSERT_EQ(cloud.requests().size(), 1u);
    EXPECT_EQ(cloud.requests()[0].target, "//oauth/token");
    EXPECT_EQ(r.error().message(), "POST /oauth/token status");
}

// Transport failures are reported under "<method> <path> send", except a failure while a received
// body is read, which surfaces as a decode error.
TEST_F(CloudCallsTest, TransportFailuresUseTheSendContext) {
    // libcurl is opened on first use: load it under the generous limits first.
    ASSERT_TRUE(make().bearer_token(kIdentity));
    // Short enough that the 30 s delay below outlasts it, long enough for the normal requests.
    timings.request = 1500ms;
    auto calls = make();
    ASSERT_TRUE(calls.bearer_token(kIdentity));

    cloud.script(Endpoint::heartbeat, {.delay = 30s});  // accepted, never answered in time
    auto slow = calls.heartbeat(kIdentity, heartbeat_request());
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().message(), "POST /v1/heartbeat send");
    EXPECT_THAT(chain(slow.error()), HasSubstr("Timeout"));

    // The cloud closes the connection without answering; a request is sent at most once, so the
    // call fails instead of being resent.
    cloud.script(Endpoint::config, {.drop = true});
    auto dropped = calls.get_config(kIdentity);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().message(), "GET /v1/config send");

    cloud.script(Endpoint::ingest, {.stall_body = true});  // head, then silence
    auto stalled = calls.ingest(kIdentity, {});
    ASSERT_FALSE(stalled);
    // The head had arrived, so the failure is reported while decoding the body, not as a send
    // failure.
    EXPECT_EQ(stalled.error().message(), "decode IngestResponse");
    EXPECT_THAT(chain(stalled.error()), HasSubstr("error reading response body"));

    // The connection the dropped answer closed is not needed again.
    EXPECT_TRUE(calls.get_config(kIdentity));

    // A port with nothing listening: the token request, ingest's first step, fails to connect.
    RefusingPort closed;
    auto nowhere = make("http://127.0.0.1:" + std::to_string(closed.port()));
    auto refused = nowhere.ingest(kIdentity, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "POST /oauth/token send");
    EXPECT_THAT(chain(refused.error()),
                HasSubstr("error sending request for url (http://127.0.0.1:"));
}

// A second thread sets the flag once the cloud has recorded the heartbeat, so the stop strikes a
// request in flight, long before its 30 s delay ends.
TEST_F(CloudCallsTest, StopFlagEndsARequestInFlight) {
    auto calls = make();
    ASSERT_TRUE(calls.bearer_token(kIdentity));
    cloud.script(Endpoint::heartbeat, {.delay = 30s});
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        while (cloud.requests_to(Endpoint::heartbeat).empty()) std::this_thread::yield();
        stop = true;
    });
    auto r = calls.heartbeat(kIdentity, heartbeat_request(), &stop);
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "POST /v1/heartbeat send");
    EXPECT_THAT(chain(r.error()), HasSubstr("request cancelled"));
}

// Plain HTTP to a host that is not loopback, and a scheme other than http or https, are refused
// before anything is sent, both for the token step and for enrollment; the cloud records no
// request.
TEST_F(CloudCallsTest, PlainHttpIsRefusedForHostsOffThisMachine) {
    for (const char* base :
         {"http://cloud.example.com", "http://10.0.0.8:8080", "ftp://127.0.0.1"}) {
        auto calls = make(base);
        auto r = calls.heartbeat(kIdentity, heartbeat_request());
        ASSERT_FALSE(r) << base;
        EXPECT_EQ(r.error().message(), "POST /oauth/token send") << base;
        // Enrollment needs no token, so its refusal is checked on its own; it is classified as
        // Unexpected.
        auto e = calls.enroll({"CODE", {"h", 2, 1, "0.4.3"}});
        ASSERT_FALSE(e) << base;
        EXPECT_EQ(e.error().kind, EnrollFailure::Kind::Unexpected) << base;
    }
    EXPECT_THAT(chain(make("http://cloud.example.com").get_config(kIdentity).error()),
                HasSubstr("HTTPS is required"));
    EXPECT_TRUE(cloud.requests().empty());

    // localhost over plain HTTP is allowed and reaches the cloud.
    auto local = make("http://localhost:" + std::to_string(cloud.port()));
    EXPECT_TRUE(local.get_config(kIdentity));
}

// The proxy variables point at a listener that never answers, and each spelling of the http scheme
// must still connect directly: the listener ends with no pending connection and the cloud sees
// three config requests. The variables are process-wide, hence the unsetenv before those checks.
TEST_F(CloudCallsTest, PlainHttpBypassesConfiguredProxiesHoweverTheSchemeIsWritten) {
    // libcurl is opened on first use: load it under the generous limits first.
    ASSERT_TRUE(make().bearer_token(kIdentity));
    // A proxy that accepts connections and never answers: a request sent
    // through it would leave a connection waiting here and time out.
    Listener proxy;
    ::setenv("http_proxy", proxy.url().c_str(), 1);
    ::setenv("ALL_PROXY", proxy.url().c_str(), 1);
    // Bounds how long a request sent through the proxy would wait, so it shows as a failure
    // instead of a hang.
    timings.request = 2000ms;
    const std::string port = std::to_string(cloud.port());
    for (const std::string& base :
         {"http://127.0.0.1:" + port, "HTTP://127.0.0.1:" + port, "hTtP://localhost:" + port}) {
        auto calls = make(base);
        auto r = calls.get_config(kIdentity);
        EXPECT_TRUE(r) << base << ": " << chain(r.error());
    }
    ::unsetenv("http_proxy");
    ::unsetenv("ALL_PROXY");
    EXPECT_FALSE(proxy.pending());
    EXPECT_EQ(cloud.requests_to(Endpoint::config).size(), 3u);
}

// kMaxResponseBody is inclusive: a body of exactly the cap is decoded, one byte more fails.
TEST_F(CloudCallsTest, ResponseBodiesAreCapped) {
    auto calls = make();
    ASSERT_TRUE(calls.bearer_token(kIdentity));
    const std::string answer =
        R"({"config_version":1,"heartbeat_interval_s":30,"grace_s":90,"sampling":null,)"
        R"("devices":[]})";
    const std::size_t cap = HttpClient::kMaxResponseBody;

    // Padded to exactly the cap: still read and decoded.
    cloud.script(Endpoint::config, {.body = answer + std::string(cap - answer.size(), ' ')});
    auto full = calls.get_config(kIdentity);
    ASSERT_TRUE(full) << chain(full.error());
    EXPECT_EQ(full->heartbeat_interval_s, 30u);

    // One byte over the cap: the head arrived, so the failure is a decode error that names the
    // limit.
    cloud.script(Endpoint::config, {.body = answer + std::string(cap + 1 - answer.size(), ' ')});
    auto over = calls.get_config(kIdentity);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "decode ConfigResponse");
    EXPECT_THAT(chain(over.error()), HasSubstr("error reading response body"));
    EXPECT_THAT(chain(over.error()),
                HasSubstr("the response body exceeds " + std::to_string(cap) + " bytes"));

    // An oversized error answer is still judged by its status.
    cloud.script(Endpoint::config, {.status = 500, .body = std::string(cap * 2, 'x')});
    // The 500 status decides the result even though the body is twice the cap, since error bodies
    // are not kept.
    auto failed = calls.get_config(kIdentity);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "GET /v1/config status");

    // Enrollment reports an oversized body as Unexpected, with the size named in its detail.
    cloud.script(Endpoint::enroll, {.body = std::string(cap + 1, ' ')});
    auto enrolled = calls.enroll({"CODE", {"host-1", 2, 1, "0.4.3"}});
    ASSERT_FALSE(enrolled);
    EXPECT_EQ(enrolled.error().kind, EnrollFailure::Kind::Unexpected);
    EXPECT_THAT(enrolled.error().detail, HasSubstr("exceeds"));

    // After the oversized answers the client still completes a normal call.
    EXPECT_TRUE(calls.get_config(kIdentity));
}

// Enrollment posts the code itself and needs no token: one request, a JSON body, no Authorization
// header.
TEST_F(CloudCallsTest, EnrollPostsTheRequestWithoutAToken) {
    cloud.add_enroll_code("CODE7");
    auto calls = make();
    model::EnrollRequest req{"CODE7", {"host-1", 2, 1, "0.4.3"}};
    auto r = calls.enroll(req);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->agent_id, "agent-1");
    auto seen = cloud.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/enroll");
    EXPECT_EQ(seen[0].body, model::encode_body(req));
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(seen[0].header("Authorization"));
}

// Each scripted answer maps to one EnrollFailure: 422 is a rejected code; other statuses,
// redirects included, and an undecodable success are unexpected; a delay past the 1.5 s request
// time-out is a timeout; a dropped connection is unreachable.
TEST_F(CloudCallsTest, EnrollFailuresAreClassified) {
    // libcurl is opened on first use: load it under the generous limits first.
    ASSERT_TRUE(make().bearer_token(kIdentity));
    timings.request = 1500ms;
    const model::EnrollRequest req{"CODE", {"host-1", 2, 1, "0.4.3"}};
    const std::string url = cloud.base_url() + "/v1/enroll";
    struct Case {
        Script script;
        EnrollFailure want;
    };
    // 599 has no standard reason phrase, so its text reads "<unknown status code>"; the 200 body
    // lacks a field the response needs.
    const Case cases[] = {
        {{.status = 422, .body = "{}"}, EnrollFailure::rejected()},
        {{.status = 500}, EnrollFailure::unexpected("HTTP 500 Internal Server Error")},
        {{.status = 599}, EnrollFailure::unexpected("HTTP 599 <unknown status code>")},
        {{.status = 301}, EnrollFailure::unexpected("HTTP 301 Moved Permanently")},
        {{.status = 200, .body = R"({"agent_id":"a","client_id":"c"})"},
         EnrollFailure::unexpected("error decoding response body for url (" + url + ")")},
        {{.delay = 30s}, EnrollFailure::timeout()},
        {{.drop = true}, EnrollFailure::unreachable("127.0.0.1")},
    };
    auto calls = make();
    for (const Case& c : cases) {
        cloud.script(Endpoint::enroll, c.script);
        auto r = calls.enroll(req);
        ASSERT_FALSE(r) << c.want.to_string();
        EXPECT_EQ(r.error(), c.want);
    }

    // A refused connection is also unreachable, naming the URL's host.
    RefusingPort closed;
    const std::string port = std::to_string(closed.port());
    auto nowhere = make("http://127.0.0.1:" + port);
    EXPECT_EQ(nowhere.enroll(req).error(), EnrollFailure::unreachable("127.0.0.1"));
    // The host is the URL's name, not the address it resolved to.
    auto named = make("https://localhost:" + port + "/base");
    EXPECT_EQ(named.enroll(req).error(), EnrollFailure::unreachable("localhost"));
}

TEST(EnrollFailure, DisplayTexts) {
    EXPECT_EQ(EnrollFailure::rejected().to_string(), "the server rejected the code");
    EXPECT_EQ(EnrollFailure::unreachable("h").to_string(), "host unreachable: h");
    EXPECT_EQ(EnrollFailure::timeout().to_string(), "the server did not answer in time");
    EXPECT_EQ(EnrollFailure::unexpected("x").to_string(), "unexpected answer from the server: x");
}

TEST(HttpHelpers, TransportPolicyAcceptsHttpsAndLoopbackHttpOnly) {
    struct Case {
        const char* url;
        bool ok;
    };
    const Case cases[] = {
        {"https://cloud.example.com/api", true},
        {"http://127.0.0.1:8080", true},
        {"http://127.9.8.7", true},
        {"http://[::1]:9000/x", true},
        {"http://localhost", true},
        {"http://LocalHost:1", true},
        {"http://cloud.example.com", false},
        {"http://128.0.0.1", false},
        {"http://[::2]", false},
        {"http://localhost.evil.com", false},
        {"http://[::ffff:10.0.0.1]", false},
        {"ftp://127.0.0.1/", false},
        {"cloud.example.com", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(check_transport_policy(c.url).has_value(), c.ok) << c.url;
}

// form_encode keeps only letters, digits and "*-._", so '~' is encoded there though
// encode_path_segment keeps it; only a segment of exactly "." or ".." is encoded whole, "..." is
// not.
TEST(HttpHelpers, Encodings) {
    EXPECT_EQ(form_encode("aZ09*-._ ~+&=%/\xc3\xa9"), "aZ09*-._+%7E%2B%26%3D%25%2F%C3%A9");
    EXPECT_EQ(encode_path_segment("cmd-1._~!$&'()*+,;=:@"), "cmd-1._~!$&'()*+,;=:@");
    EXPECT_EQ(encode_path_segment("a/b?c#d e%f\xc3\xa9"), "a%2Fb%3Fc%23d%20e%25f%C3%A9");
    EXPECT_EQ(encode_path_segment("."), "%2E");
    EXPECT_EQ(encode_path_segment(".."), "%2E%2E");
    EXPECT_EQ(encode_path_segment("..."), "...");
    // url_host drops port, path and query but keeps an IPv6 host's brackets.
    EXPECT_EQ(url_host("https://h.example:8443/p?q"), "h.example");
    EXPECT_EQ(url_host("http://[::1]:80/"), "[::1]");
    EXPECT_FALSE(url_host("nonsense"));
    EXPECT_EQ(reason_phrase(422), "Unprocessable Entity");
    // 299 has no standard phrase, so the result is empty.
    EXPECT_EQ(reason_phrase(299), "");
}

}  // namespace
}  // namespace ambrix_agent::client
