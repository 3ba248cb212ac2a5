// tovrel_triage's reading of task logs: the real logs in tests/triage/samples
// (CAUSE.txt, and CAUSE.HOW.txt for other ways to it, made by
// tests/triage/make_samples.sh from runs of tovrel under the stand-ins),
// damaged and foreign input, and the rules that decide between the lines of
// one run.
#include "tovrel/triage/triage_html.h"
#include "tovrel/triage/triage_input.h"
#include "tovrel/triage/triage_log.h"
#include "tovrel/triage/triage_report.h"
#include "tovrel/triage/triage_rules.h"

#include "api/runtime_texts.h"
#include "lib/crash_texts.h"
#include "lib/error_numbers.h"
#include "tests/file_text.h"
#include "tests/temp_dir.h"
#include "tovrel/common/log_texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <random>
#include <string>
#include <vector>

namespace {

// Built from the source directory given at compile time, so the samples are found whatever the
// working directory is.
const std::string SAMPLES = std::string(ZELKA_SOURCE_DIR) + "/tests/triage/samples/";

// Reads the main sample of a cause, whose file is named after the cause alone. The files for other
// ways to the same cause are reached by name or through sample_files.
std::string sample(TRIAGE_CAUSE cause) {
    return read_text(SAMPLES + triage_cause_name(cause) + ".txt");
}

// Every sample's file name (without ".txt") and the cause its name gives.
struct SAMPLE_FILE {
    std::string name;
    // The part of the name before the first dot: "quit_by_client.saved_state" gives
    // "quit_by_client", and a name without a dot is the cause itself.
    std::string cause;
    std::string text;
};
std::vector<SAMPLE_FILE> sample_files() {
    std::vector<SAMPLE_FILE> files;
    DIR* d = opendir(SAMPLES.c_str());
    // A directory that cannot be opened gives an empty list. Callers that loop over the list would
    // then check nothing, so the first test below asserts how many there are.
    if (!d) return files;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // The length check comes first, since the subtraction after it would wrap around for
        // shorter names such as "." and "..".
        if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".txt") != 0) continue;
        name.resize(name.size() - 4);
        files.push_back({name, name.substr(0, name.find('.')), read_text(SAMPLES + name + ".txt")});
    }
    closedir(d);
    // readdir returns names in no fixed order; sorting makes failures appear in the same sequence
    // each time.
    std::sort(files.begin(), files.end(), [](const SAMPLE_FILE& a, const SAMPLE_FILE& b) { return a.name < b.name; });
    return files;
}

// A run that puts the task off without naming why comes only from releases
// that did not log the reasons: no run of this one makes it.
bool has_sample(TRIAGE_CAUSE cause) {
    return cause != CAUSE_RETRY_LATER;
}

// Lines as tovrel and the runtime stamp them.
std::string wrapper(const std::string& message, int pid = 4242) {
    // Runs in a file are told apart by the process id, among other things, so tests with several
    // runs pass different ids and the others share the default.
    return "2026-12-24 10:00:00 (" + std::to_string(pid) + "): " + message + "\n";
}
std::string runtime(const std::string& message, int pid = 4242) {
    // Unlike wrapper, this gives no date and adds no newline; the message has to bring its own
    // line end.
    return "10:00:00 (" + std::to_string(pid) + "): " + message;
}
std::string printed(const char* format, long value) {
    char buf[512];
    // Text longer than the buffer is cut to 511 characters, which is ample for the formats used
    // here.
    snprintf(buf, sizeof(buf), format, value);
    return buf;
}
// The line that begins a run. A second one starts another run even under the same process id,
// which the table of deciding lines relies on.
std::string banner(int pid = 4242) {
    char buf[128];
    snprintf(buf, sizeof(buf), LOG_STARTING, 7, 7, 26170);
    return wrapper(buf, pid);
}
// The runtime's last word on a task, carrying the status from which the finished and failed causes
// are told apart.
std::string finish_line(int status, int pid = 4242) {
    return runtime(printed(RUNTIME_FINISH_CALLED, status), pid);
}
// A failure report with `vm_log` as the VM's log tail (and the others given).
std::string report(const std::string& vm_log, const std::string& system_log = "00:00:00.000000 main     OS Product: Linux\n",
                   const std::string& startup_log = "") {
    char buf[8192];
    // The four texts go in as service log, VM log, start-up log and trace. The trace is a stamped
    // command record of its own, so even an otherwise empty report contains a line with a wrapper
    // stamp and an "Exit Code".
    snprintf(buf, sizeof(buf), REPORT_HYPERVISOR_LOGS, system_log.c_str(), vm_log.c_str(), startup_log.c_str(),
             wrapper("\nCommand: VBoxManage -q showvminfo\nExit Code: 0\nOutput:\n").c_str());
    return buf;
}
// The counterpart for formats with a text. A literal 0 would fit both versions equally well, which
// is why one caller writes 0L.
std::string printed(const char* format, const char* value) {
    char buf[512];
    snprintf(buf, sizeof(buf), format, value);
    return buf;
}
// tovrel's line of a temporary exit.
std::string temporary_exit_line(int delay, const char* reason) {
    char buf[512];
    snprintf(buf, sizeof(buf), LOG_TEMPORARY_EXIT, delay, reason);
    return buf;
}
// tovrel's line naming the host's system.
std::string host_line(const char* system, const char* release) {
    char buf[512];
    snprintf(buf, sizeof(buf), LOG_HOST_SYSTEM, system, release);
    return buf;
}
// The note tovrel writes after a failed start: a line break, then its lines.
std::string note(const char* text) {
    // The empty message yields a stamp and a line break, after which the note starts on a line of
    // its own. The rules depend on that break: a note placed directly after the banner is not
    // recognised.
    return wrapper("") + text;
}
// The signal's line and the crash report's first lines.
std::string crash(const char* signal = SIGNAL_TEXT_SIGSEGV) {
    // Starts with the signal's name, which a test can replace, and continues with the report's
    // header. The distribution named there must not be taken for the host's system.
    return std::string(signal) + "\n" + CRASH_EXECUTABLE_NAME + "tovrel\n" + CRASH_LIBRARY_VERSION + "7.7.0\n" +
           "Machine type x86_64 (64-bit executable)\n" + CRASH_SYSTEM_VERSION + "Debian GNU/Linux 12 (bookworm)\n";
}

TEST(TriageSamples, EveryCauseIsRecognisedOnARealLog) {
    for (int c = CAUSE_FINISHED; c < CAUSE_COUNT; c++) {
        TRIAGE_CAUSE cause = static_cast<TRIAGE_CAUSE>(c);
        // Asks for the main sample of each cause that can have one, so a cause added without a
        // sample fails here by name.
        if (has_sample(cause)) {
            EXPECT_FALSE(sample(cause).empty()) << "no sample for " << triage_cause_name(cause);
        }
    }
    std::vector<SAMPLE_FILE> files = sample_files();
    // Guards the loop below: with a missing or nearly empty directory it would pass without having
    // looked at much.
    ASSERT_GT(files.size(), static_cast<size_t>(CAUSE_COUNT) - 2);
    for (const SAMPLE_FILE& f : files) {
        TRIAGE_RESULT r = triage_log(f.text);
        EXPECT_EQ(triage_cause_name(r.cause), f.cause) << f.name;
        EXPECT_FALSE(r.evidence.empty()) << f.name;
        // The evidence has to be a verbatim piece of the log, so that a reader can search for it
        // in the file.
        EXPECT_NE(f.text.find(r.evidence), std::string::npos) << f.name;
        EXPECT_GE(r.runs, 1) << f.name;
    }
}

// Today's ends of a quit, each from a real run: the quit line decides,
// and the temporary exit after it is its consequence.
TEST(TriageSamples, QuitsEndWithTheirTemporaryExit) {
    for (const char* name : {"quit_by_client", "quit_by_client.saved_state", "quit_by_client.restart_start"}) {
        std::string text = read_text(SAMPLES + name + ".txt");
        // These two assertions keep the samples honest. If a sample lost either the quit line or
        // the temporary exit, the test would no longer show which of them decides.
        ASSERT_NE(text.find(LOG_QUIT_REQUESTED), std::string::npos) << name;
        ASSERT_NE(text.find("Temporary exit: restart in 86400 seconds. Reason: none given"), std::string::npos) << name;
        TRIAGE_RESULT r = triage_log(text);
        EXPECT_STREQ(triage_cause_name(r.cause), "quit_by_client") << name;
        EXPECT_NE(r.evidence.find(LOG_QUIT_REQUESTED), std::string::npos) << name;
    }
    // This sample holds the run before the restart as well as the one that was quit, so two runs
    // are counted.
    EXPECT_EQ(triage_log(read_text(SAMPLES + "quit_by_client.restart_start.txt")).runs, 2);
}

TEST(TriageSamples, StatusVersionAndRuns) {
    struct Case {
        TRIAGE_CAUSE cause;
        // Kept apart from the number, because 0 is a real status: a finished task has status 0,
        // whereas a crashed one has none at all.
        bool has_status;
        long status;
        const char* version;
        // Counts the runs in the file, not only the deciding one. The logs of a lost service and
        // of a VM left running each hold two.
        int runs;
    };
    const Case cases[] = {
        {CAUSE_FINISHED, true, 0, "7.0.14", 1},
        {CAUSE_GUEST_FAILED, true, 1, "7.0.14", 1},
        {CAUSE_ABORTED_BY_CLIENT, true, 194, "7.0.14", 1},
        {CAUSE_GUEST_OUT_OF_MEMORY, true, 205, "7.0.14", 1},
        {CAUSE_VTX_DISABLED, true, -148, "7.0.14", 1},
        {CAUSE_JOB_DESCRIPTION, true, -112, "7.0.14", 1},
        {CAUSE_HYPERVISOR_SERVICE_LOST, true, -148, "7.0.14", 2},
        {CAUSE_GUEST_TEMPORARY_EXIT, false, 0, "7.0.14", 1},
        {CAUSE_HYPERVISOR_INCOMPATIBLE, false, 0, "4.3.0", 1},
        {CAUSE_HYPERVISOR_NOT_READY, false, 0, "7.0.14", 1},
        {CAUSE_HYPERVISOR_MISSING, false, 0, "", 1},
        {CAUSE_VM_LEFT_RUNNING, false, 0, "7.0.14", 2},
        {CAUSE_CRASHED, false, 0, "7.0.14", 1},
    };
    for (const Case& c : cases) {
        TRIAGE_RESULT r = triage_log(sample(c.cause));
        const char* name = triage_cause_name(c.cause);
        EXPECT_EQ(r.has_status, c.has_status) << name;
        // The number is compared just where a status is expected; without one, the field has no
        // meaning to check.
        if (c.has_status) {
            EXPECT_EQ(r.status, c.status) << name;
        }
        // An empty version is the expected answer when no hypervisor was found, as nothing was
        // detected that could be named.
        EXPECT_EQ(r.hypervisor_version, c.version) << name;
        EXPECT_EQ(r.runs, c.runs) << name;
    }
}

// Runs under QEMU show QEMU's version, told apart from the other engine's.
TEST(TriageSamples, QemuRunsShowQemusVersion) {
    struct Case {
        const char* name;
        bool has_status;
        long status;
    };
    const Case cases[] = {
        {"finished.qemu", true, 0},           {"premature_shutdown.qemu", true, 194},
        {"host_out_of_memory.qemu", false, 0}, {"vtx_in_use.qemu", false, 0},
        {"vtx_disabled.qemu", true, -148},     {"vtx_missing.qemu", true, -148},
    };
    for (const Case& c : cases) {
        TRIAGE_RESULT r = triage_log(read_text(SAMPLES + c.name + ".txt"));
        // The program's name is part of the value, so QEMU 7.2.22 cannot be mistaken for a version
        // of the other engine, which is shown as a bare number.
        EXPECT_EQ(r.hypervisor_version, "QEMU 7.2.22") << c.name;
        EXPECT_EQ(r.has_status, c.has_status) << c.name;
        if (c.has_status) {
            EXPECT_EQ(r.status, c.status) << c.name;
        }
    }
    EXPECT_EQ(triage_log(read_text(SAMPLES + "hypervisor_missing.qemu.txt")).hypervisor_version, "");
    // A version that could not be determined is still an answer and keeps the engine's name. That
    // differs from the missing hypervisor above, which gives an empty text.
    std::string unknown = banner() + wrapper("Detected: QEMU (Version: Unknown)");
    EXPECT_EQ(triage_log(unknown).hypervisor_version, "QEMU Unknown");
    char tool[128];
    snprintf(tool, sizeof(tool), VERSION_DISPLAY, 7, 0, 14);
    // Both engines are named within one run, QEMU first, to show that a later detection replaces
    // an earlier one.
    std::string other = wrapper("Detected: QEMU (QEMU emulator version 7.2.22)") + wrapper(std::string("Detected: ") + tool);
    EXPECT_EQ(triage_log(banner() + other).hypervisor_version, "7.0.14") << "the later line holds";
}

// Every run names its host in one form, the hypervisor's logs the same.
TEST(TriageSamples, EveryLogNamesItsHostOneWay) {
    // This sample contains a failure report, so it names the host twice: in tovrel's own line and
    // in the header of the VM log. Its result is the reference for the other samples.
    TRIAGE_RESULT with_report = triage_log(sample(CAUSE_PREMATURE_SHUTDOWN));
    ASSERT_NE(with_report.host_os.find("Linux "), std::string::npos);
    for (const SAMPLE_FILE& f : sample_files()) {
        TRIAGE_RESULT r = triage_log(f.text);
        EXPECT_EQ(r.host_os, with_report.host_os) << f.name;
        // 19 characters is the length of a stamp such as 2026-12-24T10:00:00, so this also fails
        // when the stamp is empty.
        EXPECT_EQ(r.started.size(), 19u) << f.name;
        // With the year first and fixed widths, comparing the stamps as text gives the order in
        // time.
        EXPECT_LE(r.started, r.ended) << f.name;
    }
    std::string text = sample(CAUSE_PREMATURE_SHUTDOWN);
    size_t own = text.find("Detected: Host operating system");
    ASSERT_NE(own, std::string::npos);
    // Removes the message up to the line end but leaves its stamp and newline, so the rest of the
    // log keeps its structure and the VM log's header becomes the source.
    text.erase(own, text.find('\n', own) - own);
    EXPECT_EQ(triage_log(text).host_os, with_report.host_os) << "the VM log's header names it alike";
}

// A log that ends before the line that decides tells nothing: a file cut
// there, or inside that line, is unknown.
TEST(TriageSamples, CutBeforeTheDecidingLineIsUnknown) {
    for (const SAMPLE_FILE& f : sample_files()) {
        const std::string& text = f.text;
        std::string evidence = triage_log(text).evidence;
        // The last occurrence is taken, since the same text may also stand in an earlier run of
        // the file.
        size_t at = text.rfind(evidence);
        ASSERT_NE(at, std::string::npos) << f.name;
        // The runtime's lines before the banner of a run that never started
        // (the slot lock) are the whole run: cut before them, the run is gone.
        if (f.cause == "slot_locked") continue;
        // The clean-up of the earlier run's VM ends with a line of a stopped
        // VM, which as the last word of a run reads as the client's quit.
        if (f.cause == "vm_left_running") continue;
        // One cut lies directly before the deciding text and the other in its middle. The second
        // makes sure that half a line is not accepted as the whole.
        for (size_t cut : {at, at + evidence.size() / 2}) {
            TRIAGE_RESULT r = triage_log(text.substr(0, cut));
            EXPECT_STREQ(triage_cause_name(r.cause), "unknown") << f.name << " cut at " << cut;
        }
    }
}

TEST(TriageLog, ForeignInputIsUnknown) {
    // The fixed seed produces the same bytes on each run and platform, so a failure can be
    // repeated.
    std::mt19937 rng(16);
    std::string garbage(100000, '\0');
    for (char& c : garbage) c = static_cast<char>(rng());
    std::string lines;
    // Cuts the first 80000 bytes into 2000 lines of 40, giving the reader many short lines besides
    // the unbroken block.
    for (int i = 0; i < 2000; i++) lines += garbage.substr(i * 40, 40) + "\n";
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"binary garbage", garbage},
        {"garbage lines", lines},
        {"only line ends", std::string(1000, '\n')},
        {"a stamp without a message", "2026-12-24 10:00:00 (1"},
        {"another program's log", "INFO starting\nERROR: something failed\n"},
        // Each would take quadratic time if a text's every position were tried.
        {"a long line like the host's system", wrapper("Detected: Host operating system (" + std::string(300000, ' '))},
        {"a long line like a guest message", wrapper("VM Completion Message: " + std::string(300000, 'x'))},
    };
    for (const auto& c : cases) {
        TRIAGE_RESULT r = triage_log(c.text);
        EXPECT_EQ(r.cause, CAUSE_UNKNOWN) << c.name;
        // Garbage must not yield a status either, since 0 would read as a finished task.
        EXPECT_FALSE(r.has_status) << c.name;
    }
    // An empty file contains no run at all; the other inputs are not held to a count.
    EXPECT_EQ(triage_log("").runs, 0);
}

// Which line of a run decides, and which run of a file.
TEST(TriageLog, DecidingLines) {
    // Failure markers in the VM log count only if the run's latest start worked. VERR_SVM_DISABLED
    // after LOG_STARTED gives the disabled extensions, but after LOG_START_FAILED it may come from
    // an earlier VM and gives unknown. With a failed start first and a working one after it, the
    // marker counts again.
    const struct {
        const char* name;
        std::string log;
        TRIAGE_CAUSE cause;
        // A second process that merely failed to get the slot lock counts as a run, but the first
        // one's finish comes later and decides. A repeated banner with the same process id also
        // makes two.
        int runs;
    } cases[] = {
        {"the client was lost before the start failed", banner() + runtime(RUNTIME_NO_HEARTBEAT) +
             wrapper("") + NOTE_RETRY_LATER, CAUSE_CLIENT_LOST, 1},
        {"QEMU could not allocate the VM's memory at the start",
         banner() + note(NOTE_QEMU_HOST_OUT_OF_MEMORY) + "QEMU's messages:\ncannot set up guest memory\n",
         CAUSE_HOST_OUT_OF_MEMORY, 1},
        {"QEMU could not allocate memory while the VM ran",
         banner() + wrapper(printed(LOG_STARTED, 77)) + wrapper(LOG_QEMU_HOST_OUT_OF_MEMORY),
         CAUSE_HOST_OUT_OF_MEMORY, 1},
        {"the guest's completion with its own status", banner() + wrapper(LOG_COMPLETION_FILE) + finish_line(1),
         CAUSE_GUEST_FAILED, 1},
        {"the guest's completion with success", banner() + wrapper(LOG_COMPLETION_FILE) + finish_line(0),
         CAUSE_FINISHED, 1},
        {"a VM that ran and stopped, the VM log names the cause",
         banner() + wrapper(printed(LOG_STARTED, 77)) + report("00:00:01.000 VERR_SVM_DISABLED\n") +
             finish_line(-2135228409),
         CAUSE_VTX_DISABLED, 1},
        {"a start failure without a note: the VM log is an earlier run's",
         banner() + wrapper(LOG_START_FAILED) + report("00:00:01.000 VERR_SVM_DISABLED\n") + finish_line(-2135228409),
         CAUSE_UNKNOWN, 1},
        {"a start failure after the VM of an earlier start ran",
         banner() + wrapper(printed(LOG_STARTED, 77)) + wrapper(LOG_START_FAILED) +
             report("00:00:02.003004 PGM: Failed to allocate something (VERR_NO_MEMORY) retrying\n") +
             finish_line(-2147467259),
         CAUSE_UNKNOWN, 1},
        {"a failed start, then a start whose VM ran",
         banner() + wrapper(LOG_START_FAILED) + wrapper(printed(LOG_STARTED, 77)) +
             report("00:00:01.000 VERR_NO_MEMORY\n") + finish_line(-2147467259),
         CAUSE_HOST_OUT_OF_MEMORY, 1},
        {"a failed status with nothing else", banner() + finish_line(-108), CAUSE_UNKNOWN, 1},
        {"the status 194 alone", banner() + report("") + finish_line(194), CAUSE_ABORTED_BY_CLIENT, 1},
        {"a crash during the clean-up after a premature shutdown",
         banner() + wrapper(LOG_PREMATURE_SHUTDOWN) + SIGNAL_TEXT_SIGBUS + CRASH_EXITING, CAUSE_CRASHED, 1},
        {"the last run decides", banner(1) + wrapper(LOG_PREMATURE_SHUTDOWN, 1) + finish_line(194, 1) + banner(2) +
             wrapper(LOG_QUIT_REQUESTED, 2) + wrapper(LOG_POWERING_OFF, 2) + wrapper(LOG_STOPPED, 2) +
             wrapper(temporary_exit_line(86400, TEMPORARY_EXIT_NO_REASON), 2),
         CAUSE_QUIT_BY_CLIENT, 2},
        {"the last run decides, an earlier release's quit", banner(1) + wrapper(LOG_PREMATURE_SHUTDOWN, 1) +
             finish_line(194, 1) + banner(2) + wrapper(LOG_POWERING_OFF, 2) + wrapper(LOG_STOPPED, 2),
         CAUSE_QUIT_BY_CLIENT, 2},
        {"the last run decides, an earlier run quit", banner(1) + wrapper(LOG_QUIT_REQUESTED, 1) +
             wrapper(LOG_STOPPED, 1) + wrapper(temporary_exit_line(86400, TEMPORARY_EXIT_NO_REASON), 1) + banner(2) +
             wrapper(LOG_COMPLETION_FILE, 2) + finish_line(0, 2),
         CAUSE_FINISHED, 2},
        {"a stray second process gives up, the first finishes later",
         banner(1) + runtime(printed(RUNTIME_LOCK_WAITING, -154), 2) + runtime(printed(RUNTIME_LOCK_EXITING, -154), 2) +
             wrapper(LOG_VM_EXITED, 1) + finish_line(0, 1), CAUSE_FINISHED, 2},
        {"the same process id starts again", banner() + wrapper(LOG_NOT_ONLINE) + banner() + finish_line(0),
         CAUSE_FINISHED, 2},
        {"a stop that is not the last word", banner() + wrapper(LOG_STOPPED) + wrapper("Deregistering VM."),
         CAUSE_UNKNOWN, 1},
        {"line ends with carriage returns", banner() + wrapper(std::string(LOG_TEMPORARY_EXIT_FILE) + "\r"),
         CAUSE_GUEST_TEMPORARY_EXIT, 1},
    };
    for (const auto& c : cases) {
        TRIAGE_RESULT r = triage_log(c.log);
        // Names are compared instead of enum values, so a failure shows readable causes on both
        // sides.
        EXPECT_STREQ(triage_cause_name(r.cause), triage_cause_name(c.cause)) << c.name;
        EXPECT_EQ(r.runs, c.runs) << c.name;
    }
}

// What the guest and the hypervisor write never passes for tovrel's own
// texts: the relayed guest lines, the log tails of the failure report.
TEST(TriageLog, TextsOfTheGuestAndTheHypervisorDecideNothing) {
    // Each row holds a text that would decide the cause if tovrel or the runtime had written it,
    // but in a place where it has another origin or lacks its proper form. No other deciding line
    // is present, so the answer must be unknown.
    const struct {
        const char* name;
        std::string log;
    } cases[] = {
        {"a relayed guest line", banner() + wrapper(std::string("Guest Log: ") + LOG_PREMATURE_SHUTDOWN)},
        {"a guest line quoting the runtime", banner() + wrapper("Guest Log: " + finish_line(0))},
        {"the VM log in the report", banner() + report(std::string("00:00:02.000 ") + LOG_GUEST_OUT_OF_MEMORY +
                                                      "\n" + SIGNAL_TEXT_SIGSEGV + "    " + NOTE_SESSION_LOCK)},
        {"a note line without the break before it", banner() + NOTE_VM_EXTENSIONS_DISABLED},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(triage_log(c.log).cause, CAUSE_UNKNOWN) << c.name;
    }
}

// The texts that stand for several causes, told apart by what the run
// wrote before them: the retry-later note, the acceleration error, the note
// of a VM that was already running, and crashes around a failure report.
TEST(TriageLog, TextsOfSeveralCausesAreToldApart) {
    // The beginnings shared by the rows: a VM being created, one restored from a snapshot, and one
    // that was created and started. How far a run had come helps to read the same text afterwards.
    const std::string creating = banner() + wrapper("Create VM. (zelka_c549043438d511a7, slot#0)");
    const std::string restoring = banner() + wrapper("Restore from previously saved snapshot.");
    const std::string running = creating + wrapper(printed(LOG_STARTED, 77));
    // Two temporary exits that differ only in the reason given. Neither names the real cause,
    // which has to come from a line before them.
    const std::string quit_exit = temporary_exit_line(86400, TEMPORARY_EXIT_NO_REASON);
    const std::string cleanup_exit = temporary_exit_line(86400, "VM environment needed to be cleaned up.");
    // The report is cut off at its last "Exit Code", which is in the trace section, so its usual
    // end never arrives. A crash text after it must still be recognised as lying outside the logs.
    std::string report_cut = report("00:00:01.000 Console: Machine state changed to 'PoweredOff'\n");
    report_cut.erase(report_cut.rfind("Exit Code"));
    // The retry-later note shows the idea: after a quit line it means a quit, after a lost
    // heartbeat a lost client, after a registration timeout an unresponsive hypervisor, and with
    // no line explaining it just a retry. If two reasons come before it, the later holds: a
    // timeout followed by a quit is a quit. For the acceleration error, running inside a VM goes
    // before missing processor flags.
    const struct {
        const char* name;
        std::string log;
        TRIAGE_CAUSE cause;
    } cases[] = {
        {"quit during creation", creating + wrapper(LOG_QUIT_REQUESTED) + note(NOTE_RETRY_LATER), CAUSE_QUIT_BY_CLIENT},
        {"quit during a restart's start", restoring + wrapper(LOG_QUIT_REQUESTED) + note(NOTE_RETRY_LATER),
         CAUSE_QUIT_BY_CLIENT},
        {"quit during a restart's start, then its temporary exit",
         restoring + wrapper(LOG_QUIT_REQUESTED) + note(NOTE_RETRY_LATER) + wrapper(cleanup_exit), CAUSE_QUIT_BY_CLIENT},
        {"quit while the VM runs", running + wrapper(LOG_QUIT_REQUESTED) + wrapper(LOG_POWERING_OFF) +
             wrapper(LOG_STOPPED) + wrapper(quit_exit), CAUSE_QUIT_BY_CLIENT},
        {"quit with a saved state", running + wrapper(LOG_QUIT_REQUESTED) + wrapper(LOG_STOPPING) +
             wrapper(LOG_STOPPED) + wrapper(quit_exit), CAUSE_QUIT_BY_CLIENT},
        {"the client lost while the VM runs", running + wrapper(LOG_CLIENT_LOST) + wrapper(LOG_POWERING_OFF) +
             wrapper(LOG_STOPPED) + wrapper(quit_exit), CAUSE_CLIENT_LOST},
        {"a temporary exit without a known cause", creating + wrapper(temporary_exit_line(86400, "Please upgrade.")),
         CAUSE_RETRY_LATER},
        {"a VM of the same name from another slot runs",
         banner() + wrapper(printed(LOG_OTHER_SLOT_RUNNING, "/slots/1/zelka_c549043438d511a7.vbox")) +
             note(NOTE_RETRY_LATER) + wrapper(cleanup_exit),
         CAUSE_VM_IN_OTHER_SLOT},
        {"a VM of the same name from another slot is being made there",
         banner() + wrapper(printed(LOG_OTHER_SLOT_IN_USE, "/slots/1/zelka_c549043438d511a7.vbox")) +
             note(NOTE_RETRY_LATER) + wrapper(cleanup_exit),
         CAUSE_VM_IN_OTHER_SLOT},
        {"the service went away while the VM was made",
         creating + wrapper("Error in add storage controller (fixed disk) for VM: -2147023174") +
             "Command:\nVBoxManage -q storagectl\nOutput:\nVBoxManage: error: Code NS_ERROR_CALL_FAILED\n" +
             wrapper(LOG_SERVICE_LOST_CREATING) + note(NOTE_RETRY_LATER) + wrapper(cleanup_exit),
         CAUSE_HYPERVISOR_SERVICE_LOST},
        {"the retry-later note without a line telling why", creating + note(NOTE_RETRY_LATER) + wrapper(cleanup_exit),
         CAUSE_RETRY_LATER},
        {"the registration query timed out",
         banner() + wrapper(printed(LOG_REGISTRATION_TIMEOUT, 45)) + note(NOTE_RETRY_LATER),
         CAUSE_HYPERVISOR_UNRESPONSIVE},
        {"a timed-out query, then a quit before the start",
         banner() + wrapper(printed(LOG_REGISTRATION_TIMEOUT, 45)) + wrapper(LOG_QUIT_REQUESTED) +
             note(NOTE_RETRY_LATER),
         CAUSE_QUIT_BY_CLIENT},
        {"the client lost before the start", creating + runtime(RUNTIME_NO_HEARTBEAT) + note(NOTE_RETRY_LATER),
         CAUSE_CLIENT_LOST},
        {"a session lock", creating + note(NOTE_SESSION_LOCK), CAUSE_VM_UNMANAGEABLE},
        {"no VT-x/AMD-V on the processor",
         creating + wrapper(LOG_ACCELERATION_NOT_DETECTED) + wrapper(LOG_ACCELERATION_REQUIRED), CAUSE_VTX_MISSING},
        {"the host is a VM", creating + wrapper(LOG_ACCELERATION_UNDER_HYPERVISOR) + wrapper(LOG_ACCELERATION_REQUIRED),
         CAUSE_HOST_IS_VM},
        {"the host is a VM without the processor flags",
         creating + wrapper(LOG_ACCELERATION_NOT_DETECTED) + wrapper(LOG_ACCELERATION_UNDER_HYPERVISOR) +
             wrapper(LOG_ACCELERATION_REQUIRED),
         CAUSE_HOST_IS_VM},
        {"the client flagged an earlier failure",
         creating + wrapper(LOG_ACCELERATION_FAILED_BEFORE) + wrapper(LOG_ACCELERATION_REQUIRED),
         CAUSE_VTX_FAILED_EARLIER},
        {"a legacy client with one CPU",
         creating + wrapper(LOG_ACCELERATION_LEGACY_FALLBACK) + wrapper(LOG_ACCELERATION_UPGRADE_CLIENT) +
             wrapper(LOG_ACCELERATION_REQUIRED),
         CAUSE_CLIENT_TOO_OLD},
        {"the acceleration error without a reason", creating + wrapper(LOG_ACCELERATION_REQUIRED), CAUSE_VTX_MISSING},
        {"QEMU without KVM, and the job allows no emulation",
         banner() + wrapper(printed(LOG_QEMU_NO_ACCELERATION, "/dev/kvm: No such file or directory")),
         CAUSE_VTX_MISSING},
        {"a reason line without the error", creating + wrapper(LOG_ACCELERATION_UNDER_HYPERVISOR) +
             wrapper(LOG_ACCELERATION_DISABLING) + finish_line(0), CAUSE_FINISHED},
        {"a VM left running by an earlier run", creating + note(NOTE_ALREADY_RUNNING), CAUSE_VM_LEFT_RUNNING},
        {"a crash right after a failure report",
         banner() + wrapper(LOG_PREMATURE_SHUTDOWN) + report("00:00:01.000 VMMDev: Guest requested power off\n") +
             crash() + CRASH_EXITING,
         CAUSE_CRASHED},
        {"a crash while the report's trace was written", banner() + wrapper(LOG_PREMATURE_SHUTDOWN) + report_cut +
             crash(SIGNAL_TEXT_SIGBUS), CAUSE_CRASHED},
        {"a crash after a start failure's report",
         banner() + wrapper(LOG_START_FAILED) + report("00:00:01.000 VERR_SVM_DISABLED\n") + crash(),
         CAUSE_CRASHED},
    };
    for (const auto& c : cases) {
        TRIAGE_RESULT r = triage_log(c.log);
        EXPECT_STREQ(triage_cause_name(r.cause), triage_cause_name(c.cause)) << c.name;
        // The evidence must come from the row's own log word for word, including in the rows where
        // several lines together led to the cause.
        EXPECT_NE(c.log.find(r.evidence), std::string::npos) << c.name;
    }
}

// Failure markers count only in the VM log's own lines: not in what the
// guest wrote there, not in the service's or the start-up log.
TEST(TriageLog, MarkersOnlyInTheVmLogsHypervisorLines) {
    // The VM has to count as started, because markers are ignored after a failed start. Without
    // this line the rows that expect a marker to be found would give unknown.
    const std::string start = banner() + wrapper(printed(LOG_STARTED, 77));
    // A failed status that names no cause by itself, so the result of each row depends on whether
    // the marker was accepted.
    const std::string end = finish_line(-2135228409);
    const struct {
        const char* name;
        std::string log;
        // In the last row the guest's marker comes first and the hypervisor's second. The answer
        // follows the second, so a guest line is skipped without ending the search.
        TRIAGE_CAUSE cause;
    } cases[] = {
        {"the VM log's line", start + report("00:00:01.000 VERR_NO_MEMORY\n") + end, CAUSE_HOST_OUT_OF_MEMORY},
        {"a guest line", start + report("00:00:01.000 VMMDev: Guest Log: VERR_NO_MEMORY\n") + end, CAUSE_UNKNOWN},
        {"an older release's guest line", start + report("00:00:01.000 Guest Log: VERR_VMX_MSR_LOCKED_OR_DISABLED\n") +
             end, CAUSE_UNKNOWN},
        {"the service's log", start + report("", "00:00:00.100000 main     VERR_NO_MEMORY\n") + end, CAUSE_UNKNOWN},
        {"the start-up log", start + report("", "", "00:00:00.100000 VERR_SVM_DISABLED\n") + end, CAUSE_UNKNOWN},
        {"a guest line before the hypervisor's",
         start + report("00:00:01.000 VMMDev: Guest Log: VERR_NO_MEMORY\n00:00:02.000 VERR_SVM_DISABLED\n") + end,
         CAUSE_VTX_DISABLED},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(triage_cause_name(triage_log(c.log).cause), triage_cause_name(c.cause)) << c.name;
    }
}

// The host's system comes from tovrel's own line, else from the header
// lines of the hypervisor's logs, in one form ("SYSTEM RELEASE"); never
// from a guest line, nor from the crash report's distribution name.
TEST(TriageLog, HostSystem) {
    // Product and release stand on separate lines in the header and are joined with a space:
    // "Linux" and "6.1.0-13-amd64" become "Linux 6.1.0-13-amd64".
    const std::string vm_header = "00:00:00.000322 OS Product: Linux\n00:00:00.000324 OS Release: 6.1.0-13-amd64\n";
    // The guest naming its own system in the same wording. If it were accepted, a Linux host would
    // be listed as Windows 11.
    const std::string guest = "00:00:05.000000 VMMDev: Guest Log: OS Product: Windows 11\n";
    const struct {
        const char* name;
        std::string log;
        // The order of the sources can be read from the rows: tovrel's line wins over a differing
        // service log, then comes the VM log's header, then the service log's. report supplies a
        // service log naming Linux by default, so the rows that expect nothing from it pass an
        // empty one.
        const char* host_os;
    } cases[] = {
        {"tovrel's line", banner() + wrapper(host_line("Linux", "6.1.0-13-amd64")) +
             wrapper(LOG_PREMATURE_SHUTDOWN) + report(guest + vm_header, "00:00:00.000000 main     OS Product: Darwin\n"),
         "Linux 6.1.0-13-amd64"},
        {"the VM log's header", banner() + wrapper(LOG_PREMATURE_SHUTDOWN) + report(vm_header), "Linux 6.1.0-13-amd64"},
        {"the service log's header", banner() + wrapper(LOG_PREMATURE_SHUTDOWN) + report(""), "Linux"},
        {"a guest line only", banner() + wrapper(LOG_PREMATURE_SHUTDOWN) + report(guest, ""), ""},
        {"a guest line before the header", banner() + wrapper(LOG_PREMATURE_SHUTDOWN) + report(guest + vm_header, ""),
         "Linux 6.1.0-13-amd64"},
        {"a hypervisor line quoting the guest",
         banner() + wrapper(LOG_PREMATURE_SHUTDOWN) +
             report("00:00:10.000000 VMMDev: Guest Additions information report: Version 7.0.14 r1 'OS Product: Evil'\n",
                    ""),
         ""},
        {"a relayed guest line", banner() + wrapper("Guest Log: " + host_line("Evil", "1")),
         ""},
        {"the crash report", banner() + crash(), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(triage_log(c.log).host_os, c.host_os) << c.name;
    }
}

// What --json adds: the deciding run's version, stamps and the guest's
// message, and the last wrapper line for an unknown end.
TEST(TriageLog, RunDetails) {
    char version[128];
    snprintf(version, sizeof(version), VERSION_DISPLAY, 7, 0, 14);
    std::string detected = printed(LOG_DETECTED, version);
    // The version is detected in run 1 alone while run 2 decides, so the version must stay empty
    // and not be borrowed from the earlier run.
    TRIAGE_RESULT r = triage_log(banner(1) + wrapper(detected, 1) + wrapper(LOG_PREMATURE_SHUTDOWN, 1) + banner(2) +
                                 wrapper(LOG_COMPLETION_FILE, 2) + wrapper(printed(LOG_COMPLETION_MESSAGE, "Bad input"), 2) +
                                 "23:59:59 (2): x\n" + finish_line(3, 2));
    EXPECT_EQ(r.cause, CAUSE_GUEST_FAILED);
    EXPECT_EQ(r.hypervisor_version, "") << "an earlier run's version";
    EXPECT_EQ(r.message, "Bad input");
    EXPECT_EQ(r.started, "2026-12-24T10:00:00");
    // Runtime stamps carry no date, so the day has to be inferred. A line at 23:59:59 stands
    // between wrapper lines of 10:00:00 and a finish at 10:00:00, and the end must still be
    // 10:00:00 of that day, not of the next.
    EXPECT_EQ(r.ended, "2026-12-24T10:00:00") << "a runtime line's time before the wrapper's is the same day";

    // The last dated lines are two seconds before the end of the year, so the next stamp without a
    // date crosses day, month and year at once.
    std::string late = "2026-12-31 23:59:58 (7): " + std::string(LOG_TEMPORARY_EXIT_FILE) + "\n" +
                       "2026-12-31 23:59:58 (7): " + printed(LOG_TEMPORARY_EXIT_MESSAGE, "back in 10 min") + "\n";
    // 0L picks the number version of printed; a plain 0 could equally be a null pointer, and the
    // call would not compile. The stamp 00:00:03 after 23:59:58 is read as the following day.
    r = triage_log(banner(7) + wrapper(detected, 7) + late + "00:00:03 (7): " + printed(RUNTIME_FINISH_CALLED, 0L));
    EXPECT_EQ(r.cause, CAUSE_GUEST_TEMPORARY_EXIT);
    EXPECT_EQ(r.hypervisor_version, "7.0.14");
    EXPECT_EQ(r.message, "back in 10 min");
    EXPECT_EQ(r.ended, "2027-01-01T00:00:03") << "midnight passed";

    std::string last = wrapper("Setting CPU Count for VM. (1)");
    r = triage_log(banner() + last + "Some plain line\n" + finish_line(-108));
    // The evidence is given without its line end. It is the last wrapper line, although a plain
    // line and a runtime line come after it.
    last.pop_back();
    EXPECT_EQ(r.cause, CAUSE_UNKNOWN);
    EXPECT_EQ(r.evidence, last);
}

TEST(TriageLog, OnlyLogsWithAWrapperLineAreTaskLogs) {
    EXPECT_FALSE(triage_log("").task_log);
    // A line in the runtime's stamp format is not enough, since it may belong to any program that
    // logs a time and a number that way.
    EXPECT_FALSE(triage_log("INFO starting\nERROR: something failed\n10:00:00 (1): a line\n").task_log);
    EXPECT_TRUE(triage_log(banner()).task_log);
    // This run has no wrapper line at all. The lock message is accepted in its place, as it comes
    // from a process that gave up before the banner.
    EXPECT_TRUE(triage_log(runtime(printed(RUNTIME_LOCK_EXITING, -154))).task_log) << "a run that never got the slot";
}

// Every path below a directory that cannot be read is named with its
// reason, and the rest is still collected. Run in a child without root's
// rights, which ignore file modes.
TEST(TriageInput, EveryUnreadablePathIsNamed) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // The child gives up root's rights and must still be able to pass through this directory,
    // whatever mode it was created with.
    chmod(dir.path().c_str(), 0755);
    for (const char* d : {"listed", "closed", "open"}) mkdir(dir.file(d).c_str(), 0755);
    write_text(dir.file("listed/a.txt"), "x");
    write_text(dir.file("listed/b.txt"), "x");
    write_text(dir.file("open/ok.txt"), "x");
    chmod(dir.file("listed").c_str(), 0644);  // its names can be read, its files not reached
    // No rights at all: the directory itself is named as the failure, since its contents cannot
    // even be listed.
    chmod(dir.file("closed").c_str(), 0);
    // The child reports through a pipe, because a failed expectation inside it would not reach the
    // parent's test result.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        // The group is changed before the user; once the user id is given up, the right to change
        // the group is gone. Exit code 3 tells this failure apart from a short write, which gives
        // 4.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        std::vector<std::string> files;
        std::vector<TRIAGE_FAILURE> failed;
        // The path is passed with a trailing slash, while the expected paths come from dir.file,
        // so this also checks that joining the names does not double the slash.
        int rc = triage_collect(dir.path() + "/", files, failed);
        std::string out = std::to_string(rc) + "\n";
        for (const std::string& f : files) out += "file " + f + "\n";
        for (const TRIAGE_FAILURE& f : failed) out += "failed " + f.path + ": " + f.reason + "\n";
        ssize_t n = write(fds[1], out.data(), out.size());
        // _exit leaves the child without running destructors or test reporting, so it cannot
        // remove the temporary directory the parent still uses.
        _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 4);
    }
    // As long as the parent holds the write end open, read would never report the end of the data
    // and the loop below would not finish.
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // Waiting comes after reading. In the other order, a child with more output than the pipe
    // holds would block in write while the parent waits for it.
    waitpid(pid, &status, 0);
    // The modes are put back before the assertion, which may leave the test, so that the temporary
    // directory can be removed in either case.
    chmod(dir.file("listed").c_str(), 0755);
    chmod(dir.file("closed").c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The readable file is still collected although the call returns an error. The failures come
    // in path order, and the files in the listed directory are named one by one because their
    // names could be read.
    EXPECT_EQ(out, std::to_string(ERR_OPENDIR) + "\nfile " + dir.file("open/ok.txt") + "\nfailed " + dir.file("closed") +
                       ": Permission denied\nfailed " + dir.file("listed/a.txt") + ": Permission denied\nfailed " +
                       dir.file("listed/b.txt") + ": Permission denied\n");
}

// A gzip file cut short or damaged: named (ERR_BAD_FORMAT), and the text
// decoded before the fault is still there to classify.
TEST(TriageInput, DamagedCompressedFileKeepsItsReadablePart) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string log = sample(CAUSE_VTX_DISABLED);
    // Four copies of the log make the text long enough that a cut at three quarters still leaves a
    // useful part to decode.
    write_text(dir.file("log.txt"), log + log + log + log);
    // gzip replaces log.txt with log.txt.gz. With -n it stores no name or time, so the packed
    // bytes depend on the text alone.
    ASSERT_EQ(system(("gzip -n -9 '" + dir.file("log.txt") + "'").c_str()), 0);
    std::string packed = read_text(dir.file("log.txt.gz"));
    ASSERT_GT(packed.size(), 100u);
    std::string whole;
    // Starts as true so that the check below proves the read sets it to false, and does not just
    // leave it alone.
    bool trailing = true;
    ASSERT_EQ(triage_read(dir.file("log.txt.gz"), whole, &trailing), 0);
    EXPECT_EQ(whole, log + log + log + log);
    EXPECT_FALSE(trailing);
    // Data after the compressed part is named; zeros that pad it are not.
    const struct {
        const char* name;
        std::string tail;
        // Whether the bytes after the compressed part must be reported. A run of zeros is padding,
        // but one other byte after the zeros is enough to count.
        bool named;
    } tails[] = {
        {"text", "garbage\n", true},
        {"zeros", std::string(16, '\0'), false},
        {"zeros then text", std::string(4, '\0') + "x", true},
    };
    for (const auto& t : tails) {
        write_text(dir.file("tail.gz"), packed + t.tail);
        std::string text;
        // Trailing data is no error: the call returns 0 and the text is complete. Only the flag
        // tells the caller about it.
        EXPECT_EQ(triage_read(dir.file("tail.gz"), text, &trailing), 0) << t.name;
        EXPECT_EQ(text, whole) << t.name;
        EXPECT_EQ(trailing, t.named) << t.name;
    }
    // A gzip file ends with an 8-byte trailer holding the checksum and the length. The second row
    // replaces just those bytes, so the compressed data is intact and the fault shows up at the
    // very end.
    const struct {
        const char* name;
        std::string data;
    } cases[] = {
        {"cut", packed.substr(0, packed.size() * 3 / 4)},
        {"checksum damaged", packed.substr(0, packed.size() - 8) + std::string(8, '\x55')},
    };
    for (const auto& c : cases) {
        write_text(dir.file("bad.gz"), c.data);
        std::string text;
        EXPECT_EQ(triage_read(dir.file("bad.gz"), text), ERR_BAD_FORMAT) << c.name;
        // What was decoded must be an exact beginning of the original, with nothing invented after
        // the fault; the size check below keeps an empty text from passing.
        EXPECT_EQ(text, whole.substr(0, text.size())) << c.name;
        EXPECT_GT(text.size(), 1000u) << c.name;
    }
}

TEST(TriageRules, FormatMatches) {
    // The whole text has to match, not only its beginning, while a newline at the format's end may
    // be missing from it. In the last row %s cannot stop at the first " (", since b is no number,
    // so it takes "a (b)" and %d gets 12.
    const struct {
        const char* format;
        const char* text;
        bool matches;
        // The value taken from %d. The rows with %f and %x expect 0, so those are matched without
        // being stored as the number.
        long number;
    } cases[] = {
        {"called zelka_finish(%d)\n", "called zelka_finish(-148)", true, -148},
        {"called zelka_finish(%d)\n", "called zelka_finish()", false, 0},
        {"called zelka_finish(%d)\n", "called zelka_finish(1) and more", false, 0},
        {"Detected: %s", "Detected: anything (at all)", true, 0},
        {"Detected: %s", "Detected:", false, 0},
        {"(%f seconds)", "(600.000000 seconds)", true, 0},
        {"(0x%x)", "(0x80bb0007)", true, 0},
        {"%d%% done", "50% done", true, 50},
        {"%s (%d)", "a (b) (12)", true, 12},
    };
    for (const auto& c : cases) {
        long number = 0;
        EXPECT_EQ(format_matches(c.format, c.text, &number), c.matches) << c.format << " / " << c.text;
        // After a failed match the number is not checked, so callers should look at the result
        // first.
        if (c.matches) {
            EXPECT_EQ(number, c.number) << c.format << " / " << c.text;
        }
    }
}

TEST(TriageRules, EveryCauseHasANameAndAdvice) {
    for (int c = 0; c < CAUSE_COUNT; c++) {
        EXPECT_STRNE(triage_cause_name(static_cast<TRIAGE_CAUSE>(c)), "");
        EXPECT_STRNE(triage_cause_advice(static_cast<TRIAGE_CAUSE>(c)), "");
        // Comparing with the smaller values alone covers each pair once. The names have to differ,
        // because sample files and report lines identify a cause by nothing else.
        for (int d = 0; d < c; d++) {
            EXPECT_STRNE(triage_cause_name(static_cast<TRIAGE_CAUSE>(c)), triage_cause_name(static_cast<TRIAGE_CAUSE>(d)));
        }
    }
}

TEST(TriageReport, JsonLine) {
    TRIAGE_RESULT r;
    r.task_log = true;
    r.cause = CAUSE_PREMATURE_SHUTDOWN;
    r.has_status = true;
    r.status = -148;
    r.hypervisor_version = "7.0.14";
    r.host_os = "Linux 6.1.0";
    r.runs = 2;
    r.started = "2026-12-24T10:00:00";
    r.ended = "2026-12-24T10:05:00";
    r.message = "it\r said";
    r.evidence = "say \"x\"\\\t\x01 \xc3\xa9 \xff\xfe end";
    EXPECT_EQ(triage_json_line("dir/stderr.txt", r),
              "{\"file\": \"dir/stderr.txt\", \"cause\": \"premature_shutdown\", \"status\": -148, "
              "\"hypervisor_version\": \"7.0.14\", \"host_os\": \"Linux 6.1.0\", \"runs\": 2, "
              "\"started\": \"2026-12-24T10:00:00\", \"ended\": \"2026-12-24T10:05:00\", \"message\": \"it\\u000d said\", "
              "\"evidence\": \"say \\\"x\\\"\\\\\\t\\u0001 \xc3\xa9 \\ufffd\\ufffd end\"}\n");
    // Clearing returns the fields to their defaults. The flag is then set again, as the line would
    // otherwise say that the file is not a task log instead of giving the cause unknown.
    r.clear();
    r.task_log = true;
    // Fields that were not found are written as null and not as empty texts or 0, so a missing
    // status cannot be confused with success.
    EXPECT_EQ(triage_json_line("f", r),
              "{\"file\": \"f\", \"cause\": \"unknown\", \"status\": null, \"hypervisor_version\": null, "
              "\"host_os\": null, \"runs\": 0, \"started\": null, \"ended\": null, \"message\": null, \"evidence\": null}\n");
    r.task_log = false;
    EXPECT_NE(triage_json_line("f", r).find("\"cause\": \"not_a_task_log\""), std::string::npos);
    EXPECT_EQ(triage_list_line("f", r), "not_a_task_log f\n");
    EXPECT_EQ(triage_list_line("a\ncrashed x", r), "not_a_task_log a\\ncrashed x\n") << "a name cannot forge a line";
    // The list line has its own escapes: tab becomes \t, carriage return \x0d and DEL \x7f. The
    // backslash is doubled, so a name that really contains \t stays different from one with a tab.
    EXPECT_EQ(triage_list_line("t\tc\rb\\e\x7f", r), "not_a_task_log t\\tc\\x0db\\\\e\\x7f\n");
}

TEST(TriageReport, FilesThatAreNotTaskLogsAreCountedApart) {
    TRIAGE_TALLY tally;
    // The second result keeps its default state, which is that of a file not recognised as a task
    // log.
    TRIAGE_RESULT task, other;
    task.task_log = true;
    task.cause = CAUSE_CRASHED;
    tally.add(task);
    tally.add(other);
    tally.add(other);
    std::string table = triage_table(tally);
    // One crash is 100.0% even though three files were added: the other two are left out of both
    // the total and the shares.
    EXPECT_NE(table.find("\ncrashed                         1  100.0%  "), std::string::npos) << table;
    EXPECT_NE(table.find("\ntotal                           1\nnot a task log: 2\n"), std::string::npos) << table;
    // With none of them there is no such line, instead of one with a zero.
    EXPECT_EQ(triage_table(TRIAGE_TALLY()).find("not a task log"), std::string::npos);
}

TEST(TriageReport, Breakdowns) {
    // The values are cause, version, host system and day. One entry lacks a version and a day,
    // which puts it into the group with the empty value.
    std::vector<TRIAGE_ENTRY> entries = {
        {CAUSE_FINISHED, "7.0.14", "Linux 6.1", "2026-12-24"},  {CAUSE_FINISHED, "7.0.9", "Linux 6.1", "2026-12-23"},
        {CAUSE_VTX_DISABLED, "7.0.14", "Darwin 22.1.0", "2026-12-24"}, {CAUSE_HYPERVISOR_MISSING, "", "Linux 6.1", ""},
        {CAUSE_VTX_DISABLED, "6.1.50", "Darwin 22.1.0", "2026-12-25"}, {CAUSE_FINISHED, "7.0.14", "Linux 6.1", "2026-12-25"},
    };
    TRIAGE_TALLY tally;
    for (const TRIAGE_ENTRY& e : entries) tally.add(e.cause);
    const struct {
        TRIAGE_KEY key;
        // Versions are ordered by their numbers, so 7.0.9 comes before 7.0.14, which sorting as
        // text would reverse. Linux with four entries stands before Darwin with two. Days run
        // forward in time, and the empty value goes last.
        std::vector<std::string> values;
    } cases[] = {
        {KEY_VERSION, {"6.1.50", "7.0.9", "7.0.14", ""}},
        {KEY_OS, {"Linux 6.1", "Darwin 22.1.0"}},
        {KEY_DAY, {"2026-12-23", "2026-12-24", "2026-12-25", ""}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> values;
        for (const TRIAGE_GROUP& g : triage_groups(entries, c.key)) values.push_back(g.value);
        EXPECT_EQ(values, c.values) << c.key;
    }
    TRIAGE_KEY key;
    ASSERT_TRUE(triage_key("version", key));
    std::string text = triage_breakdown(entries, tally, key);
    // Shares are worked out within a group: for 7.0.14, two finished of three tasks are 66.7%. The
    // last line counts the tasks of the groups together, 1 + 1 + 3 + 1 = 6.
    EXPECT_EQ(text,
              "cause                       tasks   share\n"
              "hypervisor_version 6.1.50: 1 task\n"
              "  vtx_disabled                    1  100.0%\n"
              "hypervisor_version 7.0.9: 1 task\n"
              "  finished                        1  100.0%\n"
              "hypervisor_version 7.0.14: 3 tasks\n"
              "  finished                        2   66.7%\n"
              "  vtx_disabled                    1   33.3%\n"
              "hypervisor_version (not shown): 1 task\n"
              "  hypervisor_missing              1  100.0%\n"
              "total                           6\n");
    // A name that is not a known key is refused, so the caller can report it.
    EXPECT_FALSE(triage_key("week", key));
}

// The page holds every cause of its input and nothing from outside: no
// script, no link or source to fetch, the logs' texts escaped.
TEST(TriageReport, HtmlPageIsSelfContained) {
    std::vector<TRIAGE_ENTRY> entries;
    TRIAGE_TALLY tally;
    for (int c = 0; c < CAUSE_COUNT; c++) {
        // Each cause gets one entry. Every third has no version, the days repeat after five, and
        // the host's system is markup with an invalid byte, as a log might contain it.
        entries.push_back({static_cast<TRIAGE_CAUSE>(c), c % 3 ? "7.0.14" : "", "<script>alert(1)</script> \xff",
                           "2026-12-" + std::to_string(10 + c % 5)});
        tally.add(static_cast<TRIAGE_CAUSE>(c));
    }
    // Set directly, as this test needs the count on the page and not the adding of files.
    tally.not_task_logs = 4;
    std::string page = triage_html(entries, tally);
    for (int c = 0; c < CAUSE_COUNT; c++) {
        // The name is searched together with the brackets around it, so it must be the whole text
        // of an element and not part of a longer word.
        EXPECT_NE(page.find(std::string(">") + triage_cause_name(static_cast<TRIAGE_CAUSE>(c)) + "<"), std::string::npos)
            << triage_cause_name(static_cast<TRIAGE_CAUSE>(c));
        std::string advice = triage_cause_advice(static_cast<TRIAGE_CAUSE>(c));
        // The page writes an apostrophe as &#39;, so the expected advice is changed the same way.
        // The loop ends because the replacement contains no apostrophe itself.
        for (size_t at; (at = advice.find('\'')) != std::string::npos;) advice.replace(at, 1, "&#39;");
        EXPECT_NE(page.find(advice), std::string::npos) << advice;
    }
    for (const char* outside : {"<script", "src=", "href=", "url(", "@import", "http:", "https:"}) {
        // The host text contains "<script" too, so its absence shows that the text was escaped as
        // well as that the page uses no script of its own.
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    }
    // The brackets appear as entities, and the invalid byte \xff is replaced by U+FFFD, whose
    // UTF-8 form is ef bf bd.
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt; \xef\xbf\xbd"), std::string::npos);
    EXPECT_NE(page.find("not a task log: 4"), std::string::npos);
    EXPECT_EQ(page.substr(0, 15), "<!DOCTYPE html>");
    EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
}

// CIELAB of a "#rrggbb" colour (D65).
std::vector<double> lab_of(const std::string& hex) {
    double c[3];
    for (int k = 0; k < 3; k++) {
        // Characters 1-2, 3-4 and 5-6 are the red, green and blue values. For "#ffffff" each gives
        // 255 / 255 = 1.
        double v = std::stoi(hex.substr(1 + 2 * k, 2), nullptr, 16) / 255.0;
        // Undoes the sRGB curve, since the matrix below works on linear light. Very dark values
        // lie on the curve's straight part.
        c[k] = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    }
    // X and Z are divided by the values of the D65 white point, and Y is already relative to 1.
    // White thus comes out at about 1, 1, 1 and ends as lightness 100 without colour.
    double xyz[3] = {(0.4124 * c[0] + 0.3576 * c[1] + 0.1805 * c[2]) / 0.95047,
                     0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2],
                     (0.0193 * c[0] + 0.1192 * c[1] + 0.9505 * c[2]) / 1.08883};
    // CIELAB's cube root, with the straight line it uses near black.
    for (double& t : xyz) t = t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116;
    return {116 * xyz[1] - 16, 500 * (xyz[0] - xyz[1]), 200 * (xyz[1] - xyz[2])};
}

// Any two causes can be neighbours in a stacked bar: every pair of colours
// (unknown's grey and the page's white among them) is clearly apart.
TEST(TriageReport, HtmlCausesHaveDistinctColours) {
    // White goes into the list first and is compared like a cause, as a segment in a colour close
    // to it would vanish into the page.
    std::vector<std::pair<std::string, std::vector<double>>> colours = {{"white", lab_of("#ffffff")}};
    for (int c = 0; c < CAUSE_COUNT; c++) {
        std::string hex = triage_cause_colour(static_cast<TRIAGE_CAUSE>(c));
        // lab_of cuts fixed positions out of the text and would throw on a shorter one, so the
        // length is settled first.
        ASSERT_EQ(hex.size(), 7u) << hex;
        colours.push_back({triage_cause_name(static_cast<TRIAGE_CAUSE>(c)), lab_of(hex)});
    }
    for (size_t i = 0; i < colours.size(); i++) {
        for (size_t j = i + 1; j < colours.size(); j++) {
            const std::vector<double>& a = colours[i].second;
            const std::vector<double>& b = colours[j].second;
            // The straight-line distance between the two points in CIELAB, a measure of how
            // different the colours look.
            double distance = std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                                        (a[2] - b[2]) * (a[2] - b[2]));
            EXPECT_GE(distance, 25.0) << colours[i].first << " and " << colours[j].first;
        }
    }
}

// The chart over time has a bar for every day from the first to the last,
// days without a task too; tasks without a day are counted under it.
TEST(TriageReport, HtmlDaysAreATimeAxis) {
    // The dates lie on both sides of a new year: 30 and 31 December and 1 to 3 January are five
    // days, with tasks on the first and last.
    std::vector<TRIAGE_ENTRY> entries = {{CAUSE_FINISHED, "7.0.14", "Linux", "2026-12-30"},
                                         {CAUSE_CRASHED, "7.0.14", "Linux", "2027-01-03"},
                                         {CAUSE_CRASHED, "7.0.14", "Linux", ""}};
    TRIAGE_TALLY tally;
    for (const TRIAGE_ENTRY& e : entries) tally.add(e.cause);
    std::string page = triage_html(entries, tally);
    // Narrows the page to this one chart, so that rectangles of other charts are not counted.
    std::string days = page.substr(page.find("Causes over time"));
    days = days.substr(0, days.find("</svg>"));
    size_t bars = 0;
    for (size_t at = days.find("<rect"); at != std::string::npos; at = days.find("<rect", at + 1)) bars++;
    // Two rectangles stand for the two days with a task. The three days between take up room on
    // the axis without drawing one, and the entry without a day adds none either.
    EXPECT_EQ(bars, 2u);
    EXPECT_NE(days.find(">2026-12-30<"), std::string::npos);
    EXPECT_NE(days.find(">2027-01-01<"), std::string::npos) << "the middle of five days";
    EXPECT_NE(days.find(">2027-01-03<"), std::string::npos);
    EXPECT_NE(page.find("Tasks whose logs show no day: 1."), std::string::npos);
}

TEST(TriageReport, TableSortedByCount) {
    // The causes are added in an order that is not that of their counts, so the sorting has to
    // come from the table.
    TRIAGE_TALLY tally;
    for (int i = 0; i < 3; i++) tally.add(CAUSE_VTX_DISABLED);
    tally.add(CAUSE_UNKNOWN);
    for (int i = 0; i < 4; i++) tally.add(CAUSE_FINISHED);
    std::string table = triage_table(tally);
    // The newline before the name and the space after it tie the search to a whole name at the
    // start of a row.
    size_t finished = table.find("\nfinished "), vtx = table.find("\nvtx_disabled "), unknown = table.find("\nunknown ");
    ASSERT_NE(finished, std::string::npos);
    EXPECT_LT(finished, vtx);
    EXPECT_LT(vtx, unknown);
    // Three of eight tasks are 37.5%, and the advice for the cause follows on the same line.
    EXPECT_NE(table.find("       3   37.5%  enable VT-x/AMD-V in the firmware settings\n"), std::string::npos) << table;
    EXPECT_NE(table.find("\ntotal                           8\n"), std::string::npos) << table;
    // A cause without a task gets no row, which keeps the table to what was found.
    EXPECT_EQ(table.find("vtx_missing"), std::string::npos);
}

}  // namespace
