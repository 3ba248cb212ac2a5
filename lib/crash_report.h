// Pieces of the crash report shared by the platform files. Everything here
// is safe to call from a signal handler: output goes to descriptor 2 with
// write(), without stdio and without allocating.
#pragma once

// Writes `text` to standard error.
void crash_report_write(const char* text);
// Writes `n` in decimal to standard error.
void crash_report_write_int(long n);

// Loads what the backtrace needs ahead of time, so that a crash does not
// allocate, and notes the local time's offset from UTC, so that a crash
// reads no time zone (which takes a lock the crashed thread may hold);
// called when the handlers are installed.
void crash_report_prepare();

// Writes the local time as asctime() gives it ("Fri Dec 25 13:04:05 2026")
// and a line break, from the offset noted by crash_report_prepare.
void crash_report_write_time();

// When process `pid` started, in the system's own units: tells it from a
// later process that got the same id. 0 when there is no such process (or
// it has ended). Platform files define it.
unsigned long long crash_report_process_stamp(int pid);

// The common report: header lines with the executable's name (skipped when
// empty) and the system version text, then the time and the backtrace of
// the calling thread, symbols resolved where the binary exports them.
// `notice` (may be null) is printed between the time and the backtrace.
void crash_report_print(const char* executable_name, const char* system_version,
                        const char* notice);
