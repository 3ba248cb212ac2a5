/*
 * Exercises the FloppyIO channel, which passes text between host and guest through an image with
 * two text areas and one control byte for each. Tests open the channel on an image in a fresh
 * temporary directory, then read the raw bytes back or write them as the peer would, so that
 * layout and handshake are checked apart from the class itself. A sender fills its area and sets
 * its control byte to 1, and the receiver takes the text and sets the byte back to 0. The later
 * tests cover file permissions, errors and waiting for a peer with a time limit.
 */
#include "tovrel/wrapper/floppyio.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "lib/util.h"
#include "tests/temp_dir.h"
#include "tests/tovrel/stepped_wall_clock.h"

using namespace FloppyIONS;

namespace {

class FloppyIOTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running with an empty path.
        ASSERT_FALSE(tmp.path().empty());
        dir = tmp.path();
        path = tmp.file("floppy.img");
    }

    std::string image() {
        std::string s;
        FILE* f = fopen(path.c_str(), "rb");
        // An image that can't be opened gives an empty string, which the size checks in the tests
        // then catch.
        if (!f) return s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        fclose(f);
        return s;
    }
    // Writes bytes into the image the way the peer does: through its own descriptor.
    void poke(long offset, const std::string& bytes) {
        // Opened without O_CREAT or O_TRUNC, so the channel must have made the image already, and
        // only the bytes at the offset change.
        int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), (ssize_t)bytes.size());
        close(fd);
    }

    TempDir tmp{"floppyio_test"};
    std::string dir, path;
};

// Tests the half-open range from..to. The string must hold at least to bytes, so callers check the
// image size first.
bool all_zero(const std::string& s, size_t from, size_t to) {
    for (size_t i = from; i < to; i++) {
        if (s[i] != 0) return false;
    }
    return true;
}

// The areas lie back to back, 0 to 14334 and 14335 to 28669, followed by the two control bytes at
// 28670 and 28671: 2 * 14335 + 2 = 28672 bytes.
TEST_F(FloppyIOTest, NewImageIsZeroedWithHostLayout) {
    FloppyIO f(path.c_str(), 0);
    EXPECT_TRUE(f.ready());
    EXPECT_EQ(f.outputOffset, 0);
    EXPECT_EQ(f.inputOffset, 14335);
    EXPECT_EQ(f.outputSize, 14335);
    EXPECT_EQ(f.inputSize, 14335);
    EXPECT_EQ(f.outputControlOffset, 28670);
    EXPECT_EQ(f.inputControlOffset, 28671);
    EXPECT_EQ(f.syncTimeout, 5);
    EXPECT_FALSE(f.waitForPeer);
    std::string img = image();
    ASSERT_EQ(img.size(), 28672u);
    EXPECT_TRUE(all_zero(img, 0, img.size()));
}

// expect_n is both the return value of send and the count of text bytes in the image; area and
// control are the offsets the sending side must use.
struct SendCase {
    const char* name;
    int flags;
    size_t text_len;
    int expect_n;
    size_t area;
    size_t control;
};

// An area has 14335 bytes but send takes at most 14334, so that a zero remains to end the text. A
// text of 20000 is cut to 14334 and the call returns that number.
TEST_F(FloppyIOTest, SendWritesTextZeroTailAndControlByte) {
    const SendCase cases[] = {
        {"host, short", 0, 5, 5, 0, 28670},
        {"host, empty", 0, 0, 0, 0, 28670},
        {"host, longer than the area", 0, 20000, 14334, 0, 28670},
        {"host, exactly the limit", 0, 14334, 14334, 0, 28670},
        {"guest, short", F_GUESTSIDE, 5, 5, 14335, 28671},
        {"guest, longer than the area", F_GUESTSIDE, 20000, 14334, 14335, 28671},
    };
    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        // The changing letters make a copy that is off by one byte show up, which a run of equal
        // letters would hide.
        for (size_t i = 0; i < c.text_len; i++) text += static_cast<char>('a' + i % 26);
        {
            // Without F_NOCREATE each case starts from a newly zeroed image, so text from the case
            // before can't upset the checks of the other area. The channel is closed before the
            // image is read.
            FloppyIO f(path.c_str(), c.flags);
            EXPECT_EQ(f.send(text), c.expect_n);
        }
        std::string img = image();
        ASSERT_EQ(img.size(), 28672u);
        EXPECT_EQ(img.substr(c.area, c.expect_n), text.substr(0, c.expect_n));
        EXPECT_TRUE(all_zero(img, c.area + c.expect_n, c.area + 14335));
        EXPECT_EQ(img[c.control], 1);
        // Nothing else is touched: the other area and the other control byte stay zero.
        size_t other = c.area == 0 ? 14335 : 0;
        EXPECT_TRUE(all_zero(img, other, other + 14335));
        EXPECT_EQ(img[c.control == 28670 ? 28671 : 28670], 0);
    }
}

TEST_F(FloppyIOTest, ReceiveTakesGuestTextAndClearsControlByte) {
    FloppyIO f(path.c_str(), 0);
    // The guest's text has no zero of its own; it ends after 14 bytes because the rest of the area
    // is still zero from creation.
    poke(14335, "from the guest");
    poke(28671, std::string(1, '\1'));
    std::string got;
    EXPECT_EQ(f.receive(&got), 14);
    EXPECT_EQ(got, "from the guest");
    EXPECT_EQ(image()[28671], 0);
}

TEST_F(FloppyIOTest, ReceiveWithNothingWaitingGivesEmptyText) {
    FloppyIO f(path.c_str(), 0);
    // Old content shows that receive empties the string even when there is no text.
    std::string got = "stale";
    EXPECT_EQ(f.receive(&got), 0);
    EXPECT_EQ(got, "");
    EXPECT_EQ(image()[28671], 0);
    EXPECT_EQ(f.receive(), "");
}

TEST_F(FloppyIOTest, ReceiveOfAFullAreaWithoutZeroTakesAllOfIt) {
    FloppyIO f(path.c_str(), 0);
    // Fills the area's last byte too, one more than send would write. With no zero to stop at, the
    // area size has to end the text, or the control bytes would be read as part of it.
    poke(14335, std::string(14335, 'x'));
    std::string got;
    EXPECT_EQ(f.receive(&got), 14335);
    EXPECT_EQ(got, std::string(14335, 'x'));
}

TEST_F(FloppyIOTest, HostToGuestRoundTrip) {
    FloppyIO host(path.c_str(), 0);
    ASSERT_EQ(host.send("ZELKA_USERID=42\n"), 16);
    // F_KEEPDATA is what preserves the host's message when the second side opens the image.
    // F_GUESTSIDE swaps the offsets, so the guest's input is the host's output.
    FloppyIO guest(path.c_str(), F_NOCREATE | F_KEEPDATA | F_GUESTSIDE);
    EXPECT_EQ(guest.inputOffset, 0);
    EXPECT_EQ(guest.inputControlOffset, 28670);
    EXPECT_EQ(guest.receive(), "ZELKA_USERID=42\n");
    EXPECT_EQ(image()[28670], 0);
    ASSERT_EQ(guest.send("reply"), 5);
    EXPECT_EQ(host.receive(), "reply");
}

// F_NOCREATE alone still wipes an image that exists; the data survives only when F_KEEPDATA is
// given with it.
TEST_F(FloppyIOTest, NoCreateKeepsOrZeroesAnExistingImage) {
    { FloppyIO host(path.c_str(), 0); host.send("kept"); }
    { FloppyIO f(path.c_str(), F_NOCREATE | F_KEEPDATA); EXPECT_TRUE(f.ready()); }
    EXPECT_EQ(image().substr(0, 4), "kept");
    { FloppyIO f(path.c_str(), F_NOCREATE); EXPECT_TRUE(f.ready()); }
    std::string img = image();
    ASSERT_EQ(img.size(), 28672u);
    EXPECT_TRUE(all_zero(img, 0, img.size()));
}

// Despite its name F_NOCREATE does not refuse a missing image: it falls back to creating one, and
// F_KEEPDATA has nothing to keep.
TEST_F(FloppyIOTest, NoCreateOnAMissingImageCreatesItZeroed) {
    FloppyIO f(path.c_str(), F_NOCREATE | F_KEEPDATA);
    EXPECT_TRUE(f.ready());
    std::string img = image();
    ASSERT_EQ(img.size(), 28672u);
    EXPECT_TRUE(all_zero(img, 0, img.size()));
}

// The image holds the account key: only its owner may read it, whatever the
// umask, also when an older image was readable by others.
TEST_F(FloppyIOTest, ImageIsForItsOwnerOnly) {
    // A fixed mask that would let group and others read a new file, so the 0600 found below must
    // come from the channel and not from the caller's umask.
    mode_t old_mask = umask(022);
    // The two values take both ways of creation: outright, and as the fallback for a missing
    // image.
    for (int flags : {0, F_NOCREATE | F_KEEPDATA}) {
        unlink(path.c_str());
        { FloppyIO f(path.c_str(), flags); EXPECT_TRUE(f.ready()); }
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << flags;
    }
    // Loosens the existing image, so that opening it with its data kept has to tighten the mode
    // again.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    { FloppyIO f(path.c_str(), F_NOCREATE | F_KEEPDATA); EXPECT_TRUE(f.ready()); }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    umask(old_mask);
}

TEST_F(FloppyIOTest, MissingDirectoryLeavesTheChannelNotReady) {
    std::string bad = dir + "/no/such/dir/floppy.img";
    FloppyIO f(bad.c_str(), 0);
    EXPECT_FALSE(f.ready());
    EXPECT_EQ(f.errorCode, -3);
    EXPECT_EQ(f.errorText, "Error while creating floppy I/O file!");
    // The code changes from -3 to -4 once the channel is used after the failure. The new message
    // wraps the one before it, so each further call adds another layer, as the receive below
    // shows.
    EXPECT_EQ(f.send("x"), -4);
    EXPECT_EQ(f.errorText, "Stream is not ready! (Error while creating floppy I/O file!)");
    std::string got;
    EXPECT_EQ(f.receive(&got), -4);
    EXPECT_EQ(f.errorText, "Stream is not ready! (Stream is not ready! (Error while creating floppy I/O file!))");

    // The fallback creation fails here as well, with the same code but a text that tells the two
    // cases apart.
    FloppyIO g(bad.c_str(), F_NOCREATE);
    EXPECT_EQ(g.errorCode, -3);
    EXPECT_EQ(g.errorText, "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE was specified!");
}

// With F_THROW the constructor itself throws, so no channel object exists afterwards. The
// exception carries the code and message that errorCode and errorText would hold, and what() joins
// them.
TEST_F(FloppyIOTest, ThrowingChannelReportsCodeAndMessage) {
    std::string bad = dir + "/no/such/dir/floppy.img";
    try {
        FloppyIO f(bad.c_str(), F_THROW);
        FAIL() << "no exception";
    } catch (const FloppyIOException& e) {
        EXPECT_EQ(e.code, -3);
        EXPECT_EQ(e.message, "Error while creating floppy I/O file!");
        EXPECT_STREQ(e.what(), "Error while creating floppy I/O file!. Error code = -3");
    }
    EXPECT_STREQ(FloppyIOException(-4, "Stream is not ready!").what(), "Stream is not ready!. Error code = -4");
    FloppyIOException empty;
    EXPECT_EQ(empty.code, 0);
    EXPECT_EQ(empty.message, "");
}

TEST_F(FloppyIOTest, WaitingSendTimesOutWhenThePeerNeverAnswers) {
    FloppyIO f(path.c_str(), F_WAITPEER);
    EXPECT_TRUE(f.waitForPeer);
    // Shorter than the default of 5 seconds, which is why the upper bound of 5.0 below also shows
    // that the new value is used.
    f.syncTimeout = 1;
    double start = dtime();
    EXPECT_EQ(f.send("hello"), -2);
    double took = dtime() - start;
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(f.errorCode, -2);
    EXPECT_EQ(f.errorText, "Timed-out while waiting for sync!");
    EXPECT_FALSE(f.ready());
    // The time-out leaves the channel not ready, and it stays so until clear drops the error.
    f.clear();
    EXPECT_TRUE(f.ready());
    EXPECT_EQ(f.errorText, "");
}

TEST_F(FloppyIOTest, WaitingTransfersFinishWhenThePeerAnswers) {
    FloppyIO f(path.c_str(), F_WAITPEER);
    // The peer plays the guest by hand. Clearing byte 28670 releases the waiting send, and the
    // answer is written before byte 28671 is set, so receive can't take a text that is only half
    // there. The 0.3 second delay makes send really wait.
    std::thread peer([this] {
        zelka_sleep(0.3);
        poke(28670, std::string(1, '\0'));
        poke(14335, "answer");
        poke(28671, std::string(1, '\1'));
    });
    EXPECT_EQ(f.send("question"), 8);
    EXPECT_EQ(f.receive(), "answer");
    peer.join();
    EXPECT_EQ(image()[28671], 0);
}

#ifdef __linux__
// Runs as a child of SyncTimeoutHoldsWhenTheWallClockSteps, its wall clock
// stepped: how long a send waits for a peer that never answers.
TEST_F(FloppyIOTest, SteppedClockChild) {
    // In an ordinary run the test is skipped; only the parent test sets this variable.
    if (!getenv("ZELKA_FLOPPY_CLOCK_CHILD")) GTEST_SKIP() << "runs only as the child of the stepped-clock test";
    FloppyIO f(path.c_str(), F_WAITPEER);
    f.syncTimeout = 2;
    // Timed on the monotonic clock as well, since the stepped wall clock would falsify the
    // measurement.
    double start = monotonic_now();
    int rc = f.send("hello");
    // The parent test searches the output for this line, so the two formats must stay in step.
    printf("rc=%d waited=%.1f\n", rc, monotonic_now() - start);
}

// The peer's time to answer is measured on the monotonic clock: a wall
// clock set forward does not end the wait at once, one set back does not
// stretch it by a day.
TEST_F(FloppyIOTest, SyncTimeoutHoldsWhenTheWallClockSteps) {
    // One day in seconds, forward and back. On the wall clock the first would end the 2 second
    // wait early and the second would prolong it by a day.
    for (const char* step : {"86400", "-86400"}) {
        SCOPED_TRACE(step);
        int rc = 0;
        std::string out = tovrel_test::run_with_stepped_wall_clock(
            "FloppyIOTest.SteppedClockChild", step, "0.3", {{"ZELKA_FLOPPY_CLOCK_CHILD", "1"}}, rc);
        ASSERT_EQ(rc, 0) << out;
        size_t at = out.find("rc=-2 waited=");
        ASSERT_NE(at, std::string::npos) << out;
        // 13 is the length of "rc=-2 waited=", so the number is read from just behind it.
        double waited = atof(out.c_str() + at + 13);
        // The lower bound leaves a little room below the 2 second limit, and the upper one allows
        // for a slow machine.
        EXPECT_GE(waited, 1.9) << out;
        EXPECT_LT(waited, 4) << out;
    }
}
#endif

}  // namespace
