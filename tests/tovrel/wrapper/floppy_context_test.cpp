/*
 * Checks the two texts prepared for the guest's floppy: the list of variables built from
 * APP_INIT_DATA, and the copy of the init data that is shortened when it is too large. The
 * shortening is tried first on a small document with exact byte limits. It is then followed from a
 * file in the slot through set_floppy_image to a fake VM that keeps what it was given, and the
 * result is parsed again to show that it is still usable.
 */
#include "tovrel/wrapper/floppy_context.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "api/app_init_data.h"
#include "tests/tovrel/test_util.h"
#include "tests/tovrel/wrapper/fake_vm.h"
#include "tovrel/wrapper/floppyio.h"

using namespace tovrel_test;

namespace {

const char* const FIXTURE = ZELKA_SOURCE_DIR "/tests/api/fixtures/init_data.xml";

int parse_text(const std::string& text, APP_INIT_DATA& aid) {
    // The stream reads straight from the string's own bytes, so text must outlive it. Mode "r"
    // never writes, which makes the const_cast harmless.
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    int retval = parse_init_data_file(f, aid);
    fclose(f);
    return retval;
}

TEST(FloppyContext, VariableListKeepsOneLinePerValue) {
    APP_INIT_DATA aid;
    // The newline and the carriage return each become a space, hence the space after "Volunteer"
    // in the expected text. Left as they are, they would break the value's line.
    strcpy(aid.user_name, "Ann\nVolunteer\r");
    strcpy(aid.authenticator, "abc");
    aid.userid = 42;
    aid.host_total_credit = 1234.5;
    const std::string text = floppy_variable_list(aid);
    EXPECT_EQ(text,
              "ZELKA_USERNAME=Ann Volunteer \n"
              "ZELKA_AUTHENTICATOR=abc\n"
              "ZELKA_USERID=42\n"
              "ZELKA_HOSTID=0\n"
              "ZELKA_USER_TOTAL_CREDIT=0\n"
              "ZELKA_HOST_TOTAL_CREDIT=1234.5\n");
}

TEST(FloppyContext, InitDataCopyCutAtAnElement) {
    // The markup is chosen to mislead a simple search for tags: "/>" and ">" inside quoted
    // attributes, a tag inside a comment, and a closing tag inside CDATA.
    const std::string doc =
        "<?xml version=\"1.0\"?>\n<r a=\"x/>\">\n<a>1</a>\n<!-- <b> -->\n<b t='>'><c/><![CDATA[</b>]]></b>\n"
        "<d/>\n<d/>\n<e>5</e>\n</r>\n";
    struct Case {
        size_t limit;
        const char* copy;
        const char* left_out;
    };
    // At limit 60 the XML line and root tag take 34 bytes, a takes 9 and the closing root 5, so 48
    // are used and b does not fit. The 5-byte d elements would, but nothing after the first misfit
    // is taken. At limit 45 even those 48 are too many, and 39 remain.
    const Case cases[] = {
        {1000, nullptr, ""},  // fits: as it is
        {doc.size(), nullptr, ""},
        {doc.size() - 1, "<?xml version=\"1.0\"?>\n<r a=\"x/>\">\n<a>1</a>\n<!-- <b> -->\n<b t='>'><c/><![CDATA[</b>]]></b>\n"
                         "<d/>\n<d/>\n</r>\n", "e"},
        {60, "<?xml version=\"1.0\"?>\n<r a=\"x/>\">\n<a>1</a>\n</r>\n", "b, d (2), e"},
        {45, "<?xml version=\"1.0\"?>\n<r a=\"x/>\">\n</r>\n", "a, b, d (2), e"},
    };
    for (const Case& c : cases) {
        // Starts with old text to show that the call replaces it, also when nothing is left out.
        std::string left_out = "stale";
        const std::string copy = floppy_init_data_copy(doc, c.limit, left_out);
        EXPECT_EQ(copy, c.copy ? c.copy : doc) << c.limit;
        EXPECT_EQ(left_out, c.left_out) << c.limit;
        EXPECT_LE(copy.size(), c.limit) << c.limit;
    }
}

// A real client's file is larger than the floppy's area: the guest gets the
// elements that fit and a closed root, and the log says what it misses.
TEST(FloppyContext, LargeInitDataReachesTheGuestWellFormed) {
    TEST_SLOT slot;
    const std::string file = slurp(FIXTURE);
    // If the fixture fitted on the floppy, nothing would be cut and the checks below would prove
    // nothing.
    ASSERT_GT(file.size(), FloppyIONS::MAX_TEXT);
    put("init_data.xml", file);

    struct FLOPPY_VM : FAKE_VM {
        std::string written;
        int write_floppy(std::string& data) override {
            written = data;
            return 0;
        }
    } vm;
    vm.enable_floppyio = true;
    APP_INIT_DATA aid;
    ::testing::internal::CaptureStderr();
    set_floppy_image(aid, vm);
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_LE(vm.written.size(), FloppyIONS::MAX_TEXT);
    const std::string end_tag = "</app_init_data>\n";
    // Guards the subtractions below, which would wrap around for a shorter text.
    ASSERT_GT(vm.written.size(), end_tag.size());
    EXPECT_EQ(vm.written.substr(vm.written.size() - end_tag.size()), end_tag);
    const std::string kept = vm.written.substr(0, vm.written.size() - end_tag.size());
    EXPECT_EQ(file.compare(0, kept.size(), kept), 0);  // a prefix of the file, byte for byte
    APP_INIT_DATA read;
    EXPECT_EQ(parse_text(vm.written, read), 0);
    EXPECT_STREQ(read.result_name, "vm_job_2026_12_25_batch17_000412_1");
    // The number in the message is the size of the shortened copy, not that of the file.
    EXPECT_NE(err.find("init_data.xml does not fit on the floppy: " + std::to_string(vm.written.size()) +
                       " bytes written, left out: "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("app_file ("), std::string::npos) << err;
}

}  // namespace
