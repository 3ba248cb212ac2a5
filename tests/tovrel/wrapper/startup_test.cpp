#include "tovrel/wrapper/startup.h"

#include "wrapper_fixture.h"

#include "api/runtime_state.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "tovrel/wrapper/trigger_files.h"

#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Strings = std::vector<std::string>;

class Startup : public WrapperTest {
protected:
    void SetUp() override {
        WrapperTest::SetUp();
        write_file("vbox_job.xml", "<vbox_job>\n<job_duration>100</job_duration>\n</vbox_job>\n");
    }
    bool start(int& status) {
        char arg0[] = "tovrel";
        char* argv[] = {arg0, nullptr};
        return tovrel_startup(st, vm, 1, argv, status);
    }
    TOVREL_STATE st;
};

// A bad option value ends the task with status 2 before the VM is touched.
TEST_F(Startup, ARefusedPollPeriodEndsWithStatusTwo) {
    char arg0[] = "tovrel", arg1[] = "--poll_period", arg2[] = "nan";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    int status = 0;
    EXPECT_FALSE(tovrel_startup(st, vm, 3, argv, status));
    EXPECT_EQ(status, 2);
    EXPECT_EQ(end().kind, "finish");
    EXPECT_EQ(end().value, 2);
    EXPECT_EQ(vm.take_calls(), (Strings{"initialize"}));
}

// A failed start ends the task for good or for later, classified by the
// result of run and the markers in the VM log.
TEST_F(Startup, FinalStartFailures) {
    struct Case {
        int run_result;
        const char* log_tail;
        int status;
        Strings calls;
    };
    const Case cases[] = {
        {static_cast<int>(0x800706BA), "", ERR_EXEC, {"initialize", "run", "cleanup"}},
        {ERR_EXEC, "VERR_VMX_MSR_LOCKED_OR_DISABLED", ERR_EXEC, {"initialize", "run", "cleanup"}},
        {ERR_EXEC, "VERR_VMX_NO_VMX", ERR_EXEC, {"initialize", "run", "cleanup"}},
        {ERR_FOPEN, "", ERR_FOPEN, {"initialize", "run", "cleanup", "dump_hypervisor_logs"}},
        // A hypervisor result whose low byte is 1, a guest's failure status.
        {static_cast<int>(0x80BB0001), "", static_cast<int>(0x80BB0001),
         {"initialize", "run", "cleanup", "dump_hypervisor_logs"}},
        {ERR_TIMEOUT, "", ERR_TIMEOUT, {"initialize", "run", "cleanup", "dump_hypervisor_logs"}},
    };
    for (const Case& c : cases) {
        vm.calls.clear();
        vm.run_result = c.run_result;
        vm.start_log = c.log_tail;
        int status = 1;
        EXPECT_FALSE(start(status)) << c.run_result;
        // The finish file keeps the code; the process ends with the one
        // status of a failed start, which no guest status can be.
        EXPECT_EQ(status, EXIT_START_FAILED);
        EXPECT_EQ(vm.take_calls(), c.calls) << c.run_result << " " << c.log_tail;
        EXPECT_EQ(end().kind, "finish");
        EXPECT_EQ(end().value, c.status);
        EXPECT_EQ(end().exit_status, EXIT_START_FAILED);
        EXPECT_TRUE(zelka_file_exists("vbox_checkpoint.xml"));
        EXPECT_FALSE(vm.vm_unmade);
    }
    // Refused before the VM was made: the clean-up knows there is none.
    vm.calls.clear();
    vm.run_result = ERR_FOPEN;
    vm.registered_result = ERR_NOT_FOUND;
    int status = 1;
    EXPECT_FALSE(start(status));
    EXPECT_EQ(vm.take_calls(), (Strings{"initialize", "run", "cleanup", "dump_hypervisor_logs"}));
    EXPECT_TRUE(vm.vm_unmade);
}

// The client's requests are acted on while the VM comes up, and after a
// start they cut short: an abort ends the task, a quit or a lost client
// powers the VM off and puts the task off.
TEST_F(Startup, ClientRequestsDuringTheStartAreHonoured) {
    struct Case {
        const char* name;
        std::atomic<int> ZELKA_STATUS::*request;
        int run_result;
        const char* kind;
        int value;
        Strings calls;
    };
    const Case cases[] = {
        {"abort in the online wait", &ZELKA_STATUS::abort_request, 0, "finish", 194,
         {"initialize", "run", "cleanup", "dump_hypervisor_logs"}},
        {"quit in the online wait", &ZELKA_STATUS::quit_request, 0, "temporary_exit", 86400,
         {"initialize", "run", "poweroff"}},
        {"client lost in the online wait", &ZELKA_STATUS::no_heartbeat, 0, "temporary_exit", 86400,
         {"initialize", "run", "poweroff"}},
        {"abort cutting the start short", &ZELKA_STATUS::abort_request, ERR_TIMEOUT, "finish", 194,
         {"initialize", "run", "cleanup", "dump_hypervisor_logs"}},
        {"quit cutting the start short", &ZELKA_STATUS::quit_request, ERR_TIMEOUT, "temporary_exit", 86400,
         {"initialize", "run", "poweroff"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vm.calls.clear();
        vm.run_result = c.run_result;
        recorded_end() = RECORDED_END();
        zelka_status.*c.request = 1;
        int status = 1;
        EXPECT_FALSE(start(status));
        EXPECT_EQ(vm.take_calls(), c.calls);
        EXPECT_EQ(end().kind, c.kind);
        EXPECT_EQ(end().value, c.value);
        zelka_status.clear();
    }
}

TEST_F(Startup, TemporaryStartFailureKeepsTheVm) {
    vm.run_result = ERR_RETRY_LATER;
    int status = 0;
    EXPECT_FALSE(start(status));
    EXPECT_EQ(vm.take_calls(), (Strings{"initialize", "run"}));
    EXPECT_EQ(end().kind, "temporary_exit");
    EXPECT_EQ(end().value, 86400);
    EXPECT_EQ(end().message, "VM environment needed to be cleaned up.");
}

// A VM of the task's name running for another slot is never touched, not
// even by an abort or at the final exit: the task waits for it a few runs
// in a row with a reason that says so, then ends for good. A run that finds
// none starts the count again.
TEST_F(Startup, VmOfAnotherSlotIsWaitedForAFewRunsThenEndsTheTask) {
    struct Case {
        const char* name;
        int run_result;
        bool abort;
        const char* kind;
        int value;
        const char* message;
    };
    const char* const waits = "A VM of the same name is running for another slot.";
    const Case cases[] = {
        {"first run", ERR_DUPLICATE_NAME, false, "temporary_exit", 86400, waits},
        {"second run", ERR_DUPLICATE_NAME, false, "temporary_exit", 86400, waits},
        {"third run", ERR_DUPLICATE_NAME, false, "finish", ERR_DUPLICATE_NAME, ""},
        {"after the final exit", ERR_DUPLICATE_NAME, false, "temporary_exit", 86400, waits},
        {"it stopped", ERR_RETRY_LATER, false, "temporary_exit", 86400, "VM environment needed to be cleaned up."},
        {"aborted meanwhile", ERR_DUPLICATE_NAME, true, "temporary_exit", 86400, waits},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vm.run_result = c.run_result;
        recorded_end() = RECORDED_END();
        zelka_status.abort_request = c.abort ? 1 : 0;
        int status = 0;
        EXPECT_FALSE(start(status));
        EXPECT_EQ(vm.take_calls(), (Strings{"initialize", "run"}));
        EXPECT_EQ(end().kind, c.kind);
        EXPECT_EQ(end().value, c.value);
        if (std::string(c.kind) == "finish") {
            EXPECT_EQ(end().exit_status, EXIT_START_FAILED);
        } else {
            EXPECT_EQ(end().message, c.message);
        }
        zelka_status.clear();
    }
}

// The job past its duration ends with 197 before any start, and takes along
// a VM that an earlier run left registered.
TEST_F(Startup, JobPastItsDurationEndsWithoutLeavingAVm) {
    write_file("vbox_checkpoint.xml", "<vbox_checkpoint>\n<elapsed_time>100.5</elapsed_time>\n</vbox_checkpoint>\n");
    struct Case { int registered; int check; Strings calls; };
    const Case cases[] = {
        {ERR_NOT_FOUND, 0, {"initialize"}},
        {0, 0, {"initialize", "poll", "cleanup"}},
        // Another slot's VM of the same name is that slot's.
        {0, ERR_DUPLICATE_NAME, {"initialize"}},
    };
    for (const Case& c : cases) {
        vm.registered_result = c.registered;
        vm.check_result = c.check;
        int status = 0;
        EXPECT_FALSE(start(status));
        EXPECT_EQ(status, 197);
        EXPECT_EQ(vm.take_calls(), c.calls);
        EXPECT_EQ(end().kind, "finish");
        EXPECT_EQ(end().value, 197);
    }
}

// A temporary exit at start-up that cannot be written never lets the
// start-up go on, and the process ends as after a quit (status 0, no end
// file), never with the low byte of the error that stopped it. An abort
// meanwhile ends the task with 194 at once, also when no VM was made yet.
TEST_F(Startup, UnwritableTemporaryExitStopsTheStartUp) {
    struct Case { const char* name; int initialize; const char* version; int run; Strings calls; Strings aborted; };
    const Case cases[] = {
        {"hypervisor not detected", ERR_EXEC, "", 0, {"initialize"}, {"initialize"}},
        {"incompatible version", 0, "4.3.0", 0, {"initialize"}, {"initialize"}},
        {"session locked", 0, "", static_cast<int>(0x80BB0007), {"initialize", "run"},
         {"initialize", "run", "cleanup", "dump_hypervisor_logs"}},
    };
    for (const Case& c : cases) {
        vm.initialize_result = c.initialize;
        vm.hypervisor_version = c.version;
        vm.run_result = c.run;
        temporary_exit_attempts() = TEMPORARY_EXIT_ATTEMPTS_RECORD();
        temporary_exit_attempts().unwritable = TEMPORARY_EXIT_ATTEMPTS;
        recorded_end() = RECORDED_END();
        int status = 1;
        EXPECT_FALSE(start(status)) << c.name;
        EXPECT_EQ(status, 0) << c.name;
        EXPECT_EQ(vm.take_calls(), c.calls) << c.name;
        EXPECT_EQ(end().kind, "") << c.name;
        EXPECT_EQ(end().exit_status, 0) << c.name;
        EXPECT_EQ(temporary_exit_attempts().attempts, TEMPORARY_EXIT_ATTEMPTS) << c.name;

        temporary_exit_attempts() = TEMPORARY_EXIT_ATTEMPTS_RECORD();
        temporary_exit_attempts().unwritable = TEMPORARY_EXIT_ATTEMPTS;
        recorded_end() = RECORDED_END();
        task_end.pause = [](double) { zelka_status.abort_request = 1; };
        EXPECT_FALSE(start(status)) << c.name;
        EXPECT_EQ(status, 194) << c.name;
        EXPECT_EQ(vm.take_calls(), c.aborted) << c.name;
        EXPECT_EQ(end().kind, "finish") << c.name;
        EXPECT_EQ(end().value, 194) << c.name;
        EXPECT_EQ(temporary_exit_attempts().attempts, 1) << c.name;
        zelka_status.clear();
        task_end.pause = [](double) { temporary_exit_attempts().pauses++; };
    }
}

// A quit that arrives while start-up is ending for another reason is not
// the exit's cause, and the log says the client asked for it; a quit the
// exit answers is logged once.
TEST_F(Startup, QuitDuringAnUnrelatedUnwritableExitIsLogged) {
    struct Case { const char* name; int initialize; int run; int quit_lines; };
    const Case cases[] = {
        {"hypervisor not detected", ERR_EXEC, 0, 1},
        {"quit answered by the start-up", 0, 0, 1},
    };
    for (const Case& c : cases) {
        vm.initialize_result = c.initialize;
        vm.run_result = c.run;
        temporary_exit_attempts() = TEMPORARY_EXIT_ATTEMPTS_RECORD();
        temporary_exit_attempts().unwritable = TEMPORARY_EXIT_ATTEMPTS;
        recorded_end() = RECORDED_END();
        zelka_status.quit_request = 1;
        int status = 1;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(start(status)) << c.name;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 0) << c.name;
        EXPECT_EQ(temporary_exit_attempts().attempts, 1) << c.name;
        size_t lines = 0;
        for (size_t at = log.find("Quit requested by the client."); at != std::string::npos;
             at = log.find("Quit requested by the client.", at + 1)) {
            lines++;
        }
        EXPECT_EQ(lines, static_cast<size_t>(c.quit_lines)) << c.name << "\n" << log;
        zelka_status.clear();
        vm.take_calls();
    }
}

// The guide's example dates the disk image back to the epoch for a known
// first-checkpoint offset: the offset it promises is the one start-up
// draws, whatever the time.
TEST_F(Startup, DiskImageDatedToTheEpochGivesTheGuidesOffset) {
    std::string guide = read_file(std::string(ZELKA_SOURCE_DIR) + "/docs/guide.md");
    size_t example = guide.find("touch -d @0 myapp/vm_image.vdi");
    ASSERT_NE(example, std::string::npos);
    std::string words = "first checkpoint ";
    size_t at = guide.find(words, example);
    ASSERT_NE(at, std::string::npos);
    int promised = atoi(guide.c_str() + at + words.size());
    write_file("vm_image.vdi", "");
    struct timespec times[2] = {{0, 0}, {0, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, "vm_image.vdi", times, 0), 0);
    vm.online = true;
    testing::internal::CaptureStderr();
    int status = 1;
    start(status);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("): Feature: Checkpoint interval offset (" + std::to_string(promised) + " seconds)\n"),
              std::string::npos)
        << log;
}

TEST_F(Startup, BankedCpuTimeRestoresTheSnapshot) {
    write_file("vbox_checkpoint.xml",
               "<vbox_checkpoint>\n<elapsed_time>100</elapsed_time>\n<cpu_time>12.5</cpu_time>\n"
               "<webapi_port>8080</webapi_port>\n</vbox_checkpoint>\n");
    vm.online = true;
    int status = 1;
    EXPECT_TRUE(start(status));
    EXPECT_EQ(status, 0);
    Strings calls = vm.take_calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[1], "run restore");
    EXPECT_EQ(st.elapsed_time, 100);
    EXPECT_EQ(st.starting_cpu_time, 12.5);
    EXPECT_EQ(vm.pf_host_port, 8080);
    EXPECT_EQ(end().kind, "");
}

// After start-up a guest file that is a link is not only ignored but logged.
TEST_F(Startup, RefusedGuestFilesAreLogged) {
    int status = 1;
    ASSERT_TRUE(start(status));
    ASSERT_EQ(symlink("../vbox_job.xml", "shared/startup_planted_link"), 0);
    vm.completion_trigger_file = "startup_planted_link";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(completion_file_exists(vm));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("): WARNING: ignoring guest file 'shared/startup_planted_link': it is a symbolic link.\n"),
              std::string::npos)
        << log;
}

// The shared directory gets each listed file once; what is already there
// under the name, a link included, stays as it is.
TEST_F(Startup, CopiesToTheSharedDirectory) {
    write_file("vbox_job.xml",
               "<vbox_job>\n<enable_shared_directory/>\n<copy_to_shared>fresh.txt</copy_to_shared>\n"
               "<copy_to_shared>kept.txt</copy_to_shared>\n<copy_to_shared>missing.txt</copy_to_shared>\n"
               "<copy_to_shared>planted.txt</copy_to_shared>\n</vbox_job>\n");
    write_file("fresh.txt", "fresh");
    write_file("kept.txt", "new");
    write_file("shared/kept.txt", "old");
    write_file("planted.txt", "job data");
    ASSERT_EQ(symlink("../outside.txt", "shared/planted.txt"), 0);
    testing::internal::CaptureStderr();
    int status = 1;
    EXPECT_TRUE(start(status));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file("shared/fresh.txt"), "fresh");
    EXPECT_NE(log.find("): Successfully copied 'fresh.txt' to the shared directory.\n"), std::string::npos) << log;
    EXPECT_EQ(read_file("shared/kept.txt"), "old");
    EXPECT_EQ(log.find("'kept.txt'"), std::string::npos) << log;
    EXPECT_NE(log.find("): Failed to copy 'missing.txt' to the shared directory.\n"), std::string::npos) << log;
    EXPECT_FALSE(zelka_file_or_symlink_exists("outside.txt"));
    EXPECT_EQ(log.find("'planted.txt'"), std::string::npos) << log;
}

// The CPU count and memory size from the command line or the client: a value
// that is no number is none given (the option's with a log line), a huge one
// stays a count for creation to cap or refuse, never a cast out of range.
TEST_F(Startup, CountsThatAreNoNumberOrHugeNeverReachTheVmAsGarbage) {
    const struct {
        std::vector<std::string> args;
        double ncpus;
        const char* cpus;
        double memory;     // what the VM gets (0: the job's, none here)
        const char* line;  // logged, or null
    } cases[] = {
        {{"--nthreads", "nan"}, 4, "4", 0, "Ignoring option '--nthreads': 'nan' is not a number."},
        {{"--nthreads", "inf"}, 0, "1", 0, "Ignoring option '--nthreads': 'inf' is not a number."},
        {{"--nthreads", "1e12"}, 4, "2147483647", 0, nullptr},
        {{"--nthreads", "-3"}, 4, "4", 0, nullptr},
        {{"--nthreads", "2.5"}, 0, "3", 0, nullptr},
        {{}, std::nan(""), "1", 0, nullptr},
        {{}, 1e300, "2147483647", 0, nullptr},
        {{"--memory_size_mb", "nan"}, 0, "1", 0, "Ignoring option '--memory_size_mb': 'nan' is not a number."},
        {{"--memory_size_mb", "1e12"}, 0, "1", 1e12, nullptr},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "tovrel");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        SCOPED_TRACE(args.size() > 1 ? args[1] + " " + args[2] : "ncpus");
        st = TOVREL_STATE();
        st.aid.ncpus = c.ncpus;
        vm.memory_size_mb = 0;
        int status = 1;
        testing::internal::CaptureStderr();
        tovrel_startup(st, vm, static_cast<int>(args.size()), argv.data(), status);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(vm.vm_cpu_count, c.cpus);
        EXPECT_EQ(vm.memory_size_mb, c.memory);
        if (c.line) {
            EXPECT_NE(log.find(std::string("): ") + c.line + "\n"), std::string::npos) << log;
        }
    }
}

TEST_F(Startup, UnreadableJobFileEndsWithItsCode) {
    write_file("vbox_job.xml", "<vbox_job>\n<os_name>x</os_name>\n");
    int status = 0;
    EXPECT_FALSE(start(status));
    EXPECT_EQ(status, ERR_XML_SYNTAX);
    EXPECT_EQ(end().kind, "finish");
    EXPECT_EQ(end().value, ERR_XML_SYNTAX);
}

}  // namespace
