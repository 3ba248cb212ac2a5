// A machine in the midst of an offline operation of the tool (taking,
// restoring or deleting a snapshot of a VM that is not running): while one
// runs, the machine shows the operation's transitional state and every other
// session's lock on it fails, as the real tool's session holds the write lock.
// The run folder's UUID.busy-operation names the state; its writer holds a
// lock on UUID.busy for the whole operation, so a name left by a killed tool
// counts for nothing.
// Thread safety: objects belong to one thread; busy_state is reentrant.
#pragma once

#include <string>

#include "sim/vbox/registry.h"
#include "sim/vbox/sim_files.h"

class MACHINE_BUSY {
public:
    MACHINE_BUSY(const VBOX_HOME& home, const std::string& uuid, const std::string& state);
    ~MACHINE_BUSY();
    MACHINE_BUSY(const MACHINE_BUSY&) = delete;
    MACHINE_BUSY& operator=(const MACHINE_BUSY&) = delete;

private:
    std::string path_;
    SIM_LOCK lock_;
};

// The transitional state of an operation now running on the machine, or "".
std::string busy_state(const VBOX_HOME& home, const std::string& uuid);
