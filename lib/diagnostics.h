// Diagnostics: standard error (and optionally standard output) appended to or
// rewritten in log files in the slot directory, handlers that turn a fatal
// signal into a crash report and a distinct exit status, time-stamped trace
// lines, and three settings read from init_data.xml.
//
// Thread safety: diagnostics_init runs once, on the main thread, before other
// threads start; the queries may then be called from any thread. The signal
// handler may run on any thread; it writes straight to standard error and
// ends the process without running exit handlers.
#pragma once

#include <csignal>

// Flag bits of diagnostics_init.
#define ZELKA_DIAG_STORED_1            0x1     // stored and answered, no effect
#define ZELKA_DIAG_STORED_2            0x2     // stored and answered, no effect
#define ZELKA_DIAG_STORED_4            0x4     // stored and answered, no effect
#define ZELKA_DIAG_ARCHIVE_STDERR      0x8     // copy the old stderr log to its archive
#define ZELKA_DIAG_ARCHIVE_STDOUT      0x10    // copy the old stdout log to its archive
#define ZELKA_DIAG_REDIRECT_STDERR     0x20    // stderr appended to its log, unbuffered
#define ZELKA_DIAG_REDIRECT_STDOUT     0x40    // stdout appended to its log
#define ZELKA_DIAG_REDIRECT_STDERR_NEW 0x80    // stderr rewritten from empty, unbuffered
#define ZELKA_DIAG_REDIRECT_STDOUT_NEW 0x100   // stdout rewritten from empty
#define ZELKA_DIAG_TRACE_STDERR        0x200   // trace lines to stderr
#define ZELKA_DIAG_TRACE_STDOUT        0x400   // trace lines to stdout
#define ZELKA_DIAG_READ_INIT_DATA      0x1000  // client dir, symbol store, proxy from init_data.xml
#define ZELKA_DIAG_PER_USER_DIR        0x2000  // logs in the per-user directory
// stderr appended to "stderr.txt", traces to stderr, stdout left alone.
#define ZELKA_DIAG_DEFAULTS            0x227

// ERR_INVALID_PARAM when already initialised or for contradicting flags (the
// process then stays marked initialised), ERR_FOPEN when a stream cannot be
// reopened on its log. Prints nothing.
int diagnostics_init(int flags, const char* stdout_prefix, const char* stderr_prefix);
// diagnostics_init(flags | ZELKA_DIAG_READ_INIT_DATA, "stdout", "stderr").
int zelka_init_diagnostics(int flags);
// The same with "stdoutgfx" and "stderrgfx".
int zelka_init_graphics_diagnostics(int flags);
// Mark diagnostics as not initialised; return 0.
int zelka_finish_diag();
int diagnostics_finish();

// Install the fatal-signal handlers; return 0.
int diagnostics_thread_init();
// zelka_catch_signal for SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE; 0.
int zelka_install_signal_handlers();
// Replaces the handler unless the signal is ignored; mask and flags stay.
void zelka_set_signal_handler(int sig, void (*handler)(int));
// Replaces the handler in any case; returns sigaction's result.
int zelka_set_signal_handler_force(int sig, void (*handler)(int));
// Prints the signal; for a fatal one the crash report, then ends the process
// with the configured status (193 unless changed).
void zelka_catch_signal(int sig);
void set_signal_exit_code(int code);
// The process a fatal signal ends (SIGKILL) before the crash report, such as
// the VM this process runs; 0 for none. Only the very process named is
// ended, never a later one that got its id.
void diagnostics_set_process_to_end(int pid);

// Archives and restarts a log grown past its maximum; ERR_FOPEN when a log
// stream is not open or cannot be reopened.
int diagnostics_cycle_logs();
// Each nonzero argument replaces that log's maximum size in bytes.
void diagnostics_set_max_file_sizes(int stdout_max, int stderr_max);

// "[time] TRACE: message" to the streams the trace flags select.
void zelka_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Discards its arguments.
void zelka_info(const char* format, ...) __attribute__((format(printf, 1, 2)));

bool diagnostics_is_initialized();
int diagnostics_is_flag_set(int flag);
const char* diagnostics_get_zelka_dir();
const char* diagnostics_get_zelka_install_dir();
const char* diagnostics_get_symstore();
bool diagnostics_is_proxy_enabled();
const char* diagnostics_get_proxy();
bool diagnostics_is_aborted_via_gui();
// Takes `symstore` (cut to 255 characters) only while none is set; returns 0.
int diagnostics_set_symstore(const char* symstore);
void diagnostics_set_aborted_via_gui();
// Does nothing; returns 0.
int diagnostics_trace_to_debugger();

// Prints the crash report (executable, library version, machine, system,
// time, backtrace of the calling thread) to standard error.
void PrintBacktrace();
