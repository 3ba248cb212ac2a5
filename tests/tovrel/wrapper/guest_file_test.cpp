/*
 * Runs the guest-file calls on real files, links, FIFOs and folders made in a temporary directory,
 * and checks the return code, the output string and the warnings together. The fixture collects
 * warnings in a vector, so a test can demand silence as well as an exact text. Tests that depend
 * on the shared/ prefix change the working directory to the temporary one, because the calls then
 * get relative names, and go back to the old one at the end.
 */
#include "tovrel/wrapper/guest_file.h"

#include "lib/error_numbers.h"
#include "tests/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

class GuestFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = tmp.path();
        ASSERT_FALSE(dir.empty());
        // The callback captures `this`, so it must not outlive the fixture; TearDown takes it out
        // again.
        set_guest_file_warn([this](const std::string& line) { warnings.push_back(line); });
    }
    void TearDown() override {
        set_guest_file_warn(nullptr);
    }
    std::string path(const char* name) const { return dir + "/" + name; }
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the next call reads it. Binary mode keeps the byte counts exact.
    void write(const char* name, const std::string& text) const {
        std::ofstream(path(name), std::ios::binary) << text;
    }

    TempDir tmp{"guest_file"};
    std::string dir;
    std::vector<std::string> warnings;
};

TEST_F(GuestFileTest, RegularFileIsRead) {
    write("done", "0\n1\nfinished\n");
    EXPECT_TRUE(guest_file_present(path("done")));
    std::string text;
    EXPECT_EQ(read_guest_file(path("done"), text, 1024), 0);
    EXPECT_EQ(text, "0\n1\nfinished\n");
    EXPECT_TRUE(warnings.empty());
}

TEST_F(GuestFileTest, MissingFileIsAbsentWithoutWarning) {
    // The old content shows that a failed read empties the string rather than leaving stale text
    // for the caller.
    std::string text = "old";
    EXPECT_FALSE(guest_file_present(path("none")));
    EXPECT_EQ(read_guest_file(path("none"), text, 1024), ERR_FOPEN);
    EXPECT_EQ(text, "");
    EXPECT_TRUE(warnings.empty());
}

// A guest that plants a link, a FIFO or a directory under a trigger name must
// not make the wrapper read a host file or hang; each is reported once.
TEST_F(GuestFileTest, NonRegularFilesAreRefusedAndReportedOnce) {
    write("secret", "host data");
    ASSERT_EQ(symlink(path("secret").c_str(), path("link").c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
    for (const char* name : {"link", "fifo", "dir"}) {
        // The second round must add no warning: three names, two rounds and two calls give twelve
        // refusals but only the three lines checked below.
        for (int round = 0; round < 2; round++) {
            EXPECT_FALSE(guest_file_present(path(name))) << name;
            std::string text;
            EXPECT_EQ(read_guest_file(path(name), text, 1024), ERR_FOPEN) << name;
            EXPECT_EQ(text, "") << name;
        }
    }
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0], "WARNING: ignoring guest file '" + path("link") + "': it is a symbolic link.");
    EXPECT_EQ(warnings[1], "WARNING: ignoring guest file '" + path("fifo") + "': it is a FIFO.");
    EXPECT_EQ(warnings[2], "WARNING: ignoring guest file '" + path("dir") + "': it is a directory.");
}

TEST_F(GuestFileTest, OversizedFileIsRefusedWhole) {
    write("big", std::string(100000, 'x'));
    std::string text;
    EXPECT_EQ(read_guest_file(path("big"), text, 65536), ERR_BUFFER_OVERFLOW);
    EXPECT_EQ(text, "");
    // The limit is inclusive: 100000 bytes pass a limit of 100000, while 65536 above refuses the
    // file and hands back no partial text.
    EXPECT_EQ(read_guest_file(path("big"), text, 100000), 0);
    EXPECT_EQ(text.size(), 100000u);
}

// A name right inside the slot's shared/ (as the progress file is read every
// second) is opened in one step; it must refuse what the longer way refuses.
TEST_F(GuestFileTest, NameRightInsideTheHostFolderIsCheckedLikeAnyOther) {
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(chdir(dir.c_str()), 0);
    ASSERT_EQ(mkdir("shared", 0700), 0);
    write("secret", "host data\n");
    write("shared/progress", "0.25\n0.5\n");
    ASSERT_EQ(symlink("../secret", "shared/link"), 0);
    ASSERT_EQ(mkfifo("shared/fifo", 0600), 0);
    ASSERT_EQ(mkdir("shared/dir", 0700), 0);
    // A regular file standing where a folder should be draws a warning, while a folder that does
    // not exist is as silent as a missing file.
    write("plain", "not a folder");
    struct Case {
        const char* path;
        int rc;
        const char* text;
        const char* warning;
    } cases[] = {
        {"shared/progress", 0, "0.25\n0.5\n", nullptr},
        {"shared/none", ERR_FOPEN, "", nullptr},
        {"shared/link", ERR_FOPEN, "", "it is a symbolic link"},
        {"shared/fifo", ERR_FOPEN, "", "it is a FIFO"},
        {"shared/dir", ERR_FOPEN, "", "it is a directory"},
        {"plain/progress", ERR_FOPEN, "", "a folder on its way is a link or no folder"},
        {"missing/progress", ERR_FOPEN, "", nullptr},
    };
    for (const Case& c : cases) {
        // Cleared for each case, since the count below is per path: three readers refuse the same
        // name, and one warning in all may come of it.
        warnings.clear();
        std::string tail = "old", head = "old", whole = "old";
        EXPECT_EQ(read_guest_file_tail(c.path, tail, 100), c.rc) << c.path;
        EXPECT_EQ(tail, c.text) << c.path;
        EXPECT_EQ(read_guest_file_head(c.path, head, 100), c.rc) << c.path;
        EXPECT_EQ(head, c.text) << c.path;
        EXPECT_EQ(read_guest_file(c.path, whole, 100), c.rc) << c.path;
        EXPECT_EQ(whole, c.text) << c.path;
        if (c.warning) {
            ASSERT_EQ(warnings.size(), 1u) << c.path;
            EXPECT_EQ(warnings[0], std::string("WARNING: ignoring guest file '") + c.path + "': " + c.warning + ".");
        } else {
            EXPECT_TRUE(warnings.empty()) << c.path;
        }
    }
    std::string tail;
    // The file holds 9 bytes, "0.25\n" and "0.5\n"; the last 4 are exactly the second line.
    EXPECT_EQ(read_guest_file_tail("shared/progress", tail, 4), 0);
    EXPECT_EQ(tail, "0.5\n");
    EXPECT_EQ(chdir(cwd), 0);
}

}  // namespace

namespace {

// Below shared/ every folder is the guest's: a link it plants as a folder
// on the way to a trigger name leads nowhere, for reading, copying and
// deleting alike.
TEST(GuestFolders, ALinkedFolderOnTheWayIsNotFollowed) {
    TempDir tmp{"guest_folders"};
    std::string dir = tmp.path();
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(chdir(dir.c_str()), 0);
    ASSERT_EQ(system("mkdir -p shared/real host && echo secret >host/done && echo data >shared/real/done"), 0);
    // The link's target is resolved from shared/, so ../host is the host folder beside it, and
    // shared/linked/done would reach host/done if the link were followed.
    ASSERT_EQ(symlink("../host", "shared/linked"), 0);
    std::string text;
    EXPECT_EQ(read_guest_file("shared/real/done", text, 100), 0);
    EXPECT_EQ(text, "data\n");
    EXPECT_TRUE(guest_file_present("shared/real/done"));
    EXPECT_FALSE(guest_file_present("shared/linked/done"));
    EXPECT_EQ(read_guest_file("shared/linked/done", text, 100), ERR_FOPEN);
    EXPECT_EQ(read_guest_file_head("shared/linked/done", text, 100), ERR_FOPEN);
    EXPECT_EQ(read_guest_file_tail("shared/linked/done", text, 100), ERR_FOPEN);
    EXPECT_EQ(copy_guest_file("shared/linked/done", "copy", 100), ERR_FOPEN);
    EXPECT_EQ(delete_guest_file("shared/linked/done"), ERR_UNLINK);
    // The error code alone would not prove it: the host's file must still be there after the
    // refused delete.
    EXPECT_EQ(access("host/done", F_OK), 0);
    EXPECT_EQ(delete_guest_file("shared/real/done"), 0);
    EXPECT_EQ(delete_guest_file("shared/real/done"), 0) << "gone counts as deleted";
    EXPECT_NE(access("shared/real/done", F_OK), 0);
    ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
