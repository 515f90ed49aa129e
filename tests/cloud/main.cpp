// ambrix-test-cloud: the loopback test cloud as a program, for end-to-end
// tests of the whole agent.
//
//   ambrix-test-cloud [--enroll-code CODE]... [--agent AGENT_ID:CLIENT_ID:SECRET]...
//                     [--token-ttl SECONDS] [--signing-seed BASE64_32_BYTES]
//                     [--reject-unknown-devices]
//                     [--strict-payloads]
//
// Prints the port it listens on (127.0.0.1) as its first line, then serves
// until SIGINT or SIGTERM. Tests drive it over HTTP under /_control/:
//   GET    /_control/requests      every recorded request (JSON array)
//   DELETE /_control/requests      forget them
//   POST   /_control/script        {"endpoint":"heartbeat","status":500,"body":"..",
//                                   "delay_ms":0,"drop":false,"stall_body":false,"repeat":false,
//                                   "content_type":"application/json","truncate_at":N}
//   DELETE /_control/scripts       forget every script
//   POST   /_control/commands      {"command_id":..,"device_uid":..,"type":4,"params":{..},
//                                   "not_after":..,"issued_at":..,"agent_id":..,"signature":..}
//   GET    /_control/acks          acknowledgements received
//   PUT    /_control/config        {"config_version":2,"heartbeat_interval_s":5,"grace_s":90,
//                                   "sampling":null,"disabled_devices":[..],"branding":{..},
//                                   "send_signing_key":true}
//   POST   /_control/enroll_codes  {"code":"..."}
//   POST   /_control/revoke_tokens
//   GET    /_control/agents        enrolled agents with their credentials

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "ambrix_core/crypto.hpp"
#include "cloud/test_cloud.hpp"

namespace {

int usage(const char* why) {
    std::fprintf(stderr, "ambrix-test-cloud: %s\n", why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    ambrix_test::TestCloud::Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--enroll-code") {
            const char* v = value();
            if (v == nullptr) return usage("--enroll-code needs a value");
            options.enroll_codes.emplace_back(v);
        } else if (arg == "--agent") {
            const char* v = value();
            std::string_view s = v ? v : "";
            auto a = s.find(':'), b = s.find(':', a == s.npos ? a : a + 1);
            if (a == s.npos || b == s.npos) return usage("--agent needs AGENT_ID:CLIENT_ID:SECRET");
            options.agents.push_back({std::string(s.substr(0, a)),
                                      std::string(s.substr(a + 1, b - a - 1)),
                                      std::string(s.substr(b + 1))});
        } else if (arg == "--token-ttl") {
            const char* v = value();
            std::string_view s = v ? v : "";
            auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), options.token_ttl_s);
            if (s.empty() || ec != std::errc() || p != s.data() + s.size())
                return usage("--token-ttl needs a number of seconds");
        } else if (arg == "--signing-seed") {
            const char* v = value();
            auto seed = ambrix_core::crypto::base64_decode(v ? v : "");
            if (!seed || seed->size() != 32)
                return usage("--signing-seed needs base64 of 32 bytes");
            std::array<std::uint8_t, 32> s{};
            std::memcpy(s.data(), seed->data(), s.size());
            options.signing_seed = s;
        } else if (arg == "--reject-unknown-devices") {
            options.reject_unknown_devices = true;
        } else if (arg == "--strict-payloads") {
            options.strict_payloads = true;
        } else {
            return usage(("unknown argument " + std::string(arg)).c_str());
        }
    }

    // Block the stop signals before any thread starts, then wait for one.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    ambrix_test::TestCloud cloud(std::move(options));
    std::printf("%u\n", static_cast<unsigned>(cloud.port()));
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    return 0;
}
