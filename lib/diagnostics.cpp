/*
 * Keeps one process-wide record of flags, log names, log sizes and client settings, and points the
 * standard streams at the logs it names. diagnostics_init fills the record in a fixed order:
 * names, archives, reopened streams, signal handlers, then init data. Trace lines add their length
 * to the recorded sizes, and diagnostics_cycle_logs later compares these sizes with the maxima.
 * The signal path stays apart from that record: zelka_catch_signal reads only the exit code and
 * the process to end, which are held in types a handler may read.
 */
#include "lib/crash_texts.h"
#include "lib/diagnostics.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "lib/crash_report.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/parse_text.h"

namespace {

constexpr int NAME_SIZE = 1024;
constexpr int SHORT_SIZE = 256;

// The sizes are running figures, not fresh measurements: the length of an appended log when it was
// opened, plus what trace_to has written since. Text printed to the streams by other means is not
// counted.
struct DIAG_STATE {
    bool initialized = false;
    int flags = 0;
    char stdout_log[NAME_SIZE] = "";
    char stdout_archive[NAME_SIZE] = "";
    char stderr_log[NAME_SIZE] = "";
    char stderr_archive[NAME_SIZE] = "";
    char zelka_dir[NAME_SIZE] = "";
    char install_dir[NAME_SIZE] = "";
    bool proxy_enabled = false;
    char proxy[SHORT_SIZE] = "";
    char symstore[SHORT_SIZE] = "";
    double stdout_size = 0;
    double stderr_size = 0;
    // 2097152 is 2 * 1024 * 1024 bytes, the limit for each log until
    // diagnostics_set_max_file_sizes changes it.
    double stdout_max = 2097152;
    double stderr_max = 2097152;
    bool aborted_via_gui = false;
};

DIAG_STATE diag;
// Read by the signal handler, so a plain word of its own.
volatile sig_atomic_t signal_exit_code = EXIT_SIGNAL;
// The process a fatal signal ends, and when it started.
std::atomic<int> process_to_end{0};
// Tells the named process from a later one with the same id; 0 means that no stamp was obtained,
// and then nothing is killed.
std::atomic<unsigned long long> process_to_end_stamp{0};

// Ends the process named to be ended, if it is still the one named.
void end_named_process() {
    int pid = process_to_end.load();
    // kill with 0 or a negative id would signal a whole process group, so such values must not get
    // past here.
    if (pid <= 0) return;
    unsigned long long stamp = crash_report_process_stamp(pid);
    if (stamp != 0 && stamp == process_to_end_stamp.load()) kill(pid, SIGKILL);
}

// Leaves the maximum sizes and the aborted-via-GUI mark alone, so values set before
// diagnostics_init survive it.
void reset_settings() {
    diag.stdout_log[0] = diag.stdout_archive[0] = 0;
    diag.stderr_log[0] = diag.stderr_archive[0] = 0;
    diag.zelka_dir[0] = diag.install_dir[0] = 0;
    diag.proxy_enabled = false;
    diag.proxy[0] = diag.symstore[0] = 0;
    diag.stdout_size = diag.stderr_size = 0;
}

// The directory for the logs with ZELKA_DIAG_PER_USER_DIR, created when it is
// not a directory yet; empty when there is no home directory.
void per_user_dir(char* dir, int size) {
#ifdef __APPLE__
    const char* below_home = "/Library/Application Support/ZELKA";
#else
    const char* below_home = "/.local/share/ZELKA";
#endif
    const char* home = getenv("HOME");
    dir[0] = 0;
    // With dir left empty, make_name adds no directory and the logs land in the current directory.
    if (!home || !*home) return;
    snprintf(dir, size, "%s%s", home, below_home);
    // The result is not checked here: if the directory cannot be made, reopening a stream on a log
    // in it fails and diagnostics_init returns ERR_FOPEN.
    if (!is_dir(dir)) zelka_mkdir(dir);
}

// Copies `text` into `dst`, cut to size - 1 characters.
void copy_cut(char* dst, int size, const std::string& text) {
    // size must be at least 1, as one byte is kept for the terminating zero. With size 256, a text
    // of 300 characters is cut to 255.
    size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
    memcpy(dst, text.data(), n);
    dst[n] = 0;
}

// dst = dir (when not empty) + "/" + prefix + ext, cut to NAME_SIZE - 1.
void make_name(char* dst, const char* dir, const char* prefix, const char* ext) {
    // With dir "/a", prefix "stderr" and ext ".txt" the name is "/a/stderr.txt"; with an empty dir
    // it is "stderr.txt", relative to the current directory.
    std::string name = *dir ? std::string(dir) + "/" : std::string();
    name += prefix;
    name += ext;
    copy_cut(dst, NAME_SIZE, name);
}

void build_names(const char* stdout_prefix, const char* stderr_prefix) {
    char dir[NAME_SIZE] = "";
    if (diag.flags & ZELKA_DIAG_PER_USER_DIR) per_user_dir(dir, sizeof(dir));
    make_name(diag.stdout_log, dir, stdout_prefix, ".txt");
    make_name(diag.stdout_archive, dir, stdout_prefix, ".old");
    make_name(diag.stderr_log, dir, stderr_prefix, ".txt");
    make_name(diag.stderr_archive, dir, stderr_prefix, ".old");
}

// Copies a log to its archive; a missing log is no error.
void archive(const char* log, const char* archive_name) {
    if (zelka_file_exists(log)) zelka_copy(log, archive_name);
}

// A log that cannot be examined, such as one not created yet, counts as empty.
double current_size(const char* path) {
    double size = 0;
    if (file_size(path, size) != 0) size = 0;
    return size;
}

// freopen closes the old stream even when it then fails, so after ERR_FOPEN the stream must not be
// used as if it still had its former target.
int reopen(FILE* stream, const char* path, const char* mode, bool unbuffered) {
    if (!freopen(path, mode, stream)) return ERR_FOPEN;
    // setvbuf has to come before any other operation on the newly opened stream. Unbuffered text
    // is in the log at once and is not lost when the process ends through _exit.
    if (unbuffered) setvbuf(stream, nullptr, _IONBF, 0);
    return 0;
}

int redirect_streams() {
    int f = diag.flags;
    int retval = 0;
    if (f & ZELKA_DIAG_REDIRECT_STDERR) {
        // Measured so that what earlier runs left in the log counts towards its maximum. The
        // rewritten logs start from the 0 set by reset_settings.
        diag.stderr_size = current_size(diag.stderr_log);
        retval = reopen(stderr, diag.stderr_log, "a", true);
    } else if (f & ZELKA_DIAG_REDIRECT_STDERR_NEW) {
        retval = reopen(stderr, diag.stderr_log, "w", true);
    }
    // A failure on stderr returns before stdout is touched.
    if (retval) return retval;
    if (f & ZELKA_DIAG_REDIRECT_STDOUT) {
        diag.stdout_size = current_size(diag.stdout_log);
        retval = reopen(stdout, diag.stdout_log, "a", false);
    } else if (f & ZELKA_DIAG_REDIRECT_STDOUT_NEW) {
        retval = reopen(stdout, diag.stdout_log, "w", false);
    }
    return retval;
}

// The client directory, symbol store and proxy from the init data, read by
// text search because the full reader needs diagnostics already running.
void read_init_data_settings() {
    FILE* f = zelka_fopen("init_data.xml", "r");
    if (!f) return;
    char line[SHORT_SIZE];
    char host[SHORT_SIZE] = "";
    int port = 0;
    while (fgets(line, sizeof(line), f)) {
        if (strstr(line, "</app_init_data>")) break;
        parse_str(line, "<zelka_dir>", diag.zelka_dir, NAME_SIZE);
        parse_str(line, "<symstore>", diag.symstore, SHORT_SIZE);
        if (strstr(line, "<use_http_proxy/>")) diag.proxy_enabled = true;
        parse_str(line, "<http_server_name>", host, sizeof(host));
        const char* port_tag = strstr(line, "<http_server_port>");
        if (port_tag) {
            const char* start = port_tag + strlen("<http_server_port>");
            char* end;
            // strtol reports overflow only through errno, which it never clears itself. Base 0
            // also accepts prefixed numbers: "8080" and "0x1F90" both give 8080. Text without
            // digits leaves end at start, and the port keeps its earlier value.
            errno = 0;
            long value = strtol(start, &end, 0);
            if (errno == 0 && end != start) port = static_cast<int>(value);
        }
    }
    fclose(f);
    // Joined only after the loop, because the tags may come in any order. Host "cache" and port
    // 3128 give "cache:3128".
    if (diag.proxy_enabled) copy_cut(diag.proxy, SHORT_SIZE, std::string(host) + ":" + std::to_string(port));
}

void trace_to(FILE* stream, double& size, const char* stamp, const char* msg) {
    // fprintf returns a negative number on failure, which must not shrink the recorded size.
    int n = fprintf(stream, "[%s] TRACE: %s\n", stamp, msg);
    if (n > 0) size += n;
}

}  // namespace

int diagnostics_init(int flags, const char* stdout_prefix, const char* stderr_prefix) {
    if (diag.initialized) return ERR_INVALID_PARAM;
    // Set before the flags are checked, so after a failed call zelka_finish_diag is needed before
    // another attempt can get past the test above.
    diag.initialized = true;
    diag.flags = flags;
    reset_settings();
    if ((flags & ZELKA_DIAG_REDIRECT_STDERR) && (flags & ZELKA_DIAG_REDIRECT_STDERR_NEW)) {
        return ERR_INVALID_PARAM;
    }
    if ((flags & ZELKA_DIAG_REDIRECT_STDOUT) && (flags & ZELKA_DIAG_REDIRECT_STDOUT_NEW)) {
        return ERR_INVALID_PARAM;
    }
    build_names(stdout_prefix, stderr_prefix);
    // Archiving has to precede redirect_streams, whose "w" mode would empty the old log before it
    // was copied.
    if (flags & ZELKA_DIAG_ARCHIVE_STDERR) archive(diag.stderr_log, diag.stderr_archive);
    if (flags & ZELKA_DIAG_ARCHIVE_STDOUT) archive(diag.stdout_log, diag.stdout_archive);
    int retval = redirect_streams();
    if (retval) return retval;
    // Comes after the redirection, so that a crash from here on is reported to the stderr log if
    // one was selected.
    diagnostics_thread_init();
    if (flags & ZELKA_DIAG_READ_INIT_DATA) read_init_data_settings();
    return 0;
}

int zelka_init_diagnostics(int flags) {
    return diagnostics_init(flags | ZELKA_DIAG_READ_INIT_DATA, "stdout", "stderr");
}

int zelka_init_graphics_diagnostics(int flags) {
    return diagnostics_init(flags | ZELKA_DIAG_READ_INIT_DATA, "stdoutgfx", "stderrgfx");
}

// Clears only the mark that blocks another diagnostics_init. Redirected streams, signal handlers
// and stored settings stay in force.
int zelka_finish_diag() {
    diag.initialized = false;
    return 0;
}

int diagnostics_finish() {
    return zelka_finish_diag();
}

// Signal handlers belong to the whole process, so a call from one thread covers all of them.
int diagnostics_thread_init() {
    zelka_install_signal_handlers();
    return 0;
}

int zelka_install_signal_handlers() {
    // SIGHUP and SIGINT have texts in zelka_catch_signal but are not installed here; a caller that
    // wants them handled sets them itself.
    for (int sig : {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE}) {
        zelka_set_signal_handler(sig, zelka_catch_signal);
    }
    // The first backtrace loads the unwinder, which allocates: do it now,
    // not inside a crashing handler.
    crash_report_prepare();
    return 0;
}

void zelka_set_signal_handler(int sig, void (*handler)(int)) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0) return;
    // An ignored signal may have been set so by the parent, since that state survives exec; it is
    // respected here.
    if (old.sa_handler == SIG_IGN) return;
    old.sa_handler = handler;
    // The handler takes only the signal number. With SA_SIGINFO left set, the system would treat
    // it as the three-argument kind.
    old.sa_flags &= ~SA_SIGINFO;
    sigaction(sig, &old, nullptr);
}

int zelka_set_signal_handler_force(int sig, void (*handler)(int)) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0) return -1;
    old.sa_handler = handler;
    old.sa_flags &= ~SA_SIGINFO;
    return sigaction(sig, &old, nullptr);
}

// The parent sees only the low 8 bits of an exit status: 193 arrives whole, 257 would arrive as 1.
void set_signal_exit_code(int code) {
    signal_exit_code = code;
}

void diagnostics_set_process_to_end(int pid) {
    // The order matters because a signal may arrive between these lines. The id is cleared first
    // and published last, once its stamp is stored, so the handler never pairs a new id with an
    // old stamp. If no stamp can be had, the id stays 0.
    process_to_end = 0;
    process_to_end_stamp = pid > 0 ? crash_report_process_stamp(pid) : 0;
    if (process_to_end_stamp.load() != 0) process_to_end = pid;
}

void zelka_catch_signal(int sig) {
    const char* text = nullptr;
    // Signals are fatal unless a case says otherwise, so an unknown one also ends the process.
    bool fatal = true;
    switch (sig) {
    case SIGHUP: text = SIGNAL_TEXT_SIGHUP; fatal = false; break;
    case SIGINT: text = SIGNAL_TEXT_SIGINT; break;
    case SIGILL: text = SIGNAL_TEXT_SIGILL; break;
    case SIGABRT: text = SIGNAL_TEXT_SIGABRT; break;
    case SIGBUS: text = SIGNAL_TEXT_SIGBUS; break;
    case SIGSEGV: text = SIGNAL_TEXT_SIGSEGV; break;
    case SIGSYS: text = SIGNAL_TEXT_SIGSYS; break;
    case SIGPIPE: text = SIGNAL_TEXT_SIGPIPE; fatal = false; break;
    default: break;
    }
    if (text) {
        crash_report_write(text);
    } else {
        crash_report_write(SIGNAL_TEXT_UNKNOWN);
        crash_report_write_int(sig);
        crash_report_write("\n");
    }
    // After SIGPIPE the interrupted write fails with EPIPE, and the program carries on from there.
    if (!fatal) return;
    // Done before the backtrace, so that trouble while gathering it cannot leave the named process
    // running.
    end_named_process();
    PrintBacktrace();
    crash_report_write(CRASH_EXITING);
    // exit would run handlers and flush stdio buffers, whose locks the interrupted thread may
    // hold. The price is that stdout text still buffered is lost.
    _exit(signal_exit_code);
}

int diagnostics_cycle_logs() {
    // Only logs opened for appending are cycled. The size must exceed the maximum: at 2097152
    // bytes the log stays, at 2097153 it is cycled.
    if (diag.flags & ZELKA_DIAG_REDIRECT_STDERR && diag.stderr_size > diag.stderr_max) {
        if (!stderr) return ERR_FOPEN;
        fflush(stderr);
        zelka_copy(diag.stderr_log, diag.stderr_archive);
        diag.stderr_size = 0;
        if (reopen(stderr, diag.stderr_log, "w", true)) return ERR_FOPEN;
    }
    if (diag.flags & ZELKA_DIAG_REDIRECT_STDOUT && diag.stdout_size > diag.stdout_max) {
        if (!stdout) return ERR_FOPEN;
        // stdout is buffered, so the pending text must reach the log before the copy; otherwise it
        // would be missing from the archive.
        fflush(stdout);
        zelka_copy(diag.stdout_log, diag.stdout_archive);
        diag.stdout_size = 0;
        if (reopen(stdout, diag.stdout_log, "w", false)) return ERR_FOPEN;
    }
    return 0;
}

void diagnostics_set_max_file_sizes(int stdout_max, int stderr_max) {
    if (stdout_max) diag.stdout_max = stdout_max;
    if (stderr_max) diag.stderr_max = stderr_max;
}

void zelka_trace(const char* format, ...) {
    // Leaves before any formatting when no trace flag is set. ZELKA_DIAG_DEFAULTS, 0x227, contains
    // 0x200 and so traces to stderr.
    if (!(diag.flags & (ZELKA_DIAG_TRACE_STDERR | ZELKA_DIAG_TRACE_STDOUT))) return;
    char stamp[64] = "";
    time_t now = time(nullptr);
    struct tm tm;
    char classic[32];
    if (localtime_r(&now, &tm) && asctime_r(&tm, classic)) {
        // asctime_r ends its text with a line end, which would split the trace line. If the time
        // cannot be converted, the stamp stays empty and the line starts with "[]".
        classic[strcspn(classic, "\n")] = 0;
        snprintf(stamp, sizeof(stamp), "%s", classic);
    }
    char msg[4096];
    va_list args;
    va_start(args, format);
    // Formatted once into msg, because args cannot be walked a second time for the other stream.
    // Messages are cut to 4095 characters.
    vsnprintf(msg, sizeof(msg), format, args);
    va_end(args);
    if (diag.flags & ZELKA_DIAG_TRACE_STDERR) trace_to(stderr, diag.stderr_size, stamp, msg);
    if (diag.flags & ZELKA_DIAG_TRACE_STDOUT) trace_to(stdout, diag.stdout_size, stamp, msg);
}

void zelka_info(const char*, ...) {}

bool diagnostics_is_initialized() { return diag.initialized; }
// Returns the matching bits, not 1: with flags 0x227, asking for 0x20 gives 32. Test the result
// against zero.
int diagnostics_is_flag_set(int flag) { return diag.flags & flag; }
// This and the other text queries return pointers into the shared record: the caller must not free
// them, and the next diagnostics_init empties the text behind them.
const char* diagnostics_get_zelka_dir() { return diag.zelka_dir; }
const char* diagnostics_get_zelka_install_dir() { return diag.install_dir; }
const char* diagnostics_get_symstore() { return diag.symstore; }
bool diagnostics_is_proxy_enabled() { return diag.proxy_enabled; }
const char* diagnostics_get_proxy() { return diag.proxy; }
bool diagnostics_is_aborted_via_gui() { return diag.aborted_via_gui; }
void diagnostics_set_aborted_via_gui() { diag.aborted_via_gui = true; }
int diagnostics_trace_to_debugger() { return 0; }

int diagnostics_set_symstore(const char* symstore) {
    // The first value wins, so a symbol store already read from the init data is kept.
    if (!diag.symstore[0]) snprintf(diag.symstore, SHORT_SIZE, "%s", symstore);
    return 0;
}
