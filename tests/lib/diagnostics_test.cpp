/*
 * Runs diag_test_helper as a separate process for each scenario, because the diagnostics redirect
 * standard streams and install signal handlers, and several scenarios crash on purpose. run()
 * starts the helper in the test's directory, gathers its standard output in out and returns the
 * wait status, which exit_code() turns into one number. The tests then compare that number, out
 * and the log files. The directory lasts for a whole test, so a second run within one test meets
 * the files of the first unless they are removed or rewritten.
 */
#include "lib/diagnostics.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <regex>

#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "lib/error_numbers.h"
#include "tests/file_text.h"
#include "tests/temp_dir.h"

namespace {

// Each case runs the helper program in a fresh directory and looks at the
// files it leaves there.
struct Diagnostics : ::testing::Test {
    TempDir tmp{"diag"};
    // Initialized from tmp, so it has to stay declared after it.
    std::string dir = tmp.path();
    std::string out;  // the helper's standard output

    std::string path(const std::string& name) { return tmp.file(name); }
    std::string read(const std::string& name) { return read_text(path(name)); }
    bool exists(const std::string& name) { return path_exists(path(name)); }
    void write(const std::string& name, const std::string& text) { write_text(path(name), text); }
    // The helper's raw wait status.
    int run(std::vector<std::string> args) {
        int fds[2];
        if (pipe(fds) != 0) return -1;
        pid_t pid = fork();
        if (pid == 0) {
            // Standard output alone goes into the pipe; standard error is left for the diagnostics
            // to redirect. The original pipe descriptors are closed, so that descriptor 1 is the
            // last write end in the helper.
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            // 120 and 121 differ from the codes that the helper returns itself, so a failed chdir
            // or exec can be recognized.
            if (chdir(dir.c_str()) != 0) _exit(120);
            // Under the sanitizers the fatal signals must reach our handlers.
            const char* asan = getenv("ASAN_OPTIONS");
            // The sanitizer lets later options override earlier ones, so these are appended to
            // whatever the environment already holds.
            std::string opts = std::string(asan ? asan : "") +
                               ":handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigill=0";
            setenv("ASAN_OPTIONS", opts.c_str(), 1);
            std::string prog = std::string(ZELKA_BIN_DIR) + "/diag_test_helper";
            std::vector<char*> argv{const_cast<char*>(prog.c_str())};
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(prog.c_str(), argv.data());
            _exit(121);
        }
        // While the parent kept its own write end open, the read loop would not see the end of the
        // pipe.
        close(fds[1]);
        out.clear();
        char buf[512];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, n);
        close(fds[0]);
        int status = 0;
        // Waits after reading to the end: a helper that had filled the pipe would block in its
        // write, and waiting first would then hang both sides.
        waitpid(pid, &status, 0);
        return status;
    }
    // A death by signal becomes negative, for example SIGSEGV (11) as -11, and so cannot be
    // mistaken for an exit status set by the crash handler.
    int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status); }
};

// Without a flags argument the helper uses the default flags. The text of the earlier run stays,
// nothing is archived, and standard output still reaches the pipe.
TEST_F(Diagnostics, DefaultFlagsAppendStandardErrorToItsLog) {
    write("stderr.txt", "earlier run\n");
    EXPECT_EQ(exit_code(run({"init"})), 0);
    EXPECT_EQ(out, "rc=0\n");
    EXPECT_EQ(read("stderr.txt"), "earlier run\nafter init\n");
    EXPECT_FALSE(exists("stderr.old"));
    EXPECT_FALSE(exists("stdout.txt"));
}

TEST_F(Diagnostics, FlagTable) {
    struct Case {
        const char* flags;
        const char* rc;
        const char* stderr_txt;  // null: no file
        const char* stderr_old;  // null: no file
    };
    // 0xA0 combines 0x20 and 0x80, append and truncate for the same stream, and is refused. Adding
    // 0x8 archives the log first. The last row shows that archiving copies: "old" is in stderr.old
    // and is still at the head of the log that is appended to.
    const Case cases[] = {
        // Contradicting redirections change no stream.
        {"0xA0", "rc=-178\n", nullptr, nullptr},
        {"0x140", "rc=-178\n", nullptr, nullptr},
        // Truncating, archiving first.
        {"0x80", "rc=0\n", "after init\n", nullptr},
        {"0x88", "rc=0\n", "after init\n", "old\n"},
        {"0x28", "rc=0\n", "old\nafter init\n", "old\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        // The rows share one directory, so files from the row before would spoil the checks for
        // absent files.
        unlink(path("stderr.old").c_str());
        unlink(path("stderr.txt").c_str());
        if (c.stderr_old) write("stderr.txt", "old\n");
        EXPECT_EQ(exit_code(run({"init", c.flags})), 0);
        EXPECT_EQ(out, c.rc);
        if (c.stderr_txt) {
            EXPECT_EQ(read("stderr.txt"), c.stderr_txt);
        } else {
            EXPECT_FALSE(exists("stderr.txt"));
        }
        if (c.stderr_old) {
            EXPECT_EQ(read("stderr.old"), c.stderr_old);
        } else {
            EXPECT_FALSE(exists("stderr.old"));
        }
    }
}

TEST_F(Diagnostics, SecondInitFailsUntilFinished) {
    EXPECT_EQ(exit_code(run({"twice", "0x0"})), 0);
    // The second call is refused with -178; after zelka_finish_diag the third succeeds again.
    EXPECT_EQ(out, "0 -178 0\n");
}

TEST_F(Diagnostics, SegfaultPrintsCrashReportAndExits193) {
    int status = run({"segv"});
    // The handler ends the process with an exit status; dying from the signal itself would give a
    // negative number here.
    EXPECT_EQ(exit_code(status), EXIT_SIGNAL);
    std::string log = read("stderr.txt");
    const char* expected[] = {
        "before crash\nSIGSEGV: segmentation violation\n",
        "\nCrashed executable name: diag_test_helper\n",
        "built using ZELKA library version 7.7.0\n",
        sizeof(void*) == 8 ? " (64-bit executable)\n" : " (32-bit executable)\n",
        "\nSystem version: ",
        "helper_crash_here",
        "\nExiting...\n",
    };
    size_t at = 0;
    for (const char* text : expected) {
        size_t found = log.find(text, at);
        EXPECT_NE(found, std::string::npos) << "missing in order: " << text << "\n" << log;
        // Moves to the start of the match, not past it, because neighbouring texts may share a
        // newline. After a missing text the search goes on from the last match, so the remaining
        // ones are still checked.
        if (found != std::string::npos) at = found;
    }
    EXPECT_NE(log.find("Machine type "), std::string::npos);
    // Log ends with the exit line.
    EXPECT_EQ(log.substr(log.size() - 12), "\nExiting...\n");
}

// The crash report's time is the local time in the classic layout, made
// without the time-zone code: a fault that hits a thread converting a time
// (which holds the time zone's lock) must not hang the handler. Each run
// hits the thread at another point of its conversions.
TEST_F(Diagnostics, CrashReportTimeNeedsNoTimeZoneLock) {
    int status = run({"segv"});
    EXPECT_EQ(exit_code(status), EXIT_SIGNAL);
    std::string log = read("stderr.txt");
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char day[32];
    strftime(day, sizeof(day), "%a %b %e ", &tm);
    // The date must match exactly, the time of day only in its form. Seconds may begin with 6 to
    // admit a leap second.
    std::regex line(std::string("\n") + day + "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] " + std::to_string(tm.tm_year + 1900) +
                    "\n");
    EXPECT_TRUE(std::regex_search(log, line)) << day << "\n" << log;
    for (int i = 0; i < 20; i++) {
        // A handler that hangs is ended by the helper's alarm after 10 s, and the run then fails
        // this comparison.
        EXPECT_EQ(exit_code(run({"segv_in_localtime"})), EXIT_SIGNAL) << "run " << i;
    }
}

// A fatal signal ends the process named to be ended (the VM) before the
// report, so no VM runs on without its wrapper.
TEST_F(Diagnostics, FatalSignalEndsTheNamedProcess) {
    int status = run({"segv_ends_process"});
    EXPECT_EQ(exit_code(status), EXIT_SIGNAL);
    int child = 0;
    ASSERT_EQ(sscanf(out.c_str(), "child=%d", &child), 1) << out;
    // Guards the kill below: with 0 or -1 it would reach a whole group of processes instead of one
    // child.
    ASSERT_GT(child, 0);
    // Gone, or a zombie nobody has collected yet.
    auto ended = [child] {
        std::string stat = read_text("/proc/" + std::to_string(child) + "/stat");
        // The state letter follows the command name, which stands in parentheses and may contain
        // some itself, so the last one is searched for. In "42 (a b) Z 1" it is at index 7 and the
        // state at index 9.
        size_t close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && close + 2 < stat.size() &&
                                (stat[close + 2] == 'Z' || stat[close + 2] == 'X'));
    };
    // Allows up to 5 s, since a killed process may take a moment to disappear.
    for (int i = 0; i < 50 && !ended(); i++) usleep(100000);
    EXPECT_TRUE(ended()) << "process " << child << " still runs";
    // Keeps a failed test from leaving the process behind.
    if (!ended()) kill(child, SIGKILL);
}

TEST_F(Diagnostics, FatalSignalsUseTheConfiguredStatus) {
    // The status set by set_signal_exit_code replaces the default one, which the abort case then
    // shows unchanged.
    EXPECT_EQ(exit_code(run({"segv_status"})), 77);
    EXPECT_EQ(exit_code(run({"abort"})), EXIT_SIGNAL);
    EXPECT_NE(read("stderr.txt").find("SIGABRT: abort called\n"), std::string::npos);
}

TEST_F(Diagnostics, SigpipeIsReportedAndSurvived) {
    EXPECT_EQ(exit_code(run({"sigpipe"})), 0);
    // The write fails with -1 and the helper runs on to its end, so the signal was reported
    // without ending the process.
    EXPECT_EQ(out, "write=-1 survived\n");
    EXPECT_EQ(read("stderr.txt"), "SIGPIPE: write on a pipe with no reader\n");
}

TEST_F(Diagnostics, TraceLinesOnlyWithTraceFlag) {
    EXPECT_EQ(exit_code(run({"trace"})), 0);
    std::string log = read("stderr.txt");
    // "[Tue Dec 22 03:15:47 2026] TRACE: value 42\n"
    ASSERT_EQ(log.size(), 1 + 24 + 1 + strlen(" TRACE: value 42\n")) << log;
    EXPECT_EQ(log[0], '[');
    // The bracket is at index 0 and the 24 characters of the time at 1 to 24, so the closing
    // bracket is at 25.
    EXPECT_EQ(log.substr(25), "] TRACE: value 42\n");

    // Removed because flag 0x20 appends, and the trace line of the first run would still be there.
    // With that flag alone the log is created but stays empty.
    unlink(path("stderr.txt").c_str());
    EXPECT_EQ(exit_code(run({"trace", "0x20"})), 0);
    EXPECT_EQ(read("stderr.txt"), "");
}

TEST_F(Diagnostics, CycleArchivesAnOversizedLogAndStartsAfresh) {
    write("stderr.txt", "old content\n");
    EXPECT_EQ(exit_code(run({"cycle"})), 0);
    EXPECT_EQ(out, "cycle=0\n");
    std::string old = read("stderr.old");
    // The limit is 10 bytes and the old content alone has 12. The archive holds the earlier text
    // followed directly by the trace line, so nothing is lost between them.
    EXPECT_EQ(old.find("old content\n["), 0u) << old;
    EXPECT_NE(old.find("TRACE: a trace line longer than ten bytes\n"), std::string::npos);
    // After the cycle, standard error writes to the new file and no longer to the archived one.
    EXPECT_EQ(read("stderr.txt"), "after cycle\n");
}

TEST_F(Diagnostics, SettingsFromInitData) {
    write("init_data.xml",
          "<app_init_data>\n"
          "<zelka_dir>  /var/lib/zelka &amp; co </zelka_dir>\n"
          "<symstore>http://first</symstore>\n"
          "<proxy_info>\n"
          "<use_http_proxy/>\n"
          "<http_server_name>proxy.example</http_server_name>\n"
          "</proxy_info>\n"
          "</app_init_data>\n"
          "<zelka_dir>after the end</zelka_dir>\n");
    EXPECT_EQ(exit_code(run({"settings"})), 0);
    // The directory is trimmed and its &amp; decoded, and the element after the closing tag is
    // ignored. The helper sets a symstore later, but the one from the file stays. A proxy without
    // a port is shown with 0.
    EXPECT_EQ(out, "dir=[/var/lib/zelka & co] symstore=[http://first] proxy=1 [proxy.example:0]\n");

    write("init_data.xml",
          "<app_init_data>\n<http_server_name>p</http_server_name>\n"
          "<http_server_port>0x1f90</http_server_port>\n</app_init_data>\n");
    EXPECT_EQ(exit_code(run({"settings"})), 0);
    // Server and port are given, but without use_http_proxy the proxy is off and its text empty.
    // The file names no symstore, so the helper's own value takes effect.
    EXPECT_EQ(out, "dir=[] symstore=[http://later] proxy=0 []\n");

    write("init_data.xml",
          "<use_http_proxy/>\n<http_server_name>p</http_server_name>\n"
          "<http_server_port>0x1f90</http_server_port>\n");
    EXPECT_EQ(exit_code(run({"settings"})), 0);
    // The settings are also read without the enclosing element, and the port may be hexadecimal:
    // 0x1f90 = 8080.
    EXPECT_EQ(out, "dir=[] symstore=[http://later] proxy=1 [p:8080]\n");
}

}  // namespace
