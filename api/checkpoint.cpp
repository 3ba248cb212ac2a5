/*
 * Paces checkpoints and holds back control requests while a section is open.
 * zelka_time_to_checkpoint raises the depth counter, zelka_checkpoint_completed restarts the
 * countdown and lowers it, and the close that reaches 0 acts on waiting requests.
 */
#include "api/checkpoint.h"

#include <algorithm>

#include "api/app_init_data.h"
#include "api/finish.h"
#include "api/runtime_state.h"
#include "api/status_report.h"
#include "lib/error_numbers.h"
#include "lib/procinfo.h"
#include "lib/util.h"

using namespace zelka_runtime;

int checkpoint_interval() {
    // The cast drops fractions: 90.7 against a minimum of 60 gives 90.
    int period = std::max(static_cast<int>(aid.checkpoint_period), app_min_checkpoint_period.load());
    return period ? period : 300;
}

int zelka_time_to_checkpoint() {
    if (!ready_to_checkpoint) return 0;
    zelka_begin_critical_section();
    return 1;
}

int zelka_checkpoint_completed() {
    double t = zelka_worker_thread_cpu_time() + aid.wu_cpu_time;
    last_wu_cpu_time = t;
    last_checkpoint_cpu_time = t;
    time_until_checkpoint = checkpoint_interval();
    zelka_end_critical_section();
    ready_to_checkpoint = false;
    return 0;
}

int zelka_set_min_checkpoint_period(int seconds) {
    app_min_checkpoint_period = seconds;
    // Only lengthens a running countdown, never shortens it.
    if (time_until_checkpoint < seconds) time_until_checkpoint = seconds;
    return 0;
}

void zelka_begin_critical_section() {
    in_critical_section++;
}

void zelka_end_critical_section() {
    // An unmatched close is clamped to 0, so the next begin still counts as level 1.
    if (--in_critical_section < 0) in_critical_section = 0;
    if (in_critical_section != 0 || !options.act_on_control_msgs) return;
    if (zelka_status.no_heartbeat || zelka_status.quit_request) zelka_exit(0);
    if (zelka_status.abort_request) zelka_exit(EXIT_ABORTED_BY_CLIENT);
    mutex.lock();
    if (!suspend_request) {
        mutex.unlock();
        return;
    }
    // Request and state change together under the mutex, which is released before the long sleep.
    suspend_request = false;
    zelka_status.suspended = 1;
    mutex.unlock();
    if (options.control_descendants) suspend_or_resume_descendants(false);
    while (zelka_status.suspended) zelka_sleep(1);
}
