// Registration: is the VM known, register it again from its settings file,
// remove a stale VM that holds the disk image, and tear the VM down.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "api/app_init_data.h"
#include "api/runtime_state.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "tovrel/common/log_texts.h"
#include "tovrel/engine/vbox/vbm_output.h"
#include "tovrel/engine/vbox/vbox_vboxmanage.h"
#include "tovrel/wrapper/vboxlogging.h"

namespace vboxmanage {

namespace {

constexpr int REGISTRATION_TIMEOUT = 45;

const char* const MISMATCH = "does not match the value {";

// Another image lies at the path of a registered medium: `registered` gets
// the UUID the registry holds for that path.
bool stale_medium(const std::string& output, std::string& registered) {
    for (const std::string& line : vbm_error_lines(output)) {
        if (vbm_text_between(line, MISMATCH, '}', registered)) return true;
    }
    return false;
}

// A registration at the image's path counts, also one made for another
// image: it must be cleared before the VM is made.
bool image_registered(int rc, const std::string& output) {
    std::string registered;
    if (stale_medium(output, registered)) return true;
    return !rc && !vbm_error_mentions(output, "VBOX_E_FILE_ERROR") &&
           !vbm_error_mentions(output, "VBOX_E_OBJECT_NOT_FOUND");
}

// The media a medium's description names as its children: the value of
// "Child UUIDs:" and the indented lines after it.
std::vector<std::string> child_media(const std::string& output) {
    std::vector<std::string> children;
    size_t at = output.find("\nChild UUIDs:");
    if (at == std::string::npos && output.compare(0, 12, "Child UUIDs:") == 0) at = 0;
    if (at == std::string::npos) return children;
    size_t pos = output.find(':', at) + 1;
    for (bool first = true; pos < output.size(); first = false) {
        size_t eol = output.find('\n', pos);
        std::string line = output.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        if (!first && (line.empty() || (line[0] != ' ' && line[0] != '\t'))) break;
        size_t b = line.find_first_not_of(" \t\r");
        size_t e = line.find_last_not_of(" \t\r");
        if (b != std::string::npos) children.push_back(line.substr(b, e - b + 1));
        if (eol == std::string::npos) break;
        pos = eol + 1;
    }
    return children;
}

// The UUIDs of "list vms" ("NAME" {UUID} lines).
std::vector<std::string> listed_machines(const std::string& output) {
    std::vector<std::string> uuids;
    for (size_t pos = 0; (pos = output.find('{', pos)) != std::string::npos;) {
        size_t end = output.find('}', pos);
        if (end == std::string::npos) break;
        uuids.push_back(output.substr(pos + 1, end - pos - 1));
        pos = end + 1;
    }
    return uuids;
}

// A task's chain of differencing images is a few deep. A listing that names
// a medium as its own child, or the same children under every medium, is
// followed once per medium and never deeper than this.
constexpr int CHILD_DEPTH_MAX = 64;

// Marks `uuid` visited; false when it was already.
bool first_visit(std::set<std::string>& seen, const std::string& uuid, int depth) {
    return depth < CHILD_DEPTH_MAX && seen.insert(uuid).second;
}

}  // namespace

void VBOX_VM::close_children(const std::string& medium, std::set<std::string>& seen, int depth) {
    std::string info;
    vbm_popen(VBOX_COMMAND("showhdinfo \"{}\" ", {medium}), info, "get HDD info", false, false, 45, true);
    for (const std::string& child : child_media(info)) {
        if (!first_visit(seen, child, depth)) continue;
        close_children(child, seen, depth + 1);
        may(VBOX_COMMAND("closemedium disk \"{}\" ", {child}), "remove stale differencing disk");
    }
}

int VBOX_VM::is_registered() {
    std::string output;
    VBOX_COMMAND command("showvminfo \"{}\" --machinereadable ", {vm_config_name});
    int rc = vbm_popen(command, output, "registration detection", false, false, REGISTRATION_TIMEOUT, true);
    registration_info = rc == 0 ? output : "";
    if (rc == ERR_TIMEOUT) {
        vboxlog_msg(LOG_REGISTRATION_TIMEOUT, REGISTRATION_TIMEOUT);
        return rc;
    }
    if (vbm_error_mentions(output, "VBOX_E_OBJECT_NOT_FOUND")) return ERR_NOT_FOUND;
    std::string name;
    // A VM whose settings cannot be read is told of where it is taken apart.
    if (rc || !vbm_machine_value(output, "name", name) || (name != vm_config_name && name != "<inaccessible>")) {
        vboxlog_msg("Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s", rc, command.line().c_str(),
                    output.c_str());
    }
    return rc;
}

std::string VBOX_VM::missing_parts(const std::string& info) {
    auto attached = [&info](const std::string& key) {
        std::string medium;
        return vbm_machine_value(info, key.c_str(), medium) && !medium.empty() && medium != "none";
    };
    auto shared_folder = [&info](const char* name) {
        std::string value;
        for (int i = 1; vbm_machine_value(info, ("SharedFolderNameMachineMapping" + std::to_string(i)).c_str(), value);
             i++) {
            if (value == name) return true;
        }
        return false;
    };
    std::string value;
    if (!attached("Hard Disk Controller-0-0")) return "disk";
    // With ISO contextualisation port 0 holds the ISO, the cache disk port 1
    // and the guest additions port 2; without it the guest additions port 1.
    if (enable_isocontextualization && enable_cache_disk && !attached("Hard Disk Controller-1-0")) return "cache disk";
    if (!guest_additions_iso.empty() &&
        !attached(enable_isocontextualization ? "Hard Disk Controller-2-0" : "Hard Disk Controller-1-0")) {
        return "guest additions DVD";
    }
    if (enable_floppyio && !attached("Floppy Controller-0-0")) return "floppy disk";
    // The parts made after the bandwidth group: a VM that has one of them
    // has its group too.
    bool made_after_group = false;
    if (enable_network && (pf_guest_port || !port_forwards.empty())) {
        if (!vbm_machine_value(info, "Forwarding(0)", value)) return "port forwarding";
        made_after_group = true;
    }
    if (enable_remotedesktop) {
        if (vbm_machine_value(info, "vrde", value) && value == "on") {
            made_after_group = true;
        } else if (is_extpack_installed()) {
            // Without the extension pack the VM is made without it.
            return "remote desktop";
        }
    }
    if (enable_shared_directory) {
        if (!shared_folder("shared")) return "shared directory";
        made_after_group = true;
    }
    if (enable_scratch_directory) {
        if (!shared_folder("scratch")) return "scratch directory";
        made_after_group = true;
    }
    // The VM's description does not hold its bandwidth groups: the tool
    // lists them. A list that fails is no reason to take the VM apart.
    if (!made_after_group && is_virtualbox_version_newer(4, 2, 0)) {
        std::string groups;
        int rc = vbm_popen(VBOX_COMMAND("bandwidthctl \"{}\" list ", {vm_config_name}), groups,
                           "network throttle group (list)", false, false, REGISTRATION_TIMEOUT, true);
        if (!rc && groups.find("Name: '" + vm_config_name + "_net'") == std::string::npos) return "bandwidth group";
    }
    return "";
}

bool VBOX_VM::own_settings(const std::string& settings) {
    std::string own = slot_path(vm_config_name + "/" + vm_config_name + ".vbox");
    char own_real[PATH_MAX], settings_real[PATH_MAX];
    return settings == own || (realpath(own.c_str(), own_real) && realpath(settings.c_str(), settings_real) &&
                               strcmp(own_real, settings_real) == 0);
}

bool VBOX_VM::other_slot_in_use(const std::string& settings) {
    // The settings lie in SLOT/NAME/NAME.vbox.
    std::string slot = settings.substr(0, settings.rfind('/'));
    slot = slot.substr(0, slot.rfind('/'));
    // A lock that cannot be tested is taken as held: that VM is left alone.
    return file_lock_held((slot + "/" + zelka_runtime::LOCK_FILE_NAME).c_str()) != 0;
}

int VBOX_VM::check_registered_vm() {
    const std::string info = registration_info;
    std::string name, settings, state, uuid;
    vbm_machine_value(info, "name", name);
    vbm_machine_value(info, "UUID", uuid);
    if (name == "<inaccessible>" && !uuid.empty()) return remove_inaccessible_vm(uuid);
    // An answer that does not describe the VM is no reason to take it apart.
    if (name != vm_config_name) return 0;
    vbm_machine_value(info, "CfgFile", settings);
    vbm_machine_value(info, "VMState", state);
    if (!settings.empty() && !own_settings(settings)) {
        // The name comes from the task's result name, so this VM is this
        // task's: of a twin run of it that still holds its slot's lock, or
        // left by an earlier run that ended without taking it apart.
        if (other_slot_in_use(settings)) {
            vboxlog_msg(frontend_runs_in(state) ? LOG_OTHER_SLOT_RUNNING : LOG_OTHER_SLOT_IN_USE, settings.c_str());
            return ERR_DUPLICATE_NAME;
        }
        const std::string id = uuid.empty() ? vm_config_name : uuid;
        if (frontend_runs_in(state)) {
            vboxlog_msg(LOG_EARLIER_SLOT_VM_RUNNING, settings.c_str());
            power_off_stale_vm(id);
        }
        // Without --delete: its files are the other slot's, which the client
        // removes with that slot.
        vboxlog_msg("Unregistering a VM of the same name from another slot. (%s)", settings.c_str());
        may(VBOX_COMMAND("unregistervm \"{}\" ", {id}), "unregister VM of another slot");
        return ERR_NOT_FOUND;
    }
    std::string missing = missing_parts(info);
    if (missing.empty()) return 0;
    vboxlog_msg("The VM was not completely built (no %s): building it again.", missing.c_str());
    vm_name = vm_config_name;
    if (frontend_runs_in(state)) {
        poll(false);
        poweroff();
    }
    deregister_vm(false);
    return ERR_NOT_FOUND;
}

bool VBOX_VM::is_disk_image_registered() {
    std::string output;
    int rc = vbm_popen(VBOX_COMMAND("showhdinfo \"{}\" ", {slot_path(disk_image_filename)}), output,
                       "hdd registration", false, false, 45, true);
    if (image_registered(rc, output)) return true;
    if (enable_isocontextualization && enable_cache_disk) {
        rc = vbm_popen(VBOX_COMMAND("showhdinfo \"{}\" ", {slot_path(cache_disk_filename)}), output,
                       "hdd registration", false, false, 45, true);
        return image_registered(rc, output);
    }
    return false;
}

int VBOX_VM::register_vm() {
    APP_INIT_DATA aid;
    zelka_get_init_data_p(&aid);
    vboxlog_msg("Register VM. (%s, slot#%d)", vm_config_name.c_str(), aid.slot);
    vm_name = vm_config_name;
    return must(VBOX_COMMAND("registervm \"{}\" ", {slot_path(vm_name + "/" + vm_name + ".vbox")}), "register");
}

int VBOX_VM::deregister_vm(bool delete_media) {
    APP_INIT_DATA aid;
    zelka_get_init_data_p(&aid);
    const char* closemedium = delete_media ? "closemedium {} \"{}\" --delete " : "closemedium {} \"{}\" ";

    vboxlog_msg("Deregistering VM. (%s, slot#%d)", vm_name.c_str(), aid.slot);
    // Removing a VM with --delete deletes the disks its snapshots still hold
    // too: a stale VM whose snapshots stay would take the task's image along.
    bool keep_disks = cleanup_snapshots(true) != 0 && !delete_media;
    if (is_virtualbox_version_newer(4, 2, 0)) {
        vboxlog_msg("Removing network bandwidth throttle group from VM.");
        may(VBOX_COMMAND("bandwidthctl \"{}\" remove \"{}_net\" ", {vm_name, vm_name}), "network throttle group (remove)");
    }
    vboxlog_msg("Removing storage controller(s) from VM.");
    may(VBOX_COMMAND("storagectl \"{}\" --name \"Hard Disk Controller\" --remove ", {vm_name}),
        "deregister storage controller (fixed disk)");
    if (enable_floppyio) {
        may(VBOX_COMMAND("storagectl \"{}\" --name \"Floppy Controller\" --remove ", {vm_name}),
            "deregister storage controller (floppy disk)");
    }
    if (keep_disks) {
        vboxlog_msg(LOG_STALE_VM_KEEPS_DISKS);
        // The snapshots' differencing disks, now of no VM, would keep the
        // task's image from being closed and used again.
        std::string output;
        if (vbm_popen(VBOX_COMMAND("unregistervm \"{}\" ", {vm_name}), output, "unregister VM", false, false, 45,
                      true) == 0) {
            std::set<std::string> seen;
            close_children(slot_path(enable_isocontextualization ? cache_disk_filename : disk_image_filename), seen);
        }
    } else {
        vboxlog_msg("Removing VM from VirtualBox.");
        may(VBOX_COMMAND("unregistervm \"{}\" --delete ", {vm_name}), "delete VM");
    }

    if (enable_isocontextualization) {
        vboxlog_msg("Removing virtual ISO 9660 disk from VirtualBox.");
        may(VBOX_COMMAND(closemedium, {"dvd", slot_path(context_iso_filename)}), "remove virtual ISO 9660 disk");
        if (enable_cache_disk) {
            vboxlog_msg("Removing virtual cache disk from VirtualBox.");
            may(VBOX_COMMAND(closemedium, {"disk", slot_path(cache_disk_filename)}), "remove virtual cache disk");
        }
    } else {
        vboxlog_msg("Removing virtual disk drive from VirtualBox.");
        may(VBOX_COMMAND(closemedium, {"disk", slot_path(disk_image_filename)}), "remove virtual disk");
    }
    if (enable_floppyio) {
        vboxlog_msg("Removing virtual floppy disk from VirtualBox.");
        may(VBOX_COMMAND(closemedium, {"floppy", slot_path(floppy_image_filename)}), "remove virtual floppy disk");
    }
    return 0;
}

int VBOX_VM::deregister_stale_vm() {
    const std::string& image = enable_isocontextualization ? cache_disk_filename : disk_image_filename;
    std::string output;
    int rc = vbm_popen(VBOX_COMMAND("showhdinfo \"{}\" ", {slot_path(image)}), output, "get HDD info", true, true,
                       45, true);
    std::string registered;
    if (stale_medium(output, registered)) {
        // The registration belongs to an image that is no longer there (a
        // fresh copy of the task's image carries the identity it had before
        // it was attached); it is closed by its UUID, the path now naming
        // another image, after what still holds it: differencing children
        // and the VM of a crashed wrapper.
        vboxlog_msg("Removing stale virtual disk registration from VirtualBox.");
        std::string info;
        vbm_popen(VBOX_COMMAND("showhdinfo \"{}\" ", {registered}), info, "get HDD info", false, false, 45, true);
        remove_inaccessible_vms();
        if (!child_media(info).empty() || info.find("(UUID: ") != std::string::npos) {
            std::set<std::string> seen;
            for (const std::string& child : child_media(info)) {
                if (first_visit(seen, child, 0)) remove_stale_child(child, seen);
            }
            vbm_popen(VBOX_COMMAND("showhdinfo \"{}\" ", {registered}), info, "get HDD info", false, false, 45, true);
            std::string holder;
            if (vbm_text_between(info, "(UUID: ", ')', holder)) {
                power_off_stale_vm(holder);
                vm_name = holder;
                deregister_vm(false);
            }
            vm_name = vm_config_name;
        }
        return must(VBOX_COMMAND("closemedium disk \"{}\" ", {registered}), "remove stale virtual disk");
    }
    if (rc) return rc;
    std::string uuid;
    if (vbm_text_between(output, "(UUID: ", ')', uuid)) {
        // A stale VM that still runs holds its session: nothing of it can be
        // removed until it is off.
        power_off_stale_vm(uuid);
        // Every teardown command then goes to the stale VM.
        vm_name = uuid;
        return deregister_vm(false);
    }
    // The VM of a wrapper that ended before its first snapshot left the
    // image without children, and its settings may have gone with the slot.
    remove_inaccessible_vms();
    std::vector<std::string> children = child_media(output);
    if (!children.empty()) {
        // Left by a VM that was never taken apart (its wrapper crashed) and
        // whose settings may have gone with its slot: the image cannot be
        // closed before its children are.
        vboxlog_msg("Removing stale virtual disk children from VirtualBox.");
        std::set<std::string> seen;
        for (const std::string& child : children) {
            if (first_visit(seen, child, 0)) remove_stale_child(child, seen);
        }
        vm_name = vm_config_name;
    }
    if (!enable_isocontextualization) remove_stale_media();
    return 0;
}

int VBOX_VM::remove_inaccessible_vm(const std::string& uuid) {
    std::string info, config;
    vbm_popen(VBOX_COMMAND("showvminfo \"{}\" ", {uuid}), info, "stale VM detection", false, false, 45, true);
    vbm_line_value(info, "Config file:", config);
    // One of another slot's whose wrapper still runs is that run's.
    if (config.empty() || (!own_settings(config) && other_slot_in_use(config))) {
        vboxlog_msg(LOG_OTHER_SLOT_IN_USE, config.c_str());
        return ERR_DUPLICATE_NAME;
    }
    vboxlog_msg(LOG_INACCESSIBLE_VM, config.c_str());
    // Its state cannot be read, yet its process may still run.
    may(VBOX_COMMAND("controlvm \"{}\" poweroff", {uuid}), "poweroff inaccessible VM");
    may(VBOX_COMMAND("unregistervm \"{}\" ", {uuid}), "unregister inaccessible VM");
    return ERR_NOT_FOUND;
}

void VBOX_VM::remove_inaccessible_vms() {
    std::string slot = slot_path("");
    std::string list;
    if (vbm_popen(VBOX_COMMAND("list vms", {}), list, "list VMs", false, false, 45, true)) return;
    for (const std::string& uuid : listed_machines(list)) {
        std::string info;
        vbm_popen(VBOX_COMMAND("showvminfo \"{}\" --machinereadable ", {uuid}), info, "stale VM detection", false,
                  false, 45, true);
        std::string name;
        if (!vbm_machine_value(info, "name", name) || name != "<inaccessible>") continue;
        std::string config;
        vbm_popen(VBOX_COMMAND("showvminfo \"{}\" ", {uuid}), info, "stale VM detection", false, false, 45, true);
        // Only a VM of this slot: another slot's VM is another task's.
        if (!vbm_line_value(info, "Config file:", config) || config.compare(0, slot.size(), slot) != 0) continue;
        vboxlog_msg("Removing inaccessible stale VM from VirtualBox. (%s)", uuid.c_str());
        // Its state cannot be read, yet its process may still run (a wrapper
        // killed while the VM started or ran): it is powered off first, or it
        // would run on unregistered.
        may(VBOX_COMMAND("controlvm \"{}\" poweroff", {uuid}), "poweroff inaccessible VM");
        may(VBOX_COMMAND("unregistervm \"{}\" ", {uuid}), "unregister inaccessible VM");
    }
}

void VBOX_VM::remove_stale_child(const std::string& uuid, std::set<std::string>& seen, int depth) {
    std::string output;
    vbm_popen(VBOX_COMMAND("showhdinfo \"{}\" ", {uuid}), output, "get HDD info", false, false, 45, true);
    for (const std::string& child : child_media(output)) {
        if (first_visit(seen, child, depth + 1)) remove_stale_child(child, seen, depth + 1);
    }
    std::string holder;
    if (vbm_text_between(output, "(UUID: ", ')', holder)) {
        power_off_stale_vm(holder);
        vm_name = holder;
        deregister_vm(false);
    }
    may(VBOX_COMMAND("closemedium disk \"{}\" ", {uuid}), "remove stale differencing disk");
}

void VBOX_VM::remove_stale_media() {
    may(VBOX_COMMAND("closemedium disk \"{}\" ", {slot_path(disk_image_filename)}), "remove virtual disk");
    if (enable_floppyio) {
        may(VBOX_COMMAND("closemedium floppy \"{}\" ", {slot_path(floppy_image_filename)}), "remove virtual floppy disk");
    }
}

}  // namespace vboxmanage
