// A copy of a growing log file, brought up to date by appending what the
// source gained since the last update, so that keeping the copy costs what
// changed and not the size of the log. The whole source is copied again
// when it shrank, was replaced by another file (rotated), was rewritten
// (the bytes before the copied length are no longer those copied last), or
// the copy no longer has the length this object wrote. After each update
// the copy holds the same bytes as the source. A source whose size and
// modification time are those of the last update is not read at all.
// Thread safety: one object per copy, used by one thread.
#pragma once

#include <string>
#include <sys/types.h>
#include <time.h>

class LOG_COPY {
public:
    LOG_COPY();
    // Brings `copy` up to date with `source`. 0; ERR_NOT_FOUND when the
    // source does not exist (the copy is left as it is); ERR_FOPEN or
    // ERR_FWRITE when a file cannot be opened or written (the next update
    // then copies the whole source).
    int update(const std::string& source, const std::string& copy);
    // Bytes of the source the copy holds (-1 after a failed update).
    off_t length() const { return copied; }
    // Counts the updates that started the copy afresh: when it changes, the
    // copy's earlier bytes may no longer be those read before.
    unsigned long fresh_copies() const { return restarts; }

private:
    int copy_from(const std::string& source, const std::string& copy, bool append);
    // The source still holds, just before `copied`, the bytes copied last.
    bool source_continues(const std::string& source);

    dev_t device;
    ino_t inode;
    struct timespec modified;  // the source's modification time when copied last
    off_t copied;      // bytes of the source the copy holds
    std::string last;  // the source's bytes just before `copied`
    unsigned long restarts;
};
