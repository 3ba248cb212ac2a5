// `snapshot NAME take|list|delete|restore|restorecurrent`.
#include <cstdio>
#include <functional>
#include <memory>
#include <unistd.h>

#include "lib/util.h"
#include "sim/vbox/machine_busy.h"
#include "sim/vbox/session_channel.h"
#include "sim/vbox/sim_files.h"
#include "sim/vbox/sim_uuid.h"
#include "sim/vbox/snapshot_media.h"
#include "sim/vbox/tool.h"
#include "sim/vbox/vm_runtime.h"

// Appears in the error contexts that the `snapshot` command builds.
static const char* SNAP_FILE = "VBoxManageSnapshot.cpp";

static std::string snap_context(const char* call, int line) {
    return std::string("\"") + call + "\" at line " + std::to_string(line) + " of file " + SNAP_FILE;
}

// From 5.0 on this is a plain message on standard output with status 1; earlier releases get an
// API error instead. Callers return the result directly as the command's status.
static int no_snapshots(TOOL& t) {
    if (t.release.at_least(5, 0)) {
        printf("This machine does not have any snapshots\n");
        return 1;
    }
    return t.api_error("This machine does not have any snapshots", VBOX_E_OBJECT_NOT_FOUND, "Machine", "IMachine",
                       snap_context("FindSnapshot(Bstr().raw(), pSnapshot.asOutParam())", 420));
}

// The shape of the key picks the wording: a UUID is shown in braces, anything else in single
// quotes as a name.
static int snapshot_not_found(TOOL& t, const std::string& key) {
    std::string text = looks_like_uuid(key) ? "Could not find a snapshot with UUID {" + key + "}"
                                            : "Could not find a snapshot named '" + key + "'";
    return t.api_error(text, VBOX_E_OBJECT_NOT_FOUND, "Machine", "IMachine",
                       snap_context("FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())", 620));
}


// Marks the machine as in `state` until the operation ends, staying there
// as long as a "slow STATE SECONDS" rule says.
static std::unique_ptr<MACHINE_BUSY> offline_operation(TOOL& t, const MACHINE& m, const char* state) {
    // The mark lasts as long as the returned object, so the caller must keep the pointer until its
    // last change is saved. The delay comes after the marking, so that other commands can meet the
    // state while this one sleeps.
    std::unique_ptr<MACHINE_BUSY> busy(new MACHINE_BUSY(t.home, m.uuid, state));
    double seconds = t.faults.slow_seconds(state);
    if (seconds > 0) zelka_sleep(seconds);
    return busy;
}

// Builds the snapshot in `s`, gets its saved state from the frontend or from the machine's own
// file, then its disks, and only then adds it to the machine and saves. An error return on the way
// leaves the settings unsaved.
static int take(TOOL& t, MACHINE& m, const std::vector<std::string>& rest) {
    if (rest.empty()) return t.syntax_error("Missing snapshot name");
    OPTION_LIST opts;
    // Parsing runs on a copy of the tool whose arguments are the words after the action. There the
    // name is word 0 and options start at word 1, while `t` keeps its full argument list.
    TOOL sub = t;
    sub.args = rest;
    int rc = sub.read_options(1, {{"description", true}, {"live", false}}, opts, nullptr);
    if (rc) return rc;
    SNAPSHOT s;
    s.uuid = new_uuid();
    s.name = rest[0];
    // The new snapshot hangs under the current one. With no current snapshot the parent is empty,
    // which makes it a root.
    s.parent = m.current_snapshot;
    s.time = utc_time_text();
    for (const auto& o : opts) {
        // When --description is repeated, the last one wins.
        if (o.first == "description") s.description = o.second;
    }
    VM_STATUS st = vm_status(t.home, m);
    // Naming the file after the snapshot's fresh UUID keeps it apart from the files of other
    // snapshots.
    std::string sav = m.folder() + "/Snapshots/{" + s.uuid + "}.sav";
    std::unique_ptr<MACHINE_BUSY> busy;
    // Only an offline snapshot marks the machine. `busy` is declared outside this block so that
    // the mark holds until the function returns, after save_machine().
    if (!st.frontend_alive || !is_online_state(st.state)) {
        // Before 5.0 an offline snapshot showed as saving.
        busy = offline_operation(t, m, t.release.at_least(5, 0) ? "snapshotting" : "saving");
    }
    // With a live frontend in an online state, just "running" and "paused" are accepted. Other
    // online states are refused before any file is touched.
    if (st.frontend_alive && is_online_state(st.state)) {
        if (st.state != "running" && st.state != "paused") {
            return t.api_error(std::string("Cannot take a snapshot of the machine while it is changing the state (machine state: ") +
                                   machine_state_word(st.state) + ")",
                               VBOX_E_INVALID_VM_STATE, "Console", "IConsole",
                               snap_context("TakeSnapshot(name.raw(), desc.raw(), progress.asOutParam())", 361));
        }
        std::string reply;
        // The frontend is asked over the machine's socket to use the path `sav`. Success needs
        // both a zero return and a reply beginning with "ok"; only then is the path recorded in
        // the snapshot.
        if (session_request(t.home.socket_file(m.uuid), "snapshot " + sav, reply, 3600) != 0 ||
            reply.compare(0, 2, "ok") != 0) {
            t.progress_failed(VBOX_E_VM_ERROR);
            return t.api_error("Failed to take snapshot", VBOX_E_VM_ERROR, "Console", "IConsole",
                               snap_context("TakeSnapshot(name.raw(), desc.raw(), progress.asOutParam())", 361));
        }
        s.state_file = sav;
    } else if (m.state == "saved" && !m.state_file.empty()) {
        // The snapshot gets its own copy of the saved state, because restore() and remove() unlink
        // such files separately. If the directory or the copy fails, state_file stays empty and
        // the snapshot goes on without a saved state.
        if (make_directories(dir_name(sav)) == 0 && copy_file(m.state_file, sav) == 0) s.state_file = sav;
    }
    // Has to run before push_back(), which copies `s`: later changes to `s` would not reach the
    // stored snapshot.
    if (take_snapshot_disks(t.home, m, s) != 0) {
        t.progress_failed(VBOX_E_FILE_ERROR);
        return t.api_error("Could not create the differencing images of the machine '" + m.name + "'",
                           VBOX_E_FILE_ERROR, "SessionMachine", "IMachine",
                           snap_context("TakeSnapshot(name.raw(), desc.raw(), progress.asOutParam())", 361));
    }
    m.snapshots.push_back(s);
    // The next snapshot taken will therefore become a child of this one.
    m.current_snapshot = s.uuid;
    save_machine(m);
    t.progress();
    if (t.release.at_least(5, 0)) printf("Snapshot taken. UUID: %s\n", s.uuid.c_str());
    return 0;
}

// Only reads the machine, which is why cmd_snapshot also calls it while another operation is under
// way. Any word other than --machinereadable is an error, reported even when there are no
// snapshots.
static int list(TOOL& t, const MACHINE& m, const std::vector<std::string>& rest) {
    bool machine_readable = false;
    for (const std::string& a : rest) {
        if (a == "--machinereadable") machine_readable = true;
        else return t.syntax_error("Invalid parameter '" + a + "'");
    }
    if (m.snapshots.empty()) return no_snapshots(t);
    if (machine_readable) {
        print_snapshots_machine_readable(m);
        return 0;
    }
    std::function<void(const SNAPSHOT&, int)> emit = [&](const SNAPSHOT& s, int depth) {
        // Three spaces per level. Roots are emitted at depth 1, so they start at 3 and their
        // children at 6.
        std::string indent(static_cast<size_t>(3 * depth), ' ');
        printf("%sName: %s (UUID: %s)%s\n", indent.c_str(), s.name.c_str(), s.uuid.c_str(),
               s.uuid == m.current_snapshot ? " *" : "");
        if (!s.description.empty()) {
            // From 7.0 a description without a newline shares the line with its label. A longer
            // one, or an earlier release, puts the text on the following line.
            if (t.release.at_least(7, 0) && s.description.find('\n') == std::string::npos) {
                printf("%sDescription: %s\n", indent.c_str(), s.description.c_str());
            } else {
                printf("%sDescription:\n%s\n", indent.c_str(), s.description.c_str());
            }
        }
        for (const SNAPSHOT& c : m.snapshots) {
            if (c.parent == s.uuid) emit(c, depth + 1);
        }
    };
    for (const SNAPSHOT& s : m.snapshots) {
        if (s.parent.empty()) emit(s, 1);
    }
    return 0;
}

// Takes a snapshot out of the tree by joining its one child, if there is one, to its parent, then
// removes its files and saves the machine.
static int remove(TOOL& t, MACHINE& m, const std::vector<std::string>& rest) {
    if (rest.size() != 1) return t.syntax_error("Incorrect number of parameters");
    SNAPSHOT* s = m.find_snapshot(rest[0]);
    if (!s) return snapshot_not_found(t, rest[0]);
    // `s` points into m.snapshots and the erase below would leave it stale, yet the name, state
    // file and disks are still needed afterwards. The copy outlives the erase.
    SNAPSHOT gone = *s;
    int children = 0;
    // The comparison adds 1 for each snapshot whose parent is this one.
    for (const SNAPSHOT& c : m.snapshots) children += c.parent == gone.uuid;
    // Zero or one child may be joined to the parent; two or more are refused before anything
    // changes.
    if (children > 1) {
        return t.api_error("Snapshot '" + gone.name + "' of the machine '" + m.name +
                               "' has more than one child snapshot (" + std::to_string(children) + ")",
                           VBOX_E_INVALID_OBJECT_STATE, "SessionMachine", "IMachine",
                           snap_context("DeleteSnapshot(bstrSnapGuid.raw(), pProgress.asOutParam())", 656));
    }
    if (t.release.at_least(5, 2)) printf("Deleting snapshot '%s' (%s)\n", gone.name.c_str(), gone.uuid.c_str());
    // Pushes the message out before work that may take a while, since standard output can be
    // buffered.
    fflush(stdout);
    VM_STATUS st = vm_status(t.home, m);
    std::unique_ptr<MACHINE_BUSY> busy;
    // No mark is set when the machine is online, because the mark would describe an offline
    // operation.
    if (!st.frontend_alive || !is_online_state(st.state)) busy = offline_operation(t, m, "deletingsnapshot");
    for (SNAPSHOT& c : m.snapshots) {
        // In a chain A, B, C, deleting B gives C the parent A. Deleting A instead passes on its
        // empty parent, and B becomes the root.
        if (c.parent == gone.uuid) c.parent = gone.parent;
    }
    // The current position moves up to the parent, or becomes empty when a root was current.
    if (m.current_snapshot == gone.uuid) m.current_snapshot = gone.parent;
    for (size_t i = 0; i < m.snapshots.size(); i++) {
        if (m.snapshots[i].uuid == gone.uuid) {
            m.snapshots.erase(m.snapshots.begin() + static_cast<long>(i));
            // The erase shifts the later indices, so the loop must not go on with the old one.
            break;
        }
    }
    if (!gone.state_file.empty()) unlink(gone.state_file.c_str());
    delete_snapshot_disks(t.home, m, gone);
    save_machine(m);
    t.progress();
    return 0;
}

// Serves both `restore NAME` and `restorecurrent`; `current` selects the latter, which takes no
// further word. The present saved state is replaced by a copy of the snapshot's.
static int restore(TOOL& t, MACHINE& m, const std::vector<std::string>& rest, bool current) {
    // Comes before the parameter checks, so a machine without snapshots gets this answer even with
    // a wrong number of words.
    if (m.snapshots.empty()) return no_snapshots(t);
    SNAPSHOT* s = nullptr;
    if (current) {
        if (!rest.empty()) return t.syntax_error("Incorrect number of parameters");
        s = m.find_snapshot(m.current_snapshot);
    } else {
        if (rest.size() != 1) return t.syntax_error("Incorrect number of parameters");
        s = m.find_snapshot(rest[0]);
        if (!s) return snapshot_not_found(t, rest[0]);
    }
    // Reached with a null pointer only for `restorecurrent`, when current_snapshot matches
    // nothing; an unknown name has returned above.
    if (!s) return no_snapshots(t);
    VM_STATUS st = vm_status(t.home, m);
    // Unlike take() and remove(), this works on offline machines only.
    if (st.frontend_alive && is_online_state(st.state)) {
        return t.api_error(std::string("Cannot delete the current state of the running machine (machine state: ") +
                               machine_state_word(st.state) + ")",
                           VBOX_E_INVALID_VM_STATE, "SessionMachine", "IMachine",
                           snap_context("RestoreSnapshot(pSnapshot, pProgress.asOutParam())", 562));
    }
    if (t.release.at_least(5, 2)) {
        printf("Restoring snapshot '%s' (%s)\n", s->name.c_str(), s->uuid.c_str());
    } else {
        printf("Restoring snapshot %s\n", s->uuid.c_str());
    }
    fflush(stdout);
    std::unique_ptr<MACHINE_BUSY> busy = offline_operation(t, m, "restoringsnapshot");
    if (!m.state_file.empty()) unlink(m.state_file.c_str());
    m.state_file.clear();
    // Powered off is the starting point. It becomes "saved" below only if the snapshot has a state
    // file and copying it succeeds.
    m.state = "poweroff";
    if (!s->state_file.empty()) {
        // The machine gets a copy under a new path, so discarding its saved state later leaves the
        // snapshot's file in place.
        std::string sav = new_saved_state_path(m);
        if (copy_file(s->state_file, sav) == 0) {
            m.state = "saved";
            m.state_file = sav;
        }
    }
    m.state_change = utc_time_text();
    m.current_snapshot = s->uuid;
    // A separate copy does not depend on `s`, which points into the list of the machine passed
    // alongside it.
    SNAPSHOT restored = *s;
    if (restore_snapshot_disks(t.home, m, restored) != 0) {
        t.progress_failed(VBOX_E_FILE_ERROR);
        return t.api_error("Could not create the differencing images of the machine '" + m.name + "'",
                           VBOX_E_FILE_ERROR, "SessionMachine", "IMachine",
                           snap_context("RestoreSnapshot(pSnapshot, pProgress.asOutParam())", 562));
    }
    save_machine(m);
    t.progress();
    return 0;
}

// Word 1 is the machine and word 2 the action; the size check makes the iterator begin() + 3
// valid. The action is checked before the machine is looked up, so a misspelt action is reported
// even for an unknown machine.
int cmd_snapshot(TOOL& t) {
    if (t.args.size() < 3) return t.syntax_error("Not enough parameters");
    const std::string action = t.args[2];
    std::vector<std::string> rest(t.args.begin() + 3, t.args.end());
    if (action != "take" && action != "list" && action != "delete" && action != "restore" &&
        action != "restorecurrent") {
        return t.syntax_error("Invalid parameter '" + action + "'");
    }
    MACHINE m;
    SIM_LOCK lock;
    const std::string find_context = find_machine_context("Bstr(a->argv[0]).raw()", 226, SNAP_FILE);
    // The command's shared lock is granted beside another session's offline
    // operation, whose state then refuses every change.
    if (t.find_machine(t.args[1], m, find_context) != 0) return 1;
    // An empty string means no offline operation is marked. Otherwise listing goes ahead without
    // the lock below, and the other actions are refused in their own words.
    std::string busy = busy_state(t.home, m.uuid);
    if (!busy.empty()) {
        const std::string word = machine_state_word(busy);
        if (action == "list") return list(t, m, rest);
        if (action == "take") {
            return t.api_error("Cannot take a snapshot of the machine while it is changing the state (machine state: " +
                                   word + ")",
                               VBOX_E_INVALID_VM_STATE, "SessionMachine", "IMachine",
                               snap_context("TakeSnapshot(name.raw(), desc.raw(), progress.asOutParam())", 361));
        }
        if (action == "delete") {
            return t.api_error("Cannot delete a snapshot of the machine while it is changing the state (machine state: " +
                                   word + ")",
                               VBOX_E_INVALID_VM_STATE, "SessionMachine", "IMachine",
                               snap_context("DeleteSnapshot(bstrSnapGuid.raw(), pProgress.asOutParam())", 656));
        }
        // Only `restore` and `restorecurrent` get this far.
        return t.api_error("Cannot delete the current state of the running machine (machine state: " + word + ")",
                           VBOX_E_INVALID_VM_STATE, "SessionMachine", "IMachine",
                           snap_context("RestoreSnapshot(pSnapshot, pProgress.asOutParam())", 562));
    }
    // `lock` is a local of this function, so it lasts until the chosen action has returned.
    if (t.lock_machine(t.args[1], m, lock, find_context, false)) return 1;
    if (action == "take") return take(t, m, rest);
    if (action == "list") return list(t, m, rest);
    if (action == "delete") return remove(t, m, rest);
    return restore(t, m, rest, action == "restorecurrent");
}
