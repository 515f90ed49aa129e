/*
 * Checks generated ULIDs: 26 characters of Crockford base32, distinct across calls, and a
 * 10-character time prefix that encodes the millisecond and sorts with it.
 */
#include <set>

#include <gtest/gtest.h>

#include "ambrix_core/ulid.hpp"

namespace ambrix_core::ulid {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

TEST(UtilUlid, FormatAndAlphabet) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto id = generate();
        ASSERT_EQ(id.size(), 26u);
        EXPECT_EQ(id.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos)
            << id;
        // 26 characters carry 130 bits for a 128-bit value, so the first character holds only 3
        // bits and cannot exceed '7'.
        EXPECT_LE(id[0], '7') << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(UtilUlid, TimePrefix) {
    const system_clock::time_point known{milliseconds(1469918176385)};
    EXPECT_EQ(generate(known).substr(0, 10), "01ARYZ6S41");
    // Same millisecond, different randomness.
    EXPECT_NE(generate(known).substr(10), generate(known).substr(10));
    // Later times sort later.
    EXPECT_LT(generate(known).substr(0, 10), generate(known + milliseconds(1)).substr(0, 10));

    // Before 1970 there is no time to write.
    EXPECT_EQ(generate(system_clock::time_point{milliseconds(-5)}).substr(0, 10), "0000000000");
}

}  // namespace
}  // namespace ambrix_core::ulid
