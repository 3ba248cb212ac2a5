// Time and process utilities shared by the runtime and the wrapper.
// Thread safety: every function is reentrant.
#pragma once

// Seconds since the epoch, with microseconds.
double dtime();

// Sleeps until `seconds` have passed, resuming after signal interruptions
// (the runtime's interval timer raises SIGALRM ten times a second).
void zelka_sleep(double seconds);
