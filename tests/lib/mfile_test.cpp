#include "lib/mfile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/error_numbers.h"
#include "tests/temp_dir.h"

namespace {

class MfileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(tmp.path().empty()); }
    std::string read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    TempDir tmp{"mfile_test"};
    const std::string& dir = tmp.path();
};

TEST_F(MfileTest, AppendsAllKindsAndWritesOnlyOnFlush) {
    std::string path = dir + "/out.xml";
    MFILE mf;
    ASSERT_EQ(mf.open(path.c_str(), "w"), 0);
    EXPECT_EQ(mf.printf("<a>%d</a>\n", 42), 10);
    EXPECT_EQ(mf.write("xyz", 1, 3), 3u);
    EXPECT_EQ(mf._putchar('!'), '!');
    EXPECT_EQ(mf.puts("tail"), 4);
    EXPECT_EQ(mf.length, 18);
    EXPECT_STREQ(mf.data, "<a>42</a>\nxyz!tail");
    EXPECT_EQ(read(path), "");
    EXPECT_EQ(mf.flush(), 0);
    EXPECT_EQ(mf.length, 0);
    EXPECT_EQ(read(path), "<a>42</a>\nxyz!tail");
    EXPECT_EQ(mf.tell(), 18);
    mf.puts("more");
    EXPECT_EQ(mf.close(), 0);
    EXPECT_EQ(read(path), "<a>42</a>\nxyz!tailmore");
    EXPECT_EQ(mf.tell(), -1);
}

TEST_F(MfileTest, GetBufHandsOverAndNextAppendStartsFresh) {
    MFILE mf;
    mf.puts("first");
    char* buf = nullptr;
    int len = -1;
    mf.get_buf(buf, len);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(len, 5);
    EXPECT_EQ(mf.data, nullptr);
    EXPECT_EQ(mf.length, 0);
    mf.puts("second");
    EXPECT_STREQ(mf.data, "second");
    EXPECT_STREQ(buf, "first");
    free(buf);
}

TEST_F(MfileTest, PrintfLimitIsOneHundredThousandBytes) {
    MFILE mf;
    std::string almost(99999, 'x');
    EXPECT_EQ(mf.printf("%s", almost.c_str()), 99999);
    EXPECT_EQ(mf.length, 99999);

    std::string too_long(100000, 'y');
    testing::internal::CaptureStderr();
    EXPECT_EQ(mf.printf("%s", too_long.c_str()), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "ERROR: buffer too small in MFILE::vprintf()\n"
              "ERROR: format: %s\n"
              "ERROR: k=100000, BUFSIZE=100000\n");
    EXPECT_EQ(mf.length, 99999);
    EXPECT_EQ(mf.data[99999], 0);
}

TEST_F(MfileTest, GrowsPastTheFirstBuffer) {
    MFILE mf;
    std::string chunk(5000, 'c');
    for (int i = 0; i < 40; i++) mf.puts(chunk.c_str());
    EXPECT_EQ(mf.length, 200000);
    EXPECT_EQ(strlen(mf.data), 200000u);
}

TEST_F(MfileTest, FlushFailureDropsPendingBytes) {
    std::string path = dir + "/ro.txt";
    { std::ofstream(path) << "old"; }
    MFILE mf;
    ASSERT_EQ(mf.open(path.c_str(), "r"), 0);
    mf.puts("new");
    EXPECT_EQ(mf.flush(), ERR_FWRITE);
    EXPECT_EQ(mf.length, 0);
    EXPECT_EQ(mf.close(), 0);
    EXPECT_EQ(read(path), "old");
}

TEST_F(MfileTest, OpenFailureAndCloseWithoutOpen) {
    MFILE mf;
    std::string path = dir + "/missing/out.txt";
    EXPECT_EQ(mf.open(path.c_str(), "r"), ERR_FOPEN);
    mf.puts("pending");
    EXPECT_EQ(mf.flush(), ERR_NULL_POINTER);
    EXPECT_STREQ(mf.data, "pending");
    EXPECT_EQ(mf.close(), 0);
    EXPECT_EQ(mf.data, nullptr);
}

}  // namespace
