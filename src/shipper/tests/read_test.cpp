// A device list with a time limit, in simulated time: a list of no devices is told apart from no
// list at all (a listing past its limit, or one that failed).

#include "shipper/read.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <stdexcept>

#include "shipper/tests/sim_support.hpp"

namespace ambrix_agent::shipper {
namespace {

namespace asio = boost::asio;
using testing::ManualClock;
using testing::run_sim;
using testing::ScriptedSource;
using namespace std::chrono_literals;

class FailingListSource final : public source::Source {
  public:
    boost::asio::awaitable<std::vector<model::DeviceDecl>> devices() const override {
        throw std::runtime_error("bus gone");
        // The co_return makes devices() a coroutine, so the throw reaches list_devices when it
        // awaits the listing rather than when devices() is called.
        co_return std::vector<model::DeviceDecl>{};
    }
    boost::asio::awaitable<std::optional<source::Snapshot>> snapshot(std::string) const override {
        co_return std::nullopt;
    }
};

TEST(ListDevicesTest, NoDevicesIsAListAndNoListInTimeIsNone) {
    struct Case {
        const char* name;
        int devices;
        Clock::duration delay;
        bool fails;
        std::optional<std::size_t> listed;  // none: no list
        // Value of clock->elapsed() when list_devices returns; compared exactly, so it must be a
        // whole simulated instant such as 0, 14 or 15.
        double ends_at;                     // simulated seconds
    };
    // With the 15s limit, a 14s delay still yields an empty list at 14s, while a 1h delay is cut
    // off at exactly 15s with no list.
    const Case cases[] = {
        {"two devices", 2, 0s, false, 2, 0},
        {"no device", 0, 0s, false, 0, 0},
        {"no device, slow but in time", 0, 14s, false, 0, 14},
        {"a listing past its limit", 1, 1h, false, std::nullopt, 15},
        {"a failing listing", 0, 0s, true, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<ManualClock>();
        // Either a source whose listing throws, or a scripted one holding c.devices devices named
        // ups-0, ups-1 and so on, listed after c.delay of simulated time.
        std::shared_ptr<const source::Source> src;
        if (c.fails) {
            src = std::make_shared<FailingListSource>();
        } else {
            auto scripted = std::make_shared<ScriptedSource>(clock);
            for (int i = 0; i < c.devices; ++i) scripted->add("ups-" + std::to_string(i));
            scripted->list_delay = c.delay;
            src = scripted;
        }
        // Set only once list_devices has returned, so run_sim's predicate below turns true exactly
        // when the listing is settled.
        std::optional<double> ended;
        auto run = [&]() -> asio::awaitable<std::optional<std::vector<model::DeviceDecl>>> {
            auto list = co_await list_devices(src, clock, 15s);
            ended = clock->elapsed();
            co_return list;
        };
        asio::io_context io;
        auto f = asio::co_spawn(io, run(), asio::use_future);
        // Simulated time is capped at 1h here, well beyond the 15s limit, so a listing that never
        // settles fails the case instead of hanging.
        ASSERT_TRUE(run_sim(io, *clock, 1h, [&] { return ended.has_value(); }));
        auto list = f.get();
        ASSERT_EQ(list.has_value(), c.listed.has_value());
        if (list) {
            EXPECT_EQ(list->size(), *c.listed);
        }
        EXPECT_EQ(*ended, c.ends_at);
        run_sim(io, *clock, 2h, [] { return false; });  // the abandoned listing ends too
    }
}

}  // namespace
}  // namespace ambrix_agent::shipper
