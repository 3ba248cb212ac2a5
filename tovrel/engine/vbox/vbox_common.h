// The VM controller: VBOX_BASE holds the job settings (it is a VBOX_JOB),
// the names and paths of the VM and its media, the hypervisor facts found
// at start-up and the VM's state as last observed, and declares the
// operations the wrapper calls. The hypervisor-specific ones are pure
// virtual here and implemented over the management tool by
// vboxmanage::VBOX_VM (tovrel/engine/vbox/vbox_vboxmanage.h); VBOX_BASE implements the
// rest: run, cleanup, the directory and version queries, the command
// runner (every management command goes through vbm_popen), the log
// readers, the failure detectors, the guest log relay and the floppy.
//
// Tests replace `runner` to record the commands and answer them.
// Thread safety: one controller per process, used by the main thread only.
#pragma once

#include <string>
#include <vector>

#include "tovrel/common/log_copy.h"
#include "tovrel/engine/vbox/vbox_runner.h"
#include "tovrel/wrapper/floppyio.h"
#include "tovrel/wrapper/vboxjob.h"

struct APP_INIT_DATA;

// create_snapshot took no snapshot this time, for a reason the engine has
// logged, and the VM runs on: nothing is banked and the task goes on.
constexpr int ERR_CHECKPOINT_SKIPPED = -1110;

// The folder where the tasks of the client whose init data is `aid` lease
// host ports: "host_port_leases" in the client's data directory, the one the
// init data names or, when it names no absolute one, the one holding the
// task's `slot` as "slots/<number>" (logged); else empty (logged: ports are
// then chosen without a lease).
std::string host_port_lease_dir(const APP_INIT_DATA& aid, const std::string& slot);

// Seconds one query of the VM's state may take before it is cut off.
constexpr unsigned int STATE_QUERY_TIMEOUT = 45;

class VBOX_BASE : public VBOX_JOB {
public:
    std::string vbox_user_home;
    std::string scratch_directory;
    std::string install_directory;
    std::string guest_additions_iso;
    std::string hypervisor_version;          // "major.minor.release" or "Unknown"
    std::string hypervisor_version_display;
    // What the hypervisor allows a guest and the host it runs on, as found
    // at start-up; 0 where it did not say.
    int guest_cpus_max;
    int guest_memory_min_mb;
    int guest_memory_max_mb;
    int host_processors;
    FloppyIONS::FloppyIO* floppy_channel;    // owned; only when this process created the VM
    std::string vm_log_tail;                 // last 8192 bytes of the VM log, kept by poll
    std::string start_log;                   // what the last start wrote: the tool's output, and the
                                             // VM log's tail when that start opened the log
    int guest_log_hour;
    int guest_log_minute;
    int guest_log_second;
    int guest_log_fraction;
    bool guest_log_seen;                     // the VM log has been looked at by this process
    std::string guest_log_opened;            // the "Log opened" line of the front end being relayed
    std::string vm_config_name;
    std::string vm_description;
    std::string vm_name;                     // what every command targets
    std::string vm_cpu_count;
    std::string disk_image_filename;
    std::string context_iso_filename;
    std::string cache_disk_filename;
    std::string floppy_image_filename;
    double vm_cpu_time;                      // highest CPU time seen; never decreases
    double ended_processes_cpu_time;         // CPU time of the VM's earlier processes
    bool suspended;
    bool network_suspended;
    bool online;
    bool saving;
    bool restoring;
    bool crashed;
    // A VM process runs the VM (any online state, or stuck in guru
    // meditation): it holds the session, so nothing can restore, start or
    // remove the VM until it is powered off.
    bool frontend_running;
    std::string vm_state;                    // the VMState the last poll read ("" when none)
    // The last run starts the guest afresh (no snapshot restored, no saved
    // state resumed): it reads its floppy context again.
    bool guest_boots;
    // Set by run when the checkpoint could not be gone on from (the VM was
    // built again, or it has no snapshot): the work it held is gone.
    bool checkpoint_lost;
    bool saved;                              // powered off with a saved state to restore
    // Seconds the snapshots taken held a running VM paused; the control
    // loop takes them out of its running time and sets this back to 0.
    double snapshot_paused_seconds;
    bool vm_started;
    bool register_only;
    // No VM of this task is registered (a start that failed before one was
    // made): cleanup then has nothing to take apart.
    bool vm_unmade;
    int remote_desktop_port;
    // Where the client's tasks lease the host ports of their forwards (see
    // lib/port_lease.h); empty: ports are chosen without a lease.
    std::string port_lease_dir;
    // Host ports from the checkpoint that another task holds now.
    std::vector<int> ports_held_elsewhere;
    bool headless;
    int vm_pid;
    // Kilobytes per second the VM's bandwidth limit was last set to: 0 none
    // (a VM created by this process starts unlimited), -1 not known (a VM
    // from an earlier run, or the last change failed).
    int network_limit;

    // How commands are run; tests record and answer them here.
    VBM_RUNNER runner;

    VBOX_BASE();
    virtual ~VBOX_BASE();
    VBOX_BASE(const VBOX_BASE&) = delete;
    VBOX_BASE& operator=(const VBOX_BASE&) = delete;

    virtual int initialize() = 0;
    virtual int create_vm() = 0;
    virtual int register_vm() = 0;
    virtual int deregister_vm(bool delete_media) = 0;
    virtual int deregister_stale_vm() = 0;
    virtual int poll(bool log_state) = 0;
    virtual int start() = 0;
    virtual int stop() = 0;
    virtual int poweroff() = 0;
    virtual int pause() = 0;
    virtual int resume() = 0;
    virtual int create_snapshot(double elapsed_time) = 0;
    virtual int cleanup_snapshots(bool delete_active) = 0;
    virtual int restore_snapshot() = 0;
    // Registers or creates the VM, restores the snapshot when asked and
    // starts it: 0, ERR_RETRY_LATER (hypervisor not answering in time, or
    // quit/no heartbeat before the start), ERR_FOPEN after a registration
    // requested alone, ERR_PROCESS_NOT_EXITED (running VM would not power
    // off), ERR_DUPLICATE_NAME (a VM of the same name runs for another
    // slot), or the failing step's code.
    virtual int run(bool do_restore_snapshot);
    // Powers off, brings the log copies up to date, unregisters with the
    // media, waits 5 s; never fails.
    virtual void cleanup();
    // Writes the tails of the hypervisor's logs (and the VM's exit code
    // when non-zero) to standard error.
    virtual void dump_hypervisor_logs(bool include_logs);
    virtual void dump_hypervisor_status_reports() = 0;
    // Relays the guest's new "Guest Log:" lines to the wrapper's log: each
    // front end's lines once, from its own start (a new front end's log
    // starts at 00:00:00 again). A log found at the first look belongs to a
    // front end of an earlier run, whose wrapper relayed it.
    virtual void dump_vmguestlog_entries();
    // 0 registered, ERR_NOT_FOUND, ERR_TIMEOUT or a command's code.
    virtual int is_registered() = 0;
    // After is_registered found the VM: 0 when it is this slot's and whole;
    // ERR_NOT_FOUND once it was unregistered (half built by a run that
    // ended during the creation, its settings removed from outside, or left
    // in another slot that no wrapper holds any more), so that it is built
    // afresh; ERR_DUPLICATE_NAME while another slot's wrapper, a twin run
    // of the task, holds it (it is never touched).
    virtual int check_registered_vm() = 0;
    // Also keeps the host's processor count (host_processors) from the
    // same answer.
    virtual bool is_system_ready(std::string& message) = 0;
    // The VM's settings file is in the slot directory.
    virtual bool is_vm_machine_configuration_available();
    virtual bool is_disk_image_registered() = 0;
    virtual bool is_extpack_installed() = 0;
    virtual bool is_logged_failure_vm_extensions_disabled();
    virtual bool is_logged_failure_vm_extensions_in_use();
    virtual bool is_logged_failure_vm_extensions_not_supported();
    virtual bool is_logged_failure_vm_powerup();
    virtual bool is_logged_failure_host_out_of_memory();
    // What the failure report says of it, at the start or during the run,
    // with the hypervisor's own words where they are not in the report.
    virtual std::string host_out_of_memory_text(bool at_start);
    virtual bool is_logged_failure_guest_job_out_of_memory();
    // Strictly newer than major.minor.release; false when the version is unknown.
    virtual bool is_virtualbox_version_newer(int major, int minor, int release);
    // Also keeps the guest limits (guest_cpus_max, guest_memory_min_mb,
    // guest_memory_max_mb) from the same answer.
    virtual int get_guest_additions(std::string& path) = 0;
    // The working directory; false (dir empty) when it cannot be read.
    virtual bool get_slot_directory(std::string& dir);
    virtual int get_default_network_interface(std::string& name) = 0;
    virtual int get_vm_network_bytes_sent(double& bytes) = 0;
    virtual int get_vm_network_bytes_received(double& bytes) = 0;
    virtual int get_vm_process_id() = 0;
    virtual int get_vm_exit_code(unsigned long& exit_code) = 0;
    virtual double get_vm_cpu_time() = 0;
    // The log readers copy the hypervisor's file into the slot directory
    // (bringing the copy up to date incrementally) and read the copy: all
    // of it, or with `tail_only` its last `buffer_size` bytes starting at a
    // line. Always 0; `log` is left alone when there is no copy.
    virtual int get_system_log(std::string& log, bool tail_only, unsigned int buffer_size);
    virtual int get_vm_log(std::string& log, bool tail_only, unsigned int buffer_size);
    // 0, or ERR_NOT_FOUND when vbox_trace.txt does not exist.
    virtual int get_trace_log(std::string& log, bool tail_only, unsigned int buffer_size);
    virtual int get_startup_log(std::string& log, bool tail_only, unsigned int buffer_size);
    // Brings the slot's copy of the VM log up to date and reads what it
    // gained since the last call: true when a complete new line shows a
    // change of the VM's state or a failure marker of the detectors, or the
    // copy was started afresh (a new or rotated log).
    virtual bool vm_log_shows_change();
    virtual int set_network_access(bool enabled) = 0;
    virtual int set_cpu_usage(int percent) = 0;
    virtual int set_network_usage(int kilobytes) = 0;
    // 0, or 1 when the job has no floppy channel.
    virtual int read_floppy(std::string& data);
    virtual int write_floppy(std::string& data);
    virtual void lower_vm_process_priority() = 0;
    virtual void reset_vm_process_priority() = 0;
    // ERR_EXEC: this platform never starts the hypervisor's service itself.
    virtual int launch_vboxsvc();
    // Starts the VM front end directly as a child: 0 (vm_pid set) or ERR_FORK.
    virtual int launch_vboxvm();

    // A free host port for a forward, leased when port_lease_dir is set;
    // ERR_SOCKET, ERR_BIND. Logs a lease taken over, and a lease folder it
    // cannot use (the port is then chosen without a lease).
    int get_host_port(int& port);
    // Leases the host ports a checkpoint names, which the VM keeps; a port
    // another task holds is logged and noted in ports_held_elsewhere.
    void lease_checkpointed_ports();
    // For a VM made in an earlier run: moves the forward of a checkpointed
    // host port another task holds (ports_held_elsewhere), and the remote
    // desktop's, to a fresh leased port, so that the VM and what the client
    // is told use no port of another task. A change the tool refuses is
    // logged and the VM keeps its port.
    void move_ports_held_elsewhere();
    void move_web_forward();
    void move_remote_desktop();
    // Gives back the leases of this VM's host ports.
    void release_host_ports();

    // The init data's project_dir + "/scratch"; false when that is empty.
    static bool get_scratch_directory(std::string& dir);

    // Runs one management command with retries (see tovrel/engine/vbox/vbox_runner.h);
    // returns the last attempt's result.
    int vbm_popen(const VBOX_COMMAND& command, std::string& output, const char* item,
                  bool log_error, bool retry_failures, unsigned int timeout, bool log_trace);
    // One attempt, no retry, no log.
    int vbm_popen_raw(const VBOX_COMMAND& command, std::string& output, unsigned int timeout);
    // Appends the command to both trace files (see vbm_trace_record).
    void vbm_trace(const std::vector<std::string>& argv, const std::string& command_line, const std::string& output,
                   int result);
    void vbm_replay(const std::string& command_line);

protected:
    // Brings the slot directory's copy `copy_name` of `source` (relative:
    // to the slot directory) up to date and reads it into `log`.
    void read_copied_log(LOG_COPY& copier, const std::string& source, const char* copy_name, std::string& log,
                         bool tail_only, unsigned int buffer_size);
    // Copies of the hypervisor's logs in the slot directory.
    LOG_COPY system_log_copy;
    LOG_COPY vm_log_copy;
    LOG_COPY startup_log_copy;
    // How far vm_log_shows_change has read the VM log's copy, and which
    // fresh copy that offset belongs to.
    off_t vm_log_scanned = 0;
    unsigned long vm_log_scanned_copy = 0;
    // How far the guest-log relay has read the VM log's copy, and which
    // fresh copy that offset belongs to.
    off_t guest_log_read = 0;
    unsigned long guest_log_copy = 0;
    // Brings the slot's copy of the VM log up to date (its paths found once
    // per VM name, without asking for the working directory every time)
    // and names the copy.
    const std::string& update_vm_log_copy();

private:
    std::string vm_log_paths_of;  // the VM name the two paths below are for
    std::string vm_log_source;
    std::string vm_log_copy_path;
};

// The helpers of the wrapper take the controller as a VBOX_VM.
class VBOX_VM : public VBOX_BASE {
public:
    VBOX_VM() {}
    ~VBOX_VM() override {}
};

// The client's version (from the init data) is strictly newer than major.minor.release.
bool is_zelka_client_version_newer(APP_INIT_DATA& aid, int major, int minor, int release);
