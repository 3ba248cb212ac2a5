/*
 * Runs one command of the VirtualBox tool in a loop of attempts and turns what it printed into a
 * result code. vbm_run drives the loop: each pass calls the runner's attempt, records it when
 * asked, then returns or pauses. The real attempt, vbm_attempt, hands back a nonzero code from
 * vbox_exec as it is and lets vbm_output_result judge the text only when that code is 0. The two
 * record files are opened and closed for each entry, so no handle is kept between commands.
 */
#include "tovrel/engine/vbox/vbox_runner.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "api/runtime_state.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "tovrel/common/log_texts.h"
#include "tovrel/engine/vbox/vbm_output.h"
#include "tovrel/engine/vbox/vbox_exec.h"
#include "tovrel/wrapper/vboxlogging.h"

namespace {

const char* const TRACE_FILE = "vbox_trace.txt";
const char* const REPLAY_FILE = "vbox_replay.txt";

const char* const LOCKED_NOTE =
    "Another VirtualBox management application has locked the session for\n"
    "this VM. ZELKA cannot properly monitor this VM\n"
    "and so this job will be aborted.\n\n";
const char* const SERVICE_NOTE =
    "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
    "be reinstalled.\n\n";

// With VBM_ATTEMPTS at 6 this is 4: a failure at index 4 may still be followed by one more
// attempt, while index 5 ends the loop.
const int MAX_RETRY_INDEX = VBM_ATTEMPTS - 2;  // attempts 0..5

}  // namespace

namespace {

// The code of an error line "Details: code NAME (0x...), ..." or
// "Code NAME (0x...) - ..."; 0 when it carries none.
int line_code(const std::string& line) {
    size_t at;
    if (line.compare(0, 13, "Details: code") == 0) {
        at = 13;
    } else if (line.compare(0, 5, "Code ") == 0) {
        at = 5;
    } else {
        return 0;
    }
    // In "Code E_FAIL (0x80004005) - ..." the search starts past the prefix, the digits start 4
    // characters after the match, and strtoul stops at the closing bracket.
    size_t open = line.find(" (0x", at);
    if (open == std::string::npos) return 0;
    const char* digits = line.c_str() + open + 4;
    char* end;
    unsigned long value = strtoul(digits, &end, 16);
    // The code is a 32-bit word; the sign comes from its top bit.
    return end != digits ? static_cast<int>(static_cast<unsigned int>(value)) : 0;
}

}  // namespace

int vbm_output_result(const std::string& output) {
    std::vector<std::string> errors = vbm_error_lines(output);
    if (errors.empty()) return 0;
    int result = 0;
    bool unreachable = false;
    for (const std::string& line : errors) {
        if (line.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos ||
            line.find("NS_ERROR_CALL_FAILED") != std::string::npos) {
            // Returning at once lets the lost service win over a code already taken from an
            // earlier line.
            return VBOX_RPC_S_SERVER_UNAVAILABLE;
        }
        // Only noted here, because a later line may still name the lost service, which takes
        // precedence.
        if (line.compare(0, 39, "Failed to create the VirtualBox object!") == 0) unreachable = true;
        if (!result) result = line_code(line);
    }
    if (unreachable) return VBOX_CO_E_SERVER_EXEC_FAILURE;
    return result ? result : VBOX_E_FAIL;
}

int vbm_attempt(const VBOX_COMMAND& command, std::string& output, unsigned int timeout) {
    bool cut = false;
    bool suspension_changed = false;
    std::function<bool()> cut_short;
    if (command.ends_on_client_request || command.ends_on_suspend_or_resume) {
        // The state before the command starts is the reference, so both a suspend and a resume
        // count as a change. Commands with neither flag leave cut_short empty.
        bool suspended = zelka_status.suspended;
        // The callback writes its findings through references, so once vbox_exec has returned the
        // two flags tell which reason ended the command.
        cut_short = [&cut, &suspension_changed, &command, suspended] {
            cut = zelka_status.abort_request || zelka_status.quit_request || zelka_status.no_heartbeat;
            suspension_changed = command.ends_on_suspend_or_resume && bool(zelka_status.suspended) != suspended;
            return cut || suspension_changed;
        };
    }
    int rc = vbox_exec(command.argv(), output, timeout, cut_short);
    if (cut) {
        vboxlog_msg(LOG_COMMAND_CUT_SHORT);
    } else if (suspension_changed) {
        vboxlog_msg(LOG_COMMAND_CUT_BY_SUSPENSION);
    }
    if (rc == ERR_FOPEN || rc == ERR_FORK) {
        vboxlog_msg("vbm_popen popen failed! (%d).", errno);
        return rc;
    }
    if (rc != 0) return rc;
    return vbm_output_result(output);
}

void vbm_replay_line(const std::string& line) {
    FILE* f = zelka_fopen(REPLAY_FILE, "a");
    if (!f) return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

void vbm_trace_record(const std::vector<std::string>& argv, const std::string& line, const std::string& output,
                      int result) {
    // Written before the trace file is opened, so the replay line does not depend on that open
    // succeeding.
    vbm_replay_line(shell_line(argv));
    time_t now = time(nullptr);
    struct tm local;
    char stamp[256];
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    FILE* f = zelka_fopen(TRACE_FILE, "a");
    if (!f) return;
    fprintf(f, "%s (%d): ", stamp, static_cast<int>(getpid()));
    fprintf(f, "\nCommand: %s\nExit Code: %d\nOutput:\n%s\n", line.c_str(), result, output.c_str());
    fclose(f);
}

int vbm_run(const VBM_RUNNER& runner, const VBOX_COMMAND& command,
            std::string& output, const char* item, bool log_error, bool retry_failures,
            unsigned int timeout, bool log_trace) {
    const std::string line = command.line();
    double delay = 1.0;
    for (int i = 0;; i++) {
        int result = runner.attempt(command, output, timeout);
        if (log_trace) vbm_trace_record(command.argv(), line, output, result);
        if (result == 0) return 0;
        // Only the last attempt's error is explained: an earlier one may
        // have been another.
        const char* note = nullptr;
        if (result == VBOX_E_INVALID_OBJECT_STATE) note = LOCKED_NOTE;
        if (result == VBOX_CO_E_SERVER_EXEC_FAILURE) note = SERVICE_NOTE;
        // A locked session or unreachable service that persists is waited out with pauses of 1, 2,
        // 4, 8 and 16 seconds, 31 in all. Other failures leave the delay as it is, so on their own
        // they are retried every second.
        if (note && i > 0) delay *= 2;
        // A failure with a note is retried even when retry_failures is false; one without a note
        // then ends the loop on its first occurrence.
        if (i > MAX_RETRY_INDEX || (!retry_failures && !note)) {
            if (log_error) {
                if (note) output += std::string("\nNotes:\n\n") + note;
                vboxlog_msg("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s", item, result,
                            line.c_str(), output.c_str());
            }
            return result;
        }
        runner.pause(delay);
    }
}
