// The host ports of a VM's forwards, leased so that no two of the client's
// tasks get the same one.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "api/app_init_data.h"
#include "lib/error_numbers.h"
#include "lib/error_text.h"
#include "lib/filesys.h"
#include "lib/network.h"
#include "lib/port_lease.h"
#include "tovrel/engine/vbox/vbm_output.h"
#include "tovrel/engine/vbox/vbox_common.h"
#include "tovrel/wrapper/vboxcheckpoint.h"
#include "tovrel/wrapper/vboxlogging.h"

namespace {

void log_takeover(int port, int previous) {
    if (previous) vboxlog_msg("Taking over the lease of host port %d from process %d, which has ended.", port, previous);
}

// The owner check of the leases: the task in slot `owner` keeps a port
// while the checkpoint there names it. The client removes a slot's files
// when its task ends, and a VM's clean-up gives its leases back.
bool slot_keeps_port(const std::string& owner, int port) {
    if (owner.empty() || owner[0] != '/') return false;
    // Opened without blocking: the slot is another task's.
    FILE* f = zelka_fopen_regular((owner + "/" + VBOX_CHECKPOINT_FILE).c_str());
    if (!f) return false;
    VBOX_CHECKPOINT checkpoint;
    bool keeps = checkpoint.parse(f) == 0 && (checkpoint.webapi_port == port || checkpoint.remote_desktop_port == port);
    fclose(f);
    return keeps;
}

// The fields of a forwarding rule "name,protocol,host address,host port,
// guest address,guest port"; false if it has not six.
bool rule_fields(const std::string& rule, std::vector<std::string>& fields) {
    fields.assign(1, "");
    for (char c : rule) {
        if (c == ',') fields.emplace_back();
        else fields.back() += c;
    }
    return fields.size() == 6;
}

}  // namespace

std::string host_port_lease_dir(const APP_INIT_DATA& aid, const std::string& slot) {
    if (aid.zelka_dir[0] == '/') return std::string(aid.zelka_dir) + "/host_port_leases";
    // The client keeps its tasks' slots as "slots/<number>" in its data
    // directory, so a slot there names the folder all its tasks share.
    size_t name = slot.rfind('/');
    size_t parent = name == std::string::npos || name == 0 ? std::string::npos : slot.rfind('/', name - 1);
    struct stat data;
    if (slot[0] == '/' && parent != std::string::npos && slot.compare(parent, name - parent, "/slots") == 0 &&
        name + 1 < slot.size() && slot.find_first_not_of("0123456789", name + 1) == std::string::npos &&
        stat(slot.substr(0, std::max<size_t>(parent, 1)).c_str(), &data) == 0 && S_ISDIR(data.st_mode)) {
        std::string dir = slot.substr(0, parent) + "/host_port_leases";
        vboxlog_msg("The init data names no absolute client folder ('%s'): leasing host ports in '%s'.",
                    aid.zelka_dir, dir.c_str());
        return dir;
    }
    vboxlog_msg("WARNING: host ports are chosen without a lease: the init data names no absolute client folder "
                "('%s') and the slot '%s' is not in one.",
                aid.zelka_dir, slot.c_str());
    return "";
}

int VBOX_BASE::get_host_port(int& port) {
    if (port_lease_dir.empty()) return zelka_get_port(false, port);
    int previous = 0;
    int rc = zelka_get_leased_port(port_lease_dir, port, previous);
    if (rc == ERR_MKDIR || rc == ERR_OPEN) {
        vboxlog_msg("WARNING: cannot lease host ports in '%s' (%s); choosing the port without a lease.",
                    port_lease_dir.c_str(), zelkaerror(rc));
        return zelka_get_port(false, port);
    }
    if (rc == 0) log_takeover(port, previous);
    return rc;
}

void VBOX_BASE::lease_checkpointed_ports() {
    if (port_lease_dir.empty()) return;
    // The leases outlive this process while the task's VM keeps the ports.
    std::string slot;
    if (get_slot_directory(slot)) zelka_set_port_lease_owner(slot, slot_keeps_port);
    for (int port : {pf_host_port, remote_desktop_port}) {
        if (port == 0) continue;
        int previous = 0;
        int rc = zelka_lease_port(port_lease_dir, port, previous);
        if (rc == 0) {
            log_takeover(port, previous);
        } else if (rc == ERR_BIND) {
            vboxlog_msg("WARNING: host port %d from the checkpoint is leased by another task (process %d).", port,
                        previous);
            ports_held_elsewhere.push_back(port);
        } else {
            vboxlog_msg("WARNING: cannot lease host port %d in '%s' (%s).", port, port_lease_dir.c_str(),
                        zelkaerror(rc));
        }
    }
}

void VBOX_BASE::release_host_ports() {
    zelka_release_port(pf_host_port);
    zelka_release_port(remote_desktop_port);
}

void VBOX_BASE::move_ports_held_elsewhere() {
    auto held = [this](int port) {
        return port && std::count(ports_held_elsewhere.begin(), ports_held_elsewhere.end(), port) != 0;
    };
    const int web_port = pf_host_port, desktop_port = remote_desktop_port;
    if (held(pf_host_port)) move_web_forward();
    if (held(remote_desktop_port)) move_remote_desktop();
    ports_held_elsewhere.clear();
    if (pf_host_port != web_port || remote_desktop_port != desktop_port) {
        // The checkpoint names the ports the VM has now: a run that ends
        // before its first checkpoint leaves them leased to this task.
        VBOX_CHECKPOINT checkpoint;
        if (checkpoint.parse() == 0) checkpoint.update_ports(pf_host_port, remote_desktop_port);
    }
}

void VBOX_BASE::move_web_forward() {
    std::string info, rule, output;
    std::vector<std::string> fields;
    vbm_popen(VBOX_COMMAND("showvminfo \"{}\" --machinereadable ", {vm_name}), info, "port forwards", true, true, 45,
              true);
    for (int i = 0; vbm_machine_value(info, ("Forwarding(" + std::to_string(i) + ")").c_str(), rule); i++) {
        if (rule_fields(rule, fields) && fields[3] == std::to_string(pf_host_port)) break;
        fields.clear();
    }
    if (fields.empty()) {
        vboxlog_msg("WARNING: host port %d from the checkpoint is held by another task, and the VM has no forward "
                    "from it to move.",
                    pf_host_port);
        return;
    }
    int fresh = 0;
    if (get_host_port(fresh) != 0) {
        vboxlog_msg("WARNING: no free host port to move the forward of host port %d to; the VM keeps it.", pf_host_port);
        return;
    }
    std::string moved =
        "," + fields[1] + "," + fields[2] + "," + std::to_string(fresh) + "," + fields[4] + "," + fields[5];
    int rc = vbm_popen(VBOX_COMMAND("modifyvm \"{}\" --natpf1 delete \"{}\" ", {vm_name, fields[0]}), output,
                       "delete port forwarding rule", true, true, 45, true);
    if (rc == 0) {
        rc = vbm_popen(VBOX_COMMAND("modifyvm \"{}\" --natpf1 \"{}\" ", {vm_name, moved}), output,
                       "add updated port forwarding rule", true, true, 45, true);
        // Put back as it was, so that the VM still has its forward.
        if (rc) {
            vbm_popen(VBOX_COMMAND("modifyvm \"{}\" --natpf1 \"{}\" ", {vm_name, rule}), output,
                      "add port forwarding rule back", true, true, 45, true);
        }
    }
    if (rc) {
        vboxlog_msg("WARNING: cannot move the forward of host port %d, which another task holds, to host port %d "
                    "(%s); the VM keeps it.",
                    pf_host_port, fresh, zelkaerror(rc));
        zelka_release_port(fresh);
        return;
    }
    vboxlog_msg("Host port %d from the checkpoint is held by another task; forwarding host port %d to guest port %s "
                "instead.",
                pf_host_port, fresh, fields[5].c_str());
    pf_host_port = fresh;
}

void VBOX_BASE::move_remote_desktop() {
    int fresh = 0;
    if (get_host_port(fresh) != 0) {
        vboxlog_msg("WARNING: no free host port to move the remote desktop from host port %d to; the VM keeps it.",
                    remote_desktop_port);
        return;
    }
    std::string output;
    int rc = vbm_popen(VBOX_COMMAND("modifyvm \"{}\" --vrdeport {}", {vm_name, std::to_string(fresh)}), output,
                       "remote desktop port", true, true, 45, true);
    if (rc) {
        vboxlog_msg("WARNING: cannot move the remote desktop from host port %d, which another task holds, to host "
                    "port %d (%s); the VM keeps it.",
                    remote_desktop_port, fresh, zelkaerror(rc));
        zelka_release_port(fresh);
        return;
    }
    vboxlog_msg("Host port %d from the checkpoint is held by another task; the remote desktop listens on host port %d "
                "instead.",
                remote_desktop_port, fresh);
    remote_desktop_port = fresh;
}
