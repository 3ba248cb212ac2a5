// `--version` and `list hostinfo|extpacks|systemproperties|bridgedifs|vms|runningvms`.
#include <cstdio>
#include <sys/utsname.h>
#include <unistd.h>

#include "sim/vbox/sim_files.h"
#include "sim/vbox/sim_time.h"
#include "sim/vbox/tool.h"
#include "sim/vbox/vm_runtime.h"

int cmd_version(TOOL& t) {
    printf("%s\n", t.release.version_text.c_str());
    return 0;
}

// The "hostinfo" fault setting picks the variant: "empty" prints nothing yet still returns 0, and
// "no-vtx" changes a single line. Processor counts, memory sizes and the kernel release come from
// the real host, the rest of the processor details are fixed text.
static int list_hostinfo(TOOL& t) {
    if (t.faults.setting("hostinfo") == "empty") return 0;
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when it cannot tell; counting that as one processor keeps the loop below
    // printing at least one entry.
    if (cpus < 1) cpus = 1;
    // The page count is widened before the multiplication, so that the byte total is not computed
    // in a narrower long. For example, 4194304 pages of 4096 bytes are 17179869184 bytes, printed
    // as 16384.
    long long mem_mb = static_cast<long long>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE) / (1024 * 1024);
    long long avail_mb = static_cast<long long>(sysconf(_SC_AVPHYS_PAGES)) * sysconf(_SC_PAGESIZE) / (1024 * 1024);
    struct utsname un;
    uname(&un);
    printf("Host Information:\n\n");
    printf("Host time: %s\n", utc_iso_time().c_str());
    // The same number serves as online and total count, and again as core count, so hardware
    // threads are not told apart from cores.
    printf("Processor online count: %ld\nProcessor count: %ld\n", cpus, cpus);
    printf("Processor online core count: %ld\nProcessor core count: %ld\n", cpus, cpus);
    // A host whose processor offers no VT-x/AMD-V (or has it turned off).
    bool no_vtx = t.faults.setting("hostinfo") == "no-vtx";
    printf("Processor supports HW virtualization: %s\nProcessor supports PAE: yes\n", no_vtx ? "no" : "yes");
    printf("Processor supports long mode: yes\nProcessor supports nested paging: yes\n");
    printf("Processor supports unrestricted guest: yes\n");
    printf("Processor supports nested HW virtualization: no\n");
    // Processors are numbered from 0, each with the same fixed speed and description whatever the
    // host has.
    for (long i = 0; i < cpus; i++) {
        printf("Processor#%ld speed: 2600 MHz\n", i);
        printf("Processor#%ld description: Intel(R) Core(TM) i7-6700HQ CPU @ 2.60GHz\n", i);
    }
    printf("Memory size: %lld MByte\nMemory available: %lld MByte\n", mem_mb, avail_mb);
    printf("Operating system: Linux\nOperating system version: %s\n", un.release);
    return 0;
}

// The "extpack" fault setting chooses between no pack ("none"), a pack without its VRDE module
// ("no-vrdp") and the normal pack. Version and revision are taken from the simulated release, so
// the pack always matches the tool.
static int list_extpacks(TOOL& t) {
    std::string mode = t.faults.setting("extpack");
    if (mode == "none") {
        printf("Extension Packs: 0\n");
        return 0;
    }
    // From 7.0 the values start two columns further right and a "Crypto Module" line is added, so
    // a reader that relies on fixed columns must know the release.
    bool wide = t.release.at_least(7, 0);
    // With "no-vrdp" the pack is still listed as usable; only the module name is blank.
    const char* vrde = mode == "no-vrdp" ? "" : "VBoxVRDP";
    std::string ver = t.release.number(), rev = t.release.revision();
    printf("Extension Packs: 1\n");
    printf("Pack no. 0:   %s Extension Pack\n", t.release.product());
    if (wide) {
        printf("Version:        %s\nRevision:       %s\nEdition:        \n", ver.c_str(), rev.c_str());
        printf("Description:    Oracle Cloud Infrastructure integration, Host Webcam, VirtualBox RDP, PXE ROM, Disk Encryption, NVMe, full VM encryption.\n");
        printf("VRDE Module:    %s\nCrypto Module:  VBoxPuelCrypto\n", vrde);
        printf("Usable:         true\nWhy unusable:   \n");
    } else {
        printf("Version:      %s\nRevision:     %s\nEdition:      \n", ver.c_str(), rev.c_str());
        printf("Description:  Oracle Cloud Infrastructure integration, USB 2.0 and USB 3.0 Host Controller, Host Webcam, VirtualBox RDP, PXE ROM, Disk Encryption, NVMe.\n");
        printf("VRDE Module:  %s\nUsable:       true \nWhy unusable: \n", vrde);
    }
    return 0;
}

// An unset and an empty HOME are treated alike and lead to a folder inside the simulator's own
// home. The function of the same name in cmd_machine.cpp must follow the same rule, because
// createvm puts machines there and this listing tells callers where that is.
static std::string default_machine_folder(const TOOL& t) {
    const char* home = getenv("HOME");
    return home && *home ? std::string(home) + "/VirtualBox VMs" : t.home.dir + "/Machines";
}

// The "guestadditions" fault setting decides the ISO path printed near the end: "missing" names a
// file that is not created here, "none" leaves the value empty, and otherwise the placeholder
// image is named and created if needed.
static int list_systemproperties(TOOL& t) {
    std::string mode = t.faults.setting("guestadditions");
    std::string iso;
    if (mode == "missing") {
        iso = t.home.dir + "/additions-missing/VBoxGuestAdditions.iso";
    } else if (mode != "none") {
        // The stand-in's own additions image: a small placeholder file.
        iso = t.home.dir + "/additions/VBoxGuestAdditions.iso";
        // This listing can therefore write to the simulator's home. An image that is already there
        // is left as it is.
        if (!path_exists(iso)) {
            make_directories(dir_name(iso));
            write_file_atomic(iso, "ZELKA stand-in guest additions image\n");
        }
    }
    // Only major and minor go in, joined by an underscore: release 7.1 gives "7_1".
    std::string api = std::to_string(t.release.major) + "_" + std::to_string(t.release.minor);
    printf("API version:                     %s\n", api.c_str());
    // The memory, video memory and CPU limits are the constants that check_guest_limit in
    // cmd_machine.cpp tests against, so what is advertised here and what modifyvm refuses stay in
    // step.
    printf("Minimum guest RAM size:          %u Megabytes\n", GUEST_RAM_MIN_MB);
    printf("Maximum guest RAM size:          %u Megabytes\n", GUEST_RAM_MAX_MB);
    printf("Minimum video RAM size:          %u Megabytes\n", GUEST_VRAM_MIN_MB);
    printf("Maximum video RAM size:          %u Megabytes\n", GUEST_VRAM_MAX_MB);
    printf("Maximum guest monitor count:     %u\n", GUEST_MONITORS_MAX);
    printf("Minimum guest CPU count:         %u\n", GUEST_CPUS_MIN);
    printf("Maximum guest CPU count:         %u\n", GUEST_CPUS_MAX);
    printf("Virtual disk limit (info):       2199022206976 Bytes\n");
    printf("Maximum Serial Port count:       4\n");
    printf("Maximum Parallel Port count:     2\n");
    printf("Maximum Boot Position:           4\n");
    printf("Maximum PIIX3 IDE Controllers:   1\n");
    printf("Maximum IDE Port count:          2\n");
    printf("Maximum PIIX3 SATA Controllers:  8\n");
    printf("Maximum SATA Port count:         30\n");
    // Values start at column 34; this label fills all 33 columns before it, which is why no blank
    // follows the colon.
    printf("Maximum PIIX3 Floppy Controllers:1\n");
    printf("Maximum Floppy Port count:       1\n");
    printf("Default machine folder:          %s\n", default_machine_folder(t).c_str());
    printf("Exclusive HW virtualization use: on\n");
    printf("Default hard disk format:        VDI\n");
    printf("VRDE auth library:               VBoxAuth\n");
    printf("Webservice auth. library:        VBoxAuth\n");
    printf("Remote desktop ExtPack:\n");
    printf("Log history count:               3\n");
    printf("Default frontend:\n");
    printf("Default audio driver:            ALSA\n");
    printf("Autostart database path:\n");
    printf("Default Guest Additions ISO:     %s\n", iso.c_str());
    printf("Logging Level:                   all\n");
    printf("Proxy Mode:                      System\n");
    printf("Proxy URL:\n");
    printf("User language:                   en_US\n");
    return 0;
}

// Describes one fixed adapter without asking the host, so the output is the same on every machine.
static int list_bridgedifs() {
    printf("Name:            eth0\n");
    printf("GUID:            30687465-0000-4000-8000-0242ac110002\n");
    printf("DHCP:            Disabled\n");
    printf("IPAddress:       172.17.0.2\n");
    printf("NetworkMask:     255.255.0.0\n");
    printf("IPV6Address:     \n");
    printf("IPV6NetworkMaskPrefixLength: 0\n");
    printf("HardwareAddress: 02:42:ac:11:00:02\n");
    printf("MediumType:      Ethernet\n");
    printf("Wireless:        No\n");
    printf("Status:          Up\n");
    // The empty line after the last field ends the adapter's record.
    printf("VBoxNetworkName: HostInterfaceNetworking-eth0\n\n");
    return 0;
}

// Serves both `vms` and `runningvms`. The plain list comes from the registry alone, so a machine
// whose settings file cannot be read still appears in it; the running list has to load each
// machine to ask for its state.
static int list_vms(TOOL& t, bool running_only) {
    REGISTRY reg;
    reg.load(t.home);
    for (const REGISTERED_MACHINE& m : reg.machines) {
        if (running_only) {
            MACHINE machine;
            // A machine that cannot be loaded is left out of the running list without a message,
            // and the listing goes on with the next one.
            if (load_machine(m.path, machine) != 0) continue;
            if (!is_online_state(vm_status(t.home, machine).state)) continue;
        }
        printf("\"%s\" {%s}\n", m.name.c_str(), m.uuid.c_str());
    }
    return 0;
}

// Takes exactly one subcommand and hands it to the matching list function, whose status becomes
// the command's own.
int cmd_list(TOOL& t) {
    std::string what;
    // Starts at 1 because args[0] is the command word itself.
    for (size_t i = 1; i < t.args.size(); i++) {
        const std::string& a = t.args[i];
        // A second word is refused before the first is looked up, so `list foo bar` complains
        // about "bar".
        if (!what.empty()) return t.syntax_error("Invalid parameter '" + a + "'");
        what = a;
    }
    if (what.empty()) return t.syntax_error("Missing subcommand for \"list\" command.");
    if (what == "hostinfo") return list_hostinfo(t);
    if (what == "extpacks") return list_extpacks(t);
    if (what == "systemproperties") return list_systemproperties(t);
    if (what == "bridgedifs") return list_bridgedifs();
    if (what == "vms") return list_vms(t, false);
    if (what == "runningvms") return list_vms(t, true);
    return t.syntax_error("Unknown subcommand \"" + what + "\" for \"list\" command.");
}
