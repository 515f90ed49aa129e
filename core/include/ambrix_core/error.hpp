#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ambrix_core {

// An internal failure: a short text naming the step that failed, over the
// chain of causes beneath it (outermost first).
class Error {
  public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, std::vector<std::string> causes)
        : message_(std::move(message)), causes_(std::move(causes)) {}

    // `context` over the text of the current errno (or of `err`).
    [[nodiscard]] static Error from_errno(std::string context);
    [[nodiscard]] static Error from_errno(std::string context, int err);

    // A new error whose message is `context` and whose first cause is this
    // error's message.
    [[nodiscard]] Error context(std::string context) const&;
    [[nodiscard]] Error context(std::string context) &&;

    // The outermost text.
    const std::string& message() const noexcept { return message_; }
    // The causes, outermost first; empty for an error without causes.
    const std::vector<std::string>& causes() const noexcept { return causes_; }
    // The errno value the innermost cause came from, or 0.
    int os_error() const noexcept { return os_error_; }

    // The message and its causes joined by ": ".
    std::string to_string() const;

    // The multi-line form the program prints after "Error: ": the message,
    // then a blank line, "Caused by:" and one indented line per cause
    // (numbered from 0 when there are several).
    std::string report() const;

    friend bool operator==(const Error&, const Error&) = default;

  private:
    std::string message_;
    std::vector<std::string> causes_;
    int os_error_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;

// `context` over the system's text when `e` came from a system call (the
// intermediate steps dropped), else `context` over the whole of `e`.
[[nodiscard]] Error step_error(std::string context, const Error& e);

// Adds `context` over the error of a failed result; a success passes through.
template <typename T>
[[nodiscard]] Result<T> with_context(Result<T>&& r, std::string context) {
    if (!r) return std::unexpected(std::move(r.error()).context(std::move(context)));
    return std::move(r);
}

// Errors meant for people carry a full sentence in `user_message()`.
template <typename T>
concept UserFacingError = requires(const T& e) {
    { e.user_message() } -> std::convertible_to<std::string>;
};

}  // namespace ambrix_core
