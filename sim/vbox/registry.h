// The hypervisor's per-user state: where it lives (VBOX_USER_HOME, else
// the folder user_home.h names) and the registry of machines and media in it. Commands
// that change the registry hold its lock; the file is replaced atomically, so
// readers need none. Lock order: a machine's lock before the registry lock.
// Thread safety: objects belong to one thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sim/vbox/disk_image.h"

// Paths inside the per-user data directory.
struct VBOX_HOME {
    std::string dir;

    // Finds and creates the directory. 0, or -1 when neither VBOX_USER_HOME
    // nor HOME is set or the directory cannot be created.
    int init();

    std::string registry() const { return dir + "/registry.txt"; }
    std::string registry_lock() const { return dir + "/registry.lock"; }
    std::string machine_lock(const std::string& uuid) const { return dir + "/locks/" + uuid; }
    std::string svc_log() const { return dir + "/VBoxSVC.log"; }
    std::string invocations() const { return dir + "/invocations.txt"; }
    std::string run_dir() const { return dir + "/run"; }
    // Files of a running VM's front end (see vm_runtime.h).
    std::string state_file(const std::string& uuid) const { return run_dir() + "/" + uuid + ".state"; }
    std::string alive_file(const std::string& uuid) const { return run_dir() + "/" + uuid + ".alive"; }
    std::string socket_file(const std::string& uuid) const;
};

struct REGISTERED_MACHINE {
    std::string uuid;
    std::string name;
    std::string path;  // the settings file
};

struct REGISTERED_MEDIUM {
    std::string uuid;
    std::string type;      // "disk", "dvd", "floppy"
    std::string path;
    std::string parent;    // the parent of a differencing image, "" for a base
    std::string image_id;  // the identity the image itself carried when it was registered
};

// image_identity, write_image_identity: sim/vbox/disk_image.h.

// Who uses a medium: a machine's current state, and the snapshots that hold it.
struct MEDIUM_USER {
    REGISTERED_MACHINE machine;
    bool current = false;
    std::vector<std::pair<std::string, std::string>> snapshots;  // name, UUID
};

struct REGISTRY {
    std::vector<REGISTERED_MACHINE> machines;
    std::vector<REGISTERED_MEDIUM> media;

    void clear();
    void parse(const std::string& text);
    std::string write() const;

    // Reads HOME's registry (a missing file is an empty registry).
    void load(const VBOX_HOME& home);
    int save(const VBOX_HOME& home) const;

    // By name or UUID (with or without braces); nullptr when unknown.
    const REGISTERED_MACHINE* find_machine(const std::string& key) const;
    const REGISTERED_MEDIUM* find_medium_by_path(const std::string& path) const;
    const REGISTERED_MEDIUM* find_medium_by_uuid(const std::string& uuid) const;
    // Adds the medium unless its path is known; returns its UUID.
    std::string add_medium(const std::string& type, const std::string& path,
                           const std::string& uuid = "", const std::string& parent = "");
    void remove_medium(const std::string& uuid);
    void remove_machine(const std::string& uuid);

    // The registered machines (other than `except`) whose settings attach
    // the medium, in their current state or in a snapshot.
    std::vector<REGISTERED_MACHINE> machines_using(const std::string& medium_uuid,
                                                   const std::string& except = "") const;
    // The same with what of each machine uses it.
    std::vector<MEDIUM_USER> medium_users(const std::string& medium_uuid) const;
    // The differencing images made from the medium.
    std::vector<REGISTERED_MEDIUM> children(const std::string& medium_uuid) const;
    // The path of the base image under a chain of differencing images.
    std::string base_path(const std::string& medium_uuid) const;
};
