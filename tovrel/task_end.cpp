/*
 * Ends a task early through the function pointers in task_end. end_temporarily logs the reason and
 * tries to write the temporary exit file, pausing between failed attempts. An abort request seen
 * after a pause hands over to end_by_abort, which cleans up the VM and finishes with the abort
 * status.
 */
#include "tovrel/task_end.h"

#include "api/finish.h"
#include "api/runtime_state.h"
#include "lib/error_numbers.h"
#include "lib/error_text.h"
#include "lib/util.h"
#include "tovrel/log_texts.h"
#include "tovrel/vbox_common.h"
#include "tovrel/vboxlogging.h"

TASK_END task_end = {zelka_finish, zelka_finish_message, zelka_write_temporary_exit, zelka_exit, zelka_sleep};

int end_temporarily(VBOX_VM* vm, int delay, const char* reason, bool is_notice,
                    const std::function<void()>& once_written) {
    vboxlog_msg(LOG_TEMPORARY_EXIT, delay, reason && *reason ? reason : TEMPORARY_EXIT_NO_REASON);
    for (int attempt = 1;; attempt++) {
        int retval = task_end.write_temporary_exit(delay, reason, is_notice);
        if (retval == 0) {
            if (once_written) once_written();
            task_end.exit(0);
            return 0;
        }
        // Tested before the pause, so the last failed attempt goes straight to the exit below
        // without another wait.
        if (attempt >= TEMPORARY_EXIT_ATTEMPTS) break;
        vboxlog_msg("ERROR: can't write the temporary exit file: %s (%d); trying again in %d seconds.",
                    zelkaerror(retval), retval, static_cast<int>(TEMPORARY_EXIT_RETRY_SECONDS));
        task_end.pause(TEMPORARY_EXIT_RETRY_SECONDS);
        // Without a VM there is nothing for end_by_abort to clean up, so the attempts go on
        // despite the request.
        if (zelka_status.abort_request && vm) {
            end_by_abort(*vm);
            return EXIT_ABORTED_BY_CLIENT;
        }
    }
    vboxlog_msg("ERROR: the temporary exit file could not be written; exiting with status %d, the VM is kept for "
                "the next run.",
                EXIT_TEMPORARY_EXIT_UNWRITTEN);
    task_end.exit(EXIT_TEMPORARY_EXIT_UNWRITTEN);
    return EXIT_TEMPORARY_EXIT_UNWRITTEN;
}

void end_by_abort(VBOX_VM& vm) {
    vm.reset_vm_process_priority();
    vm.cleanup();
    vm.dump_hypervisor_logs(true);
    // Comes last because by default it ends the process, and nothing after it would run.
    task_end.finish(EXIT_ABORTED_BY_CLIENT);
}
