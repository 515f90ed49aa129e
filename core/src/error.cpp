/*
 * Builds layered error values: a top message plus a chain of causes, ordered outermost first.
 * Wrapping with context moves the current message to the front of the causes and puts the new text
 * on top. to_string prints the chain on one line joined by ": ", and report prints it with one
 * cause per line. Errors from the OS keep their errno, so step_error can rebuild a fresh chain
 * from it.
 */
#include "ambrix_core/error.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace ambrix_core {

Error Error::from_errno(std::string context) {
    // Reads errno at call time, so it must run before any other call that could overwrite errno.
    return from_errno(std::move(context), errno);
}

Error Error::from_errno(std::string context, int err) {
    Error e(std::move(context), {std::system_category().message(err)});
    e.os_error_ = err;
    return e;
}

Error Error::context(std::string context) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(context));
}

Error Error::context(std::string context) && {
    // Inserting at the front keeps causes ordered from the latest wrapped message inward; e.g.
    // Error("b",{"c"}).context("a") holds message "a" and causes {"b","c"}, which to_string prints
    // as "a: b: c".
    causes_.insert(causes_.begin(), std::move(message_));
    message_ = std::move(context);
    return std::move(*this);
}

std::string Error::to_string() const {
    std::string out = message_;
    for (const auto& cause : causes_) {
        out += ": ";
        out += cause;
    }
    return out;
}

namespace {

// Appends `text`, indenting every line after the first by `indent` blanks so a
// multi-line cause stays under its own heading.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
    std::size_t start = 0;
    while (true) {
        const auto nl = text.find('\n', start);
        out.append(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
        if (nl == std::string_view::npos) return;
        out += '\n';
        out.append(indent, ' ');
        start = nl + 1;
    }
}

}  // namespace

std::string Error::report() const {
    std::string out = message_;
    if (causes_.empty()) return out;
    out += "\n\nCaused by:";
    // A single cause is indented four blanks with no number. Several causes are numbered,
    // right-aligned in five columns and followed by ": ", which is why their continuation lines
    // are indented seven blanks; e.g. cause 1 starts "\n    1: ".
    if (causes_.size() == 1) {
        out += "\n    ";
        append_indented(out, causes_.front(), 4);
        return out;
    }
    for (std::size_t i = 0; i < causes_.size(); ++i) {
        out += fmt::format("\n{:>5}: ", i);
        append_indented(out, causes_[i], 7);
    }
    return out;
}

Error step_error(std::string context, const Error& e) {
    // An OS error is rebuilt from its errno alone, so the result holds `context` over the system
    // message, and the earlier messages of `e` are dropped; any other error is wrapped, keeping
    // its whole chain.
    if (e.os_error() != 0) return Error::from_errno(std::move(context), e.os_error());
    return e.context(std::move(context));
}

}  // namespace ambrix_core
