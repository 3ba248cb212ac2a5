#include "tovrel/engine/qemu/qemu_image.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/error_numbers.h"
#include "tovrel/engine/vbox/vbox_exec.h"

namespace {

// A conversion reads and writes the whole image; even a large one on a slow
// disk is done well within this.
const unsigned CONVERT_TIMEOUT = 2 * 3600;

bool usable_name(const std::string& s) {
    return !s.empty() && s.find('\0') == std::string::npos;
}

// qemu-img reads "name:" before the first slash as a protocol prefix; a
// relative path is given as "./path" so that a colon in it stays a name.
std::string plain_file(const std::string& path) {
    return path[0] == '/' ? path : "./" + path;
}

// A VDI image carries its signature 0xbeda107f (little-endian) at byte 64.
bool is_vdi(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char b[4];
    bool vdi = pread(fd, b, sizeof b, 64) == static_cast<ssize_t>(sizeof b) &&
               (b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24) == 0xbeda107fu;
    close(fd);
    return vdi;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

int remove_if_there(const std::string& path) {
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
    return ERR_UNLINK;
}

int sync_path(const std::string& path, int flags) {
    int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return ERR_FSYNC;
    int rc = fsync(fd) == 0 ? 0 : ERR_FSYNC;
    close(fd);
    return rc;
}

std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

std::string qemu_disk_temporary(const std::string& target) {
    return target + ".converting";
}

int qemu_prepare_disk(const std::string& qemu_img, const std::string& source, const std::string& target,
                      std::string& output) {
    output.clear();
    if (!usable_name(qemu_img) || !usable_name(source) || !usable_name(target)) return ERR_INVALID_PARAM;
    const std::string temporary = qemu_disk_temporary(target);
    if (remove_if_there(temporary)) return ERR_UNLINK;
    if (exists(target)) return 0;
    if (!exists(source)) return ERR_FILE_MISSING;

    std::vector<std::string> argv = {qemu_img, "convert"};
    if (is_vdi(source)) argv.insert(argv.end(), {"-f", "vdi"});
    argv.insert(argv.end(), {"-O", "qcow2", plain_file(source), plain_file(temporary)});
    int status = -1;
    int rc = vbox_exec(argv, output, CONVERT_TIMEOUT, {}, &status);
    if (rc == 0 && status != 0) {
        rc = output.find("No space left on device") != std::string::npos ? ERR_FWRITE : ERR_BAD_FORMAT;
    }
    if (rc == 0) rc = sync_path(temporary, O_RDONLY);
    if (rc == 0 && rename(temporary.c_str(), target.c_str()) != 0) rc = ERR_RENAME;
    if (rc != 0) {
        remove_if_there(temporary);
        return rc;
    }
    // The rename itself must survive a crash, or a restart converts again.
    sync_path(folder_of(target), O_RDONLY | O_DIRECTORY);
    return 0;
}
