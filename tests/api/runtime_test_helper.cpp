// An application on the runtime, driven line by line from standard input by
// the tests' client side. It prints "ready ..." after initialisation, a
// "status ..." line whenever the client's recorded requests change, and one
// reply line per command.
//
// Usage: runtime_test_helper wrapper|standard|parallel [min_period]
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include "api/checkpoint.h"
#include "api/finish.h"
#include "api/runtime_init.h"
#include "api/status_report.h"
#include "api/timer_thread.h"
#include "api/trickle.h"
#include "lib/util.h"

namespace {

// A single loop polls standard input for up to 50 ms at a time, so requests recorded in
// zelka_status are reported even when no command arrives. Each pass first compares the formatted
// status with last_status, then hands at most one input line to run_command, which calls the
// runtime and prints the outcome. The mode given to main only decides how the runtime is
// initialised; the same loop serves whichever process comes out of that step.
std::string last_status;

// Compares the whole formatted line, so a change in any printed value produces one new line. The
// first call always prints, because last_status starts empty.
void print_status_if_changed() {
    char line[256];
    snprintf(line, sizeof(line),
             "status nohb=%d susp=%d quit=%d reread=%d abort=%d net=%d wss=%g maxwss=%g\n",
             zelka_status.no_heartbeat.load(), zelka_status.suspended.load(),
             zelka_status.quit_request.load(), zelka_status.reread_init_data.load(),
             zelka_status.abort_request.load(), zelka_status.network_suspended.load(),
             zelka_status.working_set_size.load(), zelka_status.max_working_set_size.load());
    if (last_status != line) {
        last_status = line;
        fputs(line, stdout);
    }
}

// A write to a page without access: a real fault.
__attribute__((noinline)) void crash() {
    // PROT_NONE yields an address that is mapped but not accessible, so the store raises SIGSEGV.
    // The volatile access keeps the compiler from dropping a store whose result is not used.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

// "-" stands for a null text.
const char* text_arg(char* word) {
    return strcmp(word, "-") ? word : nullptr;
}

void run_command(char* line) {
    // strcspn returns the index of the newline, or of the terminator if there is none, so a last
    // line without a newline stays whole.
    line[strcspn(line, "\n")] = 0;
    char* words[4] = {};
    int n = 0;
    // The words point into line, which strtok cuts in place. Runs of spaces count as one
    // separator, so an argument cannot be empty, and words after the fourth are ignored.
    for (char* w = strtok(line, " "); w && n < 4; w = strtok(nullptr, " ")) words[n++] = w;
    if (n == 0) return;
    const char* cmd = words[0];
    // A missing argument reads as "-": atoi and atof turn it into 0 and text_arg into null, but
    // commands that pass arg straight on, such as trickle and url, get the text "-" itself.
    auto arg = [&](int i) { return i < n ? words[i] : const_cast<char*>("-"); };
    if (!strcmp(cmd, "itimer")) {
        struct itimerval it;
        getitimer(ITIMER_REAL, &it);
        // Looks at the repeat interval and not at the time left, so a one-shot timer counts as not
        // armed.
        printf("itimer armed=%d\n", it.it_interval.tv_usec || it.it_interval.tv_sec ? 1 : 0);
    } else if (!strcmp(cmd, "ping")) {
        printf("pong\n");
    } else if (!strcmp(cmd, "finish")) {
        zelka_finish(atoi(arg(1)));
    } else if (!strcmp(cmd, "finish_message")) {
        zelka_finish_message(atoi(arg(1)), text_arg(arg(2)), atoi(arg(3)) != 0);
    } else if (!strcmp(cmd, "temporary_exit")) {
        int rc = zelka_temporary_exit(atoi(arg(1)), text_arg(arg(2)), atoi(arg(3)) != 0);
        printf("temporary_exit=%d\n", rc);
    } else if (!strcmp(cmd, "report")) {
        printf("report=%d\n", zelka_report_app_status(atof(arg(1)), atof(arg(2)), atof(arg(3))));
    } else if (!strcmp(cmd, "trickle")) {
        printf("trickle=%d\n", zelka_send_trickle_up(arg(1), arg(2)));
    } else if (!strcmp(cmd, "upload")) {
        std::string name = arg(1);
        printf("upload=%d\n", zelka_upload_file(name));
    } else if (!strcmp(cmd, "upload_status")) {
        std::string name = arg(1);
        printf("upload_status=%d\n", zelka_upload_status(name));
    } else if (!strcmp(cmd, "receive")) {
        // Starts empty so that the reply below prints a terminated string even if the call stores
        // nothing.
        char buf[256] = "";
        int got = zelka_receive_trickle_down(buf, sizeof(buf));
        printf("receive=%d %s\n", got, buf);
    } else if (!strcmp(cmd, "url")) {
        zelka_web_graphics_url(arg(1));
        printf("url\n");
    } else if (!strcmp(cmd, "rdp")) {
        zelka_remote_desktop_addr(arg(1));
        printf("rdp\n");
    } else if (!strcmp(cmd, "begin")) {
        zelka_begin_critical_section();
        printf("begin\n");
    } else if (!strcmp(cmd, "end")) {
        zelka_end_critical_section();
        printf("end\n");
    } else if (!strcmp(cmd, "sigpipe")) {
        int fds[2];
        if (pipe(fds) == 0) {
            // With the only read end closed, the write raises SIGPIPE. If that signal has its
            // default action the process dies without a reply; if it is ignored, write returns -1
            // and the reply is "sigpipe=-1".
            close(fds[0]);
            ssize_t w = write(fds[1], "x", 1);
            printf("sigpipe=%zd\n", w);
        }
    } else if (!strcmp(cmd, "segv")) {
        crash();
    } else {
        printf("unknown %s\n", cmd);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A pipe would otherwise make stdout fully buffered, and the client would wait for replies
    // still held here. The _exit calls below do not flush either, so "worker" could be lost.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) return 2;
    const char* mode = argv[1];
    if (argc > 2) zelka_set_min_checkpoint_period(atoi(argv[2]));
    int rc;
    if (!strcmp(mode, "wrapper")) {
        ZELKA_OPTIONS options = {};
        // Options not named here stay zero from the empty initialiser.
        options.is_main_program = options.watch_heartbeat = options.handle_control_msgs = 1;
        rc = zelka_init_options(&options);
    } else if (!strcmp(mode, "standard")) {
        rc = zelka_init();
    } else if (!strcmp(mode, "parallel")) {
        rc = zelka_init_parallel();
        if (rc == 0) {
            // The worker: ends with status 3 after a second.
            printf("worker\n");
            zelka_sleep(1);
            _exit(3);
        }
    } else {
        return 2;
    }
    printf("ready rc=%d standalone=%d until=%d\n", rc, zelka_is_standalone() ? 1 : 0,
           zelka_runtime::time_until_checkpoint.load());
    char line[1024];
    for (;;) {
        print_status_if_changed();
        struct pollfd pfd = {0, POLLIN, 0};
        // A timeout and a poll interrupted by a signal both just start the next pass, which looks
        // at the status again.
        if (poll(&pfd, 1, 50) <= 0) continue;
        if (!fgets(line, sizeof(line), stdin)) {
            // Input closed: end without a finish, like a killed task.
            _exit(0);
        }
        run_command(line);
    }
}
