// MGE / Eaton converters, remembered device state and model names.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "mge_hid.hpp"
#include "tables_support.hpp"
#include "usage_tables.hpp"

namespace ambrix_driver {
namespace {

using testing::FakeContext;
using testing::read_through;
using testing::write_through;

// Values an enumerated RW row offers: its table rows whose value the converter accepts.
std::vector<std::string> allowed_values(ConverterContext& ctx, const lookup_table_t& t) {
    // Collects the texts an enumerated row can offer. A table text counts only when reading its
    // own hid_value back through the table gives a value in this context.
    std::vector<std::string> out;
    for (const auto& row : t)
        if (row.text_value && read_through(ctx, t, static_cast<double>(row.hid_value)))
            out.emplace_back(row.text_value);
    return out;
}

TEST(Mge, BatteryVoltageOnlyForModelsThatReportIt) {
    struct Case {
        std::uint32_t type;
        std::optional<std::string> voltage, nominal;
    };
    // Only model classes 0x301 to 0x500 report battery voltage, rounded to one decimal (27.44
    // gives 27.4). Lower classes and 0x600 give no value from either row. For 0x301, the nominal
    // 24 is published as 12.
    const Case cases[] = {
        {0x200, std::nullopt, std::nullopt},
        {0x100, std::nullopt, std::nullopt},
        {0x000, std::nullopt, std::nullopt},
        {0x301, "27.4", "12"},  // wrong nominal fixed
        {0x305, "27.4", "24"},
        {0x401, "27.4", "24"},
        {0x500, "27.4", "24"},
        {0x600, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        FakeContext ctx;
        ctx.st.mge.mge_type = c.type;
        EXPECT_EQ(read_through(ctx, mge_battery_voltage, 27.44), c.voltage) << std::hex << c.type;
        EXPECT_EQ(read_through(ctx, mge_battery_voltage_nominal, 24), c.nominal)
            << std::hex << c.type;
    }
}

TEST(Mge, PlainConversions) {
    FakeContext ctx;
    EXPECT_EQ(read_through(ctx, mge_battery_capacity, 7200), "2.00");
    EXPECT_EQ(read_through(ctx, mge_powerfactor_conversion, 87), "0.87");
    EXPECT_EQ(read_through(ctx, mge_upstype_conversion, 4), "online - parallel with hot standy");
    EXPECT_EQ(read_through(ctx, mge_onbatt_info, 1), "!online");
    // A zero short-circuit value gives no text at all rather than a negated one.
    EXPECT_EQ(read_through(ctx, mge_short_circuit, 0), std::nullopt);  // no alarm text
    EXPECT_EQ(read_through(ctx, mge_emergency_stop, 1), "Emergency stop!");
}

TEST(Mge, CountryIsRememberedNotPublished) {
    FakeContext ctx;
    // The converter stores the raw country code in the shared MGE state and returns no value, so
    // the row publishes nothing.
    EXPECT_EQ(read_through(ctx, eaton_check_country_info, 250), std::nullopt);
    EXPECT_EQ(ctx.st.mge.country_code, 250);
}

TEST(Mge, AdvancedBatteryMonitoringDecidesChargeBits) {
    // Not yet known counts as on: only the charger mode gives chrg / dischrg.
    {
        FakeContext ctx;
        // In a fresh context the ABM state is unknown and treated as on. The present-status rows
        // then always give the negated bit, and the ABM mode row decides instead: 1 and 3 read
        // chrg, 2 reads dischrg, and 4 gives nothing.
        EXPECT_EQ(read_through(ctx, eaton_charging_info, 1), "!chrg");
        EXPECT_EQ(read_through(ctx, eaton_discharging_info, 1), "!dischrg");
        EXPECT_EQ(read_through(ctx, eaton_abm_chrg_dischrg_info, 1), "chrg");
        EXPECT_EQ(read_through(ctx, eaton_abm_chrg_dischrg_info, 3), "chrg");
        EXPECT_EQ(read_through(ctx, eaton_abm_chrg_dischrg_info, 2), "dischrg");
        EXPECT_EQ(read_through(ctx, eaton_abm_chrg_dischrg_info, 4), std::nullopt);
        // ABM status 4 reads resting, and 5 has no text.
        EXPECT_EQ(read_through(ctx, eaton_abm_status_info, 4), "resting");
        EXPECT_EQ(read_through(ctx, eaton_abm_status_info, 5), std::nullopt);
    }
    // Monitoring switched on by the device.
    {
        FakeContext ctx;
        // Reading the enabled row stores the ABM state and publishes nothing. With ABM on, the
        // charging row still gives !chrg.
        EXPECT_EQ(read_through(ctx, eaton_abm_enabled_info, 1), std::nullopt);
        EXPECT_EQ(read_through(ctx, eaton_abm_status_info, 3), "floating");
        EXPECT_EQ(read_through(ctx, eaton_charging_info, 1), "!chrg");
    }
    // Monitoring off: the present-status bits decide, the mode row stays silent and the
    // charger status variable goes away.
    {
        FakeContext ctx;
        // Seeded so the test can show that switching ABM off removes the variable.
        ctx.vars["battery.charger.status"] = "resting";
        // With ABM off the roles swap: the present-status rows follow their raw bit, and the ABM
        // rows give no value.
        EXPECT_EQ(read_through(ctx, eaton_abm_enabled_info, 0), std::nullopt);
        EXPECT_EQ(read_through(ctx, eaton_charging_info, 1), "chrg");
        EXPECT_EQ(read_through(ctx, eaton_charging_info, 0), "!chrg");
        EXPECT_EQ(read_through(ctx, eaton_discharging_info, 1), "dischrg");
        EXPECT_EQ(read_through(ctx, eaton_abm_chrg_dischrg_info, 1), std::nullopt);
        EXPECT_EQ(read_through(ctx, eaton_abm_status_info, 1), std::nullopt);
        EXPECT_FALSE(ctx.vars.contains("battery.charger.status"));
    }
}

TEST(Mge, ConverterOnlineYieldsToTheOffBit) {
    FakeContext ctx;
    EXPECT_EQ(read_through(ctx, eaton_converter_online_info, 1), "online");
    EXPECT_EQ(read_through(ctx, eaton_converter_online_info, 0), "!online");
    // Once the status word carries the off bit, the converter gives no value rather than report
    // online.
    ctx.status = 1u << STATUS_BIT_OFF;
    EXPECT_EQ(read_through(ctx, eaton_converter_online_info, 1), std::nullopt);
}

TEST(Mge, ComputedRealPower) {
    struct Case {
        std::map<std::string, std::string> vars;
        std::optional<std::string> watts;
    };
    // Real power is load / 100 * nominal * power factor, with 0.8 when output.powerfactor is
    // absent. So 50 / 100 * 1000 * 0.8 = 400, and 33 / 100 * 1500 * 0.8 = 396. A missing, empty or
    // non-numeric input gives no value.
    const Case cases[] = {
        {{{"ups.load", "50"}, {"ups.power.nominal", "1000"}}, "400"},  // default factor 0.8
        {{{"ups.load", "50"}, {"ups.power.nominal", "1000"}, {"output.powerfactor", "0.90"}},
         "450"},
        {{{"ups.load", "33"}, {"ups.power.nominal", "1500"}}, "396"},
        {{{"ups.power.nominal", "1000"}}, std::nullopt},
        {{{"ups.load", "50"}}, std::nullopt},
        {{{"ups.load", ""}, {"ups.power.nominal", "1000"}}, std::nullopt},
        {{{"ups.load", "50"}, {"ups.power.nominal", "1000"}, {"output.powerfactor", "?"}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        FakeContext ctx;
        ctx.vars = c.vars;
        EXPECT_EQ(read_through(ctx, eaton_compute_realpower_info, 1500), c.watts);
    }
}

TEST(Mge, PegasusRowsOnlyServeTheirModelGroup) {
    FakeContext pegasus;
    // These rows serve class 0x110 only. The default class, 0x200, gets no value from them on
    // read, on write, or in the allowed values.
    pegasus.st.mge.mge_type = 0x110;
    EXPECT_EQ(read_through(pegasus, pegasus_yes_no_info, 0), "no");
    // Any non-zero raw value reads as yes.
    EXPECT_EQ(read_through(pegasus, pegasus_yes_no_info, 5), "yes");
    EXPECT_EQ(write_through(pegasus, pegasus_yes_no_info, "yes"), 1);
    EXPECT_EQ(write_through(pegasus, pegasus_yes_no_info, "no"), 0);
    EXPECT_EQ(read_through(pegasus, pegasus_threshold_info, 25), "25");
    EXPECT_EQ(allowed_values(pegasus, pegasus_threshold_info),
              (std::vector<std::string>{"10", "25", "60"}));
    EXPECT_EQ(write_through(pegasus, pegasus_threshold_info, "60"), 60);

    FakeContext other;  // 0x200
    EXPECT_EQ(read_through(other, pegasus_yes_no_info, 1), std::nullopt);
    EXPECT_EQ(write_through(other, pegasus_yes_no_info, "yes"), std::nullopt);
    EXPECT_EQ(read_through(other, pegasus_threshold_info, 25), std::nullopt);
    EXPECT_TRUE(allowed_values(other, pegasus_threshold_info).empty());
}

TEST(Mge, NominalOutputVoltageOffersCompatibleSettings) {
    struct Case {
        std::uint32_t type;
        double first;
        std::vector<std::string> allowed;
    };
    // The first reading sets the reference, and the offered settings depend on it and on the
    // class. A 230 reference offers 220 to 240 on 0x100 and adds 200 and 208 on 0x200. A 120
    // reference offers the low set. A reference of 50 offers both sets.
    const Case cases[] = {
        {0x100, 230, {"220", "230", "240"}},
        {0x200, 230, {"200", "208", "220", "230", "240"}},
        {0x100, 208, {"200", "208"}},
        {0x301, 200, {"200", "208", "220", "230", "240"}},
        {0x200, 120, {"100", "110", "120", "127"}},
        {0x200, 50, {"200", "208", "220", "230", "240", "100", "110", "120", "127"}},
    };
    for (const auto& c : cases) {
        FakeContext ctx;
        ctx.st.mge.mge_type = c.type;
        // A read in range returns the raw number printed with "%.0f".
        EXPECT_EQ(read_through(ctx, nominal_output_voltage_info, c.first),
                  format_bounded(20, "%.0f", c.first));
        EXPECT_EQ(allowed_values(ctx, nominal_output_voltage_info), c.allowed)
            << std::hex << c.type << " " << std::dec << c.first;
    }
    // The first value stays the reference.
    FakeContext ctx;
    ctx.st.mge.mge_type = 0x100;
    // Once a reference is stored, a later read with a different value gives nothing, and the
    // stored 120 stays.
    read_through(ctx, nominal_output_voltage_info, 120);
    EXPECT_EQ(read_through(ctx, nominal_output_voltage_info, 230), std::nullopt);
    EXPECT_EQ(ctx.st.mge.nominal_output_voltage, 120);
}

// Pins the local time zone so that mktime and the converters agree on local times. TearDown
// restores the previous TZ, or its absence, afterwards.
class MgeClock : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "Europe/Paris", 1);
        // tzset makes the C library reread TZ after each change, in setup and in teardown.
        tzset();
    }
    void TearDown() override {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // Builds epoch seconds for a local wall time in the pinned zone. tm_isdst = -1 lets mktime
    // decide whether summer time applies, so July dates come out right.
    static double local_epoch(int y, int mo, int d, int h, int mi, int s) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        tm.tm_isdst = -1;
        return static_cast<double>(std::mktime(&tm));
    }
    std::optional<std::string> saved_;
};

TEST_F(MgeClock, DeviceTimeReadsAsLocalDateAndTime) {
    FakeContext ctx;
    double t = local_epoch(2024, 1, 31, 12, 30, 5);
    // The same epoch reads as the local time of day on one row and as the local date on the other.
    EXPECT_EQ(read_through(ctx, mge_time_conversion, t), "12:30:05");
    EXPECT_EQ(read_through(ctx, mge_date_conversion, t), "2024/01/31");
}

TEST_F(MgeClock, WritingTimeOrDateJoinsTheOtherHalf) {
    FakeContext ctx;
    // A time write joins the new time with ups.date, and a date write joins the new date with
    // ups.time. Each gives the combined local epoch.
    ctx.vars["ups.date"] = "2024/01/31";
    ctx.vars["ups.time"] = "08:00:00";
    EXPECT_EQ(write_through(ctx, mge_time_conversion, "12:30:00"),
              local_epoch(2024, 1, 31, 12, 30, 0));
    EXPECT_EQ(write_through(ctx, mge_date_conversion, "2024/07/14"),
              local_epoch(2024, 7, 14, 8, 0, 0));
}

TEST_F(MgeClock, UnusableTimeTextsAreRefused) {
    FakeContext ctx;
    // The other half is missing: nothing to join, nothing written.
    EXPECT_EQ(write_through(ctx, mge_time_conversion, "12:30:00"), std::nullopt);
    EXPECT_EQ(write_through(ctx, mge_date_conversion, "2024/01/31"), std::nullopt);
    ctx.vars["ups.date"] = "2024/01/31";
    ctx.vars["ups.time"] = "08:00:00";
    // Texts in other formats are refused, and so is a write with no text.
    EXPECT_EQ(write_through(ctx, mge_time_conversion, "noon"), std::nullopt);
    EXPECT_EQ(write_through(ctx, mge_date_conversion, "31.01.2024"), std::nullopt);
    EXPECT_EQ(write_through(ctx, mge_time_conversion, std::nullopt), std::nullopt);
}

TEST(MgeModelNames, TableSetsTheModelClass) {
    // The table has 85 rows. A matching row sets the model class and may supply a display name.
    EXPECT_EQ(mge_model_names.size(), 85u);
    struct Case {
        const char* product;
        const char* model;
        std::uint32_t type;
        const char* text;
    };
    const Case cases[] = {
        {"ELLIPSE", "300", 0x000, "ellipse 300"},
        {"ELLIPSE", "1000", 0x000, "Ellipse 1000"},
        {"ellipse", "PR650", 0x000, "ellipse premium 650"},
        {"Protection Station", "650", 0x100, "Protection Station 650"},  // no display name
        {"3S", "700", 0x110, "3S 700"},
        {"Evolution", "650", 0x301, "Evolution 650"},
        {"Evolution", "3000XL", 0x200, "Pulsar Evolution 3000 XL"},
        {"Evolution", "S 3000", 0x309, "Evolution S 3000"},
        {"Eaton 5P", "1150", 0x500, "5P 1150"},
        {"PULSAR M", "3000 XL", 0x403, "PULSAR M 3000 XL"},
        {"EX", "3000 XL", 0x402, "EX 3000 XL"},
        {"EX", "11RT31", 0x200, "EX 11 RT 3:1"},
        {"EXtreme", "1500CCLA", 0x200, "Pulsar EXtreme 1500C CLA"},
        {"GALAXY", "3000_30", 0x200, "Galaxy 3000 30 kVA"},
    };
    for (const auto& c : cases) {
        MgeState mge;
        mge.mge_type = 0xABC;  // must be overwritten by the row
        EXPECT_EQ(mge_model_text(mge, c.product, c.model), c.text) << c.product << c.model;
        EXPECT_EQ(mge.mge_type, c.type) << c.product << " " << c.model;
    }
}

TEST(MgeModelNames, UnknownPairKeepsTheClassAndJoinsTheNames) {
    MgeState mge;
    // An unmatched pair joins the names with a space and leaves mge_type as it was, which is 0x200
    // in a fresh MgeState.
    EXPECT_EQ(mge_model_text(mge, "Ellipse PRO", "1600"), "Ellipse PRO 1600");
    EXPECT_EQ(mge.mge_type, 0x200u);
    EXPECT_EQ(mge_model_text(mge, "evolution", "650"), "evolution 650");  // case matters
    EXPECT_EQ(mge.mge_type, 0x200u);
    // The joined text is cut to 511 characters, as for a 512-byte buffer with its terminator.
    EXPECT_EQ(mge_model_text(mge, std::string(600, 'P'), "1").size(), 511u);
}

}  // namespace
}  // namespace ambrix_driver
