// tovrel_triage: why did the tasks fail? Reads the logs ("stderr.txt") that
// come back with tasks and prints how many ended for each cause, with advice,
// or one line or JSON object per file.
#include "lib/error_numbers.h"
#include "lib/program_version.h"
#include "lib/util.h"
#include "tovrel/triage_input.h"
#include "tovrel/triage_log.h"
#include "tovrel/triage_report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char USAGE[] =
    "usage: tovrel_triage [--list | --json] [PATH...]\n"
    "Reads task logs (files, directories walked recursively, or standard input\n"
    "for '-' or no PATH; plain or gzip-compressed) and prints the number of tasks\n"
    "per cause, with advice. --list prints the cause of each file instead, --json\n"
    "one JSON object per file (file, cause, status, hypervisor_version, host_os,\n"
    "runs, evidence). --help prints this text, --version the version.\n"
    "The guide (docs/guide.md, section \"Finding out why tasks fail\") explains\n"
    "each cause.\n";

enum OUTPUT_FORM { FORM_TABLE, FORM_LIST, FORM_JSON };

// The count of files read, on standard error: in place on a terminal, a line
// now and then otherwise.
class PROGRESS {
public:
    // Descriptor 2 is standard error, so the results on standard output can be redirected without
    // changing how progress is shown.
    PROGRESS() : terminal_(isatty(2) != 0) {}
    void file_read() {
        count_++;
        if (terminal_) {
            double now = dtime();
            // Limits the redrawing, which would otherwise slow down a walk over many small files.
            // `shown_` starts at 0, so the first file is shown at once.
            if (now - shown_ < 0.1) return;
            shown_ = now;
            fprintf(stderr, "\rtovrel_triage: %zu files read", count_);
        } else if (count_ % 1000 == 0) {
            fprintf(stderr, "tovrel_triage: %zu files read\n", count_);
        }
    }
    void done() {
        // Repeats the count, as the last redraws may have been skipped, and ends the line that
        // "\r" kept rewriting.
        if (terminal_ && count_) fprintf(stderr, "\rtovrel_triage: %zu files read\n", count_);
    }

private:
    bool terminal_;
    size_t count_ = 0;
    double shown_ = 0;
};

}  // namespace

// Options are read first, then all paths are expanded, then each file is read, judged and counted.
// The exit code is 0, 1 when an input could not be read or the output not be written, and 2 for an
// unknown option.
int main(int argc, char** argv) {
    OUTPUT_FORM form = FORM_TABLE;
    std::vector<std::string> paths;
    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (!options_done && arg == "--list") {
            form = FORM_LIST;
        } else if (!options_done && arg == "--json") {
            form = FORM_JSON;
        } else if (!options_done && (arg == "--help" || arg == "-h")) {
            fputs(USAGE, stdout);
            return 0;
        } else if (!options_done && arg == "--version") {
            printf("tovrel_triage %d.%d.%d\n", TOVREL_VERSION_MAJOR, TOVREL_VERSION_MINOR, TOVREL_VERSION_BUILD);
            return 0;
        } else if (!options_done && arg == "--") {
            // Everything after "--" is a path, which allows file names that begin with a dash.
            options_done = true;
        } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
            fprintf(stderr, "tovrel_triage: unknown option '%s'\n%s", arg.c_str(), USAGE);
            return 2;
        } else {
            // A lone "-" also lands here, because the option test above asks for more than one
            // character; it stands for standard input.
            paths.push_back(arg);
        }
    }
    if (paths.empty()) paths.push_back("-");

    int status = 0;
    std::vector<std::string> files;
    for (const std::string& path : paths) {
        std::string failed;
        // A path that fails does not stop the run: what was found is still reported, and only the
        // exit code tells of the gap.
        if (triage_collect(path, files, failed)) {
            fprintf(stderr, "tovrel_triage: cannot read '%s'\n", failed.c_str());
            status = 1;
        }
    }

    PROGRESS progress;
    TRIAGE_TALLY tally;
    std::string text;
    for (const std::string& file : files) {
        int rc = triage_read(file, text);
        // The text then holds the first 256 MB, so the file is judged and counted like the others
        // and the exit code stays as it was.
        if (rc == ERR_BUFFER_OVERFLOW) {
            fprintf(stderr, "tovrel_triage: '%s' is longer than 256 MB: only its start is read\n", file.c_str());
        } else if (rc) {
            // errno is still the one triage_read() left; a call placed in between could change it.
            fprintf(stderr, "tovrel_triage: cannot read '%s': %s\n", file.c_str(), strerror(errno));
            status = 1;
            // An unreadable file is left out of the count and the table, since there is no text to
            // judge.
            continue;
        }
        TRIAGE_RESULT result = triage_log(text);
        progress.file_read();
        tally.add(result.cause);
        if (form == FORM_LIST) fputs(triage_list_line(file, result).c_str(), stdout);
        if (form == FORM_JSON) fputs(triage_json_line(file, result).c_str(), stdout);
    }
    progress.done();
    if (form == FORM_TABLE) fputs(triage_table(tally).c_str(), stdout);
    // Output may still sit in the buffer, and a full disk shows only when it is written out, so
    // the exit code waits for the flush.
    if (fflush(stdout) != 0) return 1;
    return status;
}
