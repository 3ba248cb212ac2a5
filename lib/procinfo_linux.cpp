// The process list on Linux, read directly from /proc/PID/stat.
#include "lib/procinfo.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "lib/error_numbers.h"

namespace {

// Reads /proc/PID/stat into `buf`; returns its length, or -1.
ssize_t read_stat(int pid, char* buf, size_t size) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n <= 0) return -1;
    buf[n] = 0;
    return n;
}

// Fills `p` from the text of /proc/PID/stat. The command name is everything
// between the first '(' and the last ')', since it may hold spaces and
// parentheses itself.
bool parse_stat(const char* text, PROCINFO& p) {
    const char* open_paren = strchr(text, '(');
    const char* close_paren = strrchr(text, ')');
    if (open_paren == nullptr || close_paren == nullptr || close_paren < open_paren) return false;
    p.id = atoi(text);
    size_t n = close_paren - open_paren - 1;
    if (n > sizeof(p.command) - 1) n = sizeof(p.command) - 1;
    memcpy(p.command, open_paren + 1, n);
    p.command[n] = 0;
    // Fields after the name, numbered as in proc(5): 3 state, 4 ppid,
    // 12 majflt, 14 utime, 15 stime, 23 vsize, 24 rss.
    char state;
    int ppid;
    unsigned long majflt, utime, stime, vsize;
    long rss;
    if (sscanf(close_paren + 1,
               " %c %d %*d %*d %*d %*d %*s %*s %*s %lu %*u %lu %lu %*d %*d %*d %*d %*d %*d %*s"
               " %lu %ld",
               &state, &ppid, &majflt, &utime, &stime, &vsize, &rss) != 7) {
        return false;
    }
    static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    static const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    p.parent_id = ppid;
    p.page_faults = majflt;
    p.user_time = (utime + stime) / tick;
    p.swap_bytes = static_cast<double>(vsize);
    p.resident_bytes = rss * page;
    return true;
}

}  // namespace

int procinfo_setup(PROC_MAP& pm) {
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return ERR_OPENDIR;
    char buf[1024];
    while (struct dirent* e = readdir(dir)) {
        if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        int pid = atoi(e->d_name);
        // A process may end between the listing and the read: skip it.
        if (read_stat(pid, buf, sizeof(buf)) < 0) continue;
        PROCINFO p;
        if (!parse_stat(buf, p)) continue;
        set_platform_process(p);
        pm.emplace(p.id, p);
    }
    closedir(dir);
    find_children(pm);
    return 0;
}

namespace {

// Reads the ids listed in /proc/PID/task/TID/children for every thread of
// `pid`; false when the kernel offers no such file.
bool read_children(int pid, std::vector<int>& children) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/task", pid);
    DIR* dir = opendir(path);
    if (dir == nullptr) return false;
    bool readable = false;
    while (struct dirent* e = readdir(dir)) {
        if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        char file[320];
        snprintf(file, sizeof(file), "/proc/%d/task/%s/children", pid, e->d_name);
        FILE* f = fopen(file, "re");
        if (f == nullptr) continue;
        readable = true;
        int child;
        while (fscanf(f, "%d", &child) == 1) children.push_back(child);
        fclose(f);
    }
    closedir(dir);
    return readable;
}

}  // namespace

// Walking down from `pid` costs a few reads, where the whole list costs one
// per process on the machine; it runs every ten seconds for the VM's tree.
int procinfo_tree(int pid, PROC_MAP& pm) {
    char buf[1024];
    std::vector<int> pending = {pid};
    while (!pending.empty()) {
        int id = pending.back();
        pending.pop_back();
        if (pm.count(id)) continue;
        PROCINFO p;
        if (read_stat(id, buf, sizeof(buf)) < 0 || !parse_stat(buf, p)) continue;
        std::vector<int> children;
        if (!read_children(id, children)) {
            pm.clear();
            return procinfo_setup(pm);
        }
        set_platform_process(p);
        pm.emplace(p.id, p);
        pending.insert(pending.end(), children.begin(), children.end());
    }
    find_children(pm);
    return 0;
}

namespace {

// The entry last asked about stays open, since the loop asks about the same
// process every second. Read again from the start, it shows the process as
// it is now; once the process is collected the read fails, and the next
// question opens the entry afresh.
struct HELD_STAT {
    int pid = 0;
    int fd = -1;
    void drop() {
        if (fd >= 0) close(fd);
        fd = -1;
        pid = 0;
    }
    ~HELD_STAT() { drop(); }
};

ssize_t read_held_stat(int pid, char* buf, size_t size) {
    thread_local HELD_STAT held;
    if (held.pid != pid || held.fd < 0) {
        held.drop();
        char path[64];
        snprintf(path, sizeof(path), "/proc/%d/stat", pid);
        held.fd = open(path, O_RDONLY | O_CLOEXEC);
        if (held.fd < 0) return -1;
        held.pid = pid;
    }
    ssize_t n = pread(held.fd, buf, size - 1, 0);
    if (n <= 0) {
        held.drop();
        return -1;
    }
    buf[n] = 0;
    return n;
}

}  // namespace

bool process_running(int pid) {
    char buf[1024];
    if (pid <= 0 || read_held_stat(pid, buf, sizeof(buf)) < 0) return false;
    // The state follows the command name, which may itself hold ") ".
    const char* close_paren = strrchr(buf, ')');
    if (!close_paren || close_paren[1] != ' ') return false;
    return close_paren[2] != 'Z' && close_paren[2] != 'X';
}

double linux_cpu_time(int pid) {
    char buf[1024];
    PROCINFO p;
    if (read_stat(pid, buf, sizeof(buf)) < 0 || !parse_stat(buf, p)) return 0;
    return p.user_time;
}

int set_process_priority(int pid, int nice) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/task", pid);
    DIR* dir = opendir(path);
    if (dir == nullptr) return ERR_OPENDIR;
    while (struct dirent* entry = readdir(dir)) {
        if (!isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        setpriority(PRIO_PROCESS, static_cast<id_t>(atoi(entry->d_name)), nice);
    }
    closedir(dir);
    return 0;
}
