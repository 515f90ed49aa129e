#pragma once

// Structured logging: an event has a level, a target (a module path such as
// "ambrix_agent::shipper"), a message and named fields. Events pass a
// process-wide directive filter and go to a list of spdlog sinks, or to the
// innermost active `Capture` in tests. Every function here is thread-safe and
// never throws.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ambrix_core/error.hpp"

namespace spdlog::sinks {
class sink;
}

namespace ambrix_core::log {

namespace detail {
struct CaptureState;
}

enum class Level : std::uint8_t { trace, debug, info, warn, error };

// Upper-case name as written in a line: "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level) noexcept;

// One named value of an event. It holds views of its name and value, so it
// is meant to be built in the call that logs it, never kept.
class Field {
  public:
    using Value =
        std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool, const Error*>;

    Field(std::string_view name, std::string_view v) : name_(name), value_(v) {}
    Field(std::string_view name, const char* v)
        : name_(name), value_(v ? std::string_view(v) : std::string_view()) {}
    Field(std::string_view name, const std::string& v) : name_(name), value_(std::string_view(v)) {}
    Field(std::string_view name, const std::filesystem::path& v)
        : name_(name), value_(std::string_view(v.native())) {}
    Field(std::string_view name, const Error& e) : name_(name), value_(&e) {}
    Field(std::string_view name, bool v) : name_(name), value_(v) {}
    Field(std::string_view name, double v) : name_(name), value_(v) {}
    template <typename T>
    requires std::is_integral_v<T> && std::is_signed_v<T> Field(std::string_view name, T v)
        : name_(name), value_(static_cast<std::int64_t>(v)) {}
    template <typename T>
    requires std::is_integral_v<T> && std::is_unsigned_v<T> &&
        (!std::is_same_v<T, bool>)Field(std::string_view name, T v)
        : name_(name), value_(static_cast<std::uint64_t>(v)) {}

    std::string_view name() const noexcept { return name_; }
    const Value& value() const noexcept { return value_; }

    // The value as text, unquoted. An error is written with its causes,
    // joined by ": "; pass `e.message()` to log the outermost text alone.
    std::string text() const;

  private:
    std::string_view name_;
    Value value_;
};

using Fields = std::initializer_list<Field>;

// A field value longer than this is cut to it (at a character boundary) and
// followed by kCutMarker with the number of bytes left out, so a peer that
// sends a huge value cannot make the log grow with it.
inline constexpr std::size_t kMaxFieldBytes = 1024;
inline constexpr std::string_view kCutMarker = "...[cut: ";  // "...[cut: N more bytes]"

// `text` as an event shows it: unchanged up to kMaxFieldBytes, else cut and marked.
std::string bounded(std::string text);

// Which levels pass for which targets: comma-separated directives, each a
// level ("info") or "target=level" ("ambrix_agent::shipper=trace"); a bare
// target allows every level for it. The directive whose target is the
// longest `::`-prefix of an event's target decides; otherwise the bare level
// (the last one given), else "info". Levels: trace, debug, info, warn
// (or warning), error, off; any letter case.
class Filter {
  public:
    // Everything passes.
    Filter();

    static Result<Filter> parse(std::string_view directives);
    // A single level for every target; "off" is std::nullopt.
    static Filter at(std::optional<Level> level);

    bool enabled(Level level, std::string_view target) const noexcept;

  private:
    struct Directive {
        std::string target;
        int threshold;  // lowest level value that passes; 5 means off
    };
    int default_threshold_;
    std::vector<Directive> directives_;  // longest target first
};

// Replaces the process-wide filter (initially "info").
void set_filter(Filter filter);
// Parses and installs `directives`; on a parse error the filter is unchanged.
Result<void> set_filter(std::string_view directives);
bool enabled(Level level, std::string_view target) noexcept;

// A sink writing to standard error, with or without ANSI colours.
std::shared_ptr<spdlog::sinks::sink> make_stderr_sink(bool colour);
// Replaces the outputs (initially one standard-error sink, colour when
// standard error is a terminal). Each sink is given the line layout:
// "2026-01-02T03:04:05.123456Z  INFO target: message key=value ...".
void set_sinks(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks);
// Flushes every sink.
void flush() noexcept;

void log(Level level, std::string_view target, std::string_view message,
         Fields fields = {}) noexcept;

inline void trace(std::string_view target, std::string_view message, Fields fields = {}) noexcept {
    log(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) noexcept {
    log(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) noexcept {
    log(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) noexcept {
    log(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) noexcept {
    log(Level::error, target, message, fields);
}

// The text after the time stamp and level: "target: message key=value ...".
// Strings that are empty or hold blanks, quotes, "=" or control characters
// are quoted; control characters are escaped so an event stays on one line.
std::string format_event(std::string_view target, std::string_view message, Fields fields);

// One event as a `Capture` saw it; field values are their `Field::text()`,
// bounded as in a written line.
struct Record {
    Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;

    // The value of the first field with this name.
    std::optional<std::string> field(std::string_view name) const;
};

// For tests: while it lives, events that pass its filter are recorded here
// instead of reaching the sinks; the previous filter and outputs come back
// when it ends. Captures nest; the innermost records.
class Capture {
  public:
    explicit Capture(Filter filter = Filter());
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Record> records() const;
    // Records with this message, in order.
    std::vector<Record> find(std::string_view message) const;
    void clear();

  private:
    std::shared_ptr<detail::CaptureState> state_;
};

}  // namespace ambrix_core::log
