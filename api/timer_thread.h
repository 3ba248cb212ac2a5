// The runtime's timer thread: every 0.1 s it reads the client's heartbeat,
// process-control and trickle-down channels and records the requests in
// zelka_status; once a second it counts down the checkpoint interval, checks
// that the client is alive, and sends what the application has queued.
// The SIGALRM handler on the application thread ends or suspends that thread
// when the options ask the runtime to act on requests itself.
//
// Thread safety: timer_thread, timer_tick, handle_heartbeat_msg,
// handle_process_control_msg, client_dead and exit_from_timer_thread run on
// the timer thread (the parallel master, which has no timer thread, calls
// handle_heartbeat_msg and client_dead on its only thread);
// worker_signal_handler runs on the application thread; the rest may be
// called from any thread.
#pragma once

// Ticks without a heartbeat after which the client counts as gone (30 s).
constexpr int HEARTBEAT_GIVEUP_TICKS = 300;

// The thread body started by start_timer_thread; never returns normally.
void* timer_thread(void*);

// One pass of the timer thread's loop, without its 0.1 s sleep; wakes the
// application's zelka_wait_for_request when it recorded a request.
void timer_tick();

// The SIGALRM handler of the application thread.
void worker_signal_handler(int);

// Takes one message from the heartbeat channel and records it.
void handle_heartbeat_msg();

// Records the requests of one process-control message; the caller holds
// zelka_runtime::mutex.
void handle_process_control_msg(const char* msg);

// True when the client is gone (its process vanished, or no heartbeat for
// 30 s); prints why.
bool client_dead();

// Asks the application thread to exit with `status` and ends the calling
// (timer) thread.
void exit_from_timer_thread(int status);

// `fn` is then called once per second on the timer thread.
void zelka_register_timer_callback(void (*fn)());

// Seconds the application has run unsuspended since initialisation.
double zelka_elapsed_time();
