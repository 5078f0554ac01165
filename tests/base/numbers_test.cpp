// The one reader of numbers from outside: whole numbers in their range, or none.
#include "numbers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// `value` counts only when `reads` is true; refused texts carry a 0 that is not compared.
struct Case {
    const char* text;
    bool reads;
    std::int64_t value;
};

TEST(Numbers, SignedReadsWholeNumbersInTheirRangeOnly) {
    for (const Case& c : std::vector<Case>{{"0", true, 0},
                                           {"65535", true, 65535},
                                           {"-40", true, -40},
                                           {"65536", false, 0}, // above the range asked for
                                           {"-41", false, 0},   // below it
                                           {"", false, 0},
                                           {"-", false, 0},
                                           {"+5", false, 0},
                                           {" 5", false, 0},
                                           {"5 ", false, 0},
                                           {"12abc", false, 0},
                                           {"0x10", false, 0},
                                           {"99999999999999999999", false, 0}}) {
        // The 7 lies inside the range and is no expected value in the table, so an unwanted write
        // or a missing one shows up below.
        std::int64_t out = 7;
        EXPECT_EQ(read_signed(c.text, out, -40, 65535) == 0, c.reads) << c.text;
        EXPECT_EQ(out, c.reads ? c.value : 7) << c.text; // untouched when it does not read
    }
}

TEST(Numbers, UnsignedAndNarrowTypes) {
    std::uint64_t u = 0;
    EXPECT_EQ(read_unsigned("18446744073709551615", u), 0);
    EXPECT_EQ(u, UINT64_MAX);
    // One above the maximum must be refused, not wrapped to 0. The "-1" below matters as well,
    // since strtoull would accept it and return the maximum.
    EXPECT_NE(read_unsigned("18446744073709551616", u), 0);
    EXPECT_NE(read_unsigned("-1", u), 0);
    // 4294967296 fits the 64-bit target but is one above the limit passed in, so it is the limit
    // that refuses it.
    EXPECT_NE(read_unsigned("4294967296", u, UINT32_MAX), 0);

    int i = 0;
    EXPECT_NE(read_number("2147483648", i), 0); // does not fit an int
    // The negative range reaches one further than the positive, so the same digits fit with a
    // minus sign.
    EXPECT_EQ(read_number("-2147483648", i), 0);
    EXPECT_EQ(i, INT32_MIN);
}

} // namespace
