// Each module logs under its own module path. One event of each module that is
// cheap to provoke in-process, checked for its target.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ambrix_core/log.hpp"
#include "buffer/buffer.hpp"
#include "buffer/sqlite.hpp"
#include "command/processor.hpp"
#include "config/config.hpp"
#include "model/model.hpp"
#include "shutdown/platform/linux.hpp"
#include "shutdown/platform/mod.hpp"
#include "source/source.hpp"

namespace ambrix_agent {
namespace {

namespace fs = std::filesystem;
namespace log = ambrix_core::log;
using namespace std::chrono_literals;

// An outbox that refuses every write.
class RefusingBuffer : public buffer::Buffer {
  public:
    // Only enqueue fails, which is all the shipper case needs; every other member reports an empty
    // success.
    ambrix_core::Result<void> enqueue(buffer::BufferedItem) override {
        return std::unexpected(ambrix_core::Error("disk on fire"));
    }
    ambrix_core::Result<std::vector<buffer::BufferedItem>> peek_batch(std::size_t) override {
        return std::vector<buffer::BufferedItem>{};
    }
    ambrix_core::Result<void> remove(const std::vector<std::string>&) override { return {}; }
    ambrix_core::Result<std::vector<std::pair<std::string, std::uint32_t>>> record_rejects(
        const std::vector<std::string>&) override {
        return std::vector<std::pair<std::string, std::uint32_t>>{};
    }
    ambrix_core::Result<std::uint64_t> depth() override { return 0; }
};

// PATH is an empty directory for the duration, so no systemctl can be found.
class EmptyPath {
  public:
    EmptyPath() {
        // A writable array, because mkdtemp edits its template in place.
        char templ[] = "/tmp/ambrix-targets-XXXXXX";
        if (::mkdtemp(templ) != nullptr) dir_ = templ;
        if (const char* p = std::getenv("PATH")) saved_ = p;
        ::setenv("PATH", dir_.c_str(), 1);
    }
    ~EmptyPath() {
        ::setenv("PATH", saved_.c_str(), 1);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

  private:
    fs::path dir_;
    std::string saved_;
};

TEST(LogTargets, EachModuleLogsUnderItsPath) {
    struct Case {
        const char* target;
        const char* message;
        std::function<void()> provoke;
    };
    const Case cases[] = {
        {"ambrix_agent::shutdown::platform",
         "shutdown not armed: this process is not the ambrix-agent service",
         [] { (void)shutdown::platform::real_halt()->power_off("test"); }},
        {"ambrix_agent::shutdown::platform::linux", "requesting an orderly poweroff via systemctl",
         [] {
             // With no systemctl to find on PATH, the request cannot reach the host; the small
             // limit and poll keep the wait short.
             EmptyPath path;
             (void)shutdown::platform::linux_host::power_off("test", {.limit = 1s, .poll = 10ms});
         }},
        {"ambrix_agent::config", "ignoring unknown UPS_SOURCE",
         [] {
             config::AgentConfig cfg;
             config::apply_env(cfg, [](std::string_view name) -> std::optional<std::string> {
                 // An unknown UPS_SOURCE value is what the config case logs about.
                 if (name == "UPS_SOURCE") return "carrier-pigeon";
                 return std::nullopt;
             });
         }},
        {"ambrix_agent::source", "source = mock",
         [] {
             config::AgentConfig cfg;
             cfg.source = config::SourceKind::Mock;
             (void)source::from_config(cfg, "/nonexistent/config.json");
         }},
        {"ambrix_agent::command",
         "no command_signing_public_key configured; all downlink commands will be rejected as "
         "unverifiable",
         [] { command::CommandProcessor processor("agent", std::nullopt, nullptr); }},
        {"ambrix_agent::buffer::sqlite", "event buffer cap exceeded; dropped oldest events",
         [] {
             // Two events go into the in-memory outbox so that the second trips the event cap and
             // the oldest is dropped.
             auto outbox = buffer::sqlite::SqliteBuffer::open_in_memory(1, 1);
             ASSERT_TRUE(outbox);
             for (const char* key : {"e1", "e2"}) {
                 buffer::BufferedItem item;
                 item.idempotency_key = key;
                 item.kind = model::item_kind::event;
                 // ASSERT inside the lambda returns from the lambda only, not from the test.
                 ASSERT_TRUE((*outbox)->enqueue(std::move(item)));
             }
         }},
        {"ambrix_agent::shipper", "failed to enqueue telemetry item",
         [] {
             model::IngestItem item;
             item.idempotency_key = "k1";
             // The refusing buffer makes the enqueue fail, which enqueue_into reports under the
             // shipper's target.
             buffer::enqueue_into(std::make_shared<RefusingBuffer>(), std::move(item));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // A fresh capture per case, so exactly one matching event must come from this case alone.
        log::Capture logs;
        c.provoke();
        const auto found = logs.find(c.message);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].target, c.target);
    }
}

}  // namespace
}  // namespace ambrix_agent
