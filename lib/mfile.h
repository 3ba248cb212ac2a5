// MFILE: formatted output collected in memory and written to its file in one
// piece by flush(), so that a reader polling the file never sees it half
// written. It is also the memory-file mode of MIOFILE (lib/miofile.h).
//
// Nothing reaches the file before flush(). The buffer is always
// zero-terminated. A failed allocation while appending writes one line to
// standard error and ends the process with status 1.
//
// Thread safety: an MFILE belongs to one thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

class MFILE {
public:
    char* data;   // pending output, zero-terminated; owned (malloc)
    int length;   // number of pending bytes
    FILE* file;   // destination set by open(); owned after open()

    MFILE();
    ~MFILE();
    MFILE(const MFILE&) = delete;
    MFILE& operator=(const MFILE&) = delete;

    // Opens the destination; ERR_FOPEN if it cannot be opened.
    int open(const char* path, const char* mode);
    // Append formatted text; the formatter's count, or -1 when the text needs
    // 100000 bytes or more (nothing is appended then) or cannot be formatted.
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int vprintf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    // Appends size * nitems bytes; returns nitems.
    size_t write(const void* ptr, size_t size, size_t nitems);
    // Appends one byte; returns it.
    int _putchar(char c);
    // Appends a string without adding a newline; returns its length.
    int puts(const char* text);
    // Writes the pending bytes to the file and syncs it; the pending bytes are
    // gone whatever the outcome. ERR_FWRITE, ERR_FFLUSH or ERR_FSYNC on
    // failure; ERR_NULL_POINTER (nothing dropped) when no file is open.
    int flush();
    // Flushes and closes the file (if open) and frees the buffer; returns 0.
    int close();
    // Position in the destination file; -1 before open().
    long tell() const;
    // Hands the buffer (free it with free()) and its length to the caller;
    // the MFILE is left without a buffer and with length 0.
    void get_buf(char*& buf, int& len);

private:
    // Makes room for `n` more bytes and a terminator; false if impossible.
    bool reserve(size_t n);
};
