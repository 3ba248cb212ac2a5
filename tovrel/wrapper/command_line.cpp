#include "tovrel/wrapper/command_line.h"

#include "lib/version.h"
#include "tovrel/wrapper/startup.h"
#include "tovrel/wrapper/vboxlogging.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Moves `i` to the option's value; false (and a log line) when there is none.
bool take_value(int argc, char** argv, int& i) {
    if (i + 1 >= argc) {
        vboxlog_msg("Ignoring option '%s': it needs a value.", argv[i]);
        return false;
    }
    i++;
    return true;
}

// The option's value as a number, or 0 (with a log line) when it is none:
// "nan" or "inf" would reach the VM's settings as an undefined count.
double finite_value(const char* option, const char* value) {
    double v = atof(value);
    if (std::isfinite(v)) return v;
    vboxlog_msg("Ignoring option '%s': '%s' is not a number.", option, value);
    return 0;
}

// Whether `text` is written as a decimal number: digits with at most one
// point, and an optional exponent. strtod alone would also read hexadecimal ("0x10"
// as 16), leading blanks and the words "inf" and "nan".
bool decimal_number(const char* text) {
    const char* p = text;
    auto skip_digits = [&p] {
        const char* from = p;
        while (isdigit(static_cast<unsigned char>(*p))) ++p;
        return p != from;
    };
    bool whole = skip_digits();
    bool fraction = *p == '.' && (++p, skip_digits());
    if (!whole && !fraction) return false;
    if (*p == 'e' || *p == 'E') {
        ++p;
        if (*p == '+' || *p == '-') ++p;
        if (!skip_digits()) return false;
    }
    return *p == '\0';
}

// A whole finite decimal number of 0 or more; false for anything else.
bool read_seconds(const char* text, double& seconds) {
    if (!decimal_number(text)) return false;
    char* end = nullptr;
    // A number too large reads as infinite and is refused; one too small to
    // hold reads as 0 (or nearly), which is what it means.
    double value = strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(value) || value < 0) return false;
    seconds = value;
    return true;
}

}  // namespace

void parse_command_line_options(int argc, char** argv, TOVREL_OPTIONS& opts) {
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--trickle") && take_value(argc, argv, i)) {
            opts.trickle_period = atof(argv[i]);
        }
        if (!strcmp(argv[i], "--nthreads") && take_value(argc, argv, i)) {
            opts.nthreads = finite_value("--nthreads", argv[i]);
        }
        if (!strcmp(argv[i], "--memory_size_mb") && take_value(argc, argv, i)) {
            opts.memory_size_mb = finite_value("--memory_size_mb", argv[i]);
        }
        if (!strcmp(argv[i], "--vmimage") && take_value(argc, argv, i)) {
            opts.vmimage = atoi(argv[i]);
        }
        if (!strcmp(argv[i], "--register_only")) {
            opts.register_only = true;
        }
        if (!strcmp(argv[i], "--poll_period") && take_value(argc, argv, i) &&
            !read_seconds(argv[i], opts.poll_period)) {
            opts.refused = std::string("--poll_period needs a number of seconds, 0 or more, not '") + argv[i] + "'";
        }
    }
}

INFO_REQUEST info_request(int argc, char** argv) {
    if (argc < 2) return INFO_REQUEST::NONE;
    if (!strcmp(argv[1], "--help")) return INFO_REQUEST::HELP;
    if (!strcmp(argv[1], "--version")) return INFO_REQUEST::VERSION;
    if (!strcmp(argv[1], "--check")) return INFO_REQUEST::CHECK;
    for (int i = 2; i < argc; i++) {
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "--version") || !strcmp(argv[i], "--check")) {
            return INFO_REQUEST::MISPLACED;
        }
    }
    return INFO_REQUEST::NONE;
}

std::string version_text() {
    char text[80];
    snprintf(text, sizeof(text), "tovrel %d.%d.%d\nAPI version %s\n", TOVREL_MAJOR, TOVREL_MINOR,
             TOVREL_RELEASE, ZELKA_VERSION_STRING);
    return text;
}

const char* help_text() {
    return "usage: tovrel [OPTIONS]\n"
           "Runs one task of a VM application. The client starts tovrel in the task's\n"
           "slot directory, with the options of the application version's command line.\n"
           "\n"
           "  --trickle SECONDS      send a trickle-up with the elapsed time every SECONDS\n"
           "  --nthreads N           give the VM N CPUs (rounded up)\n"
           "  --memory_size_mb MB    give the VM MB megabytes of memory instead of the job's\n"
           "  --vmimage N            use the disk image vm_image_N.vdi\n"
           "  --register_only        register (or create) the VM and stop (for testing an image)\n"
           "  --poll_period SECONDS  ask the hypervisor for the VM's state at least every\n"
           "                         SECONDS when nothing suggests a change (default 60)\n"
           "  --check [--job FILE] [--json]\n"
           "                         tell whether this host can run VM tasks, and why not\n"
           "                         (exit status 0: it can, 1: it cannot, 2: bad option)\n"
           "  --help                 print this text and exit\n"
           "  --version              print the version and exit\n"
           "\n"
           "Unknown arguments are ignored. The guide for project teams (docs/guide.md,\n"
           "in the source tree and in the release archive) describes every option, the\n"
           "job description and the files tovrel reads and writes.\n";
}
