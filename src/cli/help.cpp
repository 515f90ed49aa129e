// Help texts rendered from the model. Texts are never wrapped, so every help
// text stands in the output exactly as written.

#include <algorithm>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cli/model.hpp"

namespace ambrix_agent::cli {

namespace {

using model::Arg;
using model::Kind;
using model::Node;

// Put before each non-empty line of a long-form entry's text, so the text sits deeper than the
// two-space indent of the entry's name above it.
constexpr std::string_view kLongIndent = "          ";

// Walks `path` down from the root, matching each name against the current node's subs by exact
// equality. `chain` collects every node visited, root first, so on success its size is the path
// length plus one: {"config", "set"} yields root, config, set. The first unknown name returns
// nullptr and leaves `chain` partly filled.
const Node* find_node(std::span<const std::string_view> path, std::vector<const Node*>& chain) {
    const Node* node = &model::root();
    chain.push_back(node);
    for (auto name : path) {
        auto it = std::find_if(node->subs.begin(), node->subs.end(),
                               [&](const Node& n) { return n.name == name; });
        if (it == node->subs.end()) return nullptr;
        node = &*it;
        chain.push_back(node);
    }
    return node;
}

// Keeps declaration order and drops hidden values: for `device command` the six underscore
// spellings vanish and the six hyphenated names remain.
std::vector<std::string_view> shown_values(const Arg& arg) {
    std::vector<std::string_view> out;
    for (const auto& v : arg.values) {
        if (!v.hidden) out.push_back(v.name);
    }
    return out;
}

// Decides between the bulleted "Possible values:" list and the bracketed list in the long form;
// only shown values count.
bool values_have_help(const Arg& arg) {
    return std::any_of(arg.values.begin(), arg.values.end(),
                       [](const model::Value& v) { return !v.hidden && !v.help.empty(); });
}

std::string join(const std::vector<std::string_view>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += sep;
        out += parts[i];
    }
    return out;
}

// A Names positional renders as "[COMMAND]...", any other positional as "<COMMAND>". An option
// without a short name gets four spaces in its place, so its "--" lines up with "-v, --": verbose
// gives "-v, --verbose...", config gives "    --config <PATH>".
std::string arg_name(const Arg& arg) {
    if (arg.positional) {
        std::string name = arg.kind == Kind::Names ? "[" + std::string(arg.value_name) + "]..."
                                                   : "<" + std::string(arg.value_name) + ">";
        return name;
    }
    std::string out = arg.short_name ? std::string("-") + arg.short_name + ", " : "    ";
    out += "--";
    out += arg.id;
    if (arg.takes_value()) out += " <" + std::string(arg.value_name) + ">";
    if (arg.kind == Kind::Count) out += "...";
    return out;
}

struct Entry {
    std::string name;
    std::string help;       // short form
    std::string long_help;  // long form, paragraphs separated by blank lines
};

// The long text falls back to the short help when no long_help is set. Values are appended to both
// forms: the short one gains a bracketed list on the same line, the long one a blank line and then
// either one bullet per value with its help or the same bracketed list.
Entry entry_of(const Arg& arg) {
    Entry e{arg_name(arg), std::string(arg.help),
            std::string(arg.long_help.empty() ? arg.help : arg.long_help)};
    const auto values = shown_values(arg);
    if (!values.empty()) {
        e.help += " [possible values: " + join(values, ", ") + "]";
        if (values_have_help(arg)) {
            e.long_help += "\n\nPossible values:";
            for (const auto& v : arg.values) {
                if (v.hidden) continue;
                e.long_help += "\n- " + std::string(v.name);
                if (!v.help.empty()) e.long_help += ": " + std::string(v.help);
            }
        } else {
            e.long_help += "\n\n[possible values: " + join(values, ", ") + "]";
        }
    }
    return e;
}

// An empty line is kept but not indented, so paragraph breaks survive without trailing spaces.
// Empty text yields a single line feed, and text ending in a line feed yields an extra empty line.
std::string indent_lines(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find('\n', start);
        const auto line =
            text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        if (!line.empty()) {
            out += kLongIndent;
            out += line;
        }
        out += '\n';
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// An empty list prints nothing, not even its heading. The long form puts each name on its own line
// with its indented text below and a blank line between entries. The short form pads every name to
// the widest plus two spaces, so help texts start in one column: with names of 12 and 20
// characters, the shorter gets 10 spaces.
void section(std::string& out, std::string_view title, const std::vector<Entry>& entries,
             bool long_form) {
    if (entries.empty()) return;
    out += "\n";
    out += title;
    out += ":\n";
    if (long_form) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i > 0) out += "\n";
            out += "  " + entries[i].name + "\n";
            out += indent_lines(entries[i].long_help);
        }
        return;
    }
    std::size_t width = 0;
    for (const auto& e : entries) width = std::max(width, e.name.size());
    for (const auto& e : entries) {
        out += "  " + e.name;
        out.append(width - e.name.size() + 2, ' ');
        out += e.help + "\n";
    }
}

}  // namespace

std::string render_help(std::span<const std::string_view> path, bool long_form,
                        std::string_view bin) {
    std::vector<const Node*> chain;
    const Node* node = find_node(path, chain);
    // An unknown path gives an empty string, not an error; callers must check for that.
    if (node == nullptr) return {};
    const bool is_root = chain.size() == 1;

    // long_about is used only in the long form and only where a node sets one.
    std::string out(long_form && !node->long_about.empty() ? node->long_about : node->about);
    out += "\n\nUsage: ";
    out += bin;
    for (auto name : path) {
        out += ' ';
        out += name;
    }
    std::vector<const Arg*> positionals;
    for (const auto& a : node->args) {
        if (a.positional) positionals.push_back(&a);
    }
    // Always shown, since every command accepts at least -h.
    out += " [OPTIONS]";
    for (const auto* p : positionals) out += " " + arg_name(*p);
    // A required action shows as <COMMAND>, an optional one as [COMMAND].
    if (!node->subs.empty()) out += node->needs_sub ? " <COMMAND>" : " [COMMAND]";
    out += "\n";

    std::vector<Entry> commands;
    for (const auto& sub : node->subs)
        commands.push_back({std::string(sub.name), std::string(sub.about), std::string(sub.about)});
    if (!commands.empty()) {
        // Subcommands are listed by their short about in both forms.
        std::size_t width = 0;
        for (const auto& c : commands) width = std::max(width, c.name.size());
        out += "\nCommands:\n";
        for (const auto& c : commands) {
            out += "  " + c.name;
            out.append(width - c.name.size() + 2, ' ');
            out += c.help + "\n";
        }
    }

    std::vector<Entry> arguments;
    for (const auto* p : positionals) arguments.push_back(entry_of(*p));
    section(out, "Arguments", arguments, long_form);

    std::vector<Entry> options;
    for (const auto& a : node->args) {
        if (!a.positional) options.push_back(entry_of(a));
    }
    // The global options are accepted by every command.
    if (!is_root) {
        // Root args are appended after the node's own options, in both forms; the root itself
        // lists them once, as its own args.
        for (const auto& a : model::root().args) options.push_back(entry_of(a));
    }
    // The two help texts point at each other, so the short form advertises the long one and the
    // reverse.
    options.push_back({"-h, --help", "Print help (see more with '--help')",
                       "Print help (see a summary with '-h')"});
    // Only the root offers the version option.
    if (is_root) options.push_back({"-V, --version", "Print version", "Print version"});
    section(out, "Options", options, long_form);
    return out;
}

}  // namespace ambrix_agent::cli
