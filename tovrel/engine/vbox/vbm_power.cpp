// Power control and state polling.
#include "api/app_init_data.h"
#include "api/runtime_state.h"
#include "lib/error_numbers.h"
#include "lib/util.h"
#include "tovrel/common/log_texts.h"
#include "tovrel/engine/vbox/vbm_output.h"
#include "tovrel/engine/vbox/vbox_vboxmanage.h"
#include "tovrel/wrapper/vboxlogging.h"

#include <sys/stat.h>

namespace vboxmanage {

namespace {

// Seconds a start command may take: a VM restoring a large saved state from
// a slow disk takes long, a hung one never ends.
constexpr unsigned int START_TIMEOUT = 300;

struct STATE_FLAGS {
    bool online, suspended, saving, restoring, crashed, frontend, saved;
};

// "onlinesnapshotting" (a snapshot being taken of a paused VM) keeps the
// VM's suspension as it was: `suspended` is the flag before.
STATE_FLAGS flags_of(const std::string& state, bool suspended) {
    if (state == "onlinesnapshotting") return {true, suspended, false, false, false, true, false};
    for (const char* s : {"running", "starting", "stopping", "livesnapshotting", "deletingsnapshotlive",
                          "deletingsnapshotlivepaused"}) {
        if (state == s) return {true, false, false, false, false, true, false};
    }
    if (state == "paused") return {true, true, false, false, false, true, false};
    if (state == "saving") return {true, false, true, false, false, true, false};
    if (state == "restoring") return {true, false, false, true, false, true, false};
    // A VM in guru meditation is not running, but its process still holds it.
    if (state == "gurumeditation") return {false, false, false, false, true, true, false};
    // "aborted-saved" (7.0 on): the VM process died and a saved state was
    // kept; it ended the VM like any crash.
    if (state == "aborted" || state == "aborted-saved") return {false, false, false, false, true, false, false};
    if (state == "saved") return {false, false, false, false, false, false, true};
    return {false, false, false, false, false, false, false};
}

}  // namespace

bool VBOX_VM::frontend_runs_in(const std::string& state) { return flags_of(state, false).frontend; }

int VBOX_VM::query_state(const std::string& name, std::string& state, bool cut_by_requests) {
    std::string output;
    VBOX_COMMAND command("showvminfo \"{}\" --machinereadable ", {name});
    command.ends_on_client_request = cut_by_requests;
    command.ends_on_suspend_or_resume = cut_by_requests;
    bool suspended_before = zelka_status.suspended;
    int rc = vbm_popen(command, output, "VM state", false, false, STATE_QUERY_TIMEOUT, false);
    // A query stopped for a request of the client leaves the state as last
    // read, and the request is acted on at once.
    if (rc == ERR_TIMEOUT && cut_by_requests &&
        (zelka_status.abort_request || zelka_status.quit_request || zelka_status.no_heartbeat ||
         bool(zelka_status.suspended) != suspended_before)) {
        return ERR_CUT_SHORT;
    }
    // A query cut off at its limit is told apart: the control loop asks
    // again before it gives up on the hypervisor.
    if (rc == ERR_TIMEOUT) return ERR_TIMEOUT;
    if (rc || !vbm_machine_value(output, "VMState", state)) return ERR_EXEC;
    return 0;
}

void VBOX_VM::power_off_stale_vm(const std::string& uuid) {
    std::string state;
    if (query_state(uuid, state) != 0 || !flags_of(state, false).frontend) return;
    vboxlog_msg("Powering off stale VM.");
    may(VBOX_COMMAND("controlvm \"{}\" poweroff", {uuid}), "poweroff stale VM");
    // Bounded by the clock and by the number of pauses, so that a runner
    // whose pauses take no time (a test's) cannot spin for the whole minute.
    double deadline = monotonic_now() + 60;
    for (int pauses = 0; pauses < 60 && monotonic_now() <= deadline; ++pauses) {
        if (query_state(uuid, state) != 0 || !flags_of(state, false).frontend) break;
        runner.pause(1);
    }
}

int VBOX_VM::poll(bool log_state) {
    // The last state reported in the log, for every poll of the process.
    static std::string previous_vm_state = "poweroff";
    if (vm_started && vm_pid && !process_exists(vm_pid)) {
        vboxlog_msg("Status Report: virtualbox/vboxheadless is no longer running.");
    }
    std::string state;
    // The loop's own query (the one that logs the state) is stopped by the
    // client's requests; the queries of the start and of the teardown,
    // which wait for the VM to reach a state, are not.
    int rc = query_state(vm_name, state, log_state);
    if (rc == 0) {
        STATE_FLAGS f = flags_of(state, suspended);
        online = f.online;
        suspended = f.suspended;
        saving = f.saving;
        restoring = f.restoring;
        crashed = f.crashed;
        frontend_running = f.frontend;
        vm_state = state;
        saved = f.saved;
        if (!online && !crashed && log_state) {
            vboxlog_msg("VM is no longer is a running state. It is in '%s'.", state.c_str());
        }
        if (log_state && state != previous_vm_state) {
            vboxlog_msg("VM state change detected. (old = '%s', new = '%s')", previous_vm_state.c_str(), state.c_str());
            previous_vm_state = state;
        }
    }
    // The detectors read the log as it is now: a VM that stopped right after
    // logging why must be judged by that line.
    get_vm_log(vm_log_tail, true, 8192);
    dump_vmguestlog_entries();
    return rc;
}

std::string VBOX_VM::vm_log_identity() {
    std::string slot;
    get_slot_directory(slot);
    std::string path = slot + "/" + vm_config_name + "/Logs/VBox.log";
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "";
    std::string head;
    read_file_string(path.c_str(), head, 1024);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + head.substr(0, head.find('\n'));
}

void VBOX_VM::failed_start_state(const std::string& output, const std::string& log_before) {
    // A start that failed or gave up may still have left a VM process
    // running: the teardown must see it.
    poll(false);
    // A start that ran no VM process left the log of an earlier run, whose
    // guest lines say nothing about this start.
    start_log.clear();
    std::string identity = vm_log_identity();
    if (!identity.empty() && identity != log_before) get_vm_log(start_log, true, 8192);
    if (!start_log.empty() && start_log.back() != '\n') start_log += '\n';
    start_log += output;
    vm_log_tail = start_log;
}

int VBOX_VM::start() {
    APP_INIT_DATA aid;
    zelka_get_init_data_p(&aid);
    vboxlog_msg("Starting VM. (%s, slot#%d)", vm_name.c_str(), aid.slot);
    apply_pending_nic_speed();
    std::string output;
    std::string log_before = vm_log_identity();
    VBOX_COMMAND command(headless ? "startvm \"{}\" --type headless" : "startvm \"{}\"", {vm_name});
    command.ends_on_client_request = true;
    // A start that hangs must not outlast the client's patience.
    int rc = vbm_popen(command, output, "start VM", true, false, START_TIMEOUT, true);
    if (rc) {
        vboxlog_msg(LOG_START_FAILED);
        failed_start_state(output, log_before);
        return rc;
    }
    for (int i = 0; i < 46 && !vm_pid; i++) {
        // The client's abort or quit is not kept waiting.
        if (zelka_status.abort_request || zelka_status.quit_request || zelka_status.no_heartbeat) break;
        runner.pause(1);
        get_vm_process_id();
    }
    if (!vm_pid) {
        vboxlog_msg(LOG_START_FAILED);
        failed_start_state(output, log_before);
        return ERR_TIMEOUT;
    }
    vboxlog_msg(LOG_STARTED, vm_pid);
    vm_started = true;
    return 0;
}

int VBOX_VM::stop_with(const char* start_line, const VBOX_COMMAND& command, const char* item,
                       const char* not_stopped_line) {
    vboxlog_msg("%s", start_line);
    if (!online && !frontend_running) return 0;
    std::string output;
    int rc = vbm_popen(command, output, item, true, false, 45, true);
    // A large VM on a slow disk saves for longer than the command may run:
    // a command cut off at its limit leaves a VM that may still be saving.
    if (rc == 0 || rc == ERR_TIMEOUT) {
        double deadline = monotonic_now() + 300;
        for (int pauses = 0; pauses < 300; ++pauses) {
            poll(false);
            if (!online && !frontend_running) break;
            if (rc == ERR_TIMEOUT && !saving) break;
            if (monotonic_now() > deadline) break;
            runner.pause(1);
        }
    }
    if (online || frontend_running) {
        vboxlog_msg("%s", not_stopped_line);
        // A VM found running when this process started has no process id
        // yet: its log names it.
        if (!vm_pid) get_vm_process_id();
        // A VM powered off or removed from outside left nothing to end.
        if (vm_pid && !process_exists(vm_pid)) {
            vboxlog_msg(LOG_PROCESS_ALREADY_ENDED);
            return 0;
        }
        int rc = kill_program(vm_pid);
        if (rc) {
            vboxlog_msg(LOG_NOT_TERMINATED);
            return rc;
        }
        vboxlog_msg(LOG_TERMINATED);
        return 0;
    }
    vboxlog_msg(LOG_STOPPED);
    return 0;
}

int VBOX_VM::stop() {
    // A VM stuck in guru meditation cannot save its state: it is powered
    // off, and the last snapshot is what a later run goes on from.
    if (!online && frontend_running) return poweroff();
    return stop_with(LOG_STOPPING, VBOX_COMMAND("controlvm \"{}\" savestate", {vm_name}), "stop VM",
                     "VM did not stop when requested.");
}

int VBOX_VM::poweroff() {
    return stop_with(LOG_POWERING_OFF, VBOX_COMMAND("controlvm \"{}\" poweroff", {vm_name}), "poweroff VM",
                     "VM did not power off when requested.");
}

int VBOX_VM::pause() {
    reset_vm_process_priority();
    int rc = must(VBOX_COMMAND("controlvm \"{}\" pause", {vm_name}), "pause VM");
    if (rc) return rc;
    suspended = true;
    return 0;
}

int VBOX_VM::resume() {
    lower_vm_process_priority();
    int rc = must(VBOX_COMMAND("controlvm \"{}\" resume", {vm_name}), "resume VM");
    if (rc) return rc;
    suspended = false;
    return 0;
}

}  // namespace vboxmanage
