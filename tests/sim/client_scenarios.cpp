// zelka_client running whole tasks of a small test application linked with
// the runtime: messages both ways, reports, trickles and uploads, restarts,
// the end of a task and the client's own exit status.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "lib/util.h"

namespace fs = std::filesystem;

namespace {

const std::string client = std::string(ZELKA_BIN_DIR) + "/zelka_client";
const std::string app = std::string(ZELKA_BIN_DIR) + "/zelka_client_test_app";

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test gets a new fixture object, and with it its own root directory and an empty summary.
// Tests that start the client several times share both between those runs and have to clear them
// by hand.
class ClientScenario : public ::testing::Test {
protected:
    std::string root, data, slot, out;
    std::map<std::string, std::string> summary;

    void SetUp() override {
        char name[] = "/tmp/zelka_client_scenarioXXXXXX";
        // mkdtemp replaces the X characters in place, so name has to be a writable array. Only
        // root is created here; data, slot and out are just paths that the client or start_client
        // fills later.
        root = mkdtemp(name);
        data = root + "/data";
        slot = data + "/slots/0";
        out = root + "/client_output.txt";
    }
    void TearDown() override {
        // After a failure the directory stays for inspection and the client's output is printed.
        if (!HasFailure()) fs::remove_all(root);
        else fprintf(stderr, "client output:\n%s\n", read_all(out).c_str());
    }

    // Runs the client with `options`, then "--" and the test application with
    // `app_args`; returns the client's exit status (-1 if it did not end in
    // `limit` seconds).
    int run(std::vector<std::string> options, std::vector<std::string> app_args, double limit = 60) {
        // The status tells how the task ended: 0 finished, 1 failed, 2 bad options, 3 could not
        // start, 4 aborted, 5 restart limit, 6 timeout, 7 no finish, 8 client exit, 9 interrupted.
        // The summary is read only after the client has ended.
        int status = run_argv(client_argv(options, app_args), limit);
        read_summary();
        return status;
    }

    std::vector<std::string> client_argv(const std::vector<std::string>& options,
                                         const std::vector<std::string>& app_args) {
        std::vector<std::string> argv = {client, "--data-dir", data, "--summary-file",
                                         root + "/summary.txt", "--progress", "lines",
                                         "--report-interval", "1"};
        // The caller's options must come before "--", since what follows it is the application's
        // program and arguments.
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--");
        argv.push_back(app);
        argv.insert(argv.end(), app_args.begin(), app_args.end());
        return argv;
    }

    // Adds to the map without clearing it, so keys of an earlier run survive if the new file lacks
    // them. A line is split at its first '=', and the value may hold more of them. A key that is
    // absent reads as an empty string in the tests.
    void read_summary() {
        std::ifstream in(root + "/summary.txt");
        std::string line;
        while (std::getline(in, line)) {
            size_t eq = line.find('=');
            if (eq != std::string::npos) summary[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }

    int run_argv(const std::vector<std::string>& argv, double limit) {
        return wait_client(start_client(argv), limit);
    }

    // Everything the child needs is made before fork: it only redirects and execs.
    pid_t start_client(const std::vector<std::string>& argv) {
        std::vector<char*> a;
        // The pointers borrow the strings in argv, which must live until the fork. execv wants
        // non-const pointers and a null at the end.
        for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        // O_TRUNC means that out holds the output of the latest client only. O_CLOEXEC closes this
        // descriptor at exec, while the copies that dup2 makes as 1 and 2 stay open.
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            execv(a[0], a.data());
            // Reached only if execv failed. _exit skips the exit handlers and stdio buffers copied
            // from the test process, which exit would run and flush a second time.
            _exit(127);
        }
        close(fd);
        return pid;
    }

    // The client's exit status, or -1 (and the client killed) after `limit` seconds.
    int wait_client(pid_t pid, double limit) {
        double end = dtime() + limit;
        int status = 0;
        // With WNOHANG, waitpid returns 0 as long as the client runs, which leaves room to check
        // the deadline.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (dtime() > end) {
                kill(pid, SIGKILL);
                // The killed client still has to be reaped, or it would stay a zombie until the
                // test program ends.
                waitpid(pid, &status, 0);
                return -1;
            }
            zelka_sleep(0.05);
        }
        // A client that died from a signal also gives -1, so it cannot pass for one of the normal
        // statuses.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // A log that does not exist yet reads as an empty string, so this can be polled before the
    // application has started.
    std::string app_log() { return read_all(slot + "/app_log.txt"); }

    // Waits until the application's log holds `text`.
    bool log_shows(const std::string& text, double seconds) {
        double end = dtime() + seconds;
        while (dtime() < end) {
            if (app_log().find(text) != std::string::npos) return true;
            zelka_sleep(0.2);
        }
        return false;
    }
};

}  // namespace

TEST_F(ClientScenario, FinishedTaskWithReportsTricklesAndUploads) {
    // --wu_name and --ncpus are init-data values that the client passes on; the log line checked
    // below shows that the application received them.
    int status = run({"--wss", "1000000", "--max-wss", "2000000", "--wu_name", "wu_42", "--ncpus", "2"},
                     {"--seconds", "3", "--checkpoint", "1", "--trickle", "progress:<p>half</p>",
                      "--upload", "result.txt", "--graphics"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(summary["outcome"], "finished");
    EXPECT_EQ(summary["exit_status"], "0");
    EXPECT_EQ(summary["finish_status"], "0");
    EXPECT_EQ(summary["runs"], "1");
    EXPECT_EQ(summary["trickles"], "1");
    EXPECT_EQ(summary["uploads"], "1");
    // Counts that depend on timing get a lower bound only, as a loaded machine can shift them.
    EXPECT_GE(std::stoi(summary["checkpoints"]), 2);
    EXPECT_GE(std::stoi(summary["heartbeats"]), 3);
    EXPECT_EQ(summary["fraction_done"], "1.000");
    EXPECT_EQ(summary["web_graphics_url"], "http://localhost:8080/graphics");
    EXPECT_EQ(summary["remote_desktop_addr"], "localhost:5901");
    EXPECT_EQ(summary["api_version"], "7.7.0");

    std::string log = app_log();
    EXPECT_NE(log.find("start run=1 wu_name=wu_42 slot=0 ncpus=2.000000 wu_cpu_time=0.000000 standalone=0"),
              std::string::npos) << log;
    EXPECT_NE(log.find("heartbeat wss=1000000 max_wss=2000000"), std::string::npos) << log;
    EXPECT_NE(log.find("upload result.txt status=0"), std::string::npos) << log;
    // The application's argument "progress:<p>half</p>" is split at the colon: the first part
    // becomes the variety and the rest the body.
    EXPECT_EQ(read_all(data + "/outbox/0/trickle_up_1.xml"), "<variety>progress</variety>\n<p>half</p>");
    EXPECT_EQ(read_all(data + "/uploads/0/result.txt"), "result of wu_42\n");
    EXPECT_EQ(read_all(slot + "/zelka_ufs_result.txt"), "<status>0</status>\n");
    // The request file must be gone once the upload is done, while the status file above stays as
    // the answer.
    EXPECT_FALSE(fs::exists(slot + "/zelka_ufr_result.txt"));
    EXPECT_NE(read_all(out).find("summary outcome=finished\n"), std::string::npos);
}

TEST_F(ClientScenario, UploadsStayInsideTheDataDirectory) {
    // The application offers a link whose target lies outside the data directory. The upload is
    // refused and reported to the application, but the task itself still finishes with 0.
    int status = run({}, {"--seconds", "1", "--upload-link", "secret.txt=/etc/passwd"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(summary["uploads"], "0");
    EXPECT_NE(app_log().find("upload secret.txt status=-163"), std::string::npos) << app_log();
    EXPECT_FALSE(fs::exists(data + "/uploads/0/secret.txt"));
    EXPECT_NE(read_all(out).find("upload of secret.txt refused: missing, or outside the data directory"),
              std::string::npos);
}

TEST_F(ClientScenario, ControlMessagesReachTheApplication) {
    std::string message = root + "/down.xml";
    std::ofstream(message) << "<message>hello</message>\n";
    // An --at value is a time in seconds, an action and, for some actions, an argument after a
    // second colon. The last action comes at 5.5, before the 6 seconds of work are over.
    int status = run({"--at", "1:suspend", "--at", "2:trickle-down:" + message, "--at", "3:resume",
                      "--at", "3.5:reread:ncpus=3,cpu_usage_limit=40", "--at", "4:network-off",
                      "--at", "5.5:network-on"},
                     {"--seconds", "6", "--want-network"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(summary["outcome"], "finished");
    EXPECT_EQ(summary["trickle_downs"], "1");
    EXPECT_GE(std::stoi(summary["control_messages"]), 4);
    std::string log = app_log();
    EXPECT_NE(log.find("network granted"), std::string::npos) << log;
    const char* in_order[] = {"suspended", "trickle_down trickle_down_1.xml <message>hello</message>",
                              "resumed", "reread ncpus=3.000000 cpu_usage_limit=40.000000",
                              "network_suspended=1", "network_suspended=0"};
    size_t at = 0;
    for (const char* text : in_order) {
        // Each search starts at the previous match, so the texts must appear in this order and not
        // merely somewhere in the log.
        size_t found = log.find(text, at);
        ASSERT_NE(found, std::string::npos) << text << "\n" << log;
        at = found;
    }
    // The reread also rewrites the file in the slot, from which the application takes the new
    // values.
    EXPECT_NE(read_all(slot + "/init_data.xml").find("<ncpus>3.000000</ncpus>"), std::string::npos);
}

TEST_F(ClientScenario, RestartAfterTemporaryExit) {
    // The application asks for a pause of 600 seconds and the client cuts it to 1, which keeps the
    // test short. The summary still reports the 600 that were asked for.
    int status = run({"--max-restart-delay", "1"},
                     {"--seconds", "1", "--checkpoint", "0.5", "--temporary-exit", "600",
                      "--temporary-exit-runs", "1"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(summary["outcome"], "finished");
    EXPECT_EQ(summary["runs"], "2");
    EXPECT_EQ(summary["restarts"], "1");
    EXPECT_EQ(summary["temporary_exits"], "1");
    EXPECT_EQ(summary["last_restart_delay"], "600.000");
    std::string log = app_log();
    EXPECT_NE(log.find("temporary exit"), std::string::npos) << log;
    // The second run starts from the CPU time banked at the last checkpoint.
    size_t second = log.find("start run=2 ");
    ASSERT_NE(second, std::string::npos) << log;
    // The search begins at the second start line, because the first run rightly logs a zero CPU
    // time.
    EXPECT_EQ(log.find("wu_cpu_time=0.000000", second), std::string::npos) << log;
    EXPECT_NE(read_all(out).find("restart asked after 600.0 s (test pause)"), std::string::npos);
}

TEST_F(ClientScenario, RestartLimit) {
    // One restart is allowed and the application asks for a pause in every run: the first run uses
    // up the restart, and the second request ends the task after 2 runs.
    int status = run({"--max-restart-delay", "0", "--max-restarts", "1"},
                     {"--seconds", "0.3", "--temporary-exit", "5", "--temporary-exit-runs", "99"});
    EXPECT_EQ(status, 5);
    EXPECT_EQ(summary["outcome"], "restart_limit");
    EXPECT_EQ(summary["runs"], "2");
    EXPECT_EQ(summary["message"], "test pause");
    EXPECT_EQ(summary["notice"], "1");
}

TEST_F(ClientScenario, QuitThenRestartedUntilFinished) {
    // The quit at 1 second comes before the 2.5 seconds of work are done, so a second run is
    // needed to finish.
    int status = run({"--at", "1:quit", "--max-restart-delay", "0"}, {"--seconds", "2.5"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(summary["outcome"], "finished");
    EXPECT_EQ(summary["runs"], "2");
    EXPECT_NE(app_log().find("quit\n"), std::string::npos);
}

// Status 0 without an end file is the application stopping for now, as
// after a quit: run again, also when the client asked for nothing, and
// counted against the restart limit.
TEST_F(ClientScenario, PlainExitWithStatusZeroIsRestarted) {
    struct Case {
        std::vector<std::string> app_args;
        int status;
        const char* outcome;
        const char* runs;
    };
    // In the first case only run 1 exits plainly and run 2 finishes. In the second every run does:
    // one start and two restarts give 3 runs before the limit stops it.
    const Case cases[] = {
        {{"--seconds", "0.3", "--exit-plain", "--exit-plain-runs", "1"}, 0, "finished", "2"},
        {{"--seconds", "0.3", "--exit-plain"}, 5, "restart_limit", "3"},
    };
    for (const Case& c : cases) {
        // Both resets are needed: read_summary() only adds to the map, and the client would
        // otherwise find the slot of the previous case.
        summary.clear();
        fs::remove_all(data);
        EXPECT_EQ(run({"--max-restarts", "2", "--max-restart-delay", "0"}, c.app_args), c.status) << c.outcome;
        EXPECT_EQ(summary["outcome"], c.outcome);
        EXPECT_EQ(summary["runs"], c.runs);
        EXPECT_EQ(summary["temporary_exits"], "0");
    }
}

TEST_F(ClientScenario, RuntimeActingOnQuitAndAbort) {
    int status = run({"--at", "2.5:quit", "--at", "2@2.5:abort", "--max-restart-delay", "0"},
                     {"--seconds", "20", "--acting"});
    EXPECT_EQ(status, 4);
    EXPECT_EQ(summary["outcome"], "aborted");
    EXPECT_EQ(summary["exit_status"], "194");
    EXPECT_EQ(summary["finish_status"], "none");
    EXPECT_EQ(summary["runs"], "2");
    EXPECT_GT(std::stod(summary["fraction_done"]), 0);  // the runtime's own reports
}

TEST_F(ClientScenario, AbortedTaskFinishesWith194) {
    int status = run({"--at", "1:abort"}, {"--seconds", "20"});
    EXPECT_EQ(status, 4);
    EXPECT_EQ(summary["outcome"], "aborted");
    // Here the application handles the abort and finishes with 194, so the number arrives as a
    // finish status, unlike in the test above.
    EXPECT_EQ(summary["finish_status"], "194");
    EXPECT_EQ(summary["message"], "aborted by the client");
}

TEST_F(ClientScenario, EndsThatAreNotASuccess) {
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> app_args;
        int status;
        const char* outcome;
        const char* message;
    };
    // A plain exit with 75 is not restarted, although a plain exit with 0 is. In the last case the
    // quit at 0.5 is ignored, so the client kills the application once the 1 second of grace has
    // passed.
    const Case cases[] = {
        {{}, {"--seconds", "0.3", "--status", "3", "--message", "bad input"}, 1, "failed", "bad input"},
        {{}, {"--seconds", "0.3", "--exit-plain", "--status", "75"}, 7, "no_finish",
         "the application ended without finishing or asking for a restart"},
        {{"--timeout", "1.5"}, {"--seconds", "30"}, 6, "timeout", "killed after the timeout of 1.5 s"},
        {{"--at", "0.5:quit", "--grace", "1"}, {"--seconds", "30", "--ignore-quit"}, 7, "no_finish",
         "killed: it did not end within 1.0 s of the request"},
    };
    for (const Case& c : cases) {
        summary.clear();
        fs::remove_all(data);
        EXPECT_EQ(run(c.options, c.app_args), c.status) << c.outcome;
        EXPECT_EQ(summary["outcome"], c.outcome);
        EXPECT_EQ(summary["message"], c.message);
    }
}

TEST_F(ClientScenario, AnEndFileThatIsADirectoryIsAnUnusableSlot) {
    // A directory in place of an end file can be neither read nor taken as absent. The client must
    // stop with status 3 and not guess at a result or start another run.
    for (const char* name : {"zelka_finish_called", "zelka_temporary_exit"}) {
        summary.clear();
        fs::remove_all(data);
        EXPECT_EQ(run({}, {"--seconds", "0.3", "--make-dir", name}), 3) << name;
        EXPECT_EQ(summary["outcome"], "start_failed");
        EXPECT_EQ(summary["message"],
                  "the task's end files cannot be read: " + slot + "/" + name + ": Is a directory");
        // When the temporary-exit name is the blocked one, the finish file is still readable and
        // gives 0, yet the outcome stays start_failed.
        EXPECT_EQ(summary["finish_status"],
                  std::string(name) == "zelka_finish_called" ? "unreadable" : "0");
        EXPECT_EQ(summary["runs"], "1");
    }
}

TEST_F(ClientScenario, ClientLeavingWithoutWarning) {
    // The client goes and leaves its application running, so run() returns early and the log has
    // to be polled afterwards.
    int status = run({"--client-pid", "--at", "1:exit"}, {"--seconds", "60"});
    EXPECT_EQ(status, 8);
    EXPECT_EQ(summary["outcome"], "client_exit");
    // With the client's process id in its init data the application notices
    // within ten seconds that the client is gone.
    EXPECT_TRUE(log_shows("no_heartbeat", 20)) << app_log();
}

TEST_F(ClientScenario, StoppedHeartbeatsMeanADeadClient) {
    // The client stays alive but silent. The limit of 90 seconds is above the 60 seconds of work,
    // so an application that missed the silence would fail on the elapsed check below and not on a
    // killed client.
    int status = run({"--at", "1:stop-heartbeats"}, {"--seconds", "60"}, 90);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(summary["outcome"], "finished");
    EXPECT_NE(app_log().find("no_heartbeat"), std::string::npos) << app_log();
    EXPECT_LT(std::stod(summary["elapsed"]), 60);
}

TEST_F(ClientScenario, StopSignalQuitsWithoutRestart) {
    // Started without run(), because the test needs the process id to send a signal while the
    // client is working.
    pid_t pid = start_client(client_argv({}, {"--seconds", "60"}));
    // The signal must not come before the application runs, or there would be nothing to quit and
    // no log entry to check.
    ASSERT_TRUE(log_shows("start run=1", 20));
    zelka_sleep(0.5);
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_client(pid, 30), 9);
    read_summary();
    EXPECT_EQ(summary["outcome"], "interrupted");
    // A quit normally leads to another run, as in QuitThenRestartedUntilFinished; after a stop
    // signal it must not.
    EXPECT_EQ(summary["runs"], "1");
    EXPECT_NE(app_log().find("quit\n"), std::string::npos) << app_log();
}

TEST_F(ClientScenario, ASecondClientCannotTakeABusySlot) {
    pid_t first = start_client(client_argv({}, {"--seconds", "4"}));
    ASSERT_TRUE(log_shows("start run=1", 20));
    // The second client needs its own output file, since start_client() truncates out while the
    // first client is still writing to it.
    std::string first_out = out;
    out = root + "/second_output.txt";
    EXPECT_EQ(run_argv({client, "--data-dir", data, "--", app}, 20), 3);
    EXPECT_EQ(read_all(out), "zelka_client: slot " + slot + " is in use by another client (" + slot +
                                 ".lock is locked)\n");
    // Being turned away must not disturb the owner of the slot: the first client still finishes
    // its task.
    EXPECT_EQ(wait_client(first, 30), 0);
    EXPECT_NE(app_log().find("finish 0"), std::string::npos) << app_log();
    // TearDown prints out on failure, so it is pointed back at the first client's output.
    out = first_out;
}

TEST_F(ClientScenario, OptionAndFileErrors) {
    struct Case {
        std::vector<std::string> argv;
        int status;
        std::string message;
    };
    // Mistakes on the command line give status 2, files that are missing give 3.
    const Case cases[] = {
        {{client, "--data-dir", data, "--slot", "x", "--", app}, 2,
         "zelka_client: --slot: \"x\" is not a whole number of 0 or more\n"},
        {{client, "--data-dir", data, "--bogus", "1", "--", app}, 2,
         "zelka_client: unknown option --bogus (neither a client option nor an init-data value)\n"},
        {{client, "--data-dir", data, "--ncpus", "many", "--", app}, 2, "zelka_client: ncpus: \"many\" is not a number\n"},
        {{client, "--data-dir", data, "--file", root + "/vm_image.vdi", "--", app}, 3,
         "zelka_client: application file " + root + "/vm_image.vdi does not exist or is not a regular file\n"},
        {{client, "--data-dir", data, "--", root + "/no_app"}, 3,
         "zelka_client: application program " + root + "/no_app not found or not executable\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_argv(c.argv, 20), c.status) << c.message;
        std::string text = read_all(out);
        // Only the first line is compared, with its newline. If there is no newline, npos + 1
        // wraps to 0 and the empty text fails the comparison.
        EXPECT_EQ(text.substr(0, text.find('\n') + 1), c.message);
        // Each error has to be found before the slot directory is made, which is also why the
        // cases can share one data directory without cleaning.
        EXPECT_FALSE(fs::exists(slot)) << c.message;
    }
}
