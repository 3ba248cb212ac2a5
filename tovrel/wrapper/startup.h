// The wrapper's start-up: from a created VM controller to the first
// iteration of the control loop (hypervisor checks, command line, job
// description, shared directory, checkpoint, VM start and online wait).
// Thread safety: main thread only.
#pragma once

#include "lib/program_version.h"
#include "tovrel/wrapper/tovrel_state.h"

class VBOX_VM;

// Program version logged at start.
constexpr int TOVREL_MAJOR = TOVREL_VERSION_MAJOR, TOVREL_MINOR = TOVREL_VERSION_MINOR,
              TOVREL_RELEASE = TOVREL_VERSION_BUILD;

// Exit status of a task whose job duration had passed before this start.
constexpr int EXIT_JOB_ALREADY_DONE = 197;
// Exit status of a task whose VM could not be made or started for good; the
// finish file holds the code of the failure (a hypervisor result or an error
// code, whose low 8 bits could read as any other status).
constexpr int EXIT_START_FAILED = 206;

// Runs the start-up on `vm` (created, not yet initialised) with the init data
// already in `st.aid`. True when the control loop should run; false when the
// process is to end with `status`: a job already past its duration (once a
// VM an earlier run left is cleaned up), or an end call that returned
// because the end functions are recorders in a test.
bool tovrel_startup(TOVREL_STATE& st, VBOX_VM& vm, int argc, char** argv, int& status);
