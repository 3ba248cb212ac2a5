// Discovery, the disk, the run and the teardown.
#include "tovrel/engine/qemu/qemu_vm.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <unistd.h>

#include "api/runtime_state.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/util.h"
#include "tovrel/common/log_texts.h"
#include "tovrel/engine/qemu/qemu_accel_choice.h"
#include "tovrel/engine/qemu/qemu_host.h"
#include "tovrel/engine/qemu/qemu_image.h"
#include "tovrel/wrapper/floppyio.h"
#include "tovrel/wrapper/vboxlogging.h"

namespace qemu {

// Relative paths, resolved in the working directory. A later run in the same directory finds a
// QEMU left behind through the socket and the pid file.
const char* const MONITOR_SOCKET = "qemu_monitor.sock";
const char* const PID_FILE = "qemu.pid";
const char* const STDERR_FILE = "qemu_stderr.txt";
const char* const SERIAL_LOG = "qemu_serial.log";
// Snapshots already inside disks carry this prefix; with another one, read_snapshots() would pass
// them over and their checkpoints would be lost.
const char* const SNAPSHOT_PREFIX = "tovrel-";

namespace {

constexpr double VERSION_SECONDS = 30;
// A memory size for a job that names none.
constexpr int DEFAULT_MEMORY_MB = 256;

}  // namespace

QEMU_VM::QEMU_VM() {}

QEMU_VM::~QEMU_VM() {}

// A missing QEMU program ends the start-up, but a version that cannot be read does not: it is
// reported as "Unknown".
int QEMU_VM::initialize() {
    get_scratch_directory(scratch_directory);
    if (!qemu_find_program(QEMU_PROGRAM, program)) return ERR_NOT_FOUND;
    std::string version, display;
    if (qemu_version(program, VERSION_SECONDS, version, display) == 0) {
        hypervisor_version = version;
        char buf[512];
        snprintf(buf, sizeof buf, QEMU_VERSION_DISPLAY, display.c_str());
        hypervisor_version_display = buf;
    } else {
        hypervisor_version = "Unknown";
        hypervisor_version_display = "QEMU (Version: Unknown)";
    }
    return 0;
}

// Reports ready in every case; its use is the processor count. A count that cannot be had is
// stored as 0, which machine() takes as no cap.
bool QEMU_VM::is_system_ready(std::string& message) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    host_processors = n > 0 && n < INT_MAX ? static_cast<int>(n) : 0;
    message.clear();
    return true;
}

// Swaps the extension of the job's image for ".qcow2", so "vm.vdi" gives "vm.qcow2". A dot before
// the last slash belongs to a directory and is kept: "dir.d/image" gives "dir.d/image.qcow2".
std::string QEMU_VM::qemu_disk() const {
    std::string base = disk_image_filename;
    size_t dot = base.rfind('.');
    if (dot != std::string::npos && base.find('/', dot) == std::string::npos) base.erase(dot);
    return base + ".qcow2";
}

// Converts the job's image into the disk that QEMU runs from. On failure the converter's output
// becomes the start log. The snapshot list is cleared because it described an earlier disk.
int QEMU_VM::create_vm() {
    std::string target = qemu_disk();
    std::string output;
    int rc = qemu_prepare_disk(QEMU_IMG_PROGRAM, disk_image_filename, target, output);
    if (rc) {
        while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
        vboxlog_msg(LOG_QEMU_DISK_FAILED, disk_image_filename.c_str(), output.c_str());
        start_log = output;
        return rc;
    }
    vboxlog_msg(LOG_QEMU_DISK_CONVERTED, disk_image_filename.c_str(), target.c_str());
    snapshots.clear();
    // A channel that exists already is kept, so a second call does not make the floppy image anew.
    if (enable_floppyio && !floppy_channel) {
        floppy_channel = new FloppyIONS::FloppyIO(floppy_image_filename.c_str(), 0);
        if (!floppy_channel->ready()) {
            vboxlog_msg("Creating virtual floppy image failed.");
            vboxlog_msg("Error Code '%d' Error Message '%s'", floppy_channel->errorCode,
                        floppy_channel->errorText.c_str());
            return ERR_FWRITE;
        }
    }
    return 0;
}

// The disk file stands in for a registration: while it exists, run() skips the conversion, and
// once it is deleted, run() builds it again.
int QEMU_VM::is_registered() { return zelka_file_exists(qemu_disk().c_str()) ? 0 : ERR_NOT_FOUND; }

// Without delete_media the disk stays, along with the snapshots inside it; just the list in memory
// is forgotten, and run() reads it again.
int QEMU_VM::deregister_vm(bool delete_media) {
    if (delete_media) unlink(qemu_disk().c_str());
    unlink(MONITOR_SOCKET);
    unlink(PID_FILE);
    snapshots.clear();
    return 0;
}

int QEMU_VM::get_guest_additions(std::string& path) {
    path.clear();
    return ERR_NOT_FOUND;
}

int QEMU_VM::get_default_network_interface(std::string& name) {
    name.clear();
    return ERR_NOT_FOUND;
}

// A successful choice holds for the life of the object. A failed one is not remembered, so another
// call looks at the host again.
int QEMU_VM::choose_accel() {
    if (accel_chosen) return 0;
    // The host's own choice (TOVREL_QEMU_ACCEL) is for a host where the
    // probe cannot tell.
    int device_errno = access(kvm_device.c_str(), R_OK | W_OK) == 0 ? 0 : errno;
    // The KVM probe is handed over as a function, so it runs when the chooser calls it.
    // device_errno is 0 when the device can be read and written, otherwise the reason it cannot.
    QEMU_ACCEL_CHOICE choice = qemu_choose_accel(getenv("TOVREL_QEMU_ACCEL"), device_errno,
                                                 [this](std::string& output) { return qemu_kvm_usable(program, output); });
    bool kvm = choice.kvm;
    const std::string& why = choice.why_not;
    if (kvm) {
        vboxlog_msg(LOG_QEMU_KVM);
        accel = QEMU_ACCEL_KVM;
    } else if (qemu_allow_emulation) {
        vboxlog_msg(LOG_QEMU_EMULATION, why.c_str());
        accel = QEMU_ACCEL_TCG;
    } else {
        vboxlog_msg(LOG_QEMU_NO_ACCELERATION, why.c_str());
        // What QEMU said tells the start-up's verdict: KVM held by another
        // hypervisor is worth a later try, KVM missing is not.
        start_log = choice.probe_output;
        return ERR_EXEC;
    }
    accel_chosen = true;
    return 0;
}

// Fills in the description that start() turns into a command line. Values from the job that are
// out of range are replaced, not refused; a host port that cannot be had is what makes it fail.
int QEMU_VM::machine(QEMU_MACHINE& m) {
    m.clear();
    m.program = program.empty() ? QEMU_PROGRAM : program;
    m.name = vm_config_name;
    m.accel = accel;
    m.memory_mb = memory_size_mb >= 1 && memory_size_mb < INT_MAX ? static_cast<int>(memory_size_mb)
                                                                 : DEFAULT_MEMORY_MB;
    // Text that is no number parses as 0 and becomes 1. "8" on a host with 4 processors is capped
    // to 4 below.
    long asked = strtol(vm_cpu_count.c_str(), nullptr, 10);
    if (asked < 1 || asked > INT_MAX) asked = 1;
    int cpus = static_cast<int>(asked);
    if (host_processors > 0 && cpus > host_processors) {
        vboxlog_msg(LOG_QEMU_CPUS_CAPPED, cpus, host_processors, host_processors);
        cpus = host_processors;
    }
    m.cpus = cpus;
    m.disk = qemu_disk();
    if (enable_floppyio) m.floppy = floppy_image_filename;
    if (enable_shared_directory) m.shared_dir = "shared";
    m.network = enable_network;
    // Forwards go through the network card.
    if (enable_network) {
        int rc = add_port_forwards(m);
        if (rc) return rc;
    }
    log_unavailable_features();
    m.serial_log = SERIAL_LOG;
    // start() deletes this log before each launch, so appending still begins with an empty file.
    m.serial_append = true;
    m.qmp_socket = MONITOR_SOCKET;
    m.loadvm = loadvm;
    return 0;
}

// Settles the host port of the main forward, then adds the job's further ones as they are. A
// chosen port stays in pf_host_port, so later calls use it again unless another task holds it.
// Port 0 stands for "not chosen yet".
int QEMU_VM::add_port_forwards(QEMU_MACHINE& m) {
    if (pf_guest_port) {
        if (pf_host_port && std::count(ports_held_elsewhere.begin(), ports_held_elsewhere.end(), pf_host_port)) {
            vboxlog_msg("Host port %d from the checkpoint is held by another task; choosing another.", pf_host_port);
            pf_host_port = 0;
        }
        if (!pf_host_port) {
            int rc = get_host_port(pf_host_port);
            if (rc) return rc;
        }
        m.port_forwards.push_back({pf_host_port, pf_guest_port});
    }
    for (const VBOX_PORT_FORWARD& pf : port_forwards) m.port_forwards.push_back({pf.host_port, pf.guest_port});
    for (const QEMU_PORT_FORWARD& pf : m.port_forwards) {
        vboxlog_msg("forwarding host port %d to guest port %d", pf.host_port, pf.guest_port);
    }
    return 0;
}

// Tells the volunteer's log once per object what the job asked for and will not get; the run goes
// on without it.
void QEMU_VM::log_unavailable_features() {
    if (unavailable_logged) return;
    unavailable_logged = true;
    if (enable_remotedesktop) vboxlog_msg(LOG_QEMU_NOT_AVAILABLE, "The remote desktop (the VM has no display)");
    if (network_bridged_mode) vboxlog_msg(LOG_QEMU_NOT_AVAILABLE, "Bridged networking (the VM's network is user-mode)");
    if (enable_cache_disk) vboxlog_msg(LOG_QEMU_NOT_AVAILABLE, "The cache disk");
    if (enable_isocontextualization) vboxlog_msg(LOG_QEMU_NOT_AVAILABLE, "The context ISO image");
    for (const VBOX_PORT_FORWARD& pf : port_forwards) {
        if (!pf.is_remote) continue;
        vboxlog_msg(LOG_QEMU_NOT_AVAILABLE, "A port forward from every host interface (ports are bound to 127.0.0.1)");
        break;
    }
}

// Takes the VM from whatever an earlier run left to a started process. The order matters: the
// accelerator is settled before any disk work, and the snapshot is picked before start() builds
// the command line from loadvm.
int QEMU_VM::run(bool do_restore_snapshot) {
    start_log.clear();
    int rc = choose_accel();
    if (rc) return rc;
    vm_name = vm_config_name;
    // Must come before the disk is touched: a QEMU still running from an earlier run would have it
    // open.
    stop_stale_process();
    bool created = false;
    if (is_registered() != 0) {
        rc = create_vm();
        if (rc) return rc;
        created = true;
    }
    if (register_only) return ERR_FOPEN;
    if (!created) {
        // A run that ended between taking a snapshot and deleting the older ones leaves several.
        // The newest is kept, which is the one restore_snapshot() picks.
        read_snapshots();
        cleanup_snapshots(false);
    }
    checkpoint_lost = false;
    loadvm.clear();
    // A disk converted just now holds no snapshots, so the checkpoint asked for cannot be
    // restored. With automatic checkpoints disabled, the branch below returns 0 with loadvm empty,
    // and nothing is reported lost.
    if (do_restore_snapshot && created && !disable_automatic_checkpoints) {
        vboxlog_msg(LOG_CHECKPOINT_LOST_REBUILD);
        checkpoint_lost = true;
    } else if (do_restore_snapshot) {
        rc = restore_snapshot();
        if (rc == ERR_NOT_FOUND) {
            vboxlog_msg(LOG_CHECKPOINT_LOST_NO_SNAPSHOT);
            checkpoint_lost = true;
        } else if (rc) {
            return rc;
        }
    }
    guest_boots = loadvm.empty();
    // The steps above can take long, so a client that has gone or wants to quit is noticed here,
    // before a process is launched.
    if (zelka_status.no_heartbeat || zelka_status.quit_request) {
        vboxlog_msg(zelka_status.quit_request ? LOG_QUIT_REQUESTED : LOG_CLIENT_LOST);
        return ERR_RETRY_LATER;
    }
    return start();
}

// QEMU is stopped first, since its disk and socket are deleted next. With vm_unmade set those
// files stay, but the host ports are released either way.
void QEMU_VM::cleanup() {
    poweroff();
    if (!vm_unmade) deregister_vm(true);
    release_host_ports();
}

}  // namespace qemu
