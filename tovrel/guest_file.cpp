/*
 * Opens guest-written files so that the type check and the reading concern the same file:
 * open_guest_file checks the descriptor it has opened, not the path, so swapping the path
 * afterwards changes nothing. read_guest_file builds on it, while guest_file_present only inspects
 * the path at that moment. Refusals go through refuse_once to the function set by
 * set_guest_file_warn.
 */
#include "tovrel/guest_file.h"

#include "lib/error_numbers.h"

#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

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
    // The path is remembered even while no warning function is set, so a function set later does
    // not hear of it.
    if (!reported.insert(path).second) return;
    if (warn_fn()) warn_fn()("WARNING: ignoring guest file '" + path + "': " + why + ".");
}

}  // namespace

void set_guest_file_warn(GUEST_FILE_WARN warn) { warn_fn() = std::move(warn); }

bool guest_file_present(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        refuse_once(path, kind_text(st.st_mode));
        return false;
    }
    return true;
}

FILE* open_guest_file(const std::string& path) {
    // O_NONBLOCK keeps a FIFO from stalling the open; it is cleared again for
    // the regular files that pass the check below.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // With O_NOFOLLOW a link as the last path component makes open fail with ELOOP, so it
        // never reaches the fstat check.
        if (errno == ELOOP) refuse_once(path, "it is a symbolic link");
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        refuse_once(path, kind_text(st.st_mode));
        close(fd);
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* f = fdopen(fd, "r");
    // On success the stream owns the descriptor and fclose closes both; on failure it must be
    // closed here.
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
        // Checked before appending, so `out` never grows past the limit: with max_len 100, a file
        // of 100 bytes is accepted and one of 101 is refused.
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
