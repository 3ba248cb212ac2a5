/*
 * Keeps a copy of a log in step with its source by remembering which file was copied, how far,
 * when it was modified and its last bytes. update compares these with the present state and
 * decides between doing nothing, appending and starting afresh; copy_from then moves the bytes and
 * advances the remembered position. A copied value of -1 means nothing is known about the copy,
 * which forces a fresh one.
 */
#include "tovrel/common/log_copy.h"

#include <cstdio>
#include <sys/stat.h>

#include "lib/error_numbers.h"
#include "lib/filesys.h"

namespace {
const size_t LAST_BYTES = 256;
}

LOG_COPY::LOG_COPY() : device(0), inode(0), modified{0, 0}, copied(-1), restarts(0) {}

int LOG_COPY::update(const std::string& source, const std::string& copy) {
    struct stat src;
    if (stat(source.c_str(), &src) != 0) return ERR_NOT_FOUND;
    struct stat dst;
    bool same_file = copied >= 0 && src.st_dev == device && src.st_ino == inode;
    bool copy_intact = stat(copy.c_str(), &dst) == 0 && dst.st_size == copied;
    // Untouched since the last update: nothing to read. A rewrite changes
    // the modification time even when it keeps the size.
    bool untouched = src.st_size == copied && src.st_mtim.tv_sec == modified.tv_sec &&
                     src.st_mtim.tv_nsec == modified.tv_nsec;
    if (same_file && copy_intact && untouched) return 0;
    // Taken from the stat made before reading, so a later write to the source shows up as a newer
    // time at the next update.
    modified = src.st_mtim;
    // source_continues comes last because it opens the file and needs a valid copied length, which
    // the earlier tests ensure.
    bool append = same_file && copy_intact && src.st_size >= copied && source_continues(source);
    if (append && src.st_size == copied) return 0;
    if (!append) {
        device = src.st_dev;
        inode = src.st_ino;
        copied = 0;
        last.clear();
        restarts++;
    }
    return copy_from(source, copy, append);
}

bool LOG_COPY::source_continues(const std::string& source) {
    FILE* in = zelka_fopen(source.c_str(), "rb");
    if (!in) return false;
    std::string now(last.size(), '\0');
    // With 1000 bytes copied and 256 remembered, this reads bytes 744 to 999. After an empty copy
    // both strings are empty and compare equal, so a source that has since grown is appended.
    bool same = fseeko(in, copied - static_cast<off_t>(last.size()), SEEK_SET) == 0 &&
                fread(&now[0], 1, now.size(), in) == now.size() && now == last;
    fclose(in);
    return same;
}

int LOG_COPY::copy_from(const std::string& source, const std::string& copy, bool append) {
    FILE* in = zelka_fopen(source.c_str(), "rb");
    if (!in) return ERR_FOPEN;
    FILE* out = zelka_fopen(copy.c_str(), append ? "ab" : "wb");
    if (!out) {
        fclose(in);
        copied = -1;
        return ERR_FOPEN;
    }
    int rc = 0;
    if (fseeko(in, copied, SEEK_SET) != 0) rc = ERR_FOPEN;
    char buf[65536];
    size_t n;
    // Up to the end as it is now: the source may grow while we read.
    while (!rc && (n = fread(buf, 1, sizeof buf, in)) > 0) {
        if (fwrite(buf, 1, n, out) != n) {
            rc = ERR_FWRITE;
            break;
        }
        // Counts what was really copied, which may exceed the size seen by stat if the source grew
        // meanwhile; the next update goes on from here.
        copied += n;
        // Remember the end of what was copied, to recognise a rewritten source.
        last.append(buf, n);
        if (last.size() > LAST_BYTES) last.erase(0, last.size() - LAST_BYTES);
    }
    fclose(in);
    // Buffered bytes may reach the disk only on closing, so a failure here counts as a failed
    // write, unless an earlier error is already being returned.
    if (fclose(out) != 0 && !rc) rc = ERR_FWRITE;
    if (rc) copied = -1;
    return rc;
}
