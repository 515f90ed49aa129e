#pragma once

// The one table between the cloud's command type codes, the command tokens
// declared as device capabilities, and the driver's instant-command names.
// Type 7 (variable write) has no row.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ambrix_agent::command_map {

struct Row {
    std::uint8_t type;
    std::string_view token;
    std::string_view instcmd;
};

inline constexpr Row kRows[] = {
    {1, "beeper_enable", "beeper.enable"},
    {2, "beeper_disable", "beeper.disable"},
    {3, "beeper_mute", "beeper.mute"},
    {4, "battery_test_quick", "test.battery.start.quick"},
    {5, "battery_test_deep", "test.battery.start.deep"},
    {6, "battery_test_cancel", "test.battery.stop"},
};

// The row's instant-command name for codes 1 to 6, else nothing.
std::optional<std::string_view> ctype_to_instcmd(std::uint8_t type);
// The row's command token for codes 1 to 6, else nothing.
std::optional<std::string_view> ctype_to_token(std::uint8_t type);
// The token of an exact (case-sensitive) instant-command name.
std::optional<std::string_view> instcmd_to_token(std::string_view name);
// Tokens of the known names, each once, in order of first appearance.
std::vector<std::string> instcmds_to_tokens(const std::vector<std::string>& names);

}  // namespace ambrix_agent::command_map
