#pragma once

// The declarative description of the command line: every command with its
// texts, options, value lists and actions. The parser is built from it, and
// the help texts are rendered from it.

#include <string_view>
#include <vector>

namespace ambrix_agent::cli::model {

enum class Kind : unsigned char {
    Flag,    // no value; at most once
    Count,   // no value; each occurrence counts
    Text,    // one UTF-8 value
    Path,    // one value, any bytes
    U16,     // one decimal number
    U32,     // one decimal number
    Choice,  // one of `values`, matched exactly
    Names,   // any number of values (the help command's path)
};

struct Value {
    std::string_view name;
    std::string_view help = {};
    // Accepted, never shown.
    bool hidden = false;
};

struct Arg {
    // The long name without its dashes, or the positional's name.
    std::string_view id;
    Kind kind = Kind::Flag;
    char short_name = 0;
    std::string_view value_name = {};
    std::string_view help = {};
    std::string_view long_help = {};
    std::vector<Value> values = {};
    bool required = false;
    bool positional = false;
    std::vector<std::string_view> conflicts = {};

    bool takes_value() const { return kind != Kind::Flag && kind != Kind::Count; }
};

struct Node {
    std::string_view name;
    std::string_view about;
    std::string_view long_about = {};
    std::vector<Arg> args = {};
    std::vector<Node> subs = {};
    // Called without an action, the command shows its help and fails.
    bool needs_sub = false;
};

// The root. Every command with actions also has a "help" action, added here.
const Node& root();

inline constexpr std::string_view kHelpAbout =
    "Print this message or the help of the given subcommand(s)";

}  // namespace ambrix_agent::cli::model
