// What `tovrel --check` found out about one engine: where its program is,
// its version, and whether a task could run under it now, with the reason
// and the fix for each problem. Each engine fills one of these from the
// same detection code its start-up runs.
// Thread safety: a plain record.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct CHECK_PROBLEM {
    std::string reason;  // one line: what is wrong
    std::string fix;     // one line: what to do about it
};

struct ENGINE_CHECK {
    std::string engine;                  // the job's name for it: "virtualbox", "qemu"
    std::string program;                 // the program looked for
    std::vector<std::string> looked_in;  // folders searched, in order
    bool found = false;
    std::string path;  // where it was found
    std::vector<std::pair<std::string, std::string>> settings;  // other facts, name and value
    // The engine's own readiness question answered yes, as the job's
    // `auto` asks it (the hypervisor tool's "list hostinfo"; QEMU found).
    bool ready_answer = false;
    std::string version;                 // "" when it could not be asked
    bool version_accepted = false;
    // What a task would report to the client on stopping here ("" when
    // the engine is usable).
    std::string task_message;
    std::vector<CHECK_PROBLEM> problems;  // each one keeps tasks from running
    std::vector<CHECK_PROBLEM> notes;     // limits that leave tasks running

    bool usable() const { return found && problems.empty(); }
};
