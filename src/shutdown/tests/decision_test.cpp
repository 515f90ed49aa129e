/*
 * Tests the shutdown settings: their defaults, when armed_device yields an id, Cause's numbers and
 * names, and how the settings decode from and encode to JSON. The table tests run each case under
 * SCOPED_TRACE so that a failure names its input.
 */
#include "shutdown/decision.hpp"

#include <gtest/gtest.h>

#include "ambrix_core/json/json.hpp"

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
    // armed_device needs enabled and an id that is non-empty after Unicode white space is trimmed
    // from both ends. The trimmed id is returned with inner spaces and letter case kept; a
    // zero-width space and invalid UTF-8 bytes are not treated as white space.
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
        // Cap 10 and countdown 60 are the defaults; only enabled and the id vary between cases.
        const ShutdownSettings s{c.enabled, c.id, 10, 60};
        EXPECT_EQ(s.armed_device(), c.want);
    }
}

// Pins Cause's numbers and debug names, so reordering the enumerators fails here.
TEST(Cause, NumbersAndNames) {
    EXPECT_EQ(static_cast<int>(Cause::LowBattery), 1);
    EXPECT_EQ(static_cast<int>(Cause::TimeCap), 2);
    EXPECT_EQ(debug_name(Cause::LowBattery), "LowBattery");
    EXPECT_EQ(debug_name(Cause::TimeCap), "TimeCap");
}

}  // namespace
}  // namespace ambrix_agent::shutdown::decide

namespace ambrix_agent::shutdown::decide {
namespace {

namespace json = ambrix_core::json;

TEST(ShutdownSettingsJson, Reads) {
    struct Case {
        const char* text;
        ShutdownSettings want;
    };
    // Missing keys take the defaults and unknown keys are skipped. A null id means no id, the full
    // unsigned 32-bit range is accepted, and the id is stored untrimmed, because trimming happens
    // only in armed_device.
    const Case cases[] = {
        {"{}", ShutdownSettings{}},
        {R"({"enabled":true,"mains_device_id":"ups1","max_on_battery_min":5,"countdown_s":30})",
         {true, "ups1", 5, 30}},
        {R"({"countdown_s":0,"enabled":true})", {true, std::nullopt, 10, 0}},
        {R"({"mains_device_id":null,"other":[1,2],"max_on_battery_min":4294967295})",
         {false, std::nullopt, 4294967295u, 60}},
        {R"({"mains_device_id":" ups1 "})", {false, " ups1 ", 10, 60}},  // stored as given
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = json::decode<ShutdownSettings>(c.text);
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(*got, c.want);
    }
}

TEST(ShutdownSettingsJson, Refuses) {
    struct Case {
        const char* text;
        const char* message_part;
    };
    // Duplicate keys, integers outside the unsigned 32-bit range, fractions, wrong types and a top
    // level that is not an object are all rejected; each case names a fragment the error message
    // must contain.
    const Case cases[] = {
        {R"({"enabled":true,"enabled":false})", "duplicate field `enabled`"},
        {R"({"countdown_s":4294967296})", "invalid value: integer `4294967296`"},
        {R"({"countdown_s":-1})", "invalid value: integer `-1`"},
        {R"({"countdown_s":1.5})", "invalid type"},
        {R"({"enabled":"yes"})", "invalid type"},
        {R"({"mains_device_id":5})", "invalid type"},
        {"null", "invalid type"},  // null is not a request for the defaults
        {"[]", "invalid type"},
        {"true", "invalid type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = json::decode<ShutdownSettings>(c.text);
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().message.find(c.message_part), std::string::npos)
            << got.error().message;
    }
}

// Encoding always writes all four keys in this order, writes null for a missing id and escapes
// quotes inside the id.
TEST(ShutdownSettingsJson, WritesEveryKeyInOrder) {
    EXPECT_EQ(
        json::encode(ShutdownSettings{}).value(),
        R"({"enabled":false,"mains_device_id":null,"max_on_battery_min":10,"countdown_s":60})");
    EXPECT_EQ(
        json::encode(ShutdownSettings{true, "ups \"1\"", 1, 300}).value(),
        R"({"enabled":true,"mains_device_id":"ups \"1\"","max_on_battery_min":1,"countdown_s":300})");
}

}  // namespace
}  // namespace ambrix_agent::shutdown::decide
