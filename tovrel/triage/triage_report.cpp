/*
 * Turns classified logs into the text of the reports; nothing is printed here and no state is kept
 * between calls. A list or JSON line needs a single result. The table works from a tally of all
 * results, and the breakdown also takes the entries made from them, which triage_groups() gathers
 * into one tally per value. Both use append_rows() and append_total(). The caller must build tally
 * and entries from the same logs, or the groups will not add up to the total.
 */
#include "tovrel/triage/triage_report.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <cstdio>
#include <vector>

namespace {

// Length of the UTF-8 sequence at `s[i]`, or 0 when it is not one.
size_t utf8_length(const std::string& s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    // The smallest code that needs `n` bytes; a lower one is an overlong form and is refused at
    // the end, as C0 80 is, which decodes to 0.
    unsigned min;
    if (c < 0x80) return 1;
    if ((c & 0xe0) == 0xc0) {
        n = 2, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
        n = 3, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
        n = 4, min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() - i < n) return 0;
    // Keeps the lead byte's payload bits: for C3 A9 the mask is 0x1f, leaving 3, and the loop
    // makes 3 << 6 | 0x29 = 0xe9, a valid two-byte code.
    unsigned code = c & (0x7f >> n);
    for (size_t k = 1; k < n; k++) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xc0) != 0x80) return 0;
        code = code << 6 | (d & 0x3f);
    }
    if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
    return n;
}

void append_json_string(std::string& out, const std::string& s) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = utf8_length(s, i);
        if (n == 0) {
            out += "\\ufffd";
            i++;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out.append(s, i, n);
        }
        i += n;
    }
    out += '"';
}

void append_field(std::string& out, const char* name, const std::string& value) {
    // `out` must already hold the opening brace: a length of 1 means no field yet and so no comma.
    out += out.size() > 1 ? ", \"" : "\"";
    out += name;
    out += "\": ";
    if (value.empty()) {
        out += "null";
    } else {
        append_json_string(out, value);
    }
}

// "7.0.14" before "7.0.9" is wrong: numbers compare as numbers.
bool version_less(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isdigit(static_cast<unsigned char>(a[i])) && isdigit(static_cast<unsigned char>(b[j]))) {
            size_t ei = i, ej = j;
            while (ei < a.size() && isdigit(static_cast<unsigned char>(a[ei]))) ei++;
            while (ej < b.size() && isdigit(static_cast<unsigned char>(b[ej]))) ej++;
            std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
            // A run of zeros alone is erased whole; the empty string left is below every other
            // number.
            na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
            nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
            // Without leading zeros the longer run is the larger number, so no conversion is
            // needed that a long run could overflow. For 14 against 9 the lengths 2 and 1 decide.
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = ei, j = ej;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            i++, j++;
        }
    }
    // At least one string has run out: the one with less left comes first, so "7.0" (0 left) goes
    // before "7.0.9" (2 left). Equal strings give false, as sorting requires.
    return a.size() - i < b.size() - j;
}

const std::string& key_value(const TRIAGE_ENTRY& e, TRIAGE_KEY key) {
    return key == KEY_VERSION ? e.version : key == KEY_OS ? e.host_os : e.day;
}

// Both arrays are indexed by TRIAGE_KEY, and triage_key() casts the index back, so their order
// must be that of the enum.
const char* const KEY_NAMES[] = {"version", "os", "day"};
const char* const KEY_TITLES[] = {"hypervisor_version", "host_os", "day"};

void append_rows(std::string& out, const TRIAGE_TALLY& tally, bool advice, const char* indent) {
    char row[512];
    for (TRIAGE_CAUSE c : triage_causes_seen(tally)) {
        // The total cannot be 0 here: a cause is listed only when counted, and add() raises both
        // numbers. One of three tasks gives 33.3%.
        double share = 100.0 * static_cast<double>(tally.count[c]) / static_cast<double>(tally.total);
        snprintf(row, sizeof(row), "%s%-24s %8zu %6.1f%%%s%s\n", indent, triage_cause_name(c), tally.count[c], share,
                 advice ? "  " : "", advice ? triage_cause_advice(c) : "");
        out += row;
    }
}

void append_total(std::string& out, const TRIAGE_TALLY& tally) {
    char row[128];
    snprintf(row, sizeof(row), "%-24s %8zu\n", "total", tally.total);
    out += row;
    if (tally.not_task_logs) {
        snprintf(row, sizeof(row), "not a task log: %zu\n", tally.not_task_logs);
        out += row;
    }
}

}  // namespace

TRIAGE_ENTRY triage_entry(const TRIAGE_RESULT& result) {
    // Only the date of the stamp is kept: "2026-12-24T10:00:00" gives "2026-12-24", and an empty
    // stamp an empty day.
    return {result.cause, result.hypervisor_version, result.host_os, result.ended.substr(0, 10)};
}

bool triage_key(const std::string& name, TRIAGE_KEY& key) {
    for (int k = 0; k < 3; k++) {
        if (name == KEY_NAMES[k]) {
            key = static_cast<TRIAGE_KEY>(k);
            return true;
        }
    }
    return false;
}

std::vector<TRIAGE_GROUP> triage_groups(const std::vector<TRIAGE_ENTRY>& entries, TRIAGE_KEY key) {
    std::map<std::string, TRIAGE_TALLY> by_value;
    for (const TRIAGE_ENTRY& e : entries) by_value[key_value(e, key)].add(e.cause);
    std::vector<TRIAGE_GROUP> groups;
    for (auto& kv : by_value) groups.push_back({kv.first, kv.second});
    // The map hands over the groups in byte order, and the stable sort keeps that order for ties,
    // such as two host systems with equally many tasks.
    std::stable_sort(groups.begin(), groups.end(), [key](const TRIAGE_GROUP& a, const TRIAGE_GROUP& b) {
        // True when only `b` lacks a value, which puts that group last under each key.
        if (a.value.empty() != b.value.empty()) return b.value.empty();
        if (key == KEY_VERSION) return version_less(a.value, b.value);
        if (key == KEY_OS) return a.tally.total > b.tally.total;
        return a.value < b.value;
    });
    return groups;
}

std::string triage_group_label(const TRIAGE_GROUP& group) {
    return group.value.empty() ? "(not shown)" : triage_utf8(group.value);
}

std::vector<TRIAGE_CAUSE> triage_causes_seen(const TRIAGE_TALLY& tally) {
    std::vector<TRIAGE_CAUSE> causes;
    for (int c = 0; c < CAUSE_COUNT; c++) {
        if (tally.count[c]) causes.push_back(static_cast<TRIAGE_CAUSE>(c));
    }
    // Causes with equal counts stay in the order of the enum.
    std::stable_sort(causes.begin(), causes.end(),
                     [&](TRIAGE_CAUSE a, TRIAGE_CAUSE b) { return tally.count[a] > tally.count[b]; });
    return causes;
}

std::string triage_table(const TRIAGE_TALLY& tally) {
    std::string out;
    char row[512];
    snprintf(row, sizeof(row), "%-24s %8s %7s  %s\n", "cause", "tasks", "share", "advice");
    out += row;
    append_rows(out, tally, true, "");
    append_total(out, tally);
    return out;
}

std::string triage_breakdown(const std::vector<TRIAGE_ENTRY>& entries, const TRIAGE_TALLY& tally, TRIAGE_KEY key) {
    std::string out;
    char row[512];
    snprintf(row, sizeof(row), "%-24s %8s %7s\n", "cause", "tasks", "share");
    out += row;
    for (const TRIAGE_GROUP& g : triage_groups(entries, key)) {
        out += std::string(KEY_TITLES[key]) + " " + triage_group_label(g) + ": " + std::to_string(g.tally.total) +
               (g.tally.total == 1 ? " task\n" : " tasks\n");
        append_rows(out, g.tally, false, "  ");
    }
    append_total(out, tally);
    return out;
}

// A file name on one line: control bytes and the backslash escaped, so a
// name holding a line break cannot pass for another file's line.
std::string one_line_name(const std::string& file) {
    std::string out;
    for (char ch : file) {
        unsigned char c = static_cast<unsigned char>(ch);
        // The backslash is doubled so that a name holding a backslash and an n cannot be read as
        // one holding a line break.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out;
}

std::string triage_list_line(const std::string& file, const TRIAGE_RESULT& result) {
    return std::string(result.task_log ? triage_cause_name(result.cause) : "not_a_task_log") + " " +
           one_line_name(file) + "\n";
}

std::string triage_json_line(const std::string& file, const TRIAGE_RESULT& result) {
    std::string out = "{";
    append_field(out, "file", file);
    append_field(out, "cause", result.task_log ? triage_cause_name(result.cause) : "not_a_task_log");
    // A number, so it is written without append_field(), which would quote it. has_status keeps a
    // real status 0 apart from null.
    out += ", \"status\": " + (result.has_status ? std::to_string(result.status) : std::string("null"));
    append_field(out, "hypervisor_version", result.hypervisor_version);
    append_field(out, "host_os", result.host_os);
    out += ", \"runs\": " + std::to_string(result.runs);
    append_field(out, "started", result.started);
    append_field(out, "ended", result.ended);
    append_field(out, "message", result.message);
    append_field(out, "evidence", result.evidence);
    out += "}\n";
    return out;
}

std::string triage_utf8(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_length(s, i);
        if (n == 0) {
            // U+FFFD as its three UTF-8 bytes, once per bad byte: a string ending in the cut
            // sequence E2 82 gets two.
            out += "\xef\xbf\xbd";
            i++;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}
