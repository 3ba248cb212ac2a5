/*
 * Turns schedule text into actions and action kinds back into names, both through one table. The
 * parser cuts the text at its first two colons, reads the time part, then looks the name up to
 * learn whether an argument is required or forbidden. A settings argument is also split once for
 * validation, but the action keeps it as text, so whoever performs it has to split it again.
 */
#include "sim/client/schedule.h"

#include "sim/client/text_values.h"

namespace {

struct ACTION_NAME {
    ACTION_KIND kind;
    const char* name;
    bool has_arg;
};

// The unknown-action message in parse_schedule_action spells these names out by hand, so a new
// entry has to be added there too.
const ACTION_NAME action_names[] = {
    {ACTION_KIND::SUSPEND, "suspend", false},
    {ACTION_KIND::RESUME, "resume", false},
    {ACTION_KIND::QUIT, "quit", false},
    {ACTION_KIND::ABORT, "abort", false},
    {ACTION_KIND::REREAD, "reread", true},
    {ACTION_KIND::NETWORK_OFF, "network-off", false},
    {ACTION_KIND::NETWORK_ON, "network-on", false},
    {ACTION_KIND::STOP_HEARTBEATS, "stop-heartbeats", false},
    {ACTION_KIND::START_HEARTBEATS, "start-heartbeats", false},
    {ACTION_KIND::TRICKLE_DOWN, "trickle-down", true},
    {ACTION_KIND::EXIT, "exit", false},
};

}  // namespace

const char* action_name(ACTION_KIND kind) {
    for (const ACTION_NAME& a : action_names) {
        if (a.kind == kind) return a.name;
    }
    return "?";
}

bool split_settings(const std::string& text,
                    std::vector<std::pair<std::string, std::string>>& out, std::string& err) {
    out.clear();
    size_t start = 0;
    // The <= lets an empty piece at the end be seen, so "" and "a=1," are both refused. After the
    // last item start is size + 1, which ends the loop.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string item = text.substr(start, comma - start);
        size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0) {
            err = "setting \"" + item + "\" is not KEY=VALUE";
            return false;
        }
        // Only the first '=' separates: "a=b=c" gives key "a" and value "b=c", and "a=" gives an
        // empty value. A value cannot contain a comma.
        out.emplace_back(item.substr(0, eq), item.substr(eq + 1));
        start = comma + 1;
    }
    return true;
}

bool parse_schedule_action(const std::string& text, SCHEDULE_ACTION& action, std::string& err) {
    const std::string form = " (expected [RUN@]SECONDS:ACTION[:ARGUMENT])";
    // Everything is collected in a local copy, so the caller's action stays untouched when parsing
    // fails.
    SCHEDULE_ACTION a;
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        err = "schedule entry \"" + text + "\" has no action" + form;
        return false;
    }
    std::string when = text.substr(0, colon);
    size_t at_sign = when.find('@');
    if (at_sign != std::string::npos) {
        if (!text_to_int(when.substr(0, at_sign), a.run) || a.run < 1) {
            err = "schedule entry \"" + text + "\": the run must be a number from 1" + form;
            return false;
        }
        when = when.substr(at_sign + 1);
    }
    if (!text_to_double(when, a.at) || a.at < 0) {
        err = "schedule entry \"" + text + "\": bad time \"" + when + "\"" + form;
        return false;
    }
    // "2@30:reread:ncpus=2" gives run 2, time 30, name "reread" and argument "ncpus=2". Later
    // colons stay in the argument, so a file path may contain them.
    std::string rest = text.substr(colon + 1);
    size_t arg_colon = rest.find(':');
    std::string name = rest.substr(0, arg_colon);
    bool has_arg = arg_colon != std::string::npos;
    if (has_arg) a.arg = rest.substr(arg_colon + 1);
    for (const ACTION_NAME& n : action_names) {
        if (name != n.name) continue;
        // "reread:" fails here because its argument is empty. "quit:" fails at the next test,
        // which looks at the colon rather than at the text after it.
        if (n.has_arg && a.arg.empty()) {
            err = "schedule entry \"" + text + "\": action " + name + " needs an argument";
            return false;
        }
        if (!n.has_arg && has_arg) {
            err = "schedule entry \"" + text + "\": action " + name + " takes no argument";
            return false;
        }
        a.kind = n.kind;
        // Checks only the KEY=VALUE form; whether a key exists or its value fits is not examined
        // here.
        if (a.kind == ACTION_KIND::REREAD) {
            std::vector<std::pair<std::string, std::string>> settings;
            if (!split_settings(a.arg, settings, err)) {
                err = "schedule entry \"" + text + "\": " + err;
                return false;
            }
        }
        action = a;
        return true;
    }
    err = "schedule entry \"" + text + "\": unknown action \"" + name +
          "\" (one of suspend, resume, quit, abort, reread:KEY=VALUE,..., network-off, "
          "network-on, stop-heartbeats, start-heartbeats, trickle-down:FILE, exit)";
    return false;
}
