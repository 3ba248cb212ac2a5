#include "tovrel/wrapper/guest_file.h"

#include "lib/error_numbers.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

GUEST_FILE_WARN& warn_fn() {
    static GUEST_FILE_WARN fn;
    return fn;
}

const char* kind_text(mode_t mode) {
    if (S_ISLNK(mode)) return "it is a symbolic link";
    if (S_ISDIR(mode)) return "it is a directory";
    if (S_ISFIFO(mode)) return "it is a FIFO";
    return "it is not a regular file";
}

void refuse_once(const std::string& path, const char* why) {
    static std::set<std::string> reported;
    if (!reported.insert(path).second) return;
    if (warn_fn()) warn_fn()("WARNING: ignoring guest file '" + path + "': " + why + ".");
}

// The directory that holds the last part of `path` (open, for the *at
// calls), with that part in `leaf`; -1 when it cannot be reached. The first
// directory of a relative path is the host's (the slot's shared/); every
// directory below it is the guest's, so a link there is not followed.
int open_parent(const std::string& path, std::string& leaf) {
    size_t last = path.rfind('/');
    leaf = last == std::string::npos ? path : path.substr(last + 1);
    if (last == std::string::npos) return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (path[0] == '/') return open(last == 0 ? "/" : path.substr(0, last).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t first = path.find('/');
    int dir = open(path.substr(0, first).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t at = first + 1; dir >= 0 && at <= last;) {
        size_t end = path.find('/', at);
        std::string part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty()) continue;
        int next = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int error = errno;
        close(dir);
        dir = next;
        errno = error;
    }
    if (dir < 0 && (errno == ELOOP || errno == ENOTDIR)) {
        int error = errno;
        refuse_once(path, "a folder on its way is a link or no folder");
        errno = error;
    }
    return dir;
}

}  // namespace

void set_guest_file_warn(GUEST_FILE_WARN warn) { warn_fn() = std::move(warn); }

bool guest_file_present(const std::string& path) {
    std::string leaf;
    int dir = open_parent(path, leaf);
    if (dir < 0) return false;
    struct stat st;
    bool found = fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    close(dir);
    if (!found) return false;
    if (!S_ISREG(st.st_mode)) {
        refuse_once(path, kind_text(st.st_mode));
        return false;
    }
    return true;
}

int delete_guest_file(const std::string& path) {
    std::string leaf;
    int dir = open_parent(path, leaf);
    if (dir < 0) return errno == ENOENT ? 0 : ERR_UNLINK;
    int rc = unlinkat(dir, leaf.c_str(), 0) == 0 || errno == ENOENT ? 0 : ERR_UNLINK;
    close(dir);
    return rc;
}

namespace {

// A file right inside the host's folder ("shared/progress"): the folder is
// the host's, so one open that follows it and not the file does what
// open_parent and openat do, without opening the folder on every read.
bool in_host_folder(const std::string& path) {
    size_t slash = path.find('/');
    return slash != std::string::npos && slash != 0 && slash + 1 < path.size() &&
           path.find('/', slash + 1) == std::string::npos;
}

// A descriptor of `path` when it is a regular file, or -1; blocking again
// unless `keep_nonblocking` (a read of a regular file never waits anyway).
int open_guest_fd(const std::string& path, struct stat& st, bool keep_nonblocking = false) {
    // O_NONBLOCK keeps a FIFO from stalling the open; it is cleared again for
    // the regular files that pass the check below.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd;
    if (in_host_folder(path)) {
        fd = open(path.c_str(), flags);
        if (fd < 0 && errno == ENOTDIR) refuse_once(path, "a folder on its way is a link or no folder");
    } else {
        std::string leaf;
        int dir = open_parent(path, leaf);
        if (dir < 0) return -1;
        fd = openat(dir, leaf.c_str(), flags);
        int error = errno;
        close(dir);
        errno = error;
    }
    if (fd < 0) {
        if (errno == ELOOP) refuse_once(path, "it is a symbolic link");
        return -1;
    }
    if (fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        refuse_once(path, kind_text(st.st_mode));
        close(fd);
        return -1;
    }
    if (keep_nonblocking) return fd;
    int now = fcntl(fd, F_GETFL);
    if (now >= 0) fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
    return fd;
}

// Reads up to `len` bytes at `offset`, counting what arrives; short only at
// the end of the file or on an error.
size_t read_at(int fd, char* buf, size_t len, off_t offset) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd, buf + done, len - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

bool write_all(int fd, const char* buf, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Copies `in` from its start to `out`, at most `limit` bytes.
bool copy_fd(int in, int out, off_t limit) {
    std::vector<char> block(1 << 16);
    for (off_t at = 0; at < limit;) {
        size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(block.size()), limit - at));
        size_t n = read_at(in, block.data(), want, at);
        if (n == 0) return true;
        if (!write_all(out, block.data(), n)) return false;
        at += static_cast<off_t>(n);
    }
    return true;
}

}  // namespace

FILE* open_guest_file(const std::string& path) {
    struct stat st;
    int fd = open_guest_fd(path, st);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "r");
    if (!f) close(fd);
    return f;
}

int read_guest_file(const std::string& path, std::string& out, size_t max_len) {
    out.clear();
    FILE* f = open_guest_file(path);
    if (!f) return ERR_FOPEN;
    char buf[65536];
    size_t n;
    int retval = 0;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        if (out.size() + n > max_len) {
            out.clear();
            retval = ERR_BUFFER_OVERFLOW;
            break;
        }
        out.append(buf, n);
    }
    fclose(f);
    return retval;
}

int read_guest_file_head(const std::string& path, std::string& out, size_t max_len) {
    out.clear();
    struct stat st;
    int fd = open_guest_fd(path, st);
    if (fd < 0) return ERR_FOPEN;
    out.resize(max_len);
    out.resize(read_at(fd, &out[0], max_len, 0));
    close(fd);
    return 0;
}

int read_guest_file_tail(const std::string& path, std::string& out, size_t max_len) {
    out.clear();
    struct stat st;
    // Read every second (the progress file): no flag changes.
    int fd = open_guest_fd(path, st, true);
    if (fd < 0) return ERR_FOPEN;
    off_t start = std::max<off_t>(0, st.st_size - static_cast<off_t>(max_len));
    size_t len = static_cast<size_t>(st.st_size - start);
    out.resize(len);
    ssize_t n = len ? pread(fd, &out[0], len, start) : 0;
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    close(fd);
    return 0;
}

GUEST_FILE_COPY::~GUEST_FILE_COPY() { drop(); }

void GUEST_FILE_COPY::drop() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) {
        close(out_);
        unlink((dest_ + ".part").c_str());
    }
    in_ = out_ = -1;
}

int GUEST_FILE_COPY::open(const std::string& path, const std::string& dest, off_t max_size) {
    drop();
    struct stat st;
    in_ = open_guest_fd(path, st);
    if (in_ < 0) return ERR_FOPEN;
    if (st.st_size > max_size) {
        drop();
        return ERR_BUFFER_OVERFLOW;
    }
    size_ = st.st_size;
    at_ = 0;
    dest_ = dest;
    std::string temp = dest + ".part";
    unlink(temp.c_str());
    out_ = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out_ < 0) {
        drop();
        return ERR_FOPEN;
    }
    return 0;
}

int GUEST_FILE_COPY::step(double (*clock)(), double deadline, bool& done) {
    done = false;
    if (in_ < 0 || out_ < 0) return ERR_FWRITE;
    std::vector<char> block(GUEST_COPY_BLOCK);
    do {
        // The next data from here on; without hole support all of it is data.
        off_t data = lseek(in_, at_, SEEK_DATA);
        if (data < 0) data = errno == ENXIO ? size_ : at_;
        if (data >= size_) {
            at_ = size_;
            break;
        }
        off_t hole = lseek(in_, data, SEEK_HOLE);
        if (hole < 0 || hole <= data) hole = size_;
        size_t want = static_cast<size_t>(std::min<off_t>({static_cast<off_t>(block.size()), hole - data, size_ - data}));
        size_t n = read_at(in_, block.data(), want, data);
        if (n == 0) {
            // Cut short by the guest since it was opened: the copy ends here.
            size_ = data;
            at_ = data;
            break;
        }
        ssize_t written = pwrite(out_, block.data(), n, data);
        if (written != static_cast<ssize_t>(n)) {
            drop();
            return ERR_FWRITE;
        }
        at_ = data + static_cast<off_t>(n);
    } while (at_ < size_ && clock() < deadline);
    if (at_ < size_) return 0;
    // The length with any hole at the end.
    bool ok = ftruncate(out_, size_) == 0;
    if (close(out_) != 0) ok = false;
    out_ = -1;
    close(in_);
    in_ = -1;
    std::string temp = dest_ + ".part";
    if (!ok || rename(temp.c_str(), dest_.c_str()) != 0) {
        unlink(temp.c_str());
        return ERR_FWRITE;
    }
    done = true;
    return 0;
}

int copy_guest_file(const std::string& path, const std::string& dest, off_t max_size) {
    GUEST_FILE_COPY copy;
    int retval = copy.open(path, dest, max_size);
    bool done = false;
    while (retval == 0 && !done) retval = copy.step([] { return 0.0; }, 1.0, done);
    return retval;
}

int copy_to_guest_dir(const std::string& src, const std::string& dir, const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return ERR_FOPEN;
    std::string dest = dir + "/" + name;
    int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return ERR_FOPEN;
    struct stat st;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return ERR_FOPEN;
    }
    // A link is removed, never written through; O_EXCL refuses one planted
    // after the removal, and the mode below goes to the file created here.
    unlink(dest.c_str());
    int out = open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return ERR_FOPEN;
    }
    bool ok = copy_fd(in, out, st.st_size);
    close(in);
    // Only root may give a file away; without that the mode still applies.
    if (ok && fchown(out, st.st_uid, st.st_gid) != 0) errno = 0;
    if (ok) fchmod(out, st.st_mode & 0775);
    if (close(out) != 0) ok = false;
    if (!ok) {
        unlink(dest.c_str());
        return ERR_FWRITE;
    }
    return 0;
}
