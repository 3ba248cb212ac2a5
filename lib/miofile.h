// MIOFILE: a small stream that reads from and writes to one of three places:
// a stdio FILE, a memory file (MFILE) or a caller-owned memory buffer. The
// XML parser (lib/parse.h) reads through it and the XML writers print
// through it.
//
// The mode is implied by which pointer is set, tested in this order: for
// output `mfile`, then `file`, then `write_buf`; for input `file`, then
// `read_buf`. Nothing is owned: the FILE is never closed here.
//
// End of input is the end of the file, or a byte 0 in either mode; every
// other byte value is data.
//
// Thread safety: an MIOFILE belongs to one thread.
#pragma once

#include <cstdarg>
#include <cstdio>

class MFILE;

class MIOFILE {
public:
    MFILE* mfile;          // output memory file; not owned
    char* write_buf;       // caller's output buffer; not owned
    int write_buf_size;    // size of write_buf in bytes
    const char* read_buf;  // read position in a caller's zero-terminated text
    FILE* file;            // not owned, never closed here

    MIOFILE();

    void init_file(FILE* f);
    void init_mfile(MFILE* m);
    void init_buf_read(const char* buf);
    // Binds the output buffer and empties it.
    void init_buf_write(char* buf, int size);

    // Formatted output to the current output; the formatter's result, -1
    // without an output. Buffer output longer than the room left is cut.
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // One line of input; null at end. In buffer mode a last line without a
    // newline is never returned, and a line longer than size - 1 is cut (its
    // tail is lost).
    char* fgets(char* buf, int size);
    // The next input byte (0..255), or EOF at the end of input.
    int _getc();
    // Pushes back the byte just read by _getc (EOF is ignored).
    void _ungetc(int c);
    // stdio mode: feof; the other modes always report true.
    bool eof();
};
