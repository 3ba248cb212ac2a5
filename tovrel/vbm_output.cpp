/*
 * Picks values and error messages out of the text VBoxManage prints. Each reader returns copies
 * and leaves its `value` argument untouched when it finds nothing. vbm_line_value rests on
 * vbm_text_between and vbm_error_mentions on vbm_error_lines, so a change to the lower one shows
 * in both.
 */
#include "tovrel/vbm_output.h"

#include <cstring>

#include "lib/str_util.h"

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
    value = output.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    return true;
}

namespace {

bool starts_with(const std::string& s, size_t at, const char* prefix) {
    // `at` must not lie past the end of `s`, or compare throws; the loop below keeps start < size.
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
                lines.push_back(output.substr(start + strlen(prefix), end - start - strlen(prefix)));
            }
        }
        // The " (0x" must begin on this same line; when it is nowhere, find returns npos, which is
        // never below `end`.
        if (starts_with(output, start, "Code ") && output.find(" (0x", start) < end) {
            lines.push_back(output.substr(start, end - start));
        }
        start = end + 1;
    }
    return lines;
}

bool vbm_error_mentions(const std::string& output, const char* text) {
    for (const std::string& line : vbm_error_lines(output)) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

bool vbm_machine_value(const std::string& output, const char* key, std::string& value) {
    // The =" belongs to the match, so VMState does not match a longer key that begins with it.
    const std::string head = std::string(key) + "=\"";
    for (size_t start = 0; start < output.size();) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        if (output.compare(start, head.size(), head) == 0) {
            size_t from = start + head.size();
            size_t close = output.find('"', from);
            // Stops at the line's end if the closing quote is missing or on a later line.
            value = output.substr(from, (close < end ? close : end) - from);
            return true;
        }
        start = end + 1;
    }
    return false;
}
