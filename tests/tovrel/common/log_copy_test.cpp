/*
 * Runs LOG_COPY's update after each change to a source log and compares the copy with the source.
 * The object remembers its progress between calls, so the steps of a test build on one another and
 * their order matters. One test covers the ways a log can change, another proves that growth is
 * appended, and the last starts with a stale copy.
 */
#include "tovrel/common/log_copy.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "lib/error_numbers.h"
#include "tests/tovrel/test_util.h"

namespace {

using namespace tovrel_test;

// Keeps the existing bytes, so the source looks like a log that has grown.
void append(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "ab");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

TEST(LogCopy, CopyFollowsTheSourceThroughGrowthShrinkAndRotation) {
    TEST_SLOT slot;
    LOG_COPY lc;
    EXPECT_EQ(lc.update("src.log", "copy.log"), ERR_NOT_FOUND);
    EXPECT_FALSE(exists("copy.log"));

    put("src.log", "00:00:01.000000 first line\n");
    EXPECT_EQ(lc.update("src.log", "copy.log"), 0);
    EXPECT_EQ(slurp("copy.log"), slurp("src.log"));

    // Ends in the middle of a line: the part is copied at once, not held back until its newline
    // arrives.
    append("src.log", "00:00:02.000000 second line\n00:00:03.0000");
    EXPECT_EQ(lc.update("src.log", "copy.log"), 0);
    EXPECT_EQ(slurp("copy.log"), slurp("src.log"));
    append("src.log", "00 the rest of a line\n");
    EXPECT_EQ(lc.update("src.log", "copy.log"), 0);
    EXPECT_EQ(slurp("copy.log"), slurp("src.log"));

    put("src.log", "short\n");  // truncated and rewritten
    EXPECT_EQ(lc.update("src.log", "copy.log"), 0);
    EXPECT_EQ(slurp("copy.log"), "short\n");

    // The size only grows here, so size alone can't reveal the rewrite; appending just the gain
    // would leave "short" at the copy's head.
    put("src.log", "rewritten in place, and longer than before\n");
    EXPECT_EQ(lc.update("src.log", "copy.log"), 0);
    EXPECT_EQ(slurp("copy.log"), slurp("src.log"));

    // Rotation: the old log moves away and a new, longer one takes its name.
    ASSERT_EQ(rename("src.log", "src.log.1"), 0);
    put("src.log", "a new log that is longer than the old one\n");
    EXPECT_EQ(lc.update("src.log", "copy.log"), 0);
    EXPECT_EQ(slurp("copy.log"), slurp("src.log"));

    unlink("copy.log");
    EXPECT_EQ(lc.update("src.log", "copy.log"), 0);
    EXPECT_EQ(slurp("copy.log"), slurp("src.log"));
}

TEST(LogCopy, UpdateOnlyAppendsWhatTheSourceGained) {
    TEST_SLOT slot;
    LOG_COPY lc;
    put("src.log", std::string(100000, 'a'));
    ASSERT_EQ(lc.update("src.log", "copy.log"), 0);
    // Mark the copy's head; a whole-file copy would overwrite the mark.
    FILE* f = fopen("copy.log", "r+b");
    // Mode "r+b" overwrites the first byte in place and keeps the length at 100000, so five more
    // bytes make 100005.
    fputc('X', f);
    fclose(f);
    append("src.log", "tail\n");
    ASSERT_EQ(lc.update("src.log", "copy.log"), 0);
    std::string copy = slurp("copy.log");
    EXPECT_EQ(copy[0], 'X');
    EXPECT_EQ(copy.size(), 100005u);
    EXPECT_EQ(copy.substr(100000), "tail\n");
}

TEST(LogCopy, NewObjectStartsWithAWholeCopy) {
    TEST_SLOT slot;
    put("copy.log", "left over from an earlier process, longer than the source\n");
    put("src.log", "current\n");
    LOG_COPY lc;
    EXPECT_EQ(lc.update("src.log", "copy.log"), 0);
    EXPECT_EQ(slurp("copy.log"), "current\n");
}

}  // namespace
