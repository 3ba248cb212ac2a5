/*
 * Reads the options into TOVREL_OPTIONS in a single pass. An option that is absent or lacks its
 * value leaves its field as the caller set it, and unknown arguments are passed over silently.
 */
#include "tovrel/command_line.h"

#include "tovrel/vboxlogging.h"

#include <cstdlib>
#include <cstring>

namespace {

// Moves `i` to the option's value; false (and a log line) when there is none.
bool take_value(int argc, char** argv, int& i) {
    if (i + 1 >= argc) {
        vboxlog_msg("Ignoring option '%s': it needs a value.", argv[i]);
        return false;
    }
    // Moves the caller's index, so argv[i] is the value from here on.
    i++;
    return true;
}

}  // namespace

void parse_command_line_options(int argc, char** argv, TOVREL_OPTIONS& opts) {
    for (int i = 1; i < argc; i++) {
        // take_value() runs only after the name matched, so other arguments neither move the index
        // nor log.
        if (!strcmp(argv[i], "--trickle") && take_value(argc, argv, i)) {
            opts.trickle_period = atof(argv[i]);
        }
        if (!strcmp(argv[i], "--nthreads") && take_value(argc, argv, i)) {
            opts.nthreads = atof(argv[i]);
        }
        if (!strcmp(argv[i], "--memory_size_mb") && take_value(argc, argv, i)) {
            opts.memory_size_mb = atof(argv[i]);
        }
        if (!strcmp(argv[i], "--vmimage") && take_value(argc, argv, i)) {
            opts.vmimage = atoi(argv[i]);
        }
        if (!strcmp(argv[i], "--register_only")) {
            opts.register_only = true;
        }
    }
}
