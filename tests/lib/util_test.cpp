/*
 * Exercises the utility library against the real system: clocks, signals, files, locks and child
 * processes, not substitutes for them. Helper classes set up an outside condition in their
 * constructor and undo it in their destructor, so a test that leaves early through a failed ASSERT
 * still restores it. Timing checks accept a range, tight below and loose above, because a loaded
 * machine can only make things slower. Tests that start a child collect it through get_exit_status
 * or waitpid, and that order matters: a process ID stays taken until its status has been
 * collected.
 */
#include "lib/util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/error_numbers.h"
#include "lib/filesys.h"

namespace {

// Reads the clock that steps of the system time don't touch, so differences between two readings
// are true elapsed times.
double monotonic() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Spins for a span of wall time, not CPU time: if other processes hold the processor, the CPU time
// gained is smaller than `seconds`. The volatile variable forces a real load and store on each
// round.
void burn_cpu(double seconds) {
    double until = monotonic() + seconds;
    volatile double x = 0;
    while (monotonic() < until) x = x + 1;
}

// Written by the signal handler and read by the test, hence the type that C and C++ allow for
// that. It is shared by the whole process, so a test resets it before counting.
volatile sig_atomic_t alarms = 0;
void on_alarm(int) { alarms = alarms + 1; }

// Raises SIGALRM every 0.1 s, as the runtime's interval timer does, with a
// handler that interrupts system calls.
class AlarmEveryTenthSecond {
public:
    AlarmEveryTenthSecond() {
        struct sigaction sa = {};
        sa.sa_handler = on_alarm;
        sigemptyset(&sa.sa_mask);
        // Without SA_RESTART a blocking call that the kernel could have resumed fails with EINTR
        // instead, which is the condition the sleep must cope with.
        sa.sa_flags = 0;
        sigaction(SIGALRM, &sa, &old_action_);
        // The first pair is the repeat interval and the second the delay to the first signal, each
        // 100000 microseconds. A zero delay would leave the timer off.
        struct itimerval it = {{0, 100000}, {0, 100000}};
        setitimer(ITIMER_REAL, &it, nullptr);
    }
    ~AlarmEveryTenthSecond() {
        // The timer must stop before the old action comes back: a SIGALRM that arrived under the
        // default action would end the test process.
        struct itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_action_, nullptr);
    }

private:
    struct sigaction old_action_;
};

// A private temporary directory, removed with its files at the end.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char path[] = "/tmp/util_testXXXXXX";
        path_ = mkdtemp(path);
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Sends this process's standard error to a file while it lives; children
// started meanwhile inherit it.
class StderrToFile {
public:
    explicit StderrToFile(const std::string& path) {
        // Text already buffered belongs to the old destination, so it is flushed before descriptor
        // 2 changes.
        fflush(stderr);
        saved_ = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Descriptor 2 now refers to the open file by itself, so the extra descriptor can be
        // closed at once.
        dup2(fd, 2);
        close(fd);
    }
    ~StderrToFile() {
        // Flushing comes first here too, so that text written during the redirection lands in the
        // file and not on the restored stream.
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
    }

private:
    int saved_;
};

// An unopenable file yields an empty string, so a missing file shows up as a failed comparison in
// the calling test.
std::string file_text(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return text;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

}  // namespace

TEST(Clock, DtimeAndDday) {
    double now = dtime();
    // time() drops the fraction of a second, so the two clocks can differ by almost 1 s even when
    // they agree.
    EXPECT_NEAR(now, static_cast<double>(time(nullptr)), 1.5);
    double day = dday();
    EXPECT_EQ(std::fmod(day, 86400), 0);
    // A midnight between the calls must not fail the test. The start of the day is therefore
    // compared with a later reading here and with the earlier one below: if the day changed in
    // between, `day` is above `now` but still not above this new reading.
    EXPECT_LE(day, dtime());
    EXPECT_GT(day + 86400, now);
}

TEST(ZelkaSleep, FullLengthUnderAlarmsEveryTenthSecond) {
    AlarmEveryTenthSecond timer;
    alarms = 0;
    double start = monotonic();
    zelka_sleep(1.5);
    double slept = monotonic() - start;
    EXPECT_GE(slept, 1.49);
    EXPECT_LT(slept, 3.0);
    // About 15 alarms fit into 1.5 s. Requiring 10 proves that the sleep really was interrupted
    // many times; one that gave up at the first signal would have lasted about 0.1 s.
    EXPECT_GE(alarms, 10);
}

TEST(ZelkaSleep, ZeroAndNegativeReturnAtOnce) {
    double start = monotonic();
    zelka_sleep(0);
    zelka_sleep(-5);
    EXPECT_LT(monotonic() - start, 0.05);
}

TEST(ZelkaSleep, Fraction) {
    double start = monotonic();
    zelka_sleep(0.2);
    double slept = monotonic() - start;
    EXPECT_GE(slept, 0.19);
    EXPECT_LT(slept, 1.5);
}

TEST(CpuTime, GrowsWhileBusy) {
    // The -1 start value lets the check below show that the call stored a reading.
    double before = -1, after = -1;
    ASSERT_EQ(zelka_calling_thread_cpu_time(before), 0);
    EXPECT_GE(before, 0);
    // On a loaded machine a busy stretch of wall time may get little CPU:
    // keep burning until the reading moves, with a generous limit.
    double limit = dtime() + 20;
    // Each round burns 0.1 s of wall time and the loop ends once 0.05 s of CPU time has been
    // counted, normally after one round.
    do {
        burn_cpu(0.1);
        ASSERT_EQ(zelka_calling_thread_cpu_time(after), 0);
    } while (after <= before + 0.05 && dtime() < limit);
    EXPECT_GT(after, before + 0.05);
}

// The average is work per day and decays by half every half-life, 7 days here; an `avg_time` of 0
// marks the first call. Work of 10 over half a day gives 20 per day. After one half-life 100 falls
// to 50, and work of 7 over those 7 days adds 1 per day at weight 0.5, giving 50.5. With no time
// passed, the limit of that formula adds 7 * ln 2 / 7, about 0.693. A clock that went back leaves
// the average alone.
TEST(UpdateAverage, Cases) {
    const double day = 86400, half_life = 7 * day;
    struct Case {
        const char* name;
        double now, start, work, avg, avg_time;
        double want_avg;
    };
    const Case cases[] = {
        {"first call, no work", 1000, 0, 0, 5, 0, 5},
        {"first call, work over half a day", 1000 + day / 2, 1000, 10, 0, 0, 20},
        {"first call without an interval", 1000, 1000, 10, 3, 0, 3},
        {"one half-life later", 1000 + half_life, 0, 0, 100, 1000, 50},
        {"one half-life later with work", 1000 + half_life, 0, 7, 100, 1000, 50 + 0.5 * 7 / 7},
        {"no time passed", 1000, 0, 7, 100, 1000, 100 + 7 * M_LN2 * day / half_life},
        {"clock went back", 500, 0, 0, 100, 1000, 100},
    };
    for (const Case& c : cases) {
        // update_average changes both values through references, so each case works on its own
        // copies. The time must become `now` in every case, even when the clock went back.
        double avg = c.avg, avg_time = c.avg_time;
        update_average(c.now, c.start, c.work, half_life, avg, avg_time);
        EXPECT_NEAR(avg, c.want_avg, 1e-9) << c.name;
        EXPECT_EQ(avg_time, c.now) << c.name;
    }
}

TEST(RandNormal, FiniteWithUnitVariance) {
    srand(12345);
    // With 20000 samples the standard error is about 0.007 for the mean and 0.01 for the variance,
    // so the 0.05 tolerances are at least five standard errors wide.
    const int n = 20000;
    double sum = 0, sum_sq = 0;
    for (int i = 0; i < n; i++) {
        double x = rand_normal();
        ASSERT_TRUE(zelka_is_finite(x));
        sum += x;
        sum_sq += x * x;
    }
    double mean = sum / n;
    EXPECT_NEAR(mean, 0, 0.05);
    EXPECT_NEAR(sum_sq / n - mean * mean, 1, 0.05);
}

TEST(IsFinite, Values) {
    EXPECT_TRUE(zelka_is_finite(1.5));
    EXPECT_FALSE(zelka_is_finite(INFINITY));
    EXPECT_FALSE(zelka_is_finite(NAN));
}

TEST(PushUnique, AppendsOnce) {
    std::vector<std::string> v;
    push_unique("a", v);
    push_unique("b", v);
    push_unique("a", v);
    EXPECT_EQ(v, (std::vector<std::string>{"a", "b"}));
}

namespace {

// A 100-byte file holding "0123456789" ten times, with the tens digit
// written over the first byte of each run: "0123456789112345678921...".
std::string hundred_bytes() {
    std::string text;
    for (int i = 0; i < 10; i++) {
        std::string run = "0123456789";
        // Different first digits tell the runs apart: the first ten bytes begin with 0 and the
        // last ten with 9, so a reader that took the wrong end is noticed.
        run[0] = static_cast<char>('0' + i);
        text += run;
    }
    return text;
}

// Replaces the old content, if there is any. A failed ASSERT returns from this helper only; the
// calling test goes on with its failure recorded.
void write_file(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
    fclose(f);
}

}  // namespace

// A `max_len` of 0 means no limit, and a limit at or above the 100 bytes also gives the whole
// text. Only a smaller one cuts, and then `tail` picks the end: 10 bytes from the tail start at
// offset 90.
TEST(ReadFile, WholeHeadAndTail) {
    TempDir dir;
    std::string path = dir.path() + "/data";
    std::string text = hundred_bytes();
    write_file(path, text);
    struct Case { size_t max_len; bool tail; std::string want; };
    const Case cases[] = {
        {0, false, text},
        {0, true, text},
        {10, true, text.substr(90)},
        {10, false, text.substr(0, 10)},
        {100, true, text},
        {1000, false, text},
    };
    for (const Case& c : cases) {
        char* buf = nullptr;
        ASSERT_EQ(read_file_malloc(path.c_str(), buf, c.max_len, c.tail), 0);
        EXPECT_EQ(std::string(buf), c.want) << c.max_len << " " << c.tail;
        // The buffer comes from malloc and belongs to the caller. It is read as a C string above,
        // so it must end with a zero byte.
        free(buf);
        // Old content shows that the string is replaced and not appended to.
        std::string s = "old";
        ASSERT_EQ(read_file_string(path.c_str(), s, c.max_len, c.tail), 0);
        EXPECT_EQ(s, c.want) << c.max_len << " " << c.tail;
    }
}

TEST(ReadFile, EmptyFileAndZeroBytes) {
    TempDir dir;
    std::string path = dir.path() + "/data";
    write_file(path, "");
    char* buf = nullptr;
    ASSERT_EQ(read_file_malloc(path.c_str(), buf), 0);
    // An empty file is a success with an allocated one-byte text, so callers can tell it from a
    // failed read, which leaves the pointer null.
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(buf[0], 0);
    free(buf);
    // The length is given because a string built from the literal alone would stop at the embedded
    // zero byte.
    write_file(path, std::string("a\0b", 3));
    std::string s;
    ASSERT_EQ(read_file_string(path.c_str(), s), 0);
    EXPECT_EQ(s, std::string("a\0b", 3));
}

TEST(ReadFile, Errors) {
    TempDir dir;
    std::string missing = dir.path() + "/missing";
    char* buf = nullptr;
    EXPECT_EQ(read_file_malloc(missing.c_str(), buf), ERR_NOT_FOUND);
    EXPECT_EQ(buf, nullptr);
    std::string s = "old";
    EXPECT_EQ(read_file_string(missing.c_str(), s), ERR_NOT_FOUND);
    EXPECT_EQ(s, "");
    // A directory opens but cannot be read: an error, not an empty text.
    EXPECT_EQ(read_file_string(dir.path().c_str(), s), ERR_FREAD);
}

// The lock holder has to be another process, so a child takes the lock and two pipes order the
// events: `ready` tells the parent that the lock is held, and `release` tells the child to exit,
// which drops it. The child leaves through _exit so that it doesn't run the parent's cleanup, such
// as removing the directory.
TEST(WaitClientMutex, HeldByAnotherProcess) {
    TempDir dir;
    std::string lockfile = dir.path() + "/lockfile";
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t holder = fork();
    if (holder == 0) {
        FILE_LOCK lock;
        char c = lock.lock(lockfile.c_str()) == 0 ? 1 : 0;
        if (write(ready[1], &c, 1) != 1) _exit(1);
        if (read(release[0], &c, 1) != 1) _exit(1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 1);

    double start = dtime();
    EXPECT_EQ(wait_client_mutex(dir.path().c_str(), 1.5), ERR_ALREADY_RUNNING);
    double waited = dtime() - start;
    EXPECT_GE(waited, 1.5);
    EXPECT_LT(waited, 5.0);

    // Released while we wait: the next try gets it.
    std::thread let_go([&] {
        zelka_sleep(0.5);
        char one = 1;
        if (write(release[1], &one, 1) != 1) ADD_FAILURE();
    });
    EXPECT_EQ(wait_client_mutex(dir.path().c_str(), 10), 0);
    let_go.join();
    // get_exit_status also collects the child, so no zombie remains.
    EXPECT_TRUE(WIFEXITED(get_exit_status(holder)));
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

TEST(WaitClientMutex, BadDirectoryAndLongPath) {
    EXPECT_EQ(wait_client_mutex("/nonexistent/dir", 0), ERR_OPEN);
    // A name of 1100 characters is refused as too long before the missing directory matters: the
    // result is the overflow error and not ERR_OPEN.
    std::string long_dir(1100, 'd');
    EXPECT_EQ(wait_client_mutex(long_dir.c_str(), 0), ERR_BUFFER_OVERFLOW);
}

TEST(RunProgram, RunsInTheDirectory) {
    TempDir dir;
    char sh[] = "/bin/sh", c[] = "-c", script[] = "pwd > where; exit 3";
    char* argv[] = {sh, c, script, nullptr};
    int pid = 0;
    ASSERT_EQ(run_program(dir.path().c_str(), "/bin/sh", 3, argv, 0, pid), 0);
    ASSERT_GT(pid, 0);
    int status = get_exit_status(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    char real[4096];
    // /tmp can be a symbolic link, so the shell's answer is compared with the resolved path.
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    EXPECT_EQ(file_text(dir.path() + "/where"), std::string(real) + "\n");
}

// A failed chdir or exec happens in the child, after run_program has already returned 0 to the
// parent. The cause can be seen only in the child's exit status, which is the errno value, and in
// its message on standard error.
TEST(RunProgram, ChildReportsFailedExecAndChdir) {
    TempDir dir;
    std::string log = dir.path() + "/stderr";
    char name[] = "missing";
    char* argv[] = {name, nullptr};
    int exec_status, chdir_status;
    {
        // Both children inherit the same open file and share its offset, so the second message
        // follows the first instead of overwriting it. The block ends the redirection before the
        // log is read.
        StderrToFile redirect(log);
        int pid = 0;
        ASSERT_EQ(run_program(nullptr, "/nonexistent/program", 1, argv, 0, pid), 0);
        exec_status = get_exit_status(pid);
        ASSERT_EQ(run_program("/nonexistent/dir", "/bin/true", 1, argv, 0, pid), 0);
        chdir_status = get_exit_status(pid);
    }
    ASSERT_TRUE(WIFEXITED(exec_status));
    EXPECT_EQ(WEXITSTATUS(exec_status), ENOENT);
    ASSERT_TRUE(WIFEXITED(chdir_status));
    EXPECT_EQ(WEXITSTATUS(chdir_status), ENOENT);
    EXPECT_EQ(file_text(log), std::string("execv: ") + strerror(ENOENT) + "\nchdir: " +
                                  strerror(ENOENT) + "\n");
}

TEST(RunProgram, WaitHintReportsAChildThatEndedAtOnce) {
    char name[] = "true";
    char* argv[] = {name, nullptr};
    // With a wait hint of 1 the call notices that the child is already gone, returns -1 and must
    // leave this value untouched.
    int pid = 12345;
    EXPECT_EQ(run_program(nullptr, "/bin/true", 1, argv, 1, pid), -1);
    EXPECT_EQ(pid, 12345);
}

TEST(RunProgram, WaitHintKeepsARunningChild) {
    // The 30 s sleep far outlasts the wait hint, so the child is still running when run_program
    // returns.
    char name[] = "sleep", secs[] = "30";
    char* argv[] = {name, secs, nullptr};
    int pid = 0;
    ASSERT_EQ(run_program(nullptr, "/bin/sleep", 2, argv, 1, pid), 0);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_exists(pid));
    EXPECT_EQ(kill_program(pid), 0);
    int status = get_exit_status(pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(Processes, ExitedAndInvalidPids) {
    pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(WIFEXITED(get_exit_status(child)));
    // Killing a process that has already been collected counts as success, since the wanted state
    // is reached. Asking for its status a second time gives ERR_NOT_FOUND.
    EXPECT_EQ(kill_program(child), 0);
    EXPECT_FALSE(process_exists(child));
    EXPECT_EQ(get_exit_status(child), ERR_NOT_FOUND);
    EXPECT_TRUE(process_exists(getpid()));
    // Process 1 usually belongs to root, so an ordinary user may not signal it; it must be
    // reported as existing all the same.
    EXPECT_TRUE(process_exists(1));
    // 0 and -1 would address a process group or every process.
    for (int pid : {0, -1}) {
        EXPECT_EQ(kill_program(pid), ERR_KILL);
        EXPECT_FALSE(process_exists(pid));
        EXPECT_EQ(suspend_or_resume_process(pid, false), -1);
    }
}

TEST(Processes, SuspendAndResume) {
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status;
    EXPECT_EQ(suspend_or_resume_process(child, false), 0);
    // Waiting for the stop before resuming keeps the two signals from overtaking each other.
    // WUNTRACED and WCONTINUED report the change of state without collecting the child, so it can
    // still be killed and waited for below.
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    EXPECT_TRUE(WIFSTOPPED(status));
    EXPECT_EQ(suspend_or_resume_process(child, true), 0);
    ASSERT_EQ(waitpid(child, &status, WCONTINUED), child);
    EXPECT_TRUE(WIFCONTINUED(status));
    EXPECT_EQ(kill_program(child), 0);
    EXPECT_TRUE(WIFSIGNALED(get_exit_status(child)));
}

TEST(Processes, PriorityValues) {
    // Each pair is a priority class and its nice value, where a higher nice value means less CPU.
    // Classes beyond the known range, here 6 and -1, fall back to 0.
    const int want[][2] = {{0, 0}, {1, 19}, {2, 10}, {3, 0}, {4, -10}, {5, -16}, {6, 0}, {-1, 0}};
    for (const auto& w : want) EXPECT_EQ(process_priority_value(w[0]), w[1]) << w[0];
}
