/*
 * Turns a path into a list of files and a file into text. triage_collect passes directories to
 * walk, which calls itself for those below and records failures without stopping. triage_read
 * loads the whole input through read_all, then either hands it over as it is or unpacks it, with
 * TEXT_MAX bounding both the bytes read and the text unpacked.
 */
#include "tovrel/triage/triage_input.h"

#include "lib/error_numbers.h"
#include "lib/inflate.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Logs are small; more than this is not a log, and a compressed file is not
// allowed to grow past it.
constexpr size_t TEXT_MAX = size_t(256) << 20;

void failure(std::vector<TRIAGE_FAILURE>& failed, const std::string& path, int error) {
    failed.push_back({path, strerror(error)});
}

int walk(const std::string& dir, std::vector<std::string>& files, std::vector<TRIAGE_FAILURE>& failed) {
    DIR* d = opendir(dir.c_str());
    if (!d) {
        failure(failed, dir, errno);
        return ERR_OPENDIR;
    }
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared before each call because building the names may have changed it.
        errno = 0;
    }
    int rc = 0;
    if (errno) {
        failure(failed, dir, errno);
        rc = ERR_OPENDIR;
    }
    // Closed before the entries are visited, so nested directories do not each hold a descriptor
    // open during the recursion.
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string path = !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
        struct stat sb;
        if (lstat(path.c_str(), &sb) != 0) {
            // A directory that can be listed but not searched names its
            // entries, and none of them can be read.
            failure(failed, path, errno);
            if (!rc) rc = ERR_OPENDIR;
            continue;
        }
        if (S_ISDIR(sb.st_mode)) {
            int r = walk(path, files, failed);
            // The first error is the one returned; later ones still appear in failed.
            if (r && !rc) rc = r;
        } else if (S_ISREG(sb.st_mode) || (S_ISLNK(sb.st_mode) && stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode))) {
            files.push_back(path);
        }
    }
    return rc;
}

int read_all(int fd, std::string& data) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ERR_FREAD;
        if (n == 0) return 0;
        // The block that would pass the limit is dropped whole, and data keeps what was read
        // before it.
        if (data.size() + static_cast<size_t>(n) > TEXT_MAX) return ERR_BUFFER_OVERFLOW;
        data.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

int triage_collect(const std::string& path, std::vector<std::string>& files, std::vector<TRIAGE_FAILURE>& failed) {
    struct stat sb;
    if (path != "-" && stat(path.c_str(), &sb) != 0) {
        failure(failed, path, errno);
        return ERR_NOT_FOUND;
    }
    // For "-" the stat above was skipped and sb is not filled in, so the path is tested first.
    if (path != "-" && S_ISDIR(sb.st_mode)) return walk(path, files, failed);
    files.push_back(path);
    return 0;
}

int triage_read(const std::string& path, std::string& text, bool* trailing) {
    text.clear();
    if (trailing) *trailing = false;
    std::string data;
    int rc;
    if (path == "-") {
        rc = read_all(0, data);
    } else {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return ERR_FOPEN;
        rc = read_all(fd, data);
        close(fd);
    }
    // An overlong input goes on, so the caller still gets the text read so far; after other errors
    // text stays empty.
    if (rc && rc != ERR_BUFFER_OVERFLOW) return rc;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data.data());
    if (!is_gzip(bytes, data.size())) {
        text.swap(data);
        return rc;
    }
    size_t used = data.size();
    int unzipped = gunzip(bytes, data.size(), text, TEXT_MAX, &used);
    if (unzipped == 0 && trailing) *trailing = data.find_first_not_of('\0', used) != std::string::npos;
    // The overflow outranks the result of gunzip, because data cut at the limit may look damaged
    // when it is merely too long.
    return rc == ERR_BUFFER_OVERFLOW ? rc : unzipped;
}
