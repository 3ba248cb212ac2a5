#include "sim/client/task_end.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <unistd.h>

#include "sim/client/text_values.h"

namespace {

// Reads up to three lines; false when the file does not exist.
bool read_three_lines(const std::string& path, std::string lines[3], int& count) {
    std::ifstream in(path);
    if (!in) return false;
    count = 0;
    while (count < 3 && std::getline(in, lines[count])) ++count;
    return true;
}

}  // namespace

void read_finish_file(const std::string& slot_dir, FINISH_FILE& out) {
    out = FINISH_FILE();
    std::string lines[3];
    int count = 0;
    if (!read_three_lines(slot_dir + "/zelka_finish_called", lines, count)) return;
    out.present = true;
    out.readable = count >= 1 && text_to_int(lines[0], out.status);
    if (count >= 2) out.message = lines[1];
    out.is_notice = count >= 3 && lines[2] == "notice";
}

void read_temporary_exit_file(const std::string& slot_dir, TEMPORARY_EXIT_FILE& out) {
    out = TEMPORARY_EXIT_FILE();
    std::string lines[3];
    int count = 0;
    if (!read_three_lines(slot_dir + "/zelka_temporary_exit", lines, count)) return;
    out.present = true;
    out.readable = count >= 1 && text_to_double(lines[0], out.delay);
    if (count >= 2) out.reason = lines[1];
    out.is_notice = count >= 3 && lines[2] == "notice";
}

bool remove_task_end_files(const std::string& slot_dir, std::string& err) {
    for (const char* name : {"zelka_finish_called", "zelka_temporary_exit"}) {
        std::string path = slot_dir + "/" + name;
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            err = "cannot remove " + path;
            return false;
        }
    }
    return true;
}

const char* outcome_name(OUTCOME outcome) {
    switch (outcome) {
    case OUTCOME::FINISHED: return "finished";
    case OUTCOME::FAILED: return "failed";
    case OUTCOME::START_FAILED: return "start_failed";
    case OUTCOME::ABORTED: return "aborted";
    case OUTCOME::RESTART_LIMIT: return "restart_limit";
    case OUTCOME::TIMEOUT: return "timeout";
    case OUTCOME::NO_FINISH: return "no_finish";
    case OUTCOME::CLIENT_EXIT: return "client_exit";
    case OUTCOME::INTERRUPTED: return "interrupted";
    }
    return "?";
}

int outcome_exit_status(OUTCOME outcome) {
    switch (outcome) {
    case OUTCOME::FINISHED: return 0;
    case OUTCOME::FAILED: return 1;
    case OUTCOME::START_FAILED: return 3;
    case OUTCOME::ABORTED: return 4;
    case OUTCOME::RESTART_LIMIT: return 5;
    case OUTCOME::TIMEOUT: return 6;
    case OUTCOME::NO_FINISH: return 7;
    case OUTCOME::CLIENT_EXIT: return 8;
    case OUTCOME::INTERRUPTED: return 9;
    }
    return 1;
}
