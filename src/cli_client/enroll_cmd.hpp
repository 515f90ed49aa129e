#pragma once

// `enroll`: attaches the agent to the cloud with the portal's code. The
// running service does it when it answers; when none answers (an
// installation, before the service starts) this process enrolls itself,
// writes the identity file and merges the cloud address and the source into
// config.json.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ambrix_core/error.hpp"
#include "cli_client/mod.hpp"
#include "config/config.hpp"

namespace boost::asio {
class thread_pool;
}

namespace ambrix_agent::cli_client::enroll_cmd {

// What is enrolled.
struct Prepared {
    std::string blob;                          // the connection string
    std::vector<std::string> notes;            // shown before anything is sent
    std::optional<std::string> source_caveat;  // added when the service enrolled

    friend bool operator==(const Prepared&, const Prepared&) = default;
};

// The enrollment done in this process, with a connection string.
using DirectEnroll =
    std::function<boost::asio::awaitable<ambrix_core::Result<void>>(std::string blob)>;

struct NotAnswering {
    friend bool operator==(const NotAnswering&, const NotAnswering&) = default;
};
struct Answered {
    CliOutcome outcome;
    std::optional<std::string> line;  // printed on standard output
    friend bool operator==(const Answered&, const Answered&) = default;
};
using ServiceAnswer = std::variant<NotAnswering, Answered>;

inline constexpr std::string_view kExampleHost = "cloud.example.com";

boost::asio::awaitable<CliOutcome> enroll(std::string code, std::optional<std::string> url,
                                          std::string configured_url,
                                          std::optional<config::SourceKind> source,
                                          DirectEnroll direct);
boost::asio::awaitable<CliOutcome> enroll_with(RequestFn request, Prepared prepared,
                                               DirectEnroll direct);
boost::asio::awaitable<ServiceAnswer> ask_the_service(const RequestFn& request,
                                                      const std::string& blob);
boost::asio::awaitable<std::string> enrolled_line(const RequestFn& request);

CliOutcome with_source_caveat(CliOutcome outcome, const std::optional<std::string>& caveat);
OrOutcome<Prepared> prepare_blob(std::string_view code, const std::optional<std::string>& url,
                                 std::string_view configured_url,
                                 std::optional<config::SourceKind> source);

// Whether this process can create the identity file: its directory exists
// or can be made, lets this process add a file, and holds no file of that
// name. The error is a sentence for the user.
ambrix_core::Result<void> check_identity_storable(const std::filesystem::path& identity_path);

// Whether this process can merge-write the configuration file: its directory
// exists or can be made and lets this process replace a file, and the file,
// if any, can be read. The error is a sentence for the user naming the file.
ambrix_core::Result<void> check_config_writable(const std::filesystem::path& config_path);

// Whether the next start takes the configuration the enrollment will write:
// the merged file, read without this command's environment, passes the loader
// and the start's checks, and names the identity file that `cfg` will write.
// Where only a UPS_ variable of this command (UPS_IDENTITY_PATH,
// UPS_SNMP_TARGETS) makes `cfg` differ, the error names that variable;
// otherwise it is the start's own.
ambrix_core::Result<void> check_next_start(const config::AgentConfig& cfg,
                                           const std::filesystem::path& config_path,
                                           std::string_view url);

// The direct enrollment: refuses over an existing identity, where it could
// not save one or the configuration, or when the next start would refuse what
// it writes; then enrolls, saves the identity, merges "cloud_url" and "source"
// into the configuration file and prints what it wrote. Its requests run on
// `blocking_pool`.
boost::asio::awaitable<ambrix_core::Result<void>> enroll_here(
    config::AgentConfig cfg, std::filesystem::path config_path, std::string blob,
    boost::asio::thread_pool& blocking_pool);

}  // namespace ambrix_agent::cli_client::enroll_cmd
