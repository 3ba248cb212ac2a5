// File helpers of the hypervisor stand-in: whole-file reads, atomic
// replacement, single-write appends, directories, paths and advisory locks.
// The plain ones take std::string paths over lib/filesys.h and lib/util.h;
// SIM_LOCK is a flock lock (unlike lib's FILE_LOCK) because a VM process
// inherits its alive lock across fork and exec. Every descriptor is opened
// close-on-exec.
// Thread safety: reentrant; a SIM_LOCK object belongs to one thread.
#pragma once

#include <string>

// True and the whole content in `text`; false when the file cannot be read.
bool read_whole_file(const std::string& path, std::string& text);

// Replaces `path` by `text` through a temporary file and a rename, so a reader
// sees the old or the new content, never a mix. 0 or -1 (errno set).
int write_file_atomic(const std::string& path, const std::string& text);

// Appends `text` with one write call (so concurrent appenders never interleave
// inside a record); creates the file. 0 or -1.
int append_to_file(const std::string& path, const std::string& text);

bool path_exists(const std::string& path);
bool is_directory(const std::string& path);

// Creates `path` and its missing parents. 0 or -1.
int make_directories(const std::string& path);

// `path` made absolute against the working directory, with "." and ".."
// parts and repeated slashes removed (no symbolic links are resolved).
std::string absolute_path(const std::string& path);

// The part before the last slash ("" for none) and the part after it.
std::string dir_name(const std::string& path);
std::string base_name(const std::string& path);

// Copies a regular file (not atomically). 0 or -1.
int copy_file(const std::string& from, const std::string& to);

// An advisory lock (flock) on a lock file, released by the destructor or when
// the process ends, whatever the way it ends.
class SIM_LOCK {
public:
    SIM_LOCK() = default;
    ~SIM_LOCK();
    SIM_LOCK(const SIM_LOCK&) = delete;
    SIM_LOCK& operator=(const SIM_LOCK&) = delete;

    // Waits for the lock. 0, or -1 when the lock file cannot be opened.
    int lock(const std::string& path, bool exclusive = true);
    // Takes the lock only when it is free: 0, 1 when someone holds it, -1 on error.
    int try_lock(const std::string& path, bool exclusive = true);
    void unlock();
    // The descriptor holding the lock (-1 when not locked); a process that
    // inherits it keeps the lock alive after this one closes its copy.
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// True when someone holds a lock on `path` (tested with a non-blocking
// shared lock); false when the file is missing or free.
bool lock_is_held(const std::string& path);
