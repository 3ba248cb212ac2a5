/*
 * Checks the prefix that zelka_msg_prefix writes into the caller's buffer: a time as three
 * two-digit groups, then the process id in parentheses, cut when the buffer is short.
 */
#include "api/msg_prefix.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>

namespace {

TEST(MsgPrefix, TimeAndProcessId) {
    char buf[64];
    EXPECT_EQ(zelka_msg_prefix(buf, sizeof(buf)), buf);
    std::string expected_tail = " (" + std::to_string(getpid()) + "):";
    std::string text = buf;
    ASSERT_EQ(text.size(), 8 + expected_tail.size()) << text;
    EXPECT_EQ(text.substr(8), expected_tail);
    for (int i : {0, 1, 3, 4, 6, 7}) EXPECT_TRUE(isdigit(static_cast<unsigned char>(text[i]))) << text;
    EXPECT_EQ(text[2], ':');
    EXPECT_EQ(text[5], ':');
}

TEST(MsgPrefix, CutToTheBuffer) {
    char buf[6];
    memset(buf, 'x', sizeof(buf));
    zelka_msg_prefix(buf, sizeof(buf));
    EXPECT_EQ(strlen(buf), 5u);
    // A buffer of one byte has room for the terminator alone, so the text comes out empty.
    char one[1] = {'x'};
    zelka_msg_prefix(one, 1);
    EXPECT_EQ(one[0], 0);
}

}  // namespace
