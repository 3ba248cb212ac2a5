// The VM front end: the process that runs one VM. Started detached by
// `startvm` with the VM's alive lock on descriptor 3, it writes the VM log
// (no start-up log: only Windows hosts write one), runs the guest, keeps
// the run files of vm_runtime.h current and serves the tool's requests (pause, resume,
// savestate, poweroff, cpuexecutioncap, link state, live snapshot, statistics).
// Thread safety: runs on the process's main thread; the guest has its own.
#pragma once

// The front end's main: "--comment NAME --startvm UUID [--vrde config]".
// Returns the process exit status (the guest's power-off code).
int frontend_main(int argc, char** argv);

// The descriptor on which a front end finds its alive lock.
#define FRONTEND_ALIVE_FD 3
