// The wrapper's main control loop: once a second (and at once when the
// client asks for something) it reads the VM's state when that may have
// changed (tovrel/state_query.h), relays the client's requests, watches the
// guest's trigger files, accounts time, reports progress, checkpoints and
// decides how the task ends.
// Thread safety: main thread only; reads the runtime's status record, which
// the timer thread writes.
#pragma once

#include "tovrel/tovrel_state.h"

class VBOX_VM;

// Exit status when the guest reports that it ran out of memory.
constexpr int EXIT_GUEST_OUT_OF_MEMORY = 205;

enum LOOP_STEP { LOOP_CONTINUE, LOOP_ENDED };

// One iteration without its pacing: everything from the poll to the network
// byte counts. LOOP_ENDED when the task was ended (the end functions only
// come back in tests).
LOOP_STEP control_loop_step(TOVREL_STATE& st, VBOX_VM& vm);

// Sleeps out the rest of the second that began at `start`, or less when a
// client request arrives meanwhile, and advances the elapsed time by the
// iteration's length unless suspended.
void pace_iteration(TOVREL_STATE& st, VBOX_VM& vm, double start);

// Runs iterations forever.
void control_loop(TOVREL_STATE& st, VBOX_VM& vm);
