// Checks every subdriver mapping table against its usage-name tables and the row rules the
// core relies on.

#include <gtest/gtest.h>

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

struct VendorTables {
    const char* name;
    const mapping_table_t* hid2var;
    const usage_tables_t* utab;
    const usage_table_t* own;
};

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

void PrintTo(const VendorTables& v, std::ostream* os) {
    *os << v.name;
}

class VendorTableTest : public ::testing::TestWithParam<VendorTables> {};

TEST_P(VendorTableTest, EveryPathResolvesThroughItsUsageTables) {
    const auto& v = GetParam();
    for (std::size_t i = 0; i < v.hid2var->size(); ++i) {
        const auto& row = (*v.hid2var)[i];
        ASSERT_NE(row.hidpath, nullptr) << v.name << " row " << i << " " << row.info_type;
        auto r = resolve_path(row.hidpath, *v.utab);
        EXPECT_EQ(r.failed_element, "") << v.name << " row " << i << " path " << row.hidpath;
        EXPECT_LE(r.nodes.size(), 10u) << row.hidpath;
    }
}

TEST_P(VendorTableTest, UtabListsOwnTableThenStandardNames) {
    const auto& v = GetParam();
    ASSERT_EQ(v.utab->size(), 2u);
    EXPECT_EQ((*v.utab)[0], v.own);
    EXPECT_EQ((*v.utab)[1], &hid_usage_lkp);
}

TEST_P(VendorTableTest, RowsAreWellFormed) {
    const auto& v = GetParam();
    for (std::size_t i = 0; i < v.hid2var->size(); ++i) {
        const auto& row = (*v.hid2var)[i];
        std::string where = std::string(v.name) + " row " + std::to_string(i) + " " +
                            (row.info_type ? row.info_type : "<null>");
        ASSERT_NE(row.info_type, nullptr) << where;
        std::string_view type = row.info_type;
        bool is_cmd = row.hidflags & WALK_COMMAND;
        if (type == BOOL_ROW || type.starts_with(ALARM_ROW)) {
            EXPECT_NE(row.hid2info, nullptr) << where;
            EXPECT_FALSE(is_cmd) << where;
        }
        if (row.hid2info) {
            EXPECT_FALSE(row.hid2info->empty()) << where;
            // A table's value rows all carry a text; only a converter's lead row may not.
            for (std::size_t k = 0; k < row.hid2info->size(); ++k) {
                const auto& lk = (*row.hid2info)[k];
                if (k == 0 && (lk.fun || lk.nuf)) continue;
                EXPECT_NE(lk.text_value, nullptr) << where << " lookup row " << k;
            }
        }
        if (row.hidflags & WALK_ABSENT) {
            EXPECT_NE(row.dfl, nullptr) << where;
            EXPECT_EQ(row.hid2info, nullptr) << where;
        }
        if (!is_cmd && !(row.hidflags & WALK_ABSENT) && !row.hid2info) {
            // Plain rows print the value with a single floating-point conversion.
            ASSERT_NE(row.dfl, nullptr) << where;
            std::string_view f = row.dfl;
            EXPECT_TRUE(f == "%.0f" || f == "%.1f" || f == "%.2f" || f == "%.3f") << where << f;
        }
        if (row.info_flags & ROW_STRING) {
            EXPECT_GT(row.info_len, 0) << where;
        }
        if (row.hidflags & WALK_ENUM) {
            EXPECT_TRUE(row.info_flags & ROW_RW) << where;
            EXPECT_NE(row.hid2info, nullptr) << where;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllVendors, VendorTableTest, ::testing::ValuesIn(kVendors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UsageTables, StandardPagesCarryTheirCodes) {
    EXPECT_EQ(hid_usage_lkp.size(), 170u);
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
    auto r = resolve_path("ups.Flow.[4].ffff0057.runtimetoempty", list);
    EXPECT_EQ(r.failed_element, "");
    EXPECT_EQ(r.nodes, (std::vector<std::uint32_t>{0x00840004, 0x0084001E, 0x00FF0004, 0xFFFF0057,
                                                   0x00850068}));
    EXPECT_EQ(resolve_path("UPS.NoSuchName", list).failed_element, "NoSuchName");
    EXPECT_EQ(resolve_path("UPS..Input", list).failed_element, "<empty>");
}

}  // namespace
}  // namespace ambrix_driver
