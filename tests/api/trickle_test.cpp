#include "api/trickle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <future>
#include <thread>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "runtime_fixture.h"

namespace {

using namespace zelka_runtime;
using Trickle = RuntimeFixture;

// Messages sent before the client took the one before wait their turn:
// one file and one notice per take, in the order sent, none lost.
TEST_F(Trickle, MessagesWaitUntilTheClientTookTheOneBefore) {
    EXPECT_EQ(zelka_send_trickle_up("first", "<a/>"), 0);
    EXPECT_EQ(zelka_send_trickle_up("second", ""), 0);
    EXPECT_EQ(zelka_send_trickle_up("third", "3"), 0);
    EXPECT_EQ(read("trickle_up.xml"), "<variety>first</variety>\n<a/>");
    ticks(10);
    EXPECT_EQ(take(block.trickle_up), "<have_new_trickle_up/>\n");
    // Not taken yet: no new file, no new notice.
    ticks(20);
    EXPECT_EQ(take(block.trickle_up), "");
    EXPECT_EQ(read("trickle_up.xml"), "<variety>first</variety>\n<a/>");
    for (const char* next : {"<variety>second</variety>\n", "<variety>third</variety>\n3"}) {
        ASSERT_EQ(unlink("trickle_up.xml"), 0);  // the client takes it
        ticks(10);
        EXPECT_EQ(read("trickle_up.xml"), next);
        EXPECT_EQ(take(block.trickle_up), "<have_new_trickle_up/>\n");
    }
    ASSERT_EQ(unlink("trickle_up.xml"), 0);
    ticks(20);
    EXPECT_EQ(take(block.trickle_up), "");
    EXPECT_FALSE(zelka_file_exists("trickle_up.xml"));
    // Once taken, the next message goes out at once again.
    EXPECT_EQ(zelka_send_trickle_up("fourth", ""), 0);
    EXPECT_EQ(read("trickle_up.xml"), "<variety>fourth</variety>\n");
}

// A client that never takes its messages holds no more than 100 of them.
TEST_F(Trickle, WaitingMessagesAreBounded) {
    EXPECT_EQ(zelka_send_trickle_up("v", "0"), 0);
    for (int i = 1; i <= 100; i++) EXPECT_EQ(zelka_send_trickle_up("v", "x"), 0);
    EXPECT_EQ(zelka_send_trickle_up("v", "x"), ERR_BUFFER_OVERFLOW);
}

TEST_F(Trickle, NoticeWaitsForAFreeChannel) {
    ASSERT_TRUE(block.trickle_up.send_msg("unread"));
    std::string name = "result.zip";
    EXPECT_EQ(zelka_upload_file(name), 0);
    EXPECT_EQ(zelka_send_trickle_up("v", "body"), 0);
    ticks(10);
    EXPECT_EQ(take(block.trickle_up), "unread");
    ticks(10);
    EXPECT_EQ(take(block.trickle_up), "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
    EXPECT_EQ(read("zelka_ufr_result.zip"), "");
    EXPECT_TRUE(handle_trickle_downs);
}

TEST_F(Trickle, UnwritableFilesAreErrors) {
    ASSERT_EQ(mkdir("trickle_up.xml", 0700), 0);
    EXPECT_EQ(zelka_send_trickle_up("v", "x"), ERR_FOPEN);
    std::string name = "sub/none";
    EXPECT_EQ(zelka_upload_file(name), ERR_FOPEN);
    ticks(10);
    EXPECT_EQ(take(block.trickle_up), "");
}

TEST_F(Trickle, StandaloneWritesFilesButSendsNoNotice) {
    app_client_shm = nullptr;
    standalone = true;
    EXPECT_EQ(zelka_send_trickle_up("v", "x"), 0);
    zelka_web_graphics_url("http://x");
    ticks(20);
    EXPECT_EQ(read("trickle_up.xml"), "<variety>v</variety>\nx");
    EXPECT_FALSE(send_web_graphics_url);
}

TEST_F(Trickle, UploadResultsArriveWithTheirNotice) {
    std::string name = "out.dat";
    std::string bad = "bad.dat";
    EXPECT_EQ(zelka_upload_file(name), 0);
    EXPECT_EQ(zelka_upload_status(name), ERR_NOT_FOUND);
    write("zelka_ufs_out.dat", "<status>0x10</status>\n");
    write("zelka_ufs_bad.dat", "<result>1</result>\n");
    write("zelka_ufs_empty.dat", "");
    ticks(5);
    EXPECT_EQ(zelka_upload_status(name), ERR_NOT_FOUND);
    ASSERT_TRUE(block.trickle_down.send_msg("<upload_file_status/>"));
    ticks(1);
    EXPECT_EQ(zelka_upload_status(name), 16);
    EXPECT_EQ(zelka_upload_status(bad), ERR_NOT_FOUND);
    // The first result received stays the answer.
    write("zelka_ufs_out.dat", "<status>-5</status>\n");
    ASSERT_TRUE(block.trickle_down.send_msg("<upload_file_status/>"));
    ticks(1);
    EXPECT_EQ(zelka_upload_status(name), 16);
    EXPECT_EQ(upload_file_status.size(), 2u);
}

// A failed upload asked for again gets the result of the new request, not
// the first one received.
TEST_F(Trickle, ForgottenResultMakesWayForTheNextOne) {
    std::string name = "again.dat";
    EXPECT_EQ(zelka_upload_file(name), 0);
    write("zelka_ufs_again.dat", "<status>-163</status>\n");
    ASSERT_TRUE(block.trickle_down.send_msg("<upload_file_status/>"));
    ticks(1);
    EXPECT_EQ(zelka_upload_status(name), -163);
    zelka_forget_upload_status(name);
    EXPECT_EQ(zelka_upload_status(name), ERR_NOT_FOUND);
    EXPECT_FALSE(zelka_file_or_symlink_exists("zelka_ufs_again.dat"));
    ASSERT_TRUE(block.trickle_down.send_msg("<upload_file_status/>"));
    ticks(1);
    EXPECT_EQ(zelka_upload_status(name), ERR_NOT_FOUND);
    write("zelka_ufs_again.dat", "<status>0</status>\n");
    ASSERT_TRUE(block.trickle_down.send_msg("<upload_file_status/>"));
    ticks(1);
    EXPECT_EQ(zelka_upload_status(name), 0);
}

TEST_F(Trickle, UploadStatusMustBeAnInt) {
    const int NONE = 1;  // no result taken
    struct Case { const char* line; int status; };
    const Case cases[] = {
        {"<status>2147483647</status>\n", 2147483647},
        {"<status>-2147483648</status>\n", INT_MIN},
        {"<status>-0x10</status>\n", -16},
        // Decimal, as every number the client writes.
        {"<status>010</status>\n", 10},
        {"<status>-0161</status>\n", -161},
        // A value the client can write is a result, whatever it is.
        {"<status>-161</status>\n", ERR_NOT_FOUND},
        // Cut to int these would read as 0 (success) or change sign.
        {"<status>4294967296</status>\n", NONE},
        {"<status>2147483648</status>\n", NONE},
        {"<status>-2147483649</status>\n", NONE},
        {"<status>0x100000000</status>\n", NONE},
        {"<status>99999999999999999999</status>\n", NONE},
        {"<status></status>\n", NONE},
    };
    std::string name = "out.dat";
    ASSERT_EQ(zelka_upload_file(name), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        upload_file_status.clear();
        write("zelka_ufs_out.dat", c.line);
        ASSERT_TRUE(block.trickle_down.send_msg("<upload_file_status/>"));
        ticks(1);
        int status = NONE;
        EXPECT_EQ(zelka_upload_reported(name, status), c.status != NONE);
        EXPECT_EQ(status, c.status);
    }
}

// A FIFO under a status file's name must not stop the timer thread, which
// also watches the heartbeat and the client's requests.
TEST_F(Trickle, UploadStatusFifoIsPassedOver) {
    std::string name = "out.dat";
    ASSERT_EQ(zelka_upload_file(name), 0);
    ASSERT_EQ(mkfifo("zelka_ufs_pipe.dat", 0600), 0);
    write("zelka_ufs_out.dat", "<status>0</status>\n");
    ASSERT_TRUE(block.trickle_down.send_msg("<upload_file_status/>"));
    std::promise<void> done;
    std::future<void> ticked = done.get_future();
    std::thread timer([&] {
        ticks(1);
        done.set_value();
    });
    bool in_time = ticked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!in_time) {
        // Lets a reader stuck in its open go on, so that the test can end.
        int fd = open("zelka_ufs_pipe.dat", O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
    }
    timer.join();
    EXPECT_TRUE(in_time);
    int status = -1;
    EXPECT_TRUE(zelka_upload_reported(name, status));
    EXPECT_EQ(status, 0);
}

TEST_F(Trickle, TrickleDownFilesAreFoundAfterTheirNotice) {
    char buf[8] = "";
    EXPECT_EQ(zelka_receive_trickle_down(buf, sizeof(buf)), 0);
    EXPECT_FALSE(have_trickle_down);
    write("trickle_down_1234", "<msg/>");
    EXPECT_EQ(zelka_receive_trickle_down(buf, sizeof(buf)), 0);
    ASSERT_TRUE(block.trickle_down.send_msg("<have_trickle_down/>"));
    ticks(1);
    EXPECT_EQ(zelka_receive_trickle_down(buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "trickle");
    EXPECT_EQ(zelka_receive_trickle_down(buf, sizeof(buf)), 1);
}

TEST_F(Trickle, AddressesGoOutOneAtATimeWebGraphicsFirst) {
    zelka_remote_desktop_addr("localhost:5901");
    zelka_web_graphics_url(std::string(300, 'u').c_str());
    ticks(10);
    EXPECT_EQ(take(block.graphics_info),
              "<web_graphics_url>" + std::string(255, 'u') + "</web_graphics_url>");
    EXPECT_TRUE(send_remote_desktop_addr);
    ticks(10);
    EXPECT_EQ(take(block.graphics_info), "<remote_desktop_addr>localhost:5901</remote_desktop_addr>");
    ticks(10);
    EXPECT_EQ(take(block.graphics_info), "");
}

}  // namespace
