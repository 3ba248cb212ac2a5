#include "api/trickle.h"

#include <climits>

#include "lib/error_numbers.h"
#include "runtime_fixture.h"

namespace {

using namespace zelka_runtime;
using Trickle = RuntimeFixture;

TEST_F(Trickle, TwoMessagesInOneSecondGiveOneNoticeAndTheLastFile) {
    EXPECT_EQ(zelka_send_trickle_up("first", "<a/>"), 0);
    EXPECT_EQ(zelka_send_trickle_up("second", ""), 0);
    EXPECT_EQ(read("trickle_up.xml"), "<variety>second</variety>\n");
    ticks(10);
    EXPECT_EQ(take(block.trickle_up), "<have_new_trickle_up/>\n");
    ticks(10);
    EXPECT_EQ(take(block.trickle_up), "");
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

TEST_F(Trickle, UploadStatusMustBeAnInt) {
    struct Case { const char* line; int status; };
    const Case cases[] = {
        {"<status>2147483647</status>\n", 2147483647},
        {"<status>-2147483648</status>\n", INT_MIN},
        {"<status>-0x10</status>\n", -16},
        // Cut to int these would read as 0 (success) or change sign.
        {"<status>4294967296</status>\n", ERR_NOT_FOUND},
        {"<status>2147483648</status>\n", ERR_NOT_FOUND},
        {"<status>-2147483649</status>\n", ERR_NOT_FOUND},
        {"<status>0x100000000</status>\n", ERR_NOT_FOUND},
        {"<status>99999999999999999999</status>\n", ERR_NOT_FOUND},
        {"<status></status>\n", ERR_NOT_FOUND},
    };
    std::string name = "out.dat";
    ASSERT_EQ(zelka_upload_file(name), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        upload_file_status.clear();
        write("zelka_ufs_out.dat", c.line);
        ASSERT_TRUE(block.trickle_down.send_msg("<upload_file_status/>"));
        ticks(1);
        EXPECT_EQ(zelka_upload_status(name), c.status);
    }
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
