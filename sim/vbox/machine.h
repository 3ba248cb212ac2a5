// A machine's settings file (BASEFOLDER/NAME/NAME.vbox): everything needed to
// restore the machine after the registry is lost — hardware settings,
// controllers, attached media, shared folders, bandwidth groups, port
// forwards, snapshots and the saved state. Plain text, one record line each
// (see record_line.h); written atomically, so readers need no lock.
// Thread safety: a MACHINE object belongs to one thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sim/vbox/sim_time.h"

struct CONTROLLER {
    std::string name;
    std::string bus;    // "ide", "sata", "scsi", "sas", "floppy", ...
    std::string type;   // chipset: "PIIX4", "IntelAhci", "LsiLogic", "I82078", ...
    int port_count = 2;
    bool host_io_cache = true;
};

struct ATTACHMENT {
    std::string controller;
    int port = 0;
    int device = 0;
    std::string type;         // "hdd", "dvddrive", "fdd"
    std::string medium_uuid;
    std::string path;
};

struct SHARED_FOLDER {
    std::string name;
    std::string host_path;
    bool writable = true;
    bool automount = false;
};

struct BANDWIDTH_GROUP {
    std::string name;
    std::string type;      // "network" or "disk"
    long long limit = 0;   // bytes per second
};

struct SNAPSHOT {
    std::string uuid;
    std::string parent;    // "" for a root
    std::string name;
    std::string description;
    std::string time;
    std::string state_file;  // saved guest state of a live snapshot, "" otherwise
    std::vector<ATTACHMENT> media;  // the hard disks it holds, as they were attached
};

struct MACHINE {
    std::string settings_file;  // where it was read from or will be written
    std::string uuid;
    std::string name;
    std::string ostype;
    std::string description;
    std::vector<std::pair<std::string, std::string>> options;  // modifyvm settings
    std::vector<std::string> port_forwards;                     // "name,tcp,hostip,hport,guestip,gport"
    std::vector<CONTROLLER> controllers;
    std::vector<ATTACHMENT> attachments;
    std::vector<SHARED_FOLDER> shared_folders;
    std::vector<BANDWIDTH_GROUP> bandwidth_groups;
    std::vector<SNAPSHOT> snapshots;  // in creation order
    std::string current_snapshot;
    std::string state = "poweroff";   // "poweroff", "saved", "aborted" or "aborted-saved" when no front end runs
    std::string state_file;
    std::string state_change;         // "2026-12-22T03:04:05.678000000"

    void clear();
    // 0, or -1 when the text is not a settings file (no machine line).
    int parse(const std::string& text);
    std::string write() const;

    std::string option(const std::string& key, const std::string& fallback = "") const;
    void set_option(const std::string& key, const std::string& value);
    CONTROLLER* find_controller(const std::string& name);
    SNAPSHOT* find_snapshot(const std::string& name_or_uuid);
    std::string folder() const;  // the directory holding the settings file
};

// Reads a settings file. 0, or -1 when it is missing or not a settings file.
int load_machine(const std::string& path, MACHINE& machine);
// Writes machine.settings_file atomically. 0 or -1.
int save_machine(const MACHINE& machine);
