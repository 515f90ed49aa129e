// The test cloud must sign exactly what the agent verifies, and its controls
// must work over HTTP for tests that run it as a separate program.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include "ambrix_core/crypto.hpp"
#include "ambrix_core/json/value.hpp"
#include "cloud/test_cloud.hpp"

namespace ambrix_test {
namespace {

namespace json = ambrix_core::json;
namespace crypto = ambrix_core::crypto;

// The seed bytes are 0, 1, ..., 31 in order, so every run signs with the same key pair and the
// test needs no random source.
std::array<std::uint8_t, 32> seed() {
    std::array<std::uint8_t, 32> s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
    return s;
}

// Sorting the params keys and dropping their spaces turns {"b": 2, "a": [true, null, 1.5]} into
// {"a":[true,null,1.5],"b":2}. The fields then come in the fixed order command_id, agent_id,
// device_uid, type, params, not_after, with no whitespace anywhere.
TEST(TestCloud, CanonicalBytesOfTheWorkedExample) {
    std::string bytes = TestCloud::canonical_bytes(
        "c1", "ag", "d1", 4, R"({"b": 2, "a": [true, null, 1.5]})", "2030-01-01T00:00:00Z");
    EXPECT_EQ(bytes, R"({"command_id":"c1","agent_id":"ag","device_uid":"d1","type":4,)"
                     R"("params":{"a":[true,null,1.5],"b":2},"not_after":"2030-01-01T00:00:00Z"})");
    // The length pins the exact bytes: one stray space or a reordered key changes it from 134.
    EXPECT_EQ(bytes.size(), 134u);
    // When there are no params, the signed bytes still carry the key, as "params":null, instead of
    // leaving it out.
    EXPECT_NE(
        TestCloud::canonical_bytes("c1", "ag", "d1", 7, std::nullopt, "n").find(R"("params":null)"),
        std::string::npos);
}

TEST(TestCloud, ServesSignedCommandsToAnEnrolledAgent) {
    // One single-use code and a signing seed: with the seed, public_key() has a value and fetched
    // commands carry real signatures.
    TestCloud cloud(TestCloud::Options{.enroll_codes = {"C1"}, .signing_seed = seed()});
    httplib::Client http("127.0.0.1", cloud.port());

    // The answer carries agent_id, client_id and client_secret, read below; the agent object may
    // be empty.
    auto enrolled =
        http.Post("/v1/enroll", R"({"enrollment_code":"C1","agent":{}})", "application/json");
    ASSERT_TRUE(enrolled);
    ASSERT_EQ(enrolled->status, 200);
    auto creds = json::parse(enrolled->body);
    ASSERT_TRUE(creds);
    // Kept because the cloud signs each command for the agent that fetches it, so the agent id is
    // part of the signed bytes.
    std::string agent_id = *creds->find("agent_id")->as_string();
    // A code is good for one enrollment.
    EXPECT_EQ(http.Post("/v1/enroll", R"({"enrollment_code":"C1","agent":{}})", "application/json")
                  ->status,
              422);

    // Exchanges the enrollment credentials for a bearer token with the client_credentials grant,
    // sent form-encoded.
    auto token = http.Post(
        "/oauth/token",
        "grant_type=client_credentials&client_id=" + *creds->find("client_id")->as_string() +
            "&client_secret=" + *creds->find("client_secret")->as_string(),
        "application/x-www-form-urlencoded");
    ASSERT_TRUE(token);
    ASSERT_EQ(token->status, 200);
    std::string bearer = *json::parse(token->body)->find("access_token")->as_string();
    httplib::Headers auth{{"Authorization", "Bearer " + bearer}};

    // not_after is set explicitly so the signed bytes can be rebuilt here. issued_at is left to
    // the time of the fetch and is not among the signed fields.
    cloud.queue_command({.command_id = "c1",
                         .device_uid = "ups-1",
                         .type = 7,
                         .params_json = R"({"var":"ups.delay.start","value":"30"})",
                         .not_after = "2030-01-01T00:00:00Z"});
    // The heartbeat reports a pending command while c1 is still queued.
    auto hb = http.Post("/v1/heartbeat", auth, "{}", "application/json");
    ASSERT_TRUE(hb);
    EXPECT_EQ(json::parse(hb->body)->find("commands_pending")->as_bool(), true);

    auto cmds = http.Get("/v1/commands?wait=0", auth);
    ASSERT_TRUE(cmds);
    ASSERT_EQ(cmds->status, 200);
    auto list = json::parse(cmds->body);
    ASSERT_TRUE(list);
    const json::Value& cmd = list->find("commands")->as_array()->at(0);
    // The message is rebuilt from the command as served. Its params are re-serialised compactly,
    // and canonical_bytes must sort them to the same bytes the cloud signed.
    std::string msg = TestCloud::canonical_bytes("c1", agent_id, "ups-1", 7,
                                                 json::write_compact(*cmd.find("params")),
                                                 *cmd.find("not_after")->as_string());
    auto sig = crypto::base64_decode(*cmd.find("signature")->as_string());
    auto pk = crypto::base64_decode(*cloud.public_key());
    ASSERT_TRUE(sig && pk);
    // Ed25519 detached signatures are 64 bytes. libsodium's verify returns 0 only for a valid
    // signature over exactly these bytes.
    ASSERT_EQ(sig->size(), 64u);
    EXPECT_EQ(
        crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(msg.data()),
                                    msg.size(), pk->data()),
        0);

    // send_signing_key defaults to true, so the config carries the same base64 key that
    // public_key() gives.
    auto config = http.Get("/v1/config", auth);
    ASSERT_TRUE(config);
    EXPECT_EQ(*json::parse(config->body)->find("command_signing_public_key")->as_string(),
              *cloud.public_key());

    // The command id travels in the ack path. After the ack, the cloud records it and no longer
    // serves c1.
    auto ack = http.Post("/v1/commands/c1/ack", auth, R"({"status":3})", "application/json");
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->status, 200);
    ASSERT_EQ(cloud.acks().size(), 1u);
    EXPECT_EQ(cloud.acks()[0].command_id, "c1");
    EXPECT_EQ(json::parse(http.Get("/v1/commands?wait=0", auth)->body)
                  ->find("commands")
                  ->as_array()
                  ->size(),
              0u);

    // Without an Authorization header, even config is refused with 401.
    EXPECT_EQ(http.Get("/v1/config")->status, 401);  // no token
}

TEST(TestCloud, ControlApiScriptsAndReportsOverHttp) {
    // Default options: no codes, no agents and no signing key. The control API needs no token.
    TestCloud cloud;
    httplib::Client http("127.0.0.1", cloud.port());
    // The script carries a status and a body, so the next heartbeat gets exactly that answer,
    // without any token check. repeat is false, so the script is used once.
    auto scripted =
        http.Post("/_control/script", R"({"endpoint":"heartbeat","status":503,"body":"busy"})",
                  "application/json");
    ASSERT_TRUE(scripted);
    ASSERT_EQ(scripted->status, 200);
    auto hb = http.Post("/v1/heartbeat", "{}", "application/json");
    ASSERT_TRUE(hb);
    EXPECT_EQ(hb->status, 503);
    EXPECT_EQ(hb->body, "busy");
    // Used once: the next heartbeat is judged normally (no token: 401).
    EXPECT_EQ(http.Post("/v1/heartbeat", "{}", "application/json")->status, 401);

    // A dropped connection makes httplib's result empty, which is what EXPECT_FALSE tests.
    ASSERT_TRUE(
        http.Post("/_control/script", R"({"endpoint":"config","drop":true})", "application/json"));
    EXPECT_FALSE(http.Get("/v1/config"));  // closed without an answer

    // The log holds two heartbeats and the config request, in arrival order. Entry 2 is therefore
    // the dropped config request, recorded even though it got no answer.
    auto seen = json::parse(http.Get("/_control/requests")->body);
    ASSERT_TRUE(seen && seen->as_array());
    ASSERT_EQ(seen->as_array()->size(), 3u);  // control requests are not recorded
    EXPECT_EQ(*seen->as_array()->at(0).find("endpoint")->as_string(), "heartbeat");
    EXPECT_EQ(*seen->as_array()->at(0).find("body")->as_string(), "{}");
    EXPECT_EQ(*seen->as_array()->at(2).find("target")->as_string(), "/v1/config");
}

// A strict cloud answers 400 to a batch with any key the wire model lacks, and takes nothing of it.
TEST(TestCloud, StrictIngestRefusesKeysTheWireModelLacks) {
    // A pre-enrolled agent a1 with credentials c1/s1, so the test can go straight to the token
    // endpoint. Strict mode is on from the start.
    TestCloud cloud(TestCloud::Options{.agents = {{"a1", "c1", "s1"}}, .strict_payloads = true});
    httplib::Client http("127.0.0.1", cloud.port());
    auto token =
        http.Post("/oauth/token", "grant_type=client_credentials&client_id=c1&client_secret=s1",
                  "application/x-www-form-urlencoded");
    ASSERT_TRUE(token && token->status == 200);
    httplib::Headers auth{
        {"Authorization",
         "Bearer " + *json::parse(token->body)->find("access_token")->as_string()}};
    // Every item shares idempotency key k, so ingested()["k"] counts one per accepted batch.
    const std::string head = R"("idempotency_key":"k","device_uid":"d","ts_device":"t")";
    struct Case {
        const char* item;  // after the four keys every item has
        int status;
        const char* at;  // where the stray key is, for a refusal
    };
    // Five items fit the wire model and four do not. The "at" path names the stray key by item
    // index and nesting, e.g. items[0].payload.count.
    const Case cases[] = {
        {R"("kind":1,"metrics":{"any.metric":1,"status_flags":1})", 200, ""},
        {R"("kind":2,"type":1,"severity":2,"payload":{"from":1,"to":2})", 200, ""},
        {R"("kind":2,"type":11,"severity":3,"payload":{"cause":"time_cap","episode":1,)"
         R"("error":null,"ok":true,"outcome":"expired"})",
         200, ""},
        {R"("kind":2,"type":12,"severity":2,"payload":{"abandoned":true,"command":"x",)"
         R"("error":"e","ok":false,"source":"local"})",
         200, ""},
        {R"("kind":2,"type":13,"severity":2,"payload":{"command":"beeper_enable",)"
         R"("reason":"not_privileged","source":"local"})",
         200, ""},
        {R"("kind":2,"type":13,"severity":2,"payload":{"command":"beeper_enable","count":3,)"
         R"("reason":"not_privileged","source":"local"})",
         400, "items[0].payload.count"},
        {R"("kind":2,"type":1,"severity":2,"payload":{"from":1,"to":2,"why":0})", 400,
         "items[0].payload.why"},
        {R"("kind":2,"type":7,"severity":2,"payload":{"x":1})", 400, "items[0].payload.x"},
        {R"("kind":1,"metrics":{},"extra":1)", 400, "items[0].extra"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        // Each case is sent as its own one-item batch, so a refusal affects only that case.
        const std::string body =
            R"({"batch_id":"b","ts_device":"t","seq":0,"items":[{)" + head + "," + c.item + "}]}";
        auto res = http.Post("/v1/ingest", auth, body, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        if (c.status == 400) {
            EXPECT_EQ(*json::parse(res->body)->find("at")->as_string(), c.at);
        }
    }
    // A stray key at batch level is refused too, even with an empty items list.
    EXPECT_EQ(
        http.Post("/v1/ingest", auth, R"({"batch_id":"b","items":[],"more":1})", "application/json")
            ->status,
        400);
    // Only the accepted batches were taken; the same key counted once per accepted batch.
    EXPECT_EQ(cloud.ingested().at("k"), 5u);
    // The switch takes effect at once: the same body that was refused is now accepted, on the
    // running cloud.
    cloud.set_strict_payloads(false);
    EXPECT_EQ(
        http.Post("/v1/ingest", auth, R"({"batch_id":"b","items":[],"more":1})", "application/json")
            ->status,
        200);
}

}  // namespace
}  // namespace ambrix_test
