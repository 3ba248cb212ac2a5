// Checkpoint pacing and critical sections. The timer thread counts the
// interval down once a second; the application asks whether to checkpoint,
// which opens a critical section that zelka_checkpoint_completed closes.
// Inside a critical section the runtime defers a suspension, quit or abort
// it would carry out itself (only when acting on control messages).
//
// Thread safety: application thread; the counters are atomics the timer
// thread and the SIGALRM handler read.
#pragma once

// 1 when the application should checkpoint now (a critical section is then
// open), else 0.
int zelka_time_to_checkpoint();
// The checkpoint is written: records the CPU time, restarts the interval,
// closes the critical section; returns 0.
int zelka_checkpoint_completed();
// The application's own minimum interval in seconds; returns 0.
int zelka_set_min_checkpoint_period(int seconds);

void zelka_begin_critical_section();
// Closes one level; at depth 0 and acting, carries out a deferred quit,
// abort or suspension (the suspension sleeps until resumed).
void zelka_end_critical_section();

// The interval after a checkpoint: the larger of the init data's period
// (whole seconds) and the application's minimum, or 300 when both are 0.
int checkpoint_interval();
