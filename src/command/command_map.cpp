/*
 * Answers lookups on kRows. A type code indexes the table directly, so code n reads row n-1, while
 * a driver name is found by a linear scan. instcmds_to_tokens builds on instcmd_to_token.
 */
#include "command/command_map.hpp"

#include <algorithm>

namespace ambrix_agent::command_map {

std::optional<std::string_view> ctype_to_instcmd(std::uint8_t type) {
    // Rejects 0 and any code past the six rows, including 7.
    if (type < 1 || type > std::size(kRows)) return std::nullopt;
    return kRows[type - 1].instcmd;
}

std::optional<std::string_view> ctype_to_token(std::uint8_t type) {
    if (type < 1 || type > std::size(kRows)) return std::nullopt;
    return kRows[type - 1].token;
}

std::optional<std::string_view> instcmd_to_token(std::string_view name) {
    for (const Row& row : kRows)
        if (row.instcmd == name) return row.token;
    return std::nullopt;
}

std::vector<std::string> instcmds_to_tokens(const std::vector<std::string>& names) {
    std::vector<std::string> tokens;
    for (const std::string& name : names) {
        auto token = instcmd_to_token(name);
        if (!token) continue;
        // Keeps only the first occurrence of each token.
        if (std::find(tokens.begin(), tokens.end(), *token) == tokens.end())
            tokens.emplace_back(*token);
    }
    return tokens;
}

}  // namespace ambrix_agent::command_map
