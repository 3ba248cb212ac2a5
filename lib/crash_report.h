// Pieces of the crash report shared by the platform files. Everything here
// is safe to call from a signal handler: output goes to descriptor 2 with
// write(), without stdio and without allocating.
#pragma once

// Writes `text` to standard error.
void crash_report_write(const char* text);
// Writes `n` in decimal to standard error.
void crash_report_write_int(long n);

// Loads what the backtrace needs ahead of time, so that a crash does not
// allocate; called when the handlers are installed.
void crash_report_prepare();

// The common report: header lines with the executable's name (skipped when
// empty) and the system version text, then the time and the backtrace of
// the calling thread, symbols resolved where the binary exports them.
// `notice` (may be null) is printed between the time and the backtrace.
void crash_report_print(const char* executable_name, const char* system_version,
                        const char* notice);
