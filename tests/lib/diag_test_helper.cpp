// Runs one diagnostics scenario, named by the first argument, in the current
// directory; reports results on standard output.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "lib/diagnostics.h"

// Not static: the crash report resolves exported names only.
__attribute__((noinline)) void helper_crash_here() {
    // A write to a page without access: a real fault that no sanitizer
    // reports on its own.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) _exit(5);
    *static_cast<volatile int*>(page) = 1;
}

// Converts times to local time without end, as any thread of a program may.
void* convert_times(void*) {
    for (time_t t = 0;; t += 3600) {
        struct tm tm;
        localtime_r(&t, &tm);
    }
    return nullptr;
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const char* mode = argv[1];
    int flags = argc > 2 ? static_cast<int>(strtol(argv[2], nullptr, 0)) : ZELKA_DIAG_DEFAULTS;
    if (!strcmp(mode, "init")) {
        int rc = zelka_init_diagnostics(flags);
        fprintf(stderr, "after init\n");
        printf("rc=%d\n", rc);
        return 0;
    }
    if (!strcmp(mode, "twice")) {
        int first = zelka_init_diagnostics(flags);
        int second = zelka_init_diagnostics(flags);
        zelka_finish_diag();
        int third = zelka_init_diagnostics(flags);
        printf("%d %d %d\n", first, second, third);
        return 0;
    }
    if (zelka_init_diagnostics(flags) != 0) return 3;
    if (!strcmp(mode, "segv")) {
        fprintf(stderr, "before crash\n");
        helper_crash_here();
    } else if (!strcmp(mode, "segv_status")) {
        set_signal_exit_code(77);
        helper_crash_here();
    } else if (!strcmp(mode, "segv_in_localtime")) {
        // The fault reaches a thread in the middle of a time conversion; a
        // handler that converts a time itself waits for the lock that
        // thread holds, for ever. The alarm ends such a run.
        alarm(10);
        pthread_t thread;
        if (pthread_create(&thread, nullptr, convert_times, nullptr) != 0) return 4;
        usleep(20000);
        pthread_kill(thread, SIGSEGV);
        pause();
    } else if (!strcmp(mode, "segv_ends_process")) {
        // A child in place of the VM: the crash ends it.
        pid_t child = fork();
        if (child == 0) {
            // Not holding the test's pipe open.
            close(1);
            for (;;) pause();
        }
        diagnostics_set_process_to_end(static_cast<int>(child));
        printf("child=%d\n", static_cast<int>(child));
        fflush(stdout);
        helper_crash_here();
    } else if (!strcmp(mode, "abort")) {
        abort();
    } else if (!strcmp(mode, "sigpipe")) {
        int fds[2];
        if (pipe(fds) != 0) return 4;
        close(fds[0]);
        ssize_t n = write(fds[1], "x", 1);
        printf("write=%zd survived\n", n);
    } else if (!strcmp(mode, "trace")) {
        zelka_trace("value %d", 42);
    } else if (!strcmp(mode, "cycle")) {
        diagnostics_set_max_file_sizes(0, 10);
        zelka_trace("a trace line longer than ten bytes");
        printf("cycle=%d\n", diagnostics_cycle_logs());
        fprintf(stderr, "after cycle\n");
    } else if (!strcmp(mode, "settings")) {
        diagnostics_set_symstore("http://later");
        printf("dir=[%s] symstore=[%s] proxy=%d [%s]\n", diagnostics_get_zelka_dir(),
               diagnostics_get_symstore(), diagnostics_is_proxy_enabled(), diagnostics_get_proxy());
    } else {
        return 2;
    }
    return 0;
}
