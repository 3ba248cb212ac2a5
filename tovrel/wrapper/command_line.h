// The wrapper's command-line options.
// Thread safety: reentrant.
#pragma once

#include <string>

// Exit status of a task whose command line has an option with a bad value.
constexpr int EXIT_BAD_OPTION = 2;

struct TOVREL_OPTIONS {
    double trickle_period = 0;
    double nthreads = 0;
    double memory_size_mb = 0;
    int vmimage = 0;
    bool register_only = false;
    double poll_period = 60;  // seconds between state queries when nothing else asks for one
    std::string refused;      // why an option's value was refused ("" when none was)
};

// Reads the options from argv[1] on. Each argument is compared in turn with
// --trickle, --nthreads, --memory_size_mb, --vmimage, --register_only and
// --poll_period; an option with a value takes the next argument, and the
// comparisons left in that pass are made against that value. Other
// arguments are ignored, and so is an option whose value is missing (logged).
// A --poll_period that is no finite number of seconds of 0 or more is
// refused: `refused` then says why, and the option keeps its default.
void parse_command_line_options(int argc, char** argv, TOVREL_OPTIONS& opts);

// `tovrel --help`, `tovrel --version` and `tovrel --check` are for people:
// asked by the first argument only, so that every command line the client
// builds keeps its meaning. One of them further on is MISPLACED: refused
// (exit status 2) rather than run as a task or taken as a request whose
// exit status 0 a client would count as a finished task.
enum class INFO_REQUEST { NONE, HELP, VERSION, CHECK, MISPLACED };
INFO_REQUEST info_request(int argc, char** argv);

// "tovrel 7.7.26170" and the runtime's interface version, one per line.
std::string version_text();
// The options, a line each, and where the guide is.
const char* help_text();
