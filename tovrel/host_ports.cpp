// The host ports of a VM's forwards, leased so that no two of the client's
// tasks get the same one.
#include <sys/stat.h>

#include <algorithm>

#include "api/app_init_data.h"
#include "lib/error_numbers.h"
#include "lib/error_text.h"
#include "lib/network.h"
#include "lib/port_lease.h"
#include "tovrel/vbox_common.h"
#include "tovrel/vboxlogging.h"

namespace {

void log_takeover(int port, int previous) {
    if (previous) vboxlog_msg("Taking over the lease of host port %d from process %d, which has ended.", port, previous);
}

}  // namespace

// Prefers the client folder from the init data when it is absolute, else derives it from the slot
// path. An empty result makes get_host_port choose ports without a lease.
std::string host_port_lease_dir(const APP_INIT_DATA& aid, const std::string& slot) {
    if (aid.zelka_dir[0] == '/') return std::string(aid.zelka_dir) + "/host_port_leases";
    // The client keeps its tasks' slots as "slots/<number>" in its data
    // directory, so a slot there names the folder all its tasks share.
    size_t name = slot.rfind('/');
    // For "/data/slots/3", name is 11 and parent is 5, so the part between them is "/slots" and
    // the leases go to "/data/host_port_leases". A slash at index 0 has nothing before it, and
    // name - 1 would wrap around if name were npos.
    size_t parent = name == std::string::npos || name == 0 ? std::string::npos : slot.rfind('/', name - 1);
    struct stat data;
    // For "/slots/3" parent is 0; the max turns the empty prefix into "/" so that stat gets a
    // valid path.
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
    // Only a lease folder or file that cannot be made or opened falls back to an unleased port;
    // other errors go to the caller.
    if (rc == ERR_MKDIR || rc == ERR_OPEN) {
        vboxlog_msg("WARNING: cannot lease host ports in '%s' (%s); choosing the port without a lease.",
                    port_lease_dir.c_str(), zelkaerror(rc));
        return zelka_get_port(false, port);
    }
    if (rc == 0) log_takeover(port, previous);
    return rc;
}

// Leases again the ports restored from a checkpoint, skipping 0 as not set. A port another task
// holds is added to ports_held_elsewhere, while the port fields themselves stay unchanged; any
// other failure is only logged.
void VBOX_BASE::lease_checkpointed_ports() {
    if (port_lease_dir.empty()) return;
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

// Releases the ports the two fields hold at this moment, so it has to run before either is given
// another value.
void VBOX_BASE::release_host_ports() {
    zelka_release_port(pf_host_port);
    zelka_release_port(remote_desktop_port);
}
