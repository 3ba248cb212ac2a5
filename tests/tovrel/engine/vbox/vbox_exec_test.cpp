/*
 * Runs real programs, mostly shell scripts, through vbox_exec and checks what the caller gets
 * back: the result code, the captured output and the raw wait status. The cases cover normal exit,
 * death by signal, the time limit, a stop asked for by callback, a program that cannot be started
 * and what the child inherits. Two tests have the script write the pid of its background child to
 * a file, so that they can look for that process after the call. On Linux the time limit is also
 * tested in a child run of this binary, which reports back through its printed output.
 */
#include "tovrel/engine/vbox/vbox_exec.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

#include "lib/error_numbers.h"
#include "lib/util.h"
#include "tests/temp_dir.h"
#include "tests/tovrel/stepped_wall_clock.h"

namespace {

// vbox_exec takes an argument vector, so a script that needs redirection, $$ or & has to bring its
// own shell.
std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

TEST(VboxExec, MergesStandardErrorIntoTheOutput) {
    std::string out;
    // The script exits with 3, yet the result is 0: a non-zero exit is not a failure of vbox_exec,
    // and a caller who needs it passes a status pointer.
    EXPECT_EQ(vbox_exec(sh("echo to-out; echo to-err >&2; exit 3"), out, 10), 0);
    EXPECT_EQ(out, "to-out\nto-err\n");
}

TEST(VboxExec, GivesTheExitStatusOfAProgramThatEnded) {
    struct CASE {
        const char* script;
        unsigned timeout;
        int rc;
        int status;  // raw wait status; -1 when the program did not end by itself
    };
    // A raw wait status holds the exit code in the high byte and the signal in the low bits, so
    // exit 3 reads as 768 and a SIGTERM death as plain SIGTERM.
    const CASE cases[] = {
        {"exit 0", 10, 0, 0},
        {"exit 3", 10, 0, 3 << 8},
        {"kill -TERM $$", 10, 0, SIGTERM},
        {"sleep 30", 1, ERR_TIMEOUT, -1},
    };
    for (const CASE& c : cases) {
        std::string out;
        // No row expects 12345, so a status that was left unwritten fails the comparison.
        int status = 12345;
        EXPECT_EQ(vbox_exec(sh(c.script), out, c.timeout, {}, &status), c.rc) << c.script;
        EXPECT_EQ(status, c.status) << c.script;
    }
    std::string out;
    int status = 12345;
    EXPECT_EQ(vbox_exec({"no-such-program-anywhere"}, out, 10, {}, &status), ERR_EXEC);
    EXPECT_EQ(status, -1);
}

TEST(VboxExec, ToolSeesEnglishLocaleAndTheRestOfTheEnvironment) {
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    setenv("LANG", "de_DE.UTF-8", 1);
    setenv("VBOX_USER_HOME", "/some/vbox home", 1);
    std::string out;
    EXPECT_EQ(vbox_exec({"env"}, out, 10), 0);
    unsetenv("LC_ALL");
    unsetenv("LANG");
    unsetenv("VBOX_USER_HOME");
    EXPECT_NE(out.find("\nLC_ALL=C\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nLANG=C\n"), std::string::npos);
    EXPECT_NE(out.find("VBOX_USER_HOME=/some/vbox home\n"), std::string::npos);
    EXPECT_EQ(out.find("de_DE"), std::string::npos);
}

TEST(VboxExec, HungToolIsKilledWithItsProcessGroupAtTheTimeLimit) {
    TempDir tmp("vbox_exec_test");
    std::string pidfile = tmp.file("pid");
    std::string out;
    double start = dtime();
    // The wait keeps the shell alive beside its background sleep, so both processes are still
    // running when the one-second limit strikes.
    int rc = vbox_exec(sh("sleep 60 & echo $! > '" + pidfile + "'; echo started; wait"), out, 1);
    double took = dtime() - start;
    EXPECT_EQ(rc, ERR_TIMEOUT);
    EXPECT_EQ(out, "started\n");
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 10.0);
    std::ifstream in(pidfile);
    int pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    // The background child was in the tool's group: it must be gone (allow
    // a moment for it to be reaped).
    bool gone = false;
    for (int i = 0; i < 100 && !gone; i++) {
        // Signal 0 delivers nothing and just tests whether the pid exists. A killed but unreaped
        // process still exists, hence up to 100 polls of 0.05 s, about 5 s.
        gone = kill(pid, 0) != 0 && errno == ESRCH;
        if (!gone) zelka_sleep(0.05);
    }
    EXPECT_TRUE(gone);
}

TEST(VboxExec, ToolIsKilledWithItsProcessGroupWhenCutShort) {
    TempDir tmp("vbox_exec_test");
    std::string pidfile = tmp.file("pid");
    std::string out;
    double start = dtime();
    int asked = 0;
    // With a limit of 0 the callback alone ends the run. It must be asked more than ten times,
    // which shows steady polling, and the half second gives the script time to write the pid and
    // print its line.
    int rc = vbox_exec(sh("sleep 60 & echo $! > '" + pidfile + "'; echo started; wait"), out, 0,
                       [&] { return ++asked > 10 && dtime() - start > 0.5; });
    double took = dtime() - start;
    EXPECT_EQ(rc, ERR_TIMEOUT);
    EXPECT_EQ(out, "started\n");
    EXPECT_LT(took, 10.0);
    std::ifstream in(pidfile);
    int pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; i++) {
        gone = kill(pid, 0) != 0 && errno == ESRCH;
        if (!gone) zelka_sleep(0.05);
    }
    EXPECT_TRUE(gone);
}

TEST(VboxExec, NoTimeLimitWithZero) {
    std::string out;
    EXPECT_EQ(vbox_exec(sh("sleep 1; echo done"), out, 0), 0);
    EXPECT_EQ(out, "done\n");
}

TEST(VboxExec, ProcessLeftBehindHoldingTheOutputDoesNotDelayTheResult) {
    std::string out;
    double start = dtime();
    // The background sleep keeps the shell's output open for 20 s, so waiting for end of file
    // would break the 10 s bound below; the shell's own exit has to end the call.
    EXPECT_EQ(vbox_exec(sh("sleep 20 & echo parent done"), out, 30), 0);
    EXPECT_LT(dtime() - start, 10.0);
    EXPECT_EQ(out, "parent done\n");
}

TEST(VboxExec, MissingProgramIsAnExecError) {
    std::string out;
    EXPECT_EQ(vbox_exec({"no-such-program-anywhere"}, out, 10), ERR_EXEC);
    EXPECT_NE(out.find("no-such-program-anywhere"), std::string::npos);
    EXPECT_EQ(vbox_exec({}, out, 10), ERR_INVALID_PARAM);
}

TEST(VboxExec, ToolInheritsNoDescriptorAndNoInput) {
    int fd = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GT(fd, 2);
    std::string out;
    // The trailing cat reads standard input to its end, so it would print any input it was given,
    // or hang until the limit on one that stays open.
    std::string probe = "if [ -e /proc/$$/fd/" + std::to_string(fd) + " ]; then echo inherited; fi; cat";
    EXPECT_EQ(vbox_exec(sh(probe), out, 10), 0);
    close(fd);
    EXPECT_EQ(out, "");
}

#ifdef __linux__
// Runs in a child of this test binary whose wall clock is stepped (see
// TimeLimitsHoldWhenTheWallClockSteps); skipped in a normal run.
TEST(VboxExecSteppedClock, Child) {
    const char* command = getenv("ZELKA_CLOCK_CHILD_COMMAND");
    if (!command) GTEST_SKIP() << "runs only as the child of TimeLimitsHoldWhenTheWallClockSteps";
    std::string out;
    int rc = vbox_exec(sh(command), out, static_cast<unsigned>(atoi(getenv("ZELKA_CLOCK_CHILD_TIMEOUT"))));
    // The result travels as text because the exit code of this process tells whether the test run
    // passed, which the parent checks separately.
    printf("result=%d\n", rc);
}

TEST(VboxExec, TimeLimitsHoldWhenTheWallClockSteps) {
    const struct {
        const char* step;
        const char* command;
        const char* timeout;
        int result;
    } cases[] = {
        // A day forward: a healthy command is not killed.
        {"86400", "sleep 1", "45", 0},
        // A day back: a hung command is still killed at its limit.
        {"-86400", "sleep 4", "1", ERR_TIMEOUT},
    };
    // Measured on the wall clock, the first command would seem to have run 86400 s against a limit
    // of 45, and the second would reach its own end after 4 s with result 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        int rc = 0;
        std::string out = tovrel_test::run_with_stepped_wall_clock(
            "VboxExecSteppedClock.Child", c.step, "0.3",
            {{"ZELKA_CLOCK_CHILD_COMMAND", c.command}, {"ZELKA_CLOCK_CHILD_TIMEOUT", c.timeout}}, rc);
        ASSERT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("result=" + std::to_string(c.result) + "\n"), std::string::npos) << out;
    }
}
#endif

}  // namespace
