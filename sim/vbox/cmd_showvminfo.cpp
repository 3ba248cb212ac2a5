// `showvminfo NAME [--machinereadable]`.
#include <cstdio>
#include <functional>

#include "sim/vbox/tool.h"
#include "sim/vbox/vm_runtime.h"

// A value in double quotes with `"` and `\` escaped by a backslash.
static std::string quoted(const std::string& v) {
    // Starts with the opening quote and gains the closing one on return, so an empty value comes
    // out as `""`. The value `a"b` becomes `"a\"b"`. A newline passes through unchanged, so a
    // description of several lines spans several lines of output.
    std::string out = "\"";
    for (char c : v) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Escapes the value but prints the key as it stands. A key that itself needs quotes has to go
// through kn() with both sides quoted by the caller.
static void kv(const std::string& key, const std::string& value) {
    printf("%s=%s\n", key.c_str(), quoted(value).c_str());
}

// Prints both sides verbatim: for bare numbers, and for pairs that the caller has already passed
// through quoted().
static void kn(const std::string& key, const std::string& value) {
    printf("%s=%s\n", key.c_str(), value.c_str());
}

// Derives an address from the machine's UUID by dropping the dashes, upper-casing the digits and
// putting the last six behind a fixed prefix. A UUID ending in `0123456789ab` gives
// `0800276789AB`.
static std::string mac_address(const MACHINE& m) {
    std::string hex;
    for (char c : m.uuid) {
        if (c != '-') hex += static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    // The UUID must hold at least six characters besides its dashes, because the subtraction is
    // unsigned and would wrap below that.
    return "080027" + hex.substr(hex.size() - 6);
}

// Walks the snapshot tree depth first by matching parent UUIDs, then names the current snapshot.
// Both `showvminfo` and `snapshot list` print through it, so a change here shows in both. A
// machine with no snapshots prints nothing.
void print_snapshots_machine_readable(const MACHINE& m) {
    std::string current_node;
    // The root is "SnapshotName", the i-th child of node S is "S-i".
    std::function<void(const SNAPSHOT&, const std::string&)> emit = [&](const SNAPSHOT& s,
                                                                        const std::string& sfx) {
        kv("SnapshotName" + sfx, s.name);
        kv("SnapshotUUID" + sfx, s.uuid);
        if (!s.description.empty()) kv("SnapshotDescription" + sfx, s.description);
        // The suffix is known only during the walk, so the current snapshot's key is kept here for
        // the CurrentSnapshotNode line printed afterwards.
        if (s.uuid == m.current_snapshot) current_node = "SnapshotName" + sfx;
        // Local to the call, so numbering restarts under every parent: the root's second child is
        // "-2" and that child's first child is "-2-1".
        int child = 0;
        for (const SNAPSHOT& c : m.snapshots) {
            if (c.parent == s.uuid) emit(c, sfx + "-" + std::to_string(++child));
        }
    };
    int roots = 0;
    for (const SNAPSHOT& s : m.snapshots) {
        if (s.parent.empty()) {
            // The first root has no suffix. A second root gets "-2", since `roots` is 1 by then.
            emit(s, roots ? "-" + std::to_string(roots + 1) : "");
            roots++;
        }
    }
    // If current_snapshot matches no entry, as when it is empty and every snapshot has a UUID, the
    // three Current lines are left out.
    for (const SNAPSHOT& s : m.snapshots) {
        if (s.uuid != m.current_snapshot) continue;
        kv("CurrentSnapshotName", s.name);
        kv("CurrentSnapshotUUID", s.uuid);
        kv("CurrentSnapshotNode", current_node);
    }
}

static void print_machine_readable(const TOOL& t, const MACHINE& m, const VM_STATUS& st) {
    kv("name", m.name);
    // This line has the form `name: value` without `=`, even in the machine-readable output, and
    // appears for release 7.0 alone.
    if (t.release.major == 7 && t.release.minor == 0) printf("Encryption:     disabled\n");
    if (t.release.at_least(5, 0)) kv("groups", "/");
    kv("ostype", m.ostype);
    kv("UUID", m.uuid);
    kv("CfgFile", m.settings_file);
    kv("SnapFldr", m.folder() + "/Snapshots");
    kv("LogFldr", m.folder() + "/Logs");
    if (!m.description.empty()) kv("description", m.description);
    kv("hardwareuuid", m.uuid);
    kn("memory", m.option("memory", "128"));
    kv("pagefusion", m.option("pagefusion", "off"));
    kn("vram", m.option("vram", "8"));
    kn("cpuexecutioncap", m.option("cpuexecutioncap", "100"));
    kv("hpet", m.option("hpet", "off"));
    kv("chipset", m.option("chipset", "piix3"));
    kv("firmware", m.option("firmware", "BIOS"));
    kn("cpus", m.option("cpus", "1"));
    kv("pae", m.option("pae", "on"));
    kv("longmode", m.option("longmode", "on"));
    kv("triplefaultreset", "off");
    kv("apic", m.option("apic", "on"));
    kv("x2apic", m.option("x2apic", "on"));
    if (t.release.at_least(5, 0)) kn("cpuid-portability-level", "0");
    kv("bootmenu", "messageandmenu");
    kv("boot1", m.option("boot1", "floppy"));
    kv("boot2", m.option("boot2", "dvd"));
    kv("boot3", m.option("boot3", "disk"));
    kv("boot4", m.option("boot4", "none"));
    kv("acpi", m.option("acpi", "on"));
    kv("ioapic", m.option("ioapic", "on"));
    kv("biosapic", "apic");
    kn("biossystemtimeoffset", "0");
    kv("rtcuseutc", m.option("rtcuseutc", "off"));
    // The same setting is printed under a key that depends on the release; before 5.0 it is
    // `hwvirtexexcl`.
    kv(t.release.at_least(5, 0) ? "hwvirtex" : "hwvirtexexcl", m.option("hwvirtex", "on"));
    kv("nestedpaging", m.option("nestedpaging", "on"));
    kv("largepages", m.option("largepages", "off"));
    kv("vtxvpid", m.option("vtxvpid", "on"));
    kv("vtxux", m.option("vtxux", "on"));
    kv("VMState", st.state);
    kv("VMStateChangeTime", st.since);
    if (!st.state_file.empty()) kv("VMStateFile", st.state_file);
    kn("monitorcount", m.option("monitorcount", "1"));
    kv("accelerate3d", m.option("accelerate3d", "off"));
    for (size_t i = 0; i < m.controllers.size(); i++) {
        const CONTROLLER& c = m.controllers[i];
        std::string n = std::to_string(i);
        // These limits match the ones cmd_storagectl checks for --portcount, so the two have to
        // change together.
        int max = c.bus == "sata" ? 30 : c.bus == "ide" ? 2 : c.bus == "floppy" ? 1 : 16;
        kv("storagecontrollername" + n, c.name);
        kv("storagecontrollertype" + n, c.type);
        kv("storagecontrollerinstance" + n, "0");
        kv("storagecontrollermaxportcount" + n, std::to_string(max));
        kv("storagecontrollerportcount" + n, std::to_string(c.port_count));
        kv("storagecontrollerbootable" + n, "on");
    }
    // Lists every slot, filled or not. An IDE controller has two devices per port, so with two
    // ports it yields 0-0, 0-1, 1-0 and 1-1; other buses have device 0 only.
    for (const CONTROLLER& c : m.controllers) {
        int devices = c.bus == "ide" ? 2 : 1;
        for (int p = 0; p < c.port_count; p++) {
            for (int d = 0; d < devices; d++) {
                // Stays null for an empty slot. storageattach clears a slot before filling it, so
                // one match is expected; with several the last would win.
                const ATTACHMENT* at = nullptr;
                for (const ATTACHMENT& a : m.attachments) {
                    if (a.controller == c.name && a.port == p && a.device == d) at = &a;
                }
                std::string pos = std::to_string(p) + "-" + std::to_string(d);
                // The key contains the controller's name and is printed in quotes too, as in
                // `"SATA-0-0"="none"`. kv() would quote the value only.
                kn(quoted(c.name + "-" + pos), quoted(at ? at->path : "none"));
                if (at) kn(quoted(c.name + "-ImageUUID-" + pos), quoted(at->medium_uuid));
            }
        }
    }
    std::string nic = m.option("nic1", "nat");
    if (nic == "nat") kv("natnet1", "nat");
    // The address derived from the UUID is the fallback, so it stays the same from one call to the
    // next.
    kv("macaddress1", m.option("macaddress1", mac_address(m)));
    kv("cableconnected1", m.option("cableconnected1", "on"));
    kv("nic1", nic);
    if (nic == "bridged") kv("bridgeadapter1", m.option("bridgeadapter1", ""));
    kv("nictype1", m.option("nictype1", "82540EM"));
    kv("nicspeed1", m.option("nicspeed1", "0"));
    for (size_t i = 0; i < m.port_forwards.size(); i++) {
        kv("Forwarding(" + std::to_string(i) + ")", m.port_forwards[i]);
    }
    // Adapters 2 to 8 are printed as "none" whatever the machine's options say.
    for (int i = 2; i <= 8; i++) kv("nic" + std::to_string(i), "none");
    kv("hidpointing", "ps2mouse");
    kv("hidkeyboard", "ps2kbd");
    for (const char* u : {"uart1", "uart2"}) kv(u, m.option(u, "off"));
    for (const char* l : {"lpt1", "lpt2"}) kv(l, m.option(l, "off"));
    kv("audio", m.option("audio", "none"));
    kv("clipboard", m.option("clipboard", "disabled"));
    kv("draganddrop", m.option("draganddrop", "disabled"));
    // Any value other than "on" is printed as "off", and the details below appear only when it is
    // on.
    bool vrde = m.option("vrde", "off") == "on";
    kv("vrde", vrde ? "on" : "off");
    if (vrde) {
        std::string port = m.option("vrdeport", "3389");
        kn("vrdeport", port);
        kv("vrdeports", port);
        kv("vrdeaddress", m.option("vrdeaddress", "0.0.0.0"));
        kv("vrdeauthtype", m.option("vrdeauthtype", "null"));
        kv("vrdeauthlibrary", m.option("vrdeauthlibrary", "default"));
        kv("vrdeextpack", m.option("vrdeextpack", "default"));
        kv("vrdemulticon", m.option("vrdemulticon", "off"));
    }
    kv("usb", m.option("usb", "off"));
    // The printed key is shorter than the option it comes from: `usbehci` is shown as `ehci`, and
    // `usbxhci` as `xhci`.
    kv("ehci", m.option("usbehci", "off"));
    kv("xhci", m.option("usbxhci", "off"));
    for (size_t i = 0; i < m.shared_folders.size(); i++) {
        // Shared folders count from 1, unlike controllers and forwarding rules, which count from
        // 0.
        std::string n = std::to_string(i + 1);
        kv("SharedFolderNameMachineMapping" + n, m.shared_folders[i].name);
        kv("SharedFolderPathMachineMapping" + n, m.shared_folders[i].host_path);
    }
    // These lines depend on a live frontend, not on the text of the state.
    if (st.frontend_alive) {
        kv("SessionName", "headless");
        kv("VRDEActiveConnection", "off");
        kn("VRDEClients", "0");
    }
    kn("GuestMemoryBalloon", "0");
    print_snapshots_machine_readable(m);
}

// Takes no TOOL, so this layout is the same for every release. It lists filled slots only, where
// the machine-readable form also shows empty ones.
static void print_human(const MACHINE& m, const VM_STATUS& st) {
    printf("Name:                        %s\n", m.name.c_str());
    printf("Groups:                      /\n");
    printf("Guest OS:                    %s\n", m.ostype.c_str());
    printf("UUID:                        %s\n", m.uuid.c_str());
    printf("Config file:                 %s\n", m.settings_file.c_str());
    printf("Snapshot folder:             %s/Snapshots\n", m.folder().c_str());
    printf("Log folder:                  %s/Logs\n", m.folder().c_str());
    printf("Memory size:                 %sMB\n", m.option("memory", "128").c_str());
    printf("Number of CPUs:              %s\n", m.option("cpus", "1").c_str());
    printf("CPU exec cap:                %s%%\n", m.option("cpuexecutioncap", "100").c_str());
    // The state is worded by machine_state_text() here, while the machine-readable form prints the
    // raw word.
    printf("State:                       %s (since %s)\n", machine_state_text(st.state).c_str(), st.since.c_str());
    if (!m.description.empty()) printf("Description:\n%s\n", m.description.c_str());
    for (const ATTACHMENT& a : m.attachments) {
        printf("%s (%d, %d): %s (UUID: %s)\n", a.controller.c_str(), a.port, a.device, a.path.c_str(),
               a.medium_uuid.c_str());
    }
}

// Parses the options, deals with an inaccessible machine, then loads the machine and its status
// once and hands both to one of the two printers.
int cmd_showvminfo(TOOL& t) {
    std::vector<std::string> positional;
    OPTION_LIST opts;
    int rc = t.read_options(1, {{"machinereadable", false}},
                            opts, &positional);
    if (rc) return rc;
    if (positional.size() != 1) return t.syntax_error("Incorrect number of parameters");
    bool machine_readable = false;
    // Or-ing makes a repeated flag harmless.
    for (const auto& o : opts) machine_readable |= o.first == "machinereadable";
    REGISTERED_MACHINE lost;
    // Tested before the normal lookup. An inaccessible machine still ends with status 0, showing
    // its UUID and, in the human form, its settings path.
    if (t.inaccessible_machine(positional[0], lost)) {
        if (machine_readable) {
            printf("name=\"<inaccessible>\"\nUUID=\"%s\"\n", lost.uuid.c_str());
        } else {
            printf("Name:            <inaccessible!>\nUUID:            %s\nConfig file:     %s\n", lost.uuid.c_str(),
                   lost.path.c_str());
        }
        return 0;
    }
    MACHINE m;
    if (t.find_machine(positional[0], m,
                       find_machine_context("Bstr(VMNameOrUuid).raw()", 3138, "VBoxManageInfo.cpp"))) {
        return 1;
    }
    // Read once, so the state and the time of its change come from the same look at the machine.
    VM_STATUS st = vm_status(t.home, m);
    if (machine_readable) {
        print_machine_readable(t, m, st);
    } else {
        print_human(m, st);
    }
    return 0;
}
