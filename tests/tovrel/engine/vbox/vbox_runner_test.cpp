/*
 * Tests how a VBoxManage command is run: quoting, result codes, retries, time limit, trace and
 * replay files. Most tests put a shell script named VBoxManage first on PATH, choose its answers
 * through files in the working directory, and call vbm_run with a pause function that records
 * instead of waiting. Afterwards they read back the number of calls, the arguments the script
 * received and the files that were written. The script ends with status 1 whatever it prints, so a
 * result of 0 shows that the code is taken from the output. The table test for vbm_output_result
 * needs no script and checks that mapping alone.
 */
#include "tovrel/engine/vbox/vbox_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/error_numbers.h"
#include "lib/util.h"
#include "tests/tovrel/test_util.h"

namespace {

using namespace tovrel_test;

// A fake tool on PATH that records its arguments one per line, prints the
// text of "answer.N" (N = the call's number) or "answer" on standard error,
// and hangs when the file "hang" exists. It runs in the test's directory.
const char* const FAKE_TOOL =
    "#!/bin/sh\n"
    "n=$(cat count 2>/dev/null || echo 0); n=$((n+1)); echo $n > count\n"
    "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >> args.txt\n"
    "echo ---- >> args.txt\n"
    "if [ -f answer.$n ]; then cat answer.$n >&2; elif [ -f answer ]; then cat answer >&2; fi\n"
    "if [ -f hang ]; then sleep 60; fi\n"
    "exit 1\n";

// Installs the fake tool for each test in a fresh directory. Its counter, recorded arguments and
// answers are files there, so nothing carries over from one test to the next.
class VboxRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        mkdir("bin", 0755);
        put("bin/VBoxManage", FAKE_TOOL);
        // A file written by put is not executable, and the search through PATH would pass over it.
        chmod("bin/VBoxManage", 0755);
        const char* path = getenv("PATH");
        old_path = path ? path : "";
        // The fake tool's directory goes first so that it wins over an installed VBoxManage. The
        // old PATH stays behind it, because the script itself needs cat and sleep.
        setenv("PATH", (slot.path + "/bin:" + old_path).c_str(), 1);
    }
    // The environment belongs to the whole test process, so later tests would otherwise look for
    // programs in a directory that is gone.
    void TearDown() override { setenv("PATH", old_path.c_str(), 1); }

    // Runs one command through a new runner. The pauses are cleared for each run, so they describe
    // the latest one, and the output is left in the member for the test to read. The text "test
    // item" is what the error lines name.
    int run(const VBOX_COMMAND& c, bool log_error, bool retry, unsigned int timeout, bool trace = true) {
        pauses.clear();
        VBM_RUNNER runner;
        // Recording the wait instead of sleeping makes the retries immediate: the doubling series
        // would otherwise take 1 + 2 + 4 + 8 + 16 = 31 seconds.
        runner.pause = [this](double s) { pauses.push_back(s); };
        return vbm_run(runner, c, output, "test item", log_error, retry, timeout, trace);
    }
    // The script keeps its call number in this file. If it never ran, or the test removed the
    // file, the text is empty and the result is 0.
    int calls() { return atoi(slurp("count").c_str()); }
    size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
        return n;
    }

    // Declared first, so it is built before the other members and the working directory is already
    // the private one when SetUp writes its relative paths.
    TEST_SLOT slot;
    std::string old_path, output;
    std::vector<double> pauses;
};

TEST(VboxOutputResult, CodesComeFromTheToolsOwnErrorLinesOnly) {
    // The first coded error line wins: 0x80bb0007 followed by 0x80bb0001 gives the former. A lost
    // service goes before that: 0x80bb0004 followed by RPC_S_SERVER_UNAVAILABLE gives 0x800706BA.
    // The Windows and XPCOM forms of one condition share a result, so 0x800706be also becomes
    // 0x800706BA, and 0x80004004 with the hint about the COM server becomes 0x80080005.
    const struct {
        const char* output;
        // Unsigned, because codes such as 0x80BB0001 do not fit a positive int and could not
        // initialise one in braces.
        unsigned int result;
    } cases[] = {
        {"", 0},
        {"Virtual machine 'x' is created.\n", 0},
        // Data the tool echoes back is never a result.
        {"name=\"zelka_x\"\ndescription=\"result (0x1) RPC_S_SERVER_UNAVAILABLE NS_ERROR_CALL_FAILED\"\n"
         "VMState=\"running\"\n", 0},
        {"Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component MachineWrap\n", 0},
        {"VBoxManage: warning: code X (0x80bb0001)\n", 0},
        {"VBoxManage: error: Could not find a registered machine named 'x'\n"
         "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component VirtualBoxWrap, interface "
         "IVirtualBox, callee nsISupports\n"
         "VBoxManage: error: Context: \"FindMachine(...)\" at line 3138 of file VBoxManageInfo.cpp\n", 0x80BB0001},
        {"VBoxManage.exe: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component MachineWrap\n",
         0x80BB0007},
        // A number in the message is not the code.
        {"Waiting for VM \"x\" to power on...\n"
         "VBoxManage: error: The virtual machine 'x' has terminated unexpectedly during startup with exit code 1 (0x1)\n"
         "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, interface IMachine\n",
         0x80004005},
        {"VBoxManage: error: Details: code X (0x80bb0007)\nVBoxManage: error: --------\n"
         "VBoxManage: error: Details: code Y (0x80bb0001)\n", 0x80BB0007},
        // An error line without a code is a failure all the same.
        {"VBoxManage: error: Machine in invalid state 1 -- powered off.\n", 0x80004005},
        {"VBoxManage: error: Details: code that is no number (0xzz)\n", 0x80004005},
        {"VBoxManage: error: Details: code X (0x80bb0004", 0x80BB0004},
        // The service lost during the call, in its Windows and XPCOM forms.
        {"Failed to assign the machine to the session (E_FAIL)\nCode RPC_S_SERVER_UNAVAILABLE (0x800706ba)\n",
         0x800706BA},
        {"VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)\n"
         "VBoxManage: error: The RPC server is unavailable. RPC_S_SERVER_UNAVAILABLE\n", 0x800706BA},
        {"VBoxManage: error: Code NS_ERROR_CALL_FAILED (0x800706be) - Call to remote object failed. (extended info "
         "not available)\n", 0x800706BA},
        // The service cannot be reached, in both forms.
        {"VBoxManage.exe: error: Failed to create the VirtualBox object!\n"
         "VBoxManage.exe: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed (extended info "
         "not available)\n", 0x80080005},
        {"VBoxManage: error: Failed to create the VirtualBox object!\n"
         "VBoxManage: error: Code NS_ERROR_ABORT (0x80004004) - Operation aborted (extended info not available)\n"
         "VBoxManage: error: Most likely, the VirtualBox COM server is not running or failed to start.\n", 0x80080005},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        // The function returns the same 32 bits as a signed number: 0x80BB0001 becomes
        // -2135228415, the form in which the logs show it.
        EXPECT_EQ(vbm_output_result(c.output), static_cast<int>(c.result));
    }
}

TEST_F(VboxRunnerTest, FailureTextWithoutCodeIsAFailure) {
    put("answer", "VBoxManage: error: something went wrong\n");
    testing::internal::CaptureStderr();
    // The message has no code, so the general failure 0x80004005 is used. As a signed number that
    // is -2147467259, which the logged line below must show.
    EXPECT_EQ(run(VBOX_COMMAND("list vms "), true, false, 45), VBOX_E_FAIL);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error in test item for VM: -2147467259\n"),
              std::string::npos);
    // Retrying was not asked for, and this failure is not one of the kinds repeated regardless, so
    // one call is all there is.
    EXPECT_EQ(calls(), 1);
    EXPECT_EQ(output, "VBoxManage: error: something went wrong\n");
}

TEST_F(VboxRunnerTest, LockedSessionAndUnreachableServiceAreRetriedWithDoublingPausesAndOneNote) {
    const struct {
        const char* code_text;
        int result;
        const char* note;
    } cases[] = {
        {"VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component MachineWrap\n",
         static_cast<int>(0x80BB0007),
         "Another VirtualBox management application has locked the session for\n"
         "this VM. ZELKA cannot properly monitor this VM\n"
         "and so this job will be aborted.\n\n"},
        {"VBoxManage: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed\n",
         static_cast<int>(0x80080005),
         "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
         "be reinstalled.\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code_text);
        // The counter and the trace are removed between the rows, since the checks below expect
        // exactly six calls and six trace entries for each.
        unlink("count");
        unlink("vbox_trace.txt");
        put("answer", c.code_text);
        testing::internal::CaptureStderr();
        // The retry argument is false here. A locked session and an unreachable service are
        // repeated in spite of it.
        int rc = run(VBOX_COMMAND("modifyvm \"{}\" --memory 512 ", {"zelka_x"}), true, false, 45);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.result);
        // The first attempt and five repeats, one after each pause, and each pause is twice as
        // long as the one before.
        EXPECT_EQ(calls(), 6);
        EXPECT_EQ(pauses, (std::vector<double>{1, 2, 4, 8, 16}));
        // The output holds the last attempt's text and one note. Six attempts must not pile up six
        // texts or six notes.
        EXPECT_EQ(output, std::string(c.code_text) + "\nNotes:\n\n" + c.note);
        // The expected error entry has the command as a person would type it, followed by the same
        // output the caller received, note included.
        std::string expect = "Error in test item for VM: " + std::to_string(c.result) +
                             "\nCommand:\nVBoxManage -q modifyvm \"zelka_x\" --memory 512 \nOutput:\n" + output + "\n";
        ASSERT_GT(log.size(), expect.size());
        // Just the end of the log is compared, because text comes before the message on its first
        // line; the size check above keeps the subtraction from wrapping around.
        EXPECT_EQ(log.substr(log.size() - expect.size()), expect);
        EXPECT_EQ(count(log, "Error in test item"), 1u);
        // Although the error is logged once, each of the six attempts has its own entry in the
        // trace.
        EXPECT_EQ(count(slurp("vbox_trace.txt"), "Exit Code: " + std::to_string(c.result) + "\n"), 6u);
    }
}

TEST_F(VboxRunnerTest, FinalErrorCarriesOnlyItsOwnNote) {
    // The numbered answer serves the first call alone, and later calls fall back to the plain one.
    // The run thus begins with a locked session and ends with an object that was not found.
    put("answer.1", "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n");
    put("answer", "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component MachineWrap\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(VBOX_COMMAND("startvm \"vm\""), true, true, 45), static_cast<int>(0x80BB0001));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(log, "Error in test item for VM: -2135228415"), 1u);
    // The note about a locked session belongs to the first attempt's failure. Carried over to the
    // final error it would name a cause that no longer holds.
    EXPECT_EQ(log.find("Notes:"), std::string::npos) << log;
    EXPECT_EQ(log.find("locked the session"), std::string::npos) << log;
}

TEST_F(VboxRunnerTest, LockedSessionThatClearsUpSucceedsQuietly) {
    // No plain answer file exists, so the second call prints nothing, which counts as success even
    // though the script ends with status 1.
    put("answer.1", "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(VBOX_COMMAND("controlvm \"vm\" pause"), true, false, 45), 0);
    // The caller asked for errors to be logged, yet a failure that was overcome by a retry leaves
    // no line behind.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(calls(), 2);
    EXPECT_EQ(pauses, (std::vector<double>{1}));
    EXPECT_EQ(output, "");
}

TEST_F(VboxRunnerTest, OrdinaryFailureIsRetriedOnlyWhenAsked) {
    put("answer", "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component MachineWrap\n");
    EXPECT_EQ(run(VBOX_COMMAND("list vms "), false, true, 45), static_cast<int>(0x80BB0001));
    EXPECT_EQ(calls(), 6);
    // An ordinary failure waits one second each time instead of doubling, with the same limit of
    // six attempts in total.
    EXPECT_EQ(pauses, (std::vector<double>{1, 1, 1, 1, 1}));
    unlink("count");
    testing::internal::CaptureStderr();
    // The same failure without a retry: one call, no pause, and nothing on standard error because
    // logging is off too.
    EXPECT_EQ(run(VBOX_COMMAND("list vms "), false, false, 45), static_cast<int>(0x80BB0001));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(calls(), 1);
    EXPECT_TRUE(pauses.empty());
}

TEST_F(VboxRunnerTest, TraceAndReplayRecordEveryTracedCommand) {
    put("answer", "some output\n");
    EXPECT_EQ(run(VBOX_COMMAND("list hostinfo "), true, true, 45), 0);
    EXPECT_EQ(run(VBOX_COMMAND("--version "), true, true, 45), 0);
    // The replay file holds one command to a line with each argument in single quotes, so a shell
    // can run it again.
    EXPECT_EQ(slurp("vbox_replay.txt"), "'VBoxManage' '-q' 'list' 'hostinfo'\n'VBoxManage' '-q' '--version'\n");
    // The stamp and the process id change from run to run, so the date is matched by its shape and
    // the id is filled in. The literal parentheses are escaped for the pattern.
    std::string record = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(" + std::to_string(getpid()) +
                         "\\): \nCommand: VBoxManage -q ";
    std::regex trace("^" + record + "list hostinfo \nExit Code: 0\nOutput:\nsome output\n\n" + record +
                     "--version \nExit Code: 0\nOutput:\nsome output\n\n$");
    // regex_match covers the whole file, so an extra entry or a missing blank line between the two
    // records would fail.
    EXPECT_TRUE(std::regex_match(slurp("vbox_trace.txt"), trace)) << slurp("vbox_trace.txt");

    unlink("vbox_trace.txt");
    unlink("vbox_replay.txt");
    // With tracing off the command still runs, but neither file is created; both were removed just
    // before to make that visible.
    EXPECT_EQ(run(VBOX_COMMAND("showvminfo \"vm\" --machinereadable "), false, false, 45, false), 0);
    EXPECT_FALSE(exists("vbox_trace.txt"));
    EXPECT_FALSE(exists("vbox_replay.txt"));
}

TEST_F(VboxRunnerTest, HungCommandIsKilledAtItsTimeLimitAndTraced) {
    put("hang", "");
    // The script sleeps for 60 seconds and the limit is 1. The generous bound of 10 seconds allows
    // for a slow machine and still shows that the command was not waited for to its end.
    double start = dtime();
    EXPECT_EQ(run(VBOX_COMMAND("showvminfo \"vm\" --machinereadable "), false, false, 1), ERR_TIMEOUT);
    EXPECT_LT(dtime() - start, 10.0);
    EXPECT_EQ(calls(), 1);
    // A command that was stopped still gets its trace entry, with the error code in the place of
    // an exit code.
    EXPECT_NE(slurp("vbox_trace.txt").find("Exit Code: -182\n"), std::string::npos);
}

TEST_F(VboxRunnerTest, ValuesReachTheToolAsOneLiteralArgumentEach) {
    // The value mixes double quotes, both forms of command substitution and a semicolon. Were it
    // ever read by a shell, it would create one of the three files that are checked for below.
    const std::string name = "res \"quoted\" $(touch made_a) `touch made_b`; touch made_c";
    EXPECT_EQ(run(VBOX_COMMAND("modifyvm \"{}\" --description \"{}\" ", {"zelka_x", name}), true, true, 45), 0);
    // The quotes in the template mark the argument's limits, and the value is filled in
    // afterwards. Its own quotes therefore neither end the argument nor disappear, and the script
    // sees five arguments.
    EXPECT_EQ(slurp("args.txt"), "[-q]\n[modifyvm]\n[zelka_x]\n[--description]\n[" + name + "]\n----\n");
    EXPECT_FALSE(exists("made_a"));
    EXPECT_FALSE(exists("made_b"));
    EXPECT_FALSE(exists("made_c"));
    // The trace shows the command as logged; the replay file runs it again
    // with exactly the same arguments.
    EXPECT_NE(slurp("vbox_trace.txt").find("Command: VBoxManage -q modifyvm \"zelka_x\" --description \"" + name + "\" \n"),
              std::string::npos);
    // An apostrophe is the one character that would end a single-quoted argument in the replay
    // file, so it gets a run of its own.
    const std::string quote_too = "it's";
    EXPECT_EQ(run(VBOX_COMMAND("modifyvm \"{}\" --description \"{}\" ", {"zelka_x", quote_too}), true, true, 45), 0);
    // Clears the arguments recorded by the direct runs, so that what is compared next can come
    // only from the replay.
    unlink("args.txt");
    // system returns the wait status, where exit code 1 appears as 1 * 256 = 256. The shell takes
    // over the status of its last command, the fake tool.
    ASSERT_EQ(system("sh vbox_replay.txt >/dev/null 2>&1"), 256) << "the fake tool ends with status 1";
    // Both commands come back in their original order and with the same argument limits, and the
    // checks below show that the replay did not run the value's contents either.
    EXPECT_EQ(slurp("args.txt"), "[-q]\n[modifyvm]\n[zelka_x]\n[--description]\n[" + name + "]\n----\n"
                                 "[-q]\n[modifyvm]\n[zelka_x]\n[--description]\n[" + quote_too + "]\n----\n");
    EXPECT_FALSE(exists("made_a"));
    EXPECT_FALSE(exists("made_b"));
    EXPECT_FALSE(exists("made_c"));
}

}  // namespace
