// Power control and state polling.
#include "api/app_init_data.h"
#include "lib/error_numbers.h"
#include "lib/util.h"
#include "tovrel/log_texts.h"
#include "tovrel/vbm_output.h"
#include "tovrel/vbox_vboxmanage.h"
#include "tovrel/vboxlogging.h"

namespace vboxmanage {

namespace {

// `online` and `crashed` are never both set. Paused, saving and restoring VMs still count as
// online.
struct STATE_FLAGS {
    bool online, suspended, saving, restoring, crashed;
};

STATE_FLAGS flags_of(const std::string& state) {
    // Transitional states count as online too, so stop_with goes on waiting while the VM is
    // "stopping".
    for (const char* s : {"running", "starting", "stopping", "livesnapshotting", "deletingsnapshotlive",
                          "deletingsnapshotlivepaused"}) {
        if (state == s) return {true, false, false, false, false};
    }
    if (state == "paused") return {true, true, false, false, false};
    if (state == "saving") return {true, false, true, false, false};
    if (state == "restoring") return {true, false, false, true, false};
    if (state == "aborted" || state == "gurumeditation") return {false, false, false, false, true};
    // Any other state, such as "poweroff" or "saved", is neither online nor crashed.
    return {false, false, false, false, false};
}

}  // namespace

// Asks for the state, copies its flags into the members, then refreshes the log tail and the guest
// log even when the query failed. The return value tells only whether the state could be read.
int VBOX_VM::poll(bool log_state) {
    // The last state reported in the log, for every poll of the process.
    static std::string previous_vm_state = "poweroff";
    if (vm_started && vm_pid && !process_exists(vm_pid)) {
        vboxlog_msg("Status Report: virtualbox/vboxheadless is no longer running.");
    }
    std::string output;
    int rc = vbm_popen(VBOX_COMMAND("showvminfo \"{}\" --machinereadable ", {vm_name}), output, "VM state", false,
                       false, 45, false);
    std::string state;
    // A failed command and an output without VMState both become ERR_EXEC; the flags then keep the
    // values of the last successful poll.
    if (rc || !vbm_machine_value(output, "VMState", state)) {
        rc = ERR_EXEC;
    } else {
        STATE_FLAGS f = flags_of(state);
        online = f.online;
        suspended = f.suspended;
        saving = f.saving;
        restoring = f.restoring;
        crashed = f.crashed;
        if (!online && !crashed && log_state) {
            vboxlog_msg("VM is no longer is a running state. It is in '%s'.", state.c_str());
        }
        // A silent poll does not touch previous_vm_state, so a change first seen by stop_with is
        // still reported by the next logging poll.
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

void VBOX_VM::refresh_log_tail() {
    // A VM that never came online was never polled online: without this
    // the failure detectors would search an empty or stale tail.
    get_vm_log(vm_log_tail, true, 8192);
}

int VBOX_VM::start() {
    APP_INIT_DATA aid;
    zelka_get_init_data_p(&aid);
    vboxlog_msg("Starting VM. (%s, slot#%d)", vm_name.c_str(), aid.slot);
    std::string output;
    VBOX_COMMAND command(headless ? "startvm \"{}\" --type headless" : "startvm \"{}\"", {vm_name});
    int rc = vbm_popen(command, output, "start VM", true, false, 0, true);
    if (rc) {
        vboxlog_msg("VM failed to start.");
        refresh_log_tail();
        return rc;
    }
    // A successful startvm is not enough: the process id is needed for the priority, liveness and
    // kill steps. The loop looks once a second, up to 46 times, and ends as soon as vm_pid is set.
    for (int i = 0; i < 46 && !vm_pid; i++) {
        runner.pause(1);
        get_vm_process_id();
    }
    if (!vm_pid) {
        vboxlog_msg("VM failed to start.");
        refresh_log_tail();
        return ERR_TIMEOUT;
    }
    vboxlog_msg("Successfully started VM. (PID = '%d')", vm_pid);
    vm_started = true;
    return 0;
}

// Shared by stop and poweroff, which differ only in command and log texts. It relies on `online`
// from the last poll: when that is false, no command is sent and the result is 0.
int VBOX_VM::stop_with(const char* start_line, const VBOX_COMMAND& command, const char* item,
                       const char* not_stopped_line) {
    vboxlog_msg("%s", start_line);
    if (!online) return 0;
    std::string output;
    if (vbm_popen(command, output, item, true, false, 45, true) == 0) {
        // Up to 300 seconds for the VM to go down. The poll inside the loop is what updates
        // `online` and `saving`; if it fails, both stay as they were and the wait goes on.
        double deadline = dtime() + 300;
        do {
            poll(false);
            if (!online && !saving) break;
            runner.pause(1);
        } while (dtime() <= deadline);
    }
    // Reached with `online` still set after the deadline, or at once when the command itself
    // failed; the process is then killed by its id.
    if (online) {
        vboxlog_msg("%s", not_stopped_line);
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
    // Set only after the command succeeded, without waiting for the next poll to report "paused";
    // resume clears it the same way.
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
