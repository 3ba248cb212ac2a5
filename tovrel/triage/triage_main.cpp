// tovrel_triage: why did the tasks fail? Reads the logs ("stderr.txt") that
// come back with tasks and prints how many ended for each cause, with advice,
// broken down by hypervisor version, host system or day, or one line or
// JSON object per file; and writes the same as an HTML page with charts.
#include "lib/error_numbers.h"
#include "lib/program_version.h"
#include "lib/util.h"
#include "tovrel/triage/triage_html.h"
#include "tovrel/triage/triage_input.h"
#include "tovrel/triage/triage_log.h"
#include "tovrel/triage/triage_report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char USAGE[] =
    "usage: tovrel_triage [--list | --json | --by version|os|day] [--html FILE] [PATH...]\n"
    "Reads task logs (files, directories walked recursively, or standard input\n"
    "for '-' or no PATH; plain or gzip-compressed) and prints the number of tasks\n"
    "per cause, with advice. --list prints the cause of each file instead, --json\n"
    "one JSON object per file (file, cause, status, hypervisor_version, host_os,\n"
    "runs, started, ended, message, evidence). --by prints the table of causes\n"
    "for each hypervisor version, host operating system or day the task ended.\n"
    "--html writes a page with the table and charts of the causes to FILE.\n"
    "--help prints this text, --version the version.\n"
    "The guide (docs/guide.md, section \"Finding out why tasks fail\") explains\n"
    "each cause.\n";

// FORM_LIST and FORM_JSON are printed file by file inside main's reading loop; FORM_TABLE and
// FORM_BY need the counts of all files and come after it. The HTML page is not a form, so it can
// go with each of them.
enum OUTPUT_FORM { FORM_TABLE, FORM_LIST, FORM_JSON, FORM_BY };

// The count of files read, on standard error: in place on a terminal (and
// erased before anything else is written there), a line now and then
// otherwise.
class PROGRESS {
public:
    PROGRESS() : terminal_(isatty(2) != 0), output_on_terminal_(isatty(1) != 0) {}
    void file_read() {
        count_++;
        if (terminal_) {
            double now = dtime();
            // Limits redrawing when files are read quickly. The count has gone up already, so a
            // skipped redraw loses nothing: the next one, or done(), shows the full number.
            if (now - shown_ < 0.1) return;
            shown_ = now;
            show();
        } else if (count_ % 1000 == 0) {
            fprintf(stderr, "tovrel_triage: %s read\n", files().c_str());
        }
    }
    // Before a line on standard output.
    void before_output() {
        if (output_on_terminal_) erase();
    }
    // Before a message on standard error.
    void before_message() { erase(); }
    // Call once, after the last file and before the closing reports, so that they start on a fresh
    // line. With no file read it prints nothing.
    void done() {
        erase();
        if (terminal_ && count_) fprintf(stderr, "\rtovrel_triage: %s read\n", files().c_str());
    }

private:
    std::string files() const { return std::to_string(count_) + (count_ == 1 ? " file" : " files"); }
    // The carriage return goes back to the line's start, so each text overwrites the one before.
    // The count only grows, so no longer text is left sticking out.
    void show() {
        std::string text = "\rtovrel_triage: " + files() + " read";
        // Without the carriage return, which takes no column: "tovrel_triage: 1 file read" gives
        // 26.
        shown_length_ = text.size() - 1;
        fputs(text.c_str(), stderr);
    }
    void erase() {
        if (!shown_length_) return;
        fprintf(stderr, "\r%*s\r", static_cast<int>(shown_length_), "");
        shown_length_ = 0;
        // Forgets the time of the last drawing, so the next file_read() draws again at once
        // instead of waiting out the interval.
        shown_ = 0;
    }

    bool terminal_, output_on_terminal_;
    size_t count_ = 0;
    size_t shown_length_ = 0;
    double shown_ = 0;
};

// Filled by parse_options(). `key` is read only with FORM_BY, and an empty `html` means that no
// page is written.
struct OPTIONS {
    OUTPUT_FORM form = FORM_TABLE;
    TRIAGE_KEY key = KEY_VERSION;
    std::string html;
    std::vector<std::string> paths;
};

// 0 to go on, otherwise the exit status (the text printed).
int parse_options(int argc, char** argv, OPTIONS& o) {
    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // The empty test comes before arg[0] is looked at and makes an empty argument a path. A
        // lone "-" is a path too, and after "--" so is everything else, even a name like "--list".
        if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
            o.paths.push_back(arg);
        } else if (arg == "--list") {
            o.form = FORM_LIST;
        } else if (arg == "--json") {
            o.form = FORM_JSON;
        } else if (arg == "--by" || arg == "--html") {
            if (i + 1 >= argc) {
                fprintf(stderr, "tovrel_triage: %s needs a value\n%s", arg.c_str(), USAGE);
                return 2;
            }
            std::string value = argv[++i];
            if (arg == "--html") {
                o.html = value;
            } else if (triage_key(value, o.key)) {
                o.form = FORM_BY;
            } else {
                fprintf(stderr, "tovrel_triage: --by takes version, os or day, not '%s'\n%s", value.c_str(), USAGE);
                return 2;
            }
        } else if (arg == "--help" || arg == "-h") {
            fputs(USAGE, stdout);
            // Negative, so main() stops here with exit status 0; a plain 0 would go on to read
            // files.
            return -1;
        } else if (arg == "--version") {
            printf("tovrel_triage %d.%d.%d\n", TOVREL_VERSION_MAJOR, TOVREL_VERSION_MINOR, TOVREL_VERSION_BUILD);
            return -1;
        } else if (arg == "--") {
            options_done = true;
        } else {
            fprintf(stderr, "tovrel_triage: unknown option '%s'\n%s", arg.c_str(), USAGE);
            return 2;
        }
    }
    if (o.paths.empty()) o.paths.push_back("-");
    return 0;
}

bool write_file(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first in the test so that the file is closed after a short write too. It also
    // writes out what is still buffered, so an error such as a full disk may show only here.
    return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    OPTIONS o;
    int rc = parse_options(argc, argv, o);
    if (rc) return rc < 0 ? 0 : rc;

    int status = 0;
    std::vector<std::string> files;
    for (const std::string& path : o.paths) {
        std::vector<TRIAGE_FAILURE> failed;
        if (triage_collect(path, files, failed)) status = 1;
        for (const TRIAGE_FAILURE& f : failed) {
            fprintf(stderr, "tovrel_triage: cannot read '%s': %s\n", f.path.c_str(), f.reason.c_str());
        }
    }

    PROGRESS progress;
    TRIAGE_TALLY tally;
    std::vector<TRIAGE_ENTRY> entries;
    // Entries are kept only for the reports that need each task's version, system and day;
    // otherwise the tally is enough and memory does not grow by an entry per task.
    bool keep_entries = o.form == FORM_BY || !o.html.empty();
    std::string text;
    for (const std::string& file : files) {
        // strerror(errno) below must not name an error left over from an earlier file.
        errno = 0;
        bool trailing = false;
        int rc = triage_read(file, text, &trailing);
        if (trailing) {
            progress.before_message();
            fprintf(stderr, "tovrel_triage: '%s' holds other data after its compressed data: only the compressed part "
                    "is read\n", file.c_str());
        }
        // This case and the next only warn: what was read is still classified and counted, and the
        // exit status stays as it is. Other errors leave the file out of all counts and make the
        // exit status 1.
        if (rc == ERR_BUFFER_OVERFLOW) {
            progress.before_message();
            fprintf(stderr, "tovrel_triage: '%s' is longer than 256 MB: only its start is read\n", file.c_str());
        } else if (rc == ERR_BAD_FORMAT) {
            progress.before_message();
            fprintf(stderr, "tovrel_triage: '%s' holds damaged or cut compressed data: only the part before is read\n",
                    file.c_str());
        } else if (rc) {
            progress.before_message();
            fprintf(stderr, "tovrel_triage: cannot read '%s': %s\n", file.c_str(), strerror(errno));
            status = 1;
            continue;
        }
        TRIAGE_RESULT result = triage_log(text);
        progress.file_read();
        tally.add(result);
        if (keep_entries && result.task_log) entries.push_back(triage_entry(result));
        if (o.form == FORM_LIST || o.form == FORM_JSON) {
            progress.before_output();
            fputs((o.form == FORM_LIST ? triage_list_line(file, result) : triage_json_line(file, result)).c_str(),
                  stdout);
        }
    }
    progress.done();
    if (o.form == FORM_TABLE) fputs(triage_table(tally).c_str(), stdout);
    if (o.form == FORM_BY) fputs(triage_breakdown(entries, tally, o.key).c_str(), stdout);
    if (!o.html.empty() && !write_file(o.html, triage_html(entries, tally))) {
        fprintf(stderr, "tovrel_triage: cannot write '%s': %s\n", o.html.c_str(), strerror(errno));
        status = 1;
    }
    // Output may still sit in the buffer; flushing it here lets a failed write, such as on a full
    // disk, turn into exit status 1.
    if (fflush(stdout) != 0) return 1;
    return status;
}
