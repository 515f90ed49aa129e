/*
 * Test doubles for running subdriver converter tables without a device. FakeContext implements
 * ConverterContext over plain maps and vectors that a test fills beforehand and inspects
 * afterwards. read_through and write_through apply a lookup table the way a read or a write does,
 * giving a function on the first row precedence over the text rows. resolve_path turns a dotted
 * usage path into node numbers against the given usage tables and names the first element that
 * fails.
 */
#pragma once
// Test helpers for the subdriver tables: a converter context over plain containers and a
// small usage-path resolver.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrix_core/text.hpp"
#include "hid_types.hpp"

namespace ambrix_driver::testing {

class FakeContext final : public ConverterContext {
  public:
    SubdriverState st;
    std::map<std::string, std::string> vars;
    std::uint32_t status = 0;
    std::map<std::uint8_t, std::vector<std::uint8_t>> reports;
    std::map<std::int64_t, std::string> strings;
    // Every index passed to index_string is recorded, including those missing from strings, so
    // tests can check which strings were fetched.
    std::vector<std::int64_t> string_reads;
    std::vector<std::string> logs;

    SubdriverState& state() override { return st; }
    std::optional<std::string> var_text(std::string_view name) const override {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    }
    void delete_var(std::string_view name) override { vars.erase(std::string(name)); }
    std::uint32_t ups_status() const override { return status; }
    std::span<const std::uint8_t> report_bytes(std::uint8_t id) const override {
        auto it = reports.find(id);
        if (it == reports.end()) return {};
        return it->second;
    }
    std::optional<std::string> index_string(std::int64_t index, std::size_t size) override {
        string_reads.push_back(index);
        auto it = strings.find(index);
        if (it == strings.end()) return std::nullopt;
        // The result is cut to size - 1 characters, leaving room for a terminator as a C buffer of
        // size bytes would. With size 0, size - 1 wraps to the largest value and the whole string
        // comes back.
        return it->second.substr(0, size - 1);
    }
    void log(std::string_view line) override { logs.emplace_back(line); }
    void debug(int level, std::string_view line) override {
        // Only level-0 debug lines are kept, and they go into the same vector as log lines.
        if (level == 0) logs.emplace_back(line);
    }
};

// Runs a converter record's fun, as the core does for a read value.
inline std::optional<std::string> read_through(ConverterContext& ctx, const lookup_table_t& t,
                                               double value) {
    // A fun on the first row handles the whole table. Otherwise the value is truncated toward zero
    // and matched against hid_value, e.g. 1.9 matches the row for 1. Rows without text are
    // skipped, and the result is nullopt when nothing matches.
    if (!t.empty() && t.front().fun) return t.front().fun(ctx, value);
    auto v = static_cast<std::int64_t>(value);
    for (const auto& row : t)
        if (row.text_value && row.hid_value == v) return std::string(row.text_value);
    return std::nullopt;
}

// Runs a record's nuf, or its text rows, as the core does for a write.
inline std::optional<double> write_through(ConverterContext& ctx, const lookup_table_t& t,
                                           std::optional<std::string_view> text) {
    // With nullopt text and no nuf the result is nullopt. Otherwise the first row whose text
    // equals the input exactly, with case counting, gives its hid_value.
    if (!t.empty() && t.front().nuf) return t.front().nuf(ctx, text);
    if (!text) return std::nullopt;
    for (const auto& row : t)
        if (row.text_value && *text == row.text_value) return static_cast<double>(row.hid_value);
    return std::nullopt;
}

// Resolves a dotted path through the usage tables: names (ASCII case ignored), eight-digit
// hexadecimal usages and "[n]" collection indexes; failed_element names the first element
// that does not resolve.
struct Resolved {
    std::vector<std::uint32_t> nodes;
    std::string failed_element;  // empty when every element resolved
};

inline Resolved resolve_path(std::string_view path, usage_tables_t tables) {
    Resolved out;
    std::size_t start = 0;
    // The condition uses <= so that an empty path, or one ending in a dot, still yields an empty
    // last element; that element then fails as "<empty>" unless some row's name matches it.
    while (start <= path.size()) {
        auto dot = path.find('.', start);
        auto elem = path.substr(start, dot == std::string_view::npos ? path.npos : dot - start);
        std::optional<std::uint32_t> node;
        // Tables are searched in order and the first matching name wins, so an earlier table
        // shadows a later one.
        for (const usage_table_t* table : tables) {
            for (const auto& row : *table)
                if (ambrix_core::text::ascii_iequal(row.name, elem)) {
                    node = row.usage;
                    break;
                }
            if (node) break;
        }
        // Names are tried before hex, so an eight-character name made only of hex digits resolves
        // as a name. Otherwise, e.g., "00840004" gives 0x00840004.
        if (!node && elem.size() == 8 &&
            std::all_of(elem.begin(), elem.end(), [](char c) { return std::isxdigit(c); }))
            node = static_cast<std::uint32_t>(std::stoul(std::string(elem), nullptr, 16));
        // A collection index becomes 0x00FF0000 plus n, e.g. "[2]" gives 0x00FF0002. "[]" fails
        // because at least one digit is required.
        if (!node && elem.size() > 2 && elem.front() == '[' && elem.back() == ']' &&
            std::all_of(elem.begin() + 1, elem.end() - 1, [](char c) { return std::isdigit(c); }))
            node = 0x00FF0000u + static_cast<std::uint32_t>(
                                     std::stoul(std::string(elem.substr(1, elem.size() - 2))));
        // On failure, out.nodes keeps the elements resolved before the failing one.
        if (!node) {
            out.failed_element = elem.empty() ? "<empty>" : std::string(elem);
            return out;
        }
        out.nodes.push_back(*node);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

}  // namespace ambrix_driver::testing
