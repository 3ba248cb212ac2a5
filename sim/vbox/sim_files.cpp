/*
 * Wraps file access, path handling and flock locks behind std::string paths and simple result
 * codes. Both writers share one loop that copes with partial writes; replacement goes through a
 * temporary file, appending straight to the target. A lock lives exactly as long as an open
 * descriptor refers to it, so SIM_LOCK only has to keep and close that descriptor, and
 * lock_is_held() probes with a descriptor of its own.
 */
#include "sim/vbox/sim_files.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/filesys.h"
#include "lib/util.h"

bool read_whole_file(const std::string& path, std::string& text) {
    return read_file_string(path.c_str(), text) == 0;
}

static int write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int write_file_atomic(const std::string& path, const std::string& text) {
    // The temporary file sits beside the target because rename works only within one file system;
    // the process number keeps two processes from sharing it.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    int rc = write_all(fd, text);
    // close can report a write error that write itself did not, so its result decides whether the
    // rename may happen.
    if (close(fd) != 0) rc = -1;
    if (rc == 0 && rename(tmp.c_str(), path.c_str()) != 0) rc = -1;
    if (rc != 0) unlink(tmp.c_str());
    return rc;
}

int append_to_file(const std::string& path, const std::string& text) {
    // O_APPEND moves to the current end with each write, so text added by another process
    // meanwhile is not overwritten.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    int rc = write_all(fd, text);
    if (close(fd) != 0) rc = -1;
    return rc;
}

bool path_exists(const std::string& path) { return zelka_file_or_symlink_exists(path.c_str()); }

bool is_directory(const std::string& path) { return is_dir_follow_symlinks(path.c_str()); }

int make_directories(const std::string& path) {
    if (is_directory(path)) return 0;
    return zelka_make_dirs("", (path + "/").c_str()) == 0 ? 0 : -1;
}

// Works on the text alone, so the path need not exist. "/a/./b//../c" collects a and b, drops b at
// "..", adds c and gives "/a/c"; a ".." at the root is ignored.
std::string absolute_path(const std::string& path) {
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof(cwd))) full = std::string(cwd) + "/" + full;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= full.size()) {
        size_t slash = full.find('/', start);
        if (slash == std::string::npos) slash = full.size();
        std::string part = full.substr(start, slash - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    std::string out;
    for (const std::string& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

// "/a/b" gives "/a", and "/a" gives "/" rather than an empty text, which is kept for a path
// without a slash.
std::string dir_name(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int copy_file(const std::string& from, const std::string& to) {
    return zelka_copy(from.c_str(), to.c_str()) == 0 ? 0 : -1;
}

SIM_LOCK::~SIM_LOCK() { unlock(); }

int SIM_LOCK::lock(const std::string& path, bool exclusive) {
    // The object holds one descriptor, so an earlier lock is given up before the next is taken,
    // even if that then fails.
    unlock();
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return -1;
    while (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno != EINTR) {
            unlock();
            return -1;
        }
    }
    return 0;
}

int SIM_LOCK::try_lock(const std::string& path, bool exclusive) {
    unlock();
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return -1;
    if (flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        // Saved at once, because close may change errno, which tells a lock held elsewhere from a
        // real error.
        int err = errno;
        close(fd_);
        fd_ = -1;
        return err == EWOULDBLOCK ? 1 : -1;
    }
    return 0;
}

void SIM_LOCK::unlock() {
    // Closing rather than LOCK_UN matters: an explicit unlock would also end the lock for a
    // process that inherited the descriptor.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

bool lock_is_held(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A shared request is refused while an exclusive lock is held; shared holders do not block it.
    // If it succeeds, the close below gives the lock back.
    bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}
