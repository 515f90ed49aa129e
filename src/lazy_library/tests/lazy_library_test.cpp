/*
 * Checks that Library opens a shared library only when a symbol is first required, and that it
 * hands back the same address on later look-ups. It also checks that a missing library or symbol
 * ends the process with status 127 and a message naming the library, the symbol and the package. A
 * last test runs the built agent binary under the dynamic loader's file tracing. It confirms that
 * the client commands load neither libcurl, Net-SNMP nor libcrypto.
 */
#include "lazy_library/lazy_library.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using ambrix_agent::lazy_library::Library;
using ::testing::ExitedWithCode;
using ::testing::StartsWith;

TEST(LazyLibrary, OpensOnFirstUseAndResolvesSymbols) {
    Library curl("libcurl.so.4", "libcurl4");
    EXPECT_FALSE(curl.loaded());
    auto version = reinterpret_cast<const char* (*)()>(curl.require("curl_version"));
    EXPECT_TRUE(curl.loaded());
    EXPECT_THAT(version(), StartsWith("libcurl/"));
    // A second look-up reuses the open library.
    EXPECT_EQ(reinterpret_cast<void*>(version), curl.require("curl_version"));
}

TEST(LazyLibraryDeathTest, MissingLibraryOrSymbolEndsWithAClearMessage) {
    // The threadsafe style re-runs the test binary up to the death statement, so the child starts
    // fresh rather than as a forked copy of a process that may already run threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Library nope("libambrix-missing.so.0", "ambrix-missing");
    EXPECT_EXIT(nope.require("anything"), ExitedWithCode(127),
                "ambrix-agent: cannot load libambrix-missing.so.0: .*\\(install the "
                "ambrix-missing package\\)");
    Library curl("libcurl.so.4", "libcurl4");
    // The library itself opens here, so the exit comes from the symbol look-up, and the message
    // names the missing symbol before the package.
    EXPECT_EXIT(curl.require("curl_no_such_function"), ExitedWithCode(127),
                "cannot load libcurl.so.4: no symbol curl_no_such_function \\(install the "
                "libcurl4 package\\)");
}

// What the dynamic loader opens for one run of the agent's binary.
std::string loaded_by(const std::string& args) {
    const std::filesystem::path bin = std::filesystem::path(AMBRIX_BINARY_DIR) / "src/ambrix-agent";
    const auto out = std::filesystem::temp_directory_path() /
                     ("ambrix-lazy-" + std::to_string(::getpid()) + ".txt");
    // LD_DEBUG=files makes the loader print every file it opens to standard error, which lands in
    // the temporary file; the pid in its name keeps concurrent test processes apart, and the exit
    // status is ignored because only the trace matters.
    const std::string cmd = "LD_DEBUG=files '" + bin.string() + "' " + args +
                            " </dev/null >/dev/null 2>'" + out.string() + "'";
    (void)std::system(cmd.c_str());
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(out);
    return text.str();
}

TEST(LazyLibrary, ClientCommandsLoadNeitherCurlNorNetSnmp) {
    if (!std::filesystem::exists(std::filesystem::path(AMBRIX_BINARY_DIR) / "src/ambrix-agent"))
        GTEST_SKIP() << "the agent's binary is not built";
    for (const char* args : {"--version", "status", "config show"}) {
        const std::string files = loaded_by(args);
        // Guards the checks below: if the run or the trace produced nothing, the absence of
        // libcurl would pass without proving anything.
        ASSERT_THAT(files, ::testing::HasSubstr("libc.so.6")) << args;
        EXPECT_THAT(files, ::testing::Not(::testing::HasSubstr("libcurl"))) << args;
        EXPECT_THAT(files, ::testing::Not(::testing::HasSubstr("libnetsnmp"))) << args;
        EXPECT_THAT(files, ::testing::Not(::testing::HasSubstr("libcrypto"))) << args;
    }
}

}  // namespace
