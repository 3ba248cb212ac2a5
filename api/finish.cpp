/*
 * Ends the task for good or for a while. The finish calls share finish, which announces the end,
 * waits for the last messages, stops the timer thread and may write the marker file; a temporary
 * exit writes its file first. Both ways end in zelka_exit, which does not return.
 */
#include "api/finish.h"

#include <cstdio>
#include <unistd.h>

#include "api/runtime_state.h"
#include "api/runtime_texts.h"
#include "api/trickle.h"
#include "lib/diagnostics.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/procinfo.h"
#include "lib/util.h"

using namespace zelka_runtime;

#define FINISH_FILE "zelka_finish_called"
#define TEMPORARY_EXIT_FILE "zelka_temporary_exit"

void zelka_wait_for_trickle_ups() {
    // At most 50 waits of 0.2 seconds, so about 10 seconds.
    for (int i = 0; i < 50 && trickle_ups_waiting(); i++) zelka_sleep(0.2);
    if (trickle_ups_waiting()) zelka_msg(RUNTIME_TRICKLES_DROPPED);
}

namespace {

[[noreturn]] void finish(int status, int exit_status, const char* msg, bool is_notice, bool write_file = true) {
    fraction_done = 1;
    zelka_msg(RUNTIME_FINISH_CALLED, status);
    finishing = true;
    // Time for the timer thread's last report, when it sends reports, and
    // for trickle-up messages still waiting for the client to take them.
    zelka_sleep(2);
    zelka_wait_for_trickle_ups();
    // Set after the waiting above, which still needs the timer thread.
    zelka_disable_timer_thread = true;
    if (options.is_main_program && write_file) zelka_write_finish_file(status, msg, is_notice);
    zelka_exit(exit_status);
}

}  // namespace

int zelka_write_finish_file(int status, const char* msg, bool is_notice) {
    FILE* f = zelka_fopen(FINISH_FILE, "w");
    if (!f) return ERR_FOPEN;
    fprintf(f, "%d\n", status);
    if (msg) fprintf(f, "%s\n%s\n", zelka_one_line(msg).c_str(), is_notice ? "notice" : "");
    // Asked before fclose, since the stream is gone afterwards. fclose writes the remaining
    // buffer, so its result counts too.
    bool written = !ferror(f);
    if (fclose(f) != 0 || !written) {
        // An empty or cut file (a full disk) would tell the client another
        // status or none: better no file.
        zelka_delete_file(FINISH_FILE);
        return ERR_FWRITE;
    }
    return 0;
}

void zelka_finish_written(int status, int exit_status) {
    // Skips the marker file, which the caller has already written.
    finish(status, exit_status, nullptr, false, false);
}

void zelka_finish(int status) {
    finish(status, status, nullptr, false);
}

void zelka_finish_message(int status, const char* msg, bool is_notice) {
    finish(status, status, msg, is_notice);
}

void zelka_finish_exit(int status, int exit_status) {
    finish(status, exit_status, nullptr, false);
}

int zelka_temporary_exit(int delay, const char* reason, bool is_notice) {
    int retval = zelka_write_temporary_exit(delay, reason, is_notice);
    // On a failed write the process keeps running and the caller gets the error.
    if (retval) return retval;
    zelka_wait_for_trickle_ups();
    zelka_exit(0);
}

int zelka_write_temporary_exit(int delay, const char* reason, bool is_notice) {
    FILE* f = zelka_fopen(TEMPORARY_EXIT_FILE, "w");
    if (!f) return ERR_FOPEN;
    fprintf(f, "%d\n", delay);
    if (reason) {
        fprintf(f, "%s\n", zelka_one_line(reason).c_str());
        if (is_notice) fprintf(f, "notice\n");
    }
    bool written = !ferror(f);
    if (fclose(f) != 0 || !written) {
        // An empty or cut file (a full disk) would tell the client no delay:
        // better none, and the caller tries again.
        zelka_delete_file(TEMPORARY_EXIT_FILE);
        return ERR_FWRITE;
    }
    return 0;
}

std::string zelka_one_line(const char* text) {
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size(); i++) {
        // Dropping the carriage return of a pair leaves one line break to become one space:
        // "a\r\nb\n" gives "a b".
        if (line[i] == '\r' && i + 1 < line.size() && line[i + 1] == '\n') continue;
        out += line[i] == '\n' || line[i] == '\r' ? ' ' : line[i];
    }
    return out;
}

void zelka_exit(int status) {
    // Only a main program that holds the lock releases it; a failure is reported but does not stop
    // the exit.
    if (options.is_main_program && file_lock.held) {
        int retval = file_lock.unlock(LOCK_FILE_NAME);
        if (retval) {
            zelka_msg("Can't unlock lockfile (%d)\n", retval);
            perror("file unlock failed");
        }
    }
    if (options.control_descendants) kill_descendants(0);
    zelka_finish_diag();
    // _exit neither flushes stdio buffers nor runs atexit handlers or static destructors, so
    // buffered output must be written here.
    fflush(nullptr);
    _exit(status);
}
