// Load benchmark: host ports for tasks that start together. Each burst
// starts TASKS processes at once (default 16), as a client does after a
// reboot; each picks the host port of its VM's forward and keeps it, without
// binding it, while the others pick theirs (a VM binds its forwards only
// when it starts). Counted: the bursts in which two tasks got the same port,
// with the plain free-port choice and with leased ports, side by side.
//
//   tovrel_port_bench [BURSTS [TASKS]]      (default 1000 bursts of 16)
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "lib/network.h"
#include "lib/port_lease.h"
#include "tests/temp_dir.h"

namespace {

// The ports `tasks` processes picked together; 0 for a task that got none.
std::vector<int> burst(int tasks, const std::string& lease_dir) {
    int go[2], ports[2], done[2];
    if (pipe(go) != 0 || pipe(ports) != 0 || pipe(done) != 0) abort();
    std::vector<pid_t> children;
    for (int i = 0; i < tasks; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            close(ports[0]);
            close(done[1]);
            char c;
            if (read(go[0], &c, 1) < 0) _exit(1);  // all start when the pipe closes
            int port = 0, previous = 0;
            int rc = lease_dir.empty() ? zelka_get_port(false, port)
                                       : zelka_get_leased_port(lease_dir, port, previous);
            if (rc) port = 0;
            if (write(ports[1], &port, sizeof port) != sizeof port) _exit(1);
            // Held until every task of the burst has picked its own.
            if (read(done[0], &c, 1) < 0) _exit(1);
            if (!lease_dir.empty()) zelka_release_port(port);
            _exit(0);
        }
        children.push_back(pid);
    }
    close(go[0]);
    close(ports[1]);
    close(done[0]);
    close(go[1]);
    std::vector<int> picked;
    int port;
    while (static_cast<int>(picked.size()) < tasks && read(ports[0], &port, sizeof port) == sizeof port) {
        picked.push_back(port);
    }
    close(done[1]);
    close(ports[0]);
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
    return picked;
}

struct TALLY {
    int collisions = 0;  // bursts with a port handed out twice
    int failures = 0;    // tasks that got no port
};

void count(const std::vector<int>& picked, TALLY& tally) {
    std::set<int> seen;
    bool twice = false;
    for (int port : picked) {
        if (port == 0) {
            tally.failures++;
            continue;
        }
        if (!seen.insert(port).second) twice = true;
    }
    if (twice) tally.collisions++;
}

}  // namespace

int main(int argc, char** argv) {
    int bursts = argc > 1 ? atoi(argv[1]) : 1000;
    int tasks = argc > 2 ? atoi(argv[2]) : 16;
    if (bursts < 1 || tasks < 2) {
        fprintf(stderr, "usage: %s [BURSTS [TASKS]]\n", argv[0]);
        return 2;
    }
    TempDir dir("port_bench");
    const std::string leases = dir.file("host_port_leases");
    TALLY plain, leased;
    // Interleaved, so that both meet the same load on the machine.
    for (int i = 0; i < bursts; i++) {
        count(burst(tasks, ""), plain);
        count(burst(tasks, leases), leased);
    }
    printf("%d bursts of %d tasks started at once, each keeping its port unbound while the others pick\n", bursts,
           tasks);
    printf("%-22s %12s %14s\n", "port choice", "collisions", "tasks no port");
    printf("%-22s %12d %14d\n", "free port (old)", plain.collisions, plain.failures);
    printf("%-22s %12d %14d\n", "leased port (new)", leased.collisions, leased.failures);
    return leased.collisions == 0 && leased.failures == 0 ? 0 : 1;
}
