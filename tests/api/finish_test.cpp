#include "api/finish.h"

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "tests/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

// A temporary exit whose file cannot be written completely (here: the disk
// is full) must come back, not end the process with an empty file the
// client would read as "no delay".
TEST(TemporaryExit, UnwritableFileComesBackAndLeavesNothing) {
    TempDir dir;
    char cwd[1024];
    ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", "zelka_temporary_exit"), 0);
    EXPECT_EQ(zelka_temporary_exit(600, "reason", true), ERR_FWRITE);
    EXPECT_FALSE(zelka_file_or_symlink_exists("zelka_temporary_exit"));
    ASSERT_EQ(chdir(cwd), 0);
}

// Writing the file alone leaves the process running, and a reason that
// spans lines still keeps the notice on line 3.
TEST(TemporaryExit, WrittenFileKeepsTheReasonOnItsLine) {
    TempDir dir;
    char cwd[1024];
    ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_EQ(zelka_write_temporary_exit(600, "two\nlines\n", true), 0);
    std::ifstream in("zelka_temporary_exit", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "600\ntwo lines\nnotice\n");
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(OneLine, LineBreaksOfAMessage) {
    struct Case { const char* text; const char* line; };
    const Case cases[] = {
        {"Bad input", "Bad input"},
        {"Bad input\n", "Bad input"},
        {"Bad input\r\n\n", "Bad input"},
        {"one\ntwo\r\nthree", "one two three"},
        {"one\n\ntwo", "one  two"},
        {"one\rtwo", "one two"},
        {"one\r\rtwo\r", "one  two"},
        {"\n\n", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(zelka_one_line(c.text), c.line) << c.text;
}

}  // namespace
