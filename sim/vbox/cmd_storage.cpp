// `storagectl`, `storageattach`, `closemedium` and `showhdinfo`.
#include <cstdio>
#include <cstdlib>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/vbox/sim_files.h"
#include "sim/vbox/sim_uuid.h"
#include "sim/vbox/tool.h"
#include "sim/vbox/vm_runtime.h"

// Used in error contexts: the controller name by `storagectl` and `storageattach`, the disk name
// by `closemedium` and `showhdinfo`.
static const char* CTL_FILE = "VBoxManageStorageController.cpp";
static const char* DISK_FILE = "VBoxManageDisk.cpp";

// Returns 1 whatever api_error() gives. `explain` adds a second, plainer error line, which
// `storageattach` asks for and `storagectl` does not.
static int controller_not_found(TOOL& t, const std::string& name, bool explain) {
    t.api_error("Could not find a storage controller named '" + name + "'", VBOX_E_OBJECT_NOT_FOUND,
                "SessionMachine", "IMachine",
                "\"GetStorageControllerByName(Bstr(pszCtl).raw(), ctl.asOutParam())\" at line 1132 of file " +
                    std::string(CTL_FILE));
    if (explain) t.error("Couldn't find the controller with the name: '" + name + "'");
    return 1;
}

// The canonical chipset name for a --controller value (any case), or "".
static std::string chipset_name(const std::string& v) {
    // The spelling in this table is what gets stored, so `intelahci` on the command line is kept
    // as `IntelAhci`.
    static const char* names[] = {"PIIX3", "PIIX4", "ICH6", "IntelAhci", "LsiLogic", "BusLogic",
                                  "I82078", "LsiLogicSas", "USB", "NVMe", "VirtIO"};
    for (const char* n : names) {
        if (strcasecmp(n, v.c_str()) == 0) return n;
    }
    return "";
}

// The final return serves `virtio`, the one bus left over, because cmd_storagectl has checked
// --add before it calls this.
static std::string default_chipset(const std::string& bus) {
    if (bus == "ide") return "PIIX4";
    if (bus == "sata") return "IntelAhci";
    if (bus == "scsi") return "LsiLogic";
    if (bus == "sas") return "LsiLogicSas";
    if (bus == "floppy") return "I82078";
    if (bus == "usb") return "USB";
    if (bus == "pcie") return "NVMe";
    return "VirtIO";
}

// The starting port count of a new controller. `usb`, `pcie` and `virtio` share the last value.
// Each default lies within the limit that cmd_storagectl sets for --portcount.
static int default_ports(const std::string& bus) {
    if (bus == "ide") return 2;
    if (bus == "sata") return 30;
    if (bus == "scsi") return 16;
    if (bus == "sas") return 8;
    if (bus == "floppy") return 1;
    return 8;
}

// Checks its option values first, then locks the machine and removes, adds or changes one
// controller. --remove takes precedence over --add. Changes are made in memory and reach the
// settings only through save_machine(), so an error return before it leaves them as they were.
int cmd_storagectl(TOOL& t) {
    if (t.args.size() < 2) return t.syntax_error("Not enough parameters");
    OPTION_LIST opts;
    int rc = t.read_options(2, {{"name", true}, {"add", true}, {"controller", true},
                                {"portcount", true}, {"sataportcount", true}, {"hostiocache", true},
                                {"bootable", true}, {"remove", false}, {"rename", true}},
                            opts, nullptr);
    if (rc) return rc;
    std::string name, add, chipset, hostio;
    // Stays negative when no port count is given.
    int ports = -1;
    bool remove = false;
    // Options are taken in order and a later one overrides an earlier one. The two port count
    // spellings fill the same variable, so they override each other as well.
    for (const auto& o : opts) {
        const std::string& k = o.first;
        if (k == "name") name = o.second;
        if (k == "add") add = o.second;
        if (k == "controller") chipset = o.second;
        if (k == "portcount" || k == "sataportcount") ports = atoi(o.second.c_str());
        if (k == "hostiocache") hostio = o.second;
        if (k == "remove") remove = true;
    }
    if (name.empty()) return t.syntax_error("Storage controller name not specified");
    // The bus is stored in lower case because later comparisons, such as the port limits, are
    // case-sensitive.
    for (char& c : add) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (!add.empty() && add != "ide" && add != "sata" && add != "scsi" && add != "sas" &&
        add != "floppy" && add != "usb" && add != "pcie" && add != "virtio") {
        return t.error("Invalid --add argument '" + add + "'");
    }
    if (!hostio.empty() && hostio != "on" && hostio != "off") {
        return t.error("Invalid --hostiocache argument '" + hostio + "'");
    }
    // An empty result for a non-empty argument means that the name is not in the table.
    std::string canonical = chipset.empty() ? "" : chipset_name(chipset);
    if (!chipset.empty() && canonical.empty()) return t.error("Invalid --type argument '" + chipset + "'");
    MACHINE m;
    SIM_LOCK lock;
    if (t.lock_machine(t.args[1], m, lock,
                       find_machine_context("Bstr(a->argv[0]).raw()", 1020, CTL_FILE))) {
        return 1;
    }
    // Checked once the lock is held. A machine in an online state refuses adding, changing and
    // removing alike.
    if (is_online_state(vm_status(t.home, m).state)) return t.session_locked(m, CTL_FILE, 1029);
    if (remove) {
        if (!m.find_controller(name)) return controller_not_found(t, name, false);
        for (size_t i = 0; i < m.controllers.size(); i++) {
            // Going forward is enough here because --add refuses a name already in use, so one
            // match is expected.
            if (m.controllers[i].name == name) m.controllers.erase(m.controllers.begin() + static_cast<long>(i));
        }
        // Several attachments can belong to the controller, so the loop runs from the end, where
        // an erase does not shift the entries still to visit. `i-- > 0` also stops the unsigned
        // index at zero without wrapping. Entries left behind would name a controller that is
        // gone.
        for (size_t i = m.attachments.size(); i-- > 0;) {
            if (m.attachments[i].controller == name) m.attachments.erase(m.attachments.begin() + static_cast<long>(i));
        }
        save_machine(m);
        return 0;
    }
    CONTROLLER* c = m.find_controller(name);
    if (!add.empty()) {
        if (c) {
            return t.api_error("Storage controller named '" + name + "' already exists",
                               VBOX_E_OBJECT_IN_USE, "SessionMachine", "IMachine",
                               "\"AddStorageController(Bstr(pszCtl).raw(), StorageBus_SATA, ctl.asOutParam())\" at line 1044 of file " +
                                   std::string(CTL_FILE));
        }
        // Starts from the defaults of the bus. The type, port count and cache options below then
        // apply to a new controller just as to an existing one.
        m.controllers.push_back({name, add, default_chipset(add), default_ports(add), add != "sata"});
        // Taken after push_back(), which may move the elements to new storage.
        c = &m.controllers.back();
    } else if (!c) {
        return controller_not_found(t, name, false);
    }
    if (!canonical.empty()) c->type = canonical;
    // Zero or less leaves the count alone. That covers a missing option and text without a leading
    // number, which atoi() turns into 0.
    if (ports > 0) {
        int max = c->bus == "sata" ? 30 : c->bus == "floppy" ? 1 : c->bus == "ide" ? 2 : 16;
        // Returning here skips the save, so `--add ide --portcount 3` fails without leaving a new
        // controller behind.
        if (ports > max) return t.error("Invalid --portcount argument '" + std::to_string(ports) + "'");
        c->port_count = ports;
    }
    if (!hostio.empty()) c->host_io_cache = hostio == "on";
    save_machine(m);
    return 0;
}

// "disk", "dvd" or "floppy" for an attachment type.
static const char* medium_kind(const std::string& type) {
    // `fdd` takes the last branch; cmd_storageattach has already limited the type to three values.
    return type == "hdd" ? "disk" : type == "dvddrive" ? "dvd" : "floppy";
}


// Callers return the result as their status. cmd_storageattach also uses it for a path that exists
// but is not a regular file.
static int medium_file_missing(TOOL& t, const std::string& path, const std::string& context) {
    return t.api_error("Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)",
                       VBOX_E_FILE_ERROR, "Medium", "IMedium", context);
}

// A file opened as a hard disk whose content is in no disk format (a text
// file, a client's link file): prints the error and returns 1.
static int no_storage_format(TOOL& t, const std::string& path, const std::string& context) {
    return t.api_error("Could not get the storage format of the medium '" + path + "' (VERR_NOT_SUPPORTED)",
                       VBOX_E_IPRT_ERROR, "Medium", "IMedium", context);
}

// A registered medium whose file now carries another identity (another
// image was put at its path): prints the error and returns true.
static bool identity_mismatch(TOOL& t, const REGISTERED_MEDIUM& m) {
    std::string now = image_identity(m.path);
    // With no identity on one of the sides there is nothing to compare, so that counts as a match.
    if (m.image_id.empty() || now.empty() || now == m.image_id) return false;
    t.api_error("UUID {" + now + "} of the medium '" + m.path + "' does not match the value {" + m.uuid +
                    "} stored in the media registry ('" + t.home.dir + "/VirtualBox.xml')",
                NS_ERROR_FAILURE, "Medium", "IMedium", "");
    return true;
}

// Checks the words, locks the machine, empties the addressed slot in memory, settles the medium's
// UUID under the registry lock, then saves the registry and after it the machine. An error return
// before those saves leaves both as they were on disk.
int cmd_storageattach(TOOL& t) {
    if (t.args.size() < 2) return t.syntax_error("Not enough parameters");
    OPTION_LIST opts;
    int rc = t.read_options(2, {{"storagectl", true}, {"port", true}, {"device", true},
                                {"type", true}, {"medium", true}, {"setuuid", true}},
                            opts, nullptr);
    if (rc) return rc;
    std::string ctl, type, medium, setuuid;
    // Kept apart from the value because `--setuuid ""` asks for a newly made UUID, while leaving
    // the option out keeps the medium's identity.
    bool has_setuuid = false;
    int port = 0, device = 0;
    for (const auto& o : opts) {
        const std::string& k = o.first;
        if (k == "storagectl") ctl = o.second;
        if (k == "port") port = atoi(o.second.c_str());
        if (k == "device") device = atoi(o.second.c_str());
        if (k == "type") type = o.second;
        if (k == "medium") medium = o.second;
        if (k == "setuuid") {
            setuuid = o.second;
            has_setuuid = true;
        }
    }
    if (ctl.empty()) return t.syntax_error("Storage controller name not specified");
    if (medium.empty()) return t.syntax_error("Medium not specified");
    if (!type.empty() && type != "hdd" && type != "dvddrive" && type != "fdd") {
        return t.error("Invalid --type argument '" + type + "'");
    }
    if (has_setuuid && !setuuid.empty() && !looks_like_uuid(setuuid)) {
        return t.error("Invalid UUID '" + setuuid + "' specified");
    }
    MACHINE m;
    SIM_LOCK lock;
    if (t.lock_machine(t.args[1], m, lock,
                       find_machine_context("Bstr(a->argv[0]).raw()", 322, CTL_FILE))) {
        return 1;
    }
    // The lock comes first, so the state is judged while this command holds the machine.
    if (is_online_state(vm_status(t.home, m).state)) return t.session_locked(m, CTL_FILE, 329);
    CONTROLLER* c = m.find_controller(ctl);
    if (!c) return controller_not_found(t, ctl, true);
    // Only a floppy controller implies the type. For other buses it may be missing just for
    // `none`, which puts nothing in the slot; `emptydrive` still needs it.
    if (type.empty()) {
        if (c->bus == "floppy") {
            type = "fdd";
        } else if (medium != "none") {
            return t.syntax_error("Argument --type must be specified");
        }
    }
    // IDE has a master and a slave on each port. With two ports, ports 0 to 1 and devices 0 to 1
    // are valid; other buses accept device 0 only.
    int devices = c->bus == "ide" ? 2 : 1;
    if (port < 0 || port >= c->port_count || device < 0 || device >= devices) {
        return t.error("The port and/or device parameter are out of range: port=" + std::to_string(port) +
                       " (must be in range [0, " + std::to_string(c->port_count - 1) + "]), device=" +
                       std::to_string(device) + " (must be in range [0, " + std::to_string(devices - 1) + "])");
    }
    // The new medium replaces whatever is in the slot, which keeps at most one attachment per
    // position. Running backwards keeps the index right after an erase.
    for (size_t i = m.attachments.size(); i-- > 0;) {
        const ATTACHMENT& a = m.attachments[i];
        if (a.controller == ctl && a.port == port && a.device == device) {
            m.attachments.erase(m.attachments.begin() + static_cast<long>(i));
        }
    }
    // Both words end here with the slot empty, and the registry is not touched.
    if (medium == "none" || medium == "emptydrive") {
        save_machine(m);
        return 0;
    }
    std::string path = medium;
    if (medium == "additions") path = t.home.dir + "/additions/VBoxGuestAdditions.iso";
    // Made absolute because the registry is searched by path.
    path = absolute_path(path);
    std::string context =
        "\"OpenMedium(Bstr(pszMedium).raw(), devTypeRequested, accessMode, fForceNewUuidOnOpen, "
        "pMedium2Mount.asOutParam())\" at line 757 of file " + std::string(CTL_FILE);
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return medium_file_missing(t, path, context);
    // DVD and floppy images are raw: any file will do.
    if (type == "hdd" && image_format(path).empty()) return no_storage_format(t, path, context);
    SIM_LOCK reg_lock;
    // Held from the load to the save, so a change by another command that takes this lock is not
    // overwritten. The machine's lock is already held at this point; keep that order wherever both
    // are taken.
    reg_lock.lock(t.home.registry_lock());
    REGISTRY reg;
    reg.load(t.home);
    std::string uuid;
    // A medium known by its path keeps its registered UUID unless --setuuid changes it. An unknown
    // one needs a UUID that no entry has yet.
    if (const REGISTERED_MEDIUM* known = reg.find_medium_by_path(path)) {
        if (identity_mismatch(t, *known)) return 1;
        uuid = known->uuid;
        // Only hard disks are exclusive to a machine; a DVD or floppy image may be attached to
        // several. A new UUID for a registered medium is likewise handled for hard disks only.
        if (type == "hdd") {
            std::vector<REGISTERED_MACHINE> users = reg.machines_using(uuid, m.uuid);
            if (!users.empty()) {
                return t.api_error("Medium '" + path + "' is already attached to the virtual machine '" +
                                       users[0].name + "' (UUID: " + users[0].uuid + ")",
                                   VBOX_E_OBJECT_IN_USE, "SessionMachine", "IMachine",
                                   "\"AttachDevice(Bstr(pszCtl).raw(), port, device, DeviceType_HardDisk, pMedium2Mount)\" at line 1211 of file " +
                                       std::string(CTL_FILE));
            }
            if (has_setuuid) {
                uuid = setuuid.empty() ? new_uuid() : setuuid;
                // The old entry makes way for the one added below under the new UUID. `known`
                // refers to that entry and must not be used after this.
                reg.remove_medium(known->uuid);
            }
        }
    } else {
        std::string own = image_identity(path);
        // In order of preference: the UUID given, a new one for an empty --setuuid, the identity
        // stored in the image, and finally one derived from the path.
        uuid = has_setuuid ? (setuuid.empty() ? new_uuid() : setuuid) : own.empty() ? uuid_from_text(path) : own;
        // Typically met with a plain copy of a registered image, which carries the same identity
        // under another path.
        if (reg.find_medium_by_uuid(uuid)) {
            const REGISTERED_MEDIUM* other = reg.find_medium_by_uuid(uuid);
            return t.api_error("Cannot register the hard disk '" + path + "' {" + uuid +
                                   "} because a hard disk '" + other->path + "' with UUID {" + uuid +
                                   "} already exists",
                               NS_ERROR_INVALID_ARG, "VirtualBox", "IVirtualBox", context);
        }
    }
    // The file is changed before the registry is saved, so a failed write leaves no entry with a
    // UUID that the image does not have.
    if (has_setuuid && write_image_identity(path, uuid) != 0) {
        return t.api_error("Could not update the medium '" + path + "' (VERR_ACCESS_DENIED)", VBOX_E_FILE_ERROR,
                           "Medium", "IMedium", context);
    }
    reg.add_medium(medium_kind(type), path, uuid);
    reg.save(t.home);
    // Released as soon as the registry is written. The machine is saved after it, so its settings
    // do not name a medium before the registry holds it.
    reg_lock.unlock();
    m.attachments.push_back({ctl, port, device, type, uuid, path});
    save_machine(m);
    return 0;
}

// Builds the context for opening a medium in `closemedium` and `showhdinfo`; `line` is just a
// number in the message.
static std::string disk_open_context(int line) {
    return "\"OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, fForceNewUuidOnOpen, "
           "pMedium.asOutParam())\" at line " + std::to_string(line) + " of file " + DISK_FILE;
}

// Finds a medium by UUID or path: registered, or an existing file opened on
// the fly. 0, or the failure status after the error.
static int find_medium(TOOL& t, const REGISTRY& reg, const std::string& key, REGISTERED_MEDIUM& out,
                       bool& registered, const std::string& context, bool check_identity, bool hard_disk) {
    // A key shaped like a UUID is looked up in the registry only and is not tried as a file name.
    if (looks_like_uuid(key)) {
        const REGISTERED_MEDIUM* m = reg.find_medium_by_uuid(key);
        if (!m) {
            return t.api_error("Could not find an open hard disk with UUID {" + key + "}",
                               VBOX_E_OBJECT_NOT_FOUND, "VirtualBox", "IVirtualBox", context);
        }
        out = *m;
        registered = true;
        return 0;
    }
    std::string path = absolute_path(key);
    if (const REGISTERED_MEDIUM* m = reg.find_medium_by_path(path)) {
        // `showhdinfo` asks for this check. `closemedium` does not, so an entry can still be
        // closed after another image was put at its path.
        if (check_identity && identity_mismatch(t, *m)) return 1;
        out = *m;
        registered = true;
        return 0;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return medium_file_missing(t, path, context);
    // DVD and floppy images skip the format test, as in cmd_storageattach.
    if (hard_disk && image_format(path).empty()) return no_storage_format(t, path, context);
    std::string own = image_identity(path);
    // Opening the file registers it for the call, which its identity,
    // already known under another path, forbids.
    if (const REGISTERED_MEDIUM* other = own.empty() ? nullptr : reg.find_medium_by_uuid(own)) {
        return t.api_error("Cannot register the hard disk '" + path + "' {" + own + "} because a hard disk '" +
                               other->path + "' with UUID {" + own + "} already exists",
                           NS_ERROR_INVALID_ARG, "VirtualBox", "IVirtualBox", disk_open_context(191));
    }
    // A temporary description for a file that is not registered, with a UUID derived from the path
    // if the image has none. The registry is const here, so nothing is recorded, and `registered`
    // tells the caller so.
    out = {own.empty() ? uuid_from_text(path) : own, "disk", path, "", own};
    registered = false;
    return 0;
}

// Unregisters a medium if it is registered and, with --delete, removes its file as well. The
// refusals come before both steps, so a medium still in use keeps its entry and its file.
int cmd_closemedium(TOOL& t) {
    std::vector<std::string> positional;
    OPTION_LIST opts;
    int rc = t.read_options(1, {{"delete", false}}, opts, &positional);
    if (rc) return rc;
    bool hard_disk = true;
    // The kind word is optional and means a hard disk when missing. Once removed, exactly one word
    // must remain: the UUID or path.
    if (!positional.empty() && (positional[0] == "disk" || positional[0] == "dvd" || positional[0] == "floppy")) {
        hard_disk = positional[0] == "disk";
        positional.erase(positional.begin());
    }
    if (positional.size() != 1) return t.syntax_error("Incorrect number of parameters");
    // --delete is the one option accepted, so a non-empty list means it was given.
    bool del = !opts.empty();
    SIM_LOCK reg_lock;
    // Covers the lookup, the checks for use and the save, so another command taking this lock
    // cannot attach the medium in between.
    reg_lock.lock(t.home.registry_lock());
    REGISTRY reg;
    reg.load(t.home);
    REGISTERED_MEDIUM medium;
    bool registered = false;
    if (find_medium(t, reg, positional[0], medium, registered, disk_open_context(187), false, hard_disk)) return 1;
    // A file that is not registered has no entry to check or close, so only the deletion below
    // applies to it.
    if (registered) {
        // Held by a snapshot counts as attached.
        size_t users = reg.machines_using(medium.uuid).size();
        std::string close_context = "\"Close()\" at line 1872 of file " + std::string(DISK_FILE);
        if (users) {
            return t.api_error("Medium '" + medium.path + "' cannot be closed because it is still attached to " +
                                   std::to_string(users) + " virtual machines",
                               VBOX_E_OBJECT_IN_USE, "Medium", "IMedium", close_context);
        }
        size_t children = reg.children(medium.uuid).size();
        // Child images depend on their parent's content, so a parent can be closed only after its
        // children.
        if (children) {
            return t.api_error("Cannot close medium '" + medium.path + "' because it has " +
                                   std::to_string(children) + " child media",
                               VBOX_E_OBJECT_IN_USE, "Medium", "IMedium", close_context);
        }
        reg.remove_medium(medium.uuid);
        reg.save(t.home);
    }
    // The entry is already gone from the saved registry when the file is unlinked.
    if (del) {
        unlink(medium.path.c_str());
        t.progress();
    }
    return 0;
}

// The format an image's content shows; a file that is gone shows none, and
// its name stands in for the format the registry would remember.
static std::string storage_format(const std::string& path) {
    std::string format = image_format(path);
    if (!format.empty()) return format;
    // Takes the text after the last dot, or nothing if there is no dot. `/a/b.VDI` gives `vdi` and
    // so "VDI"; `/a.b/disk` gives `b/disk`, which matches no format and ends as "RAW".
    std::string ext = path.substr(path.rfind('.') == std::string::npos ? path.size() : path.rfind('.') + 1);
    for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (ext == "vdi") return "VDI";
    if (ext == "vmdk") return "VMDK";
    if (ext == "vhd") return "VHD";
    return "RAW";
}

// Collects the size, state, users and children of one medium, then prints them in the layout of
// the release. It only reads, and takes no registry lock.
int cmd_showhdinfo(TOOL& t) {
    std::vector<std::string> positional;
    OPTION_LIST opts;
    int rc = t.read_options(1, {}, opts, &positional);
    if (rc) return rc;
    bool hard_disk = true;
    if (!positional.empty() && (positional[0] == "disk" || positional[0] == "dvd" || positional[0] == "floppy")) {
        hard_disk = positional[0] == "disk";
        positional.erase(positional.begin());
    }
    if (positional.size() != 1) return t.syntax_error("Incorrect number of parameters");
    REGISTRY reg;
    reg.load(t.home);
    REGISTERED_MEDIUM medium;
    bool registered = false;
    if (find_medium(t, reg, positional[0], medium, registered, disk_open_context(187), true, hard_disk)) return 1;
    struct stat st;
    // A registered medium whose file is gone is inaccessible, and says why.
    bool accessible = stat(medium.path.c_str(), &st) == 0;
    // A failed stat() leaves the structure unfilled, so the size is set before it is used below.
    if (!accessible) st.st_size = 0;
    // Rounds up to whole megabytes: 1048577 bytes plus 1048575 makes 2097152, which divides to 2.
    // An empty file would give 0 and is raised to 1 if it exists.
    long long mb = (static_cast<long long>(st.st_size) + 1048575) / 1048576;
    if (mb < 1 && accessible) mb = 1;
    std::string users, state = accessible ? "created" : "inaccessible";
    // As wide as the label column of each layout, 16 or 22 characters, so continuation lines start
    // under the first value.
    const char* indent = t.release.at_least(4, 2) ? "                " : "                      ";
    // An unregistered file is given an empty list and so shows no users.
    for (const MEDIUM_USER& u : registered ? reg.medium_users(medium.uuid) : std::vector<MEDIUM_USER>()) {
        // A running VM writes to what its current state attaches and only
        // reads what its snapshots hold.
        MACHINE other;
        // The order of the tests avoids loading machines when the file is gone, since the state
        // then stays "inaccessible". A machine whose settings do not load is still listed as a
        // user but does not affect the state.
        if (accessible && load_machine(u.machine.path, other) == 0 && is_online_state(vm_status(t.home, other).state)) {
            if (u.current) {
                // Writing outranks reading: this replaces an earlier "locked read", while the
                // other branch changes only "created" and so cannot undo a write lock.
                state = "locked write";
            } else if (state == "created") {
                state = "locked read";
            }
        }
        // Users after the first go on lines of their own, indented to the value column.
        users += (users.empty() ? "" : std::string("\n") + indent) + u.machine.name + " (UUID: " + u.machine.uuid + ")";
        // The snapshots that hold it, on the machine's line.
        std::string held;
        for (const auto& s : u.snapshots) {
            held += (held.empty() ? "" : ", ") + s.first + " (UUID: " + s.second + ")";
        }
        if (!held.empty()) users += " [" + held + "]";
    }
    std::string child_uuids;
    for (const REGISTERED_MEDIUM& c : reg.children(medium.uuid)) {
        child_uuids += (child_uuids.empty() ? "" : std::string("\n") + indent) + c.uuid;
    }
    // A medium with a parent holds only its differences from it, which changes the type and
    // variant lines and adds Auto-Reset.
    const bool differencing = !medium.parent.empty();
    std::string fmt = storage_format(medium.path);
    // Releases before 4.2 use wider labels and end here, without the parent, state, access error
    // or child lines.
    if (!t.release.at_least(4, 2)) {
        printf("UUID:                 %s\n", medium.uuid.c_str());
        printf("Accessible:           %s\n", accessible ? "yes" : "no");
        // Both sizes come from the length of the file, so the logical size equals the size on
        // disk.
        printf("Logical size:         %lld MBytes\n", mb);
        printf("Current size on disk: %lld MBytes\n", mb);
        printf("Type:                 normal (base)\n");
        printf("Storage format:       %s\n", fmt.c_str());
        printf("Format variant:       dynamic default\n");
        if (!users.empty()) printf("In use by VMs:        %s\n", users.c_str());
        printf("Location:             %s\n", medium.path.c_str());
        return 0;
    }
    printf("UUID:           %s\n", medium.uuid.c_str());
    printf("Parent UUID:    %s\n", differencing ? medium.parent.c_str() : "base");
    printf("State:          %s\n", state.c_str());
    // This concerns registered media only, because find_medium() has already refused an
    // unregistered path with no file.
    if (!accessible) {
        printf("Access Error:   Could not open the medium '%s'.\nVD: error VERR_FILE_NOT_FOUND opening image file '%s' "
               "(VERR_FILE_NOT_FOUND)\n",
               medium.path.c_str(), medium.path.c_str());
    }
    printf("Type:           %s\n", differencing ? "normal (differencing)" : "normal (base)");
    if (differencing) printf("Auto-Reset:     off\n");
    printf("Location:       %s\n", medium.path.c_str());
    printf("Storage format: %s\n", fmt.c_str());
    printf("Format variant: %s\n", differencing ? "differencing default" : "dynamic default");
    printf("Capacity:       %lld MBytes\n", mb);
    printf("Size on disk:   %lld MBytes\n", mb);
    if (t.release.at_least(5, 1)) printf("Encryption:     disabled\n");
    // The two lists are printed only when they have entries, so a reader of the output must allow
    // for their absence.
    if (!users.empty()) printf("In use by VMs:  %s\n", users.c_str());
    if (!child_uuids.empty()) printf("Child UUIDs:    %s\n", child_uuids.c_str());
    return 0;
}
