/*
 * Checks the status file through which an application tells its graphics program about progress,
 * and the named shared memory between the two. Figures and flags are written to
 * graphics_status.xml and parsed back, then damaged, absent and uncreatable files are tried. The
 * tests rely on the fixture's globals: zelka_status supplies the flags that are written, and
 * aid.slot becomes part of the shared region's name.
 */
#include "api/graphics_status.h"

#include <sys/stat.h>

#include "lib/error_numbers.h"
#include "lib/util.h"
#include "runtime_fixture.h"

namespace {

using GraphicsStatus = RuntimeFixture;

TEST_F(GraphicsStatus, WriteThenReadGivesTheSameFigures) {
    zelka_status.suspended = 1;
    zelka_status.network_suspended = 1;
    // This field and working_set_size are not part of the written file, so they must come back as
    // 0 despite being set here.
    zelka_status.reread_init_data = 1;
    zelka_status.working_set_size = 5;
    double before = dtime();
    EXPECT_EQ(zelka_write_graphics_status(12.5, 30.25, 0.125), 0);
    std::string text = read("graphics_status.xml");
    // The update time differs on every run, so the exact comparison starts behind it; the head of
    // the file is checked separately below.
    EXPECT_EQ(text.substr(text.find("</updated_time>")),
              "</updated_time>\n"
              "    <cpu_time>12.500000</cpu_time>\n"
              "    <elapsed_time>30.250000</elapsed_time>\n"
              "    <fraction_done>0.125000</fraction_done>\n"
              "    <zelka_status>\n"
              "        <no_heartbeat>0</no_heartbeat>\n"
              "        <suspended>1</suspended>\n"
              "        <quit_request>0</quit_request>\n"
              "        <abort_request>0</abort_request>\n"
              "        <network_suspended>1</network_suspended>\n"
              "    </zelka_status>\n"
              "</graphics_status>\n");
    EXPECT_EQ(text.find("<graphics_status>\n    <updated_time>"), 0u);

    double updated, cpu, elapsed, fraction;
    ZELKA_STATUS status;
    // A leftover value that the file does not mention: reading 0 afterwards proves that the parser
    // clears the struct first.
    status.working_set_size = 9;
    EXPECT_EQ(zelka_parse_graphics_status(&updated, &cpu, &elapsed, &fraction, &status), 0);
    EXPECT_NEAR(updated, before, 5);
    // 12.5, 30.25 and 0.125 are exact in binary and fit in six decimals, so the round trip can be
    // compared without a tolerance.
    EXPECT_EQ(cpu, 12.5);
    EXPECT_EQ(elapsed, 30.25);
    EXPECT_EQ(fraction, 0.125);
    EXPECT_EQ(status.suspended, 1);
    EXPECT_EQ(status.network_suspended, 1);
    EXPECT_EQ(status.reread_init_data, 0);
    EXPECT_EQ(status.working_set_size, 0);
}

TEST_F(GraphicsStatus, BadFiles) {
    double updated = 7, cpu = 7, elapsed = 7, fraction = 7;
    ZELKA_STATUS status;
    // No file exists yet. A failed open leaves the outputs alone, hence the 7 below, while a file
    // that opens but does not parse has already reset them.
    EXPECT_EQ(zelka_parse_graphics_status(&updated, &cpu, &elapsed, &fraction, &status), ERR_FOPEN);
    EXPECT_EQ(updated, 7);
    struct Case {
        const char* text;
        double cpu;
    };
    // A wrong root element yields 0 because its content is not read. With only the end tag
    // missing, the 3 parsed before the failure stays in cpu, so an error return does not mean
    // untouched outputs.
    const Case cases[] = {
        {"<other>\n<cpu_time>3</cpu_time>\n</other>\n", 0},
        {"<graphics_status>\n<cpu_time>3</cpu_time>\n", 3},
        {"<graphics_status>\n<zelka_status>\n<suspended>1</suspended>\n", 0},
    };
    for (const Case& c : cases) {
        write("graphics_status.xml", c.text);
        EXPECT_EQ(zelka_parse_graphics_status(&updated, &cpu, &elapsed, &fraction, &status),
                  ERR_XML_SYNTAX) << c.text;
        EXPECT_EQ(cpu, c.cpu);
        EXPECT_EQ(updated, 0);
    }
}

TEST_F(GraphicsStatus, UncreatableFileIsAnError) {
    // A directory of that name makes opening the file for writing fail.
    ASSERT_EQ(mkdir("graphics_status.xml", 0700), 0);
    EXPECT_EQ(zelka_write_graphics_status(1, 2, 3), ERR_FOPEN);
}

TEST_F(GraphicsStatus, SharedRegionsAreNamedAfterTheSlot) {
    char name[64];
    get_shmem_name("gfx", name, sizeof(name));
    EXPECT_STREQ(name, "zelka_gfx_0");
    aid.slot = 7;
    get_shmem_name("gfx", name, sizeof(name));
    EXPECT_STREQ(name, "zelka_gfx_7");

    // A size of zero creates no region, so the lookup that follows finds nothing either.
    EXPECT_EQ(zelka_graphics_make_shmem("gfx", 0), nullptr);
    EXPECT_EQ(zelka_graphics_get_shmem("gfx"), nullptr);
    char* p = static_cast<char*>(zelka_graphics_make_shmem("gfx", 4096));
    ASSERT_NE(p, nullptr);
    strcpy(p, "frame");
    // A second mapping of the same file: text written through p must be visible through q.
    char* q = static_cast<char*>(zelka_graphics_get_shmem("gfx"));
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q, "frame");
    struct stat sb;
    ASSERT_EQ(stat("zelka_gfx_7", &sb), 0);
    // The mask strips the file type bits and keeps the permissions: read and write for owner and
    // group, nothing for others.
    EXPECT_EQ(sb.st_mode & 0777, 0660u);
    EXPECT_EQ(sb.st_size, 4096);
}

}  // namespace
