// Reading files that the guest writes into the shared directory.
//
// Everything under shared/ is written by software inside the VM, so these
// files are read, never followed: a symbolic link, a FIFO, a device or a
// directory planted under a trigger name counts as absent, and opening never
// blocks. Each refused path is reported once per process through the warning
// function.
// Thread safety: main thread only (the set of reported paths is unguarded).
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

// Receives one line of text for the wrapper's log.
using GUEST_FILE_WARN = std::function<void(const std::string&)>;

// Sets the function that reports refused guest files (default: none).
void set_guest_file_warn(GUEST_FILE_WARN warn);

// True when `path` is a regular file (not a link to one).
bool guest_file_present(const std::string& path);

// Opens `path` for reading when it is a regular file; null otherwise.
FILE* open_guest_file(const std::string& path);

// Reads the regular file `path` into `out`, at most `max_len` bytes.
// 0 on success; ERR_FOPEN when the file is absent or refused;
// ERR_BUFFER_OVERFLOW when it holds more than `max_len` bytes (`out` empty).
int read_guest_file(const std::string& path, std::string& out, size_t max_len);
