// Filesystem helpers: thin wrappers over the POSIX file calls with uniform
// error codes (lib/error_numbers.h), retries where another process may hold a
// file for a moment (open, delete, rename), close-on-exec on every descriptor
// they open, and fixed permissions for what they create. Also a directory
// iterator, an advisory lock file and a few directory walks.
//
// Thread safety: no shared state; any thread may call them. zelka_mkdir sets
// the process's file-creation mask for the length of one mkdir call, and the
// current-directory functions depend on the process's working directory.
// FILE_LOCK excludes other processes, not other threads of this one.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdio>
#include <string>

// Existence and type tests: false also when the path does not exist.
bool zelka_file_exists(const char* path);             // stat succeeds
bool zelka_file_or_symlink_exists(const char* path);  // lstat succeeds (a dangling link counts)
bool is_file(const char* path);                       // lstat: regular file
bool is_dir(const char* path);                        // lstat: directory
bool is_symlink(const char* path);                    // lstat: symbolic link
bool is_file_follow_symlinks(const char* path);       // stat: regular file
bool is_dir_follow_symlinks(const char* path);        // stat: directory
// True if the directory cannot be opened or holds nothing besides . and ..
bool is_dir_empty(const char* path);

// fopen with retries of interrupted calls, close-on-exec set; null on failure
// (a missing file opened for reading fails at once).
FILE* zelka_fopen(const char* path, const char* mode);
// Opens `path` for reading only if it is (or a link leads to) a regular
// file, never waiting: a FIFO or device someone placed there is refused at
// once. Close-on-exec set; null on failure.
FILE* zelka_fopen_regular(const char* path);
// 0 also when nothing is there; ERR_UNLINK after retrying for 5 seconds, or
// at once when permissions or a read-only file system refuse it (EACCES,
// EPERM, EROFS).
int zelka_delete_file(const char* path);
// Size in bytes; ERR_NOT_FOUND if stat fails.
int file_size(const char* path, double& size);
// ERR_TRUNCATE.
int zelka_truncate(const char* path, double size);
// 0 if the file exists or was created empty; -1 if it could not be created.
int zelka_touch_file(const char* path);
// Copies contents, then owner, group and permission bits; ERR_FOPEN (also
// for a read error of src), ERR_FWRITE (dst is left partly written).
int zelka_copy(const char* src, const char* dst);
// rename, falling back to the mv utility (across file systems), retried for
// 5 seconds; ERR_FILE_MISSING once old_path is gone, else ERR_RENAME.
int zelka_rename(const char* old_path, const char* new_path);
// Changes only the group (a group of 0 does nothing); ERR_CHOWN.
int zelka_chown(const char* path, gid_t group);

// Creates a directory with mode 0771 whatever the file-creation mask; an
// existing directory is fine; ERR_MKDIR.
int zelka_mkdir(const char* path);
// ERR_RMDIR.
int zelka_rmdir(const char* path);
// Creates the directories below base that the relative file path rel needs
// (its last component is a file name unless rel ends in '/');
// ERR_BUFFER_OVERFLOW if base and rel together exceed 1023 bytes, else the
// first error of zelka_mkdir.
int zelka_make_dirs(const char* base, const char* rel);
// Empties a directory tree, keeping dir itself; symbolic links are removed,
// never followed. 0 if dir cannot be opened; else the first deletion error.
int clean_out_dir(const char* dir);
// Sum of the regular files' sizes (of subdirectories too when recurse);
// links add nothing; ERR_OPENDIR.
int dir_size(const char* dir, double& size, bool recurse);

// C-style directory iterator. dir_open gives null on failure. dir_scan skips
// . and .., copies the next name into name (cut to size bytes; name may be
// null) and returns 0, ERR_NOT_FOUND at the end, ERR_READDIR on a read error.
// dir_close ignores null.
DIR* dir_open(const char* path);
int dir_scan(char* name, DIR* dir, int size);
void dir_close(DIR* dir);

// Directory iterator that skips every name starting with '.'.
class DirScanner {
public:
    DIR* handle;  // null if the directory could not be opened

    explicit DirScanner(const std::string& dir);
    ~DirScanner();
    DirScanner(const DirScanner&) = delete;
    DirScanner& operator=(const DirScanner&) = delete;

    // Next name; false at the end or if the directory could not be opened.
    bool scan(std::string& name);
};

// The current directory into path (size bytes); null if it does not fit or
// getcwd fails (path is then empty).
char* zelka_getcwd(char* path, int size);
// path becomes the current directory, then '/' and rel if rel is not empty;
// ERR_BUFFER_OVERFLOW if that does not fit in size bytes (path then holds
// the part that fits), ERR_NOT_FOUND if the current directory is unknown.
int relative_to_absolute(const char* rel, char* path, int size);
// Total size and space free for unprivileged users of the file system that
// holds path, in bytes; prints the system error and returns ERR_STATFS.
int get_filesystem_info(double& total, double& free, const char* path);

// Whether another process holds a record lock on the file at path (tested
// without taking it): 0 none, or no such file; 1 held; -1 cannot tell (the
// file cannot be opened or tested).
int file_lock_held(const char* path);

// Advisory lock file: an exclusive record lock over the whole file, held as
// long as its descriptor is open, so a process that exits loses it.
class FILE_LOCK {
public:
    int fd;     // descriptor of the open lock file, -1 when none
    bool held;  // true while the lock is held

    FILE_LOCK();
    ~FILE_LOCK();
    FILE_LOCK(const FILE_LOCK&) = delete;
    FILE_LOCK& operator=(const FILE_LOCK&) = delete;

    // ERR_OPEN if the file cannot be opened (errno says why), ERR_FCNTL if
    // another process holds the lock (the file stays open for a later try).
    int lock(const char* path);
    // Releases the lock and, if it was held, deletes the file; always 0.
    int unlock(const char* path);
};
