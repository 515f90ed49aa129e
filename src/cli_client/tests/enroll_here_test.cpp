// The direct enrollment against the loopback test cloud, on real files.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "ambrix_core/json/json.hpp"
#include "ambrix_ipc/connect.hpp"
#include "cli_client/enroll_cmd.hpp"
#include "cli_client/output.hpp"
#include "cloud/test_cloud.hpp"
#include "fake_requests.hpp"

namespace ambrix_agent::cli_client {
namespace {

namespace fs = std::filesystem;
using ambrix_test::TestCloud;
using testing::run;

// Temporary directory, unique per test. mkdtemp creates it and it is removed recursively on
// destruction. If creation fails, the process aborts rather than letting the test run against a
// path another run could share.
class TempDir {
  public:
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "ambrix-enroll-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX suffix in place inside templ's buffer, so path_ must be
        // taken from templ after the call.
        if (::mkdtemp(templ.data()) == nullptr) std::abort();
        path_ = templ;
    }
    ~TempDir() {
        // The error_code overload keeps remove_all from throwing inside a destructor; a directory
        // that cannot be removed is left behind silently.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // Joins a name onto the directory, so dir / "config.json" reads like a path expression.
    fs::path operator/(std::string_view name) const { return path_ / name; }

  private:
    fs::path path_;
};

// Reads the whole file as one string. A file that cannot be opened delivers no characters and
// yields an empty string, so comparisons against an earlier read still detect any change.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(CliEnrollHere, WritesTheIdentityAndMergesTheConfiguration) {
    boost::asio::thread_pool pool(1);
    // The test cloud is set up to accept the code CODE1.
    TestCloud cloud{TestCloud::Options{.enroll_codes = {"CODE1"}}};
    TempDir dir;
    const auto config_path = dir / "config.json";
    {
        std::ofstream(config_path)
            << R"({"cloud_url":"https://old.test","custom_key":[1,2],"source":"unset",)"
            << R"("identity_path":")" << (dir / "sub" / "identity.json").string() << R"("})";
    }
    // The lookup answers no variable, so every loaded value comes from the file alone.
    auto cfg = config::AgentConfig::load_with_env(
        config_path, [](std::string_view) { return std::optional<std::string>(); });
    ASSERT_TRUE(cfg);
    // The identity goes into a "sub" directory that does not exist yet, so the successful
    // enrollment has to create it.
    ASSERT_EQ(cfg->identity_path, dir / "sub" / "identity.json");
    // The file says "unset". The override stands for the command-line flag, so the merged file is
    // expected to hold "mock" afterwards.
    cfg->source = config::SourceKind::Mock;  // as --source mock gives it
    // The connection code bundles the cloud's loopback URL with the enrollment code.
    const auto blob = ambrix_ipc::connect::encode(cloud.base_url(), "CODE1");

    // Capture collects what the command prints on stdout and stderr for the checks below.
    output::Capture out;
    // run drives the coroutine to completion on a fresh io_context and returns its result.
    auto done = run(enroll_cmd::enroll_here(*cfg, config_path, blob, pool));
    ASSERT_TRUE(done) << done.error().to_string();
    const auto agents = cloud.agents();
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(out.out(), "Enrolled. agent_id = " + agents[0].agent_id + "\nIdentity written to " +
                             cfg->identity_path.string() + "\nConfig written to " +
                             config_path.string() + "\n");
    EXPECT_EQ(out.err(), "");

    struct stat st {};
    ASSERT_EQ(::stat(cfg->identity_path.c_str(), &st), 0);
    // The identity holds the client secret, so only the owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(slurp(cfg->identity_path).find(agents[0].client_secret), std::string::npos);
    auto merged = ambrix_core::json::parse(slurp(config_path));
    ASSERT_TRUE(merged);
    // Re-serialising in compact form fixes the spacing, so the substring checks below do not
    // depend on how the file was laid out.
    const auto text = ambrix_core::json::write_compact(*merged);
    EXPECT_NE(text.find("\"cloud_url\":\"" + cloud.base_url() + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"source\":\"mock\""), std::string::npos) << text;
    // A key the command does not know survives the merge unchanged.
    EXPECT_NE(text.find("\"custom_key\":[1,2]"), std::string::npos) << text;

    // Once attached, a second direct enrollment is refused and writes nothing.
    const auto before = slurp(config_path);
    auto again = run(enroll_cmd::enroll_here(*cfg, config_path, blob, pool));
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().to_string().starts_with("This agent is already attached to"))
        << again.error().to_string();
    // A byte-for-byte unchanged config and still one agent show the refusal came before any write
    // or registration.
    EXPECT_EQ(slurp(config_path), before);
    EXPECT_EQ(cloud.agents().size(), 1u);
}

// A UPS_ variable of this command that the service will not have is refused before the code
// is sent when it would leave a setup the next start cannot use.
TEST(CliEnrollHere, AVariableTheNextStartWillNotHaveIsRefusedBeforeTheCodeIsSent) {
    boost::asio::thread_pool pool(1);
    TestCloud cloud{TestCloud::Options{.enroll_codes = {"CODE1"}}};
    TempDir dir;
    const auto config_path = dir / "config.json";
    {
        std::ofstream(config_path)
            << R"({"identity_path":")" << (dir / "identity.json").string() << R"("})";
    }
    const auto blob = ambrix_ipc::connect::encode(cloud.base_url(), "CODE1");
    // Loads the config with exactly one environment variable set. name and value are captured by
    // copy, so the lookup stays valid once with_env returns.
    const auto with_env = [&](std::string name, std::string value) {
        auto cfg = config::AgentConfig::load_with_env(
            config_path, [=](std::string_view n) -> std::optional<std::string> {
                if (n == name) return value;
                return std::nullopt;
            });
        EXPECT_TRUE(cfg);
        return *cfg;
    };
    // The expected messages quote the config path, so they are built from it.
    const std::string path = config_path.string();
    struct Case {
        std::string name, value;
        config::SourceKind source;
        std::string error;
    };
    // SNMP case: the variable supplies targets only this process sees, so a service started from
    // the file alone would fail the SNMP check quoted inside the message. Identity case: the
    // variable moves the identity away from the path the file names.
    const Case cases[] = {
        {"UPS_SNMP_TARGETS", R"([{"host":"127.0.0.1","port":1161}])", config::SourceKind::Snmp,
         "UPS_SNMP_TARGETS gives this command SNMP targets that the service will not have: it "
         "reads " +
             path +
             " without this command's environment and would refuse to start "
             "(invalid SNMP config: source=snmp but snmp.targets is empty; configure at least one "
             "SNMP target). Nothing was sent to the cloud and the code is still unused. Write the "
             "targets into the \"snmp\" section of " +
             path +
             ", or run the command again without "
             "UPS_SNMP_TARGETS."},
        {"UPS_IDENTITY_PATH", (dir / "elsewhere" / "identity.json").string(),
         config::SourceKind::Mock,
         "UPS_IDENTITY_PATH would put the identity at " +
             (dir / "elsewhere" / "identity.json").string() + ", but the service reads " + path +
             " without this command's environment and looks for it at " +
             (dir / "identity.json").string() +
             ", so it would start without it. Nothing was sent to the cloud and the code is still "
             "unused. Set \"identity_path\" in " +
             path + " to that place, or run the command again without UPS_IDENTITY_PATH."},
    };
    // Snapshot taken once, before the loop; every refused case must leave the file exactly as it
    // was.
    const auto before = slurp(config_path);
    output::Capture out;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reloading on each pass keeps one case's variable from leaking into the next.
        auto cfg = with_env(c.name, c.value);
        cfg.source = c.source;  // as --source gives it
        auto refused = run(enroll_cmd::enroll_here(cfg, config_path, blob, pool));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(), c.error);
        // No request of any kind reached the cloud, which is what lets the message promise the
        // code is still unused.
        EXPECT_TRUE(cloud.requests().empty());
        EXPECT_EQ(slurp(config_path), before);
        EXPECT_FALSE(fs::exists(dir / "identity.json"));
    }
    // A variable that leaves what the file says as it is changes nothing: the code still works.
    auto cfg = with_env("UPS_IDENTITY_PATH", (dir / "identity.json").string());
    cfg.source = config::SourceKind::Mock;
    auto done = run(enroll_cmd::enroll_here(cfg, config_path, blob, pool));
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_TRUE(fs::exists(dir / "identity.json"));
    // out spans the refused cases and the final enrollment, so an empty stderr means none of them
    // printed anything there.
    EXPECT_EQ(out.err(), "");
}

TEST(CliEnrollHere, FailuresCarryTheirChain) {
    boost::asio::thread_pool pool(1);
    // GOOD is only offered in cases that must be refused before sending; MORE is spent by the
    // final, successful enrollment.
    TestCloud cloud{TestCloud::Options{.enroll_codes = {"GOOD", "MORE"}}};
    TempDir dir;
    // The config is built in memory with defaults plus the identity path. The source is left
    // unset, which produces the warning at the end.
    config::AgentConfig cfg;
    cfg.identity_path = dir / "identity.json";
    const std::string config_text = R"({"identity_path":")" + cfg.identity_path.string() + R"("})";
    { std::ofstream(dir / "config.json") << config_text; }
    output::Capture out;

    // A string that does not decode as a connection code fails locally with a fixed text.
    auto bad_blob = run(enroll_cmd::enroll_here(cfg, dir / "config.json", "UPS1GARBAGE", pool));
    ASSERT_FALSE(bad_blob);
    EXPECT_EQ(bad_blob.error().to_string(),
              "Invalid or incomplete connection code. Copy it again from the portal.");

    // WRONG is not among the cloud's codes, so the cloud rejects it. The error keeps its chain
    // behind the "enrollment failed: " prefix.
    auto rejected = run(enroll_cmd::enroll_here(
        cfg, dir / "config.json", ambrix_ipc::connect::encode(cloud.base_url(), "WRONG"), pool));
    ASSERT_FALSE(rejected);
    EXPECT_TRUE(rejected.error().to_string().starts_with("enrollment failed: "))
        << rejected.error().to_string();
    EXPECT_FALSE(fs::exists(cfg.identity_path));

    // A config.json that could not be written, or that the next start would refuse, is found
    // out before the code is sent.
    const auto file = dir / "a-file";
    { std::ofstream(file) << "x"; }
    // This path sits under a regular file, so creating its parent fails with "Not a directory",
    // and the message quotes that error.
    const auto unwritable_path = file / "config.json";
    // Counts only enroll requests, so the pre-checks can be shown to send none.
    const auto enroll_count = [&] {
        return cloud.requests_to(ambrix_test::Endpoint::enroll).size();
    };
    const auto sent_before = enroll_count();
    auto unwritable = run(enroll_cmd::enroll_here(
        cfg, unwritable_path, ambrix_ipc::connect::encode(cloud.base_url(), "GOOD"), pool));
    ASSERT_FALSE(unwritable);
    // The advice depends on the effective user. Root is told to make the path writable or name
    // another file with --config; anyone else is told to retry with sudo.
    EXPECT_EQ(unwritable.error().to_string(),
              "The configuration file " + unwritable_path.string() +
                  " cannot be written (creating " + file.string() +
                  ": Not a directory), so nothing was sent to the cloud and the code is still "
                  "unused. " +
                  (::geteuid() == 0 ? "Make " + file.string() +
                                          " writable, or name another configuration file with "
                                          "--config, and run the command again."
                                    : std::string("Run the command again with sudo.")));
    // A copy with an SNMP source but no targets. It fails the same check quoted in the environment
    // case, before anything is sent.
    auto snmp = cfg;
    snmp.source = config::SourceKind::Snmp;
    auto no_target = run(enroll_cmd::enroll_here(
        snmp, dir / "config.json", ambrix_ipc::connect::encode(cloud.base_url(), "GOOD"), pool));
    ASSERT_FALSE(no_target);
    EXPECT_EQ(no_target.error().to_string(),
              "invalid SNMP config: source=snmp but snmp.targets is empty; configure at least one "
              "SNMP target");
    // Neither pre-check reached the enroll endpoint, created the identity or touched the config
    // file.
    EXPECT_EQ(enroll_count(), sent_before);
    EXPECT_FALSE(fs::exists(cfg.identity_path));
    EXPECT_EQ(slurp(dir / "config.json"), config_text);
    // Refusals come back as errors and print nothing to stdout.
    EXPECT_EQ(out.out(), "");

    // No source configured: enrolled, with a warning that names the file to fix.
    auto warned = run(enroll_cmd::enroll_here(
        cfg, dir / "config.json", ambrix_ipc::connect::encode(cloud.base_url(), "MORE"), pool));
    // A missing source does not block enrollment; it only adds a warning on stderr.
    ASSERT_TRUE(warned) << warned.error().to_string();
    // stderr holds only this warning, so none of the earlier failures wrote to it.
    EXPECT_EQ(out.err(),
              "Warning: The configuration does not say which UPS to read: the agent "
              "produces no measurements. Set \"source\" (usb or snmp) in " +
                  (dir / "config.json").string() + ".\n");
}

}  // namespace
}  // namespace ambrix_agent::cli_client
