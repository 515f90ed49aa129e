// The udev rule must open every device the driver can claim to the "ambrix"
// group, and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "subdrivers.hpp"

namespace {

using ambrix_driver::usb_device_id;

// Reads the packaged udev rule into the exact device pairs and whole vendors it opens to the
// "ambrix" group, then checks them against the driver's USB id tables in both directions.
// read_rules accepts only blank lines, comments, the four guard and label lines, and the two exact
// grant forms. Any other line goes into bad_lines, which the test requires to be empty. Each table
// entry must be covered by a pair or a vendor, each pair must be a known device not already
// covered by its vendor, and the vendor set must be exactly 0x06DA.
struct Rules {
    std::set<std::pair<int, int>> pairs;  // vendor, product
    std::set<int> vendors;                // matched whatever the product
    std::vector<std::string> bad_lines;
};

Rules read_rules(const std::string& path) {
    Rules r;
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    // regex_match must match the whole line, so extra spaces, another MODE or another GROUP send
    // the line to bad_lines; ids are parsed base 16, so "06da" becomes 0x06DA.
    static const std::regex pair_line(
        R"re(ATTR\{idVendor\}=="([0-9a-f]{4})", ATTR\{idProduct\}=="([0-9a-f]{4})", MODE="0660", GROUP="ambrix")re");
    static const std::regex vendor_line(
        R"re(ATTR\{idVendor\}=="([0-9a-f]{4})", MODE="0660", GROUP="ambrix")re");
    static const std::set<std::string> frame = {
        R"(ACTION=="remove", GOTO="ambrix_agent_end")",
        R"(SUBSYSTEM!="usb", GOTO="ambrix_agent_end")",
        R"(ENV{DEVTYPE}!="usb_device", GOTO="ambrix_agent_end")",
        R"(LABEL="ambrix_agent_end")",
    };
    // Counts frame lines as they appear, so a repeated guard counts twice and the final comparison
    // with the four distinct frame lines fails.
    std::size_t frame_seen = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (line.empty() || line[0] == '#') continue;
        if (frame.contains(line)) {
            ++frame_seen;
        } else if (std::regex_match(line, m, pair_line)) {
            r.pairs.emplace(std::stoi(m[1], nullptr, 16), std::stoi(m[2], nullptr, 16));
        } else if (std::regex_match(line, m, vendor_line)) {
            r.vendors.insert(std::stoi(m[1], nullptr, 16));
        } else {
            r.bad_lines.push_back(line);
        }
    }
    EXPECT_EQ(frame_seen, frame.size()) << "the rule's guards or its end label are missing";
    return r;
}

// Prints lowercase four-digit hex like the rule file, e.g. vendor 0x06DA with product 0xFFFF gives
// "06da:ffff".
std::string id_text(int v, int p) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04x:%04x", v, p);
    return buf;
}

TEST(UdevRule, CoversExactlyTheDriversIdTables) {
    using namespace ambrix_driver;
    // Ids from all fifteen listed tables are pooled into known and known_vendors.
    const std::span<const usb_device_id> tables[] = {
        apc_usb_device_table,     arduino_usb_device_table,   belkin_usb_device_table,
        cps_usb_device_table,     delta_ups_usb_device_table, ever_usb_device_table,
        idowell_usb_device_table, legrand_usb_device_table,   liebert_usb_device_table,
        openups_usb_device_table, powercom_usb_device_table,  powervar_usb_device_table,
        salicru_usb_device_table, mge_usb_device_table,       tripplite_usb_device_table,
    };
    Rules rules = read_rules(AMBRIX_PACKAGING_DIR "/60-ambrix-agent.rules");
    EXPECT_TRUE(rules.bad_lines.empty()) << "unexpected line: " << rules.bad_lines.front();

    std::set<std::pair<int, int>> known;
    std::set<int> known_vendors;
    for (auto table : tables)
        for (const usb_device_id& id : table) {
            known.emplace(id.vendorID, id.productID);
            known_vendors.insert(id.vendorID);
            EXPECT_TRUE(rules.vendors.contains(id.vendorID) ||
                        rules.pairs.contains({id.vendorID, id.productID}))
                << id_text(id.vendorID, id.productID) << " is not opened to the group";
        }
    // A pair whose vendor is also granted whole would be redundant, hence the second check.
    for (auto [v, p] : rules.pairs) {
        EXPECT_TRUE(known.contains({v, p})) << id_text(v, p) << " is not a device the driver knows";
        EXPECT_FALSE(rules.vendors.contains(v)) << id_text(v, p) << " is already matched by vendor";
    }
    // Phoenixtec: the driver claims any of its products that names itself AEG.
    EXPECT_EQ(rules.vendors, std::set<int>{0x06DA});
    // Also requires the granted vendor to appear in some driver table.
    for (int v : rules.vendors) EXPECT_TRUE(known_vendors.contains(v));
}

}  // namespace
