/*
 * Drives the VM controller's log functions against log files that the tests write into a slot
 * directory. A test puts text at the hypervisor's log paths, calls a reader, the guest-line relay,
 * the change detector or the failure report, and compares what came back, what was captured and
 * what was copied into the slot. The relay and the change detector remember how far they have
 * read, so the order of writes and looks within a test is part of what it checks. The failure
 * detectors work on a tail held in memory and are fed directly, without a file.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/error_numbers.h"
#include "tests/tovrel/engine/vbox/controller_fixture.h"

namespace {

using namespace tovrel_test;

// Lays out the two directories the log readers look in: the VM's folder with its Logs subfolder,
// and a stand-alone home for the hypervisor service. They start without logs, so a test decides
// which sources exist.
class Logs : public ControllerTest {
public:
    void SetUp() override {
        // The base fixture is set up first; the directories below are made relative to the working
        // directory, which has to be the slot by then.
        ControllerTest::SetUp();
        mkdir("zelka_test", 0755);
        mkdir("zelka_test/Logs", 0755);
        mkdir("vbox_home", 0755);
        // This has to name the same vbox_home that was just made: the service log is looked for
        // here, while the VM and start-up logs come from zelka_test/Logs.
        vm.vbox_user_home = slot.path + "/vbox_home";
    }
};

// The tail is the last part of the log by bytes, so its first line is usually cut. The reader
// drops that piece, but may not drop anything when the whole log fits the limit.
TEST_F(Logs, TailStartsAtALineOnlyWhenItMayBeginInsideOne) {
    std::string big;
    // The log grows far past the 8192-byte tail, and the number in each line makes the lines
    // differ, so a tail taken from a wrong offset cannot match by chance.
    for (int i = 0; big.size() < 100000; i++) big += "00:00:" + std::to_string(i) + ".000000 line " + std::to_string(i) + "\n";
    put("zelka_test/Logs/VBox.log", big);
    std::string log = "untouched";
    EXPECT_EQ(vm.get_vm_log(log, true, 8192), 0);
    // The expected text is worked out independently: take the last 8192 bytes, then skip through
    // the first newline. The result is therefore somewhat shorter than 8192 bytes and starts at a
    // line.
    std::string last = big.substr(big.size() - 8192);
    EXPECT_EQ(log, last.substr(last.find('\n') + 1));
    // The slot's copy is the entire log, over 100000 bytes, even though the caller asked for a
    // tail.
    EXPECT_EQ(slurp("VBox.log"), big);

    // 500 bytes fit within 8192, so the text starts at the beginning of the file and its first
    // line is complete. Skipping to the first newline here would lose a good line. The cut end of
    // the last line is kept as it is.
    put("zelka_test/Logs/VBox.log", big.substr(0, 500));
    EXPECT_EQ(vm.get_vm_log(log, true, 8192), 0);
    EXPECT_EQ(log, big.substr(0, 500));
    // With the tail switched off the limit of 10 has no effect, and the 500 bytes come back in
    // full.
    EXPECT_EQ(vm.get_vm_log(log, false, 10), 0);
    EXPECT_EQ(log, big.substr(0, 500));
}

TEST_F(Logs, ReadersCopyTheSourceAndLeaveTheTextWhenThereIsNone) {
    // A marker value that no log contains: if a reader cleared or assigned the text when its
    // source is missing, the comparisons below would notice.
    std::string log = "untouched";
    EXPECT_EQ(vm.get_system_log(log, true, 8192), 0);
    EXPECT_EQ(vm.get_startup_log(log, true, 8192), 0);
    EXPECT_EQ(log, "untouched");
    // A missing trace is reported as an error, whereas a missing service or start-up log gives 0.
    // In both cases the caller's text stays as it was.
    EXPECT_EQ(vm.get_trace_log(log, true, 8192), ERR_NOT_FOUND);
    EXPECT_EQ(log, "untouched");

    put("vbox_home/VBoxSVC.log", "service log\n");
    put("zelka_test/Logs/VBoxStartup.log", "startup log\n");
    put("vbox_trace.txt", "trace\n");
    EXPECT_EQ(vm.get_system_log(log, true, 8192), 0);
    EXPECT_EQ(log, "service log\n");
    // The copy lands in the slot itself under the source's base name, not under the path it came
    // from.
    EXPECT_EQ(slurp("VBoxSVC.log"), "service log\n");
    EXPECT_EQ(vm.get_startup_log(log, true, 8192), 0);
    EXPECT_EQ(log, "startup log\n");
    EXPECT_EQ(slurp("VBoxStartup.log"), "startup log\n");
    EXPECT_EQ(vm.get_trace_log(log, true, 8192), 0);
    EXPECT_EQ(log, "trace\n");
    // The copies stay when the VM's folder is gone.
    unlink("zelka_test/Logs/VBoxStartup.log");
    // The text still holds "trace\n" from the read before, so getting the start-up log back proves
    // that this call read the slot's copy.
    EXPECT_EQ(vm.get_startup_log(log, true, 8192), 0);
    EXPECT_EQ(log, "startup log\n");
}

// Fixes the exact wording and spacing of the report, with one-letter logs so that the headings and
// blank lines around them stand out.
TEST_F(Logs, FailureReportText) {
    put("vbox_home/VBoxSVC.log", "S\n");
    put("zelka_test/Logs/VBox.log", "V\n");
    put("zelka_test/Logs/VBoxStartup.log", "U\n");
    // Google Test allows one capture of a stream at a time, so each one is closed by
    // GetCapturedStderr before the next begins.
    testing::internal::CaptureStderr();
    vm.dump_hypervisor_logs(true);
    // The trace heading is printed although nothing follows it, while the other three sections
    // show their one line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\n    Hypervisor System Log:\n\nS\n\n    VM Execution Log:\n\nV\n\n    VM Startup Log:\n\nU\n\n"
              "    VM Trace Log:\n\n");
    testing::internal::CaptureStderr();
    // False leaves the log sections out, and as vm_pid does not name an ended process yet, the
    // report is empty.
    vm.dump_hypervisor_logs(false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // A real child is used so that there is a real wait status to collect. _exit ends it without
    // running the test program's own exit handlers.
    pid_t child = fork();
    if (child == 0) _exit(3);
    siginfo_t info;
    // Waits until the child has ended but, through WNOWAIT, leaves its status to be collected
    // again; the report needs it for the exit code line.
    waitid(P_PID, child, &info, WEXITED | WNOWAIT);
    vm.vm_pid = child;
    testing::internal::CaptureStderr();
    vm.dump_hypervisor_logs(false);
    // The number is the raw wait status, not the exit code: exit code 3 sits in the second byte,
    // so 3 * 256 = 768, or 0x300.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\n    VM Exit Code: 768 (0x300)\n\n");
}

TEST_F(Logs, FailureReportAfterCleanupHoldsTheLogsAsTheyWereBeforeIt) {
    // Removing the VM deletes its folder, logs included, as the tool does.
    VBM_RUNNER runner = tool.runner();
    // The fixture's function is kept before it is replaced, so the new one can pass each command
    // on to it. The lambda holds its own copy, because it is used through vm.runner.
    VBM_ATTEMPT recorded = runner.attempt;
    runner.attempt = [recorded](const VBOX_COMMAND& c, std::string& output, unsigned int timeout) {
        // The 12 characters are the length of "unregistervm". The folder goes before the command
        // is answered, so whatever runs after this command finds the original logs missing.
        if (c.text.compare(0, 12, "unregistervm") == 0) {
            EXPECT_EQ(system("rm -rf zelka_test"), 0);
        }
        return recorded(c, output, timeout);
    };
    vm.runner = runner;
    put("vbox_home/VBoxSVC.log", "S\n");
    put("zelka_test/Logs/VBox.log", "V\n");
    put("zelka_test/Logs/VBoxStartup.log", "U\n");
    // Collects what the clean-up logs, so that it does not mix with the report captured
    // afterwards; the collected lines are not checked.
    capture();
    vm.cleanup();
    captured();
    // Without this the test could pass for the wrong reason: if the folder were still there, the
    // report could have read the logs from it. The assertion stops the test in that case.
    ASSERT_FALSE(exists("zelka_test"));
    testing::internal::CaptureStderr();
    vm.dump_hypervisor_logs(true);
    std::string report = testing::internal::GetCapturedStderr();
    // The sections are searched for instead of comparing the whole report. Each search includes
    // its heading, so the text must stand under the right log and not merely somewhere.
    EXPECT_NE(report.find("    VM Execution Log:\n\nV\n"), std::string::npos) << report;
    EXPECT_NE(report.find("    VM Startup Log:\n\nU\n"), std::string::npos) << report;
}

TEST_F(Logs, GuestLinesAreRelayedOnceAndVerbatim) {
    // No log at the first look: this run's front end has yet to start.
    capture();
    // This first look finds no log, which marks whatever appears later as this run's own. A log
    // already present at the first look is treated differently, as the test with the three front
    // ends shows.
    vm.dump_vmguestlog_entries();
    EXPECT_TRUE(captured().empty());
    std::string text =
        "VirtualBox VM 7.0.14 r161095 linux.amd64 release log\n"
        "00:00:00.010000 Log opened 2026-12-24T10:00:00.000000000Z\n"
        "00:05:30.500000 VMMDev: Guest Log: first %s %d 100%\n"
        "00:05:31.000000 some other line\n"
        "Guest Log: no stamp\n";
    put("zelka_test/Logs/VBox.log", text);
    capture();
    vm.dump_vmguestlog_entries();
    // One of the five lines qualifies. The VMMDev prefix and the stamp are removed, and the line
    // without a stamp is passed over. The %s, %d and 100% come through unchanged, so guest text is
    // not used as a print format.
    EXPECT_EQ(captured(), (std::vector<std::string>{"Guest Log: first %s %d 100%"}));
    capture();
    // The log has not changed since the last look, so relaying the line again would be a
    // duplicate.
    vm.dump_vmguestlog_entries();
    EXPECT_TRUE(captured().empty());

    // The log keeps its old beginning and gains two lines, the last without a newline. That one is
    // held back, since the rest of it may still be on its way.
    put("zelka_test/Logs/VBox.log", text + "00:06:10.100000 VMMDev: Guest Log: second\n00:06:11.000000 Guest Log: partial");
    capture();
    vm.dump_vmguestlog_entries();
    EXPECT_EQ(captured(), (std::vector<std::string>{"Guest Log: second"}));
    // The remembered stamp is that of the last relayed line, 00:06:10.100000, split into its parts
    // with the fraction as the six digits read as a number. The unfinished line at 00:06:11 has
    // not moved it.
    EXPECT_EQ(vm.guest_log_hour, 0);
    EXPECT_EQ(vm.guest_log_minute, 6);
    EXPECT_EQ(vm.guest_log_second, 10);
    EXPECT_EQ(vm.guest_log_fraction, 100000);
}

// The relay reads what the log gained since its last look, however much:
// a guest line followed by a burst of the hypervisor's own lines is not
// lost behind them.
TEST_F(Logs, GuestLinesBeforeABurstOfOtherLinesAreRelayed) {
    std::string text = "00:00:00.010000 Log opened 2026-12-24T10:00:00.000000000Z\n";
    // An empty log is looked at first, so the later text counts as growth. The capture opened next
    // spans both looks and so also shows that the first one relays nothing.
    put("zelka_test/Logs/VBox.log", "");
    capture();
    vm.dump_vmguestlog_entries();
    text += "00:00:01.000000 VMMDev: Guest Log: before the burst\n";
    // At 52 bytes a line this is about 52000 bytes, far more than the 8192-byte tails other tests
    // ask for. A relay that read just such a tail would miss the guest line written before it.
    for (int i = 0; i < 1000; i++) text += "00:00:02.000000 PGM: a line of the hypervisor's own\n";
    text += "00:00:03.000000 VMMDev: Guest Log: after the burst\n";
    put("zelka_test/Logs/VBox.log", text);
    vm.dump_vmguestlog_entries();
    EXPECT_EQ(captured(), (std::vector<std::string>{"Guest Log: before the burst", "Guest Log: after the burst"}));
}

TEST_F(Logs, EachFrontEndsGuestLinesAreRelayedOnceFromItsOwnStart) {
    // Builds a front end's log in which just the opening stamp and the guest lines vary. The rest
    // of the header is the same for the three logs of this test.
    auto log_of = [](const char* opened, const std::string& lines) {
        return std::string("00:00:00.010000 VirtualBox VM 7.0.14 r161095 linux.amd64 release log\n") +
               "00:00:00.010000 Log opened " + opened + "\n" + lines;
    };
    // The log of an earlier run's front end: that run's wrapper relayed it.
    put("zelka_test/Logs/VBox.log", log_of("2026-12-24T10:00:00.000000000Z",
                                           "00:05:00.000000 VMMDev: Guest Log: earlier run\n"));
    capture();
    vm.dump_vmguestlog_entries();
    // Nothing is relayed, because this log was already there at the first look. The look is still
    // needed: it records which log is the old one.
    EXPECT_TRUE(captured().empty());
    // This run's front end logs from 00:00:00 again.
    std::string lines = "00:00:02.000000 VMMDev: Guest Log: early\n00:06:00.000000 VMMDev: Guest Log: late\n";
    // The early line's 00:00:02 lies before the 00:05:00 already seen in the old log. Comparing
    // stamps alone would drop it, so the new log has to be recognised and read from its start.
    put("zelka_test/Logs/VBox.log", log_of("2026-12-24T10:10:00.000000000Z", lines));
    capture();
    vm.dump_vmguestlog_entries();
    EXPECT_EQ(captured(), (std::vector<std::string>{"Guest Log: early", "Guest Log: late"}));
    // A restart within the run: the next front end's lines from its start too.
    put("zelka_test/Logs/VBox.log",
        log_of("2026-12-24T10:20:00.000000000Z", "00:00:01.000000 VMMDev: Guest Log: after restart\n"));
    capture();
    // Two looks share one capture, and the single expected line shows both that the new front end
    // was noticed and that its line is not repeated.
    vm.dump_vmguestlog_entries();
    vm.dump_vmguestlog_entries();
    EXPECT_EQ(captured(), (std::vector<std::string>{"Guest Log: after restart"}));
}

// Checks each marker in both directions: the detector it belongs to must answer yes, and the other
// five must answer no.
TEST_F(Logs, FailureDetectorsSearchTheLogTail) {
    const struct {
        const char* marker;
        int detector;  // index into the detector list below
    } cases[] = {
        {"VERR_VMX_MSR_LOCKED_OR_DISABLED", 0}, {"VERR_SVM_DISABLED", 0}, {"VERR_VMX_MSR_VMXON_DISABLED", 0},
        {"VERR_VMX_MSR_SMX_VMXON_DISABLED", 0}, {"VERR_VMX_MSR_VMX_DISABLED", 0},
        {"VERR_VMX_MSR_ALL_VMX_DISABLED", 0}, {"VERR_VMX_IN_VMX_ROOT_MODE", 1}, {"VERR_SVM_IN_USE", 1},
        {"VERR_VMX_NO_VMX", 2}, {"VERR_SVM_NO_SVM", 2},
        {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))", 3},
        {"Power up failed (vrc=VINF_SUCCESS, rc=NS_ERROR_FAILURE (0X80004005))", 3}, {"VERR_EM_NO_MEMORY", 4},
        {"VERR_NO_MEMORY", 4}, {"VERR_NO_LOW_MEMORY", 4}, {"EXIT_OUT_OF_MEMORY", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.marker);
        // The detectors search this field, so setting it is enough and no log file is needed.
        vm.vm_log_tail = std::string("00:00:01.000000 something: ") + c.marker + "\n";
        // The order of the calls must match the detector numbers in the table above. A new
        // detector has to be added to both arrays, to the table and to the loop limits.
        const bool found[] = {vm.is_logged_failure_vm_extensions_disabled(), vm.is_logged_failure_vm_extensions_in_use(),
                              vm.is_logged_failure_vm_extensions_not_supported(), vm.is_logged_failure_vm_powerup(),
                              vm.is_logged_failure_host_out_of_memory(),
                              vm.is_logged_failure_guest_job_out_of_memory()};
        for (int i = 0; i < 6; i++) EXPECT_EQ(found[i], i == c.detector) << i;
        // In a guest line only the guest's own report counts: guest services
        // write VERR_ codes there, and a hostile guest any marker.
        for (const char* prefix : {"VMMDev: Guest Log: ", "Guest Log: "}) {
            // The marker is placed in a guest line with ordinary hypervisor lines on both sides,
            // so leaving out guest lines must work in the middle of the text as well. Both
            // prefixes are tried, with and without VMMDev.
            vm.vm_log_tail = std::string("00:00:00.5 HM: fine\n00:00:01.000000 ") + prefix + c.marker +
                             "\n00:00:02.000000 PGM: fine\n";
            const bool in_guest_line[] = {
                vm.is_logged_failure_vm_extensions_disabled(), vm.is_logged_failure_vm_extensions_in_use(),
                vm.is_logged_failure_vm_extensions_not_supported(), vm.is_logged_failure_vm_powerup(),
                vm.is_logged_failure_host_out_of_memory(), vm.is_logged_failure_guest_job_out_of_memory()};
            // The one permitted hit is EXIT_OUT_OF_MEMORY with detector 5. VERR_NO_MEMORY, for
            // example, belongs to detector 4 and must find nothing when the guest writes it.
            for (int i = 0; i < 6; i++) EXPECT_EQ(in_guest_line[i], i == 5 && c.detector == 5) << prefix << i;
        }
    }
}

// Whoever reads the wrapper's log on a terminal sees the guest's control
// bytes as text: a CR cannot make a guest line look like one of tovrel's,
// nor an ESC reach the terminal.
TEST_F(Logs, GuestLinesReachTheLogWithoutControlBytes) {
    capture();
    // A look before the log exists, so that the lines put next belong to this run and are relayed.
    // Its own output is thrown away.
    vm.dump_vmguestlog_entries();
    captured();
    put("zelka_test/Logs/VBox.log",
        "00:00:00.010000 Log opened 2026-12-24T10:00:00.000000000Z\n"
        "00:05:30.500000 VMMDev: Guest Log: x\r2026-12-24 10:00:00 (1): VM Completion File Detected.\n"
        "00:05:31.500000 VMMDev: Guest Log: \x1b[2J\a\tcolumns\x7f\n");
    capture();
    vm.dump_vmguestlog_entries();
    // A carriage return becomes the two characters \r, while ESC, BEL and DEL become \x1b, \x07
    // and \x7f. The tab stays a tab, as it does no harm to the line.
    EXPECT_EQ(captured(), (std::vector<std::string>{
                              "Guest Log: x\\r2026-12-24 10:00:00 (1): VM Completion File Detected.",
                              "Guest Log: \\x1b[2J\\x07\tcolumns\\x7f"}));
    testing::internal::CaptureStderr();
    // The same log also reaches standard error through the failure report, which must replace the
    // control bytes too.
    vm.dump_hypervisor_logs(true);
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(report.find('\r'), std::string::npos);
    EXPECT_EQ(report.find('\x1b'), std::string::npos);
    EXPECT_NE(report.find("Guest Log: \\x1b[2J"), std::string::npos) << report;
}

// Each row changes the log once and looks twice. The first look must give the row's answer, the
// second must find nothing new.
TEST_F(Logs, NewLinesShowingAStateChangeOrAFailureAreSeenOnce) {
    // The text is what a row adds, not the whole log. Rows build on each other: the second half of
    // the split line, for instance, makes sense only directly after the first half.
    struct Case {
        const char* what;
        bool replace;  // the log is replaced (a new VM process), not extended
        std::string text;
        // The answer expected from the first look after the row's text was written.
        bool change;
    };
    // More than 200000 bytes without a marker. With a marker placed after it, the whole stretch
    // must be read to find it; on its own it must not count as a change.
    std::string filler;
    while (filler.size() < 200000) filler += "00:00:05.000000 PGM: filler line of a long-running VM\n";
    // Rows run in order on the same log.
    const Case cases[] = {
        {"a new log", true, "00:00:00.034366 Process ID: 8206\n", true},
        {"nothing new", false, "", false},
        {"an ordinary line", false, "00:00:01.000000 PGM: nothing to see\n", false},
        {"a state change", false, "00:00:02.000000 Console: Machine state changed to 'Paused'\n", true},
        {"half a line", false, "00:00:03.000000 Changing the VM state from 'RUNN", false},
        {"its other half", false, "ING' to 'SUSPENDED'\n", true},
        {"a guest writing the text", false, "00:00:04.000000 VMMDev: Guest Log: Console: Machine state changed to 'Running'\n",
         false},
        {"a guest writing a failure marker", false, "00:00:04.500000 VMMDev: Guest Log: VERR_NO_MEMORY\n", false},
        {"the guest out of memory", false, "00:00:05.000000 VMMDev: Guest Log: EXIT_OUT_OF_MEMORY\n", true},
        {"the host out of memory", false, "00:00:06.000000 PGM: Failed to allocate guest RAM (VERR_NO_MEMORY)\n", true},
        {"a guru meditation", false, "00:00:07.000000 Console: Machine state changed to 'GuruMeditation'\n", true},
        {"a long stretch ending in a marker", false, filler + "00:00:08.000000 VERR_SVM_IN_USE\n", true},
        {"a long stretch", false, filler, false},
        {"a rotated log", true, "00:00:00.010000 new log\n", true},
        {"a power-off on the new log", false, "00:00:01.618750 Console: Machine state changed to 'PoweredOff'\n", true},
    };
    // A missing log is no change, and this look also sets the starting point for the first row,
    // whose new log must then be noticed.
    EXPECT_FALSE(vm.vm_log_shows_change()) << "no log yet";
    std::string log;
    for (const Case& c : cases) {
        if (c.replace) {
            log = c.text;
            // Removing the file first makes the replacement a new file. Otherwise put would
            // rewrite the existing one, which is how the rows that extend the log work.
            unlink("zelka_test/Logs/VBox.log");
        } else {
            log += c.text;
        }
        put("zelka_test/Logs/VBox.log", log);
        EXPECT_EQ(vm.vm_log_shows_change(), c.change) << c.what;
        // Whatever the first look found has been used up, including a state change. The half line
        // gives false both times, yet is not forgotten, since the next row completes it and is
        // recognised.
        EXPECT_FALSE(vm.vm_log_shows_change()) << c.what << ", read a second time";
    }
    // After the last rotation the copy must hold the new log alone, with nothing left over from
    // the longer one before it.
    EXPECT_EQ(slurp("VBox.log"), log) << "the slot's copy is kept as by the readers";
}

// Without an open floppy channel both directions fail with 1. Setting the flag alone does not
// change that for a write.
TEST_F(Logs, FloppyWithoutChannel) {
    std::string data = "x";
    EXPECT_EQ(vm.write_floppy(data), 1);
    EXPECT_EQ(vm.read_floppy(data), 1);
    vm.enable_floppyio = true;
    EXPECT_EQ(vm.write_floppy(data), 1);
}

}  // namespace
