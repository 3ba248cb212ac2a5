// The wrapper's command-line options.
// Thread safety: reentrant.
#pragma once

struct TOVREL_OPTIONS {
    double trickle_period = 0;
    double nthreads = 0;
    double memory_size_mb = 0;
    int vmimage = 0;
    bool register_only = false;
};

// Reads the options from argv[1] on. Each argument is compared in turn with
// --trickle, --nthreads, --memory_size_mb, --vmimage and --register_only; an
// option with a value takes the next argument, and the comparisons left in
// that pass are made against that value. Other arguments are ignored, and so
// is an option whose value is missing (logged).
void parse_command_line_options(int argc, char** argv, TOVREL_OPTIONS& opts);
