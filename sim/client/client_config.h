// The client stand-in's settings: command line and config file.
//
// Every setting has one name, written "--name VALUE" (or "--name=VALUE") on
// the command line and "name = VALUE" in the config file (read first, with
// --config FILE; the command line then overrides single values and adds to
// lists). Flags take no value on the command line and 1/0, yes/no, true/false
// or on/off in the file. Names the client does not know itself are init-data
// values (ncpus, checkpoint_period, cpu_usage_limit, ...), checked by the
// caller's `check_init` function. After "--" (or at the first argument that
// is not an option) the rest of the command line is the application's
// command: the program and its arguments.
// Thread safety: plain data and functions without shared state.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sim/client/schedule.h"

enum class PROGRESS_MODE { AUTO, BAR, LINES, NONE };

struct CLIENT_CONFIG {
    std::string data_dir = "zelka_data";  // holds projects/, slots/, outbox/, uploads/
    std::string project = "zelka_app";    // the project directory's name below projects/
    int slot = 0;
    std::string app_dir;                  // application folder: every regular file in it
    std::vector<std::string> app_files;   // further application files
    std::vector<std::string> soft_links;  // application files placed as soft-link files
    bool soft_link_all = false;           // every application file but the program
    std::vector<std::string> command;     // program and arguments
    bool use_client_pid = false;          // init data names this process as the client
    bool heartbeats = true;               // send "<heartbeat/>" every second
    double wss = 0;                       // "<wss>" in heartbeats when above 0
    double max_wss = 0;                   // "<max_wss>" in heartbeats when above 0
    std::vector<SCHEDULE_ACTION> schedule;
    double max_restart_delay = 10;        // cap on the delay a temporary exit asks for
    int max_restarts = 5;
    double timeout = 0;                   // whole task, seconds; 0 for none
    double grace = 60;                    // after quit or abort, before the client kills the process
    int upload_status = 0;                // status written for every upload that could be copied
    std::string summary_file;
    PROGRESS_MODE progress = PROGRESS_MODE::AUTO;
    double report_interval = 10;          // seconds between plain progress lines
    std::vector<std::pair<std::string, std::string>> init_settings;  // in the order given
};

// Checks an init-data value; false with a message in `err`.
using INIT_SETTING_CHECK =
    std::function<bool(const std::string& key, const std::string& value, std::string& err)>;

// Reads the command line (argv[0] is the client itself) into `config`, the
// config file first when --config names one. Returns 0; 1 when help was asked
// for, 2 when the version was (the text is in `err`); -1 with a message in `err` on a bad option, a
// bad value, an unreadable config file or a missing command.
int parse_client_command_line(int argc, const char* const* argv, const INIT_SETTING_CHECK& check_init,
                              CLIENT_CONFIG& config, std::string& err);

// Reads a config file into `config`; false with a message (naming the file
// and line) in `err`.
bool parse_client_config_file(const std::string& path, const INIT_SETTING_CHECK& check_init,
                              CLIENT_CONFIG& config, std::string& err);

// The usage text.
std::string client_usage();
// "zelka_client 7.7.26170" and the runtime's interface version, one per line.
std::string client_version();
