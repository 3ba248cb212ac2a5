// What the hypervisor tool's answers mean for running a VM on this host:
// its version, whether tovrel accepts it, whether "list hostinfo" shows a
// hypervisor ready to start VMs, and where its per-user data lives. The
// start-up and `tovrel --check` both judge the tool's output here, so the
// two cannot come to different answers.
// Thread safety: pure functions.
#pragma once

#include <string>
#include <vector>

// Why "list hostinfo" shows a hypervisor that cannot start VMs.
enum class VBOX_PROBLEM {
    NO_OUTPUT,          // it printed nothing (possibly out of memory)
    NO_ANSWER,          // no "Processor count:": the service did not answer
    MODULE_NOT_LOADED,  // the launcher: the kernel module is not loaded
    DEVICE_MISSING,     // the launcher: /dev/vboxdrv does not exist
    MODULE_BUILD,       // the launcher: the kernel module failed to build
    LIBXML_MISMATCH,    // built against a newer libxml2 than the installed one
};

struct VBOX_READINESS {
    bool ready = true;
    std::vector<VBOX_PROBLEM> problems;  // in the order they were found
    std::vector<std::string> warnings;   // the lines start-up logs, in order
    std::string message;                 // the last problem's reason for the client ("" when none)
};

// Judges the result code and output of "list hostinfo": not ready when the
// command failed or a problem shows (a failed command with a full answer
// has no problem and no message of its own).
VBOX_READINESS vbox_judge_host_info(int result, const std::string& output);

// The command the launcher's warning advises ("sudo /sbin/vboxconfig"), or
// "" when it names none.
std::string vbox_launcher_advice(const std::string& output);

// Reads the version from the output of "--version" (launcher warnings may
// come first): "7.0.14" and its display text, or "Unknown" and the unknown
// display text when no line starts with three numbers. False in that case.
bool vbox_read_version(const std::string& output, std::string& version, std::string& display);

// True for a version that start-up refuses (releases with known faults).
bool vbox_version_refused(const std::string& version);

// The hypervisor's per-user data folder for a task: VBOX_USER_HOME when set
// and not empty, else the default under HOME; under a sandbox, or without
// HOME, the folder next to the project folders (`shared` is then true: it
// is made and set as VBOX_USER_HOME for every task of the client). Null
// pointers stand for unset variables; "" when neither gives a folder.
std::string vbox_user_home_for(const char* env_vbox_user_home, const char* env_home, bool using_sandbox,
                               const std::string& project_dir, bool& shared);
