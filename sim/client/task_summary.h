// The client stand-in's account of a whole task, printed at the end as
// "summary KEY=VALUE" lines (one per key, always the same keys in the same
// order) and written as "KEY=VALUE" lines to the summary file when one is
// asked for. Scripts read these lines; keep the keys stable.
// Thread safety: plain data and functions without shared state.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sim/client/task_end.h"

struct TASK_SUMMARY {
    OUTCOME outcome = OUTCOME::NO_FINISH;
    std::string exit_status = "none";    // last process: decimal status, "signal N", or "none"
    std::string finish_status = "none";  // first line of zelka_finish_called, or "none"
    std::string message;                 // finish message, temporary-exit reason, or the client's reason
    bool notice = false;
    int runs = 0;
    int restarts = 0;
    int temporary_exits = 0;
    double last_restart_delay = 0;       // what the last temporary exit asked for
    double elapsed = 0;                  // seconds since the client started the task
    double cpu_time = 0;                 // last reported
    double checkpoint_cpu_time = 0;      // last reported
    int checkpoints = 0;                 // rises of the checkpoint CPU time seen
    double fraction_done = 0;
    double bytes_sent = 0;               // last reported network traffic
    double bytes_received = 0;
    int heartbeats = 0;                  // heartbeats the application took
    int control_messages = 0;            // process-control messages the application took
    int trickles = 0;                    // trickle-up messages saved in the outbox
    int uploads = 0;                     // files copied to uploads/
    int trickle_downs = 0;               // trickle-down files delivered
    std::string web_graphics_url;
    std::string remote_desktop_addr;
    std::string api_version;             // the program's runtime marker, empty without one
    std::string slot_dir;
};

// The summary as KEY=VALUE pairs; texts have line breaks replaced by blanks.
std::vector<std::pair<std::string, std::string>> summary_pairs(const TASK_SUMMARY& s);

// Prints the "summary KEY=VALUE" lines to standard output.
void print_summary(const TASK_SUMMARY& s);

// Writes the KEY=VALUE lines to `path` (replacing it); false with a message
// in `err`.
bool write_summary_file(const TASK_SUMMARY& s, const std::string& path, std::string& err);
