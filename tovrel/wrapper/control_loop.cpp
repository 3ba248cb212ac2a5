#include "tovrel/wrapper/control_loop.h"

#include "api/app_init_data.h"
#include "api/checkpoint.h"
#include "api/graphics_status.h"
#include "api/request_wait.h"
#include "api/runtime_state.h"
#include "api/status_report.h"
#include "lib/error_numbers.h"
#include "lib/error_text.h"
#include "lib/filesys.h"
#include "lib/procinfo.h"
#include "lib/util.h"
#include "tovrel/common/log_texts.h"
#include "tovrel/engine/vbox/vbox_common.h"
#include "tovrel/wrapper/task_end.h"
#include "tovrel/wrapper/trigger_files.h"
#include "tovrel/wrapper/vboxlogging.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr int TEMPORARY_DELAY = 86400;
// Periods of the costlier work, in seconds of the loop's clock.
constexpr double PERIODIC_WORK_SECONDS = 10;
constexpr double NETWORK_QUERY_SECONDS = 600;
// Iterations are paced one second apart from their start; a little slack
// keeps a period of N seconds at every Nth iteration.
constexpr double PERIOD_SLACK = 0.05;
constexpr int SESSION_LOCKED = static_cast<int>(0x80BB0007);
// A state query that hangs once (a busy host, a hypervisor service slow to
// answer) is asked again; the task gives up after this many in a row.
constexpr int STATE_QUERY_TRIES = 3;
const char* const UNMANAGEABLE = "VM job unmanageable, restarting later.";
const char* const SAVED_OUTSIDE = "VM was saved outside of tovrel, restarting later.";

// Banks the time the VM ran between `from` and `to`, in seconds from the
// start of the iteration, by the state the loop keeps it in. A snapshot of
// the iteration held the running VM paused meanwhile.
void bank_running_time(TOVREL_STATE& st, VBOX_VM& vm, double from, double to) {
    double ran = 0;
    if (to > from) {
        ran = vm.suspended ? 0 : to - from;
        if (st.vm_state_changed_at != 0) {
            double changed = std::max(0.0, st.vm_state_changed_at - st.iteration_start);
            // Paused now: it ran until the change; running now: since then.
            ran = vm.suspended ? std::max(0.0, std::min(to, changed) - from) : std::max(0.0, to - std::max(from, changed));
        }
    }
    st.elapsed_time += std::max(0.0, ran - vm.snapshot_paused_seconds);
    vm.snapshot_paused_seconds = 0;
}

// Before a snapshot banks the times: the iteration so far counts, however
// long it took (a state query that hung to its limit).
void bank_iteration_so_far(TOVREL_STATE& st, VBOX_VM& vm) {
    double so_far = std::max(0.0, control_loop_clock() - st.iteration_start);
    bank_running_time(st, vm, st.iteration_banked, so_far);
    st.iteration_banked = std::max(st.iteration_banked, so_far);
}

// Banks the times of a snapshot just taken; false when the checkpoint file
// could not be written, and the checkpoint is then not reported: a restart
// would restore the times the file still holds.
bool checkpoint_taken(TOVREL_STATE& st, const VBOX_VM& vm) {
    int rc = st.checkpoint.update(st.elapsed_time, st.current_cpu_time);
    if (rc) {
        vboxlog_msg(LOG_CHECKPOINT_NOT_COMPLETED, zelkaerror(rc), rc);
        zelka_end_critical_section();
        return false;
    }
    if (!vm.disable_automatic_checkpoints) vboxlog_msg(LOG_CHECKPOINT_COMPLETED);
    zelka_checkpoint_completed();
    return true;
}

// True when the period that `next` ends has passed at `now`, and then the
// next one begins; the first call starts the first period.
bool period_passed(double& next, double now, double period) {
    if (next == 0) next = now + period;
    if (now < next - PERIOD_SLACK) return false;
    next = now + period;
    return true;
}

// A VM online with its process gone runs in another process (restarted
// outside, or its front end replaced): from now on that one is measured,
// deprioritised and reported to the client.
void follow_vm_process(TOVREL_STATE& st, VBOX_VM& vm) {
    if (!vm.online || !vm.vm_started || !vm.vm_pid || process_running(vm.vm_pid)) return;
    int previous = vm.vm_pid;
    if (vm.get_vm_process_id() != 0 || vm.vm_pid == previous || !process_running(vm.vm_pid)) {
        // Its log may not name it yet: the next query looks again.
        vm.vm_pid = previous;
        return;
    }
    vboxlog_msg(LOG_NEW_VM_PROCESS, vm.vm_pid, previous);
    vm.ended_processes_cpu_time = vm.vm_cpu_time;
    if (!vm.suspended) vm.lower_vm_process_priority();
    zelka_report_app_status_aux(st.elapsed_time, st.last_checkpoint_cpu_time, st.fraction_done, vm.vm_pid,
                                st.bytes_sent, st.bytes_received);
}

LOOP_STEP handle_quit(TOVREL_STATE& st, VBOX_VM& vm) {
    vboxlog_msg(zelka_status.quit_request ? LOG_QUIT_REQUESTED : LOG_CLIENT_LOST);
    vm.reset_vm_process_priority();
    bank_iteration_so_far(st, vm);
    if (vm.enable_vm_savestate_usage) {
        if (vm.create_snapshot(st.elapsed_time) == 0) checkpoint_taken(st, vm);
        vm.stop();
    } else {
        vm.poweroff();
    }
    end_temporarily(&vm, TEMPORARY_DELAY, nullptr, false, nullptr, true);
    return LOOP_ENDED;
}

// The hypervisor does not answer: the VM is kept for a later run with a
// snapshot of where it is, as for the guest's own temporary exit, so that
// no work since the last checkpoint is lost.
LOOP_STEP handle_lost_communication(TOVREL_STATE& st, VBOX_VM& vm) {
    vboxlog_msg(LOG_LOST_COMMUNICATION);
    vm.reset_vm_process_priority();
    bank_iteration_so_far(st, vm);
    if (vm.create_snapshot(st.elapsed_time) == 0) checkpoint_taken(st, vm);
    vm.poweroff();
    end_temporarily(&vm, TEMPORARY_DELAY, UNMANAGEABLE, false);
    return LOOP_ENDED;
}

LOOP_STEP handle_completion_file(VBOX_VM& vm, TOVREL_STATE& st) {
    vboxlog_msg(LOG_COMPLETION_FILE);
    read_completion_file_info(st.exit_code, st.is_notice, st.message, vm);
    if (!st.message.empty()) vboxlog_msg(LOG_COMPLETION_MESSAGE, st.message.c_str());
    vm.reset_vm_process_priority();
    end_finished(vm, static_cast<int>(st.exit_code), st.is_notice ? st.message.c_str() : nullptr, st.is_notice,
                 [&vm] { vm.cleanup(); });
    return LOOP_ENDED;
}

LOOP_STEP handle_temporary_exit_file(VBOX_VM& vm, TOVREL_STATE& st) {
    vboxlog_msg(LOG_TEMPORARY_EXIT_FILE);
    read_temporary_exit_file_info(st.temp_delay, st.is_notice, st.message, vm);
    if (!st.message.empty()) vboxlog_msg(LOG_TEMPORARY_EXIT_MESSAGE, st.message.c_str());
    vm.reset_vm_process_priority();
    bank_iteration_so_far(st, vm);
    if (vm.create_snapshot(st.elapsed_time) == 0) checkpoint_taken(st, vm);
    vm.poweroff();
    // The guest's request stays until the client has it: a run that cannot
    // write the exit leaves it for the next run.
    auto consumed = [&vm] { delete_temporary_exit_trigger_file(vm); };
    // The guest's message is the reason given to the client; the notice flag
    // says whether the client shows it to the user.
    end_temporarily(&vm, st.temp_delay, st.message.empty() ? nullptr : st.message.c_str(), st.is_notice, consumed);
    return LOOP_ENDED;
}

LOOP_STEP handle_vm_state(TOVREL_STATE& st, VBOX_VM& vm) {
    if (vm.online) {
        if (!vm.is_logged_failure_guest_job_out_of_memory()) return LOOP_CONTINUE;
        vboxlog_msg(LOG_GUEST_OUT_OF_MEMORY);
        vm.reset_vm_process_priority();
        // The logs first: the clean-up deletes the VM's folder with them.
        vm.dump_hypervisor_logs(true);
        vm.cleanup();
        task_end.finish(EXIT_GUEST_OUT_OF_MEMORY);
        return LOOP_ENDED;
    }
    if (vm.is_logged_failure_host_out_of_memory()) {
        vboxlog_msg("%s", vm.host_out_of_memory_text(false).c_str());
        vboxlog_msg("  This might be a temporary problem and so this job will be rescheduled for another time.");
        vm.reset_vm_process_priority();
        vm.poweroff();
        end_temporarily(&vm, TEMPORARY_DELAY, "VM Hypervisor was unable to allocate enough memory.", false);
        return LOOP_ENDED;
    }
    if (vm.saved) {
        // Saved by hand or by a host tool (tovrel saves only on its way
        // out): unfinished work the next run restores, as after a quit.
        vboxlog_msg(LOG_SAVED_OUTSIDE);
        vm.reset_vm_process_priority();
        bank_iteration_so_far(st, vm);
        if (vm.create_snapshot(st.elapsed_time) == 0) checkpoint_taken(st, vm);
        end_temporarily(&vm, TEMPORARY_DELAY, SAVED_OUTSIDE, false);
        return LOOP_ENDED;
    }
    // The clean-up powers off a VM stuck in guru meditation, which then
    // no longer shows as crashed: the verdict comes from the state before.
    bool crashed = vm.crashed;
    if (crashed || vm.job_duration > st.elapsed_time) {
        vm.cleanup();
        vboxlog_msg(LOG_PREMATURE_SHUTDOWN);
        vm.dump_hypervisor_logs(true);
        vm.get_vm_exit_code(st.exit_code);
        task_end.finish(st.exit_code ? static_cast<int>(st.exit_code) : EXIT_ABORTED_BY_CLIENT);
    } else {
        end_finished(vm, 0, nullptr, false, [&vm] {
            vm.cleanup();
            vboxlog_msg(LOG_VM_EXITED);
            vm.dump_hypervisor_logs(false);
        });
    }
    return LOOP_ENDED;
}

// Pauses or resumes the VM to follow the client; a session lock held by
// another management application makes the VM unmanageable.
LOOP_STEP follow_suspension(TOVREL_STATE& st, VBOX_VM& vm) {
    if (zelka_status.suspended) {
        if (vm.suspended) return LOOP_CONTINUE;
        st.state_query.sent(ASKED_PAUSED);
        int rc = vm.pause();
        if (rc == SESSION_LOCKED) {
            vboxlog_msg(LOG_PAUSE_FAILED);
            vm.poweroff();
            end_temporarily(&vm, TEMPORARY_DELAY, UNMANAGEABLE, false);
            return LOOP_ENDED;
        }
        if (rc == 0) st.vm_state_changed_at = control_loop_clock();
    } else if (vm.suspended) {
        st.state_query.sent(ASKED_RUNNING);
        int rc = vm.resume();
        if (rc == SESSION_LOCKED) {
            vboxlog_msg(LOG_RESUME_FAILED);
            vm.poweroff();
            end_temporarily(&vm, TEMPORARY_DELAY, UNMANAGEABLE, false);
            return LOOP_ENDED;
        }
        if (rc == 0) st.vm_state_changed_at = control_loop_clock();
    }
    return LOOP_CONTINUE;
}

void update_progress(TOVREL_STATE& st, VBOX_VM& vm) {
    if (vm.job_duration != 0) {
        st.fraction_done = st.elapsed_time / vm.job_duration;
    } else if (!vm.fraction_done_filename.empty()) {
        if (!read_fraction_done(st.fraction_done, vm)) st.fraction_done = 0.001;
    }
    st.fraction_done = std::min(st.fraction_done, 1.0);
    zelka_report_app_status(st.current_cpu_time, st.last_checkpoint_cpu_time, st.fraction_done);
}

void status_report(TOVREL_STATE& st, VBOX_VM& vm) {
    if (st.elapsed_time - st.last_status_report_time < 6000) return;
    if (vm.job_duration != 0) vboxlog_msg("Status Report: Job Duration: '%f'", vm.job_duration);
    if (st.elapsed_time != 0) vboxlog_msg("Status Report: Elapsed Time: '%f'", st.elapsed_time);
    vboxlog_msg("Status Report: CPU Time: '%f'", st.current_cpu_time);
    if (st.aid.global_prefs.daily_xfer_limit_mb != 0) {
        vboxlog_msg("Status Report: Network Bytes Sent (Total): '%f'", st.bytes_sent);
        vboxlog_msg("Status Report: Network Bytes Received (Total): '%f'", st.bytes_received);
    }
    vm.dump_hypervisor_status_reports();
    st.last_status_report_time = st.elapsed_time;
}

LOOP_STEP maybe_checkpoint(TOVREL_STATE& st, VBOX_VM& vm) {
    if (!zelka_time_to_checkpoint()) return LOOP_CONTINUE;
    bool due = st.elapsed_time >= st.last_checkpoint_elapsed_time + st.checkpoint_interval + st.checkpoint_offset;
    if (!due && !vm.disable_automatic_checkpoints) return LOOP_CONTINUE;
    // Taking the snapshot pauses and resumes the VM.
    st.state_query.sent(ASKED_RUNNING);
    int retval = vm.create_snapshot(st.elapsed_time);
    st.checkpoint_offset = 0;
    if (retval == ERR_CHECKPOINT_SKIPPED) {
        // Nothing was saved, so nothing is banked; the next try comes an
        // interval later.
        st.last_checkpoint_elapsed_time = st.elapsed_time;
        return LOOP_CONTINUE;
    }
    if (retval) {
        vboxlog_msg(LOG_CHECKPOINT_FAILED, retval);
        vm.poweroff();
        end_temporarily(&vm, TEMPORARY_DELAY, UNMANAGEABLE, false);
        return LOOP_ENDED;
    }
    // A checkpoint file that cannot be written is tried again an interval
    // later, not at every iteration.
    st.last_checkpoint_elapsed_time = st.elapsed_time;
    if (checkpoint_taken(st, vm)) st.last_checkpoint_cpu_time = st.current_cpu_time;
    return LOOP_CONTINUE;
}

void reread_preferences(TOVREL_STATE& st, VBOX_VM& vm) {
    if (!zelka_status.reread_init_data) return;
    zelka_status.reread_init_data = 0;
    vboxlog_msg("Preference change detected");
    if (zelka_reread_init_data_file() != 0) return;
    zelka_get_init_data_p(&st.aid);
    set_throttles(st.aid, vm);
    st.checkpoint_interval = std::max(vm.minimum_checkpoint_interval, st.aid.checkpoint_period);
    vboxlog_msg("Setting checkpoint interval to %d seconds. (Higher value of (Preference: %d seconds) or "
                "(Vbox_job.xml: %d seconds))",
                static_cast<int>(st.checkpoint_interval), static_cast<int>(st.aid.checkpoint_period),
                static_cast<int>(vm.minimum_checkpoint_interval));
}

// The result a job of the variable-list format leaves at its duration; a
// cut file is removed, so that a later attempt starts afresh.
int write_output_file() {
    FILE* f = zelka_fopen("output", "w");
    if (!f) return ERR_FOPEN;
    bool written = fputs("Work Unit completed!\n", f) >= 0 && !ferror(f);
    if (fclose(f) != 0 || !written) {
        zelka_delete_file("output");
        return ERR_FWRITE;
    }
    return 0;
}

LOOP_STEP duration_reached(TOVREL_STATE& st, VBOX_VM& vm) {
    if (vm.job_duration == 0 || !(st.elapsed_time > vm.job_duration)) return LOOP_CONTINUE;
    end_finished(vm, 0, nullptr, false, [&vm] { vm.cleanup(); },
                 vm.enable_mirk_dataformat ? write_output_file : std::function<int()>());
    return LOOP_ENDED;
}

void follow_network_suspension(VBOX_VM& vm) {
    if (!vm.enable_network) return;
    if (zelka_status.network_suspended && !vm.network_suspended) {
        vm.set_network_access(false);
    } else if (!zelka_status.network_suspended && vm.network_suspended) {
        vm.set_network_access(true);
    }
}

void report_network_bytes(TOVREL_STATE& st, VBOX_VM& vm, double now) {
    if (st.aid.global_prefs.daily_xfer_limit_mb == 0 || !vm.enable_network || vm.suspended) return;
    if (period_passed(st.next_network_query, now, NETWORK_QUERY_SECONDS)) {
        double bytes;
        if (vm.get_vm_network_bytes_sent(bytes) == 0 && bytes != st.bytes_sent) {
            st.bytes_sent = bytes;
            st.report_net_bytes = true;
        }
        if (vm.get_vm_network_bytes_received(bytes) == 0 && bytes != st.bytes_received) {
            st.bytes_received = bytes;
            st.report_net_bytes = true;
        }
    }
    if (st.report_net_bytes) {
        int retval = zelka_report_app_status_aux(st.elapsed_time, st.last_checkpoint_cpu_time, st.fraction_done,
                                                 vm.vm_pid, st.bytes_sent, st.bytes_received);
        st.report_net_bytes = retval != 0;
    }
}

}  // namespace

double (*control_loop_clock)() = monotonic_now;

LOOP_STEP control_loop_step(TOVREL_STATE& st, VBOX_VM& vm) {
    return control_loop_step(st, vm, control_loop_clock());
}

LOOP_STEP control_loop_step(TOVREL_STATE& st, VBOX_VM& vm, double now) {
    st.iteration_start = now;
    st.iteration_banked = 0;
    if (!st.state_query.due(vm, now)) {
        // The flags stand as last read; the guest's log lines are relayed
        // every iteration all the same.
        vm.dump_vmguestlog_entries();
    } else if (int rc = vm.poll(true); rc == ERR_CUT_SHORT) {
        // The flags stand as last read; the request is acted on below.
        st.state_query.failed();
    } else if (rc) {
        bool retried = rc == ERR_TIMEOUT && ++st.timed_out_queries < STATE_QUERY_TRIES;
        if (!retried) return handle_lost_communication(st, vm);
        // The flags stand as last read meanwhile.
        vboxlog_msg(LOG_STATE_QUERY_TIMED_OUT, STATE_QUERY_TIMEOUT, st.timed_out_queries, STATE_QUERY_TRIES,
                    STATE_QUERY_TRIES * STATE_QUERY_TIMEOUT);
        st.state_query.failed();
    } else {
        st.timed_out_queries = 0;
        follow_vm_process(st, vm);
        st.state_query.queried(vm, now);
    }
    if (vm.enable_graphics_support) {
        zelka_write_graphics_status(st.current_cpu_time, st.elapsed_time, st.fraction_done);
    }
    if (zelka_status.quit_request || zelka_status.no_heartbeat) return handle_quit(st, vm);
    if (zelka_status.abort_request) {
        end_by_abort(vm);
        return LOOP_ENDED;
    }
    if (completion_file_exists(vm)) return handle_completion_file(vm, st);
    if (temporary_exit_file_exists(vm)) return handle_temporary_exit_file(vm, st);
    if (handle_vm_state(st, vm) == LOOP_ENDED) return LOOP_ENDED;
    if (follow_suspension(st, vm) == LOOP_ENDED) return LOOP_ENDED;

    if (!zelka_status.suspended) {
        // By time, not by iterations: under a churn of requests the woken
        // iterations would keep landing on the suspended ones.
        if (period_passed(st.next_periodic_work, now, PERIODIC_WORK_SECONDS)) {
            double vm_cpu_time = vm.get_vm_cpu_time();
            check_trickle_triggers(vm);
            check_intermediate_uploads(vm);
            st.current_cpu_time = vm_cpu_time + st.starting_cpu_time;
        } else if (upload_copy_pending()) {
            check_intermediate_uploads(vm);
        }
        update_progress(st, vm);
        status_report(st, vm);
        if (st.trickle_period != 0) check_trickle_period(st.elapsed_time, st.trickle_period);
        reread_preferences(st, vm);
        // The end is decided before a checkpoint: one banked past the
        // duration would make the next run, after a finish that could not
        // be written, end as a task already done (197) instead of finished.
        if (duration_reached(st, vm) == LOOP_ENDED) return LOOP_ENDED;
        if (maybe_checkpoint(st, vm) == LOOP_ENDED) return LOOP_ENDED;
    }

    follow_network_suspension(vm);
    report_network_bytes(st, vm, now);
    return LOOP_CONTINUE;
}

void pace_iteration(TOVREL_STATE& st, VBOX_VM& vm, double start) {
    // The loop's clock is monotonic: an iteration of any length (a slow
    // snapshot, a tool answering late) counts in full, and a step of the
    // wall clock adds nothing.
    double d = std::max(0.0, control_loop_clock() - start);
    bool slept = false;
    if (1 - d > 0) {
        // A client request ends the sleep, so the next iteration acts on it
        // at once; the time until then is what the iteration lasted.
        if (zelka_wait_for_request(1 - d)) {
            d = std::max(0.0, std::min(1.0, control_loop_clock() - start));
        } else {
            slept = true;
        }
    }
    double length = slept ? 1 : d;
    // A suspend that woke the loop has not paused the VM yet: the VM ran
    // until the next iteration pauses it, so the state the loop left the VM
    // in counts, not the client's flag.
    if (st.iteration_start != start) {
        st.iteration_start = start;
        st.iteration_banked = 0;
    }
    bank_running_time(st, vm, st.iteration_banked, length);
    st.iteration_banked = 0;
    st.vm_state_changed_at = 0;
}

LOOP_STEP control_loop_iteration(TOVREL_STATE& st, VBOX_VM& vm) {
    double start = control_loop_clock();
    LOOP_STEP step = control_loop_step(st, vm, start);
    pace_iteration(st, vm, start);
    return step;
}

void control_loop(TOVREL_STATE& st, VBOX_VM& vm) {
    for (;;) control_loop_iteration(st, vm);
}
