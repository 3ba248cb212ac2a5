#include "tovrel/wrapper/slot_media.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "api/filename.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "tovrel/wrapper/vboxlogging.h"

namespace {

const size_t COPY_BLOCK = 1 << 20;

// A regular file that holds a link (it names another file).
bool is_link_file(const std::string& path) {
    std::string named;
    zelka_resolve_filename_s(path.c_str(), named);
    return named != path;
}

// Closes `fd`, keeping the first error.
void close_keeping(int fd, int& err) {
    if (close(fd) != 0 && err == 0) err = errno;
}

// Copies `source` to `target`, flushed to the disk. The copy is the slot's
// own file, so its owner may write it whatever the source's mode. 0, or the
// errno of what failed; `rc` then says whether reading or writing failed.
int copy_flushed(const std::string& source, const std::string& target, int& rc) {
    // Not blocking: a FIFO put in the file's place since its check opens at
    // once, and then fails the regular-file check below.
    int in = open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    rc = ERR_FOPEN;
    if (in < 0) return errno;
    struct stat st;
    int err = fstat(in, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (err) {
        close(in);
        return err;
    }
    int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, (st.st_mode & 0777) | S_IWUSR);
    if (out < 0) {
        err = errno;
        close(in);
        return err;
    }
    std::vector<char> block(COPY_BLOCK);
    while (err == 0) {
        ssize_t n = read(in, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) err = errno;
            break;
        }
        for (ssize_t done = 0; done < n && err == 0;) {
            ssize_t w = write(out, block.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                err = errno;
                rc = ERR_FWRITE;
            } else {
                done += w;
            }
        }
    }
    close(in);
    if (err == 0 && fchmod(out, (st.st_mode & 07777) | S_IWUSR) != 0) err = errno;
    if (err == 0 && fsync(out) != 0) err = errno;
    if (err == 0) rc = ERR_FWRITE;
    close_keeping(out, err);
    return err;
}

// The slot's own entry for the renamed copy reaches the disk too.
void sync_directory() {
    int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fsync(fd);
    close(fd);
}

int refuse(const std::string& name, const std::string& source, const char* why) {
    vboxlog_msg("ERROR: '%s' names '%s', which %s.", name.c_str(), source.c_str(), why);
    return ERR_FILE_MISSING;
}

}  // namespace

std::string slot_copy_name(const std::string& name) { return "tovrel_" + name; }

int place_slot_medium(const std::string& name, std::string& in_use) {
    in_use = name;
    const std::string copy = slot_copy_name(name);
    // The VM's disk of an earlier run: whatever the client placed again
    // under the name, the guest's writes are in the copy.
    if (is_file(copy.c_str())) {
        in_use = copy;
        return 0;
    }
    std::string source;
    if (is_symlink(name.c_str())) {
        char* real = realpath(name.c_str(), nullptr);
        if (!real) return refuse(name, name, "is missing or is not a regular file");
        source = real;
        free(real);
    } else {
        zelka_resolve_filename_s(name.c_str(), source);
        if (source == name) {
            // A file that names no other stands for itself; one missing is
            // the hypervisor's to report.
            if (zelka_file_or_symlink_exists(name.c_str()) && !is_file(name.c_str())) {
                vboxlog_msg("ERROR: '%s' is not a regular file.", name.c_str());
                return ERR_FILE_MISSING;
            }
            return 0;
        }
    }
    if (!is_file_follow_symlinks(source.c_str())) return refuse(name, source, "is missing or is not a regular file");
    if (is_link_file(source)) return refuse(name, source, "is a link itself");
    // The copy takes its name only once it is whole and on the disk.
    std::string part = copy + ".part";
    int rc = 0;
    int err = copy_flushed(source, part, rc);
    if (err == 0 && rename(part.c_str(), copy.c_str()) != 0) {
        err = errno;
        rc = ERR_FWRITE;
    }
    if (err) {
        unlink(part.c_str());
        vboxlog_msg("ERROR: cannot copy '%s' into the slot as '%s': %s.", source.c_str(), copy.c_str(), strerror(err));
        return rc;
    }
    sync_directory();
    vboxlog_msg("Copied '%s' into the slot as '%s' (the client placed a link at '%s').", source.c_str(), copy.c_str(),
                name.c_str());
    in_use = copy;
    return 0;
}
