#include "lib/filesys.h"

#include "lib/error_numbers.h"
#include "lib/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// How long deletes and renames keep trying after their first failure.
const double RETRY_WINDOW = 5.0;
const size_t COPY_BLOCK = 65536;

// A random pause of 0 to `factor` seconds, so that two processes retrying
// against each other do not stay in step.
void random_wait(double factor) {
    zelka_sleep(rand() / 2147483647.0 * factor);
}

// Copies src into dst (size bytes), cutting it; false if it was cut.
bool copy_cut(char* dst, const char* src, size_t size) {
    if (size == 0) return false;
    size_t n = strlen(src);
    bool fits = n < size;
    if (!fits) n = size - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
    return fits;
}

// An unlink refused by the directory's permissions, its sticky bit, the
// file's immutable flag or a read-only file system: nothing a few seconds
// change, so retrying only delays the caller (an exit from an unwritable
// slot by the whole window).
bool unlink_refused(int err) {
    return err == EACCES || err == EPERM || err == EROFS;
}

bool lstat_mode(const char* path, mode_t& mode) {
    struct stat st;
    if (lstat(path, &st) != 0) return false;
    mode = st.st_mode;
    return true;
}

bool stat_mode(const char* path, mode_t& mode) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    mode = st.st_mode;
    return true;
}

void set_cloexec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Runs `mv -- old new` without a shell, its output discarded; true if it
// exited with status 0.
bool run_mv(const char* old_path, const char* new_path) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            dup2(null_fd, STDIN_FILENO);
            dup2(null_fd, STDOUT_FILENO);
            dup2(null_fd, STDERR_FILENO);
        }
        char* const argv[] = {const_cast<char*>("mv"), const_cast<char*>("--"),
                              const_cast<char*>(old_path), const_cast<char*>(new_path), nullptr};
        execvp("mv", argv);
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int rename_once(const char* old_path, const char* new_path) {
    if (rename(old_path, new_path) == 0) return 0;
    // mv would move old_path into an existing directory instead of
    // replacing it; rename's refusal stands in that case.
    if (is_dir_follow_symlinks(new_path)) return ERR_RENAME;
    return run_mv(old_path, new_path) ? 0 : ERR_RENAME;
}

std::string join(const char* dir, const char* name) {
    std::string path(dir);
    path += '/';
    path += name;
    return path;
}

// Every entry of dir except . and ..; false if it cannot be opened.
bool list_dir(const char* dir, std::vector<std::string>& names) {
    DIR* d = dir_open(dir);
    if (!d) return false;
    char name[1024];
    while (dir_scan(name, d, sizeof(name)) == 0) names.push_back(name);
    dir_close(d);
    return true;
}

}  // namespace

bool zelka_file_exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

bool zelka_file_or_symlink_exists(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

bool is_file(const char* path) {
    mode_t mode;
    return lstat_mode(path, mode) && S_ISREG(mode);
}

bool is_dir(const char* path) {
    mode_t mode;
    return lstat_mode(path, mode) && S_ISDIR(mode);
}

bool is_symlink(const char* path) {
    mode_t mode;
    return lstat_mode(path, mode) && S_ISLNK(mode);
}

bool is_file_follow_symlinks(const char* path) {
    mode_t mode;
    return stat_mode(path, mode) && S_ISREG(mode);
}

bool is_dir_follow_symlinks(const char* path) {
    mode_t mode;
    return stat_mode(path, mode) && S_ISDIR(mode);
}

bool is_dir_empty(const char* path) {
    DIR* d = dir_open(path);
    if (!d) return true;
    bool empty = dir_scan(nullptr, d, 0) != 0;
    dir_close(d);
    return empty;
}

FILE* zelka_fopen(const char* path, const char* mode) {
    if (strchr(mode, 'r') && !zelka_file_exists(path)) return nullptr;
    FILE* f = fopen(path, mode);
    for (int i = 0; !f && i < 5; i++) {
        int err = errno;
        random_wait(1.0);
        if (err != EINTR) return nullptr;
        f = fopen(path, mode);
    }
    if (f) set_cloexec(fileno(f));
    return f;
}

FILE* zelka_fopen_regular(const char* path) {
    int fd;
    do {
        fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* f = fdopen(fd, "r");
    if (!f) close(fd);
    return f;
}

int zelka_delete_file(const char* path) {
    // lstat, so that a dangling link is removed rather than taken as absent.
    if (!zelka_file_or_symlink_exists(path)) return 0;
    if (unlink(path) == 0) return 0;
    if (unlink_refused(errno)) return ERR_UNLINK;
    double deadline = monotonic_now() + RETRY_WINDOW;
    while (true) {
        random_wait(2.0);
        // Someone else removing it in the meantime counts as deleted.
        if (unlink(path) == 0 || errno == ENOENT) return 0;
        if (unlink_refused(errno) || monotonic_now() >= deadline) return ERR_UNLINK;
    }
}

int file_size(const char* path, double& size) {
    struct stat st;
    if (stat(path, &st) != 0) return ERR_NOT_FOUND;
    size = static_cast<double>(st.st_size);
    return 0;
}

int zelka_truncate(const char* path, double size) {
    if (truncate(path, static_cast<off_t>(size)) != 0) return ERR_TRUNCATE;
    return 0;
}

int zelka_touch_file(const char* path) {
    if (zelka_file_exists(path)) return 0;
    FILE* f = zelka_fopen(path, "w");
    if (!f) return -1;
    fclose(f);
    return 0;
}

int zelka_copy(const char* src, const char* dst) {
    FILE* in = zelka_fopen(src, "rb");
    if (!in) return ERR_FOPEN;
    FILE* out = zelka_fopen(dst, "wb");
    if (!out) {
        fclose(in);
        return ERR_FOPEN;
    }
    std::vector<char> block(COPY_BLOCK);
    int retval = 0;
    while (true) {
        size_t n = fread(block.data(), 1, block.size(), in);
        if (n == 0) {
            if (ferror(in)) retval = ERR_FOPEN;
            break;
        }
        if (fwrite(block.data(), 1, n, out) != n) {
            retval = ERR_FWRITE;
            break;
        }
    }
    // The bits of the file actually read: through a link, lstat would give
    // the link's own 0777.
    struct stat st;
    bool have_mode = fstat(fileno(in), &st) == 0;
    fclose(in);
    // Buffered data reaches the disk only here, so a full disk shows up now.
    if (fclose(out) != 0 && retval == 0) retval = ERR_FWRITE;
    if (retval) return retval;
    if (have_mode) {
        // Only root may give a file away; without that the mode still applies.
        if (chown(dst, st.st_uid, st.st_gid) != 0) errno = 0;
        chmod(dst, st.st_mode & 07777);
    }
    return 0;
}

int zelka_rename(const char* old_path, const char* new_path) {
    int retval = rename_once(old_path, new_path);
    if (retval == 0) return 0;
    if (!zelka_file_or_symlink_exists(old_path)) return ERR_FILE_MISSING;
    double deadline = monotonic_now() + RETRY_WINDOW;
    while (true) {
        random_wait(2.0);
        retval = rename_once(old_path, new_path);
        if (retval == 0 || monotonic_now() >= deadline) return retval;
    }
}

int zelka_chown(const char* path, gid_t group) {
    if (group == 0) return 0;
    if (chown(path, static_cast<uid_t>(-1), group) != 0) return ERR_CHOWN;
    return 0;
}

int zelka_mkdir(const char* path) {
    if (is_dir(path)) return 0;
    mode_t old_mask = umask(0);
    int rc = mkdir(path, 0771);
    int err = errno;
    umask(old_mask);
    // Another process may have created it since the test above.
    if (rc != 0 && err == EEXIST && is_dir(path)) return 0;
    return rc == 0 ? 0 : ERR_MKDIR;
}

int zelka_rmdir(const char* path) {
    return rmdir(path) == 0 ? 0 : ERR_RMDIR;
}

int zelka_make_dirs(const char* base, const char* rel) {
    if (strlen(base) + strlen(rel) > 1023) return ERR_BUFFER_OVERFLOW;
    std::string current(base);
    const char* p = rel;
    while (true) {
        const char* slash = strchr(p, '/');
        if (!slash) return 0;
        if (slash == p) {
            // An empty component ("a//b" or a leading '/') names no directory.
            p = slash + 1;
            continue;
        }
        current += '/';
        current.append(p, slash - p);
        int retval = zelka_mkdir(current.c_str());
        if (retval) return retval;
        p = slash + 1;
    }
}

int clean_out_dir(const char* dir) {
    std::vector<std::string> names;
    if (!list_dir(dir, names)) return 0;
    for (const std::string& name : names) {
        std::string path = join(dir, name.c_str());
        if (is_dir(path.c_str())) {
            clean_out_dir(path.c_str());
            rmdir(path.c_str());
        }
        int retval = zelka_delete_file(path.c_str());
        if (retval) return retval;
    }
    return 0;
}

int dir_size(const char* dir, double& size, bool recurse) {
    size = 0;
    DIR* d = dir_open(dir);
    if (!d) return ERR_OPENDIR;
    char name[1024];
    while (dir_scan(name, d, sizeof(name)) == 0) {
        std::string path = join(dir, name);
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            double sub = 0;
            if (recurse && dir_size(path.c_str(), sub, true) == 0) size += sub;
        } else if (S_ISREG(st.st_mode)) {
            size += static_cast<double>(st.st_size);
        }
    }
    dir_close(d);
    return 0;
}

DIR* dir_open(const char* path) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* d = fdopendir(fd);
    if (!d) close(fd);
    return d;
}

int dir_scan(char* name, DIR* dir, int size) {
    while (true) {
        errno = 0;
        struct dirent* e = readdir(dir);
        if (!e) return errno ? ERR_READDIR : ERR_NOT_FOUND;
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (name && size > 0) copy_cut(name, e->d_name, static_cast<size_t>(size));
        return 0;
    }
}

void dir_close(DIR* dir) {
    if (dir) closedir(dir);
}

DirScanner::DirScanner(const std::string& dir) : handle(dir_open(dir.c_str())) {}

DirScanner::~DirScanner() {
    dir_close(handle);
}

bool DirScanner::scan(std::string& name) {
    if (!handle) return false;
    while (struct dirent* e = readdir(handle)) {
        if (e->d_name[0] == '.') continue;
        name = e->d_name;
        return true;
    }
    return false;
}

char* zelka_getcwd(char* path, int size) {
    if (size <= 0) return nullptr;
    if (!getcwd(path, static_cast<size_t>(size))) {
        path[0] = 0;
        return nullptr;
    }
    return path;
}

int relative_to_absolute(const char* rel, char* path, int size) {
    if (size <= 0) return ERR_BUFFER_OVERFLOW;
    char cwd[4096];
    if (!getcwd(cwd, sizeof(cwd))) {
        path[0] = 0;
        return ERR_NOT_FOUND;
    }
    std::string full(cwd);
    if (rel[0]) {
        full += '/';
        full += rel;
    }
    return copy_cut(path, full.c_str(), static_cast<size_t>(size)) ? 0 : ERR_BUFFER_OVERFLOW;
}

int get_filesystem_info(double& total, double& free, const char* path) {
    struct statvfs fs;
    if (statvfs(path, &fs) != 0) {
        perror("statvfs");
        return ERR_STATFS;
    }
    double block = static_cast<double>(fs.f_frsize);
    total = static_cast<double>(fs.f_blocks) * block;
    free = static_cast<double>(fs.f_bavail) * block;
    return 0;
}

FILE_LOCK::FILE_LOCK() : fd(-1), held(false) {}

FILE_LOCK::~FILE_LOCK() {
    if (fd >= 0) close(fd);
}

int file_lock_held(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    int rc = fcntl(fd, F_GETLK, &fl);
    close(fd);
    if (rc != 0) return -1;
    return fl.l_type == F_UNLCK ? 0 : 1;
}

int FILE_LOCK::lock(const char* path) {
    // A holder's unlock deletes the file; a lock won on a descriptor of the
    // deleted file would exclude nobody, so such a descriptor is reopened.
    for (int attempt = 0; attempt < 3; attempt++) {
        if (fd < 0) {
            fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
            if (fd < 0) return ERR_OPEN;
        }
        struct flock fl;
        memset(&fl, 0, sizeof(fl));
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 0;
        if (fcntl(fd, F_SETLK, &fl) != 0) return ERR_FCNTL;
        struct stat mine, named;
        if (fstat(fd, &mine) == 0 && stat(path, &named) == 0 && mine.st_dev == named.st_dev &&
            mine.st_ino == named.st_ino) {
            held = true;
            return 0;
        }
        close(fd);
        fd = -1;
    }
    return ERR_FCNTL;
}

int FILE_LOCK::unlock(const char* path) {
    if (fd >= 0) close(fd);
    fd = -1;
    // Only the holder removes the file: it may be another process's lock.
    if (held) zelka_delete_file(path);
    held = false;
    return 0;
}
