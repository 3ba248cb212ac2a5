/*
 * Formats triage results as text: a table from a filled tally, and a plain line or a JSON line for
 * one result. A JSON line is put together by append_field, which hands text to append_json_string,
 * which asks utf8_length how many bytes to take at each step. The three public functions return a
 * new string and keep no state between calls.
 */
#include "tovrel/triage_report.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Length of the UTF-8 sequence at `s[i]`, or 0 when it is not one.
size_t utf8_length(const std::string& s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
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
    // Checked before the loop reads s[i + k], so a sequence cut off by the end of the string is
    // refused, not read past.
    if (s.size() - i < n) return 0;
    // Keeps the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three, 0x07 for four.
    // C3 A9 gives 3, then 3 << 6 | 0x29 = 0xe9.
    unsigned code = c & (0x7f >> n);
    for (size_t k = 1; k < n; k++) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xc0) != 0x80) return 0;
        code = code << 6 | (d & 0x3f);
    }
    // Refuses overlong forms (C0 80 decodes to 0, below 0x80), values past the Unicode range and
    // UTF-16 surrogates.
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
            // Only one byte is skipped, so a valid character right after a broken lead byte is
            // still kept.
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
    // `out` must already hold the opening brace: a size of 1 means no field has been written yet,
    // so no comma is needed.
    out += out.size() > 1 ? ", \"" : "\"";
    out += name;
    out += "\": ";
    if (value.empty()) {
        out += "null";
    } else {
        append_json_string(out, value);
    }
}

}  // namespace

std::string triage_table(const TRIAGE_TALLY& tally) {
    std::vector<int> causes;
    for (int c = 0; c < CAUSE_COUNT; c++) {
        if (tally.count[c]) causes.push_back(c);
    }
    // Sorts cause numbers, not counts; being stable, it leaves equal counts in enum order.
    std::stable_sort(causes.begin(), causes.end(), [&](int a, int b) { return tally.count[a] > tally.count[b]; });
    std::string out;
    char row[512];
    snprintf(row, sizeof(row), "%-24s %8s %7s  %s\n", "cause", "tasks", "share", "advice");
    out += row;
    for (int c : causes) {
        double share = 100.0 * static_cast<double>(tally.count[c]) / static_cast<double>(tally.total);
        snprintf(row, sizeof(row), "%-24s %8zu %6.1f%%  %s\n", triage_cause_name(static_cast<TRIAGE_CAUSE>(c)),
                 tally.count[c], share, triage_cause_advice(static_cast<TRIAGE_CAUSE>(c)));
        out += row;
    }
    snprintf(row, sizeof(row), "%-24s %8zu\n", "total", tally.total);
    out += row;
    return out;
}

std::string triage_list_line(const std::string& file, const TRIAGE_RESULT& result) {
    return std::string(triage_cause_name(result.cause)) + " " + file + "\n";
}

std::string triage_json_line(const std::string& file, const TRIAGE_RESULT& result) {
    std::string out = "{";
    append_field(out, "file", file);
    append_field(out, "cause", triage_cause_name(result.cause));
    out += ", \"status\": " + (result.has_status ? std::to_string(result.status) : std::string("null"));
    append_field(out, "hypervisor_version", result.hypervisor_version);
    append_field(out, "host_os", result.host_os);
    out += ", \"runs\": " + std::to_string(result.runs);
    append_field(out, "evidence", result.evidence);
    out += "}\n";
    return out;
}
