// Building the VM from nothing: one management command per setting group.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/app_init_data.h"
#include "lib/error_numbers.h"
#include "lib/port_lease.h"
#include "tovrel/common/log_texts.h"
#include "tovrel/engine/vbox/vbox_vboxmanage.h"
#include "tovrel/wrapper/vboxlogging.h"

namespace vboxmanage {

namespace {

// Exact, case-sensitive comparison, which is why callers list each accepted spelling, such as both
// "sata" and "SATA".
bool one_of(const std::string& s, std::initializer_list<const char*> values) {
    for (const char* v : values) {
        if (s == v) return true;
    }
    return false;
}

// A plain substring search in the host's CPU feature text.
bool has_feature(const APP_INIT_DATA& aid, const char* feature) {
    return strstr(aid.host_info.p_features, feature) != nullptr;
}

// The range of memory sizes the hypervisor said it allows; where it did not
// say, at least 1 MB and no more than the command's integer holds.
void memory_range(const VBOX_BASE& vm, int& low, int& high) {
    // A limit of 0 means the hypervisor reported none, because number_after() returns 0 for a
    // missing or unusable value. With neither limit known the range is 1 to INT_MAX.
    low = vm.guest_memory_min_mb > 0 ? vm.guest_memory_min_mb : 1;
    high = vm.guest_memory_max_mb > 0 ? vm.guest_memory_max_mb : INT_MAX;
}

}  // namespace

std::string VBOX_VM::slot_path(const std::string& file) {
    std::string slot;
    get_slot_directory(slot);
    return slot + "/" + file;
}

// Runs a command the VM cannot do without: the error code goes back to the caller, which stops
// building on anything but 0. The command's output is dropped; only the code counts.
int VBOX_VM::must(const VBOX_COMMAND& command, const char* item) {
    std::string output;
    return vbm_popen(command, output, item, true, true, 45, true);
}

// Runs a command whose failure is tolerable. The result is ignored, so the build goes on with the
// setting as it was.
void VBOX_VM::may(const VBOX_COMMAND& command, const char* item) {
    std::string output;
    vbm_popen(command, output, item, false, false, 45, true);
}

// Runs the building steps in a fixed order. rc carries the first error: once it is set, the later
// steps are skipped and it becomes the result. createvm must come first, since each later command
// addresses the registered machine by vm_name. The memory and CPU limits used on the way were read
// earlier, by get_guest_additions() and is_system_ready().
int VBOX_VM::create_vm() {
    APP_INIT_DATA aid;
    zelka_get_init_data_p(&aid);
    std::string slot;
    get_slot_directory(slot);
    vboxlog_msg("Create VM. (%s, slot#%d)", vm_config_name.c_str(), aid.slot);
    // Set before any command is built, because all of them name the machine by vm_name.
    vm_name = vm_config_name;
    network_limit = 0;
    int low, high;
    memory_range(*this, low, high);
    // Not a refused command halfway through building: nothing is made.
    if (!(memory_size_mb >= low && memory_size_mb < static_cast<double>(high) + 1)) {
        char asked[64];
        snprintf(asked, sizeof asked, "%.15g", memory_size_mb);
        vboxlog_msg(LOG_MEMORY_OUT_OF_RANGE, asked, low, high);
        return ERR_BAD_FORMAT;
    }
    // With an ISO the drives may use ports 0, 1 and 2, and a PIIX4 IDE controller has only two
    // ports. The switch to SATA has to happen before attach_storage(), which reads both fields.
    if (enable_isocontextualization && vm_disk_controller_model == "PIIX4") {
        vboxlog_msg("Updating drive controller type and model for desired configuration.");
        vm_disk_controller_type = "sata";
        vm_disk_controller_model = "IntelAHCI";
    }
    int rc = must(VBOX_COMMAND("createvm --name \"{}\" --basefolder \"{}\" --ostype \"{}\" --register",
                               {vm_name, slot, os_name}),
                  "create");
    if (!rc) rc = configure_machine();
    if (!rc) rc = configure_network_card();
    if (!rc) {
        // Has no result to check: a device that cannot be switched off does not stop the build.
        disable_unneeded_devices();
        rc = configure_acceleration(aid);
    }
    if (!rc) rc = attach_storage(slot);
    if (!rc) rc = attach_floppy(slot);
    // Creates the group "<vm_name>_net" that set_network_usage() later changes with "bandwidthctl
    // set". Both places use the same version test; for older versions set_network_usage() works
    // through the speed of the network card instead.
    if (!rc && is_virtualbox_version_newer(4, 2, 0)) {
        vboxlog_msg("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)");
        rc = must(VBOX_COMMAND("bandwidthctl \"{}\" add \"{}_net\" --type network --limit 1024G ", {vm_name, vm_name}),
                  "network throttle group (add)");
    }
    // Skipped without network access, and then no host port is taken for the web forward either.
    if (!rc && enable_network) rc = add_port_forwards();
    if (!rc && enable_remotedesktop) rc = enable_remote_desktop();
    if (!rc) rc = add_shared_folders(slot);
    return rc;
}

// Sets description, memory, CPUs, chipset and boot order, one command each. Only the description
// may fail without ending the build.
int VBOX_VM::configure_machine() {
    may(VBOX_COMMAND("modifyvm \"{}\" --description \"{}\" ", {vm_name, vm_description}), "modifydescription");
    // Drops the fraction. The value fits an int because create_vm() has already refused sizes
    // outside the allowed range.
    int memory = static_cast<int>(memory_size_mb);
    vboxlog_msg("Setting Memory Size for VM. (%dMB)", memory);
    int rc = must(VBOX_COMMAND("modifyvm \"{}\" --memory {} ", {vm_name, std::to_string(memory)}), "modifymem");
    if (rc) return rc;
    std::string cpus = capped_cpu_count();
    vboxlog_msg("Setting CPU Count for VM. (%s)", cpus.c_str());
    rc = must(VBOX_COMMAND("modifyvm \"{}\" --cpus {} ", {vm_name, cpus}), "modifycpu");
    if (rc) return rc;
    vboxlog_msg("Setting Chipset Options for VM.");
    rc = must(VBOX_COMMAND("modifyvm \"{}\" --acpi on --ioapic on ", {vm_name}), "modifychipset");
    if (rc) return rc;
    vboxlog_msg("Setting Boot Options for VM.");
    // The disk is tried before the DVD, so an ISO is booted when no bootable hard disk is
    // attached.
    return must(VBOX_COMMAND("modifyvm \"{}\" --boot1 disk --boot2 dvd --boot3 none --boot4 none ", {vm_name}),
                "modifyboot");
}

// Lowers the requested CPU count to what the hypervisor and the host allow, and returns it as text
// for the command line. A limit of 0 is unknown and is not applied. For example, 128 asked for
// with a guest maximum of 64 and 8 host processors goes to 64, then to 8, and the log gives the
// host as the reason.
std::string VBOX_VM::capped_cpu_count() {
    char* end = nullptr;
    errno = 0;
    long asked = strtol(vm_cpu_count.c_str(), &end, 10);
    // Text that is empty, has trailing characters such as "4x", or overflows a long is handed on
    // unchanged, leaving VBoxManage to judge it. errno has to be cleared beforehand, since strtol
    // sets it on overflow but never resets it.
    if (end == vm_cpu_count.c_str() || *end || errno == ERANGE) return vm_cpu_count;
    long cap = asked;
    std::string why;
    if (guest_cpus_max > 0 && cap > guest_cpus_max) {
        cap = guest_cpus_max;
        why = "VirtualBox allows " + std::to_string(guest_cpus_max) + " guest CPUs";
    }
    // Compares with the count already lowered above, so the smaller limit wins and `why` names the
    // last one that took effect.
    if (host_processors > 0 && cap > host_processors) {
        cap = host_processors;
        why = "the host has " + std::to_string(host_processors) + " processors";
    }
    if (cap == asked) return vm_cpu_count;
    vboxlog_msg("Limiting CPU Count for VM to %ld of the %ld asked for: %s.", cap, asked, why.c_str());
    return std::to_string(cap);
}

// Chooses bridged or NAT mode with the cable unplugged, then plugs it in only if the task may use
// the network. The guest's link therefore stays down until the card is fully configured.
int VBOX_VM::configure_network_card() {
    int rc;
    if (network_bridged_mode) {
        vboxlog_msg("Setting Network Configuration for Bridged Mode.");
        rc = must(VBOX_COMMAND("modifyvm \"{}\" --nic1 bridged --cableconnected1 off ", {vm_name}), "set bridged mode");
        if (rc) return rc;
        std::string interface;
        get_default_network_interface(interface);
        vboxlog_msg("Setting Bridged Interface. (%s)", interface.c_str());
        rc = must(VBOX_COMMAND("modifyvm \"{}\" --bridgeadapter1 \"{}\" ", {vm_name, interface}),
                  "set bridged interface");
    } else {
        vboxlog_msg("Setting Network Configuration for NAT.");
        rc = must(VBOX_COMMAND("modifyvm \"{}\" --nic1 nat --natdnsproxy1 on --cableconnected1 off ", {vm_name}),
                  "set nat mode");
    }
    // Covers the last command of either branch: the adapter choice when bridged, the mode itself
    // for NAT.
    if (rc) return rc;
    if (enable_network) {
        vboxlog_msg("Enabling VM Network Access.");
        return must(VBOX_COMMAND("modifyvm \"{}\" --cableconnected1 on ", {vm_name}), "enable network");
    }
    vboxlog_msg("Disabling VM Network Access.");
    return must(VBOX_COMMAND("modifyvm \"{}\" --cableconnected1 off ", {vm_name}), "disable network");
}

// Each table row is one separate modifyvm command, run through may(). An option that this
// VirtualBox version refuses thus costs only its own row and not the others.
void VBOX_VM::disable_unneeded_devices() {
    const struct {
        const char* line;
        const char* options;
        const char* item;
    } devices[] = {
        {"Disabling USB Support for VM.", "--usb off ", "modifyusb"},
        {"Disabling COM Port Support for VM.", "--uart1 off --uart2 off ", "modifycom"},
        {"Disabling LPT Port Support for VM.", "--lpt1 off --lpt2 off ", "modifylpt"},
        {"Disabling Audio Support for VM.", "--audio none ", "modifyaudio"},
        {"Disabling Clipboard Support for VM.", "--clipboard disabled ", "modifyclipboard"},
        {"Disabling Drag and Drop Support for VM.", "--draganddrop disabled ", "modifydragdrop"},
    };
    for (const auto& d : devices) {
        vboxlog_msg("%s", d.line);
        std::string templ = std::string("modifyvm \"{}\" ") + d.options;
        may(VBOX_COMMAND(templ.c_str(), {vm_name}), d.item);
    }
}

// Decides whether the VM can use hardware virtualization. The checks do not return early, so the
// log shows each reason that applies. Without acceleration a 32-bit guest is switched to software
// and a 64-bit guest is refused, because VirtualBox cannot run one without VT-x or AMD-V.
int VBOX_VM::configure_acceleration(APP_INIT_DATA& aid) {
    bool disable_acceleration = false;
    // "vmx" is the CPU flag for Intel VT-x and "svm" the one for AMD-V; either is enough.
    if (!has_feature(aid, "vmx") && !has_feature(aid, "svm")) {
        disable_acceleration = true;
        vboxlog_msg(LOG_ACCELERATION_NOT_DETECTED);
    }
    // CPUs show this flag when the host is itself a virtual machine.
    if (has_feature(aid, "hypervisor")) {
        disable_acceleration = true;
        vboxlog_msg(LOG_ACCELERATION_UNDER_HYPERVISOR);
    }
    // Clients that pass this version test report an earlier failure in a field of their own. For
    // the others, a CPU count of exactly "1" is taken as the sign to do without acceleration.
    if (is_zelka_client_version_newer(aid, 7, 2, 16)) {
        if (aid.vm_extensions_disabled) {
            disable_acceleration = true;
            vboxlog_msg(LOG_ACCELERATION_FAILED_BEFORE);
        }
    } else if (vm_cpu_count == "1") {
        vboxlog_msg(LOG_ACCELERATION_LEGACY_FALLBACK);
        disable_acceleration = true;
        vboxlog_msg(LOG_ACCELERATION_UPGRADE_CLIENT);
    }
    if (!disable_acceleration) return 0;
    // 64-bit guests are recognized by the "_64" in the VirtualBox OS type, as in "Ubuntu_64".
    if (os_name.find("_64") == std::string::npos) {
        vboxlog_msg(LOG_ACCELERATION_DISABLING);
        return must(VBOX_COMMAND("modifyvm \"{}\" --hwvirtex off ", {vm_name}), "VT-x/AMD-V support");
    }
    vboxlog_msg(LOG_ACCELERATION_REQUIRED);
    return ERR_INVALID_PARAM;
}

// Adds the controllers first, since storageattach refers to them by name, and then the media. With
// an ISO the ports are 0 for the ISO, 1 for the cache disk and 2 for the guest additions. Without
// one they are 0 for the disk image and 1 for the guest additions.
int VBOX_VM::attach_storage(const std::string& slot) {
    vboxlog_msg("Adding storage controller(s) to VM.");
    std::string controller = "storagectl \"{}\" --name \"Hard Disk Controller\" --add \"{}\" --controller \"{}\" ";
    if (one_of(vm_disk_controller_type, {"sata", "SATA", "scsi", "SCSI", "sas", "SAS"})) {
        controller += "--hostiocache off ";
    }
    // Three ports cover the highest one used below, port 2. The version test only picks the
    // option's spelling.
    if (one_of(vm_disk_controller_type, {"sata", "SATA"})) {
        controller += is_virtualbox_version_newer(4, 3, 0) ? "--portcount 3" : "--sataportcount 3";
    }
    int rc = must(VBOX_COMMAND(controller.c_str(), {vm_name, vm_disk_controller_type, vm_disk_controller_model}),
                  "add storage controller (fixed disk)");
    if (rc) return rc;
    // attach_floppy() relies on this controller and tests the same flag, so the name "Floppy
    // Controller" must match in both.
    if (enable_floppyio) {
        rc = must(VBOX_COMMAND("storagectl \"{}\" --name \"Floppy Controller\" --add floppy ", {vm_name}),
                  "add storage controller (floppy)");
        if (rc) return rc;
    }
    // The continuation is pasted into the template as it stands, while the VM name and the medium
    // fill the two placeholders. It must end in a space, as "--medium" follows directly.
    auto attach = [this](const char* continuation, const std::string& medium, const char* item) {
        std::string t = std::string("storageattach \"{}\" --storagectl \"Hard Disk Controller\" ") + continuation +
                        "--medium \"{}\" ";
        return must(VBOX_COMMAND(t.c_str(), {vm_name, medium}), item);
    };
    if (enable_isocontextualization) {
        vboxlog_msg("Adding virtual ISO 9660 disk drive to VM. (%s)", context_iso_filename.c_str());
        rc = attach("--port 0 --device 0 --type dvddrive ", slot + "/" + context_iso_filename,
                    "storage attach (ISO 9660 image)");
        if (!rc && !guest_additions_iso.empty()) {
            vboxlog_msg("Adding VirtualBox Guest Additions to VM.");
            rc = attach("--port 2 --device 0 --type dvddrive ", guest_additions_iso,
                        "storage attach (guest additions image)");
        }
        if (!rc && enable_cache_disk) {
            vboxlog_msg("Adding virtual cache disk drive to VM. (%s)", cache_disk_filename.c_str());
            // --setuuid changes the image's UUID before attaching. VirtualBox refuses two media
            // with the same UUID, which copies of one image would have.
            rc = attach("--port 1 --device 0 --type hdd --setuuid \"\" ", slot + "/" + cache_disk_filename,
                        "storage attach (cached disk)");
        }
        return rc;
    }
    vboxlog_msg("Adding virtual disk drive to VM. (%s)", disk_image_filename.c_str());
    rc = attach("--port 0 --device 0 --type hdd --setuuid \"\" ", slot + "/" + disk_image_filename,
                "storage attach (fixed disk)");
    if (!rc && !guest_additions_iso.empty()) {
        vboxlog_msg("Adding VirtualBox Guest Additions to VM.");
        rc = attach("--port 1 --device 0 --type dvddrive ", guest_additions_iso, "storage attach (guest additions image)");
    }
    return rc;
}

// Creates the image through FloppyIO before attaching it, because storageattach needs an existing
// medium. The object stays in floppy_channel after this call.
int VBOX_VM::attach_floppy(const std::string& slot) {
    if (!enable_floppyio) return 0;
    floppy_channel = new FloppyIONS::FloppyIO(floppy_image_filename.c_str(), 0);
    if (!floppy_channel->ready()) {
        vboxlog_msg("Creating virtual floppy image failed.");
        vboxlog_msg("Error Code '%d' Error Message '%s'", floppy_channel->errorCode, floppy_channel->errorText.c_str());
        return ERR_FWRITE;
    }
    vboxlog_msg("Adding virtual floppy disk drive to VM.");
    return must(VBOX_COMMAND("storageattach \"{}\" --storagectl \"Floppy Controller\" --port 0 --device 0 --medium \"{}\" ",
                             {vm_name, slot + "/" + floppy_image_filename}),
                "storage attach (floppy disk)");
}

// Adds the web forward, if a guest port is set, to the end of port_forwards and then issues one
// NAT rule per entry. The first refused rule ends the loop.
int VBOX_VM::add_port_forwards() {
    if (pf_guest_port) {
        VBOX_PORT_FORWARD web;
        web.guest_port = pf_guest_port;
        if (pf_host_port && std::count(ports_held_elsewhere.begin(), ports_held_elsewhere.end(), pf_host_port)) {
            vboxlog_msg("Host port %d from the checkpoint is held by another task; choosing another.", pf_host_port);
            pf_host_port = 0;
        }
        web.host_port = pf_host_port;
        // Reached with 0 when no port was kept or the kept one was just given up. The new port is
        // stored back in pf_host_port so that the member and the rule agree.
        if (!pf_host_port) {
            int rc = get_host_port(web.host_port);
            if (rc) return rc;
            pf_host_port = web.host_port;
        }
        port_forwards.push_back(web);
    }
    for (const VBOX_PORT_FORWARD& pf : port_forwards) {
        vboxlog_msg("forwarding host port %d to guest port %d", pf.host_port, pf.guest_port);
        char rule[256];
        snprintf(rule, sizeof rule, ",tcp,%s,%d,,%d", pf.is_remote ? "" : "127.0.0.1", pf.host_port, pf.guest_port);
        int rc = must(VBOX_COMMAND("modifyvm \"{}\" --natpf1 \"{}\" ", {vm_name, rule}), "add updated port forwarding rule");
        if (rc) return rc;
    }
    return 0;
}

int VBOX_VM::enable_remote_desktop() {
    vboxlog_msg("Enabling remote desktop for VM.");
    if (!is_extpack_installed()) {
        vboxlog_msg("Required extension pack not installed, remote desktop not enabled.");
        // Returns success, so the VM is still built, only without remote desktop.
        return 0;
    }
    // A new port, as every created VM gets: one from a checkpoint is given back.
    zelka_release_port(remote_desktop_port);
    int rc = get_host_port(remote_desktop_port);
    if (rc) return rc;
    // Local connections only: the client is told "localhost:PORT".
    return must(VBOX_COMMAND("modifyvm \"{}\" --vrde on --vrdeextpack default --vrdeauthlibrary default "
                             "--vrdeauthtype external --vrdeport {} --vrdeaddress 127.0.0.1",
                             {vm_name, std::to_string(remote_desktop_port)}),
                "remote desktop");
}

// The names "shared" and "scratch" are the ones the guest mounts by. The first folder lies inside
// the slot, the second is the directory that initialize() looked up.
int VBOX_VM::add_shared_folders(const std::string& slot) {
    if (enable_shared_directory) {
        vboxlog_msg("Enabling shared directory for VM.");
        int rc = must(VBOX_COMMAND("sharedfolder add \"{}\" --name \"shared\" --hostpath \"{}/shared\"", {vm_name, slot}),
                      "enable shared dir");
        if (rc) return rc;
    }
    if (enable_scratch_directory) {
        vboxlog_msg("Enabling scratch shared directory for VM.");
        return must(VBOX_COMMAND("sharedfolder add \"{}\" --name \"scratch\" --hostpath \"{}\"",
                                 {vm_name, scratch_directory}),
                    "enable scratch shared dir");
    }
    return 0;
}

}  // namespace vboxmanage
