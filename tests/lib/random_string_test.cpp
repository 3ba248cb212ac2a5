/*
 * Checks the length, alphabet and variation of make_random_string's output, and its cut result in
 * a short buffer.
 */
#include "lib/random_string.h"

#include "lib/error_numbers.h"
#include "lib/md5.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(RandomString, ThirtyTwoLowercaseHexDigitsAndDifferentEachTime) {
    char a[MD5_TEXT_SIZE], b[MD5_TEXT_SIZE];
    ASSERT_EQ(make_random_string(a, sizeof(a)), 0);
    ASSERT_EQ(make_random_string(b, sizeof(b)), 0);
    EXPECT_EQ(strlen(a), 32u);
    EXPECT_EQ(strspn(a, "0123456789abcdef"), 32u);
    EXPECT_STRNE(a, b);

    // Nine bytes hold 8 digits and the terminator, so the text is cut but still terminated.
    char small[9];
    EXPECT_EQ(make_random_string(small, sizeof(small)), ERR_BUFFER_OVERFLOW);
    EXPECT_EQ(strlen(small), 8u);
}

}  // namespace
