#include "lib/miofile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lib/mfile.h"

namespace {

TEST(Miofile, BufferWriteAppendsAndCuts) {
    char buf[16];
    MIOFILE mf;
    mf.init_buf_write(buf, sizeof(buf));
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(mf.printf("<a>%d</a>", 7), 8);
    EXPECT_EQ(mf.printf("%s", "0123456789"), 10);  // the formatter's count, not what fit
    EXPECT_STREQ(buf, "<a>7</a>0123456");
    EXPECT_EQ(mf.printf("x"), 1);
    EXPECT_STREQ(buf, "<a>7</a>0123456");
}

TEST(Miofile, OutputPrefersMfileThenFile) {
    MFILE m;
    char buf[8];
    MIOFILE mf;
    mf.init_buf_write(buf, sizeof(buf));
    mf.init_file(stdout);
    mf.init_mfile(&m);
    EXPECT_EQ(mf.printf("%s", "abc"), 3);
    EXPECT_STREQ(m.data, "abc");
    EXPECT_STREQ(buf, "");
}

TEST(Miofile, BufferReadCharactersAndPushBack) {
    MIOFILE mf;
    mf.init_buf_read("a\xC3");
    EXPECT_EQ(mf._getc(), 'a');
    EXPECT_EQ(mf._getc(), 0xC3);
    mf._ungetc(0xC3);
    EXPECT_EQ(mf._getc(), 0xC3);
    EXPECT_EQ(mf._getc(), EOF);
    mf._ungetc(EOF);
    EXPECT_EQ(mf._getc(), EOF);
    EXPECT_TRUE(mf.eof());
}

TEST(Miofile, BufferFgetsNeverReturnsALastLineWithoutNewline) {
    MIOFILE mf;
    mf.init_buf_read("one\nlonger line\nlast");
    char buf[6];
    ASSERT_NE(mf.fgets(buf, sizeof(buf)), nullptr);
    EXPECT_STREQ(buf, "one\n");
    ASSERT_NE(mf.fgets(buf, sizeof(buf)), nullptr);
    EXPECT_STREQ(buf, "longe");  // the rest of the line is lost
    EXPECT_EQ(mf.fgets(buf, sizeof(buf)), nullptr);
}

TEST(Miofile, StdioModeStopsAtByteZeroForGood) {
    const char data[] = {'a', 0, 'b'};
    FILE* f = fmemopen(const_cast<char*>(data), sizeof(data), "r");
    ASSERT_NE(f, nullptr);
    MIOFILE mf;
    mf.init_file(f);
    EXPECT_EQ(mf._getc(), 'a');
    EXPECT_EQ(mf._getc(), EOF);
    EXPECT_EQ(mf._getc(), EOF);
    EXPECT_FALSE(mf.eof());
    fclose(f);
}

TEST(Miofile, StdioFgetsAndEof) {
    char data[] = "line\n";
    FILE* f = fmemopen(data, 5, "r");
    ASSERT_NE(f, nullptr);
    MIOFILE mf;
    mf.init_file(f);
    char buf[32];
    ASSERT_NE(mf.fgets(buf, sizeof(buf)), nullptr);
    EXPECT_STREQ(buf, "line\n");
    EXPECT_EQ(mf.fgets(buf, sizeof(buf)), nullptr);
    EXPECT_TRUE(mf.eof());
    fclose(f);
}

}  // namespace
