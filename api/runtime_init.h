// Initialisation of the client runtime: diagnostics, the slot lock, the init
// data, the channel block (or standalone mode without a client), the timer
// thread and, when the runtime acts on the client's requests itself, the
// 0.1 s interval timer whose SIGALRM lets it suspend or end the application
// thread. Parallel mode forks, and the parent becomes
// a master that only relays the client's requests to the child.
//
// Thread safety: call once, on the application's main thread, before the
// application's work and before it starts threads of its own.
#pragma once

#include "api/runtime_state.h"

// Seconds to wait before the second try at the slot lock, and the delay the
// client is asked to wait when that fails too.
constexpr int LOCK_RETRY_SECONDS = 35;
constexpr int LOCK_TEMPORARY_EXIT_DELAY = 600;

// Diagnostics with the default flags if not yet initialised, then the
// standard option set. Each returns 0 or the first failure: a diagnostics
// code, or the result of pthread_create, sigaction or setitimer.
int zelka_init();
// With the caller's options.
int zelka_init_options(ZELKA_OPTIONS* opt);
// With the parallel option set: the caller continues as the child.
int zelka_init_parallel();
// The common part, without the timer thread and the interval timer; 0 or a
// diagnostics code. Ends the process when the slot lock stays taken.
int zelka_init_options_general(ZELKA_OPTIONS& opt);
// Starts the timer thread; 0 or pthread_create's error number.
int start_timer_thread();
