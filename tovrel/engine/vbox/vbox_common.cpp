#include "tovrel/engine/vbox/vbox_common.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "api/app_init_data.h"
#include "api/runtime_state.h"
#include "lib/diagnostics.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/util.h"
#include "tovrel/common/log_texts.h"
#include "tovrel/wrapper/vboxlogging.h"

VBOX_BASE::VBOX_BASE() {
    VBOX_JOB::clear();
    floppy_channel = nullptr;
    guest_cpus_max = 0;
    guest_memory_min_mb = 0;
    guest_memory_max_mb = 0;
    host_processors = 0;
    guest_log_hour = 0;
    guest_log_minute = 0;
    guest_log_second = 0;
    guest_log_fraction = 0;
    guest_log_seen = false;
    vm_cpu_time = 0;
    ended_processes_cpu_time = 0;
    suspended = false;
    network_suspended = false;
    online = false;
    saving = false;
    restoring = false;
    crashed = false;
    frontend_running = false;
    guest_boots = true;
    checkpoint_lost = false;
    saved = false;
    snapshot_paused_seconds = 0;
    vm_started = false;
    register_only = false;
    vm_unmade = false;
    remote_desktop_port = 0;
    headless = true;
    vm_pid = 0;
    network_limit = -1;
}

VBOX_BASE::~VBOX_BASE() {
    delete floppy_channel;
    floppy_channel = nullptr;
}

int VBOX_BASE::run(bool do_restore_snapshot) {
    start_log.clear();
    int rc = is_registered();
    if (rc == ERR_TIMEOUT) return ERR_RETRY_LATER;
    if (rc == 0) {
        rc = check_registered_vm();
        if (rc == ERR_RETRY_LATER || rc == ERR_DUPLICATE_NAME) return rc;
    }
    bool created = false;
    if (rc == ERR_NOT_FOUND && is_vm_machine_configuration_available()) {
        rc = register_vm();
        // A VM registered again from its settings file may be one whose
        // building was cut short: it is checked as a registered one is.
        if (rc == 0) {
            rc = is_registered();
            if (rc == ERR_TIMEOUT) return ERR_RETRY_LATER;
            if (rc == 0) rc = check_registered_vm();
            if (rc == ERR_RETRY_LATER || rc == ERR_DUPLICATE_NAME) return rc;
        }
        if (rc == VBOX_RPC_S_SERVER_UNAVAILABLE) {
            vboxlog_msg(LOG_SERVICE_LOST_CREATING);
            return ERR_RETRY_LATER;
        }
        if (rc && rc != ERR_NOT_FOUND) return rc;
    }
    if (rc == ERR_NOT_FOUND) {
        if (is_disk_image_registered()) {
            rc = deregister_stale_vm();
            if (rc) return rc;
        }
        rc = create_vm();
        created = true;
        // The service went away while the VM was being made: what was made
        // is found incomplete and built again by a later run.
        if (rc == VBOX_RPC_S_SERVER_UNAVAILABLE) {
            vboxlog_msg(LOG_SERVICE_LOST_CREATING);
            return ERR_RETRY_LATER;
        }
        if (rc) return rc;
    }
    if (register_only) return ERR_FOPEN;
    vm_name = vm_config_name;
    vm_state.clear();
    poll(false);
    if ((online || frontend_running) && poweroff()) return ERR_PROCESS_NOT_EXITED;
    // A run that ended while taking a snapshot may have left one beside the
    // current one; each such end would add another.
    if (!created) cleanup_snapshots(false);
    bool restored = false;
    checkpoint_lost = false;
    if (do_restore_snapshot && created && !disable_automatic_checkpoints) {
        // A VM built again has no snapshot: it boots afresh.
        vboxlog_msg(LOG_CHECKPOINT_LOST_REBUILD);
        checkpoint_lost = true;
    } else if (do_restore_snapshot) {
        rc = restore_snapshot();
        if (rc == ERR_NOT_FOUND) {
            vboxlog_msg(LOG_CHECKPOINT_LOST_NO_SNAPSHOT);
            checkpoint_lost = true;
        } else if (rc) {
            return rc;
        } else {
            restored = !disable_automatic_checkpoints;
        }
    }
    // After the restore, which brings back the snapshot's forwards.
    if (!created) move_ports_held_elsewhere();
    guest_boots = !restored && vm_state != "saved" && vm_state != "aborted-saved";
    if (zelka_status.no_heartbeat || zelka_status.quit_request) {
        // The note that follows is the same for both: this line tells which.
        vboxlog_msg(zelka_status.quit_request ? LOG_QUIT_REQUESTED : LOG_CLIENT_LOST);
        return ERR_RETRY_LATER;
    }
    return start();
}

void VBOX_BASE::cleanup() {
    poweroff();
    // Removing the VM deletes its folder with its logs; a failure report
    // made afterwards reads the copies, so they are brought up to date now.
    std::string last_byte;
    get_system_log(last_byte, true, 1);
    get_vm_log(last_byte, true, 1);
    get_startup_log(last_byte, true, 1);
    if (!vm_unmade) deregister_vm(true);
    release_host_ports();
    runner.pause(5);
}

bool VBOX_BASE::get_slot_directory(std::string& dir) {
    // Paths get the usual 1024 bytes: a longer slot path would otherwise
    // come back empty and every media path would point at the root.
    char buf[1024];
    dir = zelka_getcwd(buf, sizeof buf) ? buf : "";
    return !dir.empty();
}

bool VBOX_BASE::get_scratch_directory(std::string& dir) {
    APP_INIT_DATA aid;
    zelka_get_init_data_p(&aid);
    dir = aid.project_dir;
    if (!dir.empty()) dir += "/scratch";
    return !dir.empty();
}

bool VBOX_BASE::is_vm_machine_configuration_available() {
    std::string slot;
    get_slot_directory(slot);
    std::string settings = slot + "/" + vm_config_name + "/" + vm_config_name + ".vbox";
    return zelka_file_exists(settings.c_str());
}

namespace {

bool version_newer(int major, int minor, int release, int than_major, int than_minor, int than_release) {
    if (major != than_major) return major > than_major;
    if (minor != than_minor) return minor > than_minor;
    return release > than_release;
}

}  // namespace

bool VBOX_BASE::is_virtualbox_version_newer(int major, int minor, int release) {
    int vmajor, vminor, vrelease;
    if (sscanf(hypervisor_version.c_str(), "%d.%d.%d", &vmajor, &vminor, &vrelease) < 3) return false;
    return version_newer(vmajor, vminor, vrelease, major, minor, release);
}

bool is_zelka_client_version_newer(APP_INIT_DATA& aid, int major, int minor, int release) {
    return version_newer(aid.major_version, aid.minor_version, aid.release, major, minor, release);
}

int VBOX_BASE::launch_vboxsvc() { return ERR_EXEC; }

int VBOX_BASE::launch_vboxvm() {
    const char* program = headless ? "VboxHeadless.exe" : "VirtualBox.exe";
    const char* third = headless ? "--vrde config" : "--no-startvm-errormsgbox";
    std::string line = std::string(program) + " --startvm " + vm_name + " " + third;
    char* const argv[] = {const_cast<char*>(program), const_cast<char*>("--startvm"),
                          const_cast<char*>(vm_name.c_str()), const_cast<char*>(third), nullptr};
    int rc = 0;
    pid_t pid = fork();
    if (pid == 0) {
        execv(program, argv);
        _exit(errno);
    }
    if (pid < 0) {
        int e = errno;
        vboxlog_msg("Status Report: Launching virtualbox/vboxheadless failed!.");
        vboxlog_msg("        Error: %s (%d)", strerror(e), e);
        rc = ERR_FORK;
    } else {
        vm_pid = pid;
        // A crash of this process must not leave the VM running.
        diagnostics_set_process_to_end(vm_pid);
    }
    vbm_trace({program, "--startvm", vm_name, third}, line, "", rc);
    return rc;
}

int VBOX_BASE::vbm_popen(const VBOX_COMMAND& command, std::string& output, const char* item,
                         bool log_error, bool retry_failures, unsigned int timeout, bool log_trace) {
    return vbm_run(runner, command, output, item, log_error, retry_failures, timeout, log_trace);
}

int VBOX_BASE::vbm_popen_raw(const VBOX_COMMAND& command, std::string& output, unsigned int timeout) {
    return runner.attempt(command, output, timeout);
}

void VBOX_BASE::vbm_trace(const std::vector<std::string>& argv, const std::string& command_line,
                          const std::string& output, int result) {
    vbm_trace_record(argv, command_line, output, result);
}

void VBOX_BASE::vbm_replay(const std::string& command_line) { vbm_replay_line(command_line); }
