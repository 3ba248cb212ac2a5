// The application's process as the client stand-in runs it: started in the
// slot directory in a process group of its own (so a terminal's Ctrl-C
// reaches the client, which then asks the application to quit, and a kill
// reaches the application's helpers too), standard input from /dev/null,
// standard output and error inherited.
//
// A failed exec is reported back through a close-on-exec pipe, so it is never
// mistaken for an exit status of the application.
// Thread safety: one APP_PROCESS per thread; no shared state.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class APP_PROCESS {
public:
    pid_t pid = -1;        // -1 while not running
    bool exited = false;
    int wait_status = 0;   // raw status from waitpid once exited

    // Starts argv[0] (a path, or a name looked up on PATH) with `argv` in
    // `dir`; false with a message in `err` when it cannot be started.
    bool start(const std::string& dir, const std::vector<std::string>& argv, std::string& err);
    // Checks without waiting whether the process has ended; true once it has.
    bool poll();
    // SIGKILL to the process group; the caller still polls for the end.
    void kill_group();
};

// The runtime interface version an executable carries as the text
// "API_VERSION_" followed by digits and dots (for example "7.7.0"), found
// without running it; empty when the file holds no such text or cannot be read.
std::string runtime_api_version(const std::string& path);

// Where argv[0] of an application command is found: a name without '/' on
// PATH, anything else as written (relative to the current directory).
// Empty when there is no such executable file.
std::string find_executable(const std::string& program);
