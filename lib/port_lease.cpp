#include "lib/port_lease.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

std::string lease_path(const std::string& dir, int port) {
    return dir + "/" + std::to_string(port);
}

int pid_in(int fd) {
    char buf[32];
    ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
    if (n <= 0) return 0;
    buf[n] = 0;
    return atoi(buf);
}

}  // namespace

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
            previous = pid_in(fd);
            char text[32];
            int n = snprintf(text, sizeof(text), "%d\n", static_cast<int>(getpid()));
            bool noted = ftruncate(fd, 0) == 0 && pwrite(fd, text, static_cast<size_t>(n), 0) == n;
            (void)noted;  // the id only serves the logs of others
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
