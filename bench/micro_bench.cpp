// Micro-benchmarks of the wrapper's per-second costs, each against the form
// that does the same job the expensive way, printed as pairs with ratios:
//   - one management command run through the shell (popen) versus the
//     direct exec (vbox_exec);
//   - one CPU-time reading of a process tree through `ps` versus /proc;
//   - one poll's copy of a 50 MB VM log as a whole-file copy versus the
//     incremental copy (LOG_COPY);
//   - what a thread's wake-up from a 0.1 s sleep costs it in CPU on this
//     host (the floor of every timer tick), beside a wake-up from a 1 s
//     sleep.
// Each figure is the mean over many runs, in wall-clock milliseconds and in
// CPU milliseconds (this process plus the processes it started).
// Usage: tovrel_micro_bench [--log-mb N] [--quick]
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "lib/filesys.h"
#include "lib/procinfo.h"
#include "lib/util.h"
#include "tovrel/common/log_copy.h"
#include "tovrel/engine/vbox/vbox_exec.h"

namespace {

struct COST {
    double wall_ms = 0;
    double cpu_ms = 0;
};

double cpu_seconds() {
    struct rusage self, children;
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    auto sec = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
    return sec(self.ru_utime) + sec(self.ru_stime) + sec(children.ru_utime) + sec(children.ru_stime);
}

// Mean cost of one call of `fn` over `n` calls (after one warm-up call).
COST measure(int n, const std::function<void()>& fn) {
    fn();
    double w0 = dtime(), c0 = cpu_seconds();
    for (int i = 0; i < n; ++i) fn();
    COST c;
    c.wall_ms = (dtime() - w0) * 1000 / n;
    c.cpu_ms = (cpu_seconds() - c0) * 1000 / n;
    return c;
}

void print_pair(const char* title, const char* slow_name, const COST& slow, const char* fast_name,
                const COST& fast) {
    printf("%s\n", title);
    printf("  %-42s %10.3f ms wall %10.3f ms cpu\n", slow_name, slow.wall_ms, slow.cpu_ms);
    printf("  %-42s %10.3f ms wall %10.3f ms cpu\n", fast_name, fast.wall_ms, fast.cpu_ms);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    printf("  ratio %.1fx wall, %.1fx cpu\n\n", ratio(slow.wall_ms, fast.wall_ms),
           ratio(slow.cpu_ms, fast.cpu_ms));
    fflush(stdout);
}

// The shell form: the command line given to popen, the output read whole.
int popen_command(const std::string& command, std::string& output) {
    output.clear();
    FILE* f = popen((command + " 2>&1").c_str(), "r");
    if (!f) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) output.append(buf, n);
    return pclose(f);
}

void bench_command(int n) {
    const std::string tool = std::string(ZELKA_SIM_BIN_DIR) + "/VBoxManage";
    std::string home = "/tmp/tovrel_bench_vbox." + std::to_string(getpid());
    setenv("VBOX_USER_HOME", home.c_str(), 1);
    std::string out;
    COST shell = measure(n, [&] { popen_command(tool + " -q --version", out); });
    COST direct = measure(n, [&] { vbox_exec({tool, "-q", "--version"}, out, 45); });
    print_pair("One management command (VBoxManage -q --version, the hypervisor stand-in)",
               "through the shell (popen)", shell, "direct exec (vbox_exec)", direct);
    COST shell_true = measure(n, [&] { popen_command("/bin/true", out); });
    COST direct_true = measure(n, [&] { vbox_exec({"/bin/true"}, out, 45); });
    print_pair("Process start alone (/bin/true)", "through the shell (popen)", shell_true,
               "direct exec (vbox_exec)", direct_true);
    std::string rm = "rm -rf " + home;
    if (system(rm.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", home.c_str());
}

// The ps form: the process list read from ps, then the tree walked.
double ps_tree_cpu_time(int pid) {
    FILE* f = popen("ps -axcopid,ppid,rss,vsz,pagein,time,command", "r");
    if (!f) return 0;
    PROC_MAP pm;
    char line[1024];
    bool header = true;
    while (fgets(line, sizeof line, f)) {
        if (header) {
            header = false;
            continue;
        }
        PROCINFO p;
        if (parse_ps_line(line, p)) pm[p.id] = p;
    }
    pclose(f);
    find_children(pm);
    PROCINFO total;
    total.id = pid;
    procinfo_app(total, nullptr, pm, nullptr);
    return total.user_time;
}

void bench_cpu_time(int n) {
    // A small tree below this process, as the VM's front end has.
    pid_t child = fork();
    if (child == 0) {
        execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        _exit(127);
    }
    int pid = getpid();
    volatile double sink = 0;
    COST ps = measure(n, [&] { sink = sink + ps_tree_cpu_time(pid); });
    COST tree = measure(n * 10, [&] { sink = sink + process_tree_cpu_time(pid); });
    COST single = measure(n * 10, [&] { sink = sink + linux_cpu_time(child); });
    print_pair("One CPU-time reading of a process tree", "ps and a tree walk", ps,
               "/proc, whole tree (process_tree_cpu_time)", tree);
    print_pair("One CPU-time reading of the VM process", "ps and a tree walk", ps,
               "/proc, one process (linux_cpu_time)", single);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

bool append_bytes(const std::string& path, size_t bytes) {
    FILE* f = fopen(path.c_str(), "ab");
    if (!f) return false;
    std::string line = "00:00:01.000000 VMMDev: Guest Log: progress line of the benchmark\n";
    std::string chunk;
    while (chunk.size() < bytes) chunk += line;
    chunk.resize(bytes);
    bool ok = fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size();
    return fclose(f) == 0 && ok;
}

void bench_log_copy(int n, int log_mb) {
    char dir_template[] = "/tmp/tovrel_bench_log.XXXXXX";
    if (!mkdtemp(dir_template)) {
        perror("mkdtemp");
        return;
    }
    std::string dir = dir_template;
    std::string source = dir + "/VBox.log", whole = dir + "/whole.log", inc = dir + "/copy.log";
    if (!append_bytes(source, static_cast<size_t>(log_mb) << 20)) {
        fprintf(stderr, "cannot write %s\n", source.c_str());
        return;
    }
    // Between two polls a running VM's log gains a line or two.
    const size_t per_poll = 200;
    COST full = measure(n, [&] {
        append_bytes(source, per_poll);
        zelka_copy(source.c_str(), whole.c_str());
    });
    LOG_COPY copy;
    COST part = measure(n * 20, [&] {
        append_bytes(source, per_poll);
        copy.update(source, inc);
    });
    char title[128];
    snprintf(title, sizeof title, "One poll's copy of a %d MB VM log (+%zu bytes since the last poll)", log_mb,
             per_poll);
    print_pair(title, "whole-file copy (zelka_copy)", full, "incremental copy (LOG_COPY)", part);
    std::string rm = "rm -rf " + dir;
    if (system(rm.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir.c_str());
}

}  // namespace

// The calling thread's CPU seconds.
double thread_cpu_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void bench_wake(int n) {
    auto per_wake = [](int count, double seconds) {
        double c0 = thread_cpu_seconds();
        for (int i = 0; i < count; ++i) zelka_sleep(seconds);
        return (thread_cpu_seconds() - c0) / count * 1e6;
    };
    double tick = per_wake(n, 0.1);
    double second = per_wake(n / 5 > 1 ? n / 5 : 2, 1.0);
    printf("A sleeping thread's wake-up, in its own CPU time (the floor of a timer tick)\n");
    printf("  %-42s %10.1f us cpu\n", "wake-up from a 0.1 s sleep", tick);
    printf("  %-42s %10.1f us cpu\n", "wake-up from a 1 s sleep", second);
    printf("  ten ticks a second cost %.2f s of CPU per hour by their wake-ups alone\n\n", tick * 10 * 3600 / 1e6);
    fflush(stdout);
}

int main(int argc, char** argv) {
    int log_mb = 50;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--log-mb") && i + 1 < argc) {
            log_mb = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--quick")) {
            quick = true;
        } else {
            fprintf(stderr, "usage: %s [--log-mb N] [--quick]\n", argv[0]);
            return 2;
        }
    }
    if (log_mb < 1) log_mb = 1;
    int n = quick ? 5 : 40;
    bench_command(n);
    bench_cpu_time(quick ? 3 : 20);
    bench_log_copy(quick ? 2 : 10, log_mb);
    bench_wake(quick ? 10 : 50);
    return 0;
}
