/*
 * Tests both enrollment routes against a local TestCloud that accepts the code "CODE1" and records
 * every request, with all files under a temporary directory. EnrollTest drives
 * enroll_from_blob_blocking and checks user texts, the saved identity, the merged configuration
 * file and the captured log lines. EnsureIdentityTest reuses that fixture for
 * ensure_identity_blocking and compares error-chain strings instead. Most tests also check what
 * did not happen: no request sent, no identity or configuration file created, or an unreadable
 * file left unchanged byte for byte.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ambrix_core/log.hpp"
#include "ambrix_ipc/connect.hpp"
#include "cloud/test_cloud.hpp"
#include "config/tests/test_support.hpp"
#include "enroll/enroll.hpp"

namespace ambrix_agent::enroll {
namespace {

using ambrix_test::Endpoint;
using ambrix_test::TestCloud;
using ::testing::HasSubstr;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using namespace std::chrono_literals;
namespace log = ambrix_core::log;
namespace connect = ambrix_ipc::connect;
namespace json = ambrix_core::json;

// The warning text is written out again rather than shared with the production file, so that
// changing the logged text makes these tests fail.
constexpr const char* kUnreadableWarning =
    "enroll refused: an unreadable identity exists and will NOT be overwritten";

class EnrollTest : public ::testing::Test {
  protected:
    // Only "CODE1" is accepted. The assertions below expect the first enrollment to yield the
    // agent id "agent-1".
    TestCloud cloud{TestCloud::Options{.enroll_codes = {"CODE1"}}};
    TempDir dir;
    // The identity path sits in an "id" subdirectory that does not exist yet, so a save must
    // create it. This cloud_url stands for a previous attachment and only feeds the
    // already-attached text, while blob() points at the test cloud. Hostname "host-1", version
    // "0.4.3", platform 2 and arch 1 are the values the request body test expects.
    EnrollContext ctx{dir / "id" / "identity.json",
                      dir / "config.json",
                      "https://cloud.example.com:8443/api",
                      "host-1",
                      "0.4.3",
                      2,
                      1,
                      config::SourceKind::Mock};
    client::HttpTimings timings{2000ms, 1000ms};

    // The test cloud's base URL is plain http on loopback, which the transport policy allows, so
    // connection strings built from it pass that check.
    std::string blob(std::string code = "CODE1") const {
        return connect::encode(cloud.base_url(), code);
    }
    std::expected<Enrolled, EnrollError> run(std::string_view text) {
        return enroll_from_blob_blocking(ctx, text, timings);
    }
    // A success collapses to the word "success", so every case can be compared as one string.
    std::string user_text(std::string_view text) {
        auto r = run(text);
        return r ? std::string("success") : r.error().user_message();
    }
};

// The file's source "snmp" differs from the context's Mock. The test checks that the merge writes
// only cloud_url and keeps source and log_level.
TEST_F(EnrollTest, EnrollsSavesTheIdentityAndStoresTheAddress) {
    // A source saved after the service started (the context still says mock) is kept.
    write_file(ctx.config_path,
               R"({"log_level":"debug","cloud_url":"https://old","source":"snmp"})");
    log::Capture logs;
    auto r = run(blob());
    ASSERT_TRUE(r) << r.error().user_message();
    EXPECT_EQ(r->cloud_url, cloud.base_url());
    EXPECT_EQ(r->host, "127.0.0.1:" + std::to_string(cloud.port()));
    EXPECT_EQ(r->agent_id, "agent-1");
    EXPECT_FALSE(r->caveat);

    auto sent = cloud.requests();
    // Exactly one request is sent, and its body is compared byte for byte, which fixes both the
    // key order and the key names.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body,
              R"({"enrollment_code":"CODE1","agent":{"hostname":"host-1","platform":2,"arch":1,)"
              R"("version":"0.4.3"}})");

    auto saved = Identity::load_outcome(ctx.identity_path);
    ASSERT_TRUE(saved.loaded());
    EXPECT_EQ(saved.loaded()->agent_id, "agent-1");
    // The saved secret must be the one the cloud issued to its first agent.
    EXPECT_EQ(saved.loaded()->client_secret, cloud.agents()[0].client_secret);

    auto cfg = json::parse(read_file(ctx.config_path));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(*cfg->find("cloud_url")->as_string(), cloud.base_url());
    EXPECT_EQ(*cfg->find("source")->as_string(), "snmp");
    EXPECT_EQ(*cfg->find("log_level")->as_string(), "debug");

    auto info = logs.find("enrolled from the local endpoint");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].target, "ambrix_agent::enroll");
    EXPECT_EQ(info[0].field("agent_id"), "agent-1");
    EXPECT_EQ(info[0].field("host"), r->host);
}

TEST_F(EnrollTest, BadConnectionStringsSendNothingAndTouchNothing) {
    std::string good = blob();
    std::string wrong_check = good;
    // Three strings that must fail to decode: one with its last character changed, one with its
    // first four characters replaced by "UPS2", and an empty one. Each gets the empty-detail
    // invalid-code text.
    wrong_check.back() = wrong_check.back() == 'A' ? 'B' : 'A';
    for (const std::string& text : {wrong_check, "UPS2" + good.substr(4), std::string("")}) {
        EXPECT_EQ(user_text(text),
                  "Invalid or incomplete connection code. Copy it again from the portal.")
            << text;
    }
    // A decode failure happens before the network and before any file access.
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(ctx.identity_path));
    EXPECT_FALSE(std::filesystem::exists(ctx.config_path));
}

TEST_F(EnrollTest, PlainHttpAddressOffThisMachineIsRefused) {
    // An https-less address off this machine decodes but fails the transport policy, so the text
    // carries the policy's reason as detail.
    auto text = user_text(connect::encode("http://cloud.example.com", "CODE1"));
    EXPECT_THAT(text, HasSubstr("Invalid connection code: the cloud address cloud.example.com "
                                "uses plain HTTP; HTTPS is required"));
    EXPECT_FALSE(std::filesystem::exists(ctx.identity_path));
}

TEST_F(EnrollTest, ExistingIdentityIsNeverReplaced) {
    // A valid identity is saved first. The expected host "cloud.example.com:8443" comes from
    // ctx.cloud_url, not from the test cloud in the blob.
    std::filesystem::create_directories(ctx.identity_path.parent_path());
    ASSERT_TRUE((Identity{"agent-9", "c", "s"}).save(ctx.identity_path));
    EXPECT_EQ(user_text(blob()),
              "This agent is already attached to cloud.example.com:8443 (agent agent-9). Use the "
              "portal to move it.");

    // Invalid JSON makes the same file unreadable. The user text leaves out the reason, the
    // warning carries it, and the file and the cloud stay untouched.
    write_file(ctx.identity_path, "{not json");
    log::Capture logs;
    EXPECT_EQ(user_text(blob()),
              "An identity already exists on this machine and cannot be read. It will not be "
              "overwritten.");
    auto warned = logs.find(kUnreadableWarning);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].target, "ambrix_agent::enroll");
    EXPECT_EQ(warned[0].field("identity_path"), ctx.identity_path.string());
    EXPECT_TRUE(warned[0].field("reason"));
    EXPECT_EQ(read_file(ctx.identity_path), "{not json");
    EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(EnrollTest, CloudFailuresMapToTheirUserTexts) {
    // Shortening the request timing to 300ms lets the 30s delay case end quickly as a timeout.
    timings.request = 300ms;
    struct Case {
        ambrix_test::Script script;
        std::string text;
    };
    // 422 maps to CodeRejected and 500 to Unexpected with the status text. A 200 body without
    // client_secret fails to decode and is also Unexpected. A delay longer than the request timing
    // maps to Timeout.
    const Case cases[] = {
        {{.status = 422},
         "Invalid code, already used, or expired. Generate a new one from the "
         "portal."},
        {{.status = 500}, "The server answered unexpectedly: HTTP 500 Internal Server Error."},
        {{.body = R"({"agent_id":"a","client_id":"c","token_url":"u","config_version":1})"},
         "The server answered unexpectedly: error decoding response body for url (" +
             cloud.base_url() + "/v1/enroll)."},
        {{.delay = 30s}, "The server did not answer in time."},
    };
    for (const Case& c : cases) {
        // The script changes how the enroll endpoint answers for this case. The check below
        // confirms that no failing case leaves an identity file.
        cloud.script(Endpoint::enroll, c.script);
        EXPECT_EQ(user_text(blob()), c.text);
        EXPECT_FALSE(std::filesystem::exists(ctx.identity_path)) << c.text;
    }
    // The .invalid domain never resolves. The text shows the host without its port or path.
    EXPECT_EQ(user_text(connect::encode("https://no-such-host.invalid:8443/x", "CODE1")),
              "Cannot reach no-such-host.invalid. Check the connection.");
}

TEST_F(EnrollTest, UnsavedCredentialsAreAFailure) {
    // A regular file where a directory is needed makes directory creation fail, so the save fails
    // after the cloud has already accepted the code. That is why the text asks for a new code.
    write_file(dir / "file", "");
    ctx.identity_path = dir / "file" / "sub" / "identity.json";
    EXPECT_EQ(user_text(blob()),
              "Enrollment succeeded but the credentials were not saved: creating identity "
              "directory " +
                  (dir / "file" / "sub").string() + ". A new code is needed.");
}

TEST_F(EnrollTest, UnwritableConfigurationIsACaveat) {
    write_file(dir / "file", "");
    // The same trick blocks the configuration write. Enrollment still succeeds: the result carries
    // a caveat and the identity is saved.
    ctx.config_path = dir / "file" / "config.json";  // its directory cannot be made
    log::Capture logs;
    auto r = run(blob());
    ASSERT_TRUE(r) << r.error().user_message();
    ASSERT_TRUE(r->caveat);
    EXPECT_EQ(r->caveat->path, ctx.config_path.string());
    EXPECT_THAT(r->caveat->error, HasSubstr("creating config directory"));
    EXPECT_EQ(r->caveat->user_message(),
              "Enrollment succeeded: this agent is now attached to the cloud and running. The "
              "address, however, was not saved to " +
                  ctx.config_path.string() + " (" + r->caveat->error +
                  "), so on the next service restart it would fall back to the previous address. "
                  "Fix that file before restarting.");
    // The identity is written before the configuration, so a configuration failure leaves it
    // loadable.
    EXPECT_TRUE(Identity::load_outcome(ctx.identity_path).loaded());
    auto warned = logs.find(
        "enrolled, but the cloud URL was not persisted: a restart would use the "
        "previous address");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("config_path"), ctx.config_path.string());
}

// ---------------------------------------------------------------- service start

class EnsureIdentityTest : public EnrollTest {
  protected:
    // These settings carry the code "CODE1" and the test cloud's URL, so enrolling is possible
    // whenever no identity file exists.
    Settings settings() {
        config::AgentConfig cfg;
        cfg.identity_path = ctx.identity_path;
        cfg.hostname = "host-1";
        return Settings::from_agent_config(cfg, std::string("CODE1"), cloud.base_url());
    }
    Result<Identity> run_with(const Settings& s) {
        // The CloudCalls are built from the settings' URL, so the transport policy in
        // ensure_identity_blocking checks this same address.
        client::CloudCalls calls(s.cloud_url, timings);
        return ensure_identity_blocking(s, calls);
    }
};

TEST_F(EnsureIdentityTest, EnrollsWhenNoIdentityExists) {
    log::Capture logs;
    auto id = run_with(settings());
    ASSERT_TRUE(id) << id.error().to_string();
    EXPECT_EQ(id->agent_id, "agent-1");
    EXPECT_EQ(Identity::load_outcome(ctx.identity_path).loaded()->client_id, id->client_id);
    EXPECT_EQ(logs.find("no identity on disk \u2014 enrolling with cloud").size(), 1u);
    auto saved = logs.find("enrolled and saved identity");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].target, "ambrix_agent::shipper");

    // A second start loads what the first saved and sends nothing.
    cloud.clear_requests();
    auto again = run_with(settings());
    ASSERT_TRUE(again);
    // The loaded identity must equal the enrolled one in every field, secret included.
    EXPECT_EQ(*again, *id);
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_EQ(logs.find("loaded existing identity from disk").size(), 1u);
}

TEST_F(EnsureIdentityTest, FailuresAreErrorChains) {
    log::Capture logs;
    auto no_code = settings();
    // With the code removed and no identity on disk, the failure happens before any request is
    // made.
    no_code.enroll_code.reset();
    EXPECT_EQ(run_with(no_code).error().to_string(),
              "UPS_ENROLL_CODE required when no identity file exists");

    cloud.script(Endpoint::enroll, {.status = 422});
    EXPECT_EQ(run_with(settings()).error().to_string(), "enroll: the server rejected the code");

    auto plain = settings();
    plain.cloud_url = "http://cloud.example.com";
    EXPECT_THAT(run_with(plain).error().to_string(),
                HasSubstr("enroll: the cloud address cloud.example.com uses plain HTTP; HTTPS is "
                          "required"));

    // A regular file named as the identity directory makes the save fail with the "save identity"
    // context.
    write_file(dir / "file", "");
    auto blocked = settings();
    blocked.identity_path = dir / "file" / "identity.json";
    EXPECT_THAT(run_with(blocked).error().to_string(),
                HasSubstr("save identity: creating identity directory"));

    std::filesystem::create_directories(ctx.identity_path.parent_path());
    // "[]" is valid JSON but not an identity, so the file counts as unreadable. The error includes
    // the reason in parentheses, the warning goes to the shipper target, and the file is left
    // unchanged.
    write_file(ctx.identity_path, "[]");
    logs.clear();
    auto unreadable = run_with(settings());
    ASSERT_FALSE(unreadable);
    EXPECT_THAT(unreadable.error().to_string(),
                HasSubstr("An identity already exists on this machine and cannot be read. It "
                          "will not be overwritten. ("));
    ASSERT_EQ(logs.find(kUnreadableWarning).size(), 1u);
    EXPECT_EQ(logs.find(kUnreadableWarning)[0].target, "ambrix_agent::shipper");
    EXPECT_EQ(read_file(ctx.identity_path), "[]");
}

TEST(EnrollErrorTexts, EveryKindHasItsSentence) {
    EXPECT_EQ(EnrollError::unreachable("h").user_message(),
              "Cannot reach h. Check the connection.");
    EXPECT_EQ(EnrollError::unexpected("x").user_message(), "The server answered unexpectedly: x.");
    // The reason given to identity_unreadable must never reach the user text.
    EXPECT_EQ(EnrollError::identity_unreadable("secret reason").user_message().find("secret"),
              std::string::npos);
    EXPECT_EQ(EnrollError::already_attached("h:1", "a").user_message(),
              "This agent is already attached to h:1 (agent a). Use the portal to move it.");
}

}  // namespace
}  // namespace ambrix_agent::enroll
