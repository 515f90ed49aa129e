#pragma once

// Outcome values shared by the channels and race helpers.

#include <stdexcept>
#include <string>
#include <utility>

namespace ambrix_core::runtime {

// A send that found no one to receive; the value comes back to the caller.
template <class T>
struct SendError {
    T value;
};

// The other end of a channel is gone.
struct Closed {
    friend bool operator==(Closed, Closed) = default;
};

// A wait ended because its time limit passed.
struct TimedOut {
    friend bool operator==(TimedOut, TimedOut) = default;
};

// A wait ended because its cancellation token fired.
struct Cancelled {
    friend bool operator==(Cancelled, Cancelled) = default;
};

namespace detail {

// A handle used after it was moved from, where no outcome can say so.
[[noreturn]] inline void throw_moved_from(const char* handle) {
    throw std::logic_error(std::string(handle) + " used after it was moved from");
}

}  // namespace detail

}  // namespace ambrix_core::runtime
