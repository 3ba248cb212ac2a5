/*
 * Checks the parsing of process listings, the totals over process trees, and the reading and
 * signalling of live processes. The sums are tested on a made-up map from sample_map, the rest on
 * real children that pause, burn CPU or stop themselves. Where a test depends on how far a child
 * has got, a pipe or a polled process state tells it, not a fixed delay. Forked branches finish
 * with _exit, so a child never runs on into the test framework. Tests that create grandchildren
 * use the ProcessTreeTest fixture, which adopts them and clears up afterwards.
 */
#include "lib/procinfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/util.h"

namespace {

// Swap is set to twice the resident size, so a total that mixed up the two fields would show.
PROCINFO entry(int id, int parent, double cpu, double rss, const char* command) {
    PROCINFO p;
    p.id = id;
    p.parent_id = parent;
    p.user_time = cpu;
    p.resident_bytes = rss;
    p.swap_bytes = 2 * rss;
    snprintf(p.command, sizeof(p.command), "%s", command);
    return p;
}

// 1 -> {2, 3}, 3 -> {4}; 5 has a parent that is not listed; 6 is the
// hypervisor's service; 7 runs at low priority.
PROC_MAP sample_map() {
    // The CPU times are powers of two, so a sum names its members: 15 can only be processes 1 to
    // 4, and 30 only 2 to 5.
    PROC_MAP pm;
    for (const PROCINFO& p : {entry(1, 0, 1, 100, "VBoxHeadless"), entry(2, 1, 2, 300, "a"),
                              entry(3, 1, 4, 50, "b"), entry(4, 3, 8, 200, "c"),
                              entry(5, 99, 16, 10, "other"), entry(6, 0, 32, 10, "VBoxSVC"),
                              entry(7, 0, 64, 10, "nice")}) {
        pm[p.id] = p;
    }
    pm[7].low_priority = true;
    // The child lists are built from the parent ids, so this has to come after the whole map is
    // filled.
    find_children(pm);
    return pm;
}

// Covers user and system time of the calling process. A forked child starts again from zero, so
// burn_cpu in a child burns its full amount whatever the parent has used.
double own_cpu_time() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Burns CPU until this process has used `seconds` of it.
void burn_cpu(double seconds) {
    // Being volatile, the addition can't be optimized away.
    volatile double x = 0;
    while (own_cpu_time() < seconds) x = x + 1;
}

// The state letter of /proc/PID/stat, or 0.
char proc_state(int pid) {
    char path[64], buf[1024];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    FILE* f = fopen(path, "r");
    if (f == nullptr) return 0;
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = 0;
    // The name stands in parentheses and may contain some itself, as in "(a) b (c)", so the last
    // closing one marks its end. The state letter follows after one space.
    const char* paren = strrchr(buf, ')');
    return paren != nullptr && paren[1] == ' ' ? paren[2] : 0;
}

// Polls 500 times at 10 ms, so it gives up after about 5 seconds.
bool wait_for_state(int pid, char state) {
    for (int i = 0; i < 500; i++) {
        if (proc_state(pid) == state) return true;
        zelka_sleep(0.01);
    }
    return false;
}

// Lets this process adopt its orphaned grandchildren, so a test can reap
// every process it started; whatever a failed test left is killed.
class ProcessTreeTest : public ::testing::Test {
protected:
    void SetUp() override { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    void TearDown() override {
        std::vector<int> left;
        get_descendants(getpid(), left);
        for (int pid : left) kill(pid, SIGKILL);
        int status;
        // Runs until no child is left. Grandchildren pass to this process when their parent dies,
        // so the same loop collects them.
        while (waitpid(-1, &status, 0) > 0) {
        }
        // The setting belongs to the whole process, so it is taken back before tests outside this
        // fixture run.
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
};

// Forks a child that forks `grandchildren` more; all of them wait for a
// signal. Returns the child's pid; the others' pids go to `pids`.
int spawn_tree(int grandchildren, std::vector<int>& pids) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        for (int i = 0; i < grandchildren; i++) {
            pid_t g = fork();
            if (g == 0) {
                // A paused grandchild that kept this end open would keep the pipe from ever
                // reaching its end, and the parent's read loop would hang.
                close(fds[1]);
                pause();
                _exit(0);
            }
            int id = static_cast<int>(g);
            if (write(fds[1], &id, sizeof(id)) != sizeof(id)) _exit(1);
        }
        close(fds[1]);
        pause();
        _exit(0);
    }
    // The parent's own copy has to go for the same reason. Once the loop sees the end of the pipe,
    // all grandchildren have been forked and their pids are known.
    close(fds[1]);
    int id;
    while (read(fds[0], &id, sizeof(id)) == sizeof(id)) pids.push_back(id);
    close(fds[0]);
    return static_cast<int>(child);
}

}  // namespace

// The time column is read from the right: 1:02.50 is 62.5 seconds, 01:02:03 is 3600 + 120 + 3 =
// 3723, and a leading "2-" adds two days of 86400 seconds. The sizes are in units of 1024 bytes.
// The listing has a single time figure, so all of it goes to user_time and kernel_time stays 0.
TEST(ParsePsLine, TimeColumnForms) {
    struct Case { const char* line; double cpu; };
    const Case cases[] = {
        {"  123     1   2048  409600     7   1:02.50 VBoxHeadless\n", 62.5},
        {"  123     1   2048  409600     7   0:00.00 VBoxHeadless\n", 0},
        {"  123     1   2048  409600     7 01:02:03 VBoxHeadless\n", 3723},
        {"  123     1   2048  409600     7 2-01:02:03 VBoxHeadless\n", 2 * 86400 + 3723},
    };
    for (const Case& c : cases) {
        PROCINFO p;
        ASSERT_TRUE(parse_ps_line(c.line, p)) << c.line;
        EXPECT_EQ(p.id, 123);
        EXPECT_EQ(p.parent_id, 1);
        EXPECT_EQ(p.resident_bytes, 2048.0 * 1024);
        EXPECT_EQ(p.swap_bytes, 409600.0 * 1024);
        EXPECT_EQ(p.page_faults, 7u);
        EXPECT_DOUBLE_EQ(p.user_time, c.cpu) << c.line;
        EXPECT_EQ(p.kernel_time, 0);
        EXPECT_STREQ(p.command, "VBoxHeadless");
    }
}

// The command is everything after the time column, spaces included and the newline dropped. A name
// of 400 characters is cut to 255 and the line still counts as good.
TEST(ParsePsLine, CommandWithSpacesAndLongCommand) {
    PROCINFO p;
    ASSERT_TRUE(parse_ps_line("5 1 1 1 0 0:01.00 Google Chrome Helper\n", p));
    EXPECT_STREQ(p.command, "Google Chrome Helper");
    std::string line = "5 1 1 1 0 0:01.00 " + std::string(400, 'x');
    ASSERT_TRUE(parse_ps_line(line.c_str(), p));
    EXPECT_EQ(strlen(p.command), 255u);
}

// In order: the heading, no command, a blank command, a time without a colon, too few columns, and
// an empty line. Each must be refused, not turned into a half-filled entry.
TEST(ParsePsLine, RejectsIncompleteLines) {
    const char* bad[] = {
        "  PID  PPID   RSS      VSZ PAGEIN      TIME COMMAND\n",
        "5 1 1 1 0 0:01.00\n",
        "5 1 1 1 0 0:01.00 \n",
        "5 1 1 1 0 12 cmd\n",
        "5 1 1 1 cmd\n",
        "",
    };
    for (const char* line : bad) {
        PROCINFO p;
        EXPECT_FALSE(parse_ps_line(line, p)) << line;
    }
}

// The process's own pid is enough whatever its name; the other rows are decided by the command
// name.
TEST(PlatformProcess, Classification) {
    struct Case { int id; const char* command; bool platform; };
    const Case cases[] = {
        {static_cast<int>(getpid()), "anything", true},
        {999999, "zelka_client", true},
        {999999, "ZelkaManager", true},
        {999999, "ScreenSaverEngine", true},
        {999999, "bash", false},
    };
    for (const Case& c : cases) {
        PROCINFO p = entry(c.id, 1, 0, 0, c.command);
        set_platform_process(p);
        EXPECT_EQ(p.is_platform_process, c.platform) << c.command;
    }
}

TEST(ProcessMap, ChildrenAndTreeTotals) {
    PROC_MAP pm = sample_map();
    EXPECT_EQ(pm[1].children, (std::vector<int>{2, 3}));
    EXPECT_EQ(pm[3].children, (std::vector<int>{4}));
    EXPECT_TRUE(pm[5].children.empty());

    PROCINFO pi;
    pi.id = 1;
    procinfo_app(pi, nullptr, pm, nullptr);
    EXPECT_EQ(pi.user_time, 1 + 2 + 4 + 8);
    // Memory is not added up: the tree's four sizes come to 650, but the result is the 300 of
    // process 2, and the swap figure is likewise its 600.
    EXPECT_EQ(pi.resident_bytes, 300);  // the largest in the tree
    EXPECT_EQ(pi.swap_bytes, 600);
    for (int id : {1, 2, 3, 4}) {
        EXPECT_TRUE(pm[id].counted) << id;
        EXPECT_TRUE(pm[id].is_platform_process) << id;
    }
    EXPECT_FALSE(pm[5].counted);

    PROCINFO rest;
    // Has to follow procinfo_app, which marks the tree of process 1. With processes 6 and 7 left
    // out as well, just the 16 of process 5 remains.
    procinfo_non_zelka(rest, pm);
    EXPECT_EQ(rest.user_time, 16);
    EXPECT_EQ(rest.resident_bytes, 10);
}

// Process 2 has no children. The extra pid 3 brings its child 4 along and 5 comes alone, so the
// sum is 30. The graphics program is found by name and marked as belonging to the platform, but
// its time is not added.
TEST(ProcessMap, OtherPidsAndGraphicsProgram) {
    PROC_MAP pm = sample_map();
    PROCINFO pi;
    pi.id = 2;
    std::vector<int> others = {3, 5};
    procinfo_app(pi, &others, pm, "nice");
    EXPECT_EQ(pi.user_time, 2 + 4 + 8 + 16);
    EXPECT_TRUE(pm[7].is_platform_process);
    EXPECT_FALSE(pm[7].counted);
    EXPECT_FALSE(pm[1].counted);
}

// Processes 10 and 11 name each other as parent. Each must be visited once, giving 1 + 2 = 3; a
// walk that followed the child lists blindly would never end.
TEST(ProcessMap, CycleOfParentsEnds) {
    PROC_MAP pm;
    pm[10] = entry(10, 11, 1, 0, "x");
    pm[11] = entry(11, 10, 2, 0, "y");
    find_children(pm);
    PROCINFO pi;
    pi.id = 10;
    procinfo_app(pi, nullptr, pm, nullptr);
    EXPECT_EQ(pi.user_time, 3);
}

TEST(ProcessList, HoldsThisProcess) {
    PROC_MAP pm;
    ASSERT_EQ(procinfo_setup(pm), 0);
    auto self = pm.find(getpid());
    ASSERT_NE(self, pm.end());
    EXPECT_EQ(self->second.parent_id, getppid());
    EXPECT_TRUE(self->second.is_platform_process);
    EXPECT_GT(self->second.resident_bytes, 0);
    EXPECT_GE(self->second.swap_bytes, self->second.resident_bytes);
    char comm[64] = {};
    FILE* f = fopen("/proc/self/comm", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_NE(fgets(comm, sizeof(comm), f), nullptr);
    fclose(f);
    // The kernel ends the name with a newline, which the stored command doesn't have.
    comm[strcspn(comm, "\n")] = 0;
    EXPECT_STREQ(self->second.command, comm);
    auto parent = pm.find(getppid());
    ASSERT_NE(parent, pm.end());
    const std::vector<int>& siblings = parent->second.children;
    EXPECT_NE(std::find(siblings.begin(), siblings.end(), getpid()), siblings.end());
}

TEST_F(ProcessTreeTest, CommandNameWithSpacesAndParentheses) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
        // The name holds a closing parenthesis followed by a space, which would mislead a parser
        // that stops at the first one.
        prctl(PR_SET_NAME, "a) b (c");
        burn_cpu(0.05);
        char c = 1;
        if (write(fds[1], &c, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char c;
    // Waits until the child has set its name and burned its CPU time, so the listing can't be
    // taken too early.
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    PROC_MAP pm;
    ASSERT_EQ(procinfo_setup(pm), 0);
    ASSERT_EQ(pm.count(child), 1u);
    EXPECT_STREQ(pm[child].command, "a) b (c");
    EXPECT_EQ(pm[child].parent_id, getpid());
    // The 0.05 seconds burned may be cut down to whole clock ticks, so a little less is accepted.
    EXPECT_GE(linux_cpu_time(child), 0.04);
    kill(child, SIGKILL);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(ProcessTreeTest, TreeCpuTimeSumsBusyChildren) {
    // The child and its two children each burn CPU, report how much they
    // used, and stop themselves; the tree is then read while it stands still.
    struct Report { int pid; double cpu; };
    const double burn = 0.3;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        for (int i = 0; i < 2; i++) {
            // Each new child leaves the loop, so only the first child forks twice. All three
            // processes then run the code below.
            if (fork() == 0) break;
        }
        burn_cpu(burn);
        Report r = {static_cast<int>(getpid()), own_cpu_time()};
        if (write(fds[1], &r, sizeof(r)) != sizeof(r)) _exit(1);
        // A stopped process uses no more CPU, so its figure stays put while the parent reads it.
        raise(SIGSTOP);
        _exit(0);
    }
    close(fds[1]);
    std::vector<Report> reports;
    Report r;
    while (reports.size() < 3 && read(fds[0], &r, sizeof(r)) == sizeof(r)) reports.push_back(r);
    close(fds[0]);
    // The stopped processes still hold the pipe open, so the loop above ends by its count of
    // three, not by reaching the end of the pipe.
    ASSERT_EQ(reports.size(), 3u);
    double sum = 0;
    for (const Report& rep : reports) {
        ASSERT_TRUE(wait_for_state(rep.pid, 'T')) << rep.pid;
        sum += rep.cpu;
    }
    // With 100 ticks a second a tick is 0.01 s. That allows 0.012 s of difference for one process
    // and 0.032 s for the tree, where three cut-offs can add up.
    const double tick = 1.0 / sysconf(_SC_CLK_TCK);
    // Each process's figure is cut to whole clock ticks; the little work
    // between its own reading and its stop adds a few microseconds.
    const double slack = 0.002;
    for (const Report& rep : reports) {
        EXPECT_NEAR(linux_cpu_time(rep.pid), rep.cpu, tick + slack) << rep.pid;
    }
    double tree = process_tree_cpu_time(child);
    EXPECT_GE(sum, 3 * burn);
    EXPECT_NEAR(tree, sum, 3 * tick + slack);
    for (const Report& rep : reports) kill(rep.pid, SIGKILL);
}

TEST(ProcessList, TreeHoldsOnlyTheProcessAndItsDescendants) {
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    PROC_MAP pm;
    ASSERT_EQ(procinfo_tree(getpid(), pm), 0);
    // The child is ended before the checks, so an assertion that leaves the test early can't leave
    // it running.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // Looking up a missing pid with [] would create an entry, so presence is asserted before the
    // lists are read.
    ASSERT_TRUE(pm.count(getpid()));
    ASSERT_TRUE(pm.count(child));
    EXPECT_EQ(pm[getpid()].children, std::vector<int>{child});
    EXPECT_FALSE(pm.count(getppid())) << "the parent is not part of the tree";
}

// A zombie keeps its entry in the process table until its parent collects it. process_exists still
// says yes for it, while process_running must already say no. Different pids are asked about in
// turn, so an answer for one can't pass for another.
TEST(ProcessList, AnEndedProcessIsNotRunningBeforeItIsCollected) {
    EXPECT_TRUE(process_running(getpid()));
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    EXPECT_TRUE(process_running(child));
    EXPECT_TRUE(process_running(getpid())) << "asking about another process in between";
    EXPECT_TRUE(process_running(child));
    kill(child, SIGKILL);
    // Ended, not yet collected: a zombie.
    double end = dtime() + 5;
    while (process_running(child) && dtime() < end) zelka_sleep(0.01);
    EXPECT_FALSE(process_running(child));
    EXPECT_TRUE(process_exists(child)) << "the zombie is still in the process table";
    EXPECT_TRUE(process_running(getpid())) << "a running process asked about after the zombie";
    EXPECT_FALSE(process_running(child));
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(process_running(child));
    EXPECT_FALSE(process_running(0));
    EXPECT_FALSE(process_running(0x7ffffff0));
}

// An unknown pid gives 0 and no error, so a caller can't tell it from a process that has used no
// CPU time yet.
TEST(ProcessList, UnknownPidGivesZero) {
    const int absent = 0x7ffffff0;
    EXPECT_EQ(process_tree_cpu_time(absent), 0);
    EXPECT_EQ(linux_cpu_time(absent), 0);
}

TEST_F(ProcessTreeTest, DescendantsDepthFirst) {
    std::vector<int> grandchildren;
    int child = spawn_tree(2, grandchildren);
    ASSERT_GT(child, 0);
    ASSERT_EQ(grandchildren.size(), 2u);
    // The stray 42 shows that the list is replaced, not added to. The process asked about is not
    // in its own list, and a child comes before its children.
    std::vector<int> pids = {42};
    get_descendants(getpid(), pids);
    EXPECT_EQ(pids, (std::vector<int>{child, grandchildren[0], grandchildren[1]}));
    get_descendants(child, pids);
    EXPECT_EQ(pids, grandchildren);

    EXPECT_FALSE(any_process_exists(pids));  // not children of this process
    std::vector<int> just_child = {child};
    EXPECT_TRUE(any_process_exists(just_child));

    // With 0 the signal goes to all descendants of this process. They are not collected by the
    // call, so the waits below can still read how each one ended.
    kill_descendants(0);
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    for (int g : grandchildren) {
        ASSERT_EQ(waitpid(g, &status, 0), g);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    }
    EXPECT_FALSE(any_process_exists(just_child));
}

TEST(KillDescendants, OneChildThatEndsOnTerm) {
    std::vector<int> none;
    int child = spawn_tree(0, none);
    ASSERT_GT(child, 0);
    double start = dtime();
    // Given a pid, the call also waits for that process to go and collects it, which is why it no
    // longer exists afterwards.
    kill_descendants(child);
    // The child ended on the first SIGTERM and was reaped by the checks.
    EXPECT_LT(dtime() - start, 9.0);
    EXPECT_FALSE(process_exists(child));
}

TEST_F(ProcessTreeTest, SuspendAndResumeDescendants) {
    std::vector<int> grandchildren;
    int child = spawn_tree(1, grandchildren);
    ASSERT_GT(child, 0);
    // False stops the whole tree and true lets it go on. The state letter T means stopped; S means
    // asleep, here back in pause.
    suspend_or_resume_descendants(false);
    EXPECT_TRUE(wait_for_state(child, 'T'));
    EXPECT_TRUE(wait_for_state(grandchildren[0], 'T'));
    suspend_or_resume_descendants(true);
    EXPECT_TRUE(wait_for_state(child, 'S'));
    EXPECT_TRUE(wait_for_state(grandchildren[0], 'S'));
    kill(grandchildren[0], SIGKILL);
    kill(child, SIGKILL);
}
