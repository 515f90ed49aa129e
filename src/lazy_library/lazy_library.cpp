/*
 * Opens a shared library on first use and looks up symbols in it; if the library or a symbol
 * cannot be found, it prints a line to stderr naming the package to install and exits with status
 * 127.
 */
#include "lazy_library/lazy_library.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <string>

namespace ambrix_agent::lazy_library {

namespace {

// Writes with write() and ends with _exit(), so no stream buffers, atexit handlers or static
// destructors run on the way out.
[[noreturn]] void missing(const char* soname, const char* package, const char* why) {
    std::string text = "ambrix-agent: cannot load ";
    text += soname;
    text += ": ";
    text += why;
    text += " (install the ";
    text += package;
    text += " package)\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    ::_exit(127);
}

}  // namespace

void* Library::require(const char* symbol) noexcept {
    // call_once runs dlopen once even across threads; a failed load is not retried, so every later
    // require exits too.
    std::call_once(once_, [this] {
        void* handle = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            error_ = why != nullptr ? why : "unknown error";
        }
        handle_.store(handle, std::memory_order_release);
    });
    void* handle = handle_.load(std::memory_order_acquire);
    if (handle == nullptr) missing(soname_, package_, error_.c_str());
    void* address = ::dlsym(handle, symbol);
    if (address == nullptr) {
        const std::string why = std::string("no symbol ") + symbol;
        missing(soname_, package_, why.c_str());
    }
    return address;
}

// Reads the handle without triggering a load, so it stays false until some require has run.
bool Library::loaded() const noexcept {
    return handle_.load(std::memory_order_acquire) != nullptr;
}

}  // namespace ambrix_agent::lazy_library
