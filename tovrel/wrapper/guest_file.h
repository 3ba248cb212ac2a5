// Reading files that the guest writes into the shared directory, and
// writing host files into it.
//
// Everything under shared/ is written by software inside the VM, so these
// files are read, never followed: a symbolic link, a FIFO, a device or a
// directory planted under a trigger name counts as absent, and opening never
// blocks. Below the first directory of a relative path ("shared/") every
// directory is the guest's: a link among them is not followed either. Each refused path is reported once per process through the warning
// function. A guest file may be sparse or keep growing while it is read, so
// every reader counts the bytes it reads and stops at its bound.
// Thread safety: main thread only (the set of reported paths is unguarded).
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/types.h>

// Receives one line of text for the wrapper's log.
using GUEST_FILE_WARN = std::function<void(const std::string&)>;

// Sets the function that reports refused guest files (default: none).
void set_guest_file_warn(GUEST_FILE_WARN warn);

// True when `path` is a regular file (not a link to one).
bool guest_file_present(const std::string& path);

// Removes `path` itself (a link, never its target); 0 also when it is gone,
// else ERR_UNLINK.
int delete_guest_file(const std::string& path);

// Opens `path` for reading when it is a regular file; null otherwise.
FILE* open_guest_file(const std::string& path);

// Reads the regular file `path` into `out`, at most `max_len` bytes.
// 0 on success; ERR_FOPEN when the file is absent or refused;
// ERR_BUFFER_OVERFLOW when it holds more than `max_len` bytes (`out` empty).
int read_guest_file(const std::string& path, std::string& out, size_t max_len);

// The first `max_len` bytes of the regular file `path` (all of it when
// shorter); 0, or ERR_FOPEN when the file is absent or refused.
int read_guest_file_head(const std::string& path, std::string& out, size_t max_len);

// The last `max_len` bytes of the regular file `path`, as of its size when
// opened, read at once; 0, or ERR_FOPEN when the file is absent or refused.
int read_guest_file_tail(const std::string& path, std::string& out, size_t max_len);

// The bytes a copy of a guest file moves at a time.
constexpr size_t GUEST_COPY_BLOCK = 1 << 20;

// A copy of the regular file `path` to `dest`, a place the guest cannot
// write, made in steps so that a large file does not hold up the caller:
// the file is opened once without following links and copied through that
// descriptor, up to its size when opened, so `dest` holds only bytes of the
// file that was checked. Holes are not read: the copy has them too, so a
// sparse file costs neither reading nor disk. `dest` appears whole (under
// its name, once the last step is done) or not at all: a copy dropped
// unfinished removes its part ("dest.part").
class GUEST_FILE_COPY {
public:
    GUEST_FILE_COPY() = default;
    GUEST_FILE_COPY(const GUEST_FILE_COPY&) = delete;
    GUEST_FILE_COPY& operator=(const GUEST_FILE_COPY&) = delete;
    ~GUEST_FILE_COPY();
    // 0; ERR_FOPEN when `path` is absent or refused or the part cannot be
    // created; ERR_BUFFER_OVERFLOW when the file is larger than `max_size`.
    int open(const std::string& path, const std::string& dest, off_t max_size);
    // Copies on, a block at least, until the copy is whole (`done`) or
    // `clock()` has reached `deadline`. 0, or ERR_FWRITE (the part removed).
    int step(double (*clock)(), double deadline, bool& done);

private:
    void drop();
    int in_ = -1;
    int out_ = -1;
    off_t size_ = 0;
    off_t at_ = 0;
    std::string dest_;
};

// The whole copy of GUEST_FILE_COPY in one go; 0 or its errors.
int copy_guest_file(const std::string& path, const std::string& dest, off_t max_size);

// Copies the host file `src` to `name` in the guest's directory `dir`.
// Whatever the guest put under the name since the caller looked is removed
// without being followed, and the file is created new (never through a link
// planted meanwhile); it
// gets the owner and the mode of `src` (never writable by all) on its
// descriptor. A name holding "/" is refused: its directories would be the
// guest's. 0; ERR_FOPEN when either file cannot be opened or created, or the
// name is refused; ERR_FWRITE.
int copy_to_guest_dir(const std::string& src, const std::string& dir, const std::string& name);
