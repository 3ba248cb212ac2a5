// The VM engine over QEMU: one qemu-system-x86_64 process per VM, started
// from a command line rebuilt from the job and the slot at every start and
// controlled over its monitor (QMP) on a unix socket in the slot. The task's
// disk is converted once to qcow2 in the slot; checkpoints are snapshots
// inside it. The VM's state comes from the monitor's events as they arrive
// and from the process's end; nothing is queried periodically.
//
// Slot files: vm_image.qcow2 (the VM's disk, from the task's image),
// qemu_monitor.sock, qemu.pid, qemu_stderr.txt (QEMU's own messages, kept
// across starts), qemu_serial.log (the guest's serial console, fresh at each
// start).
//
// The operations live in one source file per concern: discovery, disk and
// teardown (qemu_vm.cpp), power and state (qemu_power.cpp), snapshots
// (qemu_snapshots.cpp), limits and metrics (qemu_metrics.cpp), logs and
// failure detectors (qemu_logs.cpp).
// Thread safety: as VBOX_BASE, main thread only.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tovrel/engine/qemu/qemu_command.h"
#include "tovrel/engine/qemu/qemu_cpu_limit.h"
#include "tovrel/engine/qemu/qmp_client.h"
#include "tovrel/engine/vbox/vbox_common.h"

namespace qemu {

// Slot-relative names: a unix socket path must fit in 107 bytes.
extern const char* const MONITOR_SOCKET;
extern const char* const PID_FILE;
extern const char* const STDERR_FILE;
extern const char* const SERIAL_LOG;
// Snapshots this engine takes are named SNAPSHOT_PREFIX + a number that grows.
extern const char* const SNAPSHOT_PREFIX;

// The numbers of this engine's snapshots in a listing of `qemu-img snapshot
// -l` or the monitor's `info snapshots` (the tag is the second column),
// ascending; other tags are left out.
std::vector<long> snapshot_numbers(const std::string& listing);

class QEMU_VM : public ::VBOX_VM {
public:
    QEMU_VM();
    ~QEMU_VM() override;

    // Finds the emulator and its version: 0, or ERR_NOT_FOUND without it.
    int initialize() override;
    // Converts the task's image into the slot's qcow2 disk (once).
    int create_vm() override;
    int register_vm() override { return 0; }
    // Removes the slot's disk and the engine's files but its logs.
    int deregister_vm(bool delete_media) override;
    int deregister_stale_vm() override { return 0; }
    // 0, or ERR_EXEC when the monitor is lost while the process runs.
    int poll(bool log_state) override;
    int start() override;
    // Quits the VM: the wrapper takes the snapshot it goes on from first.
    int stop() override;
    int poweroff() override;
    int pause() override;
    int resume() override;
    // Saves a new snapshot, then deletes the older ones. While the guest
    // has the shared folder mounted no snapshot can be taken: retried for
    // a bounded time, then ERR_CHECKPOINT_SKIPPED (logged).
    int create_snapshot(double elapsed_time) override;
    int cleanup_snapshots(bool delete_active) override;
    // Makes the next start restore the newest snapshot; ERR_NOT_FOUND when
    // the disk has none.
    int restore_snapshot() override;
    // The disk made, a VM left running by an earlier run stopped, the
    // snapshot chosen, then start().
    int run(bool do_restore_snapshot) override;
    void cleanup() override;
    void dump_hypervisor_logs(bool include_logs) override;
    void dump_hypervisor_status_reports() override {}
    // Relays the guest's new serial console lines as "Guest Log: LINE".
    void dump_vmguestlog_entries() override;
    // 0 when the slot holds the VM's disk, else ERR_NOT_FOUND.
    int is_registered() override;
    int check_registered_vm() override { return 0; }
    bool is_system_ready(std::string& message) override;
    bool is_vm_machine_configuration_available() override { return false; }
    bool is_disk_image_registered() override { return false; }
    bool is_extpack_installed() override { return false; }
    bool is_logged_failure_vm_extensions_disabled() override;
    bool is_logged_failure_vm_extensions_in_use() override;
    bool is_logged_failure_vm_extensions_not_supported() override { return false; }
    bool is_logged_failure_vm_powerup() override { return false; }
    bool is_logged_failure_host_out_of_memory() override;
    std::string host_out_of_memory_text(bool at_start) override;
    int get_guest_additions(std::string& path) override;
    int get_default_network_interface(std::string& name) override;
    int get_vm_network_bytes_sent(double& bytes) override;
    int get_vm_network_bytes_received(double& bytes) override;
    int get_vm_process_id() override;
    int get_vm_exit_code(unsigned long& exit_code) override;
    double get_vm_cpu_time() override;
    // The serial console, resp. QEMU's own messages.
    int get_vm_log(std::string& log, bool tail_only, unsigned int buffer_size) override;
    int get_system_log(std::string& log, bool tail_only, unsigned int buffer_size) override;
    int get_startup_log(std::string& log, bool tail_only, unsigned int buffer_size) override;
    // Takes the monitor's events that have arrived: true when one changes
    // the VM's state, or the process ended.
    bool vm_log_shows_change() override;
    int set_network_access(bool enabled) override;
    int set_cpu_usage(int percent) override;
    int set_network_usage(int kilobytes) override;
    void lower_vm_process_priority() override;
    void reset_vm_process_priority() override;

    // The disk QEMU runs: the task's image name with the qcow2 extension.
    std::string qemu_disk() const;
    // The command line of the next start, from the job and the slot.
    int machine(QEMU_MACHINE& m);
    // Takes a monitor already connected (tests: one end of a socketpair)
    // for a VM in process `pid` (0: none), and reads its state.
    int attach_monitor(int fd, int pid);
    // The events taken so far change the flags: exposed for tests.
    void take_events();

    // What the wrapper may change between starts; tests set them.
    QEMU_ACCEL accel = QEMU_ACCEL_TCG;
    bool accel_chosen = false;
    std::string kvm_device = "/dev/kvm";
    // Chooses KVM or emulation once: 0, or ERR_EXEC (logged, with QEMU's
    // words for it in start_log) when KVM is not usable and the job does
    // not allow emulation.
    int choose_accel();
    std::string program;          // the emulator's path
    std::string loadvm;           // the snapshot the next start restores
    // Seconds create_snapshot keeps trying while the shared folder is
    // mounted, and between two tries.
    double snapshot_retry_seconds = 10;
    double snapshot_retry_pause = 1;
    // Seconds a QEMU whose monitor closed has to end before it counts as
    // lost.
    double monitor_grace_seconds = 10;
    // Seconds the monitor has to answer a command, a snapshot's, and any
    // command once the client asked the task to end: the task's way out
    // must fit in the client's patience.
    double command_seconds = 30;
    double save_seconds = 600;
    double ending_command_seconds = 15;
    // This engine's snapshots in the disk, ascending: read from the disk at
    // each run, then kept as they are taken and deleted.
    std::vector<long> snapshots;

private:
    QMP_CLIENT qmp;
    int exit_status = -1;           // of the ended QEMU process; -1 while it runs or before
    bool shutdown_seen = false;     // SHUTDOWN since the start
    std::string shutdown_reason;
    bool quit_sent = false;         // this process asked QEMU to quit
    bool priority_lowered = false;
    std::unique_ptr<QEMU_CPU_LIMIT> cpu_limit;
    int cpu_percent = 100;          // the volunteer's limit, applied to each start
    int vm_cpus = 1;                // of the running VM
    bool network_limit_logged = false;
    // The monitor left a command unanswered (timed out, or cut short by the
    // client's request) and has not answered one since: it may not take a
    // quit either.
    bool monitor_unanswered = false;
    bool network_bytes_logged = false;
    off_t serial_read = 0;          // bytes of the serial log relayed
    off_t messages_from = 0;        // QEMU's messages of this start begin here

    // The web application's forward (its host port chosen and leased when
    // it has none) and the job's forwards: 0 or get_host_port's code.
    int add_port_forwards(QEMU_MACHINE& m);
    // Says once which of the job's features QEMU cannot give.
    void log_unavailable_features();
    bool unavailable_logged = false;
    // QEMU's messages of the last start: its start's log, or what it
    // printed since it started.
    std::string messages_of_this_start();
    // Stops a QEMU of this slot left running by an earlier run of the task.
    void stop_stale_process();
    // Sends `quit` and waits for the process to end, killing it after the
    // limit. 0, or ERR_KILL.
    int quit_and_wait(double seconds);
    // Logs `start_line`, then quits QEMU and logs how that ended.
    int quit_logged(const char* start_line);
    // Reaps the process when it ended; true when it is gone.
    bool reap();
    void process_ended();
    void apply_event(const QMP_EVENT& event);
    void apply_status(const std::string& status);
    // A monitor command: 0 or its code; `reply` holds the answer.
    int command(const std::string& name, const JSON_VALUE& args, double timeout, QMP_REPLY& reply);
    // A command of the human monitor: 0 with its text, or its code.
    int human_command(const std::string& line, double timeout, std::string& text);
    // Reads the disk's snapshot list (QEMU not running).
    int read_snapshots();
    int delete_snapshot(long number);
};

}  // namespace qemu
