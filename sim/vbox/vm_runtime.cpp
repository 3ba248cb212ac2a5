/*
 * Decides which state a machine is in from three sources: the mark of an offline operation, the
 * front end's run file and the machine's settings. The run file is text that RUNTIME_STATE writes
 * and parses, and the alive lock tells whether its writer is still there. vm_status() only looks,
 * while reap_frontend() moves the final state into the machine and deletes the run files. The
 * other functions classify state words or translate them.
 */
#include "sim/vbox/vm_runtime.h"

#include <cstdlib>
#include <unistd.h>

#include "sim/vbox/machine_busy.h"
#include "sim/vbox/record_line.h"
#include "sim/vbox/sim_files.h"

// Resets the record first, so a key missing from the text leaves its default. A line is cut at its
// first '=', so a value may hold more of them. Repeated error lines are joined: "error=a" and
// "error=b" give two lines, a and b.
void RUNTIME_STATE::parse(const std::string& text) {
    clear();
    for (const std::string& line : split_lines(text)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        if (k == "pid") pid = atol(v.c_str());
        else if (k == "state") state = v;
        else if (k == "since") since = v;
        else if (k == "statefile") state_file = v;
        else if (k == "exitcode") exit_code = atoi(v.c_str());
        else if (k == "error") error += (error.empty() ? "" : "\n") + v;
    }
}

std::string RUNTIME_STATE::write() const {
    std::string out = "pid=" + std::to_string(pid) + "\nstate=" + state + "\nsince=" + since + "\n";
    if (!state_file.empty()) out += "statefile=" + state_file + "\n";
    out += "exitcode=" + std::to_string(exit_code) + "\n";
    // Gives each line of the message its own key, since parse() skips a line without '='.
    for (const std::string& line : split_lines(error)) out += "error=" + line + "\n";
    return out;
}

bool read_runtime_state(const VBOX_HOME& home, const std::string& uuid, RUNTIME_STATE& rs) {
    std::string text;
    if (!read_whole_file(home.state_file(uuid), text)) return false;
    rs.parse(text);
    return true;
}

int write_runtime_state(const VBOX_HOME& home, const std::string& uuid, const RUNTIME_STATE& rs) {
    return write_file_atomic(home.state_file(uuid), rs.write());
}

// A front end of 7.0 or later keeps the saved state it restores from until
// the VM runs (it names it in its run file meanwhile): dying before that
// leaves the machine aborted with the saved state kept.
static std::string final_state(const RUNTIME_STATE& rs) {
    if (rs.state == "poweroff" || rs.state == "saved") return rs.state;
    if (rs.state == "restoring" && !rs.state_file.empty()) return "aborted-saved";
    return "aborted";
}

bool keeps_saved_state(const std::string& state) { return state == "saved" || state == "aborted-saved"; }

VM_STATUS vm_status(const VBOX_HOME& home, const MACHINE& machine) {
    VM_STATUS st;
    // Asked first, so an offline operation hides what the run file says.
    std::string busy = busy_state(home, machine.uuid);
    if (!busy.empty()) {
        st.state = busy;
        st.since = machine.state_change;
        return st;
    }
    RUNTIME_STATE rs;
    if (read_runtime_state(home, machine.uuid, rs)) {
        st.frontend_alive = lock_is_held(home.alive_file(machine.uuid));
        // The alive lock is taken before the state file is written, so a
        // state file without a lock holder means the front end is gone.
        if (!st.frontend_alive) {
            RUNTIME_STATE again;
            // The front end may have written its last state and gone between the first read and
            // the lock test: a stale "running" would be reported as aborted though the file now
            // says "poweroff". If the file has vanished meanwhile, the lookup starts over.
            if (!read_runtime_state(home, machine.uuid, again)) return vm_status(home, machine);
            rs = again;
        }
        st.pid = rs.pid;
        st.since = rs.since;
        if (st.frontend_alive) {
            st.state = rs.state;
        } else {
            st.state = final_state(rs);
            if (keeps_saved_state(st.state)) st.state_file = rs.state_file;
        }
        return st;
    }
    st.state = machine.state;
    st.since = machine.state_change;
    st.state_file = keeps_saved_state(machine.state) ? machine.state_file : "";
    return st;
}

bool reap_frontend(const VBOX_HOME& home, MACHINE& machine) {
    RUNTIME_STATE rs;
    if (!read_runtime_state(home, machine.uuid, rs)) return false;
    if (lock_is_held(home.alive_file(machine.uuid))) return false;
    machine.state = final_state(rs);
    machine.state_file = keeps_saved_state(machine.state) ? rs.state_file : "";
    // Keeps the time of the front end's last change, not that of this clean-up.
    machine.state_change = rs.since;
    unlink(home.state_file(machine.uuid).c_str());
    unlink(home.alive_file(machine.uuid).c_str());
    unlink(home.socket_file(machine.uuid).c_str());
    return true;
}

// The offline "snapshotting", "restoringsnapshot" and "deletingsnapshot" are left out on purpose
// of the list: only their live counterparts have a front end.
bool is_online_state(const std::string& s) {
    return s == "starting" || s == "running" || s == "paused" || s == "stopping" ||
           s == "saving" || s == "restoring" || s == "livesnapshotting" ||
           s == "onlinesnapshotting" || s == "deletingsnapshotlive" ||
           s == "deletingsnapshotlivepaused" || s == "gurumeditation";
}

std::string new_saved_state_path(const MACHINE& m) {
    return m.folder() + "/Snapshots/" + utc_now("%Y-%m-%dT%H-%M-%S", "-%06ldZ.sav");
}

const char* machine_state_word(const std::string& s) {
    if (s == "starting") return "Starting";
    if (s == "running") return "Running";
    if (s == "paused") return "Paused";
    if (s == "saving") return "Saving";
    if (s == "saved") return "Saved";
    if (s == "restoring") return "Restoring";
    if (s == "stopping") return "Stopping";
    if (s == "poweroff") return "PoweredOff";
    if (s == "livesnapshotting") return "LiveSnapshotting";
    if (s == "onlinesnapshotting") return "OnlineSnapshotting";
    if (s == "gurumeditation") return "Stuck";
    if (s == "snapshotting") return "Snapshotting";
    if (s == "restoringsnapshot") return "RestoringSnapshot";
    if (s == "deletingsnapshot") return "DeletingSnapshot";
    // Words without a line above end here too, so a new state needs its own line.
    return "Aborted";
}

std::string machine_state_text(const std::string& s) {
    if (s == "poweroff") return "powered off";
    if (s == "gurumeditation") return "guru meditation";
    if (s == "livesnapshotting") return "live snapshotting";
    if (s == "onlinesnapshotting") return "online snapshotting";
    return s;
}

// Counts the entries that exist in the release up to the wanted one, so the order of the table
// matters. "running" is 5 before 7.0 and 6 from then on; "deletingsnapshotlive" is 17 in 5.x, 16
// in 6.x and 17 in 7.0. A state that the release lacks gives 0.
int machine_state_number(const std::string& state, const RELEASE& release) {
    static const char* const states[] = {
        "poweroff", "saved", "teleported", "aborted", "aborted-saved", "running", "paused", "gurumeditation",
        "teleporting", "livesnapshotting", "starting", "stopping", "saving", "restoring", "teleportingpausedvm",
        "teleportingin", "faulttolerantsyncing", "deletingsnapshotlive", "deletingsnapshotlivepaused",
        "onlinesnapshotting", "restoringsnapshot", "deletingsnapshot", "settingup", "snapshotting"};
    int number = 0;
    for (const char* s : states) {
        if (std::string(s) == "aborted-saved" && !release.at_least(7, 0)) continue;
        if (std::string(s) == "faulttolerantsyncing" && release.at_least(6, 0)) continue;
        number++;
        if (state == s) return number;
    }
    return 0;
}
