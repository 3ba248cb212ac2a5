/*
 * Turns the command line and an optional config file into one CLIENT_CONFIG. Both sources pass
 * each name and value through apply_setting(), which looks the name up in a table of options and
 * otherwise offers it to the caller's check as an init-data value. The table drives the type
 * check, the storing and the usage text. Config files are applied completely before the other
 * command-line options, so later single values replace earlier ones while lists grow. Errors come
 * back as text in err, and settings applied before the error stay in the config.
 */
#include "sim/client/client_config.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "lib/program_version.h"
#include "lib/version.h"
#include "sim/client/text_values.h"

namespace {

// Decides how apply_option() checks the text and which of the setter's arguments carries the
// parsed value.
enum class KIND { TEXT, INT, DOUBLE, FLAG };

// Stores a value already checked against the option's kind.
using SETTER = void (*)(CLIENT_CONFIG&, const std::string& text, int i, double d, bool b);

// One row of the option table. A new row is enough to make an option work in the file, on the
// command line and in the usage text, provided its setter is not null.
struct OPTION {
    const char* name;
    KIND kind;
    const char* value_name;
    const char* help;
    // Null for "at" and "progress", which apply_option() stores itself.
    SETTER set;
    // Smallest accepted value, itself allowed. TEXT and FLAG rows carry a 0 that is not looked at.
    double min;  // for INT and DOUBLE
};

// Appends to out without clearing it. Quotes have no meaning here, so an argument containing
// blanks has to come through "arg" instead.
void split_words(const std::string& text, std::vector<std::string>& out) {
    std::istringstream in(text);
    std::string word;
    while (in >> word) out.push_back(word);
}

const OPTION options[] = {
    {"data-dir", KIND::TEXT, "DIR", "client data directory (default zelka_data)",
     [](CLIENT_CONFIG& c, const std::string& t, int, double, bool) { c.data_dir = t; }, 0},
    {"project", KIND::TEXT, "NAME", "project directory name below projects/ (default zelka_app)",
     [](CLIENT_CONFIG& c, const std::string& t, int, double, bool) { c.project = t; }, 0},
    {"slot", KIND::INT, "N", "slot number (default 0)",
     [](CLIENT_CONFIG& c, const std::string&, int i, double, bool) { c.slot = i; }, 0},
    {"app-dir", KIND::TEXT, "DIR", "application folder; its regular files become the task's files",
     [](CLIENT_CONFIG& c, const std::string& t, int, double, bool) { c.app_dir = t; }, 0},
    {"file", KIND::TEXT, "PATH", "one more application file (repeatable)",
     [](CLIENT_CONFIG& c, const std::string& t, int, double, bool) { c.app_files.push_back(t); }, 0},
    {"soft-link", KIND::TEXT, "NAME", "place this application file as a soft-link file (repeatable)",
     [](CLIENT_CONFIG& c, const std::string& t, int, double, bool) { c.soft_links.push_back(t); }, 0},
    {"soft-links", KIND::FLAG, "", "place every application file but the program as a soft-link file",
     [](CLIENT_CONFIG& c, const std::string&, int, double, bool b) { c.soft_link_all = b; }, 0},
    {"command", KIND::TEXT, "\"PROGRAM ARGS\"", "the application's command, split at blanks",
     [](CLIENT_CONFIG& c, const std::string& t, int, double, bool) {
         // Replaces the whole command, including earlier "arg" values; "arg" therefore has to
         // follow "command" to add to it.
         c.command.clear();
         split_words(t, c.command);
     }, 0},
    {"arg", KIND::TEXT, "TEXT", "append one argument to the command, blanks kept (repeatable)",
     [](CLIENT_CONFIG& c, const std::string& t, int, double, bool) { c.command.push_back(t); }, 0},
    {"client-pid", KIND::FLAG, "", "give the application this process's id in init_data.xml",
     [](CLIENT_CONFIG& c, const std::string&, int, double, bool b) { c.use_client_pid = b; }, 0},
    {"no-heartbeats", KIND::FLAG, "", "never send heartbeats",
     [](CLIENT_CONFIG& c, const std::string&, int, double, bool b) { c.heartbeats = !b; }, 0},
    {"wss", KIND::DOUBLE, "BYTES", "working-set size sent with each heartbeat",
     [](CLIENT_CONFIG& c, const std::string&, int, double d, bool) { c.wss = d; }, 0},
    {"max-wss", KIND::DOUBLE, "BYTES", "working-set limit sent with each heartbeat",
     [](CLIENT_CONFIG& c, const std::string&, int, double d, bool) { c.max_wss = d; }, 0},
    {"at", KIND::TEXT, "[RUN@]SECONDS:ACTION[:ARG]", "schedule an action (repeatable)", nullptr, 0},
    {"max-restart-delay", KIND::DOUBLE, "SECONDS", "cap on a temporary exit's delay (default 10)",
     [](CLIENT_CONFIG& c, const std::string&, int, double d, bool) { c.max_restart_delay = d; }, 0},
    {"max-restarts", KIND::INT, "N", "restarts after temporary exits and quits before giving up (default 5)",
     [](CLIENT_CONFIG& c, const std::string&, int i, double, bool) { c.max_restarts = i; }, 0},
    {"timeout", KIND::DOUBLE, "SECONDS", "kill the application after this long (default: no limit)",
     [](CLIENT_CONFIG& c, const std::string&, int, double d, bool) { c.timeout = d; }, 0},
    {"grace", KIND::DOUBLE, "SECONDS", "wait after quit or abort before killing (default 60)",
     [](CLIENT_CONFIG& c, const std::string&, int, double d, bool) { c.grace = d; }, 0},
    {"upload-status", KIND::INT, "N", "status reported for uploaded files (default 0)",
     [](CLIENT_CONFIG& c, const std::string&, int i, double, bool) { c.upload_status = i; }, -1e9},
    {"summary-file", KIND::TEXT, "FILE", "also write the summary as KEY=VALUE lines to FILE",
     [](CLIENT_CONFIG& c, const std::string& t, int, double, bool) { c.summary_file = t; }, 0},
    {"progress", KIND::TEXT, "auto|bar|lines|none", "progress display (default auto)", nullptr, 0},
    {"report-interval", KIND::DOUBLE, "SECONDS", "seconds between plain progress lines (default 10)",
     [](CLIENT_CONFIG& c, const std::string&, int, double d, bool) { c.report_interval = d; }, 0.1},
};

// Null means the name is not one of the client's own, which sends apply_setting() on to the
// init-data check. The comparison is exact, so callers convert the spelling first where '_' is
// allowed.
const OPTION* find_option(const std::string& name) {
    for (const OPTION& o : options) {
        if (name == o.name) return &o;
    }
    return nullptr;
}

// Config files may write names with '_' where the command line has '-'.
std::string option_spelling(std::string name) {
    for (char& ch : name) {
        if (ch == '_') ch = '-';
    }
    return name;
}

// Init-data keys use '_', so "--checkpoint-period 60" and "--checkpoint_period 60" both give the
// key checkpoint_period.
std::string init_spelling(std::string name) {
    for (char& ch : name) {
        if (ch == '-') ch = '_';
    }
    return name;
}

// Checks the value by the option's kind, then stores it. The config is touched only after every
// check has passed, so a refused value leaves it unchanged.
bool apply_option(const OPTION& o, const std::string& value, const INIT_SETTING_CHECK& check_init,
                  CLIENT_CONFIG& c, std::string& err) {
    const std::string what = "--" + std::string(o.name);
    // Only the variable matching the kind is filled; the setter gets the others as 0 or false and
    // ignores them.
    int i = 0;
    double d = 0;
    bool b = false;
    switch (o.kind) {
    case KIND::TEXT:
        // An empty text is refused, so no TEXT option can be used to reset a setting to empty.
        if (value.empty()) {
            err = what + " needs a value";
            return false;
        }
        break;
    case KIND::INT:
        if (!text_to_int(value, i) || i < o.min) {
            // The limit is named only when it is 0; for "upload-status", whose minimum is -1e9,
            // the message just asks for a whole number.
            err = what + ": \"" + value + "\" is not a whole number" +
                  (o.min == 0 ? " of 0 or more" : "");
            return false;
        }
        break;
    case KIND::DOUBLE:
        if (!text_to_double(value, d) || d < o.min) {
            // Prints the limit in short form: 0.05 for "report-interval" is refused as not a
            // number of 0.1 or more.
            char least[32];
            snprintf(least, sizeof least, "%g", o.min);
            err = what + ": \"" + value + "\" is not a number of " + least + " or more";
            return false;
        }
        break;
    case KIND::FLAG:
        if (!text_to_bool(value, b)) {
            err = what + ": \"" + value + "\" is not 1/0, yes/no, true/false or on/off";
            return false;
        }
        break;
    }
    // This option and "progress" below must return before the setter call at the end, because
    // their table rows hold a null setter.
    if (std::string(o.name) == "at") {
        SCHEDULE_ACTION a;
        if (!parse_schedule_action(value, a, err)) return false;
        // The settings of a reread are checked now, so a bad key or value stops the client at
        // startup and not when the action falls due. Without a check function they are all
        // refused.
        if (a.kind == ACTION_KIND::REREAD) {
            std::vector<std::pair<std::string, std::string>> settings;
            split_settings(a.arg, settings, err);
            for (const auto& kv : settings) {
                std::string why;
                if (!check_init || !check_init(kv.first, kv.second, why)) {
                    err = "schedule entry \"" + value + "\": " + (why.empty() ? "bad setting" : why);
                    return false;
                }
            }
        }
        // Entries are kept in the order given; nothing is sorted here.
        c.schedule.push_back(a);
        return true;
    }
    if (std::string(o.name) == "progress") {
        if (value == "auto") c.progress = PROGRESS_MODE::AUTO;
        else if (value == "bar") c.progress = PROGRESS_MODE::BAR;
        else if (value == "lines") c.progress = PROGRESS_MODE::LINES;
        else if (value == "none") c.progress = PROGRESS_MODE::NONE;
        else {
            err = what + ": \"" + value + "\" is not auto, bar, lines or none";
            return false;
        }
        return true;
    }
    o.set(c, value, i, d, b);
    return true;
}

// A name that is not the client's own is an init-data value.
bool apply_setting(const std::string& name, const std::string& value, bool from_file,
                   const INIT_SETTING_CHECK& check_init, CLIENT_CONFIG& c, std::string& err) {
    // Only file names are respelled: "max_restarts" finds its option in a file, while
    // "--max_restarts" on the command line does not and is tried as an init-data value.
    if (const OPTION* o = find_option(from_file ? option_spelling(name) : name)) {
        return apply_option(*o, value, check_init, c, err);
    }
    std::string key = init_spelling(name);
    // Without a check function every unknown name is refused. The check's own message is kept, and
    // the general one is used only when it left err empty.
    if (!check_init || !check_init(key, value, err)) {
        if (err.empty()) err = "unknown option --" + name;
        return false;
    }
    // Repeated keys are all kept, with those from a config file ahead of those from the command
    // line.
    c.init_settings.emplace_back(key, value);
    return true;
}

// Includes '\r', so a file with CRLF line ends reads the same. Blanks inside the text stay.
std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

}  // namespace

// Stops at the first bad line; the settings of the lines before it have already been applied.
bool parse_client_config_file(const std::string& path, const INIT_SETTING_CHECK& check_init,
                              CLIENT_CONFIG& config, std::string& err) {
    std::ifstream in(path);
    if (!in) {
        err = "cannot read config file " + path;
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string text = trimmed(line);
        // A '#' starts a comment only as the first character of the trimmed line; after a value it
        // belongs to the value.
        if (text.empty() || text[0] == '#') continue;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        // Splits at the first '=', so "arg = a=b" gives the value "a=b". With no '=' at all, eq is
        // npos and the substr below takes the whole line as the name.
        size_t eq = text.find('=');
        std::string name = trimmed(text.substr(0, eq));
        if (name.empty()) {
            err = where + "expected NAME = VALUE";
            return false;
        }
        std::string value = eq == std::string::npos ? "" : trimmed(text.substr(eq + 1));
        // A line without '=' is accepted only for a flag, which it switches on: "no-heartbeats"
        // alone means the same as "no-heartbeats = 1".
        if (eq == std::string::npos) {
            const OPTION* o = find_option(option_spelling(name));
            if (!o || o->kind != KIND::FLAG) {
                err = where + "expected NAME = VALUE";
                return false;
            }
            value = "1";
        }
        // Needs its own test because "config" is not in the option table and would otherwise be
        // tried as an init-data name.
        if (option_spelling(name) == "config") {
            err = where + "a config file cannot name another";
            return false;
        }
        std::string why;
        if (!apply_setting(name, value, true, check_init, config, why)) {
            err = where + why;
            return false;
        }
    }
    return true;
}

// Goes over the arguments twice: first for help, version and config files, then for everything
// else. The final checks come last because the command may come from either source.
int parse_client_command_line(int argc, const char* const* argv, const INIT_SETTING_CHECK& check_init,
                              CLIENT_CONFIG& config, std::string& err) {
    // The config file goes first, wherever --config stands among the options.
    for (int k = 1; k < argc; ++k) {
        std::string a = argv[k];
        if (a == "--") break;
        if (a == "--help" || a == "-h") {
            err = client_usage();
            return 1;
        }
        if (a == "--version") {
            err = client_version();
            return 2;
        }
        std::string path;
        if (a == "--config") {
            if (k + 1 >= argc) {
                err = "--config needs a value";
                return -1;
            }
            path = argv[++k];
        } else if (a.rfind("--config=", 0) == 0) {
            path = a.substr(9);
        } else {
            continue;
        }
        // Several config files are read in the order they are named, each adding to or overriding
        // the ones before.
        if (!parse_client_config_file(path, check_init, config, err)) return -1;
    }
    bool command_given = false;
    int k = 1;
    for (; k < argc; ++k) {
        std::string a = argv[k];
        if (a == "--") {
            ++k;
            break;
        }
        // The first word without a leading "--" starts the command; k stays on it, whereas for
        // "--" it was moved one further.
        if (a.rfind("--", 0) != 0) break;
        std::string name = a.substr(2);
        std::string value;
        bool has_value = false;
        // Only the first '=' separates: "--at=5:reread:ncpus=2" gives the name "at" and the value
        // "5:reread:ncpus=2".
        size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }
        if (name == "config") {
            // The file was read in the first pass, but its name must still be stepped over here,
            // or it would be taken for the program.
            if (!has_value) ++k;
            continue;
        }
        const OPTION* o = find_option(name);
        // A flag never consumes the next word, so in "--no-heartbeats prog" the program is prog.
        // An attached value is still honoured: "--no-heartbeats=0" leaves heartbeats on.
        if (o && o->kind == KIND::FLAG) {
            if (!has_value) value = "1";
        } else if (!has_value) {
            if (k + 1 >= argc) {
                err = "--" + name + " needs a value";
                return -1;
            }
            value = argv[++k];
        }
        if (!apply_setting(name, value, false, check_init, config, err)) return -1;
    }
    if (k < argc) {
        // A command given this way replaces one built from "command" and "arg", whether in the
        // file or among the options.
        config.command.clear();
        for (; k < argc; ++k) config.command.push_back(argv[k]);
        command_given = true;
    }
    if (!command_given && config.command.empty()) {
        err = "no application command given (put it after \"--\", or \"command = ...\" in the config file)";
        return -1;
    }
    if (config.data_dir.empty()) {
        err = "--data-dir needs a value";
        return -1;
    }
    // The name has to denote one directory directly below projects/; a slash or a dot name would
    // lead elsewhere.
    if (config.project.find('/') != std::string::npos || config.project == "." ||
        config.project == "..") {
        err = "--project: \"" + config.project + "\" must be a plain directory name";
        return -1;
    }
    return 0;
}

// The option lines come from the table. The three options handled outside it, the action names and
// the exit statuses are written by hand and must be kept in step with the code.
std::string client_usage() {
    std::string text =
        "usage: zelka_client [OPTIONS] [--] PROGRAM [ARGS...]\n"
        "Runs one task the way the ZELKA client does: lays out a data directory,\n"
        "prepares a fresh slot, starts PROGRAM in it and talks to it through the\n"
        "shared channel block until the task ends.\n\n"
        "  --config FILE               read settings from FILE first (lines \"name = value\")\n"
        "  --help                      print this text and exit\n"
        "  --version                   print the version and exit\n";
    for (const OPTION& o : options) {
        std::string left = "  --" + std::string(o.name);
        if (o.kind != KIND::FLAG) left += " " + std::string(o.value_name);
        // Help starts at column 30. "  --slot N" is padded from 10 characters; "  --at
        // [RUN@]SECONDS:ACTION[:ARG]" has 33, so its help moves to a line of its own, indented by
        // 30.
        if (left.size() < 30) left.resize(30, ' ');
        else left += "\n" + std::string(30, ' ');
        text += left + o.help + "\n";
    }
    text +=
        "\nAny other --NAME VALUE sets the init-data value NAME (for example\n"
        "--ncpus 2, --checkpoint_period 60, --cpu_usage_limit 50).\n"
        "Actions: suspend, resume, quit, abort, reread:KEY=VALUE[,...], network-off,\n"
        "network-on, stop-heartbeats, start-heartbeats, trickle-down:FILE, exit.\n"
        "Exit status: 0 finished with status 0, 1 finished with another status,\n"
        "2 bad usage, 3 preparation or start failure, 4 aborted, 5 restart limit\n"
        "reached, 6 timeout, 7 ended without finishing, 8 client left (exit action),\n"
        "9 interrupted.\n"
        "The guide (docs/guide.md, section \"Running a task on your own machine\")\n"
        "shows a task run under the stand-ins.\n";
    return text;
}

// The first line is the client's own version and the second the runtime's interface version; they
// come from separate headers and can change independently.
std::string client_version() {
    char text[80];
    snprintf(text, sizeof(text), "zelka_client %d.%d.%d\nAPI version %s\n", TOVREL_VERSION_MAJOR,
             TOVREL_VERSION_MINOR, TOVREL_VERSION_BUILD, ZELKA_VERSION_STRING);
    return text;
}
