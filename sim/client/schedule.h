// The client stand-in's schedule: what it does to the application and when.
//
// An action is written "[RUN@]SECONDS:ACTION[:ARGUMENT]": SECONDS after the
// start of run RUN (1 when left out; a run is one start of the application,
// the next one follows a temporary exit) the client performs ACTION.
// Thread safety: plain data and pure functions.
#pragma once

#include <string>
#include <vector>

enum class ACTION_KIND {
    SUSPEND,          // "<suspend/>" on process_control
    RESUME,           // "<resume/>"
    QUIT,             // "<quit/>": the task stops and is restarted later
    ABORT,            // "<abort/>": the task is given up
    REREAD,           // rewrite init_data.xml with KEY=VALUE,... then "<reread_app_info/>"
    NETWORK_OFF,      // heartbeats carry the suspend_network flag
    NETWORK_ON,       // heartbeats without it, and "<network_available/>"
    STOP_HEARTBEATS,  // no more heartbeats
    START_HEARTBEATS, // heartbeats again
    TRICKLE_DOWN,     // copy FILE into the slot and send "<have_trickle_down/>"
    EXIT,             // the client itself leaves at once, telling the application nothing
};

struct SCHEDULE_ACTION {
    int run = 1;
    double at = 0;     // seconds after the start of the run
    ACTION_KIND kind = ACTION_KIND::SUSPEND;
    std::string arg;   // REREAD: "KEY=VALUE,..."; TRICKLE_DOWN: a file path
    bool done = false;
};

// Reads one action from its text; false with a message in `err` on bad text
// (unknown action, missing or superfluous argument, bad number).
bool parse_schedule_action(const std::string& text, SCHEDULE_ACTION& action, std::string& err);

// The action's name as written in a schedule ("suspend", "network-off", ...).
const char* action_name(ACTION_KIND kind);

// Splits a REREAD argument "KEY=VALUE,KEY=VALUE" into pairs; false with a
// message in `err` when an item has no '=' or an empty key.
bool split_settings(const std::string& text,
                    std::vector<std::pair<std::string, std::string>>& out, std::string& err);
