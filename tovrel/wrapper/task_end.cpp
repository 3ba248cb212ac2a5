#include "tovrel/wrapper/task_end.h"

#include "api/finish.h"
#include "api/request_wait.h"
#include "api/runtime_state.h"
#include "lib/error_numbers.h"
#include "lib/error_text.h"
#include "lib/util.h"
#include "tovrel/common/log_texts.h"
#include "tovrel/engine/vbox/vbox_common.h"
#include "tovrel/wrapper/vboxlogging.h"

namespace {

// What ends a pending temporary exit early: the client's abort, quit or
// departure.
enum PENDING_END { KEEP_TRYING, ABORTED, QUIT, CLIENT_LOST };

PENDING_END client_request() {
    if (zelka_status.abort_request) return ABORTED;
    if (zelka_status.quit_request) return QUIT;
    if (zelka_status.no_heartbeat) return CLIENT_LOST;
    return KEEP_TRYING;
}

// Waits between two attempts, cut short by a request that ends the wait.
void wait_before_retry(double seconds) {
    double deadline = monotonic_now() + seconds;
    for (double left = seconds; left > 0 && client_request() == KEEP_TRYING; left = deadline - monotonic_now()) {
        zelka_wait_for_request(left);
    }
}

// Ends without an end file and with status 0, the form of a quit: the client
// runs the task again, and the next run takes up what is kept.
int end_as_quit(VBOX_VM* vm) {
    vboxlog_msg(LOG_TEMPORARY_EXIT_UNWRITTEN, vm ? TEMPORARY_EXIT_VM_KEPT : TEMPORARY_EXIT_NO_VM);
    zelka_wait_for_trickle_ups();
    task_end.exit(0);
    return 0;
}

}  // namespace

TASK_END task_end = {zelka_finish,      zelka_finish_message,    zelka_write_temporary_exit, zelka_exit,
                     wait_before_retry, zelka_finish_exit,       zelka_write_finish_file,    zelka_finish_written};

int end_temporarily(VBOX_VM* vm, int delay, const char* reason, bool is_notice,
                    const std::function<void()>& once_written, bool answers_request) {
    vboxlog_msg(LOG_TEMPORARY_EXIT, delay, reason && *reason ? reason : TEMPORARY_EXIT_NO_REASON);
    // A request the exit itself answers (a quit, a lost client) is no news.
    PENDING_END cause = answers_request ? client_request() : KEEP_TRYING;
    for (int attempt = 1;; attempt++) {
        int retval = task_end.write_temporary_exit(delay, reason, is_notice);
        if (retval == 0) {
            if (once_written) once_written();
            zelka_wait_for_trickle_ups();
            task_end.exit(0);
            return 0;
        }
        PENDING_END request = client_request();
        if (request == KEEP_TRYING && attempt < TEMPORARY_EXIT_ATTEMPTS) {
            vboxlog_msg(LOG_TEMPORARY_EXIT_RETRY, zelkaerror(retval), retval,
                        static_cast<int>(TEMPORARY_EXIT_RETRY_SECONDS));
            task_end.pause(TEMPORARY_EXIT_RETRY_SECONDS);
            request = client_request();
        } else {
            vboxlog_msg(LOG_TEMPORARY_EXIT_WRITE_FAILED, zelkaerror(retval), retval);
        }
        if (request == ABORTED) {
            if (vm) {
                end_by_abort(*vm);
            } else {
                task_end.finish(EXIT_ABORTED_BY_CLIENT);
            }
            return EXIT_ABORTED_BY_CLIENT;
        }
        if (request != KEEP_TRYING) {
            // The client wants the process gone; the VM is kept already.
            if (request != cause) vboxlog_msg(request == QUIT ? LOG_QUIT_REQUESTED : LOG_CLIENT_LOST);
            return end_as_quit(vm);
        }
        if (attempt >= TEMPORARY_EXIT_ATTEMPTS) return end_as_quit(vm);
    }
}

int end_finished(VBOX_VM& vm, int status, const char* message, bool is_notice,
                 const std::function<void()>& clean_up, const std::function<int()>& output) {
    bool output_written = !output;
    for (int attempt = 1;; attempt++) {
        int retval = 0;
        if (!output_written) {
            retval = output();
            output_written = retval == 0;
        }
        bool output_failed = retval != 0;
        if (retval == 0) retval = task_end.write_finish(status, message, is_notice);
        if (retval == 0) {
            clean_up();
            task_end.finish_written(status, status);
            return status;
        }
        // The work is done: nothing is lost by stopping the VM while the
        // file is tried again, and the next run restores the last snapshot.
        if (attempt == 1) vm.poweroff();
        PENDING_END request = client_request();
        if (request == KEEP_TRYING && attempt < TEMPORARY_EXIT_ATTEMPTS) {
            vboxlog_msg(output_failed ? LOG_OUTPUT_RETRY : LOG_FINISH_RETRY, zelkaerror(retval), retval,
                        static_cast<int>(TEMPORARY_EXIT_RETRY_SECONDS));
            task_end.pause(TEMPORARY_EXIT_RETRY_SECONDS);
            request = client_request();
        } else {
            vboxlog_msg(output_failed ? LOG_OUTPUT_WRITE_FAILED : LOG_FINISH_WRITE_FAILED, zelkaerror(retval), retval);
        }
        if (request == ABORTED) {
            end_by_abort(vm);
            return EXIT_ABORTED_BY_CLIENT;
        }
        if (request == KEEP_TRYING && attempt < TEMPORARY_EXIT_ATTEMPTS) continue;
        if (request != KEEP_TRYING) vboxlog_msg(request == QUIT ? LOG_QUIT_REQUESTED : LOG_CLIENT_LOST);
        if (status == 0) {
            // Status 0 without a finish file reads as a quit: the client
            // runs the task again, which must find its VM to finish again.
            vboxlog_msg(LOG_FINISH_UNWRITTEN_KEPT);
            task_end.exit(0);
            return 0;
        }
        vboxlog_msg(LOG_FINISH_UNWRITTEN, status);
        clean_up();
        task_end.exit(status);
        return status;
    }
}

void end_by_abort(VBOX_VM& vm) {
    vm.reset_vm_process_priority();
    vm.cleanup();
    vm.dump_hypervisor_logs(true);
    task_end.finish(EXIT_ABORTED_BY_CLIENT);
}
