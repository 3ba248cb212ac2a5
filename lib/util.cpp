/*
 * Wraps POSIX calls for clocks, sleeping, file reading and child processes, and adds a decaying
 * average and normal random numbers. Waiting is measured on the monotonic clock: run_program and
 * wait_client_mutex pause through zelka_sleep, which recomputes its remaining time from
 * monotonic_now. Both public file readers go through one helper that allocates the buffer. A pid
 * from run_program should end up in get_exit_status, which reaps the child; kill_program only
 * sends the signal. State that outlives a call is the per-thread spare of rand_normal and the
 * process-wide lock of wait_client_mutex.
 */
#include "lib/util.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/error_numbers.h"
#include "lib/filesys.h"

double dtime() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

// The epoch starts at midnight and Unix time counts 86400 s per day, so the remainder is the time
// since midnight: 100000 gives 86400.
double dday() {
    double now = dtime();
    return now - fmod(now, 86400);
}

// The clock's starting point is arbitrary, so only differences between two readings mean anything.
double monotonic_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void zelka_sleep(double seconds) {
    // Written as a negation so that NaN returns here too.
    if (!(seconds > 0)) return;
    // The deadline is on the monotonic clock, so neither a signal cutting a
    // sleep short nor a change of the wall clock shortens the total.
    double deadline = monotonic_now() + seconds;
    double remaining = seconds;
    while (remaining > 0) {
        struct timespec ts;
        ts.tv_sec = static_cast<time_t>(remaining);
        // nanosleep requires this field to be below 1e9, so it gets only the fraction: 2.25 s is
        // split into 2 and 250000000.
        ts.tv_nsec = static_cast<long>((remaining - std::floor(remaining)) * 1e9);
        nanosleep(&ts, nullptr);
        remaining = deadline - monotonic_now();
    }
}

int zelka_calling_thread_cpu_time(double& t) {
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return ERR_GETRUSAGE;
    t = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
        ru.ru_stime.tv_usec / 1e6;
    return 0;
}

void update_average(double now, double work_start_time, double work, double half_life,
                    double& avg, double& avg_time) {
    // An avg_time of 0 marks an average not yet started. With a half-life of one day, an average
    // of 10 and 20 units done in the last day, w is 0.5 and the result is 5 + 0.5 * 20 = 15.
    if (avg_time != 0) {
        // A clock set back counts as no time passed: w is 1, the old average stays whole and the
        // work is added by the limit formula below.
        double d = std::max(0.0, now - avg_time);
        double w = std::exp(-M_LN2 * d / half_life);
        avg *= w;
        // For a tiny interval the quotient nears 0/0, so the else branch uses its limit, work * ln
        // 2 * 86400 / half_life.
        if (1 - w > 0.000001) {
            avg += (1 - w) * work / (d / 86400);
        } else {
            avg += work * M_LN2 * 86400 / half_life;
        }
    } else if (work != 0 && now > work_start_time) {
        // Without an interval the rate is undefined; leave the average alone.
        avg = work / ((now - work_start_time) / 86400);
    }
    avg_time = now;
}

bool zelka_is_finite(double x) { return std::isfinite(x); }

double rand_normal() {
    static thread_local bool have_spare = false;
    static thread_local double spare;
    if (have_spare) {
        have_spare = false;
        return spare;
    }
    // u1 lies in (0, 1], so the logarithm stays finite.
    double u1 = (rand() + 1.0) / (static_cast<double>(RAND_MAX) + 1.0);
    double u2 = rand() / static_cast<double>(RAND_MAX);
    double r = std::sqrt(-2 * std::log(u1));
    double theta = u2 * 6.2831852;
    // One pair of uniform numbers yields two independent normal values, the cosine one now and the
    // sine one on the next call in this thread.
    spare = r * std::sin(theta);
    have_spare = true;
    return r * std::cos(theta);
}

namespace {

// Reads as read_file_malloc does; `len` is the number of bytes read.
int read_file(const char* path, char*& buf, size_t& len, size_t max_len, bool tail) {
    double size;
    int retval = file_size(path, size);
    if (retval) return retval;
    FILE* f = zelka_fopen(path, "rb");
    if (f == nullptr) return ERR_FOPEN;
    // The size is taken before the file is opened: a file that grows later is read only up to it,
    // and one that shrinks just gives a smaller n.
    size_t want = static_cast<size_t>(size);
    if (max_len != 0 && want > max_len) {
        // For a 1000-byte file and a max_len of 100, this seeks to 900 and the last 100 bytes are
        // read.
        if (tail && fseeko(f, static_cast<off_t>(want - max_len), SEEK_SET) != 0) {
            fclose(f);
            return ERR_FREAD;
        }
        want = max_len;
    }
    // The extra byte holds the terminator and keeps the request above zero for an empty file.
    char* data = static_cast<char*>(malloc(want + 1));
    if (data == nullptr) {
        fclose(f);
        return ERR_MALLOC;
    }
    size_t n = fread(data, 1, want, f);
    // Must be asked before fclose, after which f is invalid.
    bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) {
        free(data);
        return ERR_FREAD;
    }
    data[n] = 0;
    buf = data;
    len = n;
    return 0;
}

}  // namespace

int read_file_malloc(const char* path, char*& buf, size_t max_len, bool tail) {
    size_t len;
    return read_file(path, buf, len, max_len, tail);
}

int read_file_string(const char* path, std::string& s, size_t max_len, bool tail) {
    s.clear();
    char* buf;
    size_t len;
    int retval = read_file(path, buf, len, max_len, tail);
    if (retval) return retval;
    // Assigned by length, since the terminator would end the text at the first zero byte in the
    // file.
    s.assign(buf, len);
    free(buf);
    return 0;
}

void push_unique(const std::string& s, std::vector<std::string>& v) {
    if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
}

namespace {

// The child's error report between fork and exec: only write(2) here, since
// another thread may have held the stdio lock at the moment of the fork.
void child_fail(const char* what, int err) {
    const char* text = strerror(err);
    ssize_t ignored = write(2, what, strlen(what));
    ignored = write(2, ": ", 2);
    ignored = write(2, text, strlen(text));
    ignored = write(2, "\n", 1);
    (void)ignored;
    // _exit skips exit handlers and stdio flushing, which in the child would act on copies of the
    // parent's state and could write its buffered output twice.
    _exit(err);
}

}  // namespace

int run_program(const char* dir, const char* file, int /*argc*/, char* const argv[],
                double wait_hint, int& pid) {
    pid_t child = fork();
    if (child < 0) return ERR_FORK;
    if (child == 0) {
        if (dir != nullptr && *dir != 0 && chdir(dir) != 0) child_fail("chdir", errno);
        execv(file, argv);
        // Reached only if execv failed, as a successful call does not return.
        child_fail("execv", errno);
    }
    if (wait_hint != 0) {
        zelka_sleep(3);
        int status;
        // With WNOHANG a running child gives 0. On a match the child is already reaped and pid
        // stays unset, so the caller has nothing to wait for.
        if (waitpid(child, &status, WNOHANG) == child) return -1;
    }
    pid = child;
    return 0;
}

int kill_program(int pid) {
    // kill() takes 0 and negative values as process groups or, for -1, as every process it may
    // signal.
    if (pid <= 0) return ERR_KILL;
    if (kill(pid, SIGKILL) == 0 || errno == ESRCH) return 0;
    return ERR_KILL;
}

int get_exit_status(int pid) {
    int status;
    for (;;) {
        pid_t r = waitpid(pid, &status, 0);
        if (r == pid) return status;
        // A signal may interrupt the wait; only other errors end the loop.
        if (r < 0 && errno != EINTR) return ERR_NOT_FOUND;
    }
}

bool process_exists(int pid) {
    if (pid <= 0) return false;
    // Signal 0 only probes. A refusal for lack of permission still proves that the process exists,
    // and so does a child that has ended but is not yet reaped.
    return kill(pid, 0) == 0 || errno != ESRCH;
}

void zelka_crash() { abort(); }

int suspend_or_resume_process(int pid, bool resume) {
    if (pid <= 0) {
        errno = EINVAL;
        return -1;
    }
    return kill(pid, resume ? SIGCONT : SIGSTOP);
}

int wait_client_mutex(const char* dir, double timeout) {
    static std::mutex guard;
    // Static, so the lock object outlives the call that acquired it.
    static FILE_LOCK client_lock;
    char path[1024];
    if (snprintf(path, sizeof(path), "%s/%s", dir, "lockfile") >= static_cast<int>(sizeof(path))) {
        return ERR_BUFFER_OVERFLOW;
    }
    double start = monotonic_now();
    for (;;) {
        int retval;
        {
            // The mutex covers only the attempt, not the sleep, so other threads can try in
            // between.
            std::lock_guard<std::mutex> hold(guard);
            retval = client_lock.lock(path);
        }
        if (retval == 0) return 0;
        if (retval == ERR_FCNTL) retval = ERR_ALREADY_RUNNING;
        // Checked after the attempt, so even a timeout of 0 tries once.
        if (monotonic_now() - start > timeout) return retval;
        zelka_sleep(1);
    }
}

// A lower nice value means more CPU time; going below 0 normally needs privileges.
int process_priority_value(int level) {
    switch (level) {
    case 1: return 19;
    case 2: return 10;
    case 3: return 0;
    case 4: return -10;
    case 5: return -16;
    }
    return 0;
}
