/*
 * Exercises one-slot message channels, first singly and then as a block in shared memory. A
 * channel is a byte buffer whose first byte is the "full" flag, with the text behind it: sending
 * raises the flag, and a successful read copies the text out and lowers it. The fixture starts
 * each test with a zeroed, hence empty, channel. Later tests run the same handshake between two
 * threads and between two processes that map one file.
 */
#include "api/app_ipc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "api/shmem.h"
#include "tests/temp_dir.h"

namespace {

struct Channel : ::testing::Test {
    MSG_CHANNEL ch;
    char out[MSG_CHANNEL_SIZE];
    void SetUp() override {
        memset(&ch, 0, sizeof(ch));
        // A known text in the output buffer shows whether a failed read wrote to it.
        strcpy(out, "untouched");
    }
};

TEST_F(Channel, EmptyChannelGivesNothingAndLeavesBuffer) {
    EXPECT_FALSE(ch.has_msg());
    EXPECT_FALSE(ch.get_msg(out));
    EXPECT_STREQ(out, "untouched");
}

TEST_F(Channel, FullChannelRefusesAndKeepsUnreadMessage) {
    ASSERT_TRUE(ch.send_msg("<first/>"));
    EXPECT_TRUE(ch.has_msg());
    EXPECT_FALSE(ch.send_msg("<second/>"));
    ASSERT_TRUE(ch.get_msg(out));
    EXPECT_STREQ(out, "<first/>");
    EXPECT_FALSE(ch.has_msg());
    EXPECT_FALSE(ch.get_msg(out));
}

TEST_F(Channel, OverwriteReplacesUnreadMessage) {
    ASSERT_TRUE(ch.send_msg("old"));
    ch.send_msg_overwrite("new");
    ASSERT_TRUE(ch.get_msg(out));
    EXPECT_STREQ(out, "new");
    ch.send_msg_overwrite("on empty");
    ASSERT_TRUE(ch.get_msg(out));
    EXPECT_STREQ(out, "on empty");
}

TEST_F(Channel, LongMessagesAreCutTo1022Characters) {
    // The lengths straddle the limit: 1021 and 1022 arrive whole, while 1023 and 5000 both arrive
    // as 1022 characters.
    for (size_t len : {1021u, 1022u, 1023u, 5000u}) {
        std::string msg(len, 'x');
        // The distinct first character shows that the cut takes the tail and keeps the start.
        msg[0] = 'a';
        ASSERT_TRUE(ch.send_msg(msg.c_str()));
        ASSERT_TRUE(ch.get_msg(out));
        EXPECT_EQ(std::string(out), msg.substr(0, std::min<size_t>(len, 1022))) << len;
    }
}

TEST_F(Channel, UnterminatedTextFromPeerStaysInBounds) {
    // Filling the whole buffer raises the flag, as its byte is non-zero, and leaves no terminator
    // anywhere, so the read has to stop by its own limit.
    memset(ch.buf, 'y', sizeof(ch.buf));
    ASSERT_TRUE(ch.get_msg(out));
    EXPECT_EQ(strlen(out), 1022u);
    EXPECT_EQ(ch.buf[0], 0);
}

TEST(ChannelBlock, ResetEmptiesEveryChannel) {
    CHANNEL_BLOCK block;
    // The non-zero fill makes every channel look full, so the reads below fail only if the reset
    // really lowered each flag.
    memset(&block, 0x5a, sizeof(block));
    APP_CLIENT_SHM acs;
    EXPECT_EQ(acs.shm, nullptr);
    acs.shm = &block;
    acs.reset_msgs();
    MSG_CHANNEL* all = reinterpret_cast<MSG_CHANNEL*>(&block);
    char out[MSG_CHANNEL_SIZE];
    for (int i = 0; i < 8; i++) EXPECT_FALSE(all[i].get_msg(out)) << i;
}

// A writer thread and a reader thread pass numbered messages: the reader must
// never see a raised flag with a stale or half-written text.
TEST(ChannelBlock, HandshakeKeepsTextAndFlagInOrderAcrossThreads) {
    MSG_CHANNEL ch;
    memset(&ch, 0, sizeof(ch));
    const int count = 20000;
    std::thread writer([&] {
        char msg[64];
        for (int i = 0; i < count; i++) {
            // The second number depends on the first, so a mix of two messages shows up: for i = 3
            // the reader accepts only 3 with 21.
            snprintf(msg, sizeof(msg), "<n>%d</n><pad>%d</pad>", i, i * 7);
            while (!ch.send_msg(msg)) std::this_thread::yield();
        }
    });
    char out[MSG_CHANNEL_SIZE];
    int bad = 0;
    for (int i = 0; i < count; i++) {
        while (!ch.get_msg(out)) std::this_thread::yield();
        int n = -1, pad = -1;
        if (sscanf(out, "<n>%d</n><pad>%d</pad>", &n, &pad) != 2 || n != i || pad != i * 7) bad++;
    }
    writer.join();
    EXPECT_EQ(bad, 0);
}

// The client and the application map the same file: a message sent by one
// process is read by the other at the channel's fixed offset.
TEST(ChannelBlock, TwoProcessesShareTheMappedFile) {
    TempDir dir("app_ipc");
    std::string path = dir.file(MMAPPED_FILE_NAME);
    void* p;
    ASSERT_EQ(create_shmem_mmap(path.c_str(), sizeof(CHANNEL_BLOCK), &p), 0);
    CHANNEL_BLOCK* block = static_cast<CHANNEL_BLOCK*>(p);
    pid_t pid = fork();
    if (pid == 0) {
        void* q;
        // The child attaches by path instead of using the inherited mapping. It leaves through
        // _exit, so the parent's TempDir is not destroyed here; the codes tell a failed attach
        // (2), a wrong text (3) and a timeout (4) apart.
        if (attach_shmem_mmap(path.c_str(), &q) != 0) _exit(2);
        CHANNEL_BLOCK* b = static_cast<CHANNEL_BLOCK*>(q);
        b->heartbeat.send_msg("<heartbeat/>");
        char out[MSG_CHANNEL_SIZE];
        // 5000 tries with a 1 ms sleep limit the wait to roughly five seconds, so a lost message
        // ends in a failure and not in a hang.
        for (int i = 0; i < 5000; i++) {
            if (b->app_status.get_msg(out)) _exit(strcmp(out, "<status/>") == 0 ? 0 : 3);
            usleep(1000);
        }
        _exit(4);
    }
    char out[MSG_CHANNEL_SIZE];
    bool got = false;
    for (int i = 0; i < 5000 && !got; i++) {
        got = block->heartbeat.get_msg(out);
        if (!got) usleep(1000);
    }
    EXPECT_TRUE(got);
    EXPECT_STREQ(out, "<heartbeat/>");
    EXPECT_EQ(reinterpret_cast<char*>(block)[4096], 0);
    EXPECT_TRUE(block->app_status.send_msg("<status/>"));
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    detach_shmem_mmap(p, sizeof(CHANNEL_BLOCK));
}

}  // namespace
