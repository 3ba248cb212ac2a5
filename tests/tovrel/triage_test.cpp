// tovrel_triage's reading of task logs: the real logs in tests/triage/samples
// (one per cause, made by tests/triage/make_samples.sh from runs of tovrel
// under the stand-ins), damaged and foreign input, and the rules that decide
// between the lines of one run.
#include "tovrel/triage_log.h"
#include "tovrel/triage_report.h"
#include "tovrel/triage_rules.h"

#include "api/runtime_texts.h"
#include "lib/crash_texts.h"
#include "tests/file_text.h"
#include "tovrel/log_texts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

namespace {

// ZELKA_SOURCE_DIR comes from the build, so the samples are read from the source tree and the
// tests run from any working directory.
const std::string SAMPLES = std::string(ZELKA_SOURCE_DIR) + "/tests/triage/samples/";

// The file name is the cause's printed name plus ".txt": renaming a cause means renaming its
// sample too.
std::string sample(TRIAGE_CAUSE cause) {
    return read_text(SAMPLES + triage_cause_name(cause) + ".txt");
}

// Lines as tovrel and the runtime stamp them.
std::string wrapper(const std::string& message, int pid = 4242) {
    // A full date and a line break added here, while runtime() below stamps the time alone and
    // adds no break, so the text given to it must bring its own. The shared default process id
    // puts lines of both kinds into one run.
    return "2026-12-24 10:00:00 (" + std::to_string(pid) + "): " + message + "\n";
}
std::string runtime(const std::string& message, int pid = 4242) {
    return "10:00:00 (" + std::to_string(pid) + "): " + message;
}
std::string printed(const char* format, long value) {
    char buf[512];
    snprintf(buf, sizeof(buf), format, value);
    return buf;
}
// The line that opens a run: each banner in a log adds one to the expected run count, even when
// the process id repeats.
std::string banner(int pid = 4242) {
    char buf[128];
    snprintf(buf, sizeof(buf), LOG_STARTING, 7, 7, 26170);
    return wrapper(buf, pid);
}
std::string finish_line(int status, int pid = 4242) {
    return runtime(printed(RUNTIME_FINISH_CALLED, status), pid);
}
// A failure report with `vm_log` as the VM's log tail.
std::string report(const std::string& vm_log) {
    // The filled report is cut at 4095 characters, so `vm_log` has to stay short or the sections
    // after it are lost.
    char buf[4096];
    snprintf(buf, sizeof(buf), REPORT_HYPERVISOR_LOGS, "00:00:00.000000 main     OS Product: Linux\n",
             vm_log.c_str(), "", wrapper("\nCommand: VBoxManage -q showvminfo\nExit Code: 0\nOutput:\n").c_str());
    return buf;
}

TEST(TriageSamples, EveryCauseIsRecognisedOnARealLog) {
    // Values below CAUSE_FINISHED need no sample; a cause added before CAUSE_COUNT fails here
    // until it has one.
    for (int c = CAUSE_FINISHED; c < CAUSE_COUNT; c++) {
        TRIAGE_CAUSE cause = static_cast<TRIAGE_CAUSE>(c);
        std::string text = sample(cause);
        // Stops at an empty text, which would otherwise show up only as a wrong cause.
        ASSERT_FALSE(text.empty()) << "no sample for " << triage_cause_name(cause);
        TRIAGE_RESULT r = triage_log(text);
        EXPECT_STREQ(triage_cause_name(r.cause), triage_cause_name(cause));
        EXPECT_FALSE(r.evidence.empty()) << triage_cause_name(cause);
        // The evidence has to be a verbatim piece of the log. CutBeforeTheDecidingLineIsUnknown
        // depends on this to find the place to cut.
        EXPECT_NE(text.find(r.evidence), std::string::npos) << triage_cause_name(cause);
        EXPECT_GE(r.runs, 1) << triage_cause_name(cause);
    }
}

TEST(TriageSamples, StatusVersionSystemAndRuns) {
    // `status` counts only with `has_status`. `host_os_start` is a prefix, so that a sample can be
    // made again on another release of the system; an empty one means that no system may be
    // reported.
    struct Case {
        TRIAGE_CAUSE cause;
        bool has_status;
        long status;
        const char* version;
        const char* host_os_start;
        int runs;
    };
    // Status -148 stands here for two causes, VT-x disabled and the lost service, so the status
    // alone cannot tell them apart. The lost service is also the one sample that holds two runs.
    const Case cases[] = {
        {CAUSE_FINISHED, true, 0, "7.0.14", "", 1},
        {CAUSE_ABORTED_BY_CLIENT, true, 194, "7.0.14", "Linux", 1},
        {CAUSE_GUEST_OUT_OF_MEMORY, true, 205, "7.0.14", "Linux", 1},
        {CAUSE_VTX_DISABLED, true, -148, "7.0.14", "", 1},
        {CAUSE_JOB_DESCRIPTION, true, -112, "7.0.14", "", 1},
        {CAUSE_HYPERVISOR_SERVICE_LOST, true, -148, "7.0.14", "", 2},
        {CAUSE_GUEST_TEMPORARY_EXIT, false, 0, "7.0.14", "", 1},
        {CAUSE_HYPERVISOR_INCOMPATIBLE, false, 0, "4.3.0", "", 1},
        {CAUSE_HYPERVISOR_NOT_READY, false, 0, "Unknown", "", 1},
        {CAUSE_HYPERVISOR_MISSING, false, 0, "", "", 1},
        {CAUSE_CRASHED, false, 0, "7.0.14", "Debian", 1},
    };
    for (const Case& c : cases) {
        TRIAGE_RESULT r = triage_log(sample(c.cause));
        const char* name = triage_cause_name(c.cause);
        EXPECT_EQ(r.has_status, c.has_status) << name;
        if (c.has_status) {
            EXPECT_EQ(r.status, c.status) << name;
        }
        EXPECT_EQ(r.hypervisor_version, c.version) << name;
        EXPECT_EQ(r.host_os.substr(0, strlen(c.host_os_start)), c.host_os_start) << name;
        // An empty prefix matches whatever was read, so the line above proves nothing in that case
        // and the field is compared in full.
        if (!*c.host_os_start) {
            EXPECT_EQ(r.host_os, "") << name;
        }
        EXPECT_EQ(r.runs, c.runs) << name;
    }
}

// A log that ends before the line that decides tells nothing: a file cut
// there, or inside that line, is unknown.
TEST(TriageSamples, CutBeforeTheDecidingLineIsUnknown) {
    for (int c = CAUSE_FINISHED; c < CAUSE_COUNT; c++) {
        TRIAGE_CAUSE cause = static_cast<TRIAGE_CAUSE>(c);
        std::string text = sample(cause);
        std::string evidence = triage_log(text).evidence;
        // The last occurrence, as the same words may stand earlier in the log and a cut there
        // would remove more than the deciding line.
        size_t at = text.rfind(evidence);
        ASSERT_NE(at, std::string::npos) << triage_cause_name(cause);
        // The runtime's lines before the banner of a run that never started
        // (the slot lock) are the whole run: cut before them, the run is gone.
        if (cause == CAUSE_SLOT_LOCKED) continue;
        // Evidence of 40 characters at offset 1000 gives cuts at 1000 and 1020: the line gone
        // entirely, and the line broken off in its middle.
        for (size_t cut : {at, at + evidence.size() / 2}) {
            TRIAGE_RESULT r = triage_log(text.substr(0, cut));
            EXPECT_STREQ(triage_cause_name(r.cause), "unknown") << triage_cause_name(cause) << " cut at " << cut;
        }
    }
}

TEST(TriageLog, ForeignInputIsUnknown) {
    // The fixed seed yields the same bytes at every run, so a failure can be repeated.
    std::mt19937 rng(16);
    std::string garbage(100000, '\0');
    for (char& c : garbage) c = static_cast<char>(rng());
    std::string lines;
    // 2000 pieces of 40 bytes use the first 80000 of the 100000 bytes; more pieces than 2500 would
    // make substr throw.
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
    };
    for (const auto& c : cases) {
        TRIAGE_RESULT r = triage_log(c.text);
        EXPECT_EQ(r.cause, CAUSE_UNKNOWN) << c.name;
        EXPECT_FALSE(r.has_status) << c.name;
    }
    EXPECT_EQ(triage_log("").runs, 0);
}

// Which line of a run decides, and which run of a file.
TEST(TriageLog, DecidingLines) {
    // `runs` counts process starts, not only banners: the stray process 2 writes nothing but lock
    // lines and still makes the count 2, while process 1's later finish decides. A status can be
    // enough alone (194) or say nothing (-108). The status -2135228409 is 0x80BB0007 read as a
    // signed 32-bit number; there the cause comes from the VM log.
    const struct {
        const char* name;
        std::string log;
        TRIAGE_CAUSE cause;
        int runs;
    } cases[] = {
        {"the client was lost before the start failed", banner() + runtime(RUNTIME_NO_HEARTBEAT) +
             wrapper("") + NOTE_RETRY_LATER, CAUSE_CLIENT_LOST, 1},
        {"the guest's completion with its own status", banner() + wrapper(LOG_COMPLETION_FILE) + finish_line(1),
         CAUSE_FINISHED, 1},
        {"a start failure without a note, the VM log names the cause",
         banner() + wrapper("VM failed to start.") + report("00:00:01.000 VERR_SVM_DISABLED\n") + finish_line(-2135228409),
         CAUSE_VTX_DISABLED, 1},
        {"a failed status with nothing else", banner() + finish_line(-108), CAUSE_UNKNOWN, 1},
        {"the status 194 alone", banner() + report("") + finish_line(194), CAUSE_ABORTED_BY_CLIENT, 1},
        {"a crash during the clean-up after a premature shutdown",
         banner() + wrapper(LOG_PREMATURE_SHUTDOWN) + SIGNAL_TEXT_SIGBUS + CRASH_EXITING, CAUSE_CRASHED, 1},
        {"the last run decides", banner(1) + wrapper(LOG_PREMATURE_SHUTDOWN, 1) + finish_line(194, 1) + banner(2) +
             wrapper(LOG_POWERING_OFF, 2) + wrapper(LOG_STOPPED, 2), CAUSE_QUIT_BY_CLIENT, 2},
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
        // Compared by name, so that a failure prints the two causes in words instead of numbers.
        EXPECT_STREQ(triage_cause_name(r.cause), triage_cause_name(c.cause)) << c.name;
        EXPECT_EQ(r.runs, c.runs) << c.name;
    }
}

// What the guest and the hypervisor write never passes for tovrel's own
// texts: the relayed guest lines, the log tails of the failure report.
TEST(TriageLog, TextsOfTheGuestAndTheHypervisorDecideNothing) {
    // The counterpart of the start failure in DecidingLines: an error code in the report's VM log
    // may name the cause there, but tovrel's own texts and the crash texts must not count when
    // they stand in that same place.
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

TEST(TriageRules, FormatMatches) {
    // The whole text has to fit, though the format's closing line break may be absent. `%d` stores
    // its number; the `%s`, `%f` and `%x` cases leave it 0. In "a (b) (12)" the `%s` must stretch
    // over "a (b)" for the rest to fit, so stopping at the first " (" would fail.
    const struct {
        const char* format;
        const char* text;
        bool matches;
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
        // The number is left unchecked after a mismatch, so nothing here promises its value then.
        if (c.matches) {
            EXPECT_EQ(number, c.number) << c.format << " / " << c.text;
        }
    }
}

TEST(TriageRules, EveryCauseHasANameAndAdvice) {
    for (int c = 0; c < CAUSE_COUNT; c++) {
        EXPECT_STRNE(triage_cause_name(static_cast<TRIAGE_CAUSE>(c)), "");
        EXPECT_STRNE(triage_cause_advice(static_cast<TRIAGE_CAUSE>(c)), "");
        // Compares each pair once. Two causes with one name would share a sample file and could
        // not be told apart in the report.
        for (int d = 0; d < c; d++) {
            EXPECT_STRNE(triage_cause_name(static_cast<TRIAGE_CAUSE>(c)), triage_cause_name(static_cast<TRIAGE_CAUSE>(d)));
        }
    }
}

TEST(TriageReport, JsonLine) {
    TRIAGE_RESULT r;
    r.cause = CAUSE_PREMATURE_SHUTDOWN;
    r.has_status = true;
    r.status = -148;
    r.hypervisor_version = "7.0.14";
    r.runs = 2;
    r.evidence = "say \"x\"\\\t\x01 \xc3\xa9 \xff\xfe end";
    EXPECT_EQ(triage_json_line("dir/stderr.txt", r),
              "{\"file\": \"dir/stderr.txt\", \"cause\": \"premature_shutdown\", \"status\": -148, "
              "\"hypervisor_version\": \"7.0.14\", \"host_os\": null, \"runs\": 2, "
              "\"evidence\": \"say \\\"x\\\"\\\\\\t\\u0001 \xc3\xa9 \\ufffd\\ufffd end\"}\n");
    // Clearing brings back the unknown cause, no status and 0 runs; the empty strings are then
    // written as null, not as "".
    r.clear();
    EXPECT_EQ(triage_json_line("f", r),
              "{\"file\": \"f\", \"cause\": \"unknown\", \"status\": null, \"hypervisor_version\": null, "
              "\"host_os\": null, \"runs\": 0, \"evidence\": null}\n");
}

TEST(TriageReport, TableSortedByCount) {
    // 3 + 1 + 4 = 8 logs, added out of order, so the sorted rows cannot come from the order of
    // adding; 3 of 8 is the 37.5% looked for below.
    TRIAGE_TALLY tally;
    for (int i = 0; i < 3; i++) tally.add(CAUSE_VTX_DISABLED);
    tally.add(CAUSE_UNKNOWN);
    for (int i = 0; i < 4; i++) tally.add(CAUSE_FINISHED);
    std::string table = triage_table(tally);
    // The line break before and the space after tie each name to the start of a row and to its
    // full length, so the same word inside an advice text is not taken for the row.
    size_t finished = table.find("\nfinished "), vtx = table.find("\nvtx_disabled "), unknown = table.find("\nunknown ");
    ASSERT_NE(finished, std::string::npos);
    EXPECT_LT(finished, vtx);
    EXPECT_LT(vtx, unknown);
    EXPECT_NE(table.find("       3   37.5%  enable VT-x/AMD-V in the firmware settings\n"), std::string::npos) << table;
    EXPECT_NE(table.find("\ntotal                           8\n"), std::string::npos) << table;
    // A name that was never added to the tally gets no row, not one with 0.
    EXPECT_EQ(table.find("vtx_missing"), std::string::npos);
}

}  // namespace
