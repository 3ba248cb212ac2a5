// What the CPU limit of a QEMU process holds, and what holding it costs:
// for a busy process (a stand-in for a VM's processor, which never idles
// under emulation) and each limit, the share of one processor it had over
// the measuring time, under a control group of the cpu controller (when
// this process may write one) and under the stop/continue duty cycle,
// side by side, with the CPU this process spent holding the limit.
// Usage: tovrel_qemu_cpu_limit_bench [--seconds N]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "lib/util.h"
#include "tovrel/engine/qemu/qemu_cpu_limit.h"

namespace {

double own_cpu_seconds() {
    struct rusage r;
    getrusage(RUSAGE_SELF, &r);
    return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

double process_cpu_seconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = s.rfind(')');
    if (at == std::string::npos) return 0;
    const char* p = s.c_str() + at + 2;
    for (int field = 0; field < 11; field++) p = strchr(p, ' ') + 1;  // to utime
    char* end;
    double utime = strtod(p, &end);
    double stime = strtod(end, nullptr);
    return (utime + stime) / sysconf(_SC_CLK_TCK);
}

struct FIGURES {
    double share = -1;     // of one processor; -1: not measured
    double own_cpu_ms = 0;  // this process's CPU per second of holding
};

FIGURES measure(int percent, bool duty_cycle, double seconds) {
    int pid = fork();
    if (pid == 0) {
        for (volatile unsigned long i = 0;; i++) {
        }
    }
    FIGURES f;
    {
        QEMU_CGROUP_SOURCES none{"/dev/null", "/dev/null"};
        QEMU_CPU_LIMIT limit(1, duty_cycle ? none : QEMU_CGROUP_SOURCES());
        if (limit.set(pid, percent) == 0 && (percent == 100 || duty_cycle ||
                                             limit.method() != QEMU_CPU_LIMIT_DUTY_CYCLE)) {
            zelka_sleep(0.3);
            double cpu = process_cpu_seconds(pid), own = own_cpu_seconds(), wall = dtime();
            zelka_sleep(seconds);
            double took = dtime() - wall;
            f.share = (process_cpu_seconds(pid) - cpu) / took;
            f.own_cpu_ms = (own_cpu_seconds() - own) * 1000 / took;
        }
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return f;
}

void print_cell(const FIGURES& f) {
    if (f.share < 0) {
        printf("  %22s", "(no writable group)");
    } else {
        printf("  %9.1f%% %6.3f ms/s", f.share * 100, f.own_cpu_ms);
    }
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 3;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = atof(argv[++i]);
    }
    printf("CPU limit of a busy process: share of one processor held, and this process's CPU per second\n");
    printf("(%.0f s per figure, duty cycle period %d ms)\n\n", seconds, QEMU_CPU_LIMIT::DUTY_PERIOD_MS);
    printf("%6s  %22s  %22s\n", "limit", "control group", "duty cycle");
    for (int percent : {100, 75, 50, 25, 10, 5}) {
        printf("%5d%%", percent);
        print_cell(measure(percent, false, seconds));
        print_cell(measure(percent, true, seconds));
        printf("\n");
        fflush(stdout);
    }
    return 0;
}
