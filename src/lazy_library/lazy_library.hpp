#pragma once

// A shared library opened on first use. libcurl and Net-SNMP, with the
// couple of dozen libraries they bring, are reached through trampolines built
// on this, so that a process that never talks to a cloud or an SNMP agent
// (the client commands, the mock and USB sources, an agent not yet enrolled)
// does not load and relocate them at start.

#include <atomic>
#include <mutex>
#include <string>

namespace ambrix_agent::lazy_library {

class Library {
  public:
    // `package` names what to install when the library is missing.
    Library(const char* soname, const char* package) noexcept
        : soname_(soname), package_(package) {}
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // The address of `symbol`. When the library or the symbol is missing the
    // process ends with a message naming both and the package, with the
    // status the dynamic loader uses for a missing library.
    void* require(const char* symbol) noexcept;

    // Whether the library is loaded already (tests, diagnostics).
    bool loaded() const noexcept;

  private:
    const char* soname_;
    const char* package_;
    std::once_flag once_;
    std::atomic<void*> handle_{nullptr};
    std::string error_;  // why the library could not be opened
};

}  // namespace ambrix_agent::lazy_library

// Defines the C function `name` as a trampoline into `library` (a function
// returning Library&). The parameter list is checked by the compiler against
// the library's own declaration.
#define AMBRIX_LAZY_FUNCTION(library, ret, name, params, args)                                \
    extern "C" ret name params {                                                              \
        static const auto real = reinterpret_cast<decltype(&name)>(library().require(#name)); \
        return real args;                                                                     \
    }
