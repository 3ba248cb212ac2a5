// The QEMU process's CPU time and priority, the network cable, and the
// limits QEMU has no control for.
#include "tovrel/engine/qemu/qemu_vm.h"

#include "lib/error_numbers.h"
#include "lib/procinfo.h"
#include "tovrel/common/log_texts.h"
#include "tovrel/wrapper/vboxlogging.h"

namespace qemu {

namespace {

// The name of the network card's back end in the command line.
const char* const NETWORK_ID = "net0";

}  // namespace

double QEMU_VM::get_vm_cpu_time() {
    if (vm_pid > 0 && !reap()) {
        // Threads QEMU made since the priority was set get it too.
        if (priority_lowered) set_process_priority(vm_pid, 10);
        double t = ended_processes_cpu_time + process_tree_cpu_time(vm_pid);
        if (t > vm_cpu_time) vm_cpu_time = t;
    }
    return vm_cpu_time;
}

void QEMU_VM::lower_vm_process_priority() {
    priority_lowered = true;
    if (vm_pid > 0) set_process_priority(vm_pid, 10);
}

void QEMU_VM::reset_vm_process_priority() {
    priority_lowered = false;
    if (vm_pid > 0) set_process_priority(vm_pid, 0);
}

int QEMU_VM::get_vm_process_id() { return vm_pid > 0 ? 0 : ERR_NOT_FOUND; }

int QEMU_VM::get_vm_exit_code(unsigned long& exit_code) {
    exit_code = exit_status > 0 ? static_cast<unsigned long>(exit_status) : 0;
    return 0;
}

int QEMU_VM::set_network_access(bool enabled) {
    if (!enable_network) return 0;
    vboxlog_msg(enabled ? "Enabling network access for VM." : "Disabling network access for VM.");
    JSON_VALUE args = JSON_VALUE::object();
    args.add("name", JSON_VALUE(NETWORK_ID));
    args.add("up", JSON_VALUE(enabled));
    QMP_REPLY reply;
    int rc = command("set_link", args, 30, reply);
    if (rc) return rc;
    network_suspended = !enabled;
    return 0;
}

int QEMU_VM::set_cpu_usage(int percent) {
    cpu_percent = percent;
    if (vm_pid <= 0 || reap()) return 0;
    if (!cpu_limit) {
        if (percent >= 100) return 0;
        cpu_limit.reset(new QEMU_CPU_LIMIT(vm_cpus));
    }
    return cpu_limit->set(vm_pid, percent);
}

int QEMU_VM::set_network_usage(int kilobytes) {
    if (kilobytes == 0 || network_limit_logged) return 0;
    network_limit_logged = true;
    vboxlog_msg(LOG_QEMU_NOT_AVAILABLE, "A network bandwidth limit");
    return 0;
}

// User-mode networking counts no bytes.
int QEMU_VM::get_vm_network_bytes_sent(double& bytes) {
    bytes = 0;
    if (!network_bytes_logged) {
        network_bytes_logged = true;
        vboxlog_msg(LOG_QEMU_NOT_AVAILABLE, "Counting the VM's network bytes");
    }
    return ERR_NOT_FOUND;
}

int QEMU_VM::get_vm_network_bytes_received(double& bytes) {
    bytes = 0;
    return ERR_NOT_FOUND;
}

}  // namespace qemu
