/*
 * Turns a finished task's TASK_SUMMARY into text for scripts, either on standard output or in a
 * file. Both outputs take their content from summary_pairs, so keys, order and number format
 * cannot drift apart; only the "summary " prefix differs. The file is built beside its target and
 * renamed over it, so a reader of the target path does not meet a half-written summary.
 */
#include "sim/client/task_summary.h"

#include <cstdio>
#include <fstream>

namespace {

// Three decimals at most: 12.34567 becomes "12.346" and 0 becomes "0.000".
std::string number(double x) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.3f", x);
    return buf;
}

// Each pair must stay on one line, or the rest of a text would read as a further KEY=VALUE line. A
// CR LF pair becomes two blanks.
std::string one_line(std::string text) {
    for (char& ch : text) {
        if (ch == '\n' || ch == '\r') ch = ' ';
    }
    return text;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> summary_pairs(const TASK_SUMMARY& s) {
    return {
        {"outcome", outcome_name(s.outcome)},
        {"client_exit_status", std::to_string(outcome_exit_status(s.outcome))},
        {"exit_status", s.exit_status},
        {"finish_status", s.finish_status},
        {"message", one_line(s.message)},
        {"notice", s.notice ? "1" : "0"},
        {"runs", std::to_string(s.runs)},
        {"restarts", std::to_string(s.restarts)},
        {"temporary_exits", std::to_string(s.temporary_exits)},
        {"last_restart_delay", number(s.last_restart_delay)},
        {"elapsed", number(s.elapsed)},
        {"cpu_time", number(s.cpu_time)},
        {"checkpoint_cpu_time", number(s.checkpoint_cpu_time)},
        {"checkpoints", std::to_string(s.checkpoints)},
        {"fraction_done", number(s.fraction_done)},
        {"bytes_sent", number(s.bytes_sent)},
        {"bytes_received", number(s.bytes_received)},
        {"heartbeats", std::to_string(s.heartbeats)},
        {"control_messages", std::to_string(s.control_messages)},
        {"trickles", std::to_string(s.trickles)},
        {"uploads", std::to_string(s.uploads)},
        {"trickle_downs", std::to_string(s.trickle_downs)},
        {"web_graphics_url", one_line(s.web_graphics_url)},
        {"remote_desktop_addr", one_line(s.remote_desktop_addr)},
        {"api_version", s.api_version},
        {"slot_dir", s.slot_dir},
    };
}

void print_summary(const TASK_SUMMARY& s) {
    for (const auto& kv : summary_pairs(s)) {
        printf("summary %s=%s\n", kv.first.c_str(), kv.second.c_str());
    }
    fflush(stdout);
}

bool write_summary_file(const TASK_SUMMARY& s, const std::string& path, std::string& err) {
    std::string tmp = path + ".tmp";
    {
        // The inner block ends the stream's life before the rename below.
        std::ofstream out(tmp, std::ios::trunc);
        for (const auto& kv : summary_pairs(s)) out << kv.first << "=" << kv.second << "\n";
        // Closing flushes the buffer, so a write that fails only then, as on a full disk, still
        // shows in the check that follows.
        out.close();
        if (!out) {
            err = "cannot write summary file " + tmp;
            return false;
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        err = "cannot write summary file " + path;
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}
