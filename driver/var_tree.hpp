#pragma once
// The driver's variable tree and instant-command list, ordered by name ignoring
// ASCII case.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "str_util.hpp"

namespace ambrix_driver {

inline constexpr std::uint32_t VAR_FLAG_RW = 1;
inline constexpr std::uint32_t VAR_FLAG_STRING = 2;
inline constexpr std::uint32_t VAR_FLAG_NUMBER = 4;
inline constexpr std::uint32_t VAR_FLAG_IMMUTABLE = 8;

struct VarNode {
    std::string name;
    std::string raw;                     // value as last set (at most 255 characters)
    std::optional<std::string> escaped;  // kept only when it differs from raw
    std::uint32_t flags = 0;
    std::int64_t aux = 0;
    std::vector<std::string> enums;  // allowed values, in the order added

    // The text served to readers.
    const std::string& value() const { return escaped ? *escaped : raw; }
};

class VarTree {
  public:
    using Map = std::map<std::string, VarNode, CiLess>;

    VarNode* find(std::string_view name);
    const VarNode* find(std::string_view name) const;
    // Creates an empty node; the name must not exist yet.
    VarNode& insert(std::string_view name);
    bool erase(std::string_view name);
    std::size_t size() const { return nodes_.size(); }
    // In-order: ascending name order ignoring ASCII case.
    Map::const_iterator begin() const { return nodes_.begin(); }
    Map::const_iterator end() const { return nodes_.end(); }

  private:
    Map nodes_;
};

// Instant commands, sorted by name ignoring ASCII case, without duplicates.
using CmdList = std::set<std::string, CiLess>;

}  // namespace ambrix_driver
