// What this host offers VM tasks, read from the system itself: processors,
// memory, the free disk of a folder, hardware virtualisation as the
// processor flags show it, the kernel's KVM modules, and the device nodes
// the hypervisors use. Nothing here opens a device or starts a program:
// device nodes are only looked at.
// Thread safety: reentrant.
#pragma once

#include <string>

struct DEVICE_FACT {
    bool exists = false;
    bool accessible = false;  // this user may read and write it
    std::string group;        // the node's group by name ("" when unknown)
    bool group_rw = false;    // its mode lets that group read and write it
};

struct HOST_FACTS {
    int processors = 0;  // online
    double memory_mb = 0;
    double memory_free_mb = 0;  // what the system can give without swapping
    std::string folder;         // the folder whose disk was measured
    double disk_free_mb = -1;   // -1 when unknown
    bool cpu_flags_known = false;
    bool vtx = false;       // the flags show VT-x (vmx) or AMD-V (svm)
    bool amd = false;       // AMD-V rather than VT-x
    bool in_vm = false;     // the flags show the host is itself a VM
    std::string kvm_module;  // "kvm_intel" or "kvm_amd" when loaded, else ""
    // KVM takes the processor's virtualisation when it loads, not only
    // while a VM of its own runs (the module option of Linux 6.12 on).
    bool kvm_takes_vtx_at_load = false;
    DEVICE_FACT kvm;      // /dev/kvm
    DEVICE_FACT vboxdrv;  // /dev/vboxdrv
    std::string system;   // "Linux 6.1.0-13-amd64"
};

// Reads the facts of this host; `root` prefixes every system file read
// (/proc, /sys, /dev, /etc/group), so that a test can offer a host of its
// own. The disk is that of `folder`.
HOST_FACTS read_host_facts(const std::string& folder, const std::string& root = "");

// Platform part: fills the processor, memory, module and device facts.
void read_platform_host_facts(HOST_FACTS& facts, const std::string& root);

// The facts of one device node: whether it exists, whether this user may
// read and write it, and its group's name from `group_file` (/etc/group
// format; never the name service, which a static program cannot use).
DEVICE_FACT device_fact(const std::string& path, const std::string& group_file);
