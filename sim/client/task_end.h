// How one run of the application ended, as the client stand-in sees it: the
// process's wait status and the files the runtime leaves in the slot,
// "zelka_finish_called" (status, then message and "notice" lines when a
// message was given) and "zelka_temporary_exit" (delay, then reason and
// "notice" lines when a reason was given). Both formats are an interface
// with the runtime and must not change.
// Thread safety: plain data and functions without shared state.
#pragma once

#include <string>

struct FINISH_FILE {
    bool present = false;
    bool readable = false;  // present, and its first line is a number
    int status = 0;
    std::string message;
    bool is_notice = false;
    std::string error;      // why a present file could not be read as one; empty when it was
};

struct TEMPORARY_EXIT_FILE {
    bool present = false;
    bool readable = false;  // present, and its first line is a number
    double delay = 0;
    std::string reason;
    bool is_notice = false;
    std::string error;      // why a present file could not be read as one; empty when it was
};

// Read the files from the slot directory; a missing file leaves `present`
// false. Anything else under the name that is not a readable file (a
// directory, a FIFO, no permission) is present and not readable, with `error`.
void read_finish_file(const std::string& slot_dir, FINISH_FILE& out);
void read_temporary_exit_file(const std::string& slot_dir, TEMPORARY_EXIT_FILE& out);

// Removes both files so a new run starts clean; false with a message in
// `err` when one cannot be removed.
bool remove_task_end_files(const std::string& slot_dir, std::string& err);

// The outcome of the whole task; each has its own exit status of the client.
enum class OUTCOME {
    FINISHED,        // finished with status 0                          -> 0
    FAILED,          // finished with another status                    -> 1
    START_FAILED,    // the application could not be started            -> 3
    ABORTED,         // ended with status 194 after an abort            -> 4
    RESTART_LIMIT,   // still asking for a restart after the last allowed -> 5
    TIMEOUT,         // killed by the client after --timeout            -> 6
    NO_FINISH,       // ended without finishing or asking for a restart -> 7
    CLIENT_EXIT,     // the client left on its schedule's "exit"        -> 8
    INTERRUPTED,     // the client was told to stop (SIGINT, SIGTERM)   -> 9
};

const char* outcome_name(OUTCOME outcome);
int outcome_exit_status(OUTCOME outcome);

// Exit status of the client for a bad command line or config file.
constexpr int CLIENT_EXIT_USAGE = 2;
// Exit status when the data directory or slot cannot be prepared.
constexpr int CLIENT_EXIT_SETUP = 3;
