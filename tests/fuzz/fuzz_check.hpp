#pragma once
// What a fuzz target asserts beyond "no sanitizer report": a broken property
// prints its reason and aborts, so the engine saves the input.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond, what)                                                               \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            std::fprintf(stderr, "fuzz: property broken at %s:%d: %s\n", __FILE__, __LINE__, \
                         what);                                                              \
            std::abort();                                                                    \
        }                                                                                    \
    } while (0)

namespace ambrix_fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace ambrix_fuzz

namespace ambrix_fuzz {

// With AMBRIX_FUZZ_VERBOSE set, targets say why they refused an input (to
// check that a seed reaches the code it was written for).
inline bool verbose() {
    static const bool on = std::getenv("AMBRIX_FUZZ_VERBOSE") != nullptr;
    return on;
}

inline void refused(std::string_view why) {
    if (verbose())
        std::fprintf(stderr, "fuzz: refused: %.*s\n", static_cast<int>(why.size()), why.data());
}

}  // namespace ambrix_fuzz
