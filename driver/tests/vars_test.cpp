/*
 * Tests the driver variable store and its helpers. Names are case-insensitive, and served values
 * are escaped and cut to 255 characters. The tree keeps case-insensitive order through deletion.
 * Enums, flags, aux values, the command list and the stale state are checked. Status and alarm
 * buffers are built by separate init/set/commit calls. Debug logging and two string helpers are
 * covered too. names() reads the tree in iteration order with each node's stored spelling.
 */
#include "vars.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "common.hpp"
#include "log_capture.hpp"
#include "str_util.hpp"

namespace ambrix_driver {
namespace {

using test::LogCapture;
using ::testing::ElementsAre;

std::vector<std::string> names(const DriverVars& v) {
    std::vector<std::string> out;
    for (const auto& [k, node] : v.tree()) out.push_back(node.name);
    return out;
}

TEST(DriverVars, ValueDifferingOnlyInCaseIsNotStored) {
    DriverVars v;
    // set_info returns 1 when it stores a value. It returns 0 when the new value differs only in
    // case, and lookups ignore the name's case.
    EXPECT_EQ(v.set_info("ups.status", "OL"), 1);
    EXPECT_EQ(v.set_info("UPS.STATUS", "ol"), 0);
    EXPECT_EQ(v.get_info("ups.status"), "OL");
    EXPECT_EQ(v.set_info("ups.status", "OB"), 1);
    EXPECT_EQ(v.get_info("Ups.Status"), "OB");
    EXPECT_FALSE(v.get_info("ups.load"));
}

TEST(DriverVars, ValuesAreServedEscapedAndCut) {
    DriverVars v;
    v.set_info("ups.model", "Smart \"UPS\" #1 \\x");
    // Quote, backslash and '#' are each served behind a backslash, while raw keeps the stored
    // text.
    EXPECT_EQ(v.get_info("ups.model"), "Smart \\\"UPS\\\" \\#1 \\\\x");
    EXPECT_EQ(v.tree().find("ups.model")->raw, "Smart \"UPS\" #1 \\x");

    // 255 characters of which one needs escaping: served cut to 255.
    std::string text(254, 'a');
    text.insert(text.begin(), '"');
    v.set_info("long", text);
    ASSERT_EQ(v.tree().find("long")->raw.size(), 255u);
    auto served = *v.get_info("long");
    EXPECT_EQ(served.size(), 255u);
    EXPECT_EQ(served.substr(0, 3), "\\\"a");

    // Over-long values are stored cut to 255 characters.
    v.set_info("longer", std::string(400, 'b'));
    EXPECT_EQ(v.get_info("longer")->size(), 255u);

    // An escape that would not fit drops the character with its backslash.
    std::string edge(254, 'c');
    edge += '#';
    v.set_info("edge", edge);
    EXPECT_EQ(*v.get_info("edge"), std::string(254, 'c'));
}

TEST(DriverVars, TreeIsOrderedIgnoringCaseAndSurvivesDeletion) {
    DriverVars v;
    // This insertion order gives an unbalanced tree. "D" has both subtrees when it is deleted, and
    // the second delete finds nothing, so it returns 0.
    for (const char* n : {"m", "D", "x", "b", "f", "a", "Z", "e", "g"}) v.set_info(n, "1");
    EXPECT_EQ(v.del_info("D"), 1);  // a node with two subtrees in an unbalanced tree
    EXPECT_EQ(v.del_info("d"), 0);
    // Order ignores case, so "Z" sorts after "x". Each node keeps the spelling it was stored with.
    EXPECT_THAT(names(v), ElementsAre("a", "b", "e", "f", "g", "m", "x", "Z"));
    for (const char* n : {"a", "b", "e", "f", "g", "m", "x", "z"}) EXPECT_TRUE(v.get_info(n)) << n;
}

TEST(DriverVars, EnumsKeepOrderWithoutExactDuplicates) {
    DriverVars v;
    LogCapture log;
    // add_enum on a missing variable returns 0 and logs. An exact duplicate also returns 0, but a
    // different-case value is added, in order.
    EXPECT_EQ(v.add_enum("input.sensitivity", "low"), 0);
    EXPECT_TRUE(log.contains("state_addenum: base variable (input.sensitivity) does not exist"));
    v.set_info("input.sensitivity", "low");
    EXPECT_EQ(v.add_enum("input.sensitivity", "low"), 1);
    EXPECT_EQ(v.add_enum("input.sensitivity", "high"), 1);
    EXPECT_EQ(v.add_enum("input.sensitivity", "low"), 0);
    EXPECT_EQ(v.add_enum("input.sensitivity", "LOW"), 1);  // case counts here
    EXPECT_THAT(v.tree().find("input.sensitivity")->enums, ElementsAre("low", "high", "LOW"));
}

TEST(DriverVars, FlagsAuxAndImmutability) {
    DriverVars v;
    LogCapture log;
    // Setting flags or aux on a missing variable only logs.
    v.set_flags("nope", VAR_FLAG_RW);
    v.set_aux("nope", 3);
    EXPECT_TRUE(log.contains("vars_set_flags: base variable (nope) does not exist"));
    EXPECT_TRUE(log.contains("vars_set_aux: base variable (nope) does not exist"));

    v.set_info("ups.id", "one");
    // Once immutable, set_info and del_info return 0, and set_flags logs without changing the
    // flags. The aux value set afterwards is still stored.
    v.set_flags("ups.id", VAR_FLAG_STRING | VAR_FLAG_IMMUTABLE);
    v.set_aux("ups.id", 10);
    EXPECT_EQ(v.set_info("ups.id", "two"), 0);
    EXPECT_EQ(v.del_info("ups.id"), 0);
    v.set_flags("ups.id", VAR_FLAG_RW);
    EXPECT_TRUE(log.contains("vars_set_flags: base variable (ups.id) is immutable"));
    const VarNode* n = v.tree().find("ups.id");
    EXPECT_EQ(n->raw, "one");
    EXPECT_EQ(n->flags, VAR_FLAG_STRING | VAR_FLAG_IMMUTABLE);
    EXPECT_EQ(n->aux, 10);
}

TEST(DriverVars, CommandsSortedIgnoringCaseWithoutDuplicates) {
    DriverVars v;
    // The case-insensitive duplicate "Load.Off" is dropped and the first spelling kept. The list
    // is sorted ignoring case.
    for (const char* c :
         {"load.off", "beeper.enable", "Load.Off", "beeper.disable", "test.battery.start"})
        v.add_cmd(c);
    EXPECT_THAT(v.cmds(),
                ElementsAre("beeper.disable", "beeper.enable", "load.off", "test.battery.start"));
}

TEST(DriverVars, StaleUntilFirstCycle) {
    DriverVars v;
    // A new store is stale until data_ok is called.
    EXPECT_TRUE(v.is_stale());
    v.data_ok();
    EXPECT_FALSE(v.is_stale());
    v.data_stale();
    EXPECT_TRUE(v.is_stale());
}

TEST(DriverVars, AlarmPrefixLastsUntilAFullUpdateWithoutAlarms) {
    DriverVars v;
    // Full update with an alarm.
    v.alarm_init();
    v.alarm_set("Replace battery!");
    v.alarm_set("Fan failure!");
    v.alarm_commit();
    v.status_init();
    v.status_set("OL");
    v.status_set("RB");
    v.status_commit();
    EXPECT_EQ(v.get_info("ups.alarm"), "Replace battery! Fan failure!");
    EXPECT_EQ(v.get_info("ups.status"), "ALARM OL RB");

    // Quick updates leave the alarm buffer alone.
    v.status_init();
    v.status_set("OB");
    v.status_commit();
    EXPECT_EQ(v.get_info("ups.status"), "ALARM OB");

    // Next full update without alarms.
    v.alarm_init();
    v.alarm_commit();
    v.status_init();
    v.status_set("OB");
    v.status_commit();
    EXPECT_FALSE(v.get_info("ups.alarm"));
    EXPECT_FALSE(v.alarm_active());
    EXPECT_EQ(v.get_info("ups.status"), "OB");
}

TEST(DriverVars, StatusAndAlarmBuffersKeep254Characters) {
    DriverVars v;
    v.status_init();
    std::string all;
    for (int i = 0; i < 30; ++i) {  // 30 tokens of 9 characters plus blanks: 299 characters
        std::string tok = strfmt("TOKEN%04d", i);
        v.status_set(tok);
        all += (i ? " " : "") + tok;
    }
    v.status_commit();
    // The 299-character status is kept only to its first 254 characters.
    EXPECT_EQ(v.get_info("ups.status"), all.substr(0, 254));

    LogCapture log;
    v.alarm_init();
    // Appending 100 more characters to 200 is cut to 254. The truncation is logged together with
    // the appended message.
    v.alarm_set(std::string(200, 'a'));
    v.alarm_set(std::string(100, 'b'));
    EXPECT_EQ(v.alarm_buf().size(), 254u);
    EXPECT_TRUE(
        log.contains("alarm_set: result was truncated while setting or appending alarm_buf "
                     "(limited to 256 bytes), with message: bbb"));
}

TEST(DriverLog, DebugLinesAboveLevelZeroAreNotWritten) {
    LogCapture log;
    // Debug lines above level 0, including hex dumps, are not written. drv_log_with_errno adds ":
    // " and the errno text.
    s_drv_debugx(1, "hidden %d", 1);
    s_drv_debug_hex(3, "dump", "ab", 2);
    s_drv_debugx(0, "shown %d", 2);
    errno = ENOENT;
    drv_log_with_errno(kLogErr, "open %s", "x");
    EXPECT_THAT(log.lines, ElementsAre("shown 2", std::string("open x: ") + std::strerror(ENOENT)));
}

TEST(StrUtil, SnprintfcatKeepsRoomForTheTerminator) {
    char buf[10] = "12345678";
    // The result is the full length wanted, 8 + 3 = 11. The buffer already holds 8 = size − 2
    // characters, so nothing is appended.
    EXPECT_EQ(snprintfcat(buf, sizeof buf, "%s", "abc"), 11);
    EXPECT_STREQ(buf, "12345678");

    char small[10] = "1234";
    // "1234" plus "abcdef" is wanted at 10 characters, but only "abcd" is appended, stopping at 8
    // = size − 2.
    EXPECT_EQ(snprintfcat(small, sizeof small, "%s", "abcdef"), 10);
    EXPECT_STREQ(small, "1234abcd");  // at most size - 2 characters

    char full[4] = {'a', 'b', 'c', 'd'};  // no terminator within the size
    errno = 0;
    // A buffer with no terminator within its size gives -1 and sets ERANGE.
    EXPECT_EQ(snprintfcat(full, sizeof full, "%s", "x"), -1);
    EXPECT_EQ(errno, ERANGE);
}

TEST(StrUtil, FormatDoubleAcceptsOnlyOneFloatingConversion) {
    // One floating conversion is formatted, and text with no conversion passes through unchanged.
    // "%%" is allowed, while %s, %d, two conversions or a null format give nullopt.
    EXPECT_EQ(format_double("%.0f", 2.5), "2");
    EXPECT_EQ(format_double("%.1f", 230.46), "230.5");
    EXPECT_EQ(format_double("%0.1f", 23), "23.0");
    EXPECT_EQ(format_double("30", 7), "30");
    EXPECT_EQ(format_double("%.0f%%", 50), "50%");
    EXPECT_FALSE(format_double("%s", 1));
    EXPECT_FALSE(format_double("%d", 1));
    EXPECT_FALSE(format_double("%f %f", 1));
    EXPECT_FALSE(format_double(nullptr, 1));
}

}  // namespace
}  // namespace ambrix_driver
