/*
 * Turns a text of fault rules into a list and answers queries about it. Loading replaces the rules
 * held and stamps each key with the file's modification time, so it must come before the queries.
 * Fail and hang rules are consumed in file order, the first usable match winning, with counted
 * uses kept in a file under the home directory that other processes share. The remaining lookups
 * only read the loaded list and leave those counts alone.
 */
#include "sim/vbox/fault_file.h"

#include <cstdlib>
#include <sstream>
#include <sys/stat.h>

#include "sim/vbox/record_line.h"
#include "sim/vbox/sim_files.h"

std::vector<FAULT_RULE> FAULTS::parse(const std::string& text) {
    std::vector<FAULT_RULE> rules;
    std::vector<std::string> lines = split_lines(text);
    for (size_t n = 0; n < lines.size(); n++) {
        std::string line = lines[n];
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream in(line);
        FAULT_RULE rule;
        if (!(in >> rule.kind)) continue;
        // The line number keeps two identical rules apart, so each has its own use count.
        rule.key = std::to_string(n + 1) + ":" + lines[n];
        if (rule.kind == "fail" || rule.kind == "hang") {
            std::string count;
            // A rule lacking its target or value is dropped whole, not kept half filled.
            if (!(in >> rule.target >> rule.value)) continue;
            if (in >> count) rule.count = atol(count.c_str());
        } else if (rule.kind == "slow") {
            if (!(in >> rule.target >> rule.value)) continue;
        } else {
            std::string rest;
            getline(in, rest);
            size_t b = rest.find_first_not_of(" \t");
            size_t e = rest.find_last_not_of(" \t\r");
            rule.value = b == std::string::npos ? "" : rest.substr(b, e - b + 1);
            // For "version 6.1 beta" the value is "6.1 beta" and the target "6.1"; a one-word
            // value is its own target.
            rule.target = rule.value.substr(0, rule.value.find(' '));
        }
        rules.push_back(rule);
    }
    return rules;
}

void FAULTS::load(const std::string& home_dir) {
    home_ = home_dir;
    // Clearing first means an unreadable file leaves no rules from an earlier load.
    clear();
    const char* named = getenv("ZELKA_VBOX_FAULTS");
    std::string path = named && *named ? named : home_dir + "/faults.txt";
    std::string text;
    struct stat st;
    if (!read_whole_file(path, text) || stat(path.c_str(), &st) != 0) return;
    rules_ = parse(text);
    // Uses are counted per version of the file: a test that writes its rules
    // again starts with fresh counts.
    std::string version = std::to_string(static_cast<long long>(st.st_mtim.tv_sec)) + "." +
                          std::to_string(st.st_mtim.tv_nsec) + ":";
    for (FAULT_RULE& r : rules_) r.key = version + r.key;
    version_ = version;
}

static bool target_matches(const std::string& target, const std::string& command,
                           const std::string& action) {
    if (target == "*") return true;
    // "startvm:headless" needs both parts to match, while plain "startvm" matches whatever the
    // action is.
    size_t colon = target.find(':', 1);
    if (colon == std::string::npos) return target == command;
    return target.substr(0, colon) == command && target.substr(colon + 1) == action;
}

bool FAULTS::take(const std::string& kind, const std::string& command, const std::string& action,
                  FAULT_RULE& rule) {
    for (const FAULT_RULE& r : rules_) {
        if (r.kind != kind || !target_matches(r.target, command, action)) continue;
        if (r.count < 0) {
            rule = r;
            return true;
        }
        // Reading, checking and rewriting the counts belong under one lock, or two processes could
        // both take the last use.
        SIM_LOCK lock;
        lock.lock(home_ + "/faults.lock");
        std::string used_path = home_ + "/faults.used", text, out;
        read_whole_file(used_path, text);
        long used = 0;
        for (const std::string& line : split_lines(text)) {
            std::vector<std::string> f = split_fields(line);
            if (f.size() == 2 && f[0] == r.key) {
                // This rule's old line is not copied, as its new count is appended below; lines
                // from other versions of the rule file fall away here.
                used = atol(f[1].c_str());
            } else if (f.size() == 2 && f[0].compare(0, version_.size(), version_) == 0) {
                out += line + "\n";
            }
        }
        // With COUNT 2, calls seeing 0 and 1 uses match; the third sees 2 and tries later rules.
        if (used >= r.count) continue;
        out += join_fields({r.key, std::to_string(used + 1)}) + "\n";
        write_file_atomic(used_path, out);
        rule = r;
        return true;
    }
    return false;
}

std::string FAULTS::setting(const std::string& kind) const {
    std::string value;
    for (const FAULT_RULE& r : rules_) {
        if (r.kind == kind) value = r.value;
    }
    return value;
}

bool FAULTS::has(const std::string& kind, const std::string& value) const {
    for (const FAULT_RULE& r : rules_) {
        if (r.kind == kind && r.value == value) return true;
    }
    return false;
}

double FAULTS::slow_seconds(const std::string& state) const {
    double seconds = 0;
    for (const FAULT_RULE& r : rules_) {
        // The state must match exactly, "*" is no wildcard here, and a later rule overrides an
        // earlier one.
        if (r.kind == "slow" && r.target == state) seconds = atof(r.value.c_str());
    }
    return seconds;
}
