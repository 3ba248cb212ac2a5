/*
 * One pass over the template builds the argument list and the display text together; argv() and
 * line() then only put the tool's name and "-q" in front.
 */
#include "tovrel/engine/vbox/vbox_command.h"

namespace {
const char* const TOOL = "VBoxManage";
}

VBOX_COMMAND::VBOX_COMMAND(const char* templ, std::initializer_list<std::string> values) {
    auto value = values.begin();
    std::string arg;
    bool in_arg = false;
    bool quoted = false;
    for (const char* p = templ; *p; p++) {
        if (p[0] == '{' && p[1] == '}') {
            const std::string v = value != values.end() ? *value++ : std::string();
            arg += v;
            text += v;
            // Set even when the value is empty, so that it still yields an argument: `list "{}" x`
            // with an empty value gives three.
            in_arg = true;
            p++;
            continue;
        }
        text += *p;
        if (*p == '"') {
            quoted = !quoted;
            in_arg = true;
        } else if (*p == ' ' && !quoted) {
            // Repeated or trailing blanks find in_arg false and add no empty argument.
            if (in_arg) args.push_back(arg);
            arg.clear();
            in_arg = false;
        } else {
            arg += *p;
            in_arg = true;
        }
    }
    // Without a closing blank the last word is still pending here.
    if (in_arg) args.push_back(arg);
}

std::string VBOX_COMMAND::line() const { return std::string(TOOL) + " -q " + text; }

std::vector<std::string> VBOX_COMMAND::argv() const {
    std::vector<std::string> v{TOOL, "-q"};
    v.insert(v.end(), args.begin(), args.end());
    return v;
}

std::string shell_line(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& w : words) {
        if (!line.empty()) line += ' ';
        line += '\'';
        for (char c : w) {
            if (c == '\'') {
                // Closes the quotes, adds an escaped quote and reopens them: it's becomes
                // 'it'\''s'.
                line += "'\\''";
            } else {
                line += c;
            }
        }
        line += '\'';
    }
    return line;
}
