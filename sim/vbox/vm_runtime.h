// The files by which a running VM's front end tells the tool about itself,
// in the home's run/ folder:
//   UUID.state  key=value lines: pid=, state=, since=, statefile=, exitcode=,
//               error= (why the power-up failed, one line each)
//               (replaced atomically by the front end on every change);
//   UUID.alive  locked by the front end for its whole life, so a dead front
//               end (killed, crashed) is told from a live one without
//               trusting a process id that may have been reused;
//   UUID.sock   the socket on which the front end takes requests.
// A front end that is gone leaves the state it reached: "poweroff" and
// "saved" stand, anything else means the VM was aborted ("aborted-saved"
// when a 7.x front end dies restoring a saved state, which it keeps).
// Thread safety: functions are reentrant.
#pragma once

#include <string>

#include "sim/vbox/machine.h"
#include "sim/vbox/registry.h"
#include "sim/vbox/release.h"

struct RUNTIME_STATE {
    long pid = 0;
    std::string state;       // "starting", "running", "paused", "saved", ...
    std::string since;       // UTC time of the last change
    std::string state_file;  // the saved-state file once "saved"
    int exit_code = 0;
    std::string error;       // the power-up failure's lines, "" when it powered up

    void clear() { *this = RUNTIME_STATE(); }
    void parse(const std::string& text);
    std::string write() const;
};

// Reads UUID.state. False when there is none.
bool read_runtime_state(const VBOX_HOME& home, const std::string& uuid, RUNTIME_STATE& rs);
// Replaces UUID.state. 0 or -1.
int write_runtime_state(const VBOX_HOME& home, const std::string& uuid, const RUNTIME_STATE& rs);

// What showvminfo reports for a machine: its front end's state while one
// runs, the state a vanished front end left, or the settings file's state.
struct VM_STATUS {
    std::string state;
    std::string since;
    std::string state_file;
    bool frontend_alive = false;
    long pid = 0;
};
VM_STATUS vm_status(const VBOX_HOME& home, const MACHINE& machine);

// When the machine's front end is gone, moves the state it left into the
// machine (the caller holds the machine's lock and saves it) and removes the
// run files. True when the machine changed.
bool reap_frontend(const VBOX_HOME& home, MACHINE& machine);

// A new saved-state file name in the machine's Snapshots folder.
std::string new_saved_state_path(const MACHINE& machine);

// The state as the VM log and the error texts name it ("PoweredOff", "LiveSnapshotting").
const char* machine_state_word(const std::string& state);

// The state as the human-readable texts name it ("powered off", "live snapshotting").
std::string machine_state_text(const std::string& state);

// The state's number in the API's list of machine states for `release`,
// which gained "aborted-saved" in 7.0 and lost the fault-tolerance sync
// state after 5.x; 0 for an unknown state.
int machine_state_number(const std::string& state, const RELEASE& release);

// True for the states that hold a saved state to restore ("saved", "aborted-saved").
bool keeps_saved_state(const std::string& state);

// True for the states in which a front end runs the VM.
bool is_online_state(const std::string& state);
