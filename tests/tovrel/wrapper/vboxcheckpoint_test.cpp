/*
 * Checks the wrapper's checkpoint record on files in a slot directory: what update() writes, what
 * parse() reads back, and how both act on damaged input or a failed write. Each test makes its
 * TEST_SLOT first, because the file names used after it are relative. Records come either from
 * update() and write() or, for malformed input, from put(); slurp() then gives the file's text for
 * comparison, and captured standard error shows what was logged.
 */
#include "tovrel/wrapper/vboxcheckpoint.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "lib/error_numbers.h"
#include "tests/tovrel/test_util.h"

namespace {

using namespace tovrel_test;

const char* const WRITTEN =
    "<vbox_checkpoint>\n"
    "    <elapsed_time>123.500000</elapsed_time>\n"
    "    <cpu_time>45.250000</cpu_time>\n"
    "    <webapi_port>8080</webapi_port>\n"
    "    <remote_desktop_port>0</remote_desktop_port>\n"
    "</vbox_checkpoint>\n";

TEST(VboxCheckpoint, UpdateWritesTheRecordAndThePortFilesOnce) {
    TEST_SLOT slot;
    VBOX_CHECKPOINT cp;
    cp.webapi_port = 8080;
    EXPECT_EQ(cp.update(123.5, 45.25), 0);
    EXPECT_EQ(slurp("vbox_checkpoint.xml"), WRITTEN);
    EXPECT_EQ(slurp("vbox_webapi.xml"), "<webapi>\n  <host_port>8080</host_port>\n</webapi>\n");
    EXPECT_EQ(slurp("vbox_remote_desktop.xml"), "<remote_desktop>\n  <host_port>0</host_port>\n</remote_desktop>\n");

    // The port files belong to the first update() alone. The new ports reach the record, where
    // 8080 becomes 9090, while vbox_webapi.xml keeps 8080 and vbox_remote_desktop.xml keeps 0.
    cp.webapi_port = 9090;
    cp.remote_desktop_port = 5900;
    EXPECT_EQ(cp.update(200, 50), 0);
    EXPECT_NE(slurp("vbox_checkpoint.xml").find("<webapi_port>9090</webapi_port>"), std::string::npos);
    EXPECT_EQ(slurp("vbox_webapi.xml"), "<webapi>\n  <host_port>8080</host_port>\n</webapi>\n");
    EXPECT_EQ(slurp("vbox_remote_desktop.xml"), "<remote_desktop>\n  <host_port>0</host_port>\n</remote_desktop>\n");
    EXPECT_FALSE(exists("vbox_checkpoint.xml.tmp"));
}

// Both times are exact in binary and fit in six decimals, so the trip through text must lose
// nothing.
TEST(VboxCheckpoint, WrittenRecordReadsBack) {
    TEST_SLOT slot;
    VBOX_CHECKPOINT cp;
    cp.webapi_port = 8080;
    cp.remote_desktop_port = 5901;
    cp.update(3600.25, 1234.5);
    VBOX_CHECKPOINT back;
    EXPECT_EQ(back.parse(), 0);
    EXPECT_DOUBLE_EQ(back.elapsed_time, 3600.25);
    EXPECT_DOUBLE_EQ(back.cpu_time, 1234.5);
    EXPECT_EQ(back.webapi_port, 8080);
    EXPECT_EQ(back.remote_desktop_port, 5901);
}

TEST(VboxCheckpoint, DamagedOrMissingFileKeepsWhatWasRead) {
    TEST_SLOT slot;
    VBOX_CHECKPOINT cp;
    EXPECT_EQ(cp.parse(), ERR_FOPEN);

    // The closing root tag is absent. cpu_time was complete before the text ended, so its 10 is
    // kept, while the fields that were not reached stay at 0.
    put("vbox_checkpoint.xml", "<vbox_checkpoint><cpu_time>10</cpu_time>");
    EXPECT_EQ(cp.parse(), ERR_XML_SYNTAX);
    EXPECT_EQ(cp.cpu_time, 10);
    EXPECT_EQ(cp.elapsed_time, 0);
    EXPECT_EQ(cp.webapi_port, 0);

    put("vbox_checkpoint.xml", "<other><cpu_time>10</cpu_time></other>");
    EXPECT_EQ(VBOX_CHECKPOINT().parse(), ERR_XML_SYNTAX);
}

// A time that is no number of seconds counts as unread, with a log line, so
// that it neither ends the task at once nor gets banked again.
TEST(VboxCheckpoint, TimesThatAreNoSecondsCountAsZero) {
    TEST_SLOT slot;
    // "0" and "nan" both read as 0, so the value alone cannot tell a real zero from a rejected
    // time; the logged flag does.
    struct Case { const char* value; double read; bool logged; };
    const Case cases[] = {
        {"nan", 0, true}, {"-nan", 0, true}, {"inf", 0, true},
        {"-5", 0, true},  {"0", 0, false},   {"12.5", 12.5, false},
        // Only decimal numbers: no base prefix, nothing after the number.
        {"0x1A", 0, true}, {"0X10", 0, true}, {"12s", 0, true}, {"1e999", 0, true}, {".", 0, true},
        {"-0", 0, false},  {"+7", 7, false},  {" 8.25 ", 8.25, false}, {"1e3", 1000, false}, {".5", 0.5, false},
    };
    // webapi_port stands after the time in the file, so reading 81 shows that a rejected time does
    // not stop the parse.
    for (const char* tag : {"elapsed_time", "cpu_time"}) {
        for (const Case& c : cases) {
            put("vbox_checkpoint.xml", std::string("<vbox_checkpoint>\n<") + tag + ">" + c.value + "</" + tag +
                                           ">\n<webapi_port>81</webapi_port>\n</vbox_checkpoint>\n");
            VBOX_CHECKPOINT cp;
            testing::internal::CaptureStderr();
            cp.parse();
            std::string log = testing::internal::GetCapturedStderr();
            double read = std::string(tag) == "cpu_time" ? cp.cpu_time : cp.elapsed_time;
            EXPECT_EQ(read, c.read) << tag << " " << c.value;
            EXPECT_EQ(cp.webapi_port, 81) << tag << " " << c.value;
            bool logged = log.find("): VBOX_CHECKPOINT::parse(): ") != std::string::npos &&
                          log.find(tag) != std::string::npos;
            EXPECT_EQ(logged, c.logged) << tag << " " << c.value << ": " << log;
            // Written back as it was read: a "-0" stays no negative time.
            ASSERT_EQ(cp.write(), 0);
            // -0.0 compares equal to 0, so the check on the read value cannot see the sign. The
            // printed form would show it.
            EXPECT_EQ(slurp("vbox_checkpoint.xml").find("-0.000000"), std::string::npos) << c.value;
        }
    }
}

TEST(VboxCheckpoint, UnknownElementIsLoggedAndSkipped) {
    TEST_SLOT slot;
    put("vbox_checkpoint.xml",
        "<vbox_checkpoint>\n<elapsed_time>5</elapsed_time>\n<colour>red</colour>\n"
        "<webapi_port>81</webapi_port>\n</vbox_checkpoint>\n");
    VBOX_CHECKPOINT cp;
    testing::internal::CaptureStderr();
    EXPECT_EQ(cp.parse(), 0);
    std::string log = testing::internal::GetCapturedStderr();
    // The match starts at the parenthesis that closes the process id, since the text before it
    // changes from run to run.
    EXPECT_NE(log.find("): VBOX_CHECKPOINT::parse(): unexpected text colour\n"), std::string::npos) << log;
    EXPECT_EQ(cp.elapsed_time, 5);
    EXPECT_EQ(cp.webapi_port, 81);
}

TEST(VboxCheckpoint, RewriteReplacesTheFileInsteadOfWritingIntoIt) {
    TEST_SLOT slot;
    VBOX_CHECKPOINT cp;
    cp.update(1, 1);
    std::string before = slurp("vbox_checkpoint.xml");
    // A second name for the old file: an in-place rewrite would change it too.
    ASSERT_EQ(link("vbox_checkpoint.xml", "old"), 0);
    cp.update(2, 2);
    EXPECT_EQ(slurp("old"), before);
    EXPECT_NE(slurp("vbox_checkpoint.xml"), before);
}

TEST(VboxCheckpoint, FailedWriteIsReportedAndLeavesThePreviousFile) {
    TEST_SLOT slot;
    VBOX_CHECKPOINT cp;
    cp.update(1, 1);
    std::string before = slurp("vbox_checkpoint.xml");
    // A directory under the temporary name makes opening it for writing fail even for root, whom
    // permission bits would not stop. It is made after the first update(), which needs that name
    // free.
    ASSERT_EQ(mkdir("vbox_checkpoint.xml.tmp", 0755), 0);  // the temporary file cannot be created
    testing::internal::CaptureStderr();
    EXPECT_EQ(cp.update(2, 2), ERR_FOPEN);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("VBOX_CHECKPOINT::write(): can't write vbox_checkpoint.xml: "), std::string::npos) << log;
    EXPECT_EQ(slurp("vbox_checkpoint.xml"), before);
}

}  // namespace
