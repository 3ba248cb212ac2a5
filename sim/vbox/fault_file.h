// Fault injection for tests: a plain-text file of rules, one a line ("#"
// starts a comment), read at every call of the tool and by the VM front end.
//   fail CMD CODE [COUNT]    hang CMD SECONDS [COUNT]    latency SECONDS
//   version TEXT             hostinfo WHAT               extpack WHAT
//   guestadditions WHAT      frontend no-pid|keeps-running   slow STATE SECONDS
//   powerup CODE             cost MILLISECONDS (CPU each call burns)
// CMD is a sub-command as typed, "CMD:ACTION" narrows it to an action, "*"
// matches every call. "hostinfo no-vtx" is a processor without VT-x/AMD-V:
// "list hostinfo" says so, and from 6.1 on no VM starts. A rule with COUNT applies to that many matching calls;
// the uses are counted across processes in a file beside the home's state,
// afresh each time the rule file is written again.
// The file is an interface used by tests: its rules must not change meaning.
// Thread safety: a FAULTS object belongs to one thread.
#pragma once

#include <string>
#include <vector>

struct FAULT_RULE {
    std::string kind;    // "fail", "hang", "latency", "version", ...
    std::string target;  // CMD or CMD:ACTION for fail/hang; the first word otherwise
    std::string value;   // code, seconds, or the rest of the line
    long count = -1;     // -1: every matching call
    std::string key;     // identifies the rule in the use counts
};

class FAULTS {
public:
    // Reads the rules: the file named by ZELKA_VBOX_FAULTS, else
    // HOME_DIR/faults.txt. A missing file means no faults.
    void load(const std::string& home_dir);
    void clear() {
        rules_.clear();
        version_.clear();
    }

    // The first fail or hang rule of `kind` that matches and still has uses;
    // a counted use is recorded. False when none applies.
    bool take(const std::string& kind, const std::string& command, const std::string& action,
              FAULT_RULE& rule);

    // The value of the last rule of a simple kind ("" when absent).
    std::string setting(const std::string& kind) const;
    // Whether a rule of `kind` has `value`: for kinds whose rules add up
    // (the front end's "no-pid" and "keeps-running").
    bool has(const std::string& kind, const std::string& value) const;
    // Seconds of a "slow STATE" rule (0 when absent).
    double slow_seconds(const std::string& state) const;

    // Parses the rules of a fault file's text (exposed for tests).
    static std::vector<FAULT_RULE> parse(const std::string& text);

private:
    std::vector<FAULT_RULE> rules_;
    std::string home_;
    std::string version_;  // the rule file's modification time, prefix of the use keys
};
