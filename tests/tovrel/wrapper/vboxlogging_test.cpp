/*
 * Checks the exact text and return value of vboxlog_msg() by pointing descriptor 2 at a temporary
 * file. SetUp() and TearDown() swap the descriptor, captured() reads back what was written, and
 * without_stamp() checks and removes the time so that the rest can be compared exactly.
 */
#include "tovrel/wrapper/vboxlogging.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

namespace {

// Sends standard error to a temporary file for the life of the fixture.
class VboxlogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Flushed before the switch, so that earlier buffered text does not land in the test's
        // file.
        fflush(stderr);
        char path[] = "/tmp/vboxlog_testXXXXXX";
        file_fd_ = mkstemp(path);
        ASSERT_GE(file_fd_, 0);
        // The open descriptor keeps the file alive without its name, so nothing stays behind even
        // if the test crashes.
        unlink(path);
        saved_fd_ = dup(2);
        dup2(file_fd_, 2);
    }
    void TearDown() override {
        // Must come before descriptor 2 is restored, or buffered test output would go to the real
        // standard error.
        fflush(stderr);
        dup2(saved_fd_, 2);
        close(saved_fd_);
        close(file_fd_);
    }
    std::string captured() {
        fflush(stderr);
        std::string text;
        char buf[4096];
        ssize_t n;
        off_t at = 0;
        // Descriptor 2 is a duplicate of file_fd_ and shares its file offset. pread() leaves that
        // offset alone, so later messages are still written at the end.
        while ((n = pread(file_fd_, buf, sizeof(buf), at)) > 0) {
            text.append(buf, n);
            at += n;
        }
        return text;
    }
    // The text minus a leading "YYYY-MM-DD hh:mm:ss" stamp, which must be
    // the local time within a few seconds of `before`.
    std::string without_stamp(const std::string& text, time_t before) {
        struct tm tm = {};
        const char* rest = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
        EXPECT_NE(rest, nullptr) << text;
        if (rest == nullptr) return text;
        EXPECT_EQ(rest - text.c_str(), 19);
        // -1 lets mktime() work out daylight saving time, which the stamp does not state.
        tm.tm_isdst = -1;
        time_t stamped = mktime(&tm);
        EXPECT_GE(stamped, before);
        EXPECT_LE(stamped, time(nullptr));
        return rest;
    }
    int file_fd_ = -1;
    int saved_fd_ = -1;
};

}  // namespace

TEST_F(VboxlogTest, WholeLine) {
    time_t before = time(nullptr);
    EXPECT_EQ(vboxlog_msg("%d", 5), 1);
    std::string expected = " (" + std::to_string(getpid()) + "): 5\n";
    EXPECT_EQ(without_stamp(captured(), before), expected);
}

TEST_F(VboxlogTest, MultiLineMessageHasOnePrefix) {
    time_t before = time(nullptr);
    EXPECT_EQ(vboxlog_msg("a\nb"), 3);
    EXPECT_EQ(without_stamp(captured(), before), " (" + std::to_string(getpid()) + "): a\nb\n");
}

TEST_F(VboxlogTest, PercentSignsAndStrings) {
    time_t before = time(nullptr);
    // The result counts the formatted message alone, without stamp, process id or final newline:
    // "load at 50%" is 11 characters.
    EXPECT_EQ(vboxlog_msg("%s at %d%%", "load", 50), 11);
    EXPECT_EQ(without_stamp(captured(), before), " (" + std::to_string(getpid()) + "): load at 50%\n");
}

TEST_F(VboxlogTest, NullFormatWritesNothing) {
    const char* format = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"  // the null format is the point here
    EXPECT_EQ(vboxlog_msg(format), 0);
#pragma GCC diagnostic pop
    EXPECT_EQ(captured(), "");
}
