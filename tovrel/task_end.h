// The ways a task ends, as the start-up and the control loop call them.
//
// By default they are the runtime's finish and temporary-exit functions,
// which end the process. Tests put recorders in their place to drive the
// start-up and the loop in-process; then the calls return and the caller
// goes on as it does when a temporary exit cannot write its file.
// Thread safety: set before the wrapper starts; read on the main thread.
#pragma once

struct TASK_END {
    void (*finish)(int status);
    void (*finish_message)(int status, const char* message, bool is_notice);
    // Returns only when the temporary-exit file cannot be written.
    int (*temporary_exit)(int delay, const char* reason, bool is_notice);
};

extern TASK_END task_end;
