/*
 * Routes log events through one process-wide state whose mutex guards the active Filter, the
 * spdlog logger and a stack of captures. log() checks the filter under that lock. Outside it,
 * log() either appends a Record to the newest capture or formats a line of target, message and
 * name=value fields and hands it to spdlog, whose formatter adds a UTC timestamp and a padded
 * level name. Filters come from comma-separated directives, each a bare level or target=level, and
 * the longest matching target decides. A Capture swaps in its own filter while it lives and puts
 * back the one it displaced.
 */
#include "ambrix_core/log.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "ambrix_core/text.hpp"

namespace ambrix_core::log {

namespace {

// The threshold that means off. It is one past the last level index, so no level's threshold_of
// value reaches it.
constexpr int kOff = 5;

constexpr std::array<std::string_view, 5> kLevelNames = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};

// Levels compare by their numeric value; an event passes when its value is at least the threshold.
int threshold_of(Level level) {
    return static_cast<int>(level);
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::trace:
            return spdlog::level::trace;
        case Level::debug:
            return spdlog::level::debug;
        case Level::info:
            return spdlog::level::info;
        case Level::warn:
            return spdlog::level::warn;
        case Level::error:
            return spdlog::level::err;
    }
    // Reached only for a value outside the enumerators.
    return spdlog::level::err;
}

std::string_view name_of_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return kLevelNames[0];
        case spdlog::level::debug:
            return kLevelNames[1];
        case spdlog::level::info:
            return kLevelNames[2];
        case spdlog::level::warn:
            return kLevelNames[3];
        // err and any other spdlog level, such as critical, show as ERROR.
        default:
            return kLevelNames[4];
    }
}

// "%*" in the pattern: our upper-case level name, right-aligned to five.
class LevelFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        const auto name = name_of_spdlog(msg.level);
        // Padding goes first, so INFO and WARN get one leading space and ERROR gets none.
        for (std::size_t i = name.size(); i < 5; ++i) dest.push_back(' ');
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelFlag>();
    }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // Timestamps are in UTC with microseconds (%f). %^ and %$ mark the colour range around the
    // level name.
    f->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
    return f;
}

std::optional<int> parse_threshold(std::string_view s) {
    const std::string lower = text::to_ascii_lower(s);
    if (lower == "trace") return threshold_of(Level::trace);
    if (lower == "debug") return threshold_of(Level::debug);
    if (lower == "info") return threshold_of(Level::info);
    // Matching ignores case, and warning is accepted as well as warn.
    if (lower == "warn" || lower == "warning") return threshold_of(Level::warn);
    if (lower == "error") return threshold_of(Level::error);
    if (lower == "off") return kOff;
    return std::nullopt;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == ':';
    });
}

// `target` lies under `prefix` when it is the prefix itself or continues with "::".
bool under(std::string_view target, std::string_view prefix) {
    if (!target.starts_with(prefix)) return false;
    // So net covers net and net::tcp but not network.
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// An ASCII byte that text::unsafe_to_show() refuses: C0 controls and DEL.
bool is_control(unsigned char c) {
    return c < 0x80 && text::unsafe_to_show(c);
}

// A character beyond ASCII that text::unsafe_to_show() refuses (C1 controls, format characters,
// line and paragraph separators), starting at byte `i`: its length, 0 for anything else.
std::size_t unsafe_beyond_ascii(std::string_view s, std::size_t i, char32_t& code) {
    const auto c = text::utf8_char_at(s, i);
    // ASCII is left to is_control. An invalid sequence also yields 0, so its lead byte is copied
    // as is.
    if (!c.ok || c.cp < 0x80 || !text::unsafe_to_show(c.cp)) return 0;
    code = c.cp;
    return c.len;
}

void append_escaped(std::string& out, std::string_view s, bool quoted) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char ch = s[i];
        const auto c = static_cast<unsigned char>(ch);
        char32_t code = 0;
        if (const std::size_t n = c >= 0xC2 ? unsafe_beyond_ascii(s, i, code) : 0; n > 0) {
            // Beyond the Basic Multilingual Plane the escape takes eight digits.
            out += code > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<unsigned>(code))
                                 : fmt::format("\\u{:04x}", static_cast<unsigned>(code));
            // Minus one because the loop's own increment moves past the last byte.
            i += n - 1;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (is_control(c)) {
            // Other C0 controls and DEL appear as two hex digits, so ESC becomes \x1b.
            out += fmt::format("\\x{:02x}", c);
        } else if (quoted && (c == '"' || c == '\\')) {
            out += '\\';
            out += ch;
        } else {
            out += ch;
        }
    }
}

bool needs_quotes(std::string_view s) {
    // An empty value is quoted so it still shows as "" after the equals sign.
    if (s.empty()) return true;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        char32_t code = 0;
        // A space, quote, equals sign or any control forces quotes so one field cannot be read as
        // several; a backslash alone does not.
        if (c == ' ' || c == '"' || c == '=' || is_control(c)) return true;
        if (c >= 0xC2 && unsafe_beyond_ascii(s, i, code) > 0) return true;
    }
    return false;
}

// One mutex guards the filter, the logger and the capture stack; the filter starts at info.
struct Global {
    std::mutex mu;
    Filter filter = Filter::at(Level::info);
    std::shared_ptr<spdlog::logger> logger;
    std::vector<std::shared_ptr<detail::CaptureState>> captures;
};

std::shared_ptr<spdlog::logger> make_logger(
    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks) {
    // Every sink gets its own fresh formatter, replacing whatever formatter it had.
    for (auto& s : sinks) s->set_formatter(make_formatter());
    auto logger = std::make_shared<spdlog::logger>("ambrix", sinks.begin(), sinks.end());
    // The logger passes every level, leaving all filtering to Filter.
    logger->set_level(spdlog::level::trace);
    return logger;
}

// Never destroyed, so events logged from static destructors still find it.
Global& global() {
    static Global* g = [] {
        auto* g = new Global();
        auto sink =
            std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic);
        g->logger = make_logger({sink});
        return g;
    }();
    return *g;
}

}  // namespace

// Each capture keeps the filter it displaced, plus its own records under a separate mutex, so
// appending a record does not hold the global lock.
struct detail::CaptureState {
    Filter saved;
    mutable std::mutex mu;
    std::vector<Record> records;
};

std::string_view level_name(Level level) noexcept {
    // There is no bounds check; the level must be one of the five named ones.
    return kLevelNames[static_cast<std::size_t>(level)];
}

std::string Field::text() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string_view>) {
                return std::string(v);
            } else if constexpr (std::is_same_v<T, const Error*>) {
                // The error pointer must not be null.
                return v->to_string();
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? "true" : "false";
            } else {
                return fmt::format("{}", v);
            }
        },
        value_);
}

std::string bounded(std::string text) {
    if (text.size() <= kMaxFieldBytes) return text;
    std::size_t keep = kMaxFieldBytes;
    // Back off continuation bytes so a character is never split.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    // left_out counts every dropped byte, including those given up by backing off. The marker and
    // the count stand in for them.
    const std::size_t left_out = text.size() - keep;
    text.resize(keep);
    text += kCutMarker;
    text += fmt::format("{} more bytes]", left_out);
    return text;
}

Filter::Filter() : default_threshold_(threshold_of(Level::trace)) {}

Filter Filter::at(std::optional<Level> level) {
    Filter f;
    // No level means off.
    f.default_threshold_ = level ? threshold_of(*level) : kOff;
    return f;
}

Result<Filter> Filter::parse(std::string_view directives) {
    // The default threshold starts at info. A bare level directive replaces it, and the last bare
    // one wins.
    Filter f = at(Level::info);
    bool any = false;
    std::string_view rest = directives;
    while (true) {
        const auto comma = rest.find(',');
        // Empty pieces are skipped, so "info,,net=debug" parses, but a string of only commas or
        // spaces fails below.
        const auto piece = text::trim(rest.substr(0, comma));
        if (!piece.empty()) {
            any = true;
            const auto eq = piece.find('=');
            if (eq == std::string_view::npos) {
                const auto t = parse_threshold(piece);
                if (!t)
                    return std::unexpected(Error(fmt::format("unknown log level \"{}\"", piece)));
                f.default_threshold_ = *t;
            } else {
                const auto target = text::trim(piece.substr(0, eq));
                const auto t = parse_threshold(text::trim(piece.substr(eq + 1)));
                // A malformed target or an unknown level rejects the whole string, and none of it
                // takes effect.
                if (!valid_target(target) || !t) {
                    return std::unexpected(
                        Error(fmt::format("invalid log filter directive \"{}\"", piece)));
                }
                // A later directive for the same target replaces the earlier one.
                std::erase_if(f.directives_,
                              [&](const Directive& d) { return d.target == target; });
                f.directives_.push_back({std::string(target), *t});
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (!any) return std::unexpected(Error("empty log filter"));
    // Longest targets come first, so the first match in enabled is the most specific. With
    // net=warn and net::tcp=trace, target net::tcp::conn gets trace.
    std::stable_sort(
        f.directives_.begin(), f.directives_.end(),
        [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return f;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
    int threshold = default_threshold_;
    for (const auto& d : directives_) {
        if (under(target, d.target)) {
            threshold = d.threshold;
            break;
        }
    }
    // With threshold info, for example, warn and error pass while debug is dropped.
    return threshold_of(level) >= threshold;
}

void set_filter(Filter filter) {
    auto& g = global();
    std::lock_guard lock(g.mu);
    g.filter = std::move(filter);
}

Result<void> set_filter(std::string_view directives) {
    auto f = Filter::parse(directives);
    if (!f) return std::unexpected(std::move(f.error()));
    set_filter(std::move(*f));
    return {};
}

bool enabled(Level level, std::string_view target) noexcept {
    auto& g = global();
    std::lock_guard lock(g.mu);
    return g.filter.enabled(level, target);
}

std::shared_ptr<spdlog::sinks::sink> make_stderr_sink(bool colour) {
    return std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
        colour ? spdlog::color_mode::always : spdlog::color_mode::never);
}

void set_sinks(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks) {
    // The logger is built before the lock is taken and replaces the previous one whole.
    auto logger = make_logger(std::move(sinks));
    auto& g = global();
    std::lock_guard lock(g.mu);
    g.logger = std::move(logger);
}

void flush() noexcept {
    try {
        std::shared_ptr<spdlog::logger> logger;
        {
            auto& g = global();
            std::lock_guard lock(g.mu);
            // The logger is copied under the lock and flushed outside it, so slow output blocks no
            // other caller and a concurrent set_sinks cannot free it mid-flush.
            logger = g.logger;
        }
        if (logger) logger->flush();
    } catch (...) {
    }
}

std::string format_event(std::string_view target, std::string_view message, Fields fields) {
    std::string out;
    // The reservation guesses sixteen bytes per field; the string grows past it as needed.
    out.reserve(target.size() + message.size() + 2 + fields.size() * 16);
    out += target;
    out += ": ";
    append_escaped(out, message, false);
    for (const auto& f : fields) {
        out += ' ';
        out += f.name();
        out += '=';
        // Each field's text is cut to the byte limit before escaping.
        const auto text = bounded(f.text());
        const bool is_text = std::holds_alternative<std::string_view>(f.value()) ||
                             std::holds_alternative<const Error*>(f.value());
        // Only string and error fields are ever quoted; numbers and booleans print bare, giving
        // name="a b" but count=3.
        if (is_text && needs_quotes(text)) {
            out += '"';
            append_escaped(out, text, true);
            out += '"';
        } else {
            append_escaped(out, text, false);
        }
    }
    return out;
}

void log(Level level, std::string_view target, std::string_view message, Fields fields) noexcept {
    try {
        std::shared_ptr<spdlog::logger> logger;
        std::shared_ptr<detail::CaptureState> capture;
        {
            auto& g = global();
            std::lock_guard lock(g.mu);
            // Filtered-out events return before any formatting work.
            if (!g.filter.enabled(level, target)) return;
            if (!g.captures.empty()) {
                // While any capture is active, only the newest one receives events and nothing
                // reaches the logger.
                capture = g.captures.back();
            } else {
                logger = g.logger;
            }
        }
        if (capture) {
            // Captured records keep the raw message and the bounded field text, without the
            // escaping used for output.
            Record r{level, std::string(target), std::string(message), {}};
            r.fields.reserve(fields.size());
            for (const auto& f : fields)
                r.fields.emplace_back(std::string(f.name()), bounded(f.text()));
            std::lock_guard lock(capture->mu);
            capture->records.push_back(std::move(r));
        } else if (logger) {
            logger->log(to_spdlog(level),
                        spdlog::string_view_t(format_event(target, message, fields)));
        }
    } catch (...) {
        // Logging must never take the caller down; the event is lost.
    }
}

std::optional<std::string> Record::field(std::string_view name) const {
    for (const auto& [k, v] : fields) {
        if (k == name) return v;
    }
    return std::nullopt;
}

Capture::Capture(Filter filter) : state_(std::make_shared<detail::CaptureState>()) {
    auto& g = global();
    std::lock_guard lock(g.mu);
    // The capture's filter takes effect at once, and the previous one is kept for the destructor.
    state_->saved = std::exchange(g.filter, std::move(filter));
    g.captures.push_back(state_);
}

Capture::~Capture() {
    auto& g = global();
    std::lock_guard lock(g.mu);
    std::erase(g.captures, state_);
    // Removes this capture from the stack and reinstates the filter it displaced.
    g.filter = std::move(state_->saved);
}

std::vector<Record> Capture::records() const {
    std::lock_guard lock(state_->mu);
    // Returns a copy taken under the capture's lock.
    return state_->records;
}

std::vector<Record> Capture::find(std::string_view message) const {
    std::vector<Record> out;
    std::lock_guard lock(state_->mu);
    for (const auto& r : state_->records) {
        // A record matches only when its whole message is equal.
        if (r.message == message) out.push_back(r);
    }
    return out;
}

void Capture::clear() {
    std::lock_guard lock(state_->mu);
    state_->records.clear();
}

}  // namespace ambrix_core::log
