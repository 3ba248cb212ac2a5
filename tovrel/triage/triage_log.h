// Reading one task's log ("stderr.txt") for tovrel_triage: the log is cut
// into runs (one per process, a new one at every start banner), and the
// last run to write decides the cause.
//
// Lines are told apart by their stamps: the wrapper's "YYYY-MM-DD HH:MM:SS
// (PID): ", the runtime's "HH:MM:SS (PID): ", and lines without a stamp
// (notes, the crash report, the failure report's log tails). Inside the
// failure report nothing counts as tovrel's own text: the tails hold what
// the hypervisor and the guest wrote. Only the markers of the VM log's
// hypervisor lines (never its "Guest Log:" lines) and the logs' header
// lines naming the host's system are read from it; a crash report that
// starts inside or right after it ends it.
// Thread safety: reentrant.
#pragma once

#include "tovrel/triage/triage_rules.h"

#include <string>
#include <string_view>

struct TRIAGE_RESULT {
    bool task_log = false;           // a wrapper line at all; otherwise not a task's log
    TRIAGE_CAUSE cause = CAUSE_UNKNOWN;
    bool has_status = false;
    long status = 0;                 // the exit status of the last run, when it shows
    std::string hypervisor_version;  // the last run's: "7.0.14", "Unknown", or empty when not shown
    std::string host_os;             // the host's system and release ("Linux 6.1.0-13-amd64"), or empty
    int runs = 0;                    // processes seen in the log
    std::string evidence;            // the line that decided (for unknown the last wrapper line), or empty
    std::string message;             // the guest's completion or temporary-exit message, or empty
    std::string started, ended;      // the last run's first and last stamps ("2026-12-24T10:00:00"), or empty

    void clear() { *this = TRIAGE_RESULT(); }
};

// Classifies the log text; any bytes are accepted.
TRIAGE_RESULT triage_log(std::string_view text);
