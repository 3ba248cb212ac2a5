// Runs one program without a shell and captures what it prints: the argument
// vector goes to execvp as it is, so no value in it is ever interpreted.
// Standard error is merged into the captured output. The program runs in a
// process group of its own with LC_ALL=C and LANG=C added to the caller's
// environment (its texts are then never translated), inherits no descriptor
// but the output pipe, and is killed with its whole group when it outlives
// its time limit.
// Thread safety: reentrant; the caller's environment must not change while
// a call runs.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Runs argv[0] (looked up through PATH) with `argv` and stores its output,
// standard error included, in `output`. `timeout` is in seconds, 0 = none.
// Returns 0 when the program ended (its exit status is not judged),
// ERR_TIMEOUT when it was killed at its time limit, ERR_EXEC when it could
// not be executed (the output then holds the reason), ERR_FOPEN when the
// pipe could not be made and ERR_FORK when no process could be started
// (errno then tells why), ERR_INVALID_PARAM for an empty vector.
// `cut_short`, when given, is asked while the program runs: when it says
// true, the program is killed with its group as at its time limit, and
// ERR_TIMEOUT is returned. `exit_status`, when given, receives the raw wait
// status of a program that ended by itself (-1 otherwise).
int vbox_exec(const std::vector<std::string>& argv, std::string& output, unsigned int timeout,
              const std::function<bool()>& cut_short = {}, int* exit_status = nullptr);
