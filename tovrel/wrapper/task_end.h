// The ways a task ends, as the start-up and the control loop call them.
//
// By default they are the runtime's finish, temporary-exit and exit
// functions, which end the process. Tests put recorders in their place to
// drive the start-up and the loop in-process; then the calls return and the
// caller returns as well.
// Thread safety: set before the wrapper starts; read on the main thread.
#pragma once

#include <functional>

class VBOX_VM;

struct TASK_END {
    void (*finish)(int status);
    void (*finish_message)(int status, const char* message, bool is_notice);
    // Writes "zelka_temporary_exit": 0, or the error when it cannot be written.
    int (*write_temporary_exit)(int delay, const char* reason, bool is_notice);
    // Ends the process with `status`, writing nothing more.
    void (*exit)(int status);
    // Waits between two attempts to write a temporary exit; the default
    // ends early when the client aborts, quits or is gone.
    void (*pause)(double seconds);
    // Finishes with `status` in the finish file and `exit_status` as the
    // process's status.
    void (*finish_exit)(int status, int exit_status);
    // Writes "zelka_finish_called": 0, or the error when it cannot be written.
    int (*write_finish)(int status, const char* message, bool is_notice);
    // Finishes, keeping the finish file written by `write_finish`.
    void (*finish_written)(int status, int exit_status);
};

extern TASK_END task_end;

// A temporary exit that cannot be written is tried again this often ...
constexpr double TEMPORARY_EXIT_RETRY_SECONDS = 10;
// ... this many times in all (about five minutes).
constexpr int TEMPORARY_EXIT_ATTEMPTS = 31;
// Makes a temporary exit and never ends the task on the way: while the file
// cannot be written nothing is cleaned up; `once_written` runs after it was
// written and before the process ends. When it never could be written, or
// the client quits or is gone meanwhile, the process ends with status 0 and
// no end file, as after a quit, everything kept. An abort from the client
// meanwhile ends the task for good instead (cleaning up `vm` when given),
// with status 194. Returns the status the process was ended with, which only
// tests see. `answers_request` says the exit is the answer to the client's
// pending quit or loss, which the caller logged; any other request is logged
// when the process ends on it.
int end_temporarily(VBOX_VM* vm, int delay, const char* reason, bool is_notice,
                    const std::function<void()>& once_written = nullptr, bool answers_request = false);

// Ends the task for good with `status` (and `message`, null for none): the
// finish file is written first, then `clean_up` runs and the process ends.
// A finish file that cannot be written is tried again as a temporary exit
// is, the VM powered off meanwhile. When it never could be, or the client
// quits or is gone meanwhile, a success ends as after a quit, the VM kept
// with its snapshots, so that the next run finishes the task again; any
// other status is cleaned up and ends the process with that status. An
// abort ends the task with status 194, cleaned up. Returns the status the
// process was ended with, which only tests see. `output`, when given, writes
// the result file the success stands for: it comes before the finish file
// in each attempt, and while it fails the finish file is not written.
int end_finished(VBOX_VM& vm, int status, const char* message, bool is_notice,
                 const std::function<void()>& clean_up, const std::function<int()>& output = nullptr);

// The client's abort: the VM cleaned up, the hypervisor's logs in the log,
// status 194.
void end_by_abort(VBOX_VM& vm);
