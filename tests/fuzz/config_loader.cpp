// The configuration loader on any file and environment: it answers a
// configuration or an error, and a loaded configuration written back as the
// file loads again unchanged.
//
// Input: the file's bytes, then optionally a NUL and NUL-separated
// "NAME=VALUE" environment entries.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>

#include "ambrix_core/json/json.hpp"
#include "ambrix_core/log.hpp"
#include "ambrix_core/text.hpp"
#include "config/config.hpp"
#include "fuzz_check.hpp"

namespace config = ambrix_agent::config;
namespace json = ambrix_core::json;

namespace {

std::string g_dir;
std::string g_file;

void remove_dir() {
    ::unlink(g_file.c_str());
    ::rmdir(g_dir.c_str());
}

void write_file(std::string_view bytes) {
    std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/ambrix-fuzz-config-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    g_dir = tmpl;
    g_file = g_dir + "/config.json";
    std::atexit(remove_dir);
    // Log events are still formatted, just not shown.
    if (!ambrix_fuzz::verbose()) ambrix_core::log::set_sinks({});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in = ambrix_fuzz::text(data, size);
    std::size_t nul = in.find('\0');
    std::map<std::string, std::string, std::less<>> env;
    if (nul != std::string_view::npos) {
        std::string_view rest = in.substr(nul + 1);
        while (!rest.empty()) {
            std::string_view entry = rest.substr(0, rest.find('\0'));
            rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
            std::size_t eq = entry.find('=');
            if (eq != std::string_view::npos)
                env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
        }
        in = in.substr(0, nul);
    }
    config::EnvLookup lookup = [&env](std::string_view name) -> std::optional<std::string> {
        // As the process environment answers: unset, or not UTF-8, is none.
        auto it = env.find(name);
        if (it == env.end() || !ambrix_core::text::is_valid_utf8(it->second)) return std::nullopt;
        return it->second;
    };
    config::EnvLookup none = [](std::string_view) -> std::optional<std::string> {
        return std::nullopt;
    };

    write_file(in);
    auto cfg = config::AgentConfig::load_with_env(g_file, lookup);
    if (!cfg) {
        FUZZ_CHECK(!cfg.error().to_string().empty(), "an error without a text");
        ambrix_fuzz::refused(cfg.error().to_string());
        return 0;
    }
    // What the environment gave is now part of the file: reading it back with
    // no environment must give the same configuration.
    auto text = json::encode(*cfg);
    FUZZ_CHECK(text.has_value(), "a loaded configuration does not encode");
    write_file(*text);
    auto again = config::AgentConfig::load_with_env(g_file, none);
    FUZZ_CHECK(again.has_value(), "a written configuration does not load");
    FUZZ_CHECK(*again == *cfg, "a written configuration loads differently");
    return 0;
}
