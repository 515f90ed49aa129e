// The SNMP source's pure pieces: values, identities, alarms and flags.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "snmp_source/snmp_source.hpp"

namespace ambrix_agent::snmp_source {
namespace {

namespace status = source::status;
using ::testing::ElementsAre;

Value octets(std::string s) {
    Value v;
    v.kind = Value::Kind::OctetString;
    v.bytes = std::move(s);
    return v;
}
// Sets both payload fields whatever the kind, so the tests check that value_as_int reads the right
// one.
Value of_kind(Value::Kind k, std::int64_t i, std::uint64_t u) {
    Value v;
    v.kind = k;
    v.integer = i;
    v.unsigned_ = u;
    return v;
}
// Dereferences parse_oid without a check, so the text must be a valid OID.
Value oid_value(std::string_view text) {
    Value v;
    v.kind = Value::Kind::ObjectIdentifier;
    v.oid = *parse_oid(text);
    return v;
}

TEST(SnmpValues, TextAndIntegerConversions) {
    EXPECT_EQ(value_as_string(octets("  rack2 \t")), "rack2");
    EXPECT_EQ(value_as_string(octets("\xff"
                                     "ab")),
              "\xEF\xBF\xBD"
              "ab");
    EXPECT_EQ(value_as_string(octets("\xE2\x80\x83 x \xC2\xA0")), "x");  // Unicode blanks
    EXPECT_EQ(value_as_string(octets("   ")), "");
    // Embedded NUL bytes survive conversion and trimming.
    EXPECT_EQ(value_as_string(octets(std::string("a\0b", 3))), std::string("a\0b", 3));
    Value opaque = octets("x");
    opaque.kind = Value::Kind::Opaque;
    EXPECT_FALSE(value_as_string(opaque));
    EXPECT_FALSE(value_as_string(of_kind(Value::Kind::Integer, 5, 0)));

    EXPECT_EQ(value_as_int(of_kind(Value::Kind::Integer, -5, 0)), -5);
    // Counter32 at its maximum stays positive after the zero-extending cast.
    EXPECT_EQ(value_as_int(of_kind(Value::Kind::Counter32, 0, 4294967295u)), 4294967295);
    EXPECT_EQ(value_as_int(of_kind(Value::Kind::Unsigned32, 0, 7)), 7);
    EXPECT_EQ(value_as_int(of_kind(Value::Kind::TimeTicks, 0, 100)), 100);
    // A Counter64 of all ones comes back as -1, its bit pattern read as signed.
    EXPECT_EQ(value_as_int(of_kind(Value::Kind::Counter64, 0, ~0ull)), -1);
    EXPECT_FALSE(value_as_int(octets("5")));
    EXPECT_FALSE(value_as_int(oid_value("1.3")));
}

TEST(SnmpValues, OidTexts) {
    EXPECT_THAT(*parse_oid("1.3.6.1.2.1.1.5.0"), ElementsAre(1, 3, 6, 1, 2, 1, 1, 5, 0));
    EXPECT_EQ(oid_text(*parse_oid("1.3.6.1.4.1.318")), "1.3.6.1.4.1.318");
    // The largest 32-bit arc parses; 4294967296 below is rejected as out of range, as are empty
    // arcs, signs and spaces.
    EXPECT_EQ(*parse_oid("4294967295"), Oid{4294967295u});
    for (const char* bad : {"", ".1.3", "1.3.", "1..3", "1.x", "4294967296", "-1", "1 .3"})
        EXPECT_FALSE(parse_oid(bad)) << bad;
}

TEST(SnmpIdentity, SysnameThenSysoidThenHost) {
    ResolvedTarget t{"10.0.0.5", "public", *SocketAddr::numeric("10.0.0.5", 161), 161};
    const std::optional<std::string> oid = "1.3.6.1.4.1.318.1";
    EXPECT_EQ(device_identity(t, " rack2 ", oid),
              (std::pair<std::string, std::uint8_t>{"snmp:sysname:rack2", 5}));
    EXPECT_EQ(device_identity(t, "Rack 2", std::nullopt).first, "snmp:sysname:Rack 2");
    // Each of these fails either the varied-character check or the placeholder list, so the
    // sysoid@host identity is used.
    for (const char* unusable :
         {"N/A", "Unknown", "NULL", "none", "x", "--", "zzzz", " ", "", "\xC3\xA9\xC3\xA9"}) {
        EXPECT_EQ(
            device_identity(t, unusable, oid),
            (std::pair<std::string, std::uint8_t>{"snmp:sysoid:1.3.6.1.4.1.318.1@10.0.0.5", 3}))
            << unusable;
    }
    // Two different characters are enough for a sysname identity.
    EXPECT_EQ(device_identity(t, "ab", oid).second, 5);
    EXPECT_EQ(device_identity(t, std::nullopt, std::nullopt),
              (std::pair<std::string, std::uint8_t>{"snmp:host:10.0.0.5:161", 6}));
    // An empty sysoid counts as absent, so "--" falls through to host and port.
    EXPECT_EQ(device_identity(t, "--", std::string()).first, "snmp:host:10.0.0.5:161");
}

TEST(SnmpAlarms, OnlyWellKnownAlarmShapesCount) {
    std::vector<std::pair<Oid, Value>> rows = {
        {*parse_oid("1.3.6.1.2.1.33.1.6.2.1.2.1"), oid_value("1.3.6.1.2.1.33.1.6.3.8")},
        {*parse_oid("1.3.6.1.2.1.33.1.6.2.1.2.2"), oid_value("1.3.6.1.4.1.99.1.6.3.8")},
        {*parse_oid("1.3.6.1.2.1.33.1.6.2.1.2.3"), oid_value("1.3.6.1.2.1.33.1.6.3.8.0")},
        {*parse_oid("1.3.6.1.2.1.33.1.6.2.1.2.4"), octets("1.3.6.1.2.1.33.1.6.3.2")},
        {*parse_oid("1.3.6.1.2.1.33.1.6.2.1.2.5"), oid_value("1.3.6.1.2.1.33.1.6.3.2")},
    };
    // Rows two to four are dropped for a foreign prefix, a 12-arc OID and a text value; only 8 and
    // 2 remain, in row order.
    EXPECT_THAT(well_known_alarms(rows), ElementsAre(8u, 2u));
}

TEST(SnmpFlags, OutputSourceBatteryStatusAndAlarms) {
    struct Case {
        std::optional<std::int64_t> output, battery;
        std::vector<std::uint32_t> alarms;
        std::uint32_t flags;
    };
    // Each case lists output source, battery status, alarms and the expected flag word; unlisted
    // values such as 99, and alarm 0, add nothing.
    const Case cases[] = {
        {5, 3, {2}, 0x26},
        {3, std::nullopt, {2}, 0x22},
        {4, std::nullopt, {}, 0x80},
        {std::nullopt, 4, {}, 0x204},
        {2, std::nullopt, {}, status::OFF},
        {6, 2, {}, status::OL},
        {7, 1, {}, status::OL},
        {1, std::nullopt, {}, 0},
        {99, 99, {99, 0}, 0},
        {3, std::nullopt, {1}, status::OL | status::RB},
        {3, std::nullopt, {3}, status::OL | status::LB},
        {3, std::nullopt, {4}, status::OL | status::LB | status::ALARM},
        {3, std::nullopt, {5, 6, 7, 17, 18}, status::OL | status::ALARM},
        {3, std::nullopt, {8, 9}, status::OL | status::OVER | status::BYPASS},
        {std::nullopt, std::nullopt, {}, 0},
    };
    // A failing case prints its output source and battery status, with -1 standing for none.
    for (const Case& c : cases)
        EXPECT_EQ(status_flags(c.output, c.battery, c.alarms), c.flags)
            << c.output.value_or(-1) << " " << c.battery.value_or(-1);
}

}  // namespace
}  // namespace ambrix_agent::snmp_source
