#include "sim/vbox/frontend.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "lib/util.h"
#include "sim/vbox/disk_image.h"
#include "sim/vbox/fault_file.h"
#include "sim/vbox/guest.h"
#include "sim/vbox/registry.h"
#include "sim/vbox/self_exe.h"
#include "sim/vbox/session_channel.h"
#include "sim/vbox/sim_files.h"
#include "sim/vbox/tool.h"
#include "sim/vbox/vm_runtime.h"

namespace {

// Set by SIGTERM, SIGINT and SIGHUP: the VM process powers the VM off and ends.
volatile sig_atomic_t g_terminate = 0;

void on_terminate(int) { g_terminate = 1; }


class FRONTEND {
public:
    int run(const std::string& uuid);

private:
    // Without `logged` the VM log does not show the change.
    void set_state(const std::string& state, bool logged = true);
    void write_state_lines(const std::string& old, const std::string& state);
    void linger(const std::string& state);
    void write_header();
    void dump_statistics();
    // Handles one request; true when the process must end afterwards.
    bool handle(const std::string& request, std::string& reply);
    bool home_gone() const;
    // Fails the power-up as a "powerup CODE" rule says; false when none applies.
    bool failed_powerup();
    // Fails the power-up when a hard disk's image (`paths`: each attached
    // image and its base) is gone; false when all are there.
    bool inaccessible_disk(const REGISTRY& reg, const std::vector<std::string>& paths);

    VBOX_HOME home_;
    FAULTS faults_;
    RELEASE release_;
    MACHINE machine_;
    VM_LOG log_;
    SESSION_SERVER server_;
    std::unique_ptr<GUEST> guest_;
    RUNTIME_STATE rs_;
    SIM_LOCK own_alive_;
    double start_ = 0;
};

void FRONTEND::set_state(const std::string& state, bool logged) {
    if (rs_.state == state) return;
    std::string old = rs_.state;
    rs_.state = state;
    rs_.since = utc_time_text();
    if (logged) write_state_lines(old, state);
    write_runtime_state(home_, machine_.uuid, rs_);
}

void FRONTEND::write_state_lines(const std::string& old, const std::string& state) {
    // The log first: whoever sees the new state also finds its log lines.
    log_.line(std::string("Console: Machine state changed to '") + machine_state_word(state) + "'");
    if (old == "running" && state == "paused") log_.line("Changing the VM state from 'RUNNING' to 'SUSPENDED'");
    if (old == "paused" && state == "running") log_.line("Changing the VM state from 'SUSPENDED' to 'RUNNING'");
}

// Stays in `state` as long as a "slow STATE SECONDS" rule says.
void FRONTEND::linger(const std::string& state) {
    faults_.load(home_.dir);
    double seconds = faults_.slow_seconds(state);
    if (seconds > 0) zelka_sleep(seconds);
}

void FRONTEND::write_header() {
    struct utsname un;
    uname(&un);
    std::string title = "VirtualBox VM " + release_.number() + " r" + release_.revision() +
                        " linux.amd64 (Jan 16 2024 19:22:04) release log";
    if (release_.at_least(6, 0)) {
        log_.line(title);
    } else {
        log_.raw(title);
    }
    log_.line("Log opened " + utc_iso_time());
    log_.line("Build Type: release");
    log_.line("OS Product: Linux");
    log_.line(std::string("OS Release: ") + un.release);
    long long mem = static_cast<long long>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE) / 1048576;
    long long avail = static_cast<long long>(sysconf(_SC_AVPHYS_PAGES)) * sysconf(_SC_PAGESIZE) / 1048576;
    log_.line("Host RAM: " + std::to_string(mem) + "MB total, " + std::to_string(avail) + "MB available");
    log_.line("Executable: " + self_exe_dir() + "/VBoxHeadless");
    if (!faults_.has("frontend", "no-pid")) log_.line("Process ID: " + std::to_string(getpid()));
    log_.line("Package type: LINUX_64BITS_GENERIC");
    log_.line("Installed Extension Packs:");
    if (faults_.setting("extpack") != "none") {
        log_.line(std::string("  ") + release_.product() + " Extension Pack (Version: " + release_.number() + " r" +
                  release_.revision() + "; VRDE Module: VBoxVRDP)");
    }
    log_.line("Guest OS type: '" + machine_.ostype + "'");
    log_.line("VM Name: '" + machine_.name + "'");
}

void FRONTEND::dump_statistics() {
    GUEST_STATE gs = guest_ ? guest_->state() : GUEST_STATE();
    std::string nic = release_.at_least(6, 1) ? "/Devices/e1000#0/" : "/Devices/E1k0/";
    char line[160];
    snprintf(line, sizeof(line), "%-32s %8lld bytes", (nic + "ReceiveBytes").c_str(), gs.rx);
    log_.line(line);
    snprintf(line, sizeof(line), "%-32s %8lld bytes", (nic + "TransmitBytes").c_str(), gs.tx);
    log_.line(line);
}

// The VMM's message for a power-up failure code; `advice` gets the second
// line the VMM adds for some codes ("" for the others).
static std::string powerup_message(const std::string& code, std::string& advice) {
    advice.clear();
    if (code == "VERR_VMX_MSR_LOCKED_OR_DISABLED") return "VT-x is disabled in the BIOS (or by the host OS).";
    if (code == "VERR_VMX_MSR_VMXON_DISABLED" || code == "VERR_VMX_MSR_SMX_VMXON_DISABLED") {
        return "VT-x is disabled in the BIOS.";
    }
    if (code == "VERR_VMX_MSR_VMX_DISABLED") return "VT-x is disabled in the BIOS";
    if (code == "VERR_VMX_MSR_ALL_VMX_DISABLED") return "VT-x is disabled in the BIOS for all CPU modes";
    if (code == "VERR_SVM_DISABLED") return "AMD-V is disabled in the BIOS (or by the host OS)";
    if (code == "VERR_VMX_IN_VMX_ROOT_MODE") {
        advice = "VirtualBox can't operate in VMX root mode. Please disable the KVM kernel extension, recompile "
                 "your kernel and reboot";
        return "VT-x is being used by another hypervisor";
    }
    if (code == "VERR_SVM_IN_USE") {
        advice = "VirtualBox can't enable the AMD-V extension. Please disable the KVM kernel extension, recompile "
                 "your kernel and reboot";
        return "AMD-V is being used by another hypervisor";
    }
    if (code == "VERR_VMX_NO_VMX") return "VT-x is not available";
    if (code == "VERR_SVM_NO_SVM") return "AMD-V is not available";
    return "Out of memory condition when allocating memory with low physical backing.";
}

bool FRONTEND::failed_powerup() {
    std::string code = faults_.setting("powerup");
    // A processor without VT-x/AMD-V starts no VM from 6.1 on.
    if (code.empty() && faults_.setting("hostinfo") == "no-vtx" && release_.at_least(6, 1)) code = "VERR_VMX_NO_VMX";
    if (code.empty()) return false;
    std::string advice;
    std::string message = powerup_message(code, advice);
    // As startvm prints it: the code after the message, and a closing
    // period unless the message has its own.
    std::string text = message + " (" + code + ")" + (message.back() == '.' ? "" : ".");
    log_.line("VMSetError: " + message);
    if (!advice.empty()) log_.line("VMSetError: " + advice);
    log_.line("ERROR [COM]: aRC=NS_ERROR_FAILURE (0x80004005) aIID={872da645-4a9b-1727-bee2-5585105b9eed} "
              "aComponent={ConsoleWrap} aText={" + message + " (" + code + ")}, preserve=false aResultDetail=-4009");
    log_.line("Console: Machine state changed to 'PoweredOff'");
    log_.line("Power up failed (vrc=" + code + ", rc=NS_ERROR_FAILURE (0X80004005))");
    // The run file comes last: startvm reports the failure as soon as it reads it.
    rs_.error = advice.empty() ? text : text + "\n" + advice + " (" + code + ")";
    rs_.exit_code = 1;
    rs_.state = "poweroff";
    rs_.since = utc_time_text();
    write_runtime_state(home_, machine_.uuid, rs_);
    return true;
}

// Why the hard disk at `path` cannot be opened, "" when it can: gone, in no
// disk format, or another image than the one registered at that path.
static std::string disk_access_error(const REGISTRY& reg, const VBOX_HOME& home, const std::string& path) {
    if (!path_exists(path)) {
        return "Could not open the medium '" + path + "'.\nVD: error VERR_FILE_NOT_FOUND opening image file '" +
               path + "' (VERR_FILE_NOT_FOUND)";
    }
    if (image_format(path).empty()) return "Could not get the storage format of the medium '" + path +
                                           "' (VERR_NOT_SUPPORTED)";
    const REGISTERED_MEDIUM* m = reg.find_medium_by_path(path);
    std::string now = image_identity(path);
    if (m && !m->image_id.empty() && now != m->image_id) {
        return "UUID {" + now + "} of the medium '" + path + "' does not match the value {" + m->uuid +
               "} stored in the media registry ('" + home.dir + "/VirtualBox.xml')";
    }
    return "";
}

bool FRONTEND::inaccessible_disk(const REGISTRY& reg, const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        std::string why = disk_access_error(reg, home_, path);
        if (why.empty()) continue;
        // The console checks the media before the VMM runs: its own failure.
        std::string message = "VM cannot start because the hard disk '" + path + "' is not accessible (" + why + ")";
        log_.line("ERROR [COM]: aRC=NS_ERROR_FAILURE (0x80004005) aIID={872da645-4a9b-1727-bee2-5585105b9eed} "
                  "aComponent={ConsoleWrap} aText={" + message + "}, preserve=false aResultDetail=0");
        log_.line("Console: Machine state changed to 'PoweredOff'");
        log_.line("Power up failed (vrc=VINF_SUCCESS, rc=NS_ERROR_FAILURE (0X80004005))");
        rs_.error = message;
        rs_.exit_code = 1;
        // A saved state stays for a later start.
        rs_.state = keeps_saved_state(machine_.state) ? machine_.state : "poweroff";
        if (rs_.state != "poweroff") rs_.state_file = machine_.state_file;
        rs_.since = utc_time_text();
        write_runtime_state(home_, machine_.uuid, rs_);
        return true;
    }
    return false;
}

bool FRONTEND::home_gone() const {
    if (!is_directory(home_.dir)) return true;
    // A real VM process holds its settings in memory and runs on without the
    // file; the stand-in does so when asked, to show a VM a crash left behind.
    return !faults_.has("frontend", "keeps-running") && !path_exists(machine_.settings_file);
}

bool FRONTEND::handle(const std::string& request, std::string& reply) {
    std::string verb = request.substr(0, request.find(' '));
    std::string arg = request.find(' ') == std::string::npos ? "" : request.substr(request.find(' ') + 1);
    const std::string state = rs_.state;
    bool online = state == "running" || state == "paused";
    char invalid[128];
    snprintf(invalid, sizeof(invalid), "error 0x80bb0002 Invalid machine state: %s", machine_state_word(state));
    reply = "ok";
    if (verb == "stats") {
        GUEST_STATE gs = guest_->state();
        reply = "ok " + std::to_string(gs.tx) + " " + std::to_string(gs.rx);
    } else if (verb == "link") {
        guest_->set_link(arg == "on");
    } else if (verb == "cap") {
        guest_->set_cap(atoi(arg.c_str()));
        log_.line("CPUM: execution cap set to " + arg + "%");
    } else if (verb == "pause") {
        if (state != "running") {
            reply = invalid;
            return false;
        }
        guest_->pause();
        set_state("paused");
    } else if (verb == "resume") {
        if (state != "paused") {
            reply = std::string("error 0x80bb0002 Cannot resume the machine as it is not paused (machine state: ") +
                    machine_state_word(state) + ")";
            return false;
        }
        guest_->resume();
        set_state("running");
    } else if (verb == "savestate") {
        if (!online) {
            reply = invalid;
            return false;
        }
        guest_->pause();
        set_state("saving");
        linger("saving");
        if (make_directories(dir_name(arg)) != 0 || write_file_atomic(arg, guest_->state().write()) != 0) {
            reply = "error 0x80bb0004 Failed to save the machine state to '" + arg + "' (VERR_WRITE_ERROR)";
            guest_->resume();
            set_state(state);
            return false;
        }
        dump_statistics();
        rs_.state_file = arg;
        set_state("saved");
        return true;
    } else if (verb == "poweroff") {
        if (!online && state != "gurumeditation") {
            reply = invalid;
            return false;
        }
        set_state("stopping");
        linger("stopping");
        guest_->stop();
        dump_statistics();
        set_state("poweroff");
        return true;
    } else if (verb == "snapshot") {
        if (!online) {
            reply = invalid;
            return false;
        }
        // A paused VM is snapshotted as it is: from 5.0 that shows as its own state.
        const char* snapshotting = state == "paused" && release_.at_least(5, 0) ? "onlinesnapshotting"
                                                                                 : "livesnapshotting";
        set_state(snapshotting);
        linger(snapshotting);
        guest_->pause();
        int rc = make_directories(dir_name(arg)) == 0 ? write_file_atomic(arg, guest_->state().write()) : -1;
        if (state == "running") guest_->resume();
        set_state(state);
        if (rc != 0) reply = "error 0x80bb0004 Failed to save the machine state to '" + arg + "' (VERR_WRITE_ERROR)";
    } else {
        reply = "error 0x80004005 Unknown request";
    }
    return false;
}

int FRONTEND::run(const std::string& uuid) {
    start_ = dtime();
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa = {};
    sa.sa_handler = on_terminate;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
    if (home_.init() != 0) return 1;
    // The alive lock comes from startvm on descriptor 3; a front end started
    // by hand takes it itself.
    if (flock(FRONTEND_ALIVE_FD, LOCK_EX | LOCK_NB) != 0) {
        if (own_alive_.try_lock(home_.alive_file(uuid)) != 0) return 1;
    }
    faults_.load(home_.dir);
    std::string version = faults_.setting("version");
    release_ = version.empty() ? RELEASE::current() : RELEASE::from_text(version);
    REGISTRY reg;
    reg.load(home_);
    const REGISTERED_MACHINE* rm = reg.find_machine(uuid);
    if (!rm || load_machine(rm->path, machine_) != 0) return 1;
    read_runtime_state(home_, uuid, rs_);
    rs_.pid = getpid();
    rs_.state.clear();
    if (log_.open(machine_.folder() + "/Logs", release_, start_) != 0) return 1;
    write_header();
    server_.listen_on(home_.socket_file(uuid));

    GUEST_CONFIG config;
    std::vector<std::string> disks;
    for (const ATTACHMENT& a : machine_.attachments) {
        std::string base = a.type == "hdd" ? reg.base_path(a.medium_uuid) : "";
        if (a.type == "hdd") {
            disks.push_back(a.path);
            if (!base.empty()) disks.push_back(base);
        }
        // The guest's script is on the base image under any differencing images.
        if (a.type == "hdd" && config.script_path.empty()) config.script_path = base.empty() ? a.path : base;
        if (a.type == "fdd" && config.floppy_path.empty()) config.floppy_path = a.path;
    }
    for (const SHARED_FOLDER& s : machine_.shared_folders) {
        if (s.name == "shared") config.shared_dir = s.host_path;
    }
    config.cap = atoi(machine_.option("cpuexecutioncap", "100").c_str());
    config.cpus = std::max(1, std::min(64, atoi(machine_.option("cpus", "1").c_str())));
    config.link_up = machine_.option("cableconnected1", "on") == "on";
    guest_.reset(new GUEST(config, log_));

    GUEST_STATE gs;
    bool restoring = keeps_saved_state(machine_.state) && !machine_.state_file.empty();
    std::string restored_from;
    if (inaccessible_disk(reg, disks)) return 1;
    if (restoring) {
        // From 7.0 the saved state stays until the VM runs: a front end that
        // dies meanwhile leaves it to be restored again.
        if (release_.at_least(7, 0)) {
            restored_from = machine_.state_file;
            rs_.state_file = restored_from;
        }
        set_state("restoring");
        linger("restoring");
        std::string text;
        if (!read_whole_file(machine_.state_file, text) || gs.parse(text) != 0) {
            log_.line("SSM: Failed to open the saved state file '" + machine_.state_file + "' (VERR_FILE_NOT_FOUND)");
            gs.clear();
        }
        if (restored_from.empty()) unlink(machine_.state_file.c_str());
    } else {
        set_state("starting");
        linger("starting");
        if (failed_powerup()) return 1;
    }
    // The guest's threads exist before the VM shows as running (and so
    // before startvm returns), each with the priority it was made with.
    guest_->pause();
    guest_->start(gs);
    rs_.state_file.clear();
    set_state("running");
    if (!restored_from.empty()) unlink(restored_from.c_str());
    guest_->resume();

    double last_check = dtime();
    for (;;) {
        std::string request;
        if (server_.next_request(0.2, request) == 1) {
            std::string reply;
            bool done = handle(request, reply);
            server_.reply(reply);
            if (done) {
                guest_->stop();
                return 0;
            }
        }
        bool logged = true;
        if (guest_->take_pause(logged) && rs_.state == "running") {
            guest_->pause();
            set_state("paused", logged);
        }
        int code = 0;
        GUEST_EVENT ev = guest_->event(code);
        if (g_terminate) {
            log_.line("Got a termination signal: powering off the VM");
            set_state("stopping");
            guest_->stop();
            dump_statistics();
            set_state("poweroff");
            return 0;
        }
        if (ev == GUEST_EVENT::POWEROFF) {
            log_.line("VMMDev: Guest requested power off");
            set_state("stopping");
            guest_->stop();
            dump_statistics();
            rs_.exit_code = code;
            set_state("poweroff");
            return code;
        }
        if (ev == GUEST_EVENT::GURU && rs_.state != "gurumeditation") {
            log_.line("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
            log_.line("!!");
            log_.line("!!         VCPU0: Guru Meditation -2701 (VERR_TRPM_PANIC)");
            log_.line("!!");
            set_state("gurumeditation");
        }
        // A VM whose home or settings are gone has nobody left to serve.
        if (dtime() - last_check > 2) {
            last_check = dtime();
            if (home_gone()) {
                guest_->stop();
                return 0;
            }
        }
    }
}

}  // namespace

int frontend_main(int argc, char** argv) {
    std::string uuid;
    for (int i = 1; i + 1 < argc; i++) {
        if (std::string(argv[i]) == "--startvm") uuid = argv[i + 1];
    }
    if (uuid.empty()) {
        fprintf(stderr, "VBoxHeadless: error: --startvm is required\n");
        return 1;
    }
    FRONTEND fe;
    return fe.run(uuid);
}
