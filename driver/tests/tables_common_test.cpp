// Checks every subdriver mapping table against its usage-name tables and the row rules the
// core relies on.

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "apc_hid.hpp"
#include "arduino_hid.hpp"
#include "belkin_hid.hpp"
#include "cps_hid.hpp"
#include "delta_ups_hid.hpp"
#include "ever_hid.hpp"
#include "idowell_hid.hpp"
#include "legrand_hid.hpp"
#include "liebert_hid.hpp"
#include "mge_hid.hpp"
#include "openups_hid.hpp"
#include "powercom_hid.hpp"
#include "powervar_hid.hpp"
#include "salicru_hid.hpp"
#include "tables_support.hpp"
#include "tripplite_hid.hpp"
#include "usage_tables.hpp"

namespace ambrix_driver {
namespace {

using testing::resolve_path;

// Bundles one subdriver's tables so a single parameterized suite runs the same checks over every
// vendor. The name labels both failure messages and test instances.
struct VendorTables {
    const char* name;
    // The subdriver's rows, each tying a usage path to a published variable. The checks below
    // index them by position.
    const mapping_table_t* hid2var;
    // Ordered list of usage-name tables that row paths are resolved against.
    // UtabListsOwnTableThenStandardNames requires it to be exactly the own table followed by
    // hid_usage_lkp.
    const usage_tables_t* utab;
    // The vendor's own usage-name table. It is compared by address with the first entry of utab.
    const usage_table_t* own;
};

// One entry per subdriver, fifteen in all. A subdriver left out of this list escapes every
// parameterized check below.
const VendorTables kVendors[] = {
    {"apc", &apc_hid2var, &apc_utab, &apc_usage_lkp},
    {"cps", &cps_hid2var, &cps_utab, &cps_usage_lkp},
    {"legrand", &legrand_hid2var, &legrand_utab, &legrand_usage_lkp},
    {"mge", &mge_hid2var, &mge_utab, &mge_usage_lkp},
    {"salicru", &salicru_hid2var, &salicru_utab, &salicru_usage_lkp},
    {"belkin", &belkin_hid2var, &belkin_utab, &belkin_usage_lkp},
    {"delta_ups", &delta_ups_hid2var, &delta_ups_utab, &delta_ups_usage_lkp},
    {"tripplite", &tripplite_hid2var, &tripplite_utab, &tripplite_usage_lkp},
    {"ever", &ever_hid2var, &ever_utab, &ever_usage_lkp},
    {"powercom", &powercom_hid2var, &powercom_utab, &powercom_usage_lkp},
    {"arduino", &arduino_hid2var, &arduino_utab, &arduino_usage_lkp},
    {"idowell", &idowell_hid2var, &idowell_utab, &idowell_usage_lkp},
    {"liebert", &liebert_hid2var, &liebert_utab, &liebert_usage_lkp},
    {"openups", &openups_hid2var, &openups_utab, &openups_usage_lkp},
    {"powervar", &powervar_hid2var, &powervar_utab, &powervar_usage_lkp},
};

// Lets googletest print a parameter as its vendor name in failure messages instead of a raw byte
// dump.
void PrintTo(const VendorTables& v, std::ostream* os) {
    *os << v.name;
}

class VendorTableTest : public ::testing::TestWithParam<VendorTables> {};

// Each row's hidpath is split into elements that are looked up in utab. An empty failed_element
// means every element resolved.
TEST_P(VendorTableTest, EveryPathResolvesThroughItsUsageTables) {
    const auto& v = GetParam();
    for (std::size_t i = 0; i < v.hid2var->size(); ++i) {
        const auto& row = (*v.hid2var)[i];
        // A null path ends this vendor's test at once, so the loop never hands one to
        // resolve_path.
        ASSERT_NE(row.hidpath, nullptr) << v.name << " row " << i << " " << row.info_type;
        auto r = resolve_path(row.hidpath, *v.utab);
        EXPECT_EQ(r.failed_element, "") << v.name << " row " << i << " path " << row.hidpath;
        // This check refuses any path longer than ten elements, whatever the resolver itself would
        // accept.
        EXPECT_LE(r.nodes.size(), 10u) << row.hidpath;
    }
}

TEST_P(VendorTableTest, UtabListsOwnTableThenStandardNames) {
    const auto& v = GetParam();
    // The size is checked with ASSERT first, so the two indexed reads below never run past a
    // shorter list.
    ASSERT_EQ(v.utab->size(), 2u);
    EXPECT_EQ((*v.utab)[0], v.own);
    EXPECT_EQ((*v.utab)[1], &hid_usage_lkp);
}

TEST_P(VendorTableTest, RowsAreWellFormed) {
    const auto& v = GetParam();
    for (std::size_t i = 0; i < v.hid2var->size(); ++i) {
        const auto& row = (*v.hid2var)[i];
        // The label is built before the null check, so a missing info_type prints as "<null>"
        // instead of being read.
        std::string where = std::string(v.name) + " row " + std::to_string(i) + " " +
                            (row.info_type ? row.info_type : "<null>");
        ASSERT_NE(row.info_type, nullptr) << where;
        std::string_view type = row.info_type;
        bool is_cmd = row.hidflags & WALK_COMMAND;
        // Boolean and alarm rows must map their value through a lookup table, and they may not be
        // commands.
        if (type == BOOL_ROW || type.starts_with(ALARM_ROW)) {
            EXPECT_NE(row.hid2info, nullptr) << where;
            EXPECT_FALSE(is_cmd) << where;
        }
        if (row.hid2info) {
            EXPECT_FALSE(row.hid2info->empty()) << where;
            // A table's value rows all carry a text; only a converter's lead row may not.
            for (std::size_t k = 0; k < row.hid2info->size(); ++k) {
                const auto& lk = (*row.hid2info)[k];
                // A lead row with a read converter fun or a write converter nuf is the converter's
                // hook and needs no text. Every later row, and a lead row with neither, must carry
                // one.
                if (k == 0 && (lk.fun || lk.nuf)) continue;
                EXPECT_NE(lk.text_value, nullptr) << where << " lookup row " << k;
            }
        }
        // A row flagged absent takes its value only from dfl. It therefore needs a default and
        // must not have a lookup table.
        if (row.hidflags & WALK_ABSENT) {
            EXPECT_NE(row.dfl, nullptr) << where;
            EXPECT_EQ(row.hid2info, nullptr) << where;
        }
        // A row that is not a command, not absent and has no lookup table prints the raw number
        // using dfl as the format. For that reason dfl must be one of four fixed-point formats.
        if (!is_cmd && !(row.hidflags & WALK_ABSENT) && !row.hid2info) {
            // Plain rows print the value with a single floating-point conversion.
            ASSERT_NE(row.dfl, nullptr) << where;
            std::string_view f = row.dfl;
            EXPECT_TRUE(f == "%.0f" || f == "%.1f" || f == "%.2f" || f == "%.3f") << where << f;
        }
        // String rows need a positive length for the text they publish.
        if (row.info_flags & ROW_STRING) {
            EXPECT_GT(row.info_len, 0) << where;
        }
        // An enumerated row must be writable and must have a lookup table.
        if (row.hidflags & WALK_ENUM) {
            EXPECT_TRUE(row.info_flags & ROW_RW) << where;
            EXPECT_NE(row.hid2info, nullptr) << where;
        }
    }
}

// A published text that the agent reads as a number: an optional sign, digits and an
// optional fraction.
bool is_number_text(std::string_view t) {
    // Walks the text once: an optional sign, integer digits, then an optional dot and fraction
    // digits, counting digits in both parts. So "-12.5", "5." and ".5" pass. "." and "+" fail
    // because they have no digits. "1e3" fails because i stops at 'e' before the end.
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    std::size_t digits = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
    }
    return digits > 0 && i == t.size();
}

// The first text that is not a number among what a row can publish: its lookup texts, its
// converter's output over a spread of raw values, or the default of a driver-held value.
std::optional<std::string> text_value_of(const mapping_row_t& row) {
    // An absent row publishes dfl as it is, so dfl counts as text only when it is not numeric.
    if (row.hidflags & WALK_ABSENT) {
        if (row.dfl && !is_number_text(row.dfl)) return std::string(row.dfl);
        return std::nullopt;
    }
    if (!row.hid2info) return std::nullopt;  // a value printed with a number format
    const lookup_table_t& table = *row.hid2info;
    // A lead row without a read converter means a plain lookup table, whose texts are the only
    // outputs the row can produce.
    if (!table.front().fun) {
        for (const auto& lk : table)
            if (lk.text_value && !is_number_text(lk.text_value)) return std::string(lk.text_value);
        return std::nullopt;
    }
    // The converter is probed with negative, small, byte-edge, word-edge and large raw values, so
    // converters that branch on ranges see values on both sides of common edges.
    static constexpr double kRawValues[] = {
        -1,  0,   1,    2,    3,    4,      5,      6,     7,      8,        9,
        10,  11,  12,   13,   14,   15,     16,     20,    25,     30,       32,
        50,  60,  64,   100,  120,  127,    128,    200,   230,    255,      256,
        300, 330, 1000, 1024, 4096, 0x2D21, 0x8000, 65535, 100000, 16777215, 4294967295.0,
    };
    for (double raw : kRawValues) {
        // A fresh context for each raw value stops state stored by one call from changing what the
        // next call returns.
        testing::FakeContext ctx;
        // index runs from 0 to 255 and is cast to uint8_t for the report key, so every report
        // number and every string index in that range is filled.
        for (std::int64_t index = 0; index < 256; ++index) {
            ctx.strings[index] = "Some Text";
            // Every report present, its first data byte a work mode and the rest all bits set.
            ctx.reports[static_cast<std::uint8_t>(index)] = {
                static_cast<std::uint8_t>(index), 4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        }
        // Empty and numeric outputs are skipped. The first non-numeric output ends the search.
        auto out = table.front().fun(ctx, raw);
        if (out && !out->empty() && !is_number_text(*out)) return out;
    }
    return std::nullopt;
}

// The reader reports a variable without the string flag as a number, so every row that can
// publish a word must carry it.
TEST_P(VendorTableTest, RowsThatPublishTextAreFlaggedString) {
    const auto& v = GetParam();
    for (std::size_t i = 0; i < v.hid2var->size(); ++i) {
        const auto& row = (*v.hid2var)[i];
        std::string_view type = row.info_type;
        // Boolean, alarm and command rows are skipped, so only value rows are held to the string
        // flag.
        if (type == BOOL_ROW || type.starts_with(ALARM_ROW) || (row.hidflags & WALK_COMMAND))
            continue;
        auto text = text_value_of(row);
        if (!text) continue;
        // A row that can publish a word must have ROW_STRING set and ROW_NUMBER clear. The failure
        // message quotes the word found.
        EXPECT_TRUE(row.info_flags & ROW_STRING)
            << v.name << " row " << i << " " << row.info_type << " publishes \"" << *text << "\"";
        EXPECT_FALSE(row.info_flags & ROW_NUMBER) << v.name << " row " << i << " " << type;
    }
}

// The name generator gives each instance its vendor name, so results read like
// AllVendors/VendorTableTest.RowsAreWellFormed/apc.
INSTANTIATE_TEST_SUITE_P(AllVendors, VendorTableTest, ::testing::ValuesIn(kVendors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UsageTables, StandardPagesCarryTheirCodes) {
    EXPECT_EQ(hid_usage_lkp.size(), 170u);
    // The all-ones not-found marker makes a missing name fail its comparison instead of matching
    // by chance.
    auto code = [](std::string_view name) {
        for (const auto& r : hid_usage_lkp)
            if (name == r.name) return r.usage;
        return 0xFFFFFFFFu;
    };
    EXPECT_EQ(code("UPS"), 0x00840004u);
    EXPECT_EQ(code("PowerSummary"), 0x00840024u);
    EXPECT_EQ(code("SwitchOn/Off"), 0x0084006Bu);
    EXPECT_EQ(code("iSerialNumber"), 0x008400FFu);
    EXPECT_EQ(code("RemainingCapacity"), 0x00850066u);
    EXPECT_EQ(code("Level3"), 0x008500F3u);
}

TEST(UsageTables, ResolverHandlesNamesCaseHexAndIndexes) {
    const usage_table_t* list[] = {&hid_usage_lkp};
    // Traced element by element: "ups" matches UPS regardless of case, "[4]" becomes 0x00FF0004,
    // "ffff0057" is taken as a raw hex code, and "runtimetoempty" matches despite its case.
    auto r = resolve_path("ups.Flow.[4].ffff0057.runtimetoempty", list);
    EXPECT_EQ(r.failed_element, "");
    EXPECT_EQ(r.nodes, (std::vector<std::uint32_t>{0x00840004, 0x0084001E, 0x00FF0004, 0xFFFF0057,
                                                   0x00850068}));
    // On failure, failed_element holds the first element that did not resolve. An empty element
    // between two dots is reported as "<empty>".
    EXPECT_EQ(resolve_path("UPS.NoSuchName", list).failed_element, "NoSuchName");
    EXPECT_EQ(resolve_path("UPS..Input", list).failed_element, "<empty>");
}

}  // namespace
}  // namespace ambrix_driver
