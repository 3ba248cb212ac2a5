/*
 * Collects output in a growing heap buffer and passes it to a file on flush. Every append first
 * calls reserve, then writes at data + length, advances length and leaves a zero after the last
 * byte. A missing buffer, as after close or get_buf, is allocated again by the next append or
 * open.
 */
#include "lib/mfile.h"

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/filesys.h"

namespace {

const size_t INITIAL_SIZE = 65536;
// Formatted appends must stay below this many bytes.
const int PRINTF_LIMIT = 100000;

}  // namespace

MFILE::MFILE() : data(static_cast<char*>(malloc(INITIAL_SIZE))), length(0), file(nullptr) {
    if (data) data[0] = 0;
}

MFILE::~MFILE() {
    free(data);
}

int MFILE::open(const char* path, const char* mode) {
    FILE* f = zelka_fopen(path, mode);
    if (!f) return ERR_FOPEN;
    // The old file is closed only once the new one is open, so a failed open keeps the previous
    // destination. Pending bytes stay in the buffer and go to the new file.
    if (file) fclose(file);
    file = f;
    if (!data) {
        data = static_cast<char*>(malloc(INITIAL_SIZE));
        length = 0;
        if (data) data[0] = 0;
    }
    return 0;
}

// Leaves length as it is and writes no terminator; the caller does both after filling the space.
// It may move the buffer, so pointers into data do not survive an append.
bool MFILE::reserve(size_t n) {
    // Keeps length + n + 1 within an int. Subtracting from the limit avoids an overflow that the
    // sum itself could suffer for a huge `n`.
    if (n > static_cast<size_t>(INT_MAX) - 1 - static_cast<size_t>(length)) return false;
    size_t needed = static_cast<size_t>(length) + n + 1;
    if (!data) {
        length = 0;
        size_t size = needed > INITIAL_SIZE ? needed : INITIAL_SIZE;
        data = static_cast<char*>(malloc(size));
        return data != nullptr;
    }
    // Held apart from data, because on failure realloc leaves the old block alive and data must
    // still point to it.
    char* grown = static_cast<char*>(realloc(data, needed));
    if (!grown) return false;
    data = grown;
    return true;
}

int MFILE::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vprintf(format, args);
    va_end(args);
    return n;
}

int MFILE::vprintf(const char* format, va_list args) {
    // Measure first, then format straight into the buffer.
    va_list measure;
    // Measuring uses up a va_list, so it works on a copy and `args` is left for the real
    // formatting.
    va_copy(measure, args);
    int k = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (k < 0) return -1;
    // `k` excludes the terminator, so 99999 bytes is the longest text accepted.
    if (k >= PRINTF_LIMIT) {
        fprintf(stderr, "ERROR: buffer too small in MFILE::vprintf()\n");
        fprintf(stderr, "ERROR: format: %s\n", format);
        fprintf(stderr, "ERROR: k=%d, BUFSIZE=%d\n", k, PRINTF_LIMIT);
        return -1;
    }
    if (!reserve(static_cast<size_t>(k))) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::vprintf(); len %d n %d\n", length, k);
        exit(1);
    }
    vsnprintf(data + length, static_cast<size_t>(k) + 1, format, args);
    length += k;
    return k;
}

size_t MFILE::write(const void* ptr, size_t size, size_t nitems) {
    // Tests by division because the product could wrap round to a small number and pass reserve.
    bool fits = nitems == 0 || size <= SIZE_MAX / nitems;
    size_t n = fits ? size * nitems : 0;
    if (!fits || !reserve(n)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::write(); len %d size %lu nitems %lu\n",
                length, static_cast<unsigned long>(size), static_cast<unsigned long>(nitems));
        exit(1);
    }
    if (n) memcpy(data + length, ptr, n);
    length += static_cast<int>(n);
    data[length] = 0;
    return nitems;
}

int MFILE::_putchar(char c) {
    if (!reserve(1)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::_putchar(); len %d\n", length);
        exit(1);
    }
    data[length++] = c;
    data[length] = 0;
    return c;
}

int MFILE::puts(const char* text) {
    size_t n = strlen(text);
    if (!reserve(n)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::puts() len %d n %d\n", length,
                n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n));
        exit(1);
    }
    // The extra byte copies the string's own terminator.
    memcpy(data + length, text, n + 1);
    length += static_cast<int>(n);
    return static_cast<int>(n);
}

int MFILE::flush() {
    if (!file) return ERR_NULL_POINTER;
    size_t n = length > 0 ? fwrite(data, 1, static_cast<size_t>(length), file) : 0;
    bool short_write = n != static_cast<size_t>(length);
    // The buffer is emptied before the result is examined, so a failed write is not repeated by
    // the next flush.
    length = 0;
    if (data) data[0] = 0;
    if (short_write) return ERR_FWRITE;
    // fsync sees only what the kernel has, so stdio's buffer must be pushed out first. Both steps
    // run even when nothing was pending.
    if (fflush(file) != 0) return ERR_FFLUSH;
    if (fsync(fileno(file)) != 0) return ERR_FSYNC;
    return 0;
}

int MFILE::close() {
    if (file) {
        flush();
        fclose(file);
        file = nullptr;
    }
    free(data);
    data = nullptr;
    length = 0;
    return 0;
}

long MFILE::tell() const {
    return file ? ftell(file) : -1;
}

void MFILE::get_buf(char*& buf, int& len) {
    buf = data;
    len = length;
    data = nullptr;
    length = 0;
}
