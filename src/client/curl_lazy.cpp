// libcurl, opened when the first HTTP client is built rather than at start
// (see lazy_library.hpp). Each function the client calls is a trampoline
// into the library; the pragma keeps them out of the dynamic symbol table, so
// they can never stand in for libcurl's own.

#include <cstdarg>

#pragma GCC visibility push(hidden)
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#pragma GCC visibility pop

#include "lazy_library/lazy_library.hpp"

namespace {

ambrix_agent::lazy_library::Library& curl_library() {
    static ambrix_agent::lazy_library::Library library("libcurl.so.4", "libcurl4");
    return library;
}

}  // namespace

#define CURL_LAZY(ret, name, params, args) \
    AMBRIX_LAZY_FUNCTION(curl_library, ret, name, params, args)

CURL_LAZY(CURLcode, curl_global_init, (long flags), (flags))
CURL_LAZY(void, curl_free, (void* p), (p))
CURL_LAZY(CURL*, curl_easy_init, (), ())
CURL_LAZY(void, curl_easy_cleanup, (CURL * curl), (curl))
CURL_LAZY(void, curl_easy_reset, (CURL * curl), (curl))
CURL_LAZY(const char*, curl_easy_strerror, (CURLcode code), (code))
CURL_LAZY(CURLM*, curl_multi_init, (), ())
CURL_LAZY(CURLMcode, curl_multi_cleanup, (CURLM * multi), (multi))
CURL_LAZY(CURLMcode, curl_multi_add_handle, (CURLM * multi, CURL* easy), (multi, easy))
CURL_LAZY(CURLMcode, curl_multi_remove_handle, (CURLM * multi, CURL* easy), (multi, easy))
CURL_LAZY(CURLMcode, curl_multi_perform, (CURLM * multi, int* running), (multi, running))
CURL_LAZY(CURLMcode, curl_multi_poll,
          (CURLM * multi, struct curl_waitfd extra[], unsigned int n, int timeout_ms, int* ret),
          (multi, extra, n, timeout_ms, ret))
CURL_LAZY(CURLMsg*, curl_multi_info_read, (CURLM * multi, int* left), (multi, left))
CURL_LAZY(const char*, curl_multi_strerror, (CURLMcode code), (code))
CURL_LAZY(struct curl_slist*, curl_slist_append, (struct curl_slist * list, const char* data),
          (list, data))
CURL_LAZY(void, curl_slist_free_all, (struct curl_slist * list), (list))
CURL_LAZY(CURLU*, curl_url, (), ())
CURL_LAZY(void, curl_url_cleanup, (CURLU * url), (url))
CURL_LAZY(CURLUcode, curl_url_set,
          (CURLU * url, CURLUPart part, const char* content, unsigned int flags),
          (url, part, content, flags))
CURL_LAZY(CURLUcode, curl_url_get,
          (CURLU * url, CURLUPart part, char** content, unsigned int flags),
          (url, part, content, flags))

// The variadic two take exactly one argument, whose type the option's number
// range gives.
extern "C" CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    static const auto real =
        reinterpret_cast<decltype(&curl_easy_setopt)>(curl_library().require("curl_easy_setopt"));
    va_list ap;
    va_start(ap, option);
    CURLcode code;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        code = real(curl, option, va_arg(ap, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        code = real(curl, option, va_arg(ap, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        using Fn = void (*)();
        code = real(curl, option, va_arg(ap, Fn));
    } else if (option < CURLOPTTYPE_BLOB) {
        code = real(curl, option, va_arg(ap, curl_off_t));
    } else {
        code = real(curl, option, va_arg(ap, void*));
    }
    va_end(ap);
    return code;
}

extern "C" CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    static const auto real =
        reinterpret_cast<decltype(&curl_easy_getinfo)>(curl_library().require("curl_easy_getinfo"));
    va_list ap;
    va_start(ap, info);
    void* out = va_arg(ap, void*);  // every kind of information is written through a pointer
    va_end(ap);
    return real(curl, info, out);
}
