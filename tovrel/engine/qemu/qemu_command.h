// The QEMU command line of a task's VM, built from a record of what the VM
// has: an argument vector for exec, never a shell line. Every path and name
// goes into QEMU's option syntax with its commas doubled, so a slot path with
// commas, blanks or colons reaches QEMU as it is. The same record gives the
// same command line, so a restarted task gets the same VM.
// Thread safety: plain functions over values.
#pragma once

#include <string>
#include <vector>

enum QEMU_ACCEL { QEMU_ACCEL_TCG, QEMU_ACCEL_KVM };

struct QEMU_PORT_FORWARD {
    int host_port = 0;   // bound to 127.0.0.1 only
    int guest_port = 0;
};

struct QEMU_MACHINE {
    std::string program = "qemu-system-x86_64";
    std::string name;              // the VM's name as QEMU reports it; may be empty
    QEMU_ACCEL accel = QEMU_ACCEL_TCG;
    int memory_mb = 0;
    int cpus = 1;
    std::string disk;              // qcow2 image, the first IDE disk
    std::string floppy;            // raw floppy image attached read-only; empty: no floppy drive
    std::string shared_dir;        // exported over 9p with the mount tag "shared"; empty: none
    bool network = true;           // a user-mode network card
    std::string nic_model = "e1000";
    std::vector<QEMU_PORT_FORWARD> port_forwards;
    std::string serial_log;        // the guest's serial port goes into this file; empty: no serial port
    bool serial_append = false;    // QEMU appends to the file instead of truncating it at its start
    bool panic_device = true;      // pvpanic, through which a guest's panic reaches the monitor
    std::string qmp_socket;        // the monitor's unix socket, made by QEMU
    std::string loadvm;            // the snapshot to start from; empty: boot

    void clear();
};

// The mount tag of the shared folder, for the guide and the guest's fstab.
extern const char* const QEMU_SHARE_TAG;

// `value` as a value in QEMU's option syntax: every comma doubled.
std::string qemu_option_value(const std::string& value);

// The argument vector (program first) that starts this VM. Returns 0;
// ERR_INVALID_PARAM (and an empty vector) for a record that cannot make a VM:
// no disk or monitor socket, memory or CPUs below 1, a port outside 1-65535,
// a NIC model that is not a plain name, or a NUL byte in any text.
int qemu_command(const QEMU_MACHINE& machine, std::vector<std::string>& argv);
