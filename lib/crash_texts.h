// The texts of the signal handler and the crash report. They are an
// interface: tovrel_triage tells a crash, and its signal, from them.
#pragma once

inline constexpr char SIGNAL_TEXT_SIGHUP[] = "SIGHUP: terminal line hangup\n";
inline constexpr char SIGNAL_TEXT_SIGINT[] = "SIGINT: interrupt program\n";
inline constexpr char SIGNAL_TEXT_SIGILL[] = "SIGILL: illegal instruction\n";
inline constexpr char SIGNAL_TEXT_SIGABRT[] = "SIGABRT: abort called\n";
inline constexpr char SIGNAL_TEXT_SIGBUS[] = "SIGBUS: bus error\n";
inline constexpr char SIGNAL_TEXT_SIGSEGV[] = "SIGSEGV: segmentation violation\n";
inline constexpr char SIGNAL_TEXT_SIGSYS[] = "SIGSYS: system call given invalid argument\n";
inline constexpr char SIGNAL_TEXT_SIGPIPE[] = "SIGPIPE: write on a pipe with no reader\n";
// Followed by the signal's number and a line end.
inline constexpr char SIGNAL_TEXT_UNKNOWN[] = "unknown signal ";
// The texts of the signals that end the process with a crash report.
inline constexpr const char* FATAL_SIGNAL_TEXTS[] = {SIGNAL_TEXT_SIGINT, SIGNAL_TEXT_SIGILL, SIGNAL_TEXT_SIGABRT,
                                                     SIGNAL_TEXT_SIGBUS, SIGNAL_TEXT_SIGSEGV, SIGNAL_TEXT_SIGSYS};
// The crash report's first lines after the signal's.
inline constexpr char CRASH_EXECUTABLE_NAME[] = "Crashed executable name: ";
inline constexpr char CRASH_LIBRARY_VERSION[] = "built using ZELKA library version ";
inline constexpr char CRASH_EXITING[] = "\nExiting...\n";
// Followed by the host system's name and version and a line end.
inline constexpr char CRASH_SYSTEM_VERSION[] = "System version: ";
