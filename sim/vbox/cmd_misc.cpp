// `bandwidthctl add|set|remove|list` and `sharedfolder add|remove`.
#include <cstdio>
#include <cstdlib>

#include "sim/vbox/sim_files.h"
#include "sim/vbox/tool.h"
#include "sim/vbox/vm_runtime.h"

// Edits the bandwidth groups and shared folders kept in a machine's settings, without talking to a
// running VM. Both commands check their arguments first, then have lock_machine load the MACHINE
// and take the lock, change the list in memory and finish with save_machine. Every refusal returns
// before that save, so a failed command leaves the stored settings as they were. Limits pass
// through parse_limit and are stored in bytes per second.
static const char* BW_FILE = "VBoxManageBandwidthControl.cpp";

// Bytes per second for a limit text ("1024G", "512K", "8m", "100"). False on
// a bad number or unit suffix.
static bool parse_limit(const std::string& text, long long& bytes, bool& bad_suffix) {
    // Cleared first so the caller can tell the two failures apart: "10X" sets it and gets the
    // suffix message, while "G" or "-5" has no leading digit and leaves it false.
    bad_suffix = false;
    size_t n = 0;
    while (n < text.size() && isdigit(static_cast<unsigned char>(text[n]))) n++;
    if (n == 0) return false;
    long long v = atoll(text.substr(0, n).c_str());
    std::string unit = text.substr(n);
    long long scale;
    // Uppercase units and a bare number count in binary bytes, so "100" means 100 MiB, or
    // 104857600. Lowercase units count decimal bits: "8m" is 8 * 125000 = 1000000 bytes, which is
    // 8 million bits. The case of the letter therefore changes the result.
    if (unit.empty() || unit == "M") scale = 1024LL * 1024;
    else if (unit == "K") scale = 1024;
    else if (unit == "G") scale = 1024LL * 1024 * 1024;
    else if (unit == "k") scale = 125;
    else if (unit == "m") scale = 125000;
    else if (unit == "g") scale = 125000000;
    else {
        bad_suffix = true;
        return false;
    }
    bytes = v * scale;
    return true;
}

// The machine is args[1] and the action args[2], the reverse of cmd_sharedfolder. Arguments are
// checked before the machine is locked, apart from the limit and type, which are looked at only
// once it is loaded.
int cmd_bandwidthctl(TOOL& t) {
    if (t.args.size() < 3) return t.syntax_error("Not enough parameters");
    const std::string& action = t.args[2];
    if (action != "add" && action != "set" && action != "remove" && action != "list") {
        return t.syntax_error("Invalid parameter '" + action + "'");
    }
    std::string group;
    // Options start after the group name, at index 4; list takes no group, so its options start at
    // 3.
    size_t from = 3;
    if (action != "list") {
        if (t.args.size() < 4) return t.syntax_error("Not enough parameters");
        group = t.args[3];
        from = 4;
    }
    OPTION_LIST opts;
    int rc = t.read_options(from, {{"type", true}, {"limit", true}}, opts, nullptr);
    if (rc) return rc;
    std::string type, limit;
    // A later entry overwrites an earlier one, so the last --type or --limit in the list wins.
    for (const auto& o : opts) {
        if (o.first == "type") type = o.second;
        if (o.first == "limit") limit = o.second;
    }
    MACHINE m;
    // Declared at function scope so that it outlives the change and the save_machine call at the
    // end.
    SIM_LOCK lock;
    if (t.lock_machine(t.args[1], m, lock, find_machine_context("Bstr(a->argv[0]).raw()", 233, BW_FILE))) {
        return 1;
    }
    // Read once under the lock. Add and remove refuse an online machine, while set and list go
    // ahead.
    bool running = is_online_state(vm_status(t.home, m).state);
    if (action == "list") {
        // Listing returns from here and never reaches save_machine. A type other than "network" is
        // printed as Disk.
        for (const BANDWIDTH_GROUP& b : m.bandwidth_groups) {
            printf("Name: '%s', Type: %s, Limit: %lld bytes/sec\n", b.name.c_str(),
                   b.type == "network" ? "Network" : "Disk", b.limit);
        }
        return 0;
    }
    long long bytes = 0;
    bool bad_suffix = false;
    // Add and set both need a limit, and it is parsed before the group is looked up, so a bad
    // limit is reported ahead of a missing or duplicate group.
    if (action != "remove") {
        if (limit.empty()) return t.syntax_error("Limit is not specified");
        if (!parse_limit(limit, bytes, bad_suffix)) {
            return t.error(bad_suffix ? "Invalid unit suffix. Valid suffixes are: k, m, g, K, M, G"
                                      : "Limit '" + limit + "' is invalid");
        }
    }
    // Points into the vector itself, so set can change the limit in place. A push_back or erase
    // may invalidate it, which is why it is not used after either one.
    BANDWIDTH_GROUP* existing = nullptr;
    for (BANDWIDTH_GROUP& b : m.bandwidth_groups) {
        if (b.name == group) existing = &b;
    }
    std::string not_found = "Could not find a bandwidth group named '" + group + "'";
    if (action == "add") {
        if (type != "disk" && type != "network") return t.error("Invalid bandwidth group type");
        if (running) return t.error("Bandwidth groups cannot be created while the VM is running");
        if (existing) {
            return t.api_error("Bandwidth group named '" + group + "' already exists", VBOX_E_OBJECT_IN_USE,
                               "BandwidthControl", "IBandwidthControl",
                               "\"CreateBandwidthGroup(name.raw(), enmType, (LONG64)cMaxBytesPerSec)\" at line 125 of file " +
                                   std::string(BW_FILE));
        }
        // Reached only when no group has this name, which keeps names unique for the lookup above
        // and the erase below.
        m.bandwidth_groups.push_back({group, type, bytes});
    } else if (action == "set") {
        if (!existing) {
            return t.api_error(not_found, VBOX_E_OBJECT_NOT_FOUND, "BandwidthControl", "IBandwidthControl",
                               "\"GetGroup(name.raw(), bwGroup.asOutParam())\" at line 180 of file " +
                                   std::string(BW_FILE));
        }
        existing->limit = bytes;
    } else {
        if (running) return t.error("Bandwidth groups cannot be deleted while the VM is running");
        if (!existing) {
            return t.api_error(not_found, VBOX_E_OBJECT_NOT_FOUND, "BandwidthControl", "IBandwidthControl",
                               "\"DeleteBandwidthGroup(name.raw())\" at line 207 of file " + std::string(BW_FILE));
        }
        // The erase shifts the later elements down, so the loop stops at the first match instead
        // of going on with an index that now means another group.
        for (size_t i = 0; i < m.bandwidth_groups.size(); i++) {
            if (m.bandwidth_groups[i].name == group) {
                m.bandwidth_groups.erase(m.bandwidth_groups.begin() + static_cast<long>(i));
                break;
            }
        }
    }
    save_machine(m);
    return 0;
}

// Here the action is args[1] and the machine args[2]. Both actions need a machine that is offline,
// and both identify the folder by its name alone.
int cmd_sharedfolder(TOOL& t) {
    if (t.args.size() < 3) return t.syntax_error("Not enough parameters");
    const std::string& action = t.args[1];
    if (action != "add" && action != "remove") return t.syntax_error("Invalid parameter '" + action + "'");
    OPTION_LIST opts;
    int rc = t.read_options(3, {{"name", true}, {"hostpath", true}, {"readonly", false},
                                {"automount", false}},
                            opts, nullptr);
    if (rc) return rc;
    std::string name, hostpath;
    bool readonly = false, automount = false;
    for (const auto& o : opts) {
        if (o.first == "name") name = o.second;
        if (o.first == "hostpath") hostpath = o.second;
        if (o.first == "readonly") readonly = true;
        if (o.first == "automount") automount = true;
    }
    // The name is required for both actions, the host path only for add; remove accepts --hostpath
    // but does not use it.
    if (name.empty()) return t.syntax_error("No shared folder name was given");
    if (action == "add" && hostpath.empty()) return t.syntax_error("No host path (--hostpath) was given");
    const char* misc = "VBoxManageMisc.cpp";
    MACHINE m;
    SIM_LOCK lock;
    if (t.lock_machine(t.args[2], m, lock, find_machine_context("Bstr(a->argv[1]).raw()", 1089, misc))) {
        return 1;
    }
    // Checked after the lock is taken and before the lookup, so an online machine is refused
    // whether or not the folder exists.
    if (is_online_state(vm_status(t.home, m).state)) return t.session_locked(m, misc, 1111);
    SHARED_FOLDER* existing = nullptr;
    for (SHARED_FOLDER& s : m.shared_folders) {
        if (s.name == name) existing = &s;
    }
    if (action == "add") {
        // Built once because both refusals of add name the same call.
        std::string context =
            "\"CreateSharedFolder(Bstr(name).raw(), Bstr(hostpath).raw(), fWritable, fAutoMount, "
            "Bstr(strAutoMountPoint).raw())\" at line 1121 of file " + std::string(misc);
        // The first character can be read because an empty host path was already refused for add.
        // A relative path such as "data/x" is refused here, and the path is not checked against
        // the disk.
        if (hostpath[0] != '/') {
            return t.api_error("Shared folder path '" + hostpath + "' is not absolute", NS_ERROR_INVALID_ARG,
                               "SessionMachine", "IMachine", context);
        }
        if (existing) {
            return t.api_error("Shared folder named '" + name + "' already exists", VBOX_E_OBJECT_IN_USE,
                               "SessionMachine", "IMachine", context);
        }
        // The third value is the inverse of the option: without --readonly it is true, so folders
        // are writable by default.
        m.shared_folders.push_back({name, hostpath, !readonly, automount});
    } else {
        if (!existing) {
            return t.api_error("Could not find a shared folder named '" + name + "'", VBOX_E_OBJECT_NOT_FOUND,
                               "SessionMachine", "IMachine",
                               "\"RemoveSharedFolder(Bstr(name).raw())\" at line 1175 of file " + std::string(misc));
        }
        // Searches again by index because erase needs an iterator, and leaves the loop at once
        // since the erase moves the elements behind it.
        for (size_t i = 0; i < m.shared_folders.size(); i++) {
            if (m.shared_folders[i].name == name) {
                m.shared_folders.erase(m.shared_folders.begin() + static_cast<long>(i));
                break;
            }
        }
    }
    save_machine(m);
    return 0;
}
