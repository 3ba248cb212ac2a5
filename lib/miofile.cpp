/*
 * Gives one printf and line-reading interface over a FILE, an MFILE or plain memory. An init call
 * selects the target, and each operation tests the pointers in a fixed order. None of the targets
 * is closed or freed here, so they must outlive their use.
 */
#include "lib/miofile.h"

#include <cstring>

#include "lib/mfile.h"

MIOFILE::MIOFILE()
    : mfile(nullptr), write_buf(nullptr), write_buf_size(0), read_buf(nullptr), file(nullptr) {}

void MIOFILE::init_file(FILE* f) {
    file = f;
}

void MIOFILE::init_mfile(MFILE* m) {
    mfile = m;
}

void MIOFILE::init_buf_read(const char* buf) {
    read_buf = buf;
}

void MIOFILE::init_buf_write(char* buf, int size) {
    write_buf = buf;
    write_buf_size = size;
    // printf finds its place by looking for the terminator, so the buffer must start as an empty
    // string.
    if (write_buf && write_buf_size > 0) write_buf[0] = 0;
}

int MIOFILE::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = -1;
    // When several targets are set, the MFILE wins, then the file, then the buffer.
    if (mfile) {
        n = mfile->vprintf(format, args);
    } else if (file) {
        n = vfprintf(file, format, args);
    } else if (write_buf && write_buf_size > 0) {
        size_t used = strnlen(write_buf, static_cast<size_t>(write_buf_size));
        if (used < static_cast<size_t>(write_buf_size)) {
            // Text that does not fit is cut, yet the count returned is that of the full text.
            n = vsnprintf(write_buf + used, static_cast<size_t>(write_buf_size) - used, format, args);
        }
    }
    va_end(args);
    return n;
}

char* MIOFILE::fgets(char* buf, int size) {
    if (size < 1) return nullptr;
    if (file) return ::fgets(buf, size, file);
    if (!read_buf) return nullptr;
    const char* newline = strchr(read_buf, '\n');
    if (!newline) return nullptr;
    size_t n = static_cast<size_t>(newline - read_buf) + 1;
    // A line longer than the buffer is cut to size - 1 bytes, and reading goes on after its
    // newline.
    if (n > static_cast<size_t>(size) - 1) n = static_cast<size_t>(size) - 1;
    memcpy(buf, read_buf, n);
    buf[n] = 0;
    read_buf = newline + 1;
    return buf;
}

int MIOFILE::_getc() {
    if (file) {
        int c = fgetc(file);
        // A byte 0 ends the input for good: leave it in the stream so every
        // later read stops there as well.
        if (c == 0) {
            ungetc(0, file);
            return EOF;
        }
        return c;
    }
    if (!read_buf || *read_buf == 0) return EOF;
    return static_cast<unsigned char>(*read_buf++);
}

void MIOFILE::_ungetc(int c) {
    if (c == EOF) return;
    if (file) {
        ungetc(c, file);
    } else if (read_buf) {
        // Steps back without looking at `c`, so it must follow a _getc that returned a byte.
        read_buf--;
    }
}

bool MIOFILE::eof() {
    if (file) return feof(file) != 0;
    return true;
}
