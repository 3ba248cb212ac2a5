// When the control loop asks the hypervisor for the VM's state. Every
// state query starts the management tool, which on a real host costs a
// client start-up and a round trip to the hypervisor's service, so the loop
// asks only when the state may have changed:
//   - after a command of its own that changes the state (start, pause,
//     resume, snapshot), until a query shows the state it asked for;
//   - when the VM's process is gone (seen in the process table);
//   - when the VM log, read incrementally every iteration, shows a state
//     change or a failure marker;
//   - otherwise once every `poll_period` seconds, as a safety net for what
//     the log does not show (1 or less: every iteration).
// Thread safety: main thread only.
#pragma once

class VBOX_VM;

enum ASKED_STATE { ASKED_NONE, ASKED_RUNNING, ASKED_PAUSED };

struct STATE_QUERY_GATE {
    double poll_period = 60;
    double last_query = 0;          // time of the last query; 0: none yet
    ASKED_STATE asked = ASKED_RUNNING;  // the loop starts on a VM just started

    // Whether the iteration starting at `now` must query. Reads the VM log's
    // new lines and looks for the VM's process on every call, so that
    // nothing seen in between is carried into a later iteration.
    bool due(VBOX_VM& vm, double now);
    // A query at `now` succeeded: the VM's flags are fresh.
    void queried(const VBOX_VM& vm, double now);
    // A query failed: the next iteration asks again.
    void failed() { last_query = 0; }
    // The loop sent a command that should bring the VM into `state`.
    void sent(ASKED_STATE state) { asked = state; }
};
