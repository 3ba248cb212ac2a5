// The VM controller over the hypervisor's management tool: every
// hypervisor-specific operation of VBOX_BASE as commands of VBoxManage,
// run through the controller's command runner. The operations live in one
// source file per concern: discovery (vbm_discovery.cpp), creation
// (vbm_create.cpp), registration and teardown (vbm_registration.cpp), power
// and state polling (vbm_power.cpp), snapshots (vbm_snapshots.cpp), metrics
// and throttles (vbm_metrics.cpp).
// Thread safety: as VBOX_BASE, main thread only.
#pragma once

#include <set>
#include <string>

#include "tovrel/engine/vbox/vbox_common.h"

namespace vboxmanage {

class VBOX_VM : public ::VBOX_VM {
public:
    VBOX_VM() {}
    ~VBOX_VM() override {}

    // Finds the user home, the version and the guest additions; 0 or the
    // version query's code.
    int initialize() override;
    int create_vm() override;
    int register_vm() override;
    int deregister_vm(bool delete_media) override;
    int deregister_stale_vm() override;
    // 0, or ERR_EXEC when the state could not be read (flags unchanged).
    int poll(bool log_state) override;
    // 0 once the VM runs with a known process id; the start command's code,
    // or ERR_TIMEOUT when no process id shows up.
    int start() override;
    // Save the state, resp. power off, then wait up to 300 s for the VM to
    // go offline and kill it if it does not: 0 or kill_program's code.
    // Whatever its state, a VM whose process still runs is acted on (one
    // stuck in guru meditation cannot be saved and is powered off).
    int stop() override;
    int poweroff() override;
    int pause() override;
    int resume() override;
    int create_snapshot(double elapsed_time) override;
    int cleanup_snapshots(bool delete_active) override;
    int restore_snapshot() override;
    void dump_hypervisor_status_reports() override {}
    int is_registered() override;
    int check_registered_vm() override;
    bool is_system_ready(std::string& message) override;
    bool is_disk_image_registered() override;
    bool is_extpack_installed() override;
    // 0; ERR_NOT_FOUND when there is no image (or it does not exist).
    int get_guest_additions(std::string& path) override;
    // 0; ERR_NOT_FOUND when no interface is listed.
    int get_default_network_interface(std::string& name) override;
    int get_vm_network_bytes_sent(double& bytes) override;
    int get_vm_network_bytes_received(double& bytes) override;
    // 0 with vm_pid set from the VM log, or ERR_NOT_FOUND.
    int get_vm_process_id() override;
    int get_vm_exit_code(unsigned long& exit_code) override;
    double get_vm_cpu_time() override;
    int set_network_access(bool enabled) override;
    int set_cpu_usage(int percent) override;
    int set_network_usage(int kilobytes) override;
    void lower_vm_process_priority() override;
    void reset_vm_process_priority() override;

    // The version query's code; both texts unchanged on failure.
    int get_version_information(std::string& version, std::string& version_display);
    // Always "" and 0: the tool is found through PATH.
    int get_install_directory(std::string& dir);

private:
    // Runs a command whose failure ends the step (its code returned) ...
    int must(const VBOX_COMMAND& command, const char* item);
    // ... or one whose failure does not matter.
    void may(const VBOX_COMMAND& command, const char* item);
    // The steps of create_vm; each returns 0 or the failing command's code.
    int configure_machine();
    // vm_cpu_count, capped at the hypervisor's maximum and the host's
    // processors (with a log line when it is).
    std::string capped_cpu_count();
    int configure_network_card();
    void disable_unneeded_devices();
    int configure_acceleration(APP_INIT_DATA& aid);
    int attach_storage(const std::string& slot);
    int attach_floppy(const std::string& slot);
    int add_port_forwards();
    int enable_remote_desktop();
    int add_shared_folders(const std::string& slot);
    // The state, start_log and vm_log_tail after a failed start: the
    // teardown must see a VM process the start left; start_log holds the
    // tool's `output`, and the VM log's tail unless the log is still the one
    // `log_before` identified (no VM process of this start wrote it).
    void failed_start_state(const std::string& output, const std::string& log_before);
    // What tells one VM log from the next: its file and its first line.
    std::string vm_log_identity();
    // Media paths in the slot directory.
    std::string slot_path(const std::string& file);
    // Wait for the VM to go offline after `command`; shared by stop and poweroff.
    int stop_with(const char* start_line, const VBOX_COMMAND& command, const char* item,
                  const char* not_stopped_line);
    int network_bytes(const char* pattern, const char* item, double& bytes);
    // The VMState of the VM `name` (a name or UUID): 0, ERR_TIMEOUT when the
    // tool did not answer in time, ERR_CUT_SHORT when `cut_by_requests` and a
    // request of the client stopped it, or ERR_EXEC when it could not be read.
    int query_state(const std::string& name, std::string& state, bool cut_by_requests = false);
    void remove_stale_media();
    // Unregisters the VMs whose settings lie in this slot but cannot be read
    // any more (their folder went with an earlier task's slot).
    void remove_inaccessible_vms();
    // The VM of the task's name whose settings cannot be read (its folder
    // removed from outside): unless another slot's wrapper still runs,
    // powered off and unregistered, so that the VM is built afresh.
    // ERR_NOT_FOUND once removed, ERR_DUPLICATE_NAME when left alone.
    int remove_inaccessible_vm(const std::string& uuid);
    // Whether the wrapper of the slot that holds the settings file still
    // runs (holds that slot's lock file).
    bool other_slot_in_use(const std::string& settings);
    // Whether the settings file is this slot's VM's (also through a link).
    bool own_settings(const std::string& settings);
    // Closes a stale differencing image and its children, taking apart the
    // VM that holds it first; `seen` holds the media already visited.
    void remove_stale_child(const std::string& uuid, std::set<std::string>& seen, int depth = 0);
    // Closes the differencing children of `medium`, deepest first, without
    // deleting their files.
    void close_children(const std::string& medium, std::set<std::string>& seen, int depth = 0);
    // `modifyvm --nicspeed1`, for releases before bandwidth groups; a value
    // asked for while the VM runs waits in pending_nic_speed (-1: none) for
    // the next configuration of the stopped VM. 0 or the command's code.
    int set_nic_speed(int kilobytes);
    int apply_pending_nic_speed();
    // Powers off a VM of an earlier run (named by its UUID) that still runs,
    // so that it can be taken apart, and waits up to 60 s for it to go off.
    void power_off_stale_vm(const std::string& uuid);

    // The VM's parts the job needs that `info` (its machine-readable
    // description) lacks, "" when none does.
    std::string missing_parts(const std::string& info);
    // The VM process holds a VM in this VMState.
    static bool frontend_runs_in(const std::string& state);

    // The description is_registered read last.
    std::string registration_info;
    int pending_nic_speed = -1;
    // The VM runs at the lowered priority: its threads are brought to it at
    // every CPU-time reading.
    bool priority_lowered = false;
};

}  // namespace vboxmanage
