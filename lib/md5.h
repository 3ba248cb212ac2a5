// MD5 digests (RFC 1321) of memory blocks and files, written as 32 lowercase
// hexadecimal characters.
// Thread safety: reentrant; every call has its own state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Incremental digest state.
struct MD5_STATE {
    uint32_t abcd[4];
    uint64_t count;         // bytes appended so far
    unsigned char buf[64];  // the unfinished block
};

void md5_init(MD5_STATE& state);
void md5_append(MD5_STATE& state, const unsigned char* data, size_t count);
void md5_finish(MD5_STATE& state, unsigned char digest[16]);

// The digest as text; a buffer of 33 bytes holds it whole.
const int MD5_TEXT_SIZE = 33;

// Writes the digest of `length` bytes into out (size bytes); 0, or
// ERR_BUFFER_OVERFLOW if out is shorter than MD5_TEXT_SIZE (the text is cut).
int md5_block(const unsigned char* data, int length, char* out, int size);
std::string md5_string(const unsigned char* data, int length);
std::string md5_string(const std::string& text);

// Digest of a file's contents and the number of bytes read. With is_gzip the
// 10-byte gzip header (it holds a time stamp) is counted but left out of the
// digest. ERR_FOPEN if the file cannot be opened (reported on stderr) or a
// read fails, ERR_BAD_FORMAT if is_gzip and the header is not gzip/deflate,
// ERR_BUFFER_OVERFLOW as md5_block.
int md5_file(const char* path, char* out, int size, double& nbytes, bool is_gzip);
