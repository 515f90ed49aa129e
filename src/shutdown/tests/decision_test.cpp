#include "shutdown/decision.hpp"

#include <gtest/gtest.h>

namespace ambrix_agent::shutdown::decide {
namespace {

TEST(ShutdownSettings, Defaults) {
    const ShutdownSettings s;
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.mains_device_id, std::nullopt);
    EXPECT_EQ(s.max_on_battery_min, 10u);
    EXPECT_EQ(s.countdown_s, 60u);
    EXPECT_EQ(s.armed_device(), std::nullopt);
}

TEST(ShutdownSettings, ArmedDevice) {
    struct Case {
        bool enabled;
        std::optional<std::string> id;
        std::optional<std::string_view> want;
    };
    const Case cases[] = {
        {true, "ups1", "ups1"},
        {false, "ups1", std::nullopt},
        {true, std::nullopt, std::nullopt},
        {true, "", std::nullopt},
        {true, " \t\r\n\v\f", std::nullopt},
        // NBSP, ideographic space, line separator, NEL: Unicode white space too.
        {true, "\u00A0\u3000\u2028\u0085", std::nullopt},
        {true, "  ups1\t\n", "ups1"},
        {true, "\u3000ups1\u00A0", "ups1"},
        {true, "ups 1", "ups 1"},
        // Not white space: zero-width space, and bytes that are not valid UTF-8.
        {true, "\u200B", "\u200B"},
        {true, "\xC2 ups1 \xA0", "\xC2 ups1 \xA0"},
        {true, "UPS1", "UPS1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.value_or("<none>"));
        const ShutdownSettings s{c.enabled, c.id, 10, 60};
        EXPECT_EQ(s.armed_device(), c.want);
    }
}

TEST(Cause, NumbersAndNames) {
    EXPECT_EQ(static_cast<int>(Cause::LowBattery), 1);
    EXPECT_EQ(static_cast<int>(Cause::TimeCap), 2);
    EXPECT_EQ(debug_name(Cause::LowBattery), "LowBattery");
    EXPECT_EQ(debug_name(Cause::TimeCap), "TimeCap");
}

}  // namespace
}  // namespace ambrix_agent::shutdown::decide
