/*
 * Picks single facts out of the text VBoxManage prints. Simple "label: value" output is read by a
 * search for the label, which vbm_line_value() builds on vbm_text_between(). Failures are found by
 * splitting the output into lines and keeping those that report an error. The machine-readable
 * key="value" form is scanned from the start instead, since its quoted values may span lines. The
 * functions share no state, and the lookups leave the caller's value unchanged when they find
 * nothing.
 */
#include "tovrel/engine/vbox/vbm_output.h"

#include <cstring>

#include "lib/str_util.h"

// The first occurrence of the label counts, wherever it stands in a line. "Name:    eth0" with the
// label "Name:" gives "eth0"; a label with nothing after it gives true and an empty value.
bool vbm_line_value(const std::string& output, const char* label, std::string& value) {
    if (!vbm_text_between(output, label, '\n', value)) return false;
    strip_whitespace(value);
    return true;
}

bool vbm_text_between(const std::string& output, const char* open, char close, std::string& value) {
    size_t pos = output.find(open);
    if (pos == std::string::npos) return false;
    pos += strlen(open);
    size_t end = output.find(close, pos);
    // Without a closing character the value runs to the end of the output, as for a last line with
    // no newline.
    value = output.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    return true;
}

namespace {

bool starts_with(const std::string& s, size_t at, const char* prefix) {
    // compare() clips at the end of the string, so a short rest is simply unequal; `at` must not
    // lie beyond the end.
    return s.compare(at, strlen(prefix), prefix) == 0;
}

}  // namespace

std::vector<std::string> vbm_error_lines(const std::string& output) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        for (const char* prefix : {"VBoxManage: error: ", "VBoxManage.exe: error: "}) {
            if (starts_with(output, start, prefix)) {
                // The subtraction cannot wrap: the prefix holds no newline, so a match ends at or
                // before `end`.
                lines.push_back(output.substr(start + strlen(prefix), end - start - strlen(prefix)));
            }
        }
        // Keeps lines like "Code NS_ERROR_FAILURE (0x80004005)" whole. Comparing with `end`
        // rejects a " (0x" found on a later line, and npos as well.
        if (starts_with(output, start, "Code ") && output.find(" (0x", start) < end) {
            lines.push_back(output.substr(start, end - start));
        }
        start = end + 1;
    }
    return lines;
}

// Looks only at error lines, so the same text in ordinary output or warnings does not count.
bool vbm_error_mentions(const std::string& output, const char* text) {
    for (const std::string& line : vbm_error_lines(output)) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

namespace {

// Reads the double-quoted text at `pos` (which holds the opening quote) up
// to its closing quote, undoing the backslash escapes; it may span lines.
// `pos` ends after the closing quote (or at the end).
std::string quoted_text(const std::string& s, size_t& pos) {
    std::string text;
    for (pos++; pos < s.size() && s[pos] != '"'; pos++) {
        // Skips the backslash and keeps the next character as it is, so \" becomes a quote that
        // does not end the text.
        if (s[pos] == '\\' && pos + 1 < s.size()) pos++;
        text += s[pos];
    }
    if (pos < s.size()) pos++;
    return text;
}

}  // namespace

// Returns the first quoted value whose key matches exactly; the key itself may be quoted or bare.
// An unquoted value, as in memory=2048, is passed over even if its key matches.
bool vbm_machine_value(const std::string& output, const char* key, std::string& value) {
    size_t pos = 0;
    while (pos < output.size()) {
        std::string k;
        if (output[pos] == '"') {
            k = quoted_text(output, pos);
        } else {
            // Stopping at a newline too keeps a line without "=" from running into the next one.
            size_t end = output.find_first_of("=\n", pos);
            if (end == std::string::npos) end = output.size();
            k = output.substr(pos, end - pos);
            pos = end;
        }
        if (pos < output.size() && output[pos] == '=') {
            pos++;
            // A quoted value is skipped whole, so that a line inside it is
            // never taken for a key of its own.
            bool quoted = pos < output.size() && output[pos] == '"';
            std::string v;
            if (quoted) {
                v = quoted_text(output, pos);
            } else {
                size_t end = output.find('\n', pos);
                v = output.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
                pos = end == std::string::npos ? output.size() : end;
            }
            if (quoted && k == key) {
                value = v;
                return true;
            }
        }
        // Moves to the start of the next line from wherever parsing stopped, so each round
        // advances and the loop ends.
        size_t nl = output.find('\n', pos);
        pos = nl == std::string::npos ? output.size() : nl + 1;
    }
    return false;
}
