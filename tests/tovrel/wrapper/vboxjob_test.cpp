/*
 * Checks how the job description is turned into a VBOX_JOB: defaults, element forms, port ranges,
 * rejected values and the ways the file itself can be missing, cut short or redirected by a link.
 * Most tests hand XML to parse_job(), which writes it to the slot, runs the parse and returns its
 * code along with the log. The tests separate two outcomes: problems that are only logged, with a
 * return of 0, and errors that change the return code but still keep what was read. Tests that
 * need a missing or linked file call parse() directly.
 */
#include "tovrel/wrapper/vboxjob.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "lib/error_numbers.h"
#include "tests/tovrel/test_util.h"

namespace {

using namespace tovrel_test;

// Parses `xml` as the slot's vbox_job.xml; the log goes to `log`.
int parse_job(const std::string& xml, VBOX_JOB& job, std::string* log = nullptr) {
    // The slot must already exist, so callers make their TEST_SLOT before this. The job is not
    // reset here: a caller that wants defaults passes a new one.
    put("vbox_job.xml", xml);
    testing::internal::CaptureStderr();
    int rc = job.parse();
    // Fetched even when the caller wants no log, because this call is also what ends the capture
    // and gives standard error back. GoogleTest allows one such capture at a time.
    std::string captured = testing::internal::GetCapturedStderr();
    if (log) *log = captured;
    return rc;
}

// An XML declaration before the root is accepted, and an empty root is a valid job: the code is 0
// and nothing is logged.
TEST(VboxJob, EmptyDescriptionGivesTheDefaults) {
    TEST_SLOT slot;
    VBOX_JOB job;
    std::string log;
    EXPECT_EQ(parse_job("<?xml version=\"1.0\"?>\n<vbox_job>\n</vbox_job>\n", job, &log), 0);
    EXPECT_EQ(log, "");
    EXPECT_EQ(job.vm_disk_controller_type, "ide");
    EXPECT_EQ(job.vm_disk_controller_model, "PIIX4");
    EXPECT_EQ(job.minimum_checkpoint_interval, 600);
    EXPECT_EQ(job.job_duration, 0);
    EXPECT_EQ(job.memory_size_mb, 0);
    EXPECT_FALSE(job.enable_network);
    EXPECT_TRUE(job.port_forwards.empty());
}

// Covers both ways to set a flag, the empty element and the value 1. Repeated elements go two
// ways: the list fields collect them in file order, while completion_trigger_file keeps the last
// one, so "first" gives way to "done". Port forwards and the hypervisor choice have tests of their
// own.
TEST(VboxJob, EveryElementIsRead) {
    TEST_SLOT slot;
    VBOX_JOB job;
    std::string log;
    EXPECT_EQ(parse_job("<vbox_job>\n"
                        "<os_name>Linux26_64</os_name>\n"
                        "<vm_disk_controller_type>sata</vm_disk_controller_type>\n"
                        "<vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>\n"
                        "<memory_size_mb>2047.9</memory_size_mb>\n"
                        "<job_duration>3600</job_duration>\n"
                        "<minimum_checkpoint_interval>900</minimum_checkpoint_interval>\n"
                        "<fraction_done_filename>progress</fraction_done_filename>\n"
                        "<enable_mirk_dataformat/><enable_network/><network_bridged_mode>1</network_bridged_mode>\n"
                        "<enable_shared_directory/><enable_scratch_directory/><enable_floppyio/>\n"
                        "<enable_cache_disk/><enable_isocontextualization/><enable_remotedesktop/>\n"
                        "<enable_gbac/><enable_graphics_support/><enable_vm_savestate_usage/>\n"
                        "<disable_automatic_checkpoints/>\n"
                        "<pf_guest_port>80</pf_guest_port><pf_host_port>8080</pf_host_port>\n"
                        "<copy_to_shared>a.txt</copy_to_shared><copy_to_shared>b.txt</copy_to_shared>\n"
                        "<trickle_trigger_file>t1</trickle_trigger_file><trickle_trigger_file>t2</trickle_trigger_file>\n"
                        "<completion_trigger_file>first</completion_trigger_file>\n"
                        "<completion_trigger_file>done</completion_trigger_file>\n"
                        "<temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n"
                        "<intermediate_upload_file>up1</intermediate_upload_file>\n"
                        "</vbox_job>\n",
                        job, &log),
              0);
    EXPECT_EQ(log, "");
    EXPECT_EQ(job.os_name, "Linux26_64");
    EXPECT_EQ(job.vm_disk_controller_type, "sata");
    EXPECT_EQ(job.vm_disk_controller_model, "IntelAHCI");
    EXPECT_DOUBLE_EQ(job.memory_size_mb, 2047.9);
    EXPECT_EQ(job.job_duration, 3600);
    EXPECT_EQ(job.minimum_checkpoint_interval, 900);
    EXPECT_EQ(job.fraction_done_filename, "progress");
    // A flag added to the job needs an entry both in the XML above and in this list; the loop sees
    // nothing that is not named here.
    for (bool flag : {job.enable_mirk_dataformat, job.enable_network, job.network_bridged_mode,
                      job.enable_shared_directory, job.enable_scratch_directory, job.enable_floppyio,
                      job.enable_cache_disk, job.enable_isocontextualization, job.enable_remotedesktop,
                      job.enable_gbac, job.enable_graphics_support, job.enable_vm_savestate_usage,
                      job.disable_automatic_checkpoints}) {
        EXPECT_TRUE(flag);
    }
    EXPECT_EQ(job.pf_guest_port, 80);
    EXPECT_EQ(job.pf_host_port, 8080);
    EXPECT_EQ(job.copy_to_shared, (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(job.trickle_trigger_files, (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(job.completion_trigger_file, "done");
    EXPECT_EQ(job.temporary_exit_trigger_file, "later");
    ASSERT_EQ(job.intermediate_uploads.size(), 1u);
    EXPECT_EQ(job.intermediate_uploads[0].file, "up1");
    // Both marks start out false, since the description supplies just the file name.
    EXPECT_FALSE(job.intermediate_uploads[0].reported);
    EXPECT_FALSE(job.intermediate_uploads[0].ignore);
}

TEST(VboxJob, BooleanZeroStaysFalse) {
    TEST_SLOT slot;
    VBOX_JOB job;
    // A flag's content is read as a number: 0 is false and anything else tried here, such as 2, is
    // true.
    EXPECT_EQ(parse_job("<vbox_job><enable_network>0</enable_network><enable_floppyio>2</enable_floppyio></vbox_job>", job), 0);
    EXPECT_FALSE(job.enable_network);
    EXPECT_TRUE(job.enable_floppyio);
}

TEST(VboxJob, PortForwardRanges) {
    TEST_SLOT slot;
    VBOX_JOB job;
    std::string log;
    // The three forwards ask for 3, an unstated number and -1 ports. The first expands to three
    // entries, the second gives one and the negative count gives none, so four remain.
    EXPECT_EQ(parse_job("<vbox_job>"
                        "<port_forward><host_port>8000</host_port><guest_port>80</guest_port><nports>3</nports></port_forward>"
                        "<port_forward><host_port>22</host_port><guest_port>2222</guest_port><is_remote/></port_forward>"
                        "<port_forward><host_port>9000</host_port><guest_port>90</guest_port><nports>-1</nports></port_forward>"
                        "</vbox_job>",
                        job, &log),
              0);
    EXPECT_EQ(log, "");
    // An ASSERT rather than an EXPECT, since the indexing below would run past the end of a
    // shorter vector.
    ASSERT_EQ(job.port_forwards.size(), 4u);
    // A range becomes single forwards with both ports moving together: 8000 to 80, 8001 to 81 and
    // 8002 to 82. Their nports is 0, so the count is not carried into the expanded entries.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(job.port_forwards[i].host_port, 8000 + i);
        EXPECT_EQ(job.port_forwards[i].guest_port, 80 + i);
        EXPECT_EQ(job.port_forwards[i].nports, 0);
        EXPECT_FALSE(job.port_forwards[i].is_remote);
    }
    EXPECT_EQ(job.port_forwards[3].host_port, 22);
    EXPECT_TRUE(job.port_forwards[3].is_remote);
}

TEST(VboxJob, PortForwardBeyondTheLastPortIsDropped) {
    TEST_SLOT slot;
    VBOX_JOB job;
    std::string log;
    // Each of the first three breaks a limit in its own way. Counting 300000000 ports up from 1
    // passes 65535, adding 1 to 2147483647 would overflow an int, and -5 is below the port range.
    // The fourth sits exactly on the edge: 65534 and 2 ports end at 65535, so it must survive
    // whole.
    EXPECT_EQ(parse_job("<vbox_job>"
                        "<port_forward><host_port>1</host_port><guest_port>80</guest_port><nports>300000000</nports></port_forward>"
                        "<port_forward><host_port>2147483647</host_port><guest_port>80</guest_port><nports>2</nports></port_forward>"
                        "<port_forward><host_port>65535</host_port><guest_port>-5</guest_port></port_forward>"
                        "<port_forward><host_port>65534</host_port><guest_port>1</guest_port><nports>2</nports></port_forward>"
                        "</vbox_job>",
                        job, &log),
              0);
    // The whole range is dropped with one message that gives its start and its count; it is not
    // trimmed to the ports that would fit.
    EXPECT_NE(log.find("): VBOX_JOB::parse(): port forward out of range ignored (host port 1, guest port 80, "
                       "300000000 ports)\n"),
              std::string::npos)
        << log;
    ASSERT_EQ(job.port_forwards.size(), 2u);
    EXPECT_EQ(job.port_forwards[0].host_port, 65534);
    EXPECT_EQ(job.port_forwards[1].host_port, 65535);
    EXPECT_EQ(job.port_forwards[1].guest_port, 2);
}

TEST(VboxJob, PortForwardWithoutGuestPortIsLoggedAndStillUsed) {
    TEST_SLOT slot;
    VBOX_JOB job;
    std::string log;
    // A missing guest port is a warning, not a rejection: the entry stays with guest port 0, and
    // the range check lets that 0 through.
    EXPECT_EQ(parse_job("<vbox_job><port_forward><host_port>8000</host_port></port_forward></vbox_job>", job, &log), 0);
    EXPECT_NE(log.find("): VBOX_PORT_FORWARD::parse(): unspecified guest port\n"), std::string::npos) << log;
    ASSERT_EQ(job.port_forwards.size(), 1u);
    EXPECT_EQ(job.port_forwards[0].guest_port, 0);
}

// A duration that is no number of seconds would end the task at once (or
// never): the job has no fixed duration instead, and the log says so.
TEST(VboxJob, DurationThatIsNoSecondsMeansNoFixedDuration) {
    TEST_SLOT slot;
    struct Case { const char* value; double duration; bool logged; };
    const Case cases[] = {
        {"nan", 0, true}, {"inf", 0, true}, {"-10", 0, true}, {"3600", 3600, false},
    };
    // Each case gets a new job, so a duration left by the case before it cannot pass for the
    // result of this one.
    for (const Case& c : cases) {
        VBOX_JOB job;
        std::string log;
        parse_job(std::string("<vbox_job><job_duration>") + c.value + "</job_duration></vbox_job>", job, &log);
        EXPECT_EQ(job.job_duration, c.duration) << c.value;
        // Both the parser's prefix and the element name are required, so a message about something
        // else does not count. The log is what sets a rejected value apart from a plain absent
        // one, as both leave 0.
        bool logged = log.find("): VBOX_JOB::parse(): ") != std::string::npos &&
                      log.find("job_duration") != std::string::npos;
        EXPECT_EQ(logged, c.logged) << c.value << log;
    }
}

TEST(VboxJob, UnknownElementsAndStrayTextAreLoggedAndSkipped) {
    TEST_SLOT slot;
    VBOX_JOB job;
    std::string log;
    // os_name follows the unknown element, so reading it shows that the parser skipped past colour
    // and its content and carried on.
    EXPECT_EQ(parse_job("<vbox_job><colour>red</colour><os_name>Linux26</os_name></vbox_job>", job, &log), 0);
    EXPECT_NE(log.find("): VBOX_JOB::parse(): unexpected text colour\n"), std::string::npos) << log;
    EXPECT_EQ(job.os_name, "Linux26");
}

TEST(VboxJob, CutShortOrWrongRootIsASyntaxErrorKeepingWhatWasRead) {
    TEST_SLOT slot;
    VBOX_JOB job;
    // The root is left open here. Both elements were complete before the text ended, so their
    // values stay in the job although the parse reports an error.
    EXPECT_EQ(parse_job("<vbox_job><os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb>", job), ERR_XML_SYNTAX);
    EXPECT_EQ(job.os_name, "Linux26");
    EXPECT_EQ(job.memory_size_mb, 512);
    // A second job, because the first still holds "Linux26". Under a wrong root nothing inside is
    // read, so os_name stays empty.
    VBOX_JOB other;
    EXPECT_EQ(parse_job("<job><os_name>x</os_name></job>", other), ERR_XML_SYNTAX);
    EXPECT_EQ(other.os_name, "");
}

// The engine is the job's choice; a name the wrapper does not know is a
// job-file error that names the value, and the rest is still read.
TEST(VboxJob, HypervisorChoiceAndEmulationPermission) {
    TEST_SLOT slot;
    // A null logged means that the log must be empty; otherwise it is text that the log must
    // contain.
    struct Case { const char* elements; int rc; const char* hypervisor; bool emulation; const char* logged; };
    // Names match exactly, case included, so "QEMU" is as unknown as "kvm", and an empty element
    // is an error while an absent one is not. After an unknown name the field still holds the
    // default, virtualbox, so callers have to look at the return code to notice the error.
    const Case cases[] = {
        {"", 0, "virtualbox", false, nullptr},
        {"<hypervisor>qemu</hypervisor><qemu_allow_emulation/>", 0, "qemu", true, nullptr},
        {"<hypervisor>auto</hypervisor>", 0, "auto", false, nullptr},
        {"<hypervisor>virtualbox</hypervisor><qemu_allow_emulation>0</qemu_allow_emulation>", 0, "virtualbox",
         false, nullptr},
        {"<hypervisor>kvm</hypervisor>", ERR_XML_SYNTAX, "virtualbox", false,
         "): VBOX_JOB::parse(): unknown hypervisor 'kvm' (known: virtualbox, qemu, auto)\n"},
        {"<hypervisor>QEMU</hypervisor>", ERR_XML_SYNTAX, "virtualbox", false, "unknown hypervisor 'QEMU'"},
        {"<hypervisor></hypervisor>", ERR_XML_SYNTAX, "virtualbox", false, "unknown hypervisor ''"},
    };
    for (const Case& c : cases) {
        VBOX_JOB job;
        std::string log;
        // os_name is placed after the case's own elements, which proves that the parse goes on
        // past a bad hypervisor name.
        EXPECT_EQ(parse_job(std::string("<vbox_job>") + c.elements + "<os_name>Linux26</os_name></vbox_job>", job,
                            &log),
                  c.rc)
            << c.elements;
        EXPECT_EQ(job.hypervisor, c.hypervisor) << c.elements;
        EXPECT_EQ(job.qemu_allow_emulation, c.emulation) << c.elements;
        EXPECT_EQ(job.os_name, "Linux26") << c.elements;
        if (c.logged) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        } else {
            EXPECT_EQ(log, "") << c.elements;
        }
    }
}

TEST(VboxJob, MissingFileIsReported) {
    TEST_SLOT slot;
    VBOX_JOB job;
    // parse_job() is of no use here, as it would create the very file that has to be missing.
    testing::internal::CaptureStderr();
    EXPECT_EQ(job.parse(), ERR_FOPEN);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("): VBOX_JOB::parse(): can't open job file vbox_job.xml\n"), std::string::npos) << log;
}

TEST(VboxJob, LinkFileNamesTheRealDescription) {
    TEST_SLOT slot;
    put("real_job.xml", "<vbox_job><os_name>Linked</os_name></vbox_job>");
    // The link holds the absolute path of the real description, and parse() follows it by itself.
    put("vbox_job.xml", "<soft_link>" + slot.path + "/real_job.xml</soft_link>\n");
    VBOX_JOB job;
    EXPECT_EQ(job.parse(), 0);
    EXPECT_EQ(job.os_name, "Linked");
}

// A link file naming a FIFO (or a device) must not hang the start: only a
// regular file is read, at once.
TEST(VboxJob, LinkFileNamingAFifoIsNoDescription) {
    TEST_SLOT slot;
    ASSERT_EQ(mkfifo("job_pipe", 0600), 0);
    const std::string pipe = slot.path + "/job_pipe";
    put("vbox_job.xml", "<soft_link>" + pipe + "</soft_link>\n");
    // Opening a FIFO for reading normally blocks until a writer comes. The parse therefore runs in
    // a thread of its own, and the future lets this one wait with a limit instead of hanging along
    // with it.
    std::promise<int> result;
    std::future<int> parsed = result.get_future();
    std::thread reader([&] {
        VBOX_JOB job;
        testing::internal::CaptureStderr();
        int rc = job.parse();
        testing::internal::GetCapturedStderr();
        result.set_value(rc);
    });
    bool in_time = parsed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!in_time) {
        // Lets a reader stuck in its open go on, so that the test can end.
        int fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
    }
    // Joined on both paths, since destroying a joinable thread ends the program and the lambda
    // uses locals of this test by reference.
    reader.join();
    EXPECT_TRUE(in_time);
    EXPECT_EQ(parsed.get(), ERR_FOPEN);
}

}  // namespace
