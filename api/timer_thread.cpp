/*
 * Runs the runtime's periodic work in ticks of a tenth of a second: channels are read on every
 * active tick, as far as the options allow, and reports and checks follow on every tenth. Ending
 * the application takes two threads: the timer thread stores a status, raises a flag and ends
 * itself, and worker_signal_handler then exits on the application thread. A critical section holds
 * back such an ending, and a suspension too, leaving only the request recorded.
 */
#include "api/runtime_texts.h"
#include "api/timer_thread.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "api/app_ipc.h"
#include "api/checkpoint.h"
#include "api/finish.h"
#include "api/request_wait.h"
#include "api/runtime_state.h"
#include "api/status_report.h"
#include "api/trickle.h"
#include "lib/diagnostics.h"
#include "lib/error_numbers.h"
#include "lib/parse_text.h"
#include "lib/procinfo.h"
#include "lib/util.h"

using namespace zelka_runtime;

namespace {

// The number right after `tag` in `msg`, stored in `out` when the conversion
// reports no error and the value is finite.
void read_figure(const char* msg, const char* tag, std::atomic<double>& out) {
    const char* p = strstr(msg, tag);
    if (!p) return;
    // strtod never clears errno, so an error left from an earlier call would reject a good figure.
    // The finite test is needed as well, because strtod accepts words such as inf and nan without
    // an error.
    errno = 0;
    double x = strtod(p + strlen(tag), nullptr);
    if (errno == 0 && std::isfinite(x)) out = x;
}

void handle_trickle_down_msg() {
    char msg[MSG_CHANNEL_SIZE];
    if (!app_client_shm->shm->trickle_down.get_msg(msg)) return;
    if (strstr(msg, "<have_trickle_down/>")) have_trickle_down = true;
    if (strstr(msg, "<upload_file_status/>")) handle_upload_file_status();
}

void handle_control_channel() {
    char msg[MSG_CHANNEL_SIZE];
    if (!app_client_shm->shm->process_control.get_msg(msg)) return;
    // Not a scoped lock: an abort unlocks it before ending this thread, and
    // a quit ends the thread with the lock held.
    mutex.lock();
    handle_process_control_msg(msg);
    mutex.unlock();
}

void once_per_second() {
    // The countdown stands still while a checkpoint is already due.
    if (!ready_to_checkpoint && --time_until_checkpoint <= 0) ready_to_checkpoint = true;
    if (options.watch_heartbeat && client_dead()) {
        zelka_msg(RUNTIME_CLIENT_DEAD);
        // exit_from_timer_thread does not return, so nothing below runs in that case; otherwise
        // the loss is only recorded and this second's work goes on.
        if (options.act_on_control_msgs && in_critical_section == 0) {
            exit_from_timer_thread(0);
        } else {
            zelka_status.no_heartbeat = 1;
        }
    }
    if (options.send_status_reports && !zelka_status.suspended) {
        update_app_progress(measure_wu_cpu_time(), last_checkpoint_cpu_time);
    }
    send_trickle_up_notice();
    // Read once into a local, so that a callback replaced or cleared by another thread between the
    // test and the call does no harm to the call.
    void (*callback)() = timer_callback;
    if (callback) callback();
    send_graphics_notices();
}

}  // namespace

void timer_tick() {
    if (zelka_disable_timer_thread) return;
    // One last report goes out, then the flag makes every later tick return at once, though the
    // thread itself keeps looping.
    if (finishing) {
        if (options.send_status_reports) {
            update_app_progress(measure_wu_cpu_time(), last_checkpoint_cpu_time);
        }
        zelka_disable_timer_thread = true;
        return;
    }
    // This counter advances during suspension too and drives the heartbeat deadline;
    // running_interrupt_count leaves suspended ticks out and serves zelka_elapsed_time.
    int ticks = ++interrupt_count;
    if (!zelka_status.suspended) running_interrupt_count++;
    // Taken before the channels are read and compared at the end, so the application is woken only
    // by a tick that changed the signature.
    int requests = zelka_request_signature();
    if (app_client_shm) {
        if (options.watch_heartbeat) handle_heartbeat_msg();
        if (handle_trickle_downs) handle_trickle_down_msg();
        if (options.handle_control_msgs) handle_control_channel();
    }
    if (ticks % 10 == 0) once_per_second();
    if (zelka_request_signature() != requests) zelka_request_recorded();
}

void* timer_thread(void*) {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGALRM);
    // A signal sent to the process can land on any thread that leaves it unblocked; blocking it
    // here keeps worker_signal_handler, which may sleep for long, off this thread.
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    for (;;) {
        zelka_sleep(0.1);
        timer_tick();
    }
    return nullptr;
}

void handle_heartbeat_msg() {
    char msg[MSG_CHANNEL_SIZE];
    if (!app_client_shm->shm->heartbeat.get_msg(msg)) return;
    // Cleared on each message, so one that does not mention suspend_network lifts an earlier
    // network suspension.
    zelka_status.network_suspended = 0;
    // A heartbeat at tick 1200 moves the deadline to 1500; the check made on every tenth tick then
    // first fails at 1510.
    if (strstr(msg, "<heartbeat/>")) heartbeat_giveup_count = interrupt_count + HEARTBEAT_GIVEUP_TICKS;
    read_figure(msg, "<wss>", zelka_status.working_set_size);
    read_figure(msg, "<max_wss>", zelka_status.max_working_set_size);
    bool flag;
    if (parse_bool(msg, "suspend_network", flag)) zelka_status.network_suspended = flag;
}

// Each tag is tested on its own, so one message may carry several, and the order decides between
// them: a resume undoes a suspend in the same message, and a quit that is acted on ends the thread
// before an abort is looked at.
void handle_process_control_msg(const char* msg) {
    bool acting = options.act_on_control_msgs;
    if (strstr(msg, "<suspend/>")) {
        if (acting && in_critical_section) {
            suspend_request = true;
        } else {
            zelka_status.suspended = 1;
            if (acting) {
                suspend_request = false;
                if (options.control_descendants) suspend_or_resume_descendants(false);
            }
        }
    }
    if (strstr(msg, "<resume/>")) {
        if (acting) {
            // A suspension only noted during a critical section never stopped the descendants, so
            // there it is enough to withdraw the request.
            if (zelka_status.suspended) {
                if (options.control_descendants) suspend_or_resume_descendants(true);
            } else if (suspend_request) {
                suspend_request = false;
            }
        }
        zelka_status.suspended = 0;
    }
    // The recorded request counts as well as the message: a quit that came during a critical
    // section is carried out when any later control message finds the section left.
    if (zelka_status.quit_request || strstr(msg, "<quit/>")) {
        zelka_status.quit_request = 1;
        if (acting && in_critical_section == 0) exit_from_timer_thread(0);
    }
    if (zelka_status.abort_request || strstr(msg, "<abort/>")) {
        zelka_status.abort_request = 1;
        if (acting && in_critical_section == 0) {
            diagnostics_set_aborted_via_gui();
            PrintBacktrace();
            mutex.unlock();
            exit_from_timer_thread(EXIT_ABORTED_BY_CLIENT);
        }
    }
    if (strstr(msg, "<reread_app_info/>")) zelka_status.reread_init_data = 1;
    if (strstr(msg, "<network_available/>")) {
        have_network = true;
        network_grant_pending = false;
    }
}

bool client_dead() {
    int pid = client_pid;
    if (pid) {
        // With a known process id heartbeats play no part, and the process is looked up only on
        // every 100th tick, about every 10 s.
        if (interrupt_count % 100 != 0) return false;
        if (process_exists(pid)) return false;
        zelka_msg(RUNTIME_CLIENT_GONE);
        return true;
    }
    if (interrupt_count <= heartbeat_giveup_count) return false;
    zelka_msg(RUNTIME_NO_HEARTBEAT);
    return true;
}

void exit_from_timer_thread(int status) {
    // The status is stored before the flag, because the signal handler reads it as soon as it sees
    // the flag set.
    worker_thread_exit_status = status;
    worker_thread_exit_flag = true;
    pthread_exit(nullptr);
}

void worker_signal_handler(int) {
    if (worker_thread_exit_flag) zelka_exit(worker_thread_exit_status);
    // Staying in the handler is what suspends the application: its own code goes no further until
    // the loop, which looks again about once a second, finds the suspension lifted.
    if (options.act_on_control_msgs) {
        while (zelka_status.suspended && in_critical_section == 0) zelka_sleep(1);
    }
}

void zelka_register_timer_callback(void (*fn)()) {
    timer_callback = fn;
}

double zelka_elapsed_time() {
    // Counted in ticks, not read from a clock: 250 unsuspended ticks give 25 s.
    return running_interrupt_count * 0.1;
}
