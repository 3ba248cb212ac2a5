// Scenarios: the runtime in a process of its own (runtime_test_helper)
// against a client played by the test: a slot directory with init_data.xml
// and the channel file, messages on the channels, and the files and exit
// status left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "api/app_ipc.h"
#include "api/shmem.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "tests/file_text.h"
#include "tests/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Holds one helper process at a time. Commands go down to_app and answers come back on from_app,
// while the client's messages pass through block. A test that starts the helper more than once
// closes the old pipes and sets them to -1 before the next start(), since TearDown closes just the
// last pair.
struct RuntimeProcess : ::testing::Test {
    TempDir tmp{"runtime"};
    std::string dir = tmp.path();
    // The test's mapping of the channel file in the slot directory. The helper maps the same file,
    // so what is sent here reaches it.
    CHANNEL_BLOCK* block = nullptr;
    // Above 0 only while there is a helper to reap. wait_exit() sets it back to -1, so that
    // TearDown does not signal a pid the system may have given to another process.
    pid_t pid = -1;
    int to_app = -1;
    int from_app = -1;
    std::string pending;  // helper output not yet consumed

    // The channel file must be there at its full size before the helper starts, because the
    // runtime looks for it during initialisation and otherwise goes standalone.
    void SetUp() override {
        ASSERT_FALSE(dir.empty());
        void* p;
        ASSERT_EQ(create_shmem_mmap(path("zelka_mmap_file").c_str(), sizeof(CHANNEL_BLOCK), &p), 0);
        block = static_cast<CHANNEL_BLOCK*>(p);
    }
    void TearDown() override {
        if (pid > 0) {
            // SIGKILL also ends a helper that is suspended or that has only recorded a quit;
            // waitpid then removes the zombie.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (to_app >= 0) close(to_app);
        if (from_app >= 0) close(from_app);
        if (block) detach_shmem_mmap(block, sizeof(CHANNEL_BLOCK));
    }

    std::string path(const std::string& name) { return tmp.file(name); }
    std::string read(const std::string& name) { return read_text(path(name)); }
    bool exists(const std::string& name) { return path_exists(path(name)); }
    void write(const std::string& name, const std::string& text) { write_text(path(name), text); }
    // init_data.xml selecting the channel file, with extra elements.
    void write_init_data(const std::string& extra = "") {
        write("init_data.xml", "<app_init_data>\n<shm_key>-1</shm_key>\n" + extra + "</app_init_data>\n");
    }

    // Runs the helper in the slot directory with its standard input and output on two pipes. It
    // returns without waiting for the runtime, so callers wait for the "ready" line first. Log
    // output is not piped; the tests read it from stderr.txt.
    void start(std::vector<std::string> args) {
        int in[2], out[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The helper must not keep its own copy of in[1]: it would hold its input open and
            // never see the end of file when the test closes to_app.
            close(in[0]); close(in[1]); close(out[0]); close(out[1]);
            // The codes 120 and 121 tell a failed chdir or execv from the helper's own results.
            // _exit leaves alone the stdio buffers and exit handlers that the fork copied from the
            // test program.
            if (chdir(dir.c_str()) != 0) _exit(120);
            const char* asan = getenv("ASAN_OPTIONS");
            // In a build with AddressSanitizer its handlers for segmentation faults and aborts are
            // turned off, so that the runtime's own handler gets the signal. Options already set
            // are kept in front.
            std::string opts = std::string(asan ? asan : "") + ":handle_segv=0:handle_abort=0";
            setenv("ASAN_OPTIONS", opts.c_str(), 1);
            std::string prog = std::string(ZELKA_BIN_DIR) + "/runtime_test_helper";
            // The pointers lead into prog and args, which both live until execv replaces the
            // process. The list has to end with a null pointer.
            std::vector<char*> argv{const_cast<char*>(prog.c_str())};
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(prog.c_str(), argv.data());
            _exit(121);
        }
        // The parent gives up the child's ends. With out[1] still open here, read() would not
        // report the end of the output after the helper is gone, and wait_line() would sit out its
        // whole time limit.
        close(in[0]);
        close(out[1]);
        to_app = in[1];
        from_app = out[0];
        // Writing to a helper that has ended then fails with an error that tell() reports, instead
        // of killing the test program.
        signal(SIGPIPE, SIG_IGN);
    }

    // The next helper line starting with `prefix` (earlier lines are
    // dropped); empty when none comes within `seconds`.
    std::string wait_line(const std::string& prefix, double seconds = 10) {
        auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        for (;;) {
            size_t nl;
            // Lines already buffered are used up before more is read. With "status x\npo" in
            // pending and the prefix "pong", the status line is dropped and "po" stays until the
            // rest of its line arrives.
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (line.compare(0, prefix.size(), prefix) == 0) return line;
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - Clock::now()).count());
            if (left <= 0) return "";
            struct pollfd pfd = {from_app, POLLIN, 0};
            // A time-out and an interrupting signal both lead back to the top, where the time left
            // is worked out again, so the deadline holds either way.
            if (poll(&pfd, 1, left) <= 0) continue;
            char buf[1024];
            // The scope operator picks the system call; the fixture's own read() would hide it.
            ssize_t n = ::read(from_app, buf, sizeof(buf));
            // No more output can come once the helper has closed its end, so there is no point in
            // waiting for the deadline.
            if (n <= 0) return "";
            pending.append(buf, n);
        }
    }
    void tell(const std::string& line) {
        std::string text = line + "\n";
        EXPECT_EQ(::write(to_app, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Lines that arrive before the answer are dropped, status lines among them. A test that needs
    // a status line has to wait for it before it sends the next command.
    std::string command(const std::string& line, const std::string& reply_prefix,
                        double seconds = 10) {
        tell(line);
        return wait_line(reply_prefix, seconds);
    }
    // Puts a message into a client-to-application channel once it is free.
    bool send(MSG_CHANNEL& ch, const char* msg, double seconds = 5) {
        auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        // send_msg fails while the previous message still lies in the channel, so this tries again
        // every 10 ms until the runtime has taken it.
        while (!ch.send_msg(msg)) {
            if (Clock::now() > deadline) return false;
            usleep(10000);
        }
        return true;
    }
    // The next message of an application-to-client channel; empty on time-out.
    std::string receive(MSG_CHANNEL& ch, double seconds = 5) {
        auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        char msg[MSG_CHANNEL_SIZE];
        while (!ch.get_msg(msg)) {
            if (Clock::now() > deadline) return "";
            usleep(10000);
        }
        return msg;
    }
    // The helper's raw wait status; -1 if it did not end in time.
    int wait_exit(double seconds) {
        auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        int status;
        while (Clock::now() < deadline) {
            // waitpid has no time limit of its own, hence the polling with WNOHANG every 20 ms.
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return status;
            }
            usleep(20000);
        }
        return -1;
    }
    static int exit_code(int status) {
        // A death by signal gives -1, which no expected exit code equals. So does the -1 that
        // wait_exit() returns on time-out: its low seven bits are all set, and WIFEXITED wants
        // them to be 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// The line for a runtime with nothing on record; a resume after a suspend brings it back.
const char* const IDLE = "status nohb=0 susp=0 quit=0 reread=0 abort=0 net=0 wss=0 maxwss=0";

// The rows build on one another. Reread, quit and abort stay set once recorded, susp follows the
// latest suspend or resume, and net follows each heartbeat. The value 1e999 does not fit a double,
// so wss keeps 1.5e+06 from the row before, while net falls back to 0 because that heartbeat has
// no suspend_network.
TEST_F(RuntimeProcess, ControlMessagesAreRecordedWithoutActing) {
    write_init_data();
    start({"wrapper"});
    EXPECT_EQ(wait_line("ready"), "ready rc=0 standalone=0 until=300");
    EXPECT_EQ(wait_line("status"), IDLE);
    EXPECT_TRUE(exists("zelka_lockfile"));
    struct Case {
        const char* channel;  // "control" or "heartbeat"
        const char* msg;
        const char* status;
    };
    const Case cases[] = {
        {"control", "<suspend/>", "status nohb=0 susp=1 quit=0 reread=0 abort=0 net=0 wss=0 maxwss=0"},
        {"control", "<resume/>", IDLE},
        {"control", "<suspend/><reread_app_info/>",
         "status nohb=0 susp=1 quit=0 reread=1 abort=0 net=0 wss=0 maxwss=0"},
        {"control", "<suspend/><resume/>",
         "status nohb=0 susp=0 quit=0 reread=1 abort=0 net=0 wss=0 maxwss=0"},
        {"heartbeat", "<heartbeat/><wss>1.5e6</wss><max_wss>2e6</max_wss><suspend_network/>",
         "status nohb=0 susp=0 quit=0 reread=1 abort=0 net=1 wss=1.5e+06 maxwss=2e+06"},
        {"heartbeat", "<heartbeat/><wss>1e999</wss>",
         "status nohb=0 susp=0 quit=0 reread=1 abort=0 net=0 wss=1.5e+06 maxwss=2e+06"},
        {"control", "<quit/>", "status nohb=0 susp=0 quit=1 reread=1 abort=0 net=0 wss=1.5e+06 maxwss=2e+06"},
        {"control", "<abort/>", "status nohb=0 susp=0 quit=1 reread=1 abort=1 net=0 wss=1.5e+06 maxwss=2e+06"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        // strcmp gives 0 for "control", so a nonzero result selects the heartbeat channel.
        MSG_CHANNEL& ch = strcmp(c.channel, "control") ? block->heartbeat : block->process_control;
        ASSERT_TRUE(send(ch, c.msg));
        // Waiting for the status after each message keeps the rows apart; two messages handled
        // between two status lines could not be told from one.
        EXPECT_EQ(wait_line("status"), c.status);
    }
    // Acting off: quit and abort only recorded, the process still answers.
    EXPECT_EQ(command("ping", "pong"), "pong");
    tell("finish 0");
    int status = wait_exit(10);
    EXPECT_EQ(exit_code(status), 0);
    EXPECT_EQ(read("zelka_finish_called"), "0\n");
    EXPECT_FALSE(exists("zelka_lockfile"));
}

// Covers how the mode and the first checkpoint time are chosen. A checkpoint_period of 60.9 is cut
// to 60, and a minimum period of 120 takes the place of the default 300 when init_data.xml names
// no period.
TEST_F(RuntimeProcess, InitialisationVariants) {
    struct Case {
        const char* init_data;  // null: no file
        const char* min_period;
        const char* ready;
        const char* log;  // a line the runtime must have logged, or null
        off_t channel_file_size;  // the client's file cut to this size; 0: whole
    };
    const Case cases[] = {
        {nullptr, nullptr, "ready rc=0 standalone=1 until=300", nullptr, 0},
        // No shm_key means key 0: the System V segment is not there.
        {"<app_init_data>\n</app_init_data>\n", nullptr, "ready rc=0 standalone=1 until=300",
         " Can't set up shared mem: -1. Will run in standalone mode.\n", 0},
        {"<app_init_data>\n<shm_key>-1</shm_key>\n<checkpoint_period>60.9</checkpoint_period>\n"
         "</app_init_data>\n", nullptr, "ready rc=0 standalone=0 until=60", nullptr, 0},
        {"<app_init_data>\n<shm_key>-1</shm_key>\n</app_init_data>\n", "120",
         "ready rc=0 standalone=0 until=120", nullptr, 0},
        // A channel file shorter than the block would put channels outside the mapping.
        {"<app_init_data>\n<shm_key>-1</shm_key>\n</app_init_data>\n", nullptr,
         "ready rc=0 standalone=1 until=300", " Can't set up shared mem: -1. Will run in standalone mode.\n",
         sizeof(CHANNEL_BLOCK) - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ready);
        // All rows share one slot directory. An old stderr.txt would satisfy the log check of a
        // later row, since two rows expect the same line, and an old init_data.xml would undo the
        // row that wants none.
        unlink(path("init_data.xml").c_str());
        unlink(path("stderr.txt").c_str());
        if (c.init_data) write("init_data.xml", c.init_data);
        off_t channel_size = c.channel_file_size ? c.channel_file_size : sizeof(CHANNEL_BLOCK);
        // Has to come before start(), because the size counts when the runtime attaches. The last
        // row is short by a single byte, the smallest shortage there can be.
        ASSERT_EQ(truncate(path("zelka_mmap_file").c_str(), channel_size), 0);
        std::vector<std::string> args{"wrapper"};
        if (c.min_period) args.push_back(c.min_period);
        start(args);
        EXPECT_EQ(wait_line("ready"), c.ready);
        // The end of its input makes the helper finish with status 0. The output pipe stays open
        // until it has ended, so its last lines still have a reader.
        close(to_app);
        to_app = -1;
        EXPECT_EQ(exit_code(wait_exit(10)), 0);
        if (c.log) {
            EXPECT_NE(read("stderr.txt").find(c.log), std::string::npos) << read("stderr.txt");
        }
        close(from_app);
        from_app = -1;
        // Output left from this run must not answer a wait_line() in the next.
        pending.clear();
    }
}

TEST_F(RuntimeProcess, DeadClientByMissingHeartbeats) {
    write_init_data();
    start({"wrapper"});
    auto started = Clock::now();
    ASSERT_EQ(wait_line("ready"), "ready rc=0 standalone=0 until=300");
    // The longer prefix skips the idle status line printed at the start. No heartbeat is ever
    // sent; the limit is 30 seconds, and 45 leaves room for a slow machine.
    EXPECT_EQ(wait_line("status nohb=1", 45), "status nohb=1 susp=0 quit=0 reread=0 abort=0 net=0 wss=0 maxwss=0");
    // One second less than the limit, because this clock and the runtime's count do not start at
    // the same moment.
    EXPECT_GE(Clock::now() - started, std::chrono::seconds(29));
    // Acting off: recorded, the application goes on.
    EXPECT_EQ(command("ping", "pong"), "pong");
    std::string log = read("stderr.txt");
    EXPECT_NE(log.find(" No heartbeat from client for 30 sec - exiting\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" timer handler: client dead, exiting\n"), std::string::npos) << log;
}

TEST_F(RuntimeProcess, VanishedClientProcessEndsActingRuntime) {
    // This child stands for the client process: it does nothing but sleep until it is killed, and
    // its pid goes into init_data.xml.
    pid_t client = fork();
    if (client == 0) {
        pause();
        _exit(0);
    }
    write_init_data("<client_pid>" + std::to_string(client) + "</client_pid>\n");
    start({"standard"});
    ASSERT_EQ(wait_line("ready"), "ready rc=0 standalone=0 until=300");
    kill(client, SIGKILL);
    // A killed process keeps its pid as a zombie until its parent reaps it. Without this call the
    // client would still seem to exist.
    waitpid(client, nullptr, 0);
    EXPECT_EQ(exit_code(wait_exit(20)), 0);
    EXPECT_NE(read("stderr.txt").find(" ZELKA client no longer exists - exiting\n"), std::string::npos);
    // Status 0 without the finish file means that the runtime stopped but the task is not done.
    EXPECT_FALSE(exists("zelka_finish_called"));
    EXPECT_FALSE(exists("zelka_lockfile"));
}

TEST_F(RuntimeProcess, ActingRuntimeEndsOnQuitAndAbort) {
    write_init_data();
    struct Case {
        const char* msg;
        int status;
    };
    for (const Case& c : {Case{"<quit/>", 0}, Case{"<abort/>", EXIT_ABORTED_BY_CLIENT}}) {
        SCOPED_TRACE(c.msg);
        // Removed before each run, so the log read after the loop comes from the abort row alone,
        // which is the last one.
        unlink(path("stderr.txt").c_str());
        start({"standard"});
        ASSERT_EQ(wait_line("ready"), "ready rc=0 standalone=0 until=300");
        ASSERT_TRUE(send(block->process_control, c.msg));
        EXPECT_EQ(exit_code(wait_exit(10)), c.status);
        EXPECT_FALSE(exists("zelka_finish_called"));
        EXPECT_FALSE(exists("zelka_lockfile"));
        close(to_app);
        close(from_app);
        to_app = from_app = -1;
        pending.clear();
    }
    // The abort leaves a backtrace of the process in the log.
    EXPECT_NE(read("stderr.txt").find("built using ZELKA library version 7.7.0\n"), std::string::npos);
}

// A runtime that only records the requests needs no signal: its handler
// would have nothing to do.
TEST_F(RuntimeProcess, TheIntervalTimerRunsOnlyForARuntimeThatActsItself) {
    write_init_data();
    for (const char* mode : {"wrapper", "standard"}) {
        SCOPED_TRACE(mode);
        start({mode});
        ASSERT_EQ(wait_line("ready"), "ready rc=0 standalone=0 until=300");
        // strcmp is 0 for "standard", which therefore expects armed=1; "wrapper" expects armed=0.
        EXPECT_EQ(command("itimer", "itimer"), std::string("itimer armed=") + (strcmp(mode, "standard") ? "0" : "1"));
        close(to_app);
        to_app = -1;
        EXPECT_EQ(exit_code(wait_exit(10)), 0);
        close(from_app);
        from_app = -1;
        pending.clear();
    }
}

TEST_F(RuntimeProcess, ActingRuntimeSuspendsTheApplicationOutsideCriticalSections) {
    write_init_data();
    start({"standard"});
    ASSERT_EQ(wait_line("ready"), "ready rc=0 standalone=0 until=300");
    ASSERT_TRUE(send(block->process_control, "<suspend/>"));
    ASSERT_NE(wait_line("status nohb=0 susp=1"), "");
    // Held in the interval timer's handler from its next tick on: no answer
    // while suspended (a loaded machine may take several ticks to get there).
    usleep(1500000);
    // The command is not lost. It waits in the pipe while the helper is held, and the "pong" after
    // the resume answers this same ping.
    EXPECT_EQ(command("ping", "pong", 1.5), "");
    ASSERT_TRUE(send(block->process_control, "<resume/>"));
    EXPECT_EQ(wait_line("pong"), "pong");

    // Inside a critical section the suspension waits for its end.
    EXPECT_EQ(command("begin", "begin"), "begin");
    ASSERT_TRUE(send(block->process_control, "<suspend/>"));
    usleep(500000);
    // Half a second covers several ticks, so a suspension that ignored the critical section would
    // already have stopped this answer.
    EXPECT_EQ(command("ping", "pong"), "pong");
    // Leaving the section lets the pending suspension take hold before the helper can print "end";
    // that line comes only after the resume.
    EXPECT_EQ(command("end", "end", 1.5), "");
    ASSERT_TRUE(send(block->process_control, "<resume/>"));
    EXPECT_EQ(wait_line("end"), "end");
}

// Checks each end file against the exit status. The last argument of the message commands decides
// on the third line, "notice" or empty. An exit status of 300 reaches the parent as 300 & 0xff =
// 44, while the file keeps the full 300.
TEST_F(RuntimeProcess, FinishAndTemporaryExitFiles) {
    write_init_data();
    struct Case {
        const char* command;
        const char* file;
        const char* content;
        int status;
    };
    const Case cases[] = {
        {"finish 0", "zelka_finish_called", "0\n", 0},
        {"finish_message 1 message 0", "zelka_finish_called", "1\nmessage\n\n", 1},
        {"finish_message 300 shown 1", "zelka_finish_called", "300\nshown\nnotice\n", 300 & 0xff},
        {"temporary_exit 86400 - 1", "zelka_temporary_exit", "86400\n", 0},
        {"temporary_exit 600 reason 0", "zelka_temporary_exit", "600\nreason\n", 0},
        {"temporary_exit 60 reason 1", "zelka_temporary_exit", "60\nreason\nnotice\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Both names are cleared, so that the content read below was written by this row's run.
        unlink(path("zelka_finish_called").c_str());
        unlink(path("zelka_temporary_exit").c_str());
        start({"wrapper"});
        ASSERT_EQ(wait_line("ready"), "ready rc=0 standalone=0 until=300");
        tell(c.command);
        EXPECT_EQ(exit_code(wait_exit(10)), c.status);
        EXPECT_EQ(read(c.file), c.content);
        EXPECT_FALSE(exists("zelka_lockfile"));
        close(to_app);
        close(from_app);
        to_app = from_app = -1;
        pending.clear();
    }
}

// A finish file that cannot be written whole (here: the disk is full) is
// removed, so the client never reads an empty or cut one; the exit status
// still carries the result.
TEST_F(RuntimeProcess, FinishFileThatCannotBeWrittenIsRemoved) {
    write_init_data();
    // /dev/full can be opened, but writing to it fails with "no space left". The link puts it in
    // the place of the finish file.
    ASSERT_EQ(symlink("/dev/full", path("zelka_finish_called").c_str()), 0);
    start({"wrapper"});
    ASSERT_EQ(wait_line("ready"), "ready rc=0 standalone=0 until=300");
    tell("finish_message 3 message 1");
    EXPECT_EQ(exit_code(wait_exit(10)), 3);
    struct stat sb;
    // lstat looks at the link itself, which has to be gone; the device it pointed to stays.
    EXPECT_NE(lstat(path("zelka_finish_called").c_str(), &sb), 0);
}

TEST_F(RuntimeProcess, SlotLockHeldByAnotherProcessGivesTemporaryExit) {
    write_init_data();
    // Held by the test for the whole run, so that the runtime's second try fails like the first.
    FILE_LOCK lock;
    ASSERT_EQ(lock.lock(path("zelka_lockfile").c_str()), 0);
    auto started = Clock::now();
    start({"wrapper"});
    EXPECT_EQ(exit_code(wait_exit(60)), 0);
    // The runtime waits 35 seconds between its two tries. The check allows one second less, and
    // the limit of 60 above leaves time for the start and the exit.
    EXPECT_GE(Clock::now() - started, std::chrono::seconds(34));
    EXPECT_EQ(wait_line("ready", 0.1), "");
    EXPECT_EQ(read("zelka_temporary_exit"),
              "600\nWaiting to acquire slot directory lock.  Another instance may be running.\n");
    std::string log = read("stderr.txt");
    EXPECT_NE(log.find(" Can't acquire lockfile (-154) - waiting 35s\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" Can't acquire lockfile (-154) - exiting\n"), std::string::npos) << log;
}

TEST_F(RuntimeProcess, SlotLockHeldAndNoTemporaryExitFileEndsWithFopenError) {
    write_init_data();
    // A directory under this name makes opening the file for writing fail, even for root.
    ASSERT_EQ(mkdir(path("zelka_temporary_exit").c_str(), 0700), 0);
    FILE_LOCK lock;
    ASSERT_EQ(lock.lock(path("zelka_lockfile").c_str()), 0);
    start({"wrapper"});
    // The error code is cut to eight bits here because an exit status carries no more.
    EXPECT_EQ(exit_code(wait_exit(60)), ERR_FOPEN & 0xff);
    // The helper has ended, so this looks through what it left in the pipe: initialisation must
    // not have reported "ready".
    EXPECT_EQ(wait_line("ready", 0.1), "");
}

// A slot that refuses the lock file is not waited for. Without a temporary
// exit the process ends as after a quit (status 0, no end file), so that a
// kept VM is not turned into a failed task. The lock file is a link into
// sysfs, where nobody, root included, may create a file (EACCES).
TEST_F(RuntimeProcess, SlotRefusingTheLockFileEndsForLater) {
    struct Case {
        const char* name;
        bool temporary_exit_writable;
        const char* temporary_exit;  // the file's content, null: no file
    };
    const Case cases[] = {
        {"temporary exit written", true, "600\nThe slot directory refuses the lock file.\n"},
        {"temporary exit unwritable", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row before may have left a link, a file or a directory under these names. unlink
        // removes the first two and rmdir an empty directory; whichever call does not fit fails
        // without harm.
        for (const char* name : {"zelka_lockfile", "zelka_temporary_exit", "stderr.txt"}) {
            unlink(path(name).c_str());
            rmdir(path(name).c_str());
        }
        write_init_data();
        ASSERT_EQ(symlink("/sys/zelka-no-such-lockfile", path("zelka_lockfile").c_str()), 0);
        if (!c.temporary_exit_writable) {
            ASSERT_EQ(mkdir(path("zelka_temporary_exit").c_str(), 0700), 0);
        }
        start({"wrapper"});
        EXPECT_EQ(exit_code(wait_exit(60)), 0);
        EXPECT_EQ(wait_line("ready", 0.1), "");
        if (c.temporary_exit) {
            EXPECT_EQ(read("zelka_temporary_exit"), c.temporary_exit);
        }
        EXPECT_FALSE(exists("zelka_finish_called"));
        std::string log = read("stderr.txt");
        // Waiting helps against a lock that somebody holds, not against a slot that refuses the
        // file, so the log must show no waiting.
        EXPECT_EQ(log.find("waiting 35s"), std::string::npos) << log;
        EXPECT_NE(log.find(": the slot refuses it - exiting\n"), std::string::npos) << log;
        if (!c.temporary_exit_writable) {
            EXPECT_NE(log.find("either - ending as after a quit (status 0, no end file)\n"), std::string::npos) << log;
        }
        if (to_app >= 0) close(to_app);
        if (from_app >= 0) close(from_app);
        to_app = from_app = -1;
    }
}

TEST_F(RuntimeProcess, StatusReportOnAFullChannelFails) {
    write_init_data();
    start({"wrapper"});
    ASSERT_EQ(wait_line("ready"), "ready rc=0 standalone=0 until=300");
    EXPECT_EQ(command("report 10 5 0.25", "report"), "report=0");
    // The first report still lies unread in app_status. The second must fail and leave it alone:
    // what receive() returns next are the values 10, 5 and 0.25 of the first. Once that is taken,
    // the third report goes through.
    EXPECT_EQ(command("report 11 5 0.5", "report"), "report=-103");
    EXPECT_EQ(receive(block->app_status),
              "<current_cpu_time>1.000000e+01</current_cpu_time>\n"
              "<checkpoint_cpu_time>5.000000e+00</checkpoint_cpu_time>\n"
              "<fraction_done>2.500000e-01</fraction_done>\n");
    EXPECT_EQ(command("report 12 5 0.5", "report"), "report=0");
}

TEST_F(RuntimeProcess, TrickleUploadAndAddressRoundTrips) {
    write_init_data();
    start({"wrapper"});
    ASSERT_EQ(wait_line("ready"), "ready rc=0 standalone=0 until=300");

    EXPECT_EQ(command("trickle progress <p>1</p>", "trickle"), "trickle=0");
    EXPECT_EQ(receive(block->trickle_up), "<have_new_trickle_up/>\n");
    // The file holds the variety on a line of its own and then the text as given, with no line end
    // added.
    EXPECT_EQ(read("trickle_up.xml"), "<variety>progress</variety>\n<p>1</p>");
    // The client takes the message, which makes way for the next one.
    ASSERT_EQ(unlink(path("trickle_up.xml").c_str()), 0);

    // With the notice channel still full, a trickle and an upload request
    // wait and then go out in one notice.
    ASSERT_TRUE(block->trickle_up.send_msg("unread"));
    // The command succeeds although its notice cannot go out yet: the file is written at once and
    // the notice waits for the channel.
    EXPECT_EQ(command("trickle second -", "trickle"), "trickle=0");
    EXPECT_EQ(command("upload out.dat", "upload"), "upload=0");
    // Leaves the timer thread time for several tries at the full channel, none of which may
    // overwrite the unread message.
    usleep(1200000);
    EXPECT_EQ(receive(block->trickle_up), "unread");
    EXPECT_EQ(receive(block->trickle_up), "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
    EXPECT_EQ(read("trickle_up.xml"), "<variety>second</variety>\n-");
    EXPECT_TRUE(exists("zelka_ufr_out.dat"));
    // An upload request is an empty file; its name alone carries the request.
    EXPECT_EQ(read("zelka_ufr_out.dat"), "");

    // No status has come from the client yet, and the call says so with an error code.
    EXPECT_EQ(command("upload_status out.dat", "upload_status"), "upload_status=-161");
    write("zelka_ufs_out.dat", "<status>0</status>\n");
    write("zelka_ufs_bad.dat", "no status here\n");
    ASSERT_TRUE(send(block->trickle_down, "<upload_file_status/>"));
    std::string answer;
    // The message is handled in the timer thread some time after send() returns, so the question
    // is repeated up to 30 times, 100 ms apart.
    for (int i = 0; i < 30 && answer != "upload_status=0"; i++) {
        usleep(100000);
        answer = command("upload_status out.dat", "upload_status");
    }
    EXPECT_EQ(answer, "upload_status=0");
    // A status file without a status element is logged and leaves the upload's state unknown, just
    // as if no file had come.
    EXPECT_EQ(command("upload_status bad.dat", "upload_status"), "upload_status=-161");
    EXPECT_NE(read("stderr.txt").find(" handle_upload_file_status: can't parse no status here\n"),
              std::string::npos);

    // The reply ends in a blank because the file name that follows the count is empty here.
    EXPECT_EQ(command("receive", "receive"), "receive=0 ");
    write("trickle_down_7", "<msg/>");
    ASSERT_TRUE(send(block->trickle_down, "<have_trickle_down/>"));
    // answer still holds the upload's reply at this point, which differs from the text awaited, so
    // the loop is entered.
    for (int i = 0; i < 30 && answer != "receive=1 trickle_down_7"; i++) {
        usleep(100000);
        answer = command("receive", "receive");
    }
    EXPECT_EQ(answer, "receive=1 trickle_down_7");

    EXPECT_EQ(command("url http://localhost:8080/", "url"), "url");
    EXPECT_EQ(command("rdp localhost:5901", "rdp"), "rdp");
    // Both addresses share one channel, so the second message can arrive only after this receive()
    // has emptied it.
    EXPECT_EQ(receive(block->graphics_info), "<web_graphics_url>http://localhost:8080/</web_graphics_url>");
    EXPECT_EQ(receive(block->graphics_info), "<remote_desktop_addr>localhost:5901</remote_desktop_addr>");
}

TEST_F(RuntimeProcess, ParallelMasterFinishesWithTheWorkersStatus) {
    write_init_data();
    // No "ready" line is awaited in this mode; "worker" is the sign of life. The status 3 must
    // then show both as the exit status and in the finish file.
    start({"parallel"});
    EXPECT_EQ(wait_line("worker"), "worker");
    EXPECT_EQ(exit_code(wait_exit(15)), 3);
    EXPECT_EQ(read("zelka_finish_called"), "3\n");
    EXPECT_FALSE(exists("zelka_lockfile"));
}

TEST_F(RuntimeProcess, SigpipeIsSurvivedAndSegfaultEndsWith193) {
    write_init_data();
    start({"wrapper"});
    ASSERT_EQ(wait_line("ready"), "ready rc=0 standalone=0 until=300");
    // The write fails with -1 and the process lives on, which the ping confirms; the signal leaves
    // a line in the log.
    EXPECT_EQ(command("sigpipe", "sigpipe"), "sigpipe=-1");
    EXPECT_EQ(command("ping", "pong"), "pong");
    tell("segv");
    // The handler turns the crash into an ordinary exit. Had the signal itself killed the process,
    // exit_code() would give -1.
    EXPECT_EQ(exit_code(wait_exit(10)), EXIT_SIGNAL);
    std::string log = read("stderr.txt");
    EXPECT_NE(log.find("SIGPIPE: write on a pipe with no reader\n"), std::string::npos);
    EXPECT_NE(log.find("SIGSEGV: segmentation violation\n"), std::string::npos);
    EXPECT_NE(log.find("\nCrashed executable name: runtime_test_helper\n"), std::string::npos);
    // The expected ending is 12 characters long: a line end, 7 letters, 3 dots and a line end.
    // Nothing may be logged after it.
    EXPECT_EQ(log.substr(log.size() - 12), "\nExiting...\n");
}

TEST(RuntimeExecutable, CarriesTheVersionMarker) {
    // Looks for the marker in the bytes of the executable without running it, so the test fails if
    // linking drops the string.
    std::string bytes = read_text(std::string(ZELKA_BIN_DIR) + "/runtime_test_helper");
    EXPECT_NE(bytes.find("API_VERSION_7.7.0"), std::string::npos);
}

}  // namespace
