#include "api/finish.h"

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "tests/temp_dir.h"

#include <gtest/gtest.h>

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

}  // namespace
