#include "api/runtime_init.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api/app_init_data.h"
#include "api/app_ipc.h"
#include "api/checkpoint.h"
#include "api/finish.h"
#include "api/runtime_texts.h"
#include "api/shmem.h"
#include "api/timer_thread.h"
#include "lib/diagnostics.h"
#include "lib/error_numbers.h"
#include "lib/util.h"

using namespace zelka_runtime;

namespace {

constexpr size_t TIMER_THREAD_STACK = 32768;

ZELKA_OPTIONS standard_options() {
    ZELKA_OPTIONS o = {};
    o.is_main_program = o.watch_heartbeat = o.handle_control_msgs = 1;
    o.send_status_reports = o.act_on_control_msgs = 1;
    return o;
}

int init_diagnostics_if_needed() {
    if (diagnostics_is_initialized()) return 0;
    return zelka_init_diagnostics(ZELKA_DIAG_DEFAULTS);
}

// A slot whose permissions or file system refuse the file (not another
// holder) will not change by waiting. Its kept VM must not be stranded by a
// failure status: without a temporary exit the process ends as after a quit,
// which the client answers by running the task again later.
void end_in_refusing_slot(int err) {
    zelka_msg(RUNTIME_LOCK_REFUSED, err);
    zelka_temporary_exit(LOCK_TEMPORARY_EXIT_DELAY, "The slot directory refuses the lock file.", false);
    zelka_msg(RUNTIME_LOCK_REFUSED_NO_TEMPORARY_EXIT);
    zelka_exit(0);
}

void take_slot_lock() {
    int retval = file_lock.lock(LOCK_FILE_NAME);
    if (retval == 0) return;
    if (retval == ERR_OPEN && (errno == EACCES || errno == EPERM || errno == EROFS)) end_in_refusing_slot(retval);
    zelka_msg(RUNTIME_LOCK_WAITING, retval, LOCK_RETRY_SECONDS);
    zelka_sleep(LOCK_RETRY_SECONDS);
    retval = file_lock.lock(LOCK_FILE_NAME);
    if (retval == 0) return;
    zelka_msg(RUNTIME_LOCK_EXITING, retval);
    zelka_temporary_exit(LOCK_TEMPORARY_EXIT_DELAY,
                         "Waiting to acquire slot directory lock.  Another instance may be running.",
                         false);
    // Two instances in one slot would fight over one VM: never run unlocked.
    zelka_msg(RUNTIME_LOCK_NO_TEMPORARY_EXIT);
    zelka_exit(ERR_FOPEN);
}

// A file or segment shorter than the block is refused: the channels past
// its end would lie outside the mapping.
void attach_channels() {
    APP_CLIENT_SHM* shm = new APP_CLIENT_SHM;
    void* p = nullptr;
    int retval;
    if (aid.shm_key == -1) {
        retval = attach_shmem_mmap(MMAPPED_FILE_NAME, &p, sizeof(CHANNEL_BLOCK));
    } else {
        retval = attach_shmem(aid.shm_key, &p, sizeof(CHANNEL_BLOCK));
    }
    if (retval == 0) {
        shm->shm = static_cast<CHANNEL_BLOCK*>(p);
        app_client_shm = shm;
        return;
    }
    delete shm;
    app_client_shm = nullptr;
    zelka_msg("Can't set up shared mem: %d. Will run in standalone mode.\n", -1);
    standalone = true;
}

// The status the master reports for its child's raw wait status: the exit
// code, or the signal-exit status when a signal ended it.
int child_result(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    return EXIT_SIGNAL;
}

[[noreturn]] void parallel_master(int child_pid) {
    for (;;) {
        zelka_sleep(0.1);
        int ticks = ++interrupt_count;
        if (app_client_shm) {
            handle_heartbeat_msg();
            char msg[MSG_CHANNEL_SIZE];
            if (app_client_shm->shm->process_control.get_msg(msg)) {
                if (strstr(msg, "<suspend/>")) {
                    kill(child_pid, SIGSTOP);
                } else if (strstr(msg, "<resume/>")) {
                    kill(child_pid, SIGCONT);
                } else if (strstr(msg, "<quit/>")) {
                    break;
                } else if (strstr(msg, "<abort/>")) {
                    kill(child_pid, SIGKILL);
                    zelka_exit(EXIT_ABORTED_BY_CLIENT);
                }
            }
            if (client_dead()) break;
        }
        if (ticks % 10 == 0) {
            int status;
            if (waitpid(child_pid, &status, WNOHANG) == child_pid) zelka_finish(child_result(status));
        }
    }
    kill(child_pid, SIGKILL);
    zelka_exit(0);
}

int start_interval_timer() {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = worker_signal_handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    int retval = sigaction(SIGALRM, &sa, nullptr);
    if (retval) {
        perror("zelka start_timer_thread() sigaction");
        return retval;
    }
    struct itimerval value;
    value.it_value.tv_sec = 0;
    value.it_value.tv_usec = 100000;
    value.it_interval = value.it_value;
    retval = setitimer(ITIMER_REAL, &value, nullptr);
    if (retval) {
        perror("zelka start_timer_thread() setitimer");
        return retval;
    }
    return 0;
}

}  // namespace

int zelka_init() {
    int retval = init_diagnostics_if_needed();
    if (retval) return retval;
    options = standard_options();
    return zelka_init_options(&options);
}

int zelka_init_parallel() {
    ZELKA_OPTIONS o = standard_options();
    o.fork_worker = 1;
    return zelka_init_options(&o);
}

int zelka_init_options(ZELKA_OPTIONS* opt) {
    if (opt->fork_worker) {
        options = *opt;
        fflush(nullptr);
        int child_pid = fork();
        if (child_pid < 0) return ERR_FORK;
        if (child_pid) {
            options.send_status_reports = 0;
            int retval = zelka_init_options_general(options);
            if (retval) {
                kill(child_pid, SIGKILL);
                return retval;
            }
            parallel_master(child_pid);
        }
        options.is_main_program = 0;
        options.watch_heartbeat = 0;
        options.handle_control_msgs = 0;
        options.fork_worker = 0;
        options.control_descendants = 0;
        return zelka_init_options(&options);
    }
    int retval = zelka_init_options_general(*opt);
    if (retval) return retval;
    retval = start_timer_thread();
    if (retval) return retval;
    // The handler only ever acts for a runtime that acts on the client's
    // requests itself; otherwise the timer would just wake the application
    // thread ten times a second for nothing.
    return options.act_on_control_msgs ? start_interval_timer() : 0;
}

int zelka_init_options_general(ZELKA_OPTIONS& opt) {
    options = opt;
    int retval = init_diagnostics_if_needed();
    if (retval) return retval;

    zelka_status.no_heartbeat = 0;
    zelka_status.suspended = 0;
    zelka_status.quit_request = 0;
    zelka_status.abort_request = 0;

    if (options.is_main_program) take_slot_lock();

    if (zelka_parse_init_data_file() != 0) {
        standalone = true;
    } else if (standalone) {
        zelka_msg("Standalone mode, so not using shared memory.\n");
    } else {
        attach_channels();
    }

    client_pid = aid.client_pid;
    fraction_done_start = aid.fraction_done_start;
    fraction_done_end = aid.fraction_done_end;
    initial_wu_cpu_time = aid.wu_cpu_time;
    last_checkpoint_cpu_time = aid.wu_cpu_time;
    last_wu_cpu_time = aid.wu_cpu_time;
    fraction_done = -1;
    time_until_checkpoint = checkpoint_interval();
    if (standalone) options.watch_heartbeat = 0;
    heartbeat_giveup_count = interrupt_count + HEARTBEAT_GIVEUP_TICKS;
    return 0;
}

int start_timer_thread() {
    worker_thread_handle = pthread_self();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, std::max<size_t>(TIMER_THREAD_STACK, PTHREAD_STACK_MIN));
    // The new thread inherits this mask, so SIGALRM never reaches it, not
    // even before it blocks the signal itself.
    sigset_t alarm, old;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &old);
    int retval = pthread_create(&timer_thread_handle, &attr, timer_thread, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (retval) {
        zelka_msg("start_timer_thread(): pthread_create(): %d", retval);
        return retval;
    }
    return 0;
}
