// The ways out of the process. A finish ends the task: "zelka_finish_called"
// (main programs only) and the exit status. A temporary exit asks the client
// to restart the task later: "zelka_temporary_exit" and status 0.
//
// File formats (an interface with the client; must not change):
//   zelka_finish_called:  "<status>\n" ["<message>\n" ("notice" | "") "\n"]
//   zelka_temporary_exit: "<delay>\n" ["<reason>\n" ["notice\n"]]
//
// Thread safety: the application thread only (also from its SIGALRM
// handler); never the timer thread, which only asks for an exit.
#pragma once

#include <string>

// Finishes without a message; never returns.
[[noreturn]] void zelka_finish(int status);
// Finishes with an optional message (null for none) for the user, shown as a
// notice when `is_notice`; never returns.
[[noreturn]] void zelka_finish_message(int status, const char* msg, bool is_notice);
// Finishes with `status` in "zelka_finish_called" but ends the process with
// `exit_status`: for a code whose low 8 bits would read as another status;
// never returns.
[[noreturn]] void zelka_finish_exit(int status, int exit_status);
// Writes "zelka_finish_called" without ending the process: 0, ERR_FOPEN when
// it cannot be created, ERR_FWRITE when its content did not reach the disk
// (the file is then removed).
int zelka_write_finish_file(int status, const char* msg, bool is_notice);
// Finishes as zelka_finish_exit does, keeping the finish file written before
// by zelka_write_finish_file; never returns.
[[noreturn]] void zelka_finish_written(int status, int exit_status);
// Asks to be restarted after `delay` seconds and exits with 0. Returns only
// when the file cannot be written, with the error of
// zelka_write_temporary_exit.
int zelka_temporary_exit(int delay, const char* reason, bool is_notice);
// Waits (at most about ten seconds) for the trickle-up messages still queued
// to be taken by the client, and logs when some are left: they exist in
// memory only. Every way out calls it before the process ends.
void zelka_wait_for_trickle_ups();
// Writes "zelka_temporary_exit" and returns 0, without ending the process;
// ERR_FOPEN when it cannot be created, ERR_FWRITE when its content did not
// reach the disk (the file is then removed).
int zelka_write_temporary_exit(int delay, const char* reason, bool is_notice);
// A message or reason as the end files hold it, on one line: trailing line
// breaks dropped, inner ones ("\n" or "\r\n") turned into blanks.
std::string zelka_one_line(const char* text);
// Releases the slot lock, ends descendants when asked, flushes the streams
// and ends the process at once, without exit handlers or static destructors.
[[noreturn]] void zelka_exit(int status);
