// The wrapper's main control loop: once a second (and at once when the
// client asks for something) it reads the VM's state when that may have
// changed (tovrel/wrapper/state_query.h), relays the client's requests, watches the
// guest's trigger files, accounts time, reports progress, checkpoints and
// decides how the task ends.
// Thread safety: main thread only; reads the runtime's status record, which
// the timer thread writes.
#pragma once

#include "tovrel/wrapper/tovrel_state.h"

class VBOX_VM;

// Exit status when the guest reports that it ran out of memory.
constexpr int EXIT_GUEST_OUT_OF_MEMORY = 205;

enum LOOP_STEP { LOOP_CONTINUE, LOOP_ENDED };

// The clock of every interval the loop measures: the monotonic clock, which
// a change of the wall clock leaves alone. Tests put their own in its place.
extern double (*control_loop_clock)();

// One iteration without its pacing: everything from the poll to the network
// byte counts, for an iteration that started at `now` (control_loop_clock).
// LOOP_ENDED when the task was ended (the end functions only come back in
// tests).
LOOP_STEP control_loop_step(TOVREL_STATE& st, VBOX_VM& vm, double now);
LOOP_STEP control_loop_step(TOVREL_STATE& st, VBOX_VM& vm);

// Sleeps out the rest of the second that began at `start`, or less when a
// client request arrives meanwhile, and adds to the elapsed time what of
// the iteration the VM ran: by the state the loop kept it in, before and
// after a pause or resume of this iteration (st.vm_state_changed_at), less
// the time a snapshot held it paused (vm.snapshot_paused_seconds), however
// long the iteration took.
void pace_iteration(TOVREL_STATE& st, VBOX_VM& vm, double start);

// One paced iteration, as the loop runs it.
LOOP_STEP control_loop_iteration(TOVREL_STATE& st, VBOX_VM& vm);

// Runs iterations forever.
void control_loop(TOVREL_STATE& st, VBOX_VM& vm);
