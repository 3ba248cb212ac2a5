/*
 * Checks how a file name resolves to the path it stands for, and how a project URL becomes a
 * directory name. A regular file whose first line holds a complete soft_link element resolves to
 * the path inside it; anything else resolves to its own name. The fixture writes such files into a
 * temporary directory and runs each name through both the buffer and the string variant, which
 * must agree.
 */
#include "api/filename.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <fstream>
#include <string>

#include "lib/error_numbers.h"
#include "tests/temp_dir.h"

namespace {

class FilenameTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(tmp.path().empty()); }
    std::string write(const std::string& name, const std::string& content) {
        std::string path = dir + "/" + name;
        std::ofstream(path) << content;
        return path;
    }
    // With a shorter len the buffer result may be cut while the string is whole, so the two are
    // compared only at the full 1024.
    std::string resolve(const std::string& name, int len = 1024) {
        // The old content would show up in the result if the call returned 0 without filling the
        // buffer.
        char physical[1024] = "stale";
        EXPECT_EQ(zelka_resolve_filename(name.c_str(), physical, len), 0);
        std::string s;
        EXPECT_EQ(zelka_resolve_filename_s(name.c_str(), s), 0);
        if (len == 1024) {
            EXPECT_EQ(s, physical);
        }
        return physical;
    }
    TempDir tmp{"filename_test"};
    // Refers to the path held by tmp, so tmp has to be declared first and live as long.
    const std::string& dir = tmp.path();
};

TEST_F(FilenameTest, Resolution) {
    struct Case { const char* content; const char* resolved; };  // null: the name itself
    // The second case shows that blanks around the element and the path are dropped and that &amp;
    // is decoded. The third has its link on line two, where it does not count.
    const Case cases[] = {
        {"<soft_link>../../projects/example/vm_image.vdi</soft_link>\n",
         "../../projects/example/vm_image.vdi"},
        {"  <soft_link>  /a/b&amp;c  </soft_link>", "/a/b&c"},
        {"plain data\n<soft_link>/second/line</soft_link>\n", nullptr},
        {"<soft_link>/no/end/tag\n", nullptr},
        {"", nullptr},
    };
    int i = 0;
    for (const Case& c : cases) {
        std::string path = write("file" + std::to_string(i++), c.content);
        EXPECT_EQ(resolve(path), c.resolved ? c.resolved : path) << c.content;
    }
}

TEST_F(FilenameTest, MissingFileAndSymlinkResolveToThemselves) {
    std::string missing = dir + "/missing";
    EXPECT_EQ(resolve(missing), missing);

    std::string target = write("target", "<soft_link>/elsewhere</soft_link>\n");
    // The target alone would resolve to /elsewhere, so getting the link's own name back proves
    // that the symlink was not followed.
    std::string link = dir + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(resolve(link), link);
}

// A FIFO in the slot would block a reader until someone writes to it, and
// a device may never end: neither is read.
TEST_F(FilenameTest, FifoAndDevicesResolveToThemselvesWithoutBlocking) {
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& name : {fifo, std::string("/dev/null"), std::string("/dev/zero")}) {
        // Resolving on another thread lets the test notice a blocked call after ten seconds.
        auto resolved = std::async(std::launch::async, [&] { return resolve(name); });
        if (resolved.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << name << " blocked";
            // Needed before get(), which would otherwise wait forever on a reader stuck in the
            // FIFO. O_NONBLOCK makes this open fail at once if no reader is there.
            int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets the reader go
            if (fd >= 0) close(fd);
        }
        EXPECT_EQ(resolved.get(), name);
    }
}

TEST_F(FilenameTest, LongPathsAreCut) {
    std::string path = write("long", "<soft_link>" + std::string(2000, 'p') + "</soft_link>\n");
    // Only the first 511 characters of the line are read: no end tag, the name stands.
    EXPECT_EQ(resolve(path), path);

    std::string link_path = "/" + std::string(400, 'q');
    path = write("cut", "<soft_link>" + link_path + "</soft_link>\n");
    // The line has 424 characters, below the 511 limit, so the link is found. A length of 101 then
    // leaves room for 100 characters and the terminator.
    EXPECT_EQ(resolve(path, 101), link_path.substr(0, 100));
    std::string s;
    EXPECT_EQ(zelka_resolve_filename_s(path.c_str(), s), 0);
    EXPECT_EQ(s, link_path);

    // Eight bytes hold the seven characters of "/a/very" and the terminator; the cut is not
    // reported as an error.
    char small[8];
    EXPECT_EQ(zelka_resolve_filename("/a/very/long/name", small, sizeof(small)), 0);
    EXPECT_STREQ(small, "/a/very");
}

TEST_F(FilenameTest, NullArguments) {
    char physical[16];
    std::string s = "keep";
    EXPECT_EQ(zelka_resolve_filename(nullptr, physical, sizeof(physical)), ERR_NULL_POINTER);
    EXPECT_EQ(zelka_resolve_filename("x", nullptr, 16), ERR_NULL_POINTER);
    EXPECT_EQ(zelka_resolve_filename_s(nullptr, s), ERR_NULL_POINTER);
    EXPECT_EQ(s, "keep");
}

TEST(UrlToProjectDir, Names) {
    char dir[64];
    EXPECT_EQ(url_to_project_dir("https://example.org/zelka/", dir, sizeof(dir)), 0);
    EXPECT_STREQ(dir, "projects/example.org_zelka");
    // The scheme is dropped, and both the slash and the question mark turn into underscores. In
    // the URL above, the trailing slash leaves no underscore.
    EXPECT_EQ(url_to_project_dir("http://a.b/c?d", dir, sizeof(dir)), 0);
    EXPECT_STREQ(dir, "projects/a.b_c_d");
    // Twelve bytes take "projects/ex" and the terminator. Unlike the file name calls, this one
    // reports the cut, yet still leaves a terminated prefix.
    char small[12];
    EXPECT_EQ(url_to_project_dir("http://example.org/", small, sizeof(small)), ERR_BUFFER_OVERFLOW);
    EXPECT_STREQ(small, "projects/ex");
}

}  // namespace
