// The job description: how to build the VM and how to treat the guest, read
// once at start-up from the slot directory's vbox_job.xml (usually a link
// file naming the real one). VBOX_JOB is the base of the VM controller, so
// every setting is a field of the controller.
//
// File format (an interface with the project teams; must not change): root
// element vbox_job; string, number and boolean elements named as the fields
// below (a boolean is true when written empty, <enable_network/>, or as a
// non-zero integer); repeated list elements copy_to_shared,
// trickle_trigger_file, intermediate_upload_file and port_forward (with
// host_port, guest_port, is_remote, nports inside).
//
// Thread safety: read and written by the main thread only.
#pragma once

#include <string>
#include <vector>

class XML_PARSER;

// One port-forwarding rule.
struct VBOX_PORT_FORWARD {
    int host_port;
    int guest_port;
    bool is_remote;  // forward from every host interface, not only loopback
    int nports;      // consecutive ports; 0 = a single rule

    VBOX_PORT_FORWARD();
    ~VBOX_PORT_FORWARD();
    void clear();
    // Reads the body of one port_forward element up to its end tag; 0, or
    // ERR_XML_SYNTAX when a port is missing (the fields read stay) or the
    // input ends first.
    int parse(XML_PARSER& xp);
};

// One file the guest has uploaded while the job runs.
struct VBOX_INTERMEDIATE_UPLOAD {
    std::string file;  // relative to shared/
    bool reported;     // handed to the client
    bool ignore;       // finished; skipped from then on
    int attempts;      // upload requests made for it

    VBOX_INTERMEDIATE_UPLOAD();
    ~VBOX_INTERMEDIATE_UPLOAD();
    void clear();
};

class VBOX_JOB {
public:
    std::string os_name;
    std::string vm_disk_controller_type;
    std::string vm_disk_controller_model;
    double memory_size_mb;
    bool enable_mirk_dataformat;
    bool enable_isocontextualization;
    bool enable_cache_disk;
    bool enable_network;
    bool network_bridged_mode;
    bool enable_shared_directory;
    bool enable_scratch_directory;
    bool enable_floppyio;
    bool enable_remotedesktop;
    bool enable_gbac;
    bool enable_graphics_support;
    bool enable_vm_savestate_usage;
    bool disable_automatic_checkpoints;
    double job_duration;  // seconds of elapsed time; 0 = no fixed duration
    std::string fraction_done_filename;
    int pf_guest_port;
    int pf_host_port;
    std::vector<VBOX_PORT_FORWARD> port_forwards;
    double minimum_checkpoint_interval;
    std::vector<std::string> copy_to_shared;
    std::vector<std::string> trickle_trigger_files;
    std::vector<VBOX_INTERMEDIATE_UPLOAD> intermediate_uploads;
    std::string completion_trigger_file;
    std::string temporary_exit_trigger_file;
    // The engine that runs the VM: "virtualbox" (the default), "qemu", or
    // "auto" (the hypervisor's management tool when it is found and ready,
    // else QEMU when it is usable).
    std::string hypervisor;
    // QEMU may run the guest under software emulation (10-50 times slower)
    // when hardware acceleration is not usable.
    bool qemu_allow_emulation;

    VBOX_JOB();
    ~VBOX_JOB();
    // The defaults; empties port_forwards and intermediate_uploads (the two
    // string lists only start empty).
    void clear();
    // Reads vbox_job.xml; fields it does not name keep their values. 0,
    // ERR_FOPEN (file missing or unreadable) or ERR_XML_SYNTAX (wrong root,
    // cut short, or a hypervisor it does not know, which is logged and
    // leaves the field as it was; what was read stays).
    int parse();
    // The same for the job file at `path` (no link file followed).
    int parse_file(const std::string& path);
};

// Whether <hypervisor> may name it: virtualbox, qemu or auto.
bool is_known_hypervisor(const std::string& name);
