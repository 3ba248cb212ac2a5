// The management-command runner: runs one command of the hypervisor tool,
// decides its result from what it printed, retries a locked session or an
// unreachable service (and, when asked, any failure) with growing pauses,
// logs the final failure, and records every traced command in the slot
// directory's vbox_trace.txt and vbox_replay.txt (the working directory).
//
// The result of a command comes from the tool's own error lines only (see
// vbm_error_lines): 0 when it printed none; the service-lost code
// 0x800706BA when one names RPC_S_SERVER_UNAVAILABLE or its XPCOM form
// NS_ERROR_CALL_FAILED; the service-unreachable code 0x80080005 after
// "Failed to create the VirtualBox object!" (the XPCOM form names another
// code); else the code of the first "Details: code NAME (0x...)" or
// "Code NAME (0x...)" line, or 0x80004005 when no line carries a code.
// ERR_TIMEOUT when the tool was killed at its time limit, or the error code
// of a failed start. The tool's exit status is not used.
//
// The attempt and the pause are passed in, so that a test can record the
// commands and answer them, and skip the real waiting.
// Thread safety: commands run one at a time; the trace files are shared.
#pragma once

#include <functional>
#include <string>

#include "lib/util.h"
#include "tovrel/engine/vbox/vbox_command.h"

// Result codes of the tool the runner treats specially.
const int VBOX_E_INVALID_OBJECT_STATE = static_cast<int>(0x80BB0007);  // session locked
const int VBOX_CO_E_SERVER_EXEC_FAILURE = static_cast<int>(0x80080005);  // service unreachable
const int VBOX_RPC_S_SERVER_UNAVAILABLE = static_cast<int>(0x800706BA);  // service went away
const int VBOX_E_FAIL = static_cast<int>(0x80004005);                    // a failure without a code

// One attempt: runs `command` within `timeout` seconds (0 = none), stores
// what it printed in `output`, returns the command's result.
typedef std::function<int(const VBOX_COMMAND& command, std::string& output, unsigned int timeout)> VBM_ATTEMPT;
// Waits between attempts.
typedef std::function<void(double seconds)> VBM_PAUSE;

// The real attempt: the tool run through vbox_exec. A pipe or process that
// cannot be made is logged and gives ERR_FOPEN or ERR_FORK.
int vbm_attempt(const VBOX_COMMAND& command, std::string& output, unsigned int timeout);

// The result code the tool's output reports (0 when it reports none).
int vbm_output_result(const std::string& output);

// Appends the line to vbox_replay.txt; silent when it cannot.
void vbm_replay_line(const std::string& line);
// Appends `argv` to vbox_replay.txt as a line `sh` can run again (see
// shell_line), then one record to vbox_trace.txt: the time and process id,
// the command line as logged, the result and the output.
void vbm_trace_record(const std::vector<std::string>& argv, const std::string& line, const std::string& output,
                      int result);

// The two steps a test replaces: the attempt and the pause between attempts.
struct VBM_RUNNER {
    VBM_ATTEMPT attempt = vbm_attempt;
    VBM_PAUSE pause = zelka_sleep;
};

// The attempts vbm_run makes at most.
const int VBM_ATTEMPTS = 6;

// Runs `command` with retries (at most VBM_ATTEMPTS attempts). `output` receives
// the last attempt's output, with the notes about a locked session or an
// unreachable service when the failure is logged. Returns the last
// attempt's result.
int vbm_run(const VBM_RUNNER& runner, const VBOX_COMMAND& command,
            std::string& output, const char* item, bool log_error, bool retry_failures,
            unsigned int timeout, bool log_trace);
