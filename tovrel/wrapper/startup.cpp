#include "tovrel/wrapper/startup.h"

#include "api/runtime_state.h"
#include "api/status_report.h"
#include "lib/error_text.h"
#include "lib/filesys.h"
#include "lib/md5.h"
#include "lib/util.h"
#include "tovrel/common/log_texts.h"
#include "tovrel/engine/vbox/vbox_common.h"
#include "tovrel/engine/vbox/vbox_readiness.h"
#include "tovrel/wrapper/command_line.h"
#include "tovrel/wrapper/floppy_context.h"
#include "tovrel/wrapper/guest_file.h"
#include "tovrel/wrapper/other_slot_runs.h"
#include "tovrel/wrapper/slot_media.h"
#include "tovrel/wrapper/task_end.h"
#include "tovrel/wrapper/trigger_files.h"
#include "tovrel/wrapper/vboxlogging.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <vector>

namespace {

constexpr int TEMPORARY_DELAY = 86400;

const char* const CLEANUP_REASON = "VM environment needed to be cleaned up.";
const char* const OTHER_SLOT_REASON = "A VM of the same name is running for another slot.";

// What start-up does after a failed `run`.
struct START_FAILURE {
    bool temporary;
    std::string text;      // logged after a line break, or empty
    const char* reason;    // temporary exits
    bool cleanup;          // final exits
    bool dump_logs;        // final exits
    int status;            // final exits
};

START_FAILURE classify_start_failure(VBOX_VM& vm, int retval) {
    switch (retval) {
    case ERR_RETRY_LATER: return {true, NOTE_RETRY_LATER, CLEANUP_REASON, false, false, 0};
    case ERR_PROCESS_NOT_EXITED: return {true, NOTE_ALREADY_RUNNING, CLEANUP_REASON, false, false, 0};
    case ERR_INVALID_PARAM: return {true, "", "Please upgrade ZELKA to the latest version.", false, false, 0};
    case static_cast<int>(0x80BB0007): return {true, NOTE_SESSION_LOCK, CLEANUP_REASON, false, false, 0};
    // The task cannot go on, but it still must not leave its VM registered
    // for good; the next tool call starts the service again.
    case static_cast<int>(0x800706BA): return {false, NOTE_SERVICE_CRASHED, nullptr, true, false, ERR_EXEC};
    }
    // Only what this start wrote tells why it failed: a tail that a poll
    // read before it holds an earlier run's log, guest lines included.
    vm.vm_log_tail = vm.start_log;
    if (vm.is_logged_failure_vm_extensions_disabled()) {
        return {false, NOTE_VM_EXTENSIONS_DISABLED, nullptr, true, false, ERR_EXEC};
    }
    if (vm.is_logged_failure_vm_extensions_not_supported()) {
        return {false, NOTE_VM_EXTENSIONS_MISSING, nullptr, true, false, retval};
    }
    if (vm.is_logged_failure_vm_extensions_in_use()) {
        return {true, NOTE_VM_EXTENSIONS_IN_USE, "Forign VM Hypervisor locked hardware acceleration features.", false, false, 0};
    }
    if (vm.is_logged_failure_host_out_of_memory()) {
        return {true, vm.host_out_of_memory_text(true), "VM Hypervisor was unable to allocate enough memory to start VM.", false,
                false, 0};
    }
    return {false, "", nullptr, true, true, retval};
}

// The client's abort, quit or loss while the VM is being started is acted
// on at once (the client would otherwise end the process with the VM left
// running): an abort ends the task, the others power the VM off and put the
// task off. True when the process was ended (with `status`).
bool end_on_client_request(VBOX_VM& vm, int& status) {
    if (zelka_status.abort_request) {
        end_by_abort(vm);
        status = EXIT_ABORTED_BY_CLIENT;
        return true;
    }
    if (!zelka_status.quit_request && !zelka_status.no_heartbeat) return false;
    vboxlog_msg(zelka_status.quit_request ? LOG_QUIT_REQUESTED : LOG_CLIENT_LOST);
    vm.reset_vm_process_priority();
    vm.poweroff();
    status = end_temporarily(&vm, TEMPORARY_DELAY, nullptr, false, nullptr, true);
    return true;
}

// A VM of the task's name is in use by a twin run of the task in another
// slot (its wrapper holds that slot's lock): neither powered off nor
// removed, also not at the final exit. That run may end; one that keeps it
// for good would keep the task from ever running, so it waits a few runs
// only.
int end_for_other_slot(TOVREL_STATE& st) {
    int runs = count_other_slot_run();
    if (runs < OTHER_SLOT_RUNS_MAX) {
        vboxlog_msg("\n%s", NOTE_OTHER_SLOT_WAIT);
        return end_temporarily(nullptr, TEMPORARY_DELAY, OTHER_SLOT_REASON, false);
    }
    clear_other_slot_runs();
    st.checkpoint.update(st.elapsed_time, st.starting_cpu_time);
    vboxlog_msg("\n%s", NOTE_OTHER_SLOT_FINAL);
    task_end.finish_exit(ERR_DUPLICATE_NAME, EXIT_START_FAILED);
    return EXIT_START_FAILED;
}

// The status the process ends with (seen only when the end functions
// come back, in tests).
int handle_start_failure(TOVREL_STATE& st, VBOX_VM& vm, int retval) {
    if (retval == ERR_DUPLICATE_NAME) return end_for_other_slot(st);
    // A start cut short for the client (run itself gives up before starting
    // when it quits).
    int status;
    if (retval != ERR_RETRY_LATER && end_on_client_request(vm, status)) return status;
    START_FAILURE f = classify_start_failure(vm, retval);
    if (f.temporary) {
        if (vm.vm_pid) {
            zelka_report_app_status_aux(st.starting_cpu_time, st.starting_cpu_time, st.fraction_done, vm.vm_pid, 0, 0);
        }
        zelka_sleep(5);
        if (!f.text.empty()) vboxlog_msg("\n%s", f.text.c_str());
        return end_temporarily(&vm, TEMPORARY_DELAY, f.reason, false);
    }
    if (f.cleanup) {
        // Taking apart a VM that was never made (its configuration was
        // refused first) would fill the report with "not found" errors.
        vm.vm_unmade = vm.is_registered() == ERR_NOT_FOUND;
        vm.cleanup();
    }
    st.checkpoint.update(st.elapsed_time, st.starting_cpu_time);
    if (!f.text.empty()) vboxlog_msg("\n%s", f.text.c_str());
    if (f.dump_logs) vm.dump_hypervisor_logs(true);
    task_end.finish_exit(f.status, EXIT_START_FAILED);
    return EXIT_START_FAILED;
}

void seed_random() {
    struct stat st;
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    if (stat("vm_image.vdi", &st) == 0) {
        srand(static_cast<uint32_t>(st.st_mtime) * now);
    } else {
        srand(now);
    }
}

// Logs what the host and the init data select; a configuration that cannot
// run makes a temporary exit (false, with the status it ended with).
bool detect_configuration(TOVREL_STATE& st, VBOX_VM& vm, int& status) {
    std::string app_info = std::string(st.aid.project_dir) + "/app_info.xml";
    if (zelka_file_exists(app_info.c_str())) vboxlog_msg("Detected: Anonymous Platform Enabled");
    if (st.aid.using_sandbox) vboxlog_msg("Detected: Sandbox Configuration Enabled");
    if (st.aid.vbox_window || zelka_is_standalone()) {
        vboxlog_msg("Detected: Headless Mode Disabled");
        vm.headless = false;
    }
    if (st.aid.using_sandbox && st.aid.vbox_window) {
        vboxlog_msg(LOG_INVALID_CONFIGURATION);
        vboxlog_msg("NOTE: ZELKA cannot be installed as a service and run VirtualBox in headfull mode at the same time.");
        status = end_temporarily(nullptr, TEMPORARY_DELAY, "Incompatible configuration detected.", false);
        return false;
    }
    if (vbox_version_refused(vm.hypervisor_version)) {
        vboxlog_msg(LOG_INCOMPATIBLE_VERSION);
        status = end_temporarily(nullptr, TEMPORARY_DELAY, "Incompatible version of VirtualBox detected; please upgrade.",
                                 true);
        return false;
    }
    if (!vm.is_system_ready(st.message)) {
        vboxlog_msg(LOG_HYPERVISOR_NOT_READY);
        status = end_temporarily(nullptr, TEMPORARY_DELAY, st.message.c_str(), false);
        return false;
    }
    return true;
}

// Creates `dir` when missing; reports a non-directory in its place.
void prepare_directory(const char* dir, const char* what) {
    if (zelka_file_exists(dir)) {
        if (!is_dir(dir)) vboxlog_msg("ERROR: '%s' exists but is not a directory.", what);
        return;
    }
    int retval = zelka_mkdir(dir);
    if (retval) vboxlog_msg("ERROR: couldn't create %s directory: %s.", what, zelkaerror(retval));
}

void prepare_shared_directory(TOVREL_STATE& st, VBOX_VM& vm) {
    if (!vm.enable_shared_directory) return;
    VBOX_BASE::get_scratch_directory(st.scratch_dir);
    prepare_directory("shared", "shared");
    prepare_directory(st.scratch_dir.c_str(), "scratch");
    for (const std::string& name : vm.copy_to_shared) {
        // A link the guest left under the name counts as a copy: writing
        // through it would create or change a file outside the slot. One
        // planted after this look is never written through either.
        if (zelka_file_or_symlink_exists(("shared/" + name).c_str())) continue;
        if (copy_to_guest_dir(name, "shared", name) == 0) {
            vboxlog_msg("Successfully copied '%s' to the shared directory.", name.c_str());
        } else {
            vboxlog_msg("Failed to copy '%s' to the shared directory.", name.c_str());
        }
    }
}

void name_vm(TOVREL_STATE& st, VBOX_VM& vm) {
    bool standalone = zelka_is_standalone();
    if (standalone) {
        vm.vm_config_name = "zelka_standalone";
        vm.vm_description = "standalone";
    } else {
        vm.vm_config_name = "zelka_" + md5_string(std::string(st.aid.result_name)).substr(0, 16);
        vm.vm_description = st.aid.result_name;
    }
    char buf[256];
    vm.disk_image_filename = "vm_image.vdi";
    if (!standalone && st.image_number != 0) {
        snprintf(buf, sizeof(buf), "%s_%d.%s", "vm_image", st.image_number, "vdi");
        vm.disk_image_filename = buf;
    }
    if (vm.enable_floppyio) {
        if (standalone) {
            snprintf(buf, sizeof(buf), "%s.%s", "vm_floppy", "img");
        } else {
            snprintf(buf, sizeof(buf), "%s_%d.%s", "vm_floppy", st.aid.slot, "img");
        }
        vm.floppy_image_filename = buf;
    }
    if (vm.enable_cache_disk) vm.cache_disk_filename = "vm_cache.vdi";
    if (vm.enable_isocontextualization) vm.context_iso_filename = "vm_isocontext.iso";

    // A count that is no positive number (the client's or the option's)
    // counts as none given; a huge one stays a count, which creation caps.
    double threads = std::isfinite(st.thread_count) && st.thread_count > 0 ? st.thread_count : 0;
    double ncpus = std::isfinite(st.aid.ncpus) ? st.aid.ncpus : 0;
    if (ncpus > 1.0 || threads > 1.0) {
        double n = ceil(threads != 0 ? threads : ncpus);
        snprintf(buf, sizeof(buf), "%d", n < INT_MAX ? static_cast<int>(n) : INT_MAX);
        vm.vm_cpu_count = buf;
    } else {
        vm.vm_cpu_count = "1";
    }
    // A project team that passes the option expects it to count.
    if (st.memory_size_mb > 1.0) vm.memory_size_mb = ceil(st.memory_size_mb);
    if (st.aid.vbox_window && !st.aid.using_sandbox) vm.headless = false;
}

// The media the client placed for the VM, as files of the slot's own; a
// link that names nothing ends the task, a copy that failed puts it off
// (false, with the status it ended with).
bool place_client_media(VBOX_VM& vm, int& status) {
    std::vector<std::string*> media;
    if (vm.enable_isocontextualization) {
        media.push_back(&vm.context_iso_filename);
        if (vm.enable_cache_disk) media.push_back(&vm.cache_disk_filename);
    } else {
        media.push_back(&vm.disk_image_filename);
    }
    for (std::string* name : media) {
        int rc = place_slot_medium(std::string(*name), *name);
        if (rc == ERR_FILE_MISSING) {
            task_end.finish(rc);
            status = rc;
            return false;
        }
        if (rc) {
            status = end_temporarily(nullptr, TEMPORARY_DELAY, "Could not copy the VM's media into the slot.", false);
            return false;
        }
    }
    return true;
}

// False when the VM did not come online (a temporary exit ended with `status`).
bool wait_until_online(VBOX_VM& vm, int& status) {
    double deadline = monotonic_now() + 300;
    do {
        if (end_on_client_request(vm, status)) return false;
        vm.poll(false);
        if (vm.online && !vm.restoring) break;
        zelka_sleep(1);
    } while (deadline >= monotonic_now());
    vm.lower_vm_process_priority();
    vm.poll(true);
    if (!vm.online && monotonic_now() >= deadline) {
        vboxlog_msg(LOG_NOT_ONLINE);
        vboxlog_msg("  This might be a temporary problem and so this job will be rescheduled for another time.");
        vm.reset_vm_process_priority();
        vm.poweroff();
        vm.dump_hypervisor_logs(true);
        status = end_temporarily(&vm, TEMPORARY_DELAY,
                                 "VM Hypervisor failed to enter an online state in a timely fashion.", false);
        return false;
    }
    return true;
}

// A VM that an earlier run of this task left registered goes with the task.
void clean_up_earlier_vm(VBOX_VM& vm) {
    // Only this slot's VM: one of the same name from another slot is that
    // slot's (one that is half built is taken apart by the check).
    if (vm.is_registered() != 0 || vm.check_registered_vm() != 0) return;
    vm.vm_name = vm.vm_config_name;
    // A front end still running would keep the VM from being unregistered.
    vm.poll(false);
    vm.cleanup();
}

}  // namespace

bool tovrel_startup(TOVREL_STATE& st, VBOX_VM& vm, int argc, char** argv, int& status) {
    // A link or FIFO the guest plants under a trigger name is refused; the
    // volunteer's log says so.
    set_guest_file_warn([](const std::string& line) { vboxlog_msg("%s", line.c_str()); });
    // Every run names its host, also one that ends before the hypervisor is found.
    struct utsname host;
    if (uname(&host) == 0) vboxlog_msg(LOG_HOST_SYSTEM, host.sysname, host.release);

    if (vm.initialize()) {
        vboxlog_msg(LOG_NO_HYPERVISOR);
        status = end_temporarily(nullptr, TEMPORARY_DELAY, "Detection of VM Hypervisor failed.", false);
        return false;
    }

    TOVREL_OPTIONS opts;
    parse_command_line_options(argc, argv, opts);
    st.trickle_period = opts.trickle_period;
    st.thread_count = opts.nthreads;
    st.memory_size_mb = opts.memory_size_mb;
    st.image_number = opts.vmimage;
    if (opts.register_only) vm.register_only = true;
    st.state_query.poll_period = opts.poll_period;
    if (!opts.refused.empty()) {
        vboxlog_msg(LOG_OPTION_REFUSED, opts.refused.c_str());
        task_end.finish(EXIT_BAD_OPTION);
        status = EXIT_BAD_OPTION;
        return false;
    }
    vboxlog_msg(LOG_STATE_QUERY_PERIOD, std::max(1.0, opts.poll_period));

    seed_random();
    st.checkpoint_offset = static_cast<int>(rand() / 2147483647.0 * 100000) % 600;
    vboxlog_msg("Feature: Checkpoint interval offset (%d seconds)", st.checkpoint_offset);
    if (st.trickle_period > 0) vboxlog_msg("Feature: Enabling trickle-ups (Interval: %f)", st.trickle_period);
    if (!vm.hypervisor_version_display.empty()) vboxlog_msg(LOG_DETECTED, vm.hypervisor_version_display.c_str());

    if (!detect_configuration(st, vm, status)) return false;

    int retval = vm.parse();
    if (retval) {
        vboxlog_msg(LOG_JOB_FILE_UNREADABLE, retval);
        task_end.finish(retval);
        status = retval;
        return false;
    }
    vboxlog_msg("Detected: Minimum checkpoint interval (%f seconds)", vm.minimum_checkpoint_interval);
    check_trigger_names(vm);
    restore_upload_links(vm);

    prepare_shared_directory(st, vm);

    name_vm(st, vm);
    if (!place_client_media(vm, status)) return false;
    st.checkpoint.parse();
    st.elapsed_time = st.checkpoint.elapsed_time;
    st.starting_cpu_time = st.checkpoint.cpu_time;
    vm.pf_host_port = st.checkpoint.webapi_port;
    vm.remote_desktop_port = st.checkpoint.remote_desktop_port;
    // Without a client there are no other tasks to share the ports with.
    std::string slot;
    if (!zelka_is_standalone() && vm.get_slot_directory(slot)) vm.port_lease_dir = host_port_lease_dir(st.aid, slot);
    vm.lease_checkpointed_ports();

    if (vm.job_duration != 0 && st.elapsed_time > vm.job_duration) {
        clean_up_earlier_vm(vm);
        task_end.finish(EXIT_JOB_ALREADY_DONE);
        status = EXIT_JOB_ALREADY_DONE;
        return false;
    }

    retval = vm.run(st.starting_cpu_time > 0);
    if (retval != ERR_DUPLICATE_NAME) clear_other_slot_runs();
    if (vm.checkpoint_lost) {
        // The guest starts its work again: the time banked for the lost
        // snapshot would otherwise be counted twice.
        st.elapsed_time = 0;
        st.starting_cpu_time = 0;
        st.fraction_done = 0;
        st.checkpoint.update(0, 0);
    }
    if (retval) {
        status = handle_start_failure(st, vm, retval);
        return false;
    }

    vboxlog_msg("Reporting VM Process ID to ZELKA.");
    zelka_report_app_status_aux(st.starting_cpu_time, st.starting_cpu_time, st.fraction_done, vm.vm_pid, 0, 0);

    if (!wait_until_online(vm, status)) return false;

    set_floppy_image(st.aid, vm);
    report_web_graphics_url(vm);
    report_remote_desktop_info(vm);

    st.checkpoint.webapi_port = vm.pf_host_port;
    st.checkpoint.remote_desktop_port = vm.remote_desktop_port;
    st.checkpoint.update(st.elapsed_time, st.starting_cpu_time);

    st.current_cpu_time = st.starting_cpu_time;
    st.last_checkpoint_cpu_time = st.starting_cpu_time;
    st.last_checkpoint_elapsed_time = st.elapsed_time;
    zelka_status.reread_init_data = 1;
    status = 0;
    return true;
}
