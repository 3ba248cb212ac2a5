#include "lib/port_lease.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "lib/error_numbers.h"
#include "lib/network.h"

namespace {

// Tries of zelka_get_port before giving up on finding an unleased port.
const int PICK_TRIES = 32;

struct LEASE {
    std::string path;
    int fd;
};

std::mutex leases_mutex;
std::map<int, LEASE>& leases() {
    static std::map<int, LEASE> held;  // by port
    return held;
}

// This process's task, written into its leases, and the check of others'.
std::string lease_owner;
PORT_LEASE_OWNER_CHECK owner_check = nullptr;

std::string lease_path(const std::string& dir, int port) {
    return dir + "/" + std::to_string(port);
}

// What a lease file holds: the leaser's process id and the owner.
struct LEASE_TEXT {
    int pid = 0;
    std::string owner;
};

LEASE_TEXT text_in(int fd) {
    LEASE_TEXT t;
    char buf[4200];
    ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
    if (n <= 0) return t;
    buf[n] = 0;
    t.pid = atoi(buf);
    const char* owner = strchr(buf, '\n');
    if (owner) {
        owner++;
        const char* end = strchr(owner, '\n');
        if (end) t.owner.assign(owner, end);
    }
    return t;
}

int pid_in(int fd) { return text_in(fd).pid; }

}  // namespace

void zelka_set_port_lease_owner(const std::string& owner, PORT_LEASE_OWNER_CHECK still_holds) {
    std::lock_guard<std::mutex> guard(leases_mutex);
    lease_owner = owner.find_first_of("\r\n") == std::string::npos && owner.size() < 4096 ? owner : "";
    owner_check = still_holds;
}

int zelka_lease_port(const std::string& dir, int port, int& previous) {
    previous = 0;
    std::lock_guard<std::mutex> guard(leases_mutex);
    if (leases().count(port)) return 0;
    if (mkdir(dir.c_str(), 0775) != 0 && errno != EEXIST) return ERR_MKDIR;
    const std::string path = lease_path(dir, port);
    for (;;) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0664);
        if (fd < 0) return ERR_OPEN;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            previous = pid_in(fd);
            close(fd);
            return err == EWOULDBLOCK ? ERR_BIND : ERR_OPEN;
        }
        // The holder may have given the lease back (deleted the file) after
        // this open: then the lock is on a file nobody else will look at.
        struct stat locked, named;
        if (fstat(fd, &locked) == 0 && stat(path.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
            locked.st_ino == named.st_ino) {
            LEASE_TEXT held = text_in(fd);
            previous = held.pid;
            // Its process is gone, but its task may still have the port.
            if (!held.owner.empty() && held.owner != lease_owner && owner_check && owner_check(held.owner, port)) {
                close(fd);
                return ERR_BIND;
            }
            std::string text = std::to_string(getpid()) + "\n";
            if (!lease_owner.empty()) text += lease_owner + "\n";
            bool noted = ftruncate(fd, 0) == 0 &&
                         pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
            (void)noted;  // what it holds only serves the logs and checks of others
            leases()[port] = LEASE{path, fd};
            return 0;
        }
        close(fd);
    }
}

int zelka_get_leased_port(const std::string& dir, int& port, int& previous,
                          const std::function<int(int& port)>& pick) {
    int retval = ERR_BIND;
    for (int i = 0; i < PICK_TRIES; i++) {
        int candidate;
        retval = pick ? pick(candidate) : zelka_get_port(false, candidate);
        if (retval) return retval;
        if (zelka_port_leased(candidate)) {
            retval = ERR_BIND;
            continue;
        }
        retval = zelka_lease_port(dir, candidate, previous);
        if (retval == 0) {
            port = candidate;
            return 0;
        }
        if (retval != ERR_BIND) return retval;
    }
    return retval;
}

bool zelka_port_leased(int port) {
    std::lock_guard<std::mutex> guard(leases_mutex);
    return leases().count(port) != 0;
}

void zelka_release_port(int port) {
    std::lock_guard<std::mutex> guard(leases_mutex);
    auto it = leases().find(port);
    if (it == leases().end()) return;
    // Deleted while locked, so that nobody takes over a file about to go.
    unlink(it->second.path.c_str());
    close(it->second.fd);
    leases().erase(it);
}
