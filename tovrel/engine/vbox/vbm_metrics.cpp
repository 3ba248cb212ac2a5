// Runtime metrics and throttles: process id, exit status and CPU time of
// the VM process, network counters, cable, CPU cap, bandwidth, priority.
#include <climits>
#include <cstdlib>
#include <sys/wait.h>

#include "lib/diagnostics.h"
#include "lib/error_numbers.h"
#include "lib/procinfo.h"
#include "tovrel/engine/vbox/vbm_output.h"
#include "tovrel/engine/vbox/vbox_vboxmanage.h"
#include "tovrel/wrapper/vboxlogging.h"

namespace vboxmanage {

int VBOX_VM::get_vm_process_id() {
    std::string log;
    get_vm_log(log, false, 8192);
    std::string pid;
    if (!vbm_line_value(log, "Process ID: ", pid) || pid.empty()) return ERR_NOT_FOUND;
    long value = atol(pid.c_str());
    // Only a real process id: the controller signals and waits for it.
    if (value <= 0 || value > INT_MAX) return ERR_NOT_FOUND;
    vm_pid = static_cast<int>(value);
    // A crash of this process must not leave the VM running.
    diagnostics_set_process_to_end(vm_pid);
    return 0;
}

int VBOX_VM::get_vm_exit_code(unsigned long& exit_code) {
    int status = 0;
    // waitpid(0) would collect any child of this process group.
    if (vm_pid > 0) waitpid(vm_pid, &status, WNOHANG);
    exit_code = static_cast<unsigned long>(status);
    return 0;
}

double VBOX_VM::get_vm_cpu_time() {
    // Threads the VM process made since the priority was set get it too.
    if (priority_lowered && vm_pid > 0) set_process_priority(vm_pid, 10);
    double t = ended_processes_cpu_time + process_tree_cpu_time(vm_pid);
    if (t > vm_cpu_time) vm_cpu_time = t;
    return vm_cpu_time;
}

int VBOX_VM::network_bytes(const char* pattern, const char* item, double& bytes) {
    std::string output;
    int rc = vbm_popen(VBOX_COMMAND("debugvm \"{}\" statistics --pattern \"{}\" ", {vm_name, pattern}), output,
                       item, true, true, 45, true);
    if (rc) return rc;
    bytes = 0;
    const std::string key = "c=\"";
    for (size_t pos = output.find(key); pos != std::string::npos; pos = output.find(key, pos + 1)) {
        bytes += atof(output.c_str() + pos + key.size());
    }
    return 0;
}

int VBOX_VM::get_vm_network_bytes_sent(double& bytes) {
    return network_bytes("/Devices/*/TransmitBytes", "get bytes sent", bytes);
}

int VBOX_VM::get_vm_network_bytes_received(double& bytes) {
    return network_bytes("/Devices/*/ReceiveBytes", "get bytes received", bytes);
}

int VBOX_VM::set_network_access(bool enabled) {
    network_suspended = !enabled;
    vboxlog_msg(enabled ? "Enabling network access for VM." : "Disabling network access for VM.");
    const char* item = enabled ? "enable network" : "disable network";
    // The settings of a running VM are locked by its front end; its cable
    // is switched through the running VM.
    if (online) {
        return must(VBOX_COMMAND("controlvm \"{}\" setlinkstate1 {} ", {vm_name, enabled ? "on" : "off"}), item);
    }
    return must(VBOX_COMMAND("modifyvm \"{}\" --cableconnected1 {} ", {vm_name, enabled ? "on" : "off"}), item);
}

int VBOX_VM::set_cpu_usage(int percent) {
    vboxlog_msg("Setting CPU throttle for VM. (%d%%)", percent);
    return must(VBOX_COMMAND("controlvm \"{}\" cpuexecutioncap {} ", {vm_name, std::to_string(percent)}),
                "CPU throttle");
}

int VBOX_VM::set_network_usage(int kilobytes) {
    if (kilobytes) {
        vboxlog_msg("Setting network throttle for VM. (%dKB)", kilobytes);
    } else {
        vboxlog_msg("Setting network throttle for VM. (1024GB)");
    }
    if (!is_virtualbox_version_newer(4, 2, 0)) {
        if (online) {
            // The NIC speed is a setting, and a running VM's settings are locked.
            if (pending_nic_speed < 0) vboxlog_msg("The network throttle takes effect when the VM is next configured.");
            pending_nic_speed = kilobytes;
            return 0;
        }
        return set_nic_speed(kilobytes);
    }
    if (kilobytes) {
        return must(VBOX_COMMAND("bandwidthctl \"{}\" set \"{}_net\" --limit {}K ",
                                 {vm_name, vm_name, std::to_string(kilobytes)}),
                    "network throttle (set)");
    }
    return must(VBOX_COMMAND("bandwidthctl \"{}\" set \"{}_net\" --limit 1024G ", {vm_name, vm_name}),
                "network throttle (set default value)");
}

int VBOX_VM::set_nic_speed(int kilobytes) {
    pending_nic_speed = -1;
    return must(VBOX_COMMAND("modifyvm \"{}\" --nicspeed1 {} ", {vm_name, std::to_string(kilobytes)}),
                "network throttle");
}

int VBOX_VM::apply_pending_nic_speed() {
    return pending_nic_speed < 0 ? 0 : set_nic_speed(pending_nic_speed);
}

void VBOX_VM::lower_vm_process_priority() {
    priority_lowered = true;
    if (vm_pid > 0) set_process_priority(vm_pid, 10);
}

void VBOX_VM::reset_vm_process_priority() {
    priority_lowered = false;
    if (vm_pid > 0) set_process_priority(vm_pid, 0);
}

}  // namespace vboxmanage
