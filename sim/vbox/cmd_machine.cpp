// `createvm`, `registervm`, `unregistervm` and `modifyvm`.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <unistd.h>

#include "sim/vbox/os_types.h"
#include "sim/vbox/sim_files.h"
#include "sim/vbox/sim_uuid.h"
#include "sim/vbox/snapshot_media.h"
#include "sim/vbox/tool.h"
#include "sim/vbox/vm_runtime.h"

static const char* MISC_FILE = "VBoxManageMisc.cpp";

// Characters a file name cannot hold become "_" in the folder and file name.
static std::string file_safe_name(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        if (c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
            c == '>' || c == '|') {
            c = '_';
        }
    }
    return out;
}

// Same rule as in cmd_list.cpp, where `list systemproperties` prints this folder; change both
// together, or callers will look for new machines in the wrong place.
static std::string default_machine_folder(const TOOL& t) {
    const char* home = getenv("HOME");
    return home && *home ? std::string(home) + "/VirtualBox VMs" : t.home.dir + "/Machines";
}

// Checks the options, then writes the settings file, then registers the machine if --register was
// given. Each check comes before the first write, so a refused command leaves no folder or file
// behind.
int cmd_createvm(TOOL& t) {
    OPTION_LIST opts;
    int rc = t.read_options(1, {{"name", true}, {"basefolder", true}, {"ostype", true},
                                {"register", false}, {"uuid", true}, {"groups", true}},
                            opts, nullptr);
    if (rc) return rc;
    std::string name, base, ostype = "Other", uuid, group;
    bool do_register = false;
    // Options are applied in the order given, so the last of several equal ones wins: `--name a
    // --name b` creates "b".
    for (const auto& o : opts) {
        if (o.first == "name") name = o.second;
        if (o.first == "basefolder") base = o.second;
        if (o.first == "ostype") ostype = o.second;
        if (o.first == "register") do_register = true;
        if (o.first == "uuid") uuid = o.second;
        if (o.first == "groups") group = o.second;
    }
    if (name.empty()) return t.syntax_error("Parameter --name is required");
    // Built ahead of the checks because three of the failures below report the same call.
    std::string context =
        "\"CreateMachine(bstrSettingsFile.raw(), bstrName.raw(), ComSafeArrayAsInParam(groups), "
        "bstrOsTypeId.raw(), createFlags.raw(), machine.asOutParam())\" at line 272 of file " +
        std::string(MISC_FILE);
    // From 7.1 the unknown type gives one plain error line, before that a full API error with
    // component, interface and context.
    if (!known_os_type(ostype)) {
        if (t.release.at_least(7, 1)) return t.error("Unknown or invalid guest OS type given.");
        return t.api_error("Guest OS type '" + ostype + "' is invalid", NS_ERROR_INVALID_ARG,
                           "VirtualBox", "IVirtualBox", context);
    }
    std::string folder = absolute_path(base.empty() ? default_machine_folder(t) : base);
    // "/" is the top group and adds no folder. "/lab" and "lab" both lead to "<base>/lab", since
    // the leading slash is dropped before one is added.
    if (!group.empty() && group != "/") folder += "/" + group.substr(group[0] == '/' ? 1 : 0);
    // Only the path uses the cleaned name; the machine keeps the name as given. "a:b" and "a?b"
    // both become "a_b", and the existence check further down then stops the second from
    // overwriting the first one's settings.
    std::string safe = file_safe_name(name);
    MACHINE m;
    m.settings_file = folder + "/" + safe + "/" + safe + ".vbox";
    // Without a --uuid, or with one that does not look like a UUID, the machine gets a new one.
    m.uuid = looks_like_uuid(uuid) ? uuid : new_uuid();
    m.name = name;
    m.ostype = ostype;
    m.state_change = utc_time_text();
    if (path_exists(m.settings_file)) {
        return t.api_error("Machine settings file '" + m.settings_file + "' already exists",
                           VBOX_E_FILE_ERROR, "Machine", "IMachine", context);
    }
    // Declared outside the `if` because the duplicate check before the files are written and the
    // registration after them must work on the same loaded registry under the same lock.
    SIM_LOCK reg_lock;
    REGISTRY reg;
    if (do_register) {
        // The lock comes before the load: a registry read earlier could miss another command's
        // entry, and saving it would drop that entry again.
        reg_lock.lock(t.home.registry_lock());
        reg.load(t.home);
        if (reg.find_machine(name) || reg.find_machine(m.uuid)) {
            return t.api_error("Cannot register the machine '" + name +
                                   "' because a machine with the same name or UUID already exists",
                               VBOX_E_OBJECT_IN_USE, "VirtualBox", "IVirtualBox",
                               "\"RegisterMachine(machine)\" at line 280 of file " + std::string(MISC_FILE));
        }
    }
    // The settings file is written before the registry is saved, so the registry does not come to
    // name a machine whose file could not be written.
    if (make_directories(m.folder()) != 0 || save_machine(m) != 0) {
        return t.api_error("Could not create the directory '" + m.folder() + "' (VERR_ACCESS_DENIED)",
                           VBOX_E_FILE_ERROR, "Machine", "IMachine", context);
    }
    if (do_register) {
        reg.machines.push_back({m.uuid, m.name, m.settings_file});
        reg.save(t.home);
    }
    printf("Virtual machine '%s' is created%s.\n", name.c_str(), do_register ? " and registered" : "");
    printf("UUID: %s\n", m.uuid.c_str());
    printf("Settings file: '%s'\n", m.settings_file.c_str());
    return 0;
}

// Registers the media a machine's settings name, so that a registry rebuilt
// by registervm knows them again.
static void register_machine_media(REGISTRY& reg, const MACHINE& m) {
    // Snapshots' disks first, so that the images made from them find their parents.
    for (const SNAPSHOT& s : m.snapshots) {
        for (const ATTACHMENT& a : s.media) reg.add_medium("disk", a.path, a.medium_uuid);
    }
    for (const ATTACHMENT& a : m.attachments) {
        // Registered media use other type words than attachments: "hdd" becomes "disk" and
        // "dvddrive" becomes "dvd". Any other attachment type counts as a floppy.
        const char* type = a.type == "hdd" ? "disk" : a.type == "dvddrive" ? "dvd" : "floppy";
        reg.add_medium(type, a.path, a.medium_uuid);
    }
}

// Loads the settings file first and touches the registry only when that worked. The name and UUID
// come from the file, and either one being registered already is enough to refuse.
int cmd_registervm(TOOL& t) {
    if (t.args.size() != 2) return t.syntax_error("Incorrect number of parameters");
    // The absolute form is what gets stored, so the entry still holds when later commands run from
    // another directory.
    std::string path = absolute_path(t.args[1]);
    std::string context = "\"OpenMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())\" at line 124 of file " +
                          std::string(MISC_FILE);
    MACHINE m;
    if (!path_exists(path)) {
        // A missing file produces three messages in this order, while a file that exists but
        // cannot be loaded produces just the API error.
        t.error("Runtime error opening '" + path + "' for reading: -102(File not found.).");
        t.error("/home/vbox/src/VBox/Main/src-server/MachineImpl.cpp[480] (nsresult "
                "Machine::initFromSettings(VirtualBox*, const com::Utf8Str&, const com::Guid*))");
        return t.api_error("Could not open the settings file '" + path + "'", NS_ERROR_FAILURE,
                           "Machine", "IMachine", context);
    }
    if (load_machine(path, m) != 0) {
        return t.api_error("Not a valid machine settings file '" + path + "'", NS_ERROR_FAILURE,
                           "Machine", "IMachine", context);
    }
    SIM_LOCK reg_lock;
    reg_lock.lock(t.home.registry_lock());
    REGISTRY reg;
    reg.load(t.home);
    if (reg.find_machine(m.uuid) || reg.find_machine(m.name)) {
        return t.api_error("Cannot register the machine '" + m.name + "' (UUID {" + m.uuid +
                               "}) because a machine with the same name or UUID already exists",
                           VBOX_E_OBJECT_IN_USE, "VirtualBox", "IVirtualBox",
                           "\"RegisterMachine(machine)\" at line 126 of file " + std::string(MISC_FILE));
    }
    reg.machines.push_back({m.uuid, m.name, path});
    // Done before the save, so that the machine and its media reach the registry file together.
    register_machine_media(reg, m);
    reg.save(t.home);
    // The registry lock is given up before the machine lock is taken. cmd_unregistervm takes the
    // machine lock first and the registry lock second, so holding both here in the opposite order
    // could leave two commands waiting for each other.
    reg_lock.unlock();
    SIM_LOCK lock;
    lock.lock(t.home.machine_lock(m.uuid));
    if (reap_frontend(t.home, m)) save_machine(m);
    return 0;
}


// rmdir itself refuses a directory that still has entries, so no test is needed and files the
// simulator did not put there keep their folder.
static void remove_if_empty(const std::string& dir) { rmdir(dir.c_str()); }

// Removes the machine's files as `unregistervm --delete` does; `disks` are
// the hard disks that go with it.
static void delete_machine_files(const MACHINE& m, const std::vector<std::string>& disks) {
    std::string folder = m.folder();
    // Results of unlink are ignored here and below: a file that is already gone does not stop the
    // rest of the cleanup.
    for (const std::string& path : disks) unlink(path.c_str());
    if (!m.state_file.empty()) unlink(m.state_file.c_str());
    for (const SNAPSHOT& s : m.snapshots) {
        if (!s.state_file.empty()) unlink(s.state_file.c_str());
    }
    std::string logs = folder + "/Logs";
    if (DIR* d = opendir(logs.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            // Matches by prefix, so rotated logs such as "VBox.log.1" go too. Other files in the
            // folder stay, and with them the folder.
            if (n.compare(0, 8, "VBox.log") == 0 || n == "VBoxStartup.log") {
                unlink((logs + "/" + n).c_str());
            }
        }
        closedir(d);
    }
    // Inner directories go before the machine folder, which can only be removed once they and the
    // settings files are gone.
    remove_if_empty(logs);
    remove_if_empty(folder + "/Snapshots");
    unlink(m.settings_file.c_str());
    unlink((m.settings_file + "-prev").c_str());
    remove_if_empty(folder);
}

// Takes one of two ways. A machine whose settings cannot be read only loses its registry entry. A
// readable one is locked, checked to be offline, stripped of its differencing images, and taken
// out of the registry; with a delete option its files go last.
int cmd_unregistervm(TOOL& t) {
    std::vector<std::string> positional;
    OPTION_LIST opts;
    int rc = t.read_options(1, {{"delete", false}, {"delete-all", false}}, opts, &positional);
    if (rc) return rc;
    if (positional.size() != 1) return t.syntax_error("Incorrect number of parameters");
    // Both accepted options are plain flags with the same effect here, so the presence of either
    // is all that counts.
    bool del = !opts.empty();
    REGISTERED_MACHINE lost;
    if (t.inaccessible_machine(positional[0], lost)) {
        // Nothing of an inaccessible machine can be read; only its
        // registration goes, and not while its VM process holds it.
        MACHINE held;
        // The settings cannot be loaded, so the status is asked for with a machine that has
        // nothing but its UUID filled in.
        held.uuid = lost.uuid;
        if (is_online_state(vm_status(t.home, held).state)) {
            return t.api_error("Cannot unregister the machine '" + lost.name + "' while it is locked",
                               VBOX_E_INVALID_OBJECT_STATE, "Machine", "IMachine",
                               "\"Unregister(CleanupMode_DetachAllReturnHardDisksOnly, "
                               "ComSafeArrayAsOutParam(aMedia))\" at line 247 of file " + std::string(MISC_FILE));
        }
        SIM_LOCK reg_lock;
        reg_lock.lock(t.home.registry_lock());
        REGISTRY reg;
        reg.load(t.home);
        reg.remove_machine(lost.uuid);
        reg.save(t.home);
        if (del) t.progress();
        return 0;
    }
    MACHINE m;
    SIM_LOCK lock;
    if (t.lock_machine(positional[0], m, lock,
                       find_machine_context("Bstr(VMName).raw()", 228, MISC_FILE))) {
        return 1;
    }
    // Asked after the machine lock is held, so the answer belongs to the same locked stretch as
    // the removal that follows.
    if (is_online_state(vm_status(t.home, m).state)) {
        return t.api_error("Cannot unregister the machine '" + m.name + "' while it is locked",
                           VBOX_E_INVALID_OBJECT_STATE, "Machine", "IMachine",
                           "\"Unregister(CleanupMode_DetachAllReturnHardDisksOnly, "
                           "ComSafeArrayAsOutParam(aMedia))\" at line 247 of file " + std::string(MISC_FILE));
    }
    SIM_LOCK reg_lock;
    reg_lock.lock(t.home.registry_lock());
    REGISTRY reg;
    reg.load(t.home);
    // Comes before the list below is built: `held` keeps pointers into m's attachments and
    // snapshots, so m must not change from there until the loop over them has finished.
    drop_differencing_images(reg, m, del);
    // Without --delete the media stay registered; with it the hard disks go
    // that only this machine uses: attached now or held by its snapshots.
    std::vector<const ATTACHMENT*> held;
    for (const ATTACHMENT& a : m.attachments) held.push_back(&a);
    for (const SNAPSHOT& snapshot : m.snapshots) {
        for (const ATTACHMENT& a : snapshot.media) held.push_back(&a);
    }
    std::vector<std::string> disks;
    for (const ATTACHMENT* a : held) {
        // Without a delete option this skips each medium, leaving both the media entries and the
        // files alone. With one, a medium that another machine uses is kept as well.
        if (!del || !reg.machines_using(a->medium_uuid, m.uuid).empty()) continue;
        // A disk may be attached now and also held by snapshots; the search keeps its path from
        // being listed twice. DVD and floppy images lose their registration below, but their files
        // are not put on the list to delete.
        if (a->type == "hdd" && std::find(disks.begin(), disks.end(), a->path) == disks.end()) {
            disks.push_back(a->path);
        }
        reg.remove_medium(a->medium_uuid);
    }
    reg.remove_machine(m.uuid);
    reg.save(t.home);
    // The registry is saved and released before any listed file is deleted. If the command is cut
    // short after this, stray files may remain, but no entry points to a machine whose files it
    // has removed.
    reg_lock.unlock();
    if (del) {
        delete_machine_files(m, disks);
        t.progress();
    }
    return 0;
}

// ---- modifyvm ----

struct MODIFY_OPTION {
    // Without the leading "--"; the same word is the key under which set_option stores the value.
    const char* name;
    const char* kind;  // "onoff", "int", "any", or a "|"-separated list of words
};

// An option missing from this table is refused as unknown. `kind` checks only the form of a value;
// limits that depend on the option, such as the memory size, are tested later in cmd_modifyvm.
static const MODIFY_OPTION MODIFY_OPTIONS[] = {
    {"description", "any"}, {"ostype", "any"}, {"memory", "int"}, {"cpus", "int"},
    {"vram", "int"}, {"cpuexecutioncap", "int"}, {"acpi", "onoff"}, {"ioapic", "onoff"},
    {"pae", "onoff"}, {"longmode", "onoff"}, {"hpet", "onoff"}, {"hwvirtex", "onoff"},
    {"nestedpaging", "onoff"}, {"largepages", "onoff"}, {"vtxvpid", "onoff"}, {"vtxux", "onoff"},
    {"x2apic", "onoff"}, {"apic", "onoff"}, {"rtcuseutc", "onoff"}, {"nested-hw-virt", "onoff"},
    {"boot1", "none|floppy|dvd|disk|net"}, {"boot2", "none|floppy|dvd|disk|net"},
    {"boot3", "none|floppy|dvd|disk|net"}, {"boot4", "none|floppy|dvd|disk|net"},
    {"nic1", "none|null|nat|bridged|intnet|hostonly|generic|natnetwork"},
    {"nictype1", "Am79C970A|Am79C973|Am79C960|82540EM|82543GC|82545EM|virtio"},
    {"natdnsproxy1", "onoff"}, {"natdnshostresolver1", "onoff"}, {"cableconnected1", "onoff"},
    {"bridgeadapter1", "any"}, {"macaddress1", "any"}, {"nicspeed1", "int"}, {"natpf1", "any"},
    {"usb", "onoff"}, {"usbohci", "onoff"}, {"usbehci", "onoff"}, {"usbxhci", "onoff"},
    {"uart1", "any"}, {"uart2", "any"}, {"lpt1", "any"}, {"lpt2", "any"},
    {"audio", "none|null|dsound|was|oss|alsa|pulse|coreaudio"}, {"audio-driver", "any"},
    {"audio-enabled", "onoff"},
    {"clipboard", "disabled|hosttoguest|guesttohost|bidirectional"},
    {"clipboard-mode", "disabled|hosttoguest|guesttohost|bidirectional"},
    {"draganddrop", "disabled|hosttoguest|guesttohost|bidirectional"},
    {"drag-and-drop", "disabled|hosttoguest|guesttohost|bidirectional"},
    {"vrde", "onoff"}, {"vrdeextpack", "any"}, {"vrdeauthlibrary", "any"},
    {"vrdeauthtype", "null|external|guest"}, {"vrdeport", "any"}, {"vrdeaddress", "any"},
    {"vrdemulticon", "onoff"}, {"graphicscontroller", "none|vboxvga|vmsvga|vboxsvga"},
    {"chipset", "piix3|ich9"}, {"firmware", "bios|efi|efi32|efi64"}, {"monitorcount", "int"},
    {"accelerate3d", "onoff"}, {"pagefusion", "onoff"},
};

// Tests a value against the `kind` of its option: for "boot1", "dvd" fits and "cd" does not.
static bool value_fits(const char* kind, const std::string& v) {
    std::string k = kind;
    if (k == "any") return true;
    if (k == "onoff") return v == "on" || v == "off";
    if (k == "int") {
        // The tool reads these as unsigned 32-bit numbers.
        return !v.empty() && v.size() <= 10 && v.find_first_not_of("0123456789") == std::string::npos &&
               strtoull(v.c_str(), nullptr, 10) <= 0xFFFFFFFFull;
    }
    // Bars around both the list and the value make only whole words match: "|vms|" is not found in
    // "|none|vboxvga|vmsvga|vboxsvga|". An empty value becomes "||", which does not occur in the
    // lists.
    std::string words = "|" + k + "|";
    return words.find("|" + v + "|") != std::string::npos;
}

// The machine's own refusal of a number outside what a guest may have, as
// the setter reports it; 0 when `value` of option `name` is in range.
static int check_guest_limit(TOOL& t, const std::string& name, const std::string& value) {
    // Options other than the three tested below may hold any text; their number is computed but
    // not used.
    unsigned long v = strtoul(value.c_str(), nullptr, 10);
    // Returns the status from api_error, and the caller stops on any status but 0. The message
    // reports the setter and position that belong to the refused option.
    auto refuse = [&](const std::string& message, const char* component, const char* interface,
                      const std::string& setter, int line) {
        return t.api_error(message, NS_ERROR_INVALID_ARG, component, interface,
                           "\"" + setter + "(ValueUnion.u32)\" at line " + std::to_string(line) +
                               " of file VBoxManageModifyVM.cpp");
    };
    // For example, limits 1 and 64 with no unit give " (must be in range [1, 64])".
    auto range = [](unsigned low, unsigned high, const char* unit) {
        return " (must be in range [" + std::to_string(low) + ", " + std::to_string(high) + "]" + unit + ")";
    };
    if (name == "memory" && (v < GUEST_RAM_MIN_MB || v > GUEST_RAM_MAX_MB)) {
        return refuse("Invalid RAM size: " + value + " MB" + range(GUEST_RAM_MIN_MB, GUEST_RAM_MAX_MB, " MB"),
                      "SessionMachine", "IMachine", "COMSETTER(MemorySize)", 669);
    }
    if (name == "cpus" && (v < GUEST_CPUS_MIN || v > GUEST_CPUS_MAX)) {
        return refuse("Invalid virtual CPU count: " + value + range(GUEST_CPUS_MIN, GUEST_CPUS_MAX, ""),
                      "SessionMachine", "IMachine", "COMSETTER(CPUCount)", 653);
    }
    if (name == "vram" && v > GUEST_VRAM_MAX_MB) {
        std::string message = "Invalid VRAM size: " + value + " MB" + range(GUEST_VRAM_MIN_MB, GUEST_VRAM_MAX_MB, " MB");
        // From 6.1 the video memory belongs to the graphics adapter object.
        if (t.release.at_least(6, 1)) {
            return refuse(message, "GraphicsAdapter", "IGraphicsAdapter", "pGraphicsAdapter->COMSETTER(VRAMSize)", 815);
        }
        return refuse(message, "SessionMachine", "IMachine", "COMSETTER(VRAMSize)", 806);
    }
    return 0;
}

// Adds or deletes a port-forwarding rule. 0 or the failure status.
static int modify_natpf(TOOL& t, MACHINE& m, const std::string& value, const std::string& next,
                        bool& used_next) {
    std::string context =
        "\"AddRedirect(Bstr(strName).raw(), proto, Bstr(strHostIp).raw(), RTStrToUInt16(strHostPort), "
        "Bstr(strGuestIp).raw(), RTStrToUInt16(strGuestPort))\" at line 1880 of file VBoxManageModifyVM.cpp";
    // `--natpf1 delete NAME` spends two arguments, so used_next tells the caller to step over the
    // name.
    if (value == "delete") {
        used_next = true;
        for (size_t i = 0; i < m.port_forwards.size(); i++) {
            // A rule is stored as one comma-separated text that starts with its name. Names are
            // kept unique when rules are added, so the first match is the one, and returning right
            // after the erase avoids going on with a shifted index.
            if (m.port_forwards[i].substr(0, m.port_forwards[i].find(',')) == next) {
                m.port_forwards.erase(m.port_forwards.begin() + static_cast<long>(i));
                return 0;
            }
        }
        return t.api_error("A NAT rule of this name does not exist", NS_ERROR_INVALID_ARG,
                           "NATEngine", "INATEngine",
                           "\"RemoveRedirect(Bstr(ValueUnion.psz).raw())\" at line 1897 of file VBoxManageModifyVM.cpp");
    }
    // Starts with one empty field and opens another at each comma, so empty fields survive:
    // "ssh,tcp,,2222,,22" gives six fields, the third and fifth of them empty.
    std::vector<std::string> f(1);
    for (char c : value) {
        if (c == ',') f.emplace_back();
        else f.back() += c;
    }
    // At most five digits, so atoi cannot overflow before the comparison with 65535.
    auto is_port = [](const std::string& s) {
        return !s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string::npos &&
               atoi(s.c_str()) <= 65535;
    };
    // The order is name, protocol, host address, host port, guest address, guest port. Both ports
    // are required; the name and the two addresses may be empty.
    if (f.size() != 6 || (f[1] != "tcp" && f[1] != "udp") || !is_port(f[3]) || !is_port(f[5])) {
        return t.error("Invalid NAT rule '" + value + "'");
    }
    // A rule without a name gets one from its protocol and ports: ",tcp,,2222,,22" is called
    // "tcp_2222_22". This precedes the duplicate check, so made-up names must be unique too.
    if (f[0].empty()) f[0] = f[1] + "_" + f[3] + "_" + f[5];
    for (const std::string& r : m.port_forwards) {
        if (r.substr(0, r.find(',')) == f[0]) {
            return t.api_error("A NAT rule of this name already exists", NS_ERROR_INVALID_ARG,
                               "NATEngine", "INATEngine", context);
        }
    }
    m.port_forwards.push_back(f[0] + "," + f[1] + "," + f[2] + "," + f[3] + "," + f[4] + "," + f[5]);
    return 0;
}

// Applies the options from left to right to the loaded machine and saves once at the end. Any
// refused option returns before that save, so the valid options in front of it are not written
// either.
int cmd_modifyvm(TOOL& t) {
    if (t.args.size() < 2) return t.syntax_error("Not enough parameters");
    MACHINE m;
    SIM_LOCK lock;
    if (t.lock_machine(t.args[1], m, lock,
                       find_machine_context("Bstr(a->argv[0]).raw()", 547, "VBoxManageModifyVM.cpp"))) {
        return 1;
    }
    // The front end of a running VM holds the write lock that every option needs.
    if (is_online_state(vm_status(t.home, m).state)) return t.session_locked(m, "VBoxManageModifyVM.cpp", 525);
    // args[0] is the command and args[1] the machine, so options start at 2. The index also moves
    // inside the loop when an option takes its value from the next argument.
    for (size_t i = 2; i < t.args.size(); i++) {
        std::string a = t.args[i], value;
        bool inline_value = false;
        size_t eq = a.find('=');
        // Splits at the first "=" only: "--description=a=b" sets the description to "a=b".
        if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
            inline_value = true;
        }
        const MODIFY_OPTION* opt = nullptr;
        for (const MODIFY_OPTION& o : MODIFY_OPTIONS) {
            // Compares the full name after the dashes, so abbreviations are not accepted. The
            // length test rules out a bare "--".
            if (a.size() > 2 && a.compare(0, 2, "--") == 0 && a.compare(2, std::string::npos, o.name) == 0) {
                opt = &o;
            }
        }
        if (!opt) return t.syntax_error(a.compare(0, 2, "--") == 0 ? "Unknown option: " + a
                                                                   : "Invalid parameter '" + a + "'");
        if (!inline_value) {
            if (i + 1 >= t.args.size()) return t.syntax_error(a + ": VERR_GETOPT_REQUIRED_ARGUMENT_MISSING");
            // Whatever follows is taken as the value, even a text that itself begins with "--".
            value = t.args[++i];
        }
        std::string name = opt->name;
        if (!value_fits(opt->kind, value)) {
            if (std::string(opt->kind) == "int") return t.syntax_error(a + ": VERR_GETOPT_INVALID_ARGUMENT_FORMAT");
            return t.error("Invalid " + a + " argument '" + value + "'");
        }
        if (name == "natpf1") {
            bool used_next = false;
            // Fetched ahead because modify_natpf does not see the argument list; it is used only
            // when the value is "delete", and the line after this refuses a delete without a name.
            std::string next = i + 1 < t.args.size() ? t.args[i + 1] : "";
            if (value == "delete" && i + 1 >= t.args.size()) return t.syntax_error("Not enough parameters");
            if (int rc = modify_natpf(t, m, value, next, used_next)) return rc;
            if (used_next) i++;
            // Port-forwarding rules live in their own list, which modify_natpf has already
            // changed, so nothing is left for set_option.
            continue;
        }
        // A serial or parallel port that is switched on takes its I/O base and IRQ.
        if ((name == "uart1" || name == "uart2" || name == "lpt1" || name == "lpt2") && value != "off") {
            if (i + 1 >= t.args.size()) return t.syntax_error("Missing argument to '" + a + "'");
            // The two arguments are stored as one text: `--uart1 0x3F8 4` is kept as "0x3F8 4".
            // "off" takes no second argument.
            value += " " + t.args[++i];
        }
        // These tests come after value_fits, so a memory or CPU value is known to be plain digits
        // by now.
        if (int rc = check_guest_limit(t, name, value)) return rc;
        if (name == "ostype" && !known_os_type(value)) return t.error("Invalid guest OS type '" + value + "'");
        if (name == "cpuexecutioncap" && (atoi(value.c_str()) < 1 || atoi(value.c_str()) > 100)) {
            return t.error("Invalid --cpuexecutioncap argument '" + value + "'");
        }
        // Description and OS type have fields of their own in MACHINE; the remaining options are
        // stored by name.
        if (name == "description") m.description = value;
        else if (name == "ostype") m.ostype = value;
        else m.set_option(name, value);
    }
    // Reached only when every option was accepted, and also when none was given.
    save_machine(m);
    return 0;
}
