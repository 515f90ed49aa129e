/*
 * Checks how Error stacks context. Each context call adds an outer message and turns the earlier
 * ones into causes. to_string joins the chain with ": ", while report lays it out as a heading
 * over a "Caused by:" block. The errno given to from_errno stays readable through os_error, and
 * its system text becomes the innermost cause, through any number of wrappers and through
 * with_context on Result values.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "ambrix_core/error.hpp"

namespace ambrix_core {
namespace {

TEST(UtilError, ContextWrapsOverCauses) {
    // from_errno yields two links, the given message and the system text for ENOENT, which is why
    // the cause list ends with both.
    const Error inner = Error::from_errno("open /etc/x", ENOENT);
    const Error e = inner.context("reading config").context("loading agent");

    EXPECT_EQ(e.message(), "loading agent");
    EXPECT_EQ(e.causes(), (std::vector<std::string>{"reading config", "open /etc/x",
                                                    "No such file or directory"}));
    EXPECT_EQ(e.to_string(),
              "loading agent: reading config: open /etc/x: No such file or directory");
    EXPECT_EQ(e.os_error(), ENOENT);
    // The original is untouched by the copying overload.
    EXPECT_EQ(inner.to_string(), "open /etc/x: No such file or directory");
}

TEST(UtilError, ReportLayout) {
    struct Case {
        Error error;
        std::string report;
    };
    // A single cause is written plain. With more, each cause gets an index, and a multi-line cause
    // aligns its later lines under the text after the index: "1: a" is followed by "b" seven
    // spaces in.
    const Case cases[] = {
        {Error("plain"), "plain"},
        {Error("saving").context("enroll"), "enroll\n\nCaused by:\n    saving"},
        {Error("disk full").context("writing").context("saving"),
         "saving\n\nCaused by:\n    0: writing\n    1: disk full"},
        // A cause spread over lines stays indented under its heading.
        {Error("line 1\nline 2").context("parsing"),
         "parsing\n\nCaused by:\n    line 1\n    line 2"},
        {Error("a\nb").context("x").context("top"),
         "top\n\nCaused by:\n    0: x\n    1: a\n       b"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.report) << c.error.to_string();
}

TEST(UtilError, WithContextOnResults) {
    // with_context passes a value through untouched and wraps only the error side.
    Result<int> ok = 7;
    EXPECT_EQ(with_context(std::move(ok), "step").value(), 7);

    Result<int> bad = std::unexpected(Error("cause"));
    const auto wrapped = with_context(std::move(bad), "step");
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().to_string(), "step: cause");

    Result<void> failed = std::unexpected(Error::from_errno("write", EIO));
    const auto outer = with_context(std::move(failed), "saving");
    ASSERT_FALSE(outer);
    EXPECT_EQ(outer.error().report(),
              "saving\n\nCaused by:\n    0: write\n    1: Input/output error");
    EXPECT_EQ(outer.error().os_error(), EIO);  // survives the added context
}

// Refusal meets UserFacingError through its user_message member alone, while Error itself is shown
// not to meet the concept.
struct Refusal {
    std::string user_message() const { return "Run the enroll command first."; }
};
static_assert(UserFacingError<Refusal>);
static_assert(!UserFacingError<Error>);

}  // namespace
}  // namespace ambrix_core
